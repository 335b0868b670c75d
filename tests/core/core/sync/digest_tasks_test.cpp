// Digest tasks on real files: one task per file state, the back-off of a
// file that keeps changing, the work a new digest overtakes, and the run
// that stores the digest in the bank and the hashes in the index.
#include "tests/core/core/sync/digest_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velbox::core::detail::test {
namespace {

using boost::posix_time::seconds;

// A digest that is meant to run needs the core's mutex to finish. Tests that wait for one
// therefore queue it inside a block that holds the lock, and wait for the log line or the index
// after the block has let go.
class DigestTasks : public digest_fixture {
protected:
    // A first digest, done: the core has read its activity tag, whose guard
    // would otherwise hold the next starts back.
    void warm_up() {
        {
            // The lock lives in an inner block because the wait below must happen without it: the
            // digest's completion takes the same mutex.
            auto l = lock();
            // The delay is passed by reference and may come back changed, so it has to be a named
            // variable even when the result is ignored.
            duration d = seconds(0);
            // The arguments are evaluated before the call, so the file exists and the index has
            // its unhashed local side by the time the task is queued.
            queue("warm", local("warm", "warm"), d);
        }
        // A failed ASSERT leaves this helper but not the test that called it, which is why callers
        // wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(logged("DIGEST \"warm\" OK"));
    }
};

// --- queueing ----------------------------------------------------------------------

TEST_F(DigestTasks, AnUnchangedFileKeepsItsWaitingTask) {
    auto l = lock();
    const util::file_status st = local("f", "content");
    duration d = seconds(3);
    // The fixture's queue returns a reference to a string. The copy keeps the key usable whatever
    // later calls do to the task that holds it.
    const std::string key = queue("f", st, d);
    const auto deadline = find(key)->deadline();
    ASSERT_TRUE(deadline.second);
    // The clock is manual and does not move here, so deadlines can be compared exactly.
    EXPECT_EQ(deadline.first, clock.now() + seconds(3));
    EXPECT_TRUE(delayed(find(key)));

    // A later wake-up leaves the deadline alone; an earlier one moves it.
    duration later = seconds(5);
    EXPECT_EQ(queue("f", st, later), key);
    // For an unchanged state the caller's delay comes back as given. A changed state is different:
    // there the call writes a longer delay into the same variable.
    EXPECT_EQ(later, seconds(5));
    EXPECT_EQ(find(key)->deadline().first, clock.now() + seconds(3));
    duration sooner = seconds(1);
    EXPECT_EQ(queue("f", st, sooner), key);
    EXPECT_EQ(sooner, seconds(1));
    // The nearer of the two wake-ups wins: the task waited for 3 seconds, the request says 1, so
    // the deadline moves to one second from now.
    EXPECT_EQ(find(key)->deadline().first, clock.now() + seconds(1));
    duration now = seconds(0);
    EXPECT_EQ(queue("f", st, now), key);
    // A delay of zero takes the wait away altogether; the task is then ready and no longer counted
    // as delayed.
    EXPECT_FALSE(delayed(find(key)));
    // Four requests for one state have led to a single task.
    EXPECT_EQ(count_of(task_type::digest_task), 1u);
}

TEST_F(DigestTasks, ARunningTaskServesTheSameState) {
    auto l = lock();
    const util::file_status st = local("f", "content");
    duration d = seconds(0);
    const std::string key = queue("f", st, d);
    // The task is put into its running state before the second request, so that request meets a
    // run and not a waiting task.
    run(find(key));
    duration again = seconds(2);
    // The request neither starts a second task nor stops the run, because the state being hashed
    // is still the one asked for.
    EXPECT_EQ(queue("f", st, again), key);
    EXPECT_TRUE(find(key)->running());
    EXPECT_EQ(count_of(task_type::digest_task), 1u);
    // The test put the task into its run, so it also ends it, while it still holds the lock.
    engine().end_task(key, task_end_type::finished_and_removed, std::nullopt);
}

TEST_F(DigestTasks, AFileThatKeepsChangingIsHashedLaterAndLater) {
    auto l = lock();
    const util::file_status st = local("f", "content");
    // Each change adds a second to the delay of the task it replaces, up to five: the request is
    // for 1 second every time, and the answers are 1, 2, 3, 4, 5 and again 5.
    const int expected[] = {1, 2, 3, 4, 5, 5};
    std::string previous;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        duration d = seconds(1);
        // Only the status handed over changes, by i seconds of modification time; the file on disk
        // stays as it was. Round 0 uses the original status and is the first request.
        const std::string key = queue("f", touched(st, i), d);
        // The longer delay is written back into the caller's variable, so the caller learns when
        // the task will really start.
        EXPECT_EQ(d, seconds(expected[i]));
        // The task stores the same delay, so the length of the wait can be read from it as well as
        // from the caller's variable.
        EXPECT_EQ(digest_on("f")->delay, seconds(expected[i]));
        EXPECT_EQ(count_of(task_type::digest_task), 1u);
        // From the second round on, the task for the older state must be gone from the registry.
        // The first round has no predecessor to look for.
        if (i > 0)
            EXPECT_FALSE(find(previous));
        previous = key;
    }
    // The log is looked at after the core's lock has been given up.
    l.unlock();
    EXPECT_TRUE(logged("DIGEST \"f\" rescheduling"));
}

