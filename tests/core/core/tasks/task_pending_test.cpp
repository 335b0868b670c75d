/*
 * Checks the tasks that wait on behalf of a path and the rules that settle conflicts between tasks
 * on related paths. Pending and delete tasks mark the index item while they are queued; their end
 * clears the mark and queues a reduce, so the tests watch the item's flags and the registry
 * together. The conflict tests call resolve_task_conflicts directly and look at which tasks
 * survive or become blocked. Timed waits follow the manual clock, while starts that finish on
 * other threads are polled for.
 */
#include "tests/core/core/tasks/engine_fixture.h"

namespace velbox::core::detail::test {
namespace {

using boost::posix_time::seconds;

class TaskPending : public engine_fixture {
protected:
    // A lookup may give null or end() for an unknown path, and both read as 0. A check that a flag
    // is clear therefore also passes when the item is absent.
    std::uint32_t item_flags(const std::string& p) {
        auto& index = core_test_access::index(*core);
        trinity::node* n = index.find(util::path(p));
        return n && n != index.end() ? n->value.flags : 0;
    }
};

TEST_F(TaskPending, APathHasOnePendingTask) {
    auto l = lock();
    // Without both index sides marked ready, the reduce expected at the end would not be queued.
    indexes_ready();
    const auto r1 = queue<resolve_task>("r1", on_start::nothing);
    const auto r2 = queue<resolve_task>("r2", on_start::nothing);
    const std::string first = engine().queue_pending_task("a", r1, item_id());
    // Set to a non-zero stage so that the second queueing can be seen to start the probe over from
    // 0.
    task_as<pending_task>(find(first))->probe_stage = 2;
    const std::string second = engine().queue_pending_task("a", r2, item_id());
    EXPECT_EQ(first, second);
    // r1, r2 and the one pending task, which now waits for both of them.
    EXPECT_EQ(engine().task_registry_size(), 3u);
    EXPECT_EQ(task_as<pending_task>(find(first))->probe_stage, 0u);
    EXPECT_TRUE(engine().has_dependency_pair(first, r1));
    EXPECT_TRUE(engine().has_dependency_pair(first, r2));
    core_test_access::index(*core).insert(util::path("a"), trinity_item());
    core_test_access::index(*core).merge_state_flags("a", 1024);
    engine().end_task(first, 2, std::nullopt);
    // Its end releases the item's server mark and asks for a fresh decision.
    EXPECT_EQ(item_flags("a") & 1024, 0u);
    EXPECT_TRUE(reduce_queued("a", 3));
}

// Parking "a" behind r hands r's waiter to the pending task, so w stays held after r has ended and
// until the pending task is done.
TEST_F(TaskPending, ParkingAPathMovesTheWaitersOntoItsPendingTask) {
    std::string pending, waiter;
    {
        auto l = lock();
        const auto r = queue<resolve_task>("r", on_start::nothing);
        waiter = queue<resolve_task>("w", on_start::nothing);
        engine().add_dependency(waiter, r);
        EXPECT_TRUE(engine().queue_pending("a", r));
        pending = engine().find_task_key_on_path("a", tag_of(task_type::pending_task));
        EXPECT_TRUE(engine().has_dependency_pair(waiter, pending));
        EXPECT_EQ(key_class(pending), schedule_key_waiting_key());
        engine().end_task(r, 2, std::nullopt); // the pending task waited for it too
    }
    // Parked again at 600 s, the task is due at 1500 s, not at 900 s. The checks fall at 1499 s
    // and 1500 s.
    clock.advance(seconds(600));
    {
        auto l = lock();
        // Parked again: the 900 seconds start afresh.
        EXPECT_TRUE(engine().queue_pending("a", ""));
    }
    clock.advance(seconds(899));
    pass();
    {
        // Still parked: not started, so no time limit of its own yet.
        auto l = lock();
        auto t = engine().find_task(pending);
        ASSERT_TRUE(t);
        EXPECT_FALSE(t->running());
    }
    clock.advance(seconds(1));
    pass();
    // Started: behind the accepted operation it waits for a listing.
    EXPECT_TRUE(velbox::test::eventually([&] {
        // Locks anew on each poll, so other threads can take the lock between polls. A deadline a
        // full 900 s ahead of the present clock tells a started task from one whose parking has
        // just run out.
        auto l = lock();
        auto t = engine().find_task(pending);
        return t && t->deadline().first == clock.now() + seconds(900);
    }));
}

TEST_F(TaskPending, ARemoteDeleteWaitsItsGraceSecond) {
    // The DELETE's own start is seen by its log line; its request goes to a
    // closed port on loopback.
    velbox::test::scratch_root logs;
    core->set_log_location(logs.path(), "");
    // Hides the fixture's vector of the same name, which stays empty here: this delete runs the
    // core's own start routine, not a recording one.
    auto started = [&] {
        for (const auto& l : velbox::test::log_lines(logs.path() + "/core.log"))
            if (l == "\"d\" DELETE")
                return true;
        return false;
    };
    std::string key;
    {
        auto l = lock();
        core_test_access::root(*core) = logs.path();
        core_test_access::token(*core) = "t";
        core_test_access::status(*core) = 2;
        core_test_access::disk_url(*core) = "https://127.0.0.1:9";
        core_test_access::index(*core).root()->value.flags |= 3; // the root is listed
        core_test_access::index(*core).add_alias_record("d", item_id(), "");
        // A synced item: its server side is the one last synchronized.
        core_test_access::index(*core).find(util::path("d"))->value.remote.make_redundant();
        // Queueing the delete must swap the marks: flag 2 is cleared and 1024 set. The masked
        // comparison below checks both at once.
        core_test_access::index(*core).merge_state_flags("d", 2);
        ASSERT_EQ(item_flags("d") & 2, 2u);
        key = engine().queue_remote_delete("d", true);
        EXPECT_EQ(key_class(key), schedule_key_waiting_key());
        EXPECT_EQ(find(key)->deadline().first, clock.now() + seconds(1));
        EXPECT_EQ(item_flags("d") & (1024 | 2), 1024u);
    }
    pass();
    // One millisecond short of the grace second the delete must not run; the next millisecond
    // starts it.
    clock.advance(boost::posix_time::milliseconds(999));
    pass();
    {
        auto l = lock();
        EXPECT_FALSE(find(key)->running());
    }
    clock.advance(boost::posix_time::milliseconds(1));
    pass();
    EXPECT_TRUE(velbox::test::eventually(started));
    auto l = lock();
    // Set before the task is ended, because the end queues the reduce that is checked below.
    indexes_ready();
    engine().end_task(key, 0, std::nullopt);
    EXPECT_EQ(item_flags("d") & 1024, 0u);
    EXPECT_TRUE(reduce_queued("d", 3));
}

class TaskConflicts : public engine_fixture {};

// The download lies below the folder about to be deleted on the server, so the delete gives way
// and the download stays. The call returns true because it changed something.
TEST_F(TaskConflicts, ADownloadUnderARemoteDeleteDropsTheDelete) {
    auto l = lock();
    const auto del = engine().queue_remote_delete("a", true);
    const auto down = queue_download("a/b/d", 3, "x", on_start::nothing);
    EXPECT_TRUE(engine().resolve_task_conflicts(down));
    EXPECT_FALSE(find(del));
    EXPECT_TRUE(find(down));
}

// Here neither side wins: both the delete and the upload below it are dropped.
TEST_F(TaskConflicts, ALocalDeleteUnderAnUploadDecidesTheItemAgain) {
    auto l = lock();
    const auto del = engine().queue_local_delete_task("a", 1);
    const auto up = queue_upload("a/x", 3, on_start::nothing);
    EXPECT_TRUE(engine().resolve_task_conflicts(del));
    EXPECT_FALSE(find(del));
    EXPECT_FALSE(find(up));
}

// A listing below the folder blocks the delete instead of cancelling it. Ending the listing brings
// the delete back to its normal key, and a second check returns false because no conflict is left.
TEST_F(TaskConflicts, ALocalDeleteWaitsForTheScansUnderIt) {
    auto l = lock();
    const auto del = engine().queue_local_delete_task("a", 1);
    engine().queue_task(std::make_shared<trinity_listing_task>(routine("l", on_start::nothing),
                                                               "listing", "a/y", false, false));
    EXPECT_TRUE(engine().resolve_task_conflicts(del));
    EXPECT_EQ(key_class(del), schedule_key_blocked());
    engine().end_task("listing", 2, std::nullopt);
    EXPECT_EQ(key_class(del), schedule_key(4, 0, 0));
    EXPECT_FALSE(engine().resolve_task_conflicts(del)); // nothing local below: it may run
    // Started, the delete would read the folder's tag on a pool thread while
    // the core shuts down; the test is over, so it leaves the queue.
    engine().abort_queued_tasks(true);
}

TEST_F(TaskConflicts, TheEnginesItemReportsReachTheCoresErrorState) {
    auto l = lock();
    core_test_access::engine_report_item_status(*core, "a", 17);
    EXPECT_EQ(core_test_access::error_code(*core), 17);
}

// The low bits of the mode pick the side and bit 4 turns a move into a delete: 1 gives a local
// move and 5 (1 + 4) a local delete, 2 a remote move and 6 (2 + 4) a remote delete. Mode 0 queues
// a resolve task.
TEST_F(TaskConflicts, ResolveTasksFollowTheSyncMode) {
    struct mode_case {
        int mode;
        task_type queued;
    };
    const mode_case cases[] = {{0, task_type::resolve_task},
                               {1, task_type::local_move_task},
                               {5, task_type::local_delete_task},
                               {2, task_type::remote_move_task},
                               {6, task_type::remote_delete_task}};
    for (const auto& c : cases) {
        auto l = lock();
        // Each case expects exactly one task in the registry, so what the previous mode queued is
        // removed first.
        engine().abort_queued_tasks(true);
        core_test_access::start_flags(*core) = c.mode;
        engine().queue_resolve_task("a/f.txt", false);
        if (c.mode == 0)
            engine().queue_resolve_task("a/f.txt", false); // nothing new
        ASSERT_EQ(engine().task_registry_size(), 1u) << c.mode;
        const auto& t = *engine().registry().begin();
        EXPECT_EQ(t->type_tag(), tag_of(c.queued)) << c.mode;
        EXPECT_EQ(t->item_path().native(), "a/f.txt") << c.mode;
        // Only the move tasks carry a target, which is the same path under a numbered name.
        if (c.queued == task_type::local_move_task || c.queued == task_type::remote_move_task)
            EXPECT_EQ(t->target_path(), util::path("a/f.txt").with_numbered_name(false, 0))
                << c.mode;
    }
    auto l = lock();
    // Puts the default mode back, since the last case left 6 in place and the fixture still has to
    // shut the core down.
    core_test_access::start_flags(*core) = 0;
}

} // namespace
} // namespace velbox::core::detail::test
