// Index actions on small trees of a real index inside a real core: the
// sync-mode gate, indexing from the digest bank, the transfer and creation
// tasks with their keys, delays and dependencies, moves, deletions, stale
// work, conflicts and the item state reports.
#include "tests/core/core/sync/actions_fixture.h"

#include "core/core/digest/digest_build.h"

#include <future>

namespace velbox::core::detail::test {
namespace {

using ev = trinity::event;
using boost::posix_time::seconds;

// The tests feed single events to the core's handler as the index would, with the lock held, and
// then look at the tasks in the registry. Most tasks never run, so keys, delays and dependencies
// can be examined in peace.
class IndexActions : public actions_fixture {
protected:
    std::string key(task_type t, const std::string& name) { return key_of(t, name); }
    // Transfer keys end in this form of the content's hash, so the same path with other content
    // gives another key.
    std::string base32(const std::string& content) { return sha_of(content).to_base32(); }
};

// --- dispatch --------------------------------------------------------------------

TEST_F(IndexActions, TheSyncModeDropsWhatItGuards) {
    struct mode_case {
        std::uint32_t mode;
        bool upload, download;
    };
    // Mode 1 stops uploads, 2 stops downloads and 3 stops both. Mode 5 acts like 1 here, so its
    // additional bit guards neither transfer.
    const mode_case cases[] = {
        {0, true, true}, {1, false, true}, {5, false, true}, {2, true, false}, {3, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The mode is part of both names, so a task left from an earlier round cannot satisfy a
        // later check.
        const std::string up = "up" + std::to_string(c.mode),
                          down = "down" + std::to_string(c.mode);
        // The file has to exist on disk, since an upload of a missing file is refused whatever the
        // mode.
        write_file(up, "local");
        auto l = lock();
        const local_item li = local_file(100 + c.mode, "local");
        const remote_item ri = remote_file("r" + down, "remote");
        trinity::node* u = put(up, with(&li, nullptr));
        trinity::node* d = put(down, with(nullptr, &ri));
        // The mode is set after the items are in place and before the events, which is when it is
        // consulted.
        sync().sync_mode_ = c.mode;
        sync().on_trinity_event(u, ev::upload_file);
        sync().on_trinity_event(d, ev::download_file);
        EXPECT_EQ(task_on(task_type::upload_task, up) != nullptr, c.upload);
        EXPECT_EQ(task_on(task_type::download_task, down) != nullptr, c.download);
    }
}

TEST_F(IndexActions, ActionsAfterTheCoreWentAwayDoNothing) {
    // The handler is declared outside the block so that it outlives the core it was taken from.
    trinity::event_handler h;
    {
        auto other = boost::make_shared<core_impl>();
        other->install_callbacks();
        h = core_test_access::index_handler(*other);
        // After the shutdown the block also drops the test's own pointer to that core, and the
        // handler is left without one to work for.
        other->shutdown();
    }
    write_file("a", "content");
    auto l = lock();
    const local_item li = local_file(1, "content");
    trinity::node* n = put("a", with(&li, nullptr));
    // The node belongs to the fixture's living core. The handler must not fall back to that core
    // either, so its registry has to stay empty.
    h(n, ev::upload_file);
    h(n, ev::remove_local);
    EXPECT_EQ(engine().task_registry_size(), 0u);
}

TEST_F(IndexActions, IndexingALocalFileUsesTheDigestBankFirst) {
    make_dir(".sync");
    // The promise is shared with the callback, so it still exists if the answer comes after the
    // test has given up.
    auto opened = std::make_shared<std::promise<boost::system::error_code>>();
    core_test_access::digests(*core).async_initialize(
        at(".sync"), [opened](const boost::system::error_code& ec) { opened->set_value(ec); });
    ASSERT_FALSE(opened->get_future().get());
    const std::string content = "known content";
    auto d = std::make_shared<digest>(digest::block_size_for(content.size()), content.size());
    {
        digest_build_sink sink(d);
        sink.write(content.data(), static_cast<std::streamsize>(content.size()));
        // The sink is closed before the digest is handed on, so that its hashes are complete.
        sink.close();
    }
    const local_item known = local_unhashed(7, content.size());
    auto added = std::make_shared<std::promise<boost::system::error_code>>();
    // This call stores the digest together with a file status, which lets the bank find it later
    // for a file that has not been read.
    core_test_access::digests(*core).async_add(
        known.status.to_status(), d,
        [added](const boost::system::error_code& ec) { added->set_value(ec); });
    ASSERT_FALSE(added->get_future().get());
    write_file("hit", content);
    write_file("miss", "other");

    auto l = lock();
    // Its inode and size were never given to the bank, so the look-up for this item has to fail.
    const local_item unknown = local_unhashed(8, 5);
    trinity::node* hit = put("hit", with(&known, nullptr));
    trinity::node* miss = put("miss", with(&unknown, nullptr));
    trinity_item marker;
    // This item has a marker in place of a local record, so there is no file here to hash.
    marker.local.make_redundant();
    trinity::node* red = put("red", marker);
    // The debounced write is armed only for an installed index with changes
    // to save (a local side alone is not saved in the state).
    index().allow_incremental();
    index().mark_changed(red);
    sync().on_trinity_event(hit, ev::index_local);
    // The hashes are there as soon as the event returns: a hit in the bank needs no task and no
    // wait.
    ASSERT_TRUE(hit->value.local.record() && hit->value.local.record()->hashes);
    EXPECT_EQ(hit->value.local.record()->hashes->sha256_, d->sha256);
    // Checked before the miss: queueing its digest task runs a scheduling
    // pass, which writes the state at once and so drops the debounce.
    EXPECT_TRUE(core_test_access::state_write_armed(*core));
    sync().on_trinity_event(miss, ev::index_local);
    sync().on_trinity_event(red, ev::index_local);
    // Of the three items only the one unknown to the bank needs its file read.
    EXPECT_TRUE(task_on(task_type::digest_task, "miss"));
    EXPECT_FALSE(task_on(task_type::digest_task, "hit"));
    EXPECT_FALSE(task_on(task_type::digest_task, "red"));
}

TEST_F(IndexActions, IndexRequestsAndReducesGoToTheirQueues) {
    auto l = lock();
    // Both indexes are marked ready before the requests are made.
    core_test_access::index_ready(*core) = true;
    core_test_access::remote_index_ready(*core) = true;
    const remote_item ri = remote_file("a", "x");
    trinity::node* n = put("a", with(nullptr, &ri));
    // Two aliases with different versions are added, so the test can tell which of them the index
    // request starts from.
    item_record::add_alias_entry(n->value, removal_item_id(), "v7");
    item_record::add_alias_entry(n->value, collection_item_id(), "v9");
    sync().on_trinity_event(n, ev::refresh_index);
    sync().on_trinity_event(n, ev::reduce_local);
    sync().on_trinity_event(n, ev::reduce_remote);
    sync().on_trinity_event(n, ev::reduce_both);
    // This event is given by its number; the checks below hold with it included, so it adds no
    // second task of either kind.
    sync().on_trinity_event(n, static_cast<ev>(26));
    // One incremental index request since the oldest alias's version, and
    // one reduce on the path: the first request's task takes the later ones.
    std::vector<std::uint32_t> modes;
    std::vector<std::string> versions;
    for (const auto& t : engine().registry()) {
        if (t->type_tag() == tag_of(task_type::trinity_reduce_task)) {
            EXPECT_EQ(t->item_path().native(), "a");
            // The modes and versions are collected over the whole registry, so a duplicate task
            // would show up as a longer list.
            modes.push_back(task_as<trinity_reduce_task>(t)->mode);
        } else if (t->type_tag() == tag_of(task_type::trinity_index_task)) {
            EXPECT_EQ(task_as<trinity_index_task>(t)->mode, 1u);
            versions.push_back(task_as<trinity_index_task>(t)->text);
        }
    }
    // Sorting makes the comparison independent of the registry's order.
    std::sort(modes.begin(), modes.end());
    // The one reduce keeps mode 1 from the first request, although requests for the remote side
    // and for both followed.
    EXPECT_EQ(modes, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(versions, (std::vector<std::string>{"v7"}));
}

// --- transfers and creations -------------------------------------------------------

TEST_F(IndexActions, TransfersAndCreationsQueueOneTaskEach) {
    make_dir("dir");
    write_file("dir/up", "new");
    // Each row holds a function for its item instead of a node, so the index is changed in that
    // row's own round and under the lock.
    struct action_case {
        const char* name;
        std::function<trinity::node*()> setup;
        ev action;
        task_type type;
        std::string path;
        std::string key_name;
        bool delayed;
        const char* start;
    };
    const local_item dir = local_dir(50), sub = local_dir(52);
    const remote_item rdir = remote_dir("dir");
    const local_item up = local_file(51, "new");
    const remote_item down = remote_file("down", "remote content");
    // Uploads and downloads have the content's hash in their key, creations the path alone. The
    // two that change the server wait a second; the two that change the local side start at once.
    const action_case cases[] = {
        {"upload", [&] { return put("dir/up", with(&up, nullptr)); }, ev::upload_file,
         task_type::upload_task, "dir/up", "dir/up/" + base32("new"), true,
         "PUT \"dir/up\" status"},
        {"download", [&] { return put("dir/down", with(nullptr, &down)); }, ev::download_file,
         task_type::download_task, "dir/down", "dir/down/" + base32("remote content"), false,
         "GET \"dir/down\""},
        {"collection", [&] { return put("dir/sub", with(&sub, nullptr)); }, ev::create_collection,
         task_type::mkcol_task, "dir/sub", "dir/sub", true, "\"dir/sub\" MKCOL"},
        {"directory", [&] { return put("dir/rsub", with(nullptr, &rdir)); }, ev::create_directory,
         task_type::local_mkdir_task, "dir/rsub", "dir/rsub", false,
         "\"dir/rsub\" directory creat"},
    };
    {
        // The parent is known on both sides, so none of the four has to wait for a folder to be
        // created.
        auto l = lock();
        put("dir", with(&dir, &rdir));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        task_ptr t;
        {
            // The lock ends with this block, because the passes and polls below need the core to
            // be free.
            auto l = lock();
            sync().on_trinity_event(c.setup(), c.action);
            t = task_on(c.type, c.path);
            ASSERT_TRUE(t);
            EXPECT_EQ(t->key(), key(c.type, c.key_name));
            EXPECT_EQ(delayed(t), c.delayed);
        }
        // A delayed task starts only when its second has passed, seen by
        // the first log line of its start.
        auto started = [&] {
            // The lock is taken for each look at the log and released between looks, so that a
            // start in progress can go on.
            auto l = lock();
            for (const auto& line : log())
                if (line.rfind(c.start, 0) == 0)
                    return true;
            return false;
        };
        // The first pass starts whatever has no delay; a delayed task must not have logged
        // anything after it.
        pass();
        if (!c.delayed)
            EXPECT_TRUE(velbox::test::eventually(started));
        else
            EXPECT_FALSE(started());
        // One second on the manual clock is just what the delayed tasks are waiting for.
        clock.advance(seconds(1));
        pass();
        EXPECT_TRUE(velbox::test::eventually(started));
    }
}

TEST_F(IndexActions, ParentsThatNeverComeStopTheTask) {
    auto l = lock();
    const remote_item rdir = remote_dir("p");
    const local_item ldir = local_dir(60);
    const remote_item down = remote_file("f", "c");
    const local_item up = local_file(61, "u");
    // A download below a server folder that is not created locally.
    put("p", with(nullptr, &rdir));
    sync().on_trinity_event(put("p/f", with(nullptr, &down)), ev::download_file);
    // The folder is missing locally and nothing is queued to create it, so the download would have
    // nowhere to go and is dropped, not parked.
    EXPECT_FALSE(task_on(task_type::download_task, "p/f"));
    // ... until a local mkdir is queued for it: then the download waits for it.
    sync().on_trinity_event(index().find(util::path("p")), ev::create_directory);
    const task_ptr mkdir = task_on(task_type::local_mkdir_task, "p");
    ASSERT_TRUE(mkdir);
    // The same event is sent again; what has changed in between is that the mkdir is now queued.
    sync().on_trinity_event(index().find(util::path("p/f")), ev::download_file);
    EXPECT_TRUE(waits_for(task_on(task_type::download_task, "p/f"), mkdir));
    // An upload below a local folder the server lacks waits for the folder's
    // MKCOL; without one it is not queued.
    make_dir("q");
    // The file is really there, so the refusal below is due to the missing server folder and not
    // to a missing file.
    write_file("q/u", "u");
    put("q", with(&ldir, nullptr));
    trinity::node* u = put("q/u", with(&up, nullptr));
    sync().on_trinity_event(u, ev::upload_file);
    EXPECT_FALSE(task_on(task_type::upload_task, "q/u"));
    const task_ptr mkcol = queue_plain(task_type::mkcol_task, "q");
    std::string out;
    // The look-up answers true and gives the key of the task that will create the folder, which is
    // what the upload then depends on.
    EXPECT_TRUE(sync().pending_remote_target(u, &out));
    EXPECT_EQ(out, mkcol->key());
    sync().on_trinity_event(u, ev::upload_file);
    EXPECT_TRUE(waits_for(task_on(task_type::upload_task, "q/u"), mkcol));
}

TEST_F(IndexActions, AnUploadWaitsForTheServerItemInItsWayAndAMissingFileRelists) {
    write_file("a", "new");
    auto l = lock();
    const local_item li = local_file(70, "new");
    const remote_item ri = remote_file("a-old", "old");
    trinity::node* a = put("a", with(&li, &ri));
    // The delete is queued before the upload, so the upload finds it standing in its way.
    const std::string del = engine().queue_remote_delete(util::path("a"), false);
    sync().on_trinity_event(a, ev::upload_file);
    const task_ptr up = task_on(task_type::upload_task, "a");
    EXPECT_TRUE(waits_for(up, find(del)));
    // Another content gives another key.
    const local_item other = local_file(70, "other");
    // The path and the inode stay, the content changes from "new" to "other".
    index().find(util::path("a"))->value.local.reset(new local_item(other));
    sync().on_trinity_event(a, ev::upload_file);
    // The hash in the key keeps the two uploads apart, and the second request does not remove the
    // first by itself.
    EXPECT_EQ(count_of(task_type::upload_task), 2u);

    // No file of this name was written, so the index believes in something the disk does not have.
    const local_item gone = local_file(71, "gone");
    trinity::node* g = put("gone", with(&gone, nullptr));
    sync().on_trinity_event(g, ev::upload_file);
    EXPECT_FALSE(task_on(task_type::upload_task, "gone"));
    EXPECT_TRUE(logged("upload error \x07 \"gone\" file doesn't exist "));
    // The missing file's parent is listed again.
    EXPECT_TRUE(task_on(task_type::trinity_listing_task, ""));
}

TEST_F(IndexActions, ACollectionWaitsForTheListingsOfItsAncestors) {
    make_dir("a");
    make_dir("a/b");
    auto l = lock();
    const local_item da = local_dir(80), db = local_dir(81);
    const remote_item ra = remote_dir("a");
    put("a", with(&da, &ra));
    trinity::node* b = put("a/b", with(&db, nullptr));
    // The root and "a" are above "a/b", and "z" is not. A listing of an ancestor may still change
    // what is known about the place, so the collection waits for those two alone.
    const task_ptr root_listing = queue_plain(task_type::trinity_listing_task, "");
    const task_ptr a_listing = queue_plain(task_type::trinity_listing_task, "a");
    const task_ptr other = queue_plain(task_type::trinity_listing_task, "z");
    sync().on_trinity_event(b, ev::create_collection);
    const task_ptr mkcol = task_on(task_type::mkcol_task, "a/b");
    EXPECT_TRUE(waits_for(mkcol, root_listing));
    EXPECT_TRUE(waits_for(mkcol, a_listing));
    EXPECT_FALSE(waits_for(mkcol, other));
}

// --- moves ---------------------------------------------------------------------------

TEST_F(IndexActions, ALocalDirectoryRenameIsOneMove) {
    // The destination exists on disk, as it would after a real rename.
    make_dir("new");
    indexes_ready();
    // The tasks are kept outside the block so that their keys can still be looked up after the
    // move has removed some of them.
    task_ptr running, waiting, other, inner;
    std::string expected;
    {
        auto l = lock();
        // One local directory, inode 90, is used twice: in the stable item of "old" and as the
        // local side of "new". That is how the rename is recognized.
        const local_item dir = local_dir(90);
        const remote_item rdir = remote_dir("old-id");
        const stable_item st = stable_from_local_remote(dir, rdir);
        // The server has the folder and it was synchronized before, but its local side is gone,
        // which makes it the source of a move.
        put("old", with(nullptr, &rdir, &st));
        const local_item f = local_file(91, "f"), g = local_file(92, "g");
        put("old/f", with(&f, nullptr));
        put("old/g", with(&g, nullptr));
        waiting = queue_plain(task_type::upload_task, "old/f");
        running = queue_plain(task_type::upload_task, "old/g");
        // Below a name that differs only in case: its path sorts between "old"
        // and "old/f", and it is no part of the move.
        other = queue_plain(task_type::upload_task, "Old/e");
        // A rename inside the destination, queued before the directory
        // showed up there: the move replaces it.
        inner = find(engine().queue_task(std::make_shared<remote_move_task>(
            routine("new/a", on_start::nothing), key_of(task_type::remote_move_task, "inner"),
            util::path("new/b"), util::path("new/a"), std::nullopt, 0)));
        // A delete there, expected to move within it: both passes list it.
        expected = engine().queue_remote_delete(util::path("new/c"), false);
        {
            auto& by_key = core_test_access::registry(*core).get<task_index::by_key>();
            // The registry is a multi-index container. A task in it has to be changed through
            // modify, which puts it back in order in the other indexes.
            by_key.modify(by_key.find(expected),
                          [](const task_ptr& t) { t->set_second_path(util::path("new/d")); });
        }
        // Of the two uploads below "old" one is running and one waits, since the move treats them
        // differently.
        run(running);
        trinity::node* n = put("new", with(&dir, nullptr));
        // The event asks for a new collection; finding the old folder by its inode turns this into
        // a move.
        sync().on_trinity_event(n, ev::create_collection);
    }
    auto l = lock();
    EXPECT_FALSE(task_on(task_type::mkcol_task, "new"));
    // The move is registered under its source, and the destination is its target path.
    const task_ptr move = task_on(task_type::remote_move_task, "old");
    ASSERT_TRUE(move);
    // The key joins both names, destination first and with nothing between them: "new" and "old"
    // give "newold".
    EXPECT_EQ(move->key(), key(task_type::remote_move_task, "newold"));
    EXPECT_EQ(move->target_path().native(), "new");
    // Behind its second and the running upload.
    EXPECT_TRUE(move->has_timer());
    // The move carries an id made from the server's id of the folder, not from either path.
    EXPECT_EQ(*task_as<remote_move_task>(move)->id, move_item_id(md5_of("old-id"), false));
    // The waiting upload used the old path and is dropped, while the running one is allowed to end
    // and the move waits for it.
    EXPECT_FALSE(find(waiting->key()));
    EXPECT_TRUE(find(other->key()));
    EXPECT_FALSE(waits_for(move, other));
    EXPECT_FALSE(find(inner->key()));
    // Listed by both passes, the delete is ended twice: the second end finds
    // no task.
    EXPECT_FALSE(find(expected));
    EXPECT_TRUE(logged("Dequeueing unknown \"" + expected + "\""));
    EXPECT_TRUE(waits_for(move, running));
    // Both ends are marked while the move is pending, and the marks have to go again when it ends.
    EXPECT_TRUE(index().find(util::path("old"))->value.flags & 0x400);
    EXPECT_TRUE(index().find(util::path("new"))->value.flags & 0x400);
    // Its end releases the marks and asks for a fresh decision on both.
    engine().end_task(move->key(), 0, std::nullopt);
    EXPECT_FALSE(index().find(util::path("old"))->value.flags & 0x400);
    // After the move neither path can be trusted to be as it was, so a reduce is queued for both.
    EXPECT_TRUE(reduce_queued("old", 3));
    EXPECT_TRUE(reduce_queued("new", 3));
    // The upload was put into its run by the test and has to be ended by it too.
    engine().end_task(running->key(), 0, std::nullopt);
}

// The two halves are independent in either order: neither waits for the
// other although they carry the same content.
TEST_F(IndexActions, ALocalFileRenameIsAnUploadAndADelete) {
    for (const bool upload_first : {true, false}) {
        SCOPED_TRACE(upload_first ? "upload first" : "delete first");
        // Each order has its own pair of names, so the second round does not meet the tasks of the
        // first.
        const std::string from = upload_first ? "a1" : "a2", to = upload_first ? "b1" : "b2";
        write_file(to, "body");
        auto l = lock();
        // The inode differs between the rounds as well; otherwise the file of the first round
        // would be another candidate for the same rename.
        const local_item f = local_file(upload_first ? 95 : 96, "body");
        const remote_item r = remote_file(from, "body");
        const stable_item st = stable_from_local_remote(f, r);
        trinity::node* a = put(from, with(nullptr, &r, &st));
        trinity::node* b = put(to, with(&f, nullptr));
        for (int step = 0; step < 2; ++step) {
            // With upload_first true, step 0 sends the upload and step 1 the delete. With false,
            // step 0 compares true with false and sends the delete, and step 1 sends the upload.
            if ((step == 0) == upload_first)
                sync().on_trinity_event(b, ev::upload_file);
            else
                sync().on_trinity_event(a, ev::remove_remote);
        }
        // Folders are moved on the server, as the test before shows; a renamed file is not,
        // although inode and content both match.
        EXPECT_EQ(count_of(task_type::remote_move_task), 0u);
        const task_ptr upload = task_on(task_type::upload_task, to);
        const task_ptr del = task_on(task_type::remote_delete_task, from);
        ASSERT_TRUE(upload);
        ASSERT_TRUE(del);
        EXPECT_FALSE(waits_for(del, upload));
        EXPECT_FALSE(waits_for(upload, del));
    }
}

// A link whose target cannot be resolved: the line carries the error's text
// right behind its words.
TEST_F(IndexActions, AnUnresolvableLinkIsLoggedWithItsError) {
    // The link itself exists and its target does not, so following it fails with ENOENT.
    ASSERT_EQ(::symlink("missing/target", at("loop").c_str()), 0);
    auto l = lock();
    local_item link(status(3, 150));
    // The hash of a link is taken over the text of its target.
    link.hashes.reset(new content_hashes{util::md5(), sha_of("missing/target")});
    sync().on_trinity_event(put("loop", with(&link, nullptr)), ev::upload_link);
    EXPECT_TRUE(logged("\"loop\" symlink target read" +
                       boost::system::error_code(ENOENT, boost::system::system_category()).message()));
    // A link conflict whose local link is gone by now.
    remote_item rl;
    rl.kind_flags = 3;
    rl.identity.id = md5_of("gone");
    rl.hashes.reset(new content_hashes{util::md5(), sha_of("t/")});
    // There is nothing on disk at "gone", so the attempt to resolve the link during the conflict
    // fails with the same error.
    sync().on_trinity_event(put("gone", with(&link, &rl)), ev::conflict);
    EXPECT_TRUE(logged("\"gone\" test symlink resolve" +
                       boost::system::error_code(ENOENT, boost::system::system_category()).message()));
}

// A removed folder whose inode number the file system gave to a new file, or
// to the new content of a synced file saved by rename: the file is uploaded
// and the folder deleted on the server; the folder is not moved onto the file.
TEST_F(IndexActions, AFileOnARemovedFoldersInodeIsNoMove) {
    struct kind_case {
        const char* name;
        bool synced; // the file was synchronized before, with another inode
    };
    for (const kind_case c : {kind_case{"new", false}, kind_case{"replaced", true}}) {
        SCOPED_TRACE(c.name);
        const std::string from = std::string("dir-") + c.name, to = std::string("f-") + c.name;
        write_file(to, "body");
        auto l = lock();
        // The two cases use different inodes, so the folder of one cannot be matched with the file
        // of the other.
        const std::uint64_t inode = c.synced ? 120 : 121;
        const local_item dir = local_dir(inode);
        const remote_item rdir = remote_dir(from);
        const stable_item st = stable_from_local_remote(dir, rdir);
        trinity::node* a = put(from, with(nullptr, &rdir, &st));
        // The file has the inode the removed folder had. Matching by inode alone would take it for
        // the folder's new place.
        const local_item now = local_file(inode, "body");
        const remote_item rfile = remote_file(to, "before");
        // The file's earlier state had inode 130 and other content, as is the case when a new file
        // is renamed over an old one.
        const stable_item fst = stable_from_local_remote(local_file(130, "before"), rfile);
        trinity::node* b =
            put(to, c.synced ? with(&now, &rfile, &fst) : with(&now, nullptr));
        // Both halves are sent, so a wrong match would show whether it starts from the file or
        // from the folder.
        sync().on_trinity_event(b, ev::upload_file);
        sync().on_trinity_event(a, ev::remove_remote);
        EXPECT_EQ(count_of(task_type::remote_move_task), 0u);
        EXPECT_TRUE(task_on(task_type::upload_task, to));
        EXPECT_TRUE(task_on(task_type::remote_delete_task, from));
    }
}

TEST_F(IndexActions, AServerMoveWithAnIntactLocalCopyIsALocalRename) {
    struct move_case {
        const char* name;
        bool intact;
    };
    for (const move_case c : {move_case{"intact", true}, move_case{"changed", false}}) {
        SCOPED_TRACE(c.name);
        auto l = lock();
        const std::string from = std::string("from-") + c.name, to = std::string("to-") + c.name;
        // The stable item below records inode 110. The intact copy has the same one; the changed
        // copy has 111, with the same content, so here the inode decides.
        const local_item f = local_file(c.intact ? 110 : 111, "body");
        const remote_item r = remote_file(from, "body");
        const stable_item st = stable_from_local_remote(local_file(110, "body"), r);
        // The old path has a local copy and a history but no server side any more.
        put(from, with(&f, nullptr, &st));
        // The same server resource now appears at the new path, which links the two places.
        trinity::node* d = put(to, with(nullptr, &r));
        sync().on_trinity_event(d, ev::download_file);
        // Exactly one of the two happens: the local file is renamed if it is intact, and otherwise
        // the content is downloaded.
        EXPECT_EQ(task_on(task_type::local_move_task, from) != nullptr, c.intact);
        EXPECT_EQ(task_on(task_type::download_task, to) != nullptr, !c.intact);
    }
}

// The other half of a move is looked for only outside excluded places, as
// the index marks them: the excluded node itself or a folder above it.
TEST_F(IndexActions, AMoveNeverEndsInAnExcludedPlace) {
    indexes_ready();
    struct place_case {
        const char* name;
        std::uint32_t self, parent; // marks on the found node and its folder
    };
    // The counter gives every item of every round an inode of its own, beginning with 161, so no
    // match can come from another round.
    std::uint64_t inode = 160;
    for (const place_case c : {place_case{"none", 0, 0}, place_case{"self", 0x20, 0},
                               place_case{"parent", 0, 0x20}}) {
        SCOPED_TRACE(c.name);
        const std::string tag = c.name, folder = "p-" + tag;
        make_dir(folder);
        make_dir(folder + "/new");
        auto l = lock();
        // A mark on the node or on its folder has the same effect, so one flag covers both rows.
        const bool excluded = c.self || c.parent;
        const local_item pdir = local_dir(++inode);
        const remote_item rpdir = remote_dir(folder);
        const stable_item pst = stable_from_local_remote(pdir, rpdir);
        // The mark is added to the two low bits, which the other items here also have.
        put(folder, with(&pdir, &rpdir, &pst), 3 | c.parent);
        // A server resource moved: its local copy at "from" goes to "to".
        const local_item f = local_file(++inode, "body");
        const remote_item r = remote_file("id-" + tag, "body");
        const stable_item fst = stable_from_local_remote(f, r);
        trinity::node* from = put("from-" + tag, with(&f, nullptr, &fst));
        // The server's side of the file now sits inside the folder, at a place that may be marked
        // as excluded.
        put(folder + "/to", with(nullptr, &r), 3 | c.self);
        sync().on_trinity_event(from, ev::remove_local);
        // Without a valid other half the event is taken at its word and the local file is deleted,
        // not moved.
        EXPECT_EQ(task_on(task_type::local_move_task, "from-" + tag) != nullptr, !excluded);
        EXPECT_EQ(task_on(task_type::local_delete_task, "from-" + tag) != nullptr, excluded);
        // A local folder moved: the server's copy at "old" goes to "new".
        const local_item dir = local_dir(++inode);
        const remote_item rdir = remote_dir("old-" + tag);
        const stable_item st = stable_from_local_remote(dir, rdir);
        trinity::node* old = put("old-" + tag, with(nullptr, &rdir, &st));
        // The folder with the inode recorded for "old" shows up inside the possibly excluded
        // folder.
        put(folder + "/new", with(&dir, nullptr), 3 | c.self);
        sync().on_trinity_event(old, ev::remove_remote);
        // The rule is the same in the other direction: a move on the server if the place counts, a
        // plain delete if it does not.
        EXPECT_EQ(task_on(task_type::remote_move_task, "old-" + tag) != nullptr, !excluded);
        EXPECT_EQ(task_on(task_type::remote_delete_task, "old-" + tag) != nullptr, excluded);
    }
}

// A folder that appears where a pending move holds it: the delete of the
// place its file left waits for the pending work; the delete of another item
// that merely shares the file (a hard link) does not.
TEST_F(IndexActions, AnAppearingFolderHoldsTheDeleteOfThePlaceItLeft) {
    make_dir("new");
    auto l = lock();
    // The same folder, inode 170, is in the history of "left" and is the current local side of
    // both "linked" and "new".
    const local_item dir = local_dir(170);
    const remote_item rdir = remote_dir("left-id");
    const stable_item st = stable_from_local_remote(dir, rdir);
    // Another folder was made where it was.
    const local_item after = local_dir(171);
    put("left", with(&after, &rdir, &st));
    put("linked", with(&dir, nullptr));
    // The hold bit is set before the event, and the pending task queued below is the work the
    // delete will wait for.
    trinity::node* n = put("new", with(&dir, nullptr), 3 | trinity::hold_remote_bit);
    auto pending = std::make_shared<pending_task>(routine("new", on_start::nothing),
                                                  key_of(task_type::pending_task, "new"),
                                                  util::path("new"));
    engine().queue_task(pending);
    const task_ptr left = find(engine().queue_remote_delete(util::path("left"), true));
    const task_ptr linked = find(engine().queue_remote_delete(util::path("linked"), true));
    sync().on_trinity_event(n, ev::local_added);
    // What counts is the history: the stable item of "left" names the folder that has now appeared
    // at "new".
    EXPECT_TRUE(waits_for(left, pending));
    // This item has the folder's inode as its present local side but no stable item, so it is not
    // the place the folder came from.
    EXPECT_FALSE(waits_for(linked, pending));
}

TEST_F(IndexActions, AMarkStaysWhileAnotherMoveTargetsThePath) {
    auto l = lock();
    indexes_ready();
    const remote_item r = remote_dir("d");
    trinity::node* n = put("d", with(nullptr, &r));
    // The mark is set by hand, as if a move had put it there.
    index().merge_state_flags(util::path("d"), 0x400);
    auto other = std::make_shared<remote_move_task>(
        routine("m", on_start::nothing), key_of(task_type::remote_move_task, "m"), util::path("d"),
        util::path("e"), std::nullopt, 0);
    engine().queue_task(other);
    sync().release_item_marks(util::path("d"), 0x400);
    // The release has to leave the mark alone while a queued move still involves this path, since
    // that move relies on it.
    EXPECT_TRUE(n->value.flags & 0x400);
    engine().end_task(other->key(), 2, std::nullopt);
    // The same call works once the other move is gone; it also queues the reduce that decides
    // afresh on the item.
    sync().release_item_marks(util::path("d"), 0x400);
    EXPECT_FALSE(n->value.flags & 0x400);
    EXPECT_TRUE(reduce_queued("d", 3));
}

// --- deletions and stale work -----------------------------------------------------

TEST_F(IndexActions, ALocalDeleteWaitsForTheWorkBelowIt) {
    auto l = lock();
    const local_item dir = local_dir(120);
    const local_item f = local_file(121, "f");
    trinity::node* d = put("d", with(&dir, nullptr));
    put("d/f", with(&f, nullptr));
    // The download works inside the folder that is about to be deleted.
    const task_ptr download = queue_plain(task_type::download_task, "d/f");
    sync().on_trinity_event(d, ev::remove_local);
    const task_ptr del = task_on(task_type::local_delete_task, "d");
    ASSERT_TRUE(del);
    EXPECT_EQ(task_as<local_delete_task>(del)->flags, 1u);
    // The delete does not remove the work below it but waits for it to end.
    EXPECT_TRUE(waits_for(del, download));
    // With keep_files a file on both sides stays.
    const remote_item r = remote_file("k", "k");
    const local_item k = local_file(122, "k");
    put("k", with(&k, &r));
    // The item is on both sides and keep_files is true, so the call refuses and queues nothing.
    EXPECT_FALSE(sync().queue_local_delete(util::path("k"), download->key(), true));
    EXPECT_TRUE(sync().queue_local_delete(util::path("k"), download->key(), false));
    // The key passed in names the task that has to wait: here the download waits for the delete,
    // the reverse of the case above.
    EXPECT_TRUE(waits_for(download, task_on(task_type::local_delete_task, "k")));
}

TEST_F(IndexActions, AServerResourceLeavingRemovesStaleWork) {
    auto l = lock();
    const remote_item r = remote_dir("b");
    trinity::node* b = put("b", with(nullptr, &r));
    const task_ptr download = queue_plain(task_type::download_task, "b");
    // This local move brings the content of "a" to "b", the path whose server resource is about to
    // leave.
    auto move = std::make_shared<local_move_task>(routine("mv", on_start::nothing),
                                                  key_of(task_type::local_move_task, "mv"),
                                                  util::path("b"), util::path("a"), 0);
    engine().queue_task(move);
    const task_ptr waiter = queue_plain(task_type::resolve_task, "w");
    // The waiter shows that a dependency on the move is not lost when the move is replaced.
    engine().add_dependency(waiter->key(), move->key());
    sync().on_trinity_event(b, ev::remote_removed);
    EXPECT_FALSE(find(download->key()));
    EXPECT_FALSE(find(move->key()));
    // With the destination gone from the server there is nothing to move to. The file still at "a"
    // is deleted instead.
    const task_ptr del = task_on(task_type::local_delete_task, "a");
    ASSERT_TRUE(del);
    // The waiter now waits for the delete that took the move's place.
    EXPECT_TRUE(waits_for(waiter, del));
}

TEST_F(IndexActions, ALocalChangeRemovesStaleUploadsAndCancelsMoveExpectations) {
    auto l = lock();
    const local_item f = local_file(130, "f");
    trinity::node* n = put("f", with(&f, nullptr));
    const task_ptr waiting = queue_plain(task_type::upload_task, "f");
    // This upload and the next are for "f" too, but have keys of their own, so three uploads of
    // one path can be registered together.
    auto running = std::make_shared<upload_task>(
        routine("r", on_start::nothing), key_of(task_type::upload_task, "r"), util::path("f"),
        util::file_status(std::uint64_t{1}), util::md5(), util::sha256());
    auto sending = std::make_shared<upload_task>(
        routine("s", on_start::nothing), key_of(task_type::upload_task, "s"), util::path("f"),
        util::file_status(std::uint64_t{1}), util::md5(), util::sha256());
    engine().queue_task(running);
    engine().queue_task(sending);
    run(running);
    run(sending);
    // The two running uploads differ in this bit alone, so it explains why one is interrupted
    // below and the other is not.
    sending->flags |= 0x8;
    const std::string del = engine().queue_remote_delete(util::path("old"), false);
    {
        auto& by_key = core_test_access::registry(*core).get<task_index::by_key>();
        // The delete is made to expect that its item moved to "f". The change goes through modify
        // because the registry's other indexes have to follow it.
        by_key.modify(by_key.find(del),
                      [](const task_ptr& t) { t->set_second_path(util::path("f")); });
    }
    // Queued a while ago (the clock cannot move while the core is held).
    std::dynamic_pointer_cast<remote_delete_task>(find(del))->created = clock.now() - seconds(30);
    sync().on_trinity_event(n, ev::local_removed);
    EXPECT_FALSE(find(waiting->key()));
    // A running upload that is not yet sending is left to notice the change by itself.
    EXPECT_FALSE(find(running->key())->interrupted());
    // The one sending its body is stopped.
    EXPECT_TRUE(find(sending->key())->interrupted());
    ASSERT_TRUE(find(del));
    // The delete stays queued and loses only its expected target, because "old" is gone locally
    // whether or not it moved to "f".
    EXPECT_TRUE(find(del)->target_path().empty());
    // Its time starts anew: the waits for siblings count from the cancel.
    EXPECT_EQ(std::dynamic_pointer_cast<remote_delete_task>(find(del))->created, clock.now());
    EXPECT_TRUE(logged("\"old\" move to \"f\" expectation cancelled"));
    engine().end_task(running->key(), 0, std::nullopt);
    engine().end_task(sending->key(), 0, std::nullopt);
}

// --- conflicts ------------------------------------------------------------------------

TEST_F(IndexActions, ConflictsAreSettledByTheirKind) {
    make_dir("t");
    // The link really points to a directory, which is what the difference of a trailing slash is
    // about.
    ASSERT_EQ(::symlink("t", at("slash").c_str()), 0);
    auto l = lock();
    // Delete / modify: decided afresh with the listing bits cleared.
    const local_item f = local_file(140, "f");
    trinity::node* dm = put("dm", with(&f, nullptr));
    sync().on_trinity_event(dm, ev::conflict);
    EXPECT_TRUE(logged("CONFLICT \"dm\" Delete / modify"));
    // Nothing is left to resolve between two versions when one side has no item at all.
    EXPECT_EQ(count_of(task_type::resolve_task), 0u);
    // Synchronized before: a resolve task.
    const remote_item r = remote_file("s", "s2");
    // The stable item records "s1" and the server now has "s2", so there is a common earlier state
    // to compare with.
    const stable_item st = stable_from_local_remote(f, remote_file("s", "s1"));
    sync().on_trinity_event(put("synced", with(&f, &r, &st)), ev::conflict);
    EXPECT_TRUE(task_on(task_type::resolve_task, "synced"));
    // A local link and a never-synchronized server link that differ by "/".
    local_item link(status(3, 141));
    // The local target is "t" and the server's is "t/": the hashes differ although both name the
    // same directory.
    link.hashes.reset(new content_hashes{util::md5(), sha_of("t")});
    remote_item rl;
    rl.kind_flags = 3;
    rl.identity.id = md5_of("link");
    rl.hashes.reset(new content_hashes{util::md5(), sha_of("t/")});
    sync().on_trinity_event(put("slash", with(&link, &rl)), ev::conflict);
    EXPECT_TRUE(logged("SYMLINK \"slash\" fixing "));
    // The server's link is corrected with a property change, and no resolve task is needed.
    EXPECT_TRUE(task_on(task_type::link_proppatch_task, "slash"));
    EXPECT_FALSE(task_on(task_type::resolve_task, "slash"));
}

// --- item state reports -------------------------------------------------------------

class IndexReports : public IndexActions {
protected:
    IndexReports() {
        // The sink is installed in the constructor, before any test body can cause an event.
        core_test_access::set_sink(
            *core, std::make_shared<event_sink_function>([this](const core_event_list& list) {
                // Events may be delivered on another thread, so the list is guarded by a mutex of
                // its own and not by the core's lock.
                std::lock_guard<std::mutex> g(m_);
                for (const auto& e : list)
                    events_.push_back(e);
            }));
    }
    // The events delivered so far, once there is at least one.
    std::vector<core_event> events() {
        // The wait ends after a timeout too, and then the list returned is empty, which the size
        // checks of the tests catch.
        velbox::test::eventually([this] {
            std::lock_guard<std::mutex> g(m_);
            return !events_.empty();
        });
        // The lock of the poll is gone by now, so it is taken again for the copy.
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    std::mutex m_;
    std::vector<core_event> events_;
};

TEST_F(IndexReports, ShareStatesFollowTheServerFlags) {
    struct share_case {
        std::uint32_t flags;
        int state;
    };
    // The last row sets 0x40 and 0x400 together and expects 1, so 0x40 takes precedence over
    // 0x400.
    const share_case cases[] = {{0, 0}, {0x40, 1}, {0x200, 2}, {0x400, 4}, {0x440, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        {
            // The events of the round before are dropped first, since events() returns as soon as
            // the list is not empty.
            std::lock_guard<std::mutex> g(m_);
            events_.clear();
        }
        {
            auto l = lock();
            remote_item r = remote_dir("s" + std::to_string(c.flags));
            // The flag is added to those of a directory, so the item stays one and is reported as
            // one.
            r.kind_flags |= c.flags;
            const local_item d = local_dir(150);
            sync().on_trinity_event(put("s" + std::to_string(c.flags), with(&d, &r)),
                                    ev::synchronized);
        }
        const auto got = events();
        // One event is expected even for flags 0: an item that is not shared is reported too, with
        // state 0.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].kind(), 10);
        EXPECT_EQ(got[0].as<core_event::item_share_descriptor>().state, c.state);
        EXPECT_TRUE(got[0].as<core_event::item_share_descriptor>().path.is_directory);
    }
}

TEST_F(IndexReports, ProgressEventsCarryPathAndServerPathOnlyWhileTheCoreWorks) {
    {
        auto l = lock();
        // The last argument is the server's name for the item, which differs from the local path
        // so that the two can be told apart in the event.
        const remote_item r = remote_file("x", "x", "v1", "Server Name");
        trinity::node* n = put("x", with(nullptr, &r));
        sync().on_trinity_event(n, ev::completed);
    }
    auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind(), 12);
    EXPECT_EQ(got[0].as<core_event::path_descriptor>().path.path.native(), "x");
    EXPECT_EQ(got[0].as<core_event::path_descriptor>().text, "Server Name");
    {
        std::lock_guard<std::mutex> g(m_);
        events_.clear();
    }
    auto l = lock();
    // With this status none of the five events below may be reported.
    core_test_access::status(*core) = 0;
    trinity::node* n = index().find(util::path("x"));
    for (ev e : {ev::completed, ev::incompleted, ev::failed, ev::removed, ev::synchronized})
        sync().on_trinity_event(n, e);
    core_test_access::status(*core) = 2;
    // This last event has to arrive. It ends the wait, and anything wrongly reported before it
    // would make the list longer than one.
    sync().on_trinity_event(n, ev::failed);
    // The lock is given up before the wait, so the delivery cannot be blocked by the test.
    l.unlock();
    got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind(), 13);
}

TEST_F(IndexReports, ARetryReopensOnlyRetryableItems) {
    auto l = lock();
    struct retry_case {
        const char* path;
        std::uint32_t code;
        bool reopened;
    };
    const local_item f = local_file(160, "f");
    const remote_item r = remote_file("f", "f");
    // The codes 3 and 7 can be retried and 8 cannot; both kinds are needed to show that the event
    // looks at the code.
    for (const retry_case c : {retry_case{"access", 3, true}, retry_case{"quota", 8, false},
                               retry_case{"disk", 7, true}}) {
        SCOPED_TRACE(c.path);
        // The item starts with flags 0, so the two low bits can be set afterwards only by the
        // retry.
        trinity::node* n = put(c.path, with(&f, &r), 0);
        item_record::set_status_code(n->value, c.code);
        sync().on_trinity_event(n, ev::retry);
        EXPECT_EQ((n->value.flags & 3u) == 3u, c.reopened);
    }
    // An unreadable local entry without a status code gets an access error.
    const local_item unreadable(trinity_local_status{});
    trinity::node* u = put("unreadable", with(&unreadable, nullptr), 0);
    sync().on_trinity_event(u, ev::retry);
    // The item had no record before; the event has to create one to hold the status code.
    ASSERT_TRUE(u->value.record);
    EXPECT_EQ(u->value.record->status_code, 3u);
    // The code is also raised to the core as a whole, not just noted on the item.
    EXPECT_EQ(core_test_access::error_code(*core), 3);
}

} // namespace
} // namespace velbox::core::detail::test