TEST_F(DigestTasks, AnInterruptedTaskIsReplacedUnderALongerKey) {
    auto l = lock();
    const util::file_status st = local("f", "content");
    duration d = seconds(0);
    const std::string first = queue("f", st, d);
    EXPECT_EQ(first, key_of(task_type::digest_task, "f"));
    // Some other task waits for the digest, to show what becomes of that wait when the digest is
    // replaced.
    const std::string dependent = queue_plain(task_type::resolve_task, "g")->key();
    engine().add_dependency(dependent, first);
    // The task is started with an empty function, so nothing finishes the run and the interruption
    // finds it still running.
    engine().start_task(first, [] {});
    engine().interrupt_task(first);
    // An interrupted run stays in the registry until it is dequeued, and so it still occupies its
    // key.
    ASSERT_TRUE(find(first) && find(first)->interrupted());
    duration again = seconds(0);
    const std::string second = queue("f", st, again);
    EXPECT_NE(second, first);
    // Because the plain key is taken, the new one is built from the path, a slash and the old key.
    // Each further replacement under this rule has a name of its own.
    EXPECT_EQ(second, key_of(task_type::digest_task, "f/" + first));
    // The dependent now waits for the successor. Without this it would go on as soon as the
    // interrupted run left, before any digest was made.
    EXPECT_TRUE(engine().has_dependency_pair(dependent, second));
    // The interrupted run comes back and leaves.
    engine().dequeue_task(first);
}

TEST_F(DigestTasks, UploadsOfThePathWaitOrGo) {
    struct upload_case {
        const char* name;
        bool same_state, running, with_digest, survives;
    };
    // One condition changes at a time. An upload stays if it is waiting, is for the state being
    // hashed and has no digest yet; each of the other three rows breaks one of these.
    const upload_case cases[] = {
        {"waiting for this state", true, false, false, true},
        {"waiting for an older state", false, false, false, false},
        {"running", true, true, false, false},
        {"holding a digest", true, false, true, false},
    };
    // Every case gets its own path, u0 to u3, so the tasks of one round cannot affect the next.
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rel = "u" + std::to_string(i++);
        auto l = lock();
        // The status is taken from the real file, and the older state in the table is this one
        // with its modification time moved by a second.
        const util::file_status st = local(rel, "content");
        auto u = std::make_shared<upload_task>(
            routine(rel, on_start::nothing), key_of(task_type::upload_task, rel), util::path(rel),
            c.same_state ? st : touched(st, 1), util::md5(), util::sha256());
        if (c.with_digest)
            u->digest = digest_of("content");
        // The digest is set before the upload is queued, whereas the run can begin only once the
        // task is registered.
        engine().queue_task(u);
        if (c.running)
            run(u);
        duration d = seconds(0);
        queue(rel, st, d);
        // A running upload is interrupted; it leaves once its run ends.
        const task_ptr left = find(u->key());
        // Being in the registry is not enough to count as surviving: the running upload is still
        // found here, but interrupted.
        EXPECT_EQ(left && !left->interrupted(), c.survives);
        if (left && left->interrupted())
            engine().dequeue_task(left->key());
    }
}

