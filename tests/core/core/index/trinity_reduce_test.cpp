/*
 * Drives the reduce step, which compares the local, remote and stable sides of an item and emits
 * the action that brings them together. A parameter table covers single decisions by building one
 * item at "f", reducing it and checking events, log line and return value. The later tests cover
 * confirmed uploads, concurrent writers, changes to the stable side, progress marks that climb to
 * the root, and the update lock. Uploaded and stored hashes live in process-wide tables, so tests
 * that register them reset the tables at the end.
 */
#include <gtest/gtest.h>

#include "core/core/index/trinity_test_util.h"
#include "core/util/thread_pool.h"

#include <atomic>
#include <thread>

namespace velbox::core {

using util::md5;
using util::path;
namespace {

using namespace testing;
using ev = trinity::event;

// The shape of one side in a case.
enum class L { none, red, same, changed, unhashed_same, unhashed_other, dir, link, empty };
// With none the side is left unset, as for something removed, while red marks it as unchanged from
// the stable record. The last value is red with the read-only bit set on the stable remote record.
enum class R { none, red, same_new_version, changed, same_as_local, dir, link, red_read_only };

// One row describes the item before the step and the outcome after it. The sides l and r are read
// against the stable record, so the same pair can mean different things with and without one.
struct reduce_case {
    const char* name;
    L l;
    R r;
    bool stable;
    // The direction allowed: 0 lets changes go to the server, 1 lets them come to the local side,
    // 2 permits both. A changed local file under mode 1 is therefore only logged as skipped.
    int mode;
    // Adds one pending alias entry. It turns the changed-on-both-sides case from a conflict into
    // an upload, and it holds back a local removal.
    bool aliases;
    std::uint32_t code;
    // Listing bits: 3 means both sides have been listed. With 1 the remote listing is absent and
    // even two changed sides lead to no action.
    std::uint32_t flags;
    std::vector<ev> events; // without the progress events 22-24
    const char* log;        // expected REDUCE suffix, or "" for no line
    // The expected return value of reduce_item. It is false only for the row whose two sides are
    // both unset, where the item is reported as removed.
    bool keep = true;
};

const std::string base = "base content";

// The values none and red do not get here, because the test handles them itself. The file rows
// share file id 10 with the stable side, so they count as the same file with other content or
// status.
local_item make_local(L l) {
    switch (l) {
    case L::same:
        return local_file(10, base);
    case L::changed:
    case L::link:
        break;
    // The same id and size as the stable file and no hashes: the status matches, so the content is
    // assumed unchanged. The next case passes 9999 as well, the status differs, and the file has
    // to be indexed.
    case L::unhashed_same:
        return local_unhashed(10, base.size());
    case L::unhashed_other:
        return local_unhashed(10, base.size(), 9999);
    case L::dir:
        return local_dir(11);
    // A side that is present but has no readable status. Unlike none it must not pass for a
    // removal, so the expected events are a retry and an indexing request.
    case L::empty:
        return local_item();
    default:
        break;
    }
    if (l == L::link) {
        local_item k(status(3, 12));
        k.status.kind.set_bit(1, true); // link to a file
        // For a link the hash covers the target text, not the content of the file it points to.
        k.hashes.reset(new content_hashes{md5(), sha_of("/target")});
        return k;
    }
    return local_file(10, "local change", 5000);
}

remote_item make_remote(R r) {
    switch (r) {
    case R::same_new_version:
        return remote_file("id", base, "v2");
    case R::changed:
        return remote_file("id", "remote change", "v2");
    // The text must stay equal to the one make_local gives for a changed file; the row where both
    // sides made the same change depends on it.
    case R::same_as_local:
        return remote_file("id", "local change", "v2");
    case R::dir:
        return remote_dir("dir-id");
    case R::link: {
        remote_item k = remote_file("link-id", "/target");
        // The value is 0x13, the low two bits together with the link bit 0x10. The size is set to
        // 0 although the hash is taken from the target text.
        k.kind_flags = 3 | 0x10;
        k.size = 0;
        return k;
    }
    default:
        return remote_item();
    }
}

class ReduceTable : public ::testing::TestWithParam<reduce_case> {};

TEST_P(ReduceTable, Classifies) {
    const reduce_case& c = GetParam();
    index_fixture f;
    trinity_item item;
    if (c.stable) {
        remote_item sr = remote_file("id", base, "v1");
        // The read-only bit goes on the stable record because a redundant remote side has no
        // record that could carry it.
        if (c.r == R::red_read_only)
            sr.kind_flags |= 0x400;
        item.stable.reset(new stable_item(stable_from_local_remote(local_file(10, base), sr)));
    }
    if (c.l == L::red)
        item.local.make_redundant();
    else if (c.l != L::none)
        item.local.reset(new local_item(make_local(c.l)));
    if (c.r == R::red || c.r == R::red_read_only)
        item.remote.make_redundant();
    else if (c.r != R::none)
        item.remote.reset(new remote_item(make_remote(c.r)));
    item.flags = c.flags;
    auto [n, inserted] = f.index.insert(path("f"), item);
    ASSERT_TRUE(inserted);
    // Alias entries do not travel with a copied item, so this one is added to the node after the
    // insert.
    if (c.aliases)
        item_record::add_alias_entry(n->value, content_item_id(sha_of("x")), "v0");
    if (c.code)
        item_record::set_status_code(n->value, c.code);
    // Inserting and preparing the node may leave events or log text behind; from here on only the
    // reduce step is recorded.
    f.rec.clear();
    f.log.str("");
    bool keep = f.index.reduce_item(n, f.h, c.mode);
    EXPECT_EQ(keep, c.keep);
    // Progress events are filtered out and the rest is compared as a list, so the order counts and
    // an unexpected extra action fails the row.
    std::vector<ev> actions;
    for (const auto& [p, e] : f.rec.events)
        if (e != ev::completed && e != ev::incompleted && e != ev::failed)
            actions.push_back(e);
    EXPECT_EQ(actions, c.events);
    // An empty expectation is stricter than no check: it demands that no REDUCE line was written
    // at all.
    if (*c.log)
        EXPECT_NE(f.log_text().find(std::string("REDUCE \"f\"") + c.log), std::string::npos)
            << f.log_text();
    else
        EXPECT_EQ(f.log_text().find("REDUCE"), std::string::npos) << f.log_text();
}

// Log texts begin with a space because they are appended to the quoted path, giving REDUCE "f"
// upload file. Some rows differ in one input only, such as conflict and upload_with_pending, which
// are told apart by the alias entry.
const reduce_case cases[] = {
    {"both_redundant", L::red, R::red, true, 2, false, 0, 3, {ev::synchronized}, ""},
    {"empty", L::none, R::none, true, 2, false, 0, 3, {ev::removed}, " empty", false},
    {"same_change_both",
     L::changed,
     R::same_as_local,
     true,
     2,
     false,
     0,
     3,
     {ev::synchronized},
     " both are redundant"},
    {"upload", L::changed, R::red, true, 2, false, 0, 3, {ev::upload_file}, " upload file"},
    {"upload_with_pending",
     L::changed,
     R::changed,
     true,
     2,
     true,
     0,
     3,
     {ev::upload_file},
     " upload file"},
    {"create_collection",
     L::dir,
     R::none,
     false,
     2,
     false,
     0,
     3,
     {ev::create_collection},
     " create collection"},
    {"upload_link", L::link, R::none, false, 0, false, 0, 3, {ev::upload_link}, " upload link"},
    {"download", L::red, R::changed, true, 2, false, 0, 3, {ev::download_file}, " download file"},
    {"create_directory",
     L::none,
     R::dir,
     false,
     1,
     false,
     0,
     3,
     {ev::create_directory},
     " create directory"},
    {"update_link", L::none, R::link, false, 2, false, 0, 3, {ev::download_link}, " update link"},
    {"remove_remote", L::none, R::red, true, 2, false, 0, 3, {ev::remove_remote}, " remove remote"},
    {"remove_remote_read_only",
     L::none,
     R::red_read_only,
     true,
     0,
     false,
     0,
     3,
     {ev::remove_remote},
     " remove remote"},
    {"remove_remote_blocked_by_access_error",
     L::none,
     R::red,
     true,
     2,
     false,
     22,
     3,
     {},
     " do not reduce item with local access error until retry timeout happens"},
    {"remove_local", L::red, R::none, true, 2, false, 0, 3, {ev::remove_local}, " remove local"},
    {"remove_local_pending", L::red, R::none, true, 1, true, 0, 3, {}, " remove local skipped"},
    {"local_skipped", L::changed, R::red, true, 1, false, 0, 3, {}, " local skipped"},
    {"remote_skipped", L::red, R::changed, true, 0, false, 0, 3, {}, " remote skipped"},
    {"conflict", L::changed, R::changed, true, 2, false, 0, 3, {ev::conflict}, " conflict"},
    {"assumed_file", L::unhashed_same, R::red, true, 2, false, 0, 3, {ev::synchronized}, ""},
    {"index_local", L::unhashed_other, R::red, true, 2, false, 0, 3, {ev::index_local}, ""},
    {"unreadable_local", L::empty, R::red, true, 2, false, 0, 3, {ev::retry, ev::index_local}, ""},
    {"broken_symlink", L::red, R::changed, true, 2, false, 19, 3, {}, " broken symlink"},
    {"failed_retry", L::red, R::red, true, 2, false, 7, 3, {ev::retry, ev::synchronized}, ""},
    {"remote_redundant", L::red, R::same_new_version, true, 2, false, 0, 3, {ev::synchronized}, ""},
    {"unlisted", L::changed, R::changed, true, 2, false, 0, 1, {}, ""},
    {"local_directory_redundant",
     L::dir,
     R::dir,
     false,
     2,
     false,
     0,
     3,
     {ev::synchronized},
     " both are redundant"},
};

// The row name becomes part of the test name, so it must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ReduceTable, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file changed locally while its upload of "uploaded" went through.
trinity_item uploaded_while_changed() {
    // Three different contents meet here: the stable base as v1, "newer" on the local side and
    // "uploaded" as v2 on the server. Without a registered hash for "uploaded" both sides would
    // look independently changed.
    trinity_item item(
        stable_from_local_remote(local_file(10, base), remote_file("id", base, "v1")));
    item.local.reset(new local_item(local_file(10, "newer", 7000)));
    item.remote.reset(new remote_item(remote_file("id", "uploaded", "v2")));
    item.flags = 3;
    return item;
}

TEST(Reduce, ConfirmsOwnUploadInsteadOfConflict) {
    index_fixture f;
    auto [n, ok] = f.index.insert(path("f"), uploaded_while_changed());
    ASSERT_TRUE(ok);
    // Has to come before the reduce step, which looks for the remote content among the hashes
    // known for this path.
    register_uploaded_hash(path("f"), sha_of("uploaded"));
    EXPECT_TRUE(f.index.reduce_item(n, f.h, 2));
    EXPECT_NE(f.log_text().find("REDUCE \"f\" confirming upload and preventing conflict between v2 "
                                "and v1"),
              std::string::npos)
        << f.log_text();
    EXPECT_FALSE(f.rec.has("f", ev::conflict));
    EXPECT_TRUE(f.rec.has("f", ev::upload_file)); // the newer local content still goes up
    // The confirmed upload becomes the new stable content, so what remains is a plain local
    // change. The table entry is used up by the confirmation, as the next check shows.
    EXPECT_EQ(n->value.stable.record()->hashes->sha256_, sha_of("uploaded"));
    EXPECT_FALSE(trinity::uploaded_hash_known("f", sha_of("uploaded")));
    reset_trinity_statics();
}

// A local file whose content the server stored under its path (a PUT's 200 or
// 201), then changed on the server before any listing showed the upload: the
// server's content came after it, so it is downloaded and no conflict copy
// is made. A content only sent, never answered as stored, is still a conflict.
TEST(Reduce, ALocalContentTheServerStoredIsNoConflictWithALaterServerEdit) {
    const struct {
        const char* name;
        bool stable;        // an older synced version
        bool stored;        // the server answered the upload as stored
        bool local_changed; // the local file changed again since
        bool conflict;
    } cases[] = {
        {"new file", false, true, false, false},
        {"edited file", true, true, false, false},
        {"sent but never stored", false, false, false, true},
        {"changed again since", false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        index_fixture f;
        trinity_item item;
        if (c.stable)
            item = trinity_item(
                stable_from_local_remote(local_file(10, base), remote_file("id", base, "v1")));
        // With local_changed the file holds "again", which matches no registered hash, so the
        // stored upload of "made here" cannot excuse it and the conflict stays.
        item.local.reset(new local_item(local_file(10, c.local_changed ? "again" : "made here")));
        item.remote.reset(new remote_item(remote_file("id", "edited there", "v3")));
        item.flags = 3;
        auto [n, ok] = f.index.insert(path("f"), item);
        ASSERT_TRUE(ok);
        // The hash is registered as sent in all four cases. Only the stored table, filled next for
        // some of them, makes the difference between a download and a conflict.
        register_uploaded_hash(path("f"), sha_of("made here"));
        if (c.stored)
            register_stored_hash(path("f"), sha_of("made here"));
        EXPECT_TRUE(f.index.reduce_item(n, f.h, 2));
        EXPECT_EQ(f.rec.has("f", ev::conflict), c.conflict) << f.log_text();
        EXPECT_EQ(f.rec.has("f", ev::download_file), !c.conflict) << f.log_text();
        if (!c.conflict) {
            EXPECT_NE(f.log_text().find("REDUCE \"f\" confirming upload of the local file: v3 "
                                        "came after it"),
                      std::string::npos)
                << f.log_text();
            // The local content is taken as the stable one, which leaves the server's v3 as the
            // only change and leads to a download.
            EXPECT_EQ(n->value.stable.record()->hashes->sha256_, sha_of("made here"));
            EXPECT_FALSE(trinity::stored_hash_known("f", sha_of("made here")));
        }
        // The cases share the path "f", so entries left over from one would decide the next.
        reset_trinity_statics();
    }
}

// Upload completions on pool threads write the process-wide tables while the
// reduce step reads them (run under ThreadSanitizer to see it).
TEST(Reduce, TablesTakeWritesFromPoolThreadsWhileReducing) {
    util::thread_pool pool;
    constexpr int writers = 3;
    // Each job keeps its thread until stop is set, so there must be as many threads as writers.
    // With fewer, started would never reach the count and the wait below would not end.
    for (int i = 0; i < writers; ++i)
        pool.add_thread();
    std::atomic<bool> stop{false};
    std::atomic<int> started{0}, finished{0};
    for (int t = 0; t < writers; ++t) {
        // The number t is captured by value because the loop variable is gone or changed by the
        // time the job runs. The rest is captured by reference and must outlive the jobs.
        pool.get_io_service().post([&, t] {
            ++started;
            for (unsigned n = 0; !stop; ++n) {
                // The remainders keep the tables small: at most 32 paths for each writer, and 8
                // contents. The paths start with "up", so they never touch the entry for "f" that
                // the rounds check.
                const std::string p = "up" + std::to_string(t) + "/" + std::to_string(n % 32);
                register_uploaded_hash(path(p), sha_of(std::to_string(n % 8)));
                count_download_failure("down" + std::to_string(t));
                trinity::drop_download_failures("down" + std::to_string(t));
            }
            ++finished;
        });
    }
    // Waits until the writers are running, so that the rounds really overlap with them.
    while (started < writers)
        std::this_thread::yield();
    for (int round = 0; round < 100; ++round) {
        index_fixture f;
        auto* n = f.index.insert(path("f"), uploaded_while_changed()).first;
        // Registered anew in each round, since the reduce step uses the entry up.
        register_uploaded_hash(path("f"), sha_of("uploaded"));
        EXPECT_TRUE(f.index.reduce_item(n, f.h, 2));
        EXPECT_FALSE(f.rec.has("f", ev::conflict));
        EXPECT_FALSE(trinity::uploaded_hash_known("f", sha_of("uploaded")));
        // Only one writer uses this key and it drops the count after each increment, so a reader
        // sees 0 or 1.
        EXPECT_LE(download_failures_of("down0"), 1u);
    }
    stop = true;
    // The jobs refer to local variables of this test, so it may not return before the last one has
    // finished. The tables are reset only after that, when nobody writes to them.
    while (finished < writers)
        std::this_thread::yield();
    reset_trinity_statics();
}

TEST(Reduce, RemoteRedundantTakesVersion) {
    index_fixture f;
    trinity_item item(
        stable_from_local_remote(local_file(10, base), remote_file("id", base, "v1")));
    item.local.make_redundant();
    item.remote.reset(new remote_item(remote_file("id", base, "v9")));
    item.flags = 3;
    auto [n, ok] = f.index.insert(path("f"), item);
    f.index.reduce_item(n, f.h, 2);
    EXPECT_TRUE(n->value.remote.redundant());
    // A redundant side has no record of its own, so the version v9 has to be carried over to the
    // stable record or it would be lost.
    EXPECT_EQ(n->value.stable.record()->identity.version, "v9");
    EXPECT_FALSE(n->value.sync_time.is_not_a_date_time()); // stamped when it became in step
}

// A synced folder (or a file of the same content) now at another inode, as
// when two folders swap names: the stable side takes the new status, and the
// index entry follows it, so that nothing is found any more by the old inode,
// which lies at the other name now.
TEST(Reduce, TheNewStatusOfTheStableSideLeavesNoMovedIdBehind) {
    for (const bool dir : {true, false}) {
        SCOPED_TRACE(dir ? "folder" : "file");
        index_fixture f;
        const local_item was = dir ? local_dir(20) : local_file(20, base);
        const local_item now = dir ? local_dir(21) : local_file(21, base);
        const remote_item r = dir ? remote_dir("d") : remote_file("d", base);
        trinity_item item(stable_from_local_remote(was, r), true);
        item.local.make_redundant();
        item.remote.make_redundant();
        item.flags = 3;
        // In step before: its stamp is set already.
        item.sync_time = boost::posix_time::from_time_t(1700000000);
        auto [n, ok] = f.index.insert(path("x"), item);
        n->value.local.reset(new local_item(now));
        // The local side was replaced directly in the node, so the entry is refreshed by hand. It
        // then holds file id 20 from the stable side as the moved id, because the local side now
        // has id 21.
        f.index.refresh_index_entry(n);
        ASSERT_EQ(f.index.entry_of(n)->moved_id, file_id_digest(util::file_id(1, 20)));
        f.index.reduce_item(n, f.h, 2);
        EXPECT_TRUE(n->value.local.redundant());
        EXPECT_EQ(n->value.stable.record()->status.fid(), util::file_id(1, 21));
        // Stable and local side both have id 21 now, so nothing has moved and a lookup by id 20
        // must come back empty.
        EXPECT_TRUE(f.index.entry_of(n)->moved_id.empty());
        EXPECT_TRUE(f.index.items_by_moved_id(file_id_digest(util::file_id(1, 20))).empty());
    }
}

TEST(Reduce, ProgressMarksReachTheRoot) {
    index_fixture f;
    f.index.insert(path("d"), trinity_item(local_dir(2)));
    trinity_item leaf(local_file(3, "x"));
    leaf.flags = 3;
    f.node("d")->value.flags = 3;
    auto [n, ok] = f.index.insert(path("d/x"), leaf);
    f.index.reduce_item(n, f.h, 2); // upload: incompleted
    EXPECT_TRUE(f.rec.has("d/x", ev::incompleted));
    EXPECT_TRUE(f.rec.has("d", ev::incompleted));
    EXPECT_TRUE(f.rec.has("", ev::incompleted));
    f.rec.clear();
    // A nonzero code turns the item into a failed one and the mark climbs to the root. Giving the
    // same code again emits nothing, and code 0 reports completion up to the root.
    f.index.prop_update_node(n, 7, f.h);
    EXPECT_TRUE(f.rec.has("d/x", ev::failed));
    EXPECT_TRUE(f.rec.has("", ev::failed));
    f.rec.clear();
    f.index.prop_update_node(n, 7, f.h); // unchanged code: nothing
    EXPECT_TRUE(f.rec.events.empty());
    f.index.prop_update_node(n, 0, f.h);
    EXPECT_TRUE(f.rec.has("d/x", ev::completed));
    EXPECT_TRUE(f.rec.has("", ev::completed));
    // Clearing the failure must leave no empty record behind on the root.
    EXPECT_FALSE(f.index.root()->value.record);
}

TEST(Reduce, SecondFailedSiblingReportsOnlyItself) {
    index_fixture f;
    f.index.insert(path("d"), trinity_item(local_dir(2)));
    auto* a = f.index.insert(path("d/a"), trinity_item(local_file(3, "a"))).first;
    auto* b = f.index.insert(path("d/b"), trinity_item(local_file(4, "b"))).first;
    // The second argument holds the bits to set, the third those to clear. This first failure also
    // marks the parents, so the one of "d/b" finds them marked already and reports only itself.
    f.index.apply_state_bits(a, 0x8, 0, f.h);
    f.rec.clear();
    f.index.apply_state_bits(b, 0x8, 0, f.h);
    ASSERT_EQ(f.rec.events.size(), 1u);
    EXPECT_EQ(f.rec.events[0].first, "d/b");
    f.rec.clear();
    // "d/b" still holds the bit, so "d" and the root keep theirs and only "d/a" is reported as
    // completed. Clearing the last holder is what releases the parents.
    f.index.apply_state_bits(a, 0, 0x8, f.h);
    ASSERT_EQ(f.rec.events.size(), 1u);
    EXPECT_EQ(f.rec.events[0], std::make_pair(std::string("d/a"), ev::completed));
    f.rec.clear();
    f.index.apply_state_bits(b, 0, 0x8, f.h);
    EXPECT_TRUE(f.rec.has("d", ev::completed));
    EXPECT_TRUE(f.rec.has("", ev::completed));
}

TEST(Reduce, WalkEvaluatesOnlyChangedAndKeepsUnlistedChildrenQuiet) {
    index_fixture f;
    // Starts with no side listed, so that the calls below grant the listing bits one at a time.
    f.index.root()->value.flags = 0;
    f.index.insert(path("d"), trinity_item(local_dir(2)));
    f.index.insert(path("d/x"), trinity_item(local_file(3, "x")));
    // Only the local side is listed: nothing is classified yet.
    f.index.set_tree_state_flags(1, f.h);
    EXPECT_EQ(f.rec.count(ev::create_collection), 0u);
    // The remote bit joins the local one granted before. Only now can a missing remote side be
    // taken as really missing, so the folder and the file in it are classified.
    f.index.set_tree_state_flags(2, f.h);
    EXPECT_TRUE(f.rec.has("d", ev::create_collection));
    EXPECT_TRUE(f.rec.has("d/x", ev::upload_file));
    f.rec.clear();
    f.index.set_tree_state_flags(3, f.h); // nothing new granted: nothing evaluated
    EXPECT_TRUE(f.rec.events.empty());
}

TEST(Reduce, LockedIndexEmitsNothing) {
    index_fixture f;
    f.index.insert(path("x"), trinity_item(local_file(3, "x")));
    f.index.lock_updates();
    f.index.reduce(path("x"), f.h);
    // Neither the new flags nor the local report may get through while the hold lasts: no event is
    // emitted, and "y" does not even become a node.
    f.index.update_state_flags(path("x"), 3, f.h, 2);
    f.index.set_local(path("y"), local_file(4, "y"), f.h);
    EXPECT_TRUE(f.rec.events.empty());
    EXPECT_EQ(f.node("y"), f.index.end());
    f.index.unlock_updates();
    // The item inserted before the hold is still there, so an explicit reduce after the unlock
    // emits its upload.
    f.index.reduce(path("x"), f.h);
    EXPECT_TRUE(f.rec.has("x", ev::upload_file));
}

} // namespace
} // namespace velbox::core