TEST_F(DigestTasks, AnUnconfirmedUploadHoldsTheDigestBack) {
    auto l = lock();
    const util::file_status st = local("f", "content");
    auto u = std::make_shared<upload_task>(routine("f", on_start::nothing),
                                           key_of(task_type::upload_task, "f"), util::path("f"),
                                           touched(st, 1), util::md5(), util::sha256());
    // The bit is what keeps this upload alive. It is for another state than the one hashed, and
    // without the bit such a waiting upload is dropped, as the table of the test before shows.
    u->flags |= 0x10;
    engine().queue_task(u);
    const task_ptr mkcol = queue_plain(task_type::mkcol_task, "f");
    duration old = seconds(0);
    // A digest for a third state is queued first, so that the next call also has a waiting digest
    // to replace.
    const std::string older = queue("f", touched(st, 2), old);
    duration d = seconds(0);
    const std::string key = queue("f", st, d);
    EXPECT_FALSE(find(older));
    EXPECT_TRUE(find(u->key()));
    EXPECT_TRUE(find(mkcol->key()));
    // Nothing in the test queued this task; the request for the digest did.
    const task_ptr probe = task_on(task_type::propfind_task, "f");
    ASSERT_TRUE(probe);
    EXPECT_TRUE(engine().has_dependency_pair(key, u->key()));
    EXPECT_TRUE(engine().has_dependency_pair(probe->key(), u->key()));
    // Together the three pairs give one order: the upload ends, then the server is asked about the
    // file, then the digest starts. The first argument is the task that waits.
    EXPECT_TRUE(engine().has_dependency_pair(key, probe->key()));
    l.unlock();
    EXPECT_TRUE(logged("DIGEST \"f\" delaying digest due to uploaded but not yet confirmed file"));
}

TEST_F(DigestTasks, ARemoteDeleteOfAFileGivesWayToTheDigest) {
    struct delete_case {
        const char* rel;
        bool directory, removed;
    };
    // The delete of a file is taken out and the item's bit comes back; the delete of a directory
    // is left alone, along with the cleared bit.
    const delete_case cases[] = {{"file", false, true}, {"dir", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        auto l = lock();
        const remote_item ri = c.directory ? remote_dir("r" + std::string(c.rel))
                                           : remote_file("r" + std::string(c.rel), "old");
        const util::file_status st = local(c.rel, "content", &ri);
        trinity::node* n = index().find(util::path(c.rel));
        // The bit is cleared first, so finding it set afterwards shows that queueing the digest
        // set it.
        n->value.flags &= ~0x2u;
        auto del = std::make_shared<remote_delete_task>(
            routine(c.rel, on_start::nothing), key_of(task_type::remote_delete_task, c.rel),
            util::path(c.rel), c.directory, clock.now());
        engine().queue_task(del);
        duration d = seconds(0);
        queue(c.rel, st, d);
        EXPECT_EQ(find(del->key()) == nullptr, c.removed);
        // The bit follows the removal of the delete: set for the file, still clear for the
        // directory.
        EXPECT_EQ((n->value.flags & 0x2) != 0, c.removed);
    }
}

TEST_F(DigestTasks, AShareOfThePathRaisesTheDigest) {
    auto l = lock();
    const util::file_status st = local("f", "content");
    auto share = std::make_shared<share_task>(routine("f", on_start::nothing),
                                              key_of(task_type::share_task, "f"), util::path("f"));
    // The share is already waiting when the digest is queued, so the dependency has to be added to
    // an older task.
    engine().queue_task(share);
    duration d = seconds(0);
    const std::string digest = queue("f", st, d);
    // The share waits for the digest, which goes first in its class.
    EXPECT_TRUE(engine().has_dependency_pair(share->key(), digest));
    EXPECT_EQ(find(digest)->own_key().urgency, 1u);
}

TEST_F(DigestTasks, DigestSourcesAreWeighedByFileSize) {
    auto l = lock();
    const util::file_status st = local("f", "0123456789");
    duration d = seconds(0);
    std::uint64_t size = 0;
    EXPECT_TRUE(sync_side::task_digest_source(find(queue("f", st, d)), size));
    EXPECT_EQ(size, 10u);
    // The value 7 is a marker: a task that is no digest returns false and must leave the caller's
    // size untouched.
    size = 7;
    EXPECT_FALSE(sync_side::task_digest_source(queue_plain(task_type::mkcol_task, "g"), size));
    EXPECT_EQ(size, 7u);
}

// --- the run -----------------------------------------------------------------------

TEST_F(DigestTasks, AHashedFileReachesTheIndexTheBankAndItsUpload) {
    // The bank has to be open before the digest runs, since the run stores its result there.
    open_bank();
    // Digests start only once the quota is known. The helper takes the core's lock itself, so it
    // is called outside the block below.
    quota(1u << 20);
    const std::string content = "the content of f";
    std::string upload_key;
    {
        auto l = lock();
        const util::file_status st = local("f", content);
        auto u = std::make_shared<upload_task>(routine("f", on_start::nothing),
                                               key_of(task_type::upload_task, "f"), util::path("f"),
                                               st, util::md5(), util::sha256());
        // Parked so that it stays in the registry while the digest runs.
        engine().queue_task(u);
        engine().park_task_waiting(u->key());
        upload_key = u->key();
        duration d = seconds(0);
        queue("f", st, d);
    }
    ASSERT_TRUE(logged("DIGEST \"f\" OK"));
    const digest_ptr expected = digest_of(content);
    // The log line alone does not prove that the index has the hashes, so they are polled for. The
    // lock is taken anew in each round, which lets the completion get it in between.
    ASSERT_TRUE(velbox::test::eventually([&] {
        auto l = lock();
        trinity::node* n = index().find(util::path("f"));
        return n->value.local.record() && n->value.local.record()->hashes;
    }));
    auto l = lock();
    const auto* hashes = index().find(util::path("f"))->value.local.record()->hashes.get();
    EXPECT_EQ(hashes->sha256_, expected->sha256);
    EXPECT_EQ(hashes->md5_, expected->md5);
    // The upload was queued for the same file state, so the finished digest is handed to it.
    auto* u = task_as<upload_task>(find(upload_key));
    ASSERT_TRUE(u && u->digest);
    EXPECT_EQ(u->digest->sha256, expected->sha256);
    EXPECT_FALSE(digest_on("f"));
    // The poll below locks for itself, and the bank write may need the core to finish.
    l.unlock();
    EXPECT_TRUE(velbox::test::eventually([&] {
        auto g = lock();
        // The write to the bank is tracked under a name that ends in the first eight hex digits of
        // the hash; it is over when that name is no longer pending.
        return !engine().async_pending("write-digest-" + expected->sha256.to_hex().substr(0, 8));
    }));
}

TEST_F(DigestTasks, TheAccountMaximumBoundsTheFileSize) {
    struct size_case {
        const char* rel;
        std::uint64_t limit;
        const char* line;
    };
    // The content is ten bytes long in both cases. A limit of 10 lets it pass and a limit of 9
    // does not, so the maximum itself is still allowed.
    const size_case cases[] = {{"equal", 10, "DIGEST \"equal\" OK"},
                               {"over", 9, "DIGEST \"over\" file size exceeds the limit"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        quota(c.limit);
        {
            auto l = lock();
            const util::file_status st = local(c.rel, "0123456789");
            duration d = seconds(0);
            queue(c.rel, st, d);
        }
        EXPECT_TRUE(logged(c.line));
    }
    // The refusal also reaches the item's status code, possibly after the log line, so it is
    // polled for.
    EXPECT_TRUE(velbox::test::eventually([&] {
        auto l = lock();
        return index().find(util::path("over"))->value.status_code() == 2;
    }));
}

TEST_F(DigestTasks, AFileChangedSinceQueueingGivesTheIndexItsNewState) {
    quota(1u << 20);
    util::file_status fresh;
    {
        auto l = lock();
        const util::file_status st = local("f", "first");
        // The file is rewritten after its status was taken, from 5 bytes to 14. The sizes differ,
        // so the change shows even if both writes get the same modification time.
        write_file("f", "second, longer");
        fresh = status_of("f");
        duration d = seconds(0);
        // The stale status is queued on purpose; the start has to notice that the file no longer
        // matches it.
        queue("f", st, d);
    }
    EXPECT_TRUE(velbox::test::eventually([&] {
        auto l = lock();
        const auto* rec = index().find(util::path("f"))->value.local.record();
        // The index asks again, for the new state.
        const auto again = digest_on("f");
        // The size proves that the index took the new state. A missing digest task is accepted as
        // well, since the second digest may have ended already.
        return rec && rec->status.size == fresh.size &&
               (!again || sync_side::same_file_state(again->status, fresh));
    }));
}

// A file saved after its digest was queued, in place or as editors save it
// (a temporary renamed over it, a new file id): the start finds the new
// state, and that state is hashed. The rename makes the index drop the
// path's tasks and ask again under the same key, before the start ends the
// task it began with.
TEST_F(DigestTasks, AFileSavedBeforeItsDigestStartsIsHashedInItsNewState) {
    open_bank();
    quota(1u << 20);
    for (const bool by_rename : {false, true}) {
        const std::string name = by_rename ? "renamed over" : "written in place";
        SCOPED_TRACE(name);
        const std::string saved = "the saved content of " + name;
        {
            // Queueing and saving share one hold of the lock, so the digest finds the saved file
            // when it starts.
            auto l = lock();
            const util::file_status st = local(name, "first");
            duration d = seconds(0);
            queue(name, st, d);
            if (by_rename) {
                write_file(name + ".tmp", saved);
                // The rename puts another inode under the old path, while the branch below
                // rewrites the same one.
                ASSERT_EQ(::rename(at(name + ".tmp").c_str(), at(name).c_str()), 0);
            } else {
                write_file(name, saved);
            }
        }
        const digest_ptr expected = digest_of(saved);
        EXPECT_TRUE(velbox::test::eventually([&] {
            // A task asked for again waits a second on the task clock.
            clock.advance(seconds(1));
            auto l = lock();
            const auto* rec = index().find(util::path(name))->value.local.record();
            return rec && rec->hashes && rec->hashes->sha256_ == expected->sha256;
        }));
    }
}

TEST_F(DigestTasks, AFileTheServerHoldsComesWithADelta) {
    open_bank();
    quota(1u << 30);
    std::string base(300000, 'a');
    // This gives repeatable lower-case text: 7919 leaves 15 when divided by 26, so it begins a, p,
    // e and repeats every 26 characters.
    for (std::size_t i = 0; i < base.size(); ++i)
        base[i] = static_cast<char>('a' + (i * 7919 % 26));
    const digest_ptr old = digest_of(base);
    {
        std::promise<boost::system::error_code> added;
        // The bank gets the digest of the old content, because a delta can be made only against a
        // digest that is known.
        core_test_access::digests(*core).async_add(
            old, [&added](const boost::system::error_code& ec) { added.set_value(ec); });
        ASSERT_FALSE(added.get_future().get());
    }
    std::string changed = base;
    // Five letters are replaced by five, so the length stays 300000 and the capital X is sure to
    // differ from the text.
    changed.replace(1000, 5, "XXXXX");
    {
        auto l = lock();
        // The server's side carries the hash of the old content, which is how the run finds the
        // base for its delta.
        remote_item ri = remote_file("r", base);
        const util::file_status st = local("f", changed, &ri);
        duration d = seconds(0);
        queue("f", st, d);
    }
    ASSERT_TRUE(logged("DIGEST \"f\" delta OK"));
    const digest_ptr fresh = digest_of(changed);
    EXPECT_TRUE(logged("DIGEST \"f\" delta from " + old->sha256.to_hex().substr(0, 8) + " to " +
                       fresh->sha256.to_hex().substr(0, 8)));
    ASSERT_TRUE(velbox::test::eventually([&] {
        auto l = lock();
        // The delta is kept under the hash of both contents, old first; the reverse order would be
        // another key.
        return sync().find_delta(delta_key(old->sha256, fresh->sha256)) != nullptr;
    }));
}

// --- small files -------------------------------------------------------------------

// Each small file is read by a task of its own through the reader.
TEST_F(DigestTasks, SmallFilesAreEachHashedIntoTheirOwnItem) {
    open_bank();
    quota(1u << 20);
    const std::vector<std::string> names{"a", "b", "c", "d"};
    {
        auto l = lock();
        // All four are queued in one hold of the lock, so they are all waiting before the first
        // can complete.
        for (const auto& n : names) {
            const util::file_status st = local(n, "content of " + n + std::string(100, n[0]));
            duration d = seconds(0);
            queue(n, st, d);
        }
    }
    for (const auto& n : names)
        ASSERT_TRUE(logged("DIGEST \"" + n + "\" OK")) << n;
    for (const auto& n : names) {
        const digest_ptr expected = digest_of("content of " + n + std::string(100, n[0]));
        ASSERT_TRUE(velbox::test::eventually([&] {
            auto l = lock();
            const auto* rec = index().find(util::path(n))->value.local.record();
            return rec && rec->hashes && rec->hashes->sha256_ == expected->sha256 &&
                   rec->hashes->md5_ == expected->md5;
        })) << n;
        // The hashes can be in the index while the bank write and the task are still there, so
        // their end is waited for separately.
        EXPECT_TRUE(velbox::test::eventually([&] {
            auto l = lock();
            return !engine().async_pending("write-digest-" +
                                           expected->sha256.to_hex().substr(0, 8)) &&
                   !digest_on(n);
        })) << n;
    }
}

// Files whose builds run together, each changed in its own way before its
// build completes: the completion, which needs the core's mutex, reads each
// file's status again after the test lets go of it. A removed file ends its
// task or waits for a retry, depending on whether its bytes were read before
// it went; it never gets an item error.
TEST_F(DigestTasks, EachFileMeetsItsOwnFate) {
    open_bank();
    quota(1u << 20);
    ASSERT_NO_FATAL_FAILURE(warm_up());
    {
        auto l = lock();
        std::vector<std::pair<std::string, util::file_status>> queued;
        for (const std::string n : {"kept", "removed", "changed"})
            queued.emplace_back(n, local(n, "first content of " + n));
        // A file that cannot be read (EACCES) among the others: for
        // root, who reads everything else, a write-only kernel attribute.
        if (::geteuid() == 0) {
            ASSERT_EQ(::symlink("/sys/bus/pci/rescan", at("locked").c_str()), 0);
        } else {
            write_file("locked", "unreadable");
            ::chmod(at("locked").c_str(), 0);
        }
        // Whether the file is really unreadable is tested by opening it. A success or any error
        // but EACCES skips the test, as the expected log line could not come.
        const int probe = ::open(at("locked").c_str(), O_RDONLY);
        if (probe >= 0 || errno != EACCES) {
            if (probe >= 0)
                ::close(probe);
            GTEST_SKIP() << "no unreadable file here";
        }
        // This entry is built by hand, because the fixture's local() would write to the file.
        const util::file_status locked = status_of("locked");
        const local_item locked_side = local_item_from_status_unhashed(locked);
        put("locked", with(&locked_side, nullptr));
        // The unreadable file goes to the second place, so builds are started both before and
        // after the one that fails.
        queued.insert(queued.begin() + 1, {"locked", locked});
        for (const auto& [n, st] : queued) {
            duration d = seconds(0);
            const std::string key = queue(n, st, d);
            // The start is called directly instead of waiting for a pass, so each build is known
            // to be running before the files are touched.
            sync().on_digest_file_status(key, util::path(n));
            ASSERT_TRUE(find(key) && find(key)->running()) << n;
        }
        // The lock is still held here, so no completion can read a file's status before these
        // changes are made.
        ASSERT_EQ(::unlink(at("removed").c_str()), 0);
        write_file("changed", "another, longer content of changed");
    }
    ASSERT_TRUE(logged("DIGEST \"kept\" OK"));
    // The number 13 is EACCES on Linux, the same error the probe above insisted on.
    EXPECT_TRUE(logged("DIGEST \"locked\" error \a (\"13, "));
    EXPECT_TRUE(logged("DIGEST \"changed\" status changed"));
    ASSERT_TRUE(velbox::test::eventually([&] {
        auto l = lock();
        return !digest_on("kept") && !digest_on("locked") &&
               index().find(util::path("locked"))->value.status_code() == 3;
    }));
    auto l = lock();
    const auto* kept = index().find(util::path("kept"))->value.local.record();
    ASSERT_TRUE(kept && kept->hashes);
    EXPECT_EQ(kept->hashes->sha256_, digest_of("first content of kept")->sha256);
    // Gone: no item error. Unreadable: an item error at once. Changed: it
    // tries again later.
    EXPECT_NE(index().find(util::path("removed"))->value.status_code(), 3);
    // The manual clock is not moved in this test, so the retry stays behind its timer and can be
    // examined.
    const auto again = digest_on("changed");
    EXPECT_TRUE(again && !again->running() && again->has_timer());
    EXPECT_FALSE(index().find(util::path("changed"))->value.local.record()->hashes);
}

TEST_F(DigestTasks, ATaskReplacedWhileItsBuildRunsStoresNothing) {
    open_bank();
    quota(1u << 20);
    ASSERT_NO_FATAL_FAILURE(warm_up());
    {
        auto l = lock();
        const util::file_status st = local("f", "first");
        duration d = seconds(0);
        const std::string key = queue("f", st, d);
        // The build starts at once and runs on its own, but cannot complete while the lock is
        // held.
        sync().on_digest_file_status(key, util::path("f"));
        ASSERT_TRUE(find(key) && find(key)->running());
        // Another state of the file interrupts the running task.
        duration later = seconds(3600);
        queue("f", touched(st, 1), later);
    }
    ASSERT_TRUE(logged("DIGEST \"f\" cancelled"));
    // This is checked after the cancelled line, when the interrupted run has already reported its
    // end.
    EXPECT_FALSE(has_log_line("DIGEST \"f\" OK"));
    auto l = lock();
    EXPECT_FALSE(index().find(util::path("f"))->value.local.record()->hashes);
}

} // namespace
} // namespace velbox::core::detail::test
