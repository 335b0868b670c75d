/*
 * Checks how tasks leave the engine or go back into its queue: by being ended, dequeued, removed
 * by path, timed out, dropped by the watchdog, retried or held back. The tests queue tasks with
 * recording start routines, call the engine directly under the core's lock, and read back schedule
 * keys, attempt counts and outstanding operations. Where time matters, the lock is released before
 * the manual clock is advanced or pass() runs the posted scheduling passes, and taken again to
 * look at the result. Deadlines are checked just before and exactly at their moment, so a changed
 * limit shows up on one side or the other.
 */
#include "tests/core/core/tasks/engine_fixture.h"

namespace velbox::core::detail::test {
namespace {

using boost::posix_time::seconds;

class TaskEnd : public engine_fixture {};

// Removing a running task calls its cancel handler but keeps the task registered until the
// operation itself reports back. The second removal finds it already interrupted and must not call
// the handler again.
TEST_F(TaskEnd, RemovingARunningTaskInterruptsItOnce) {
    auto l = lock();
    const auto a = queue<resolve_task>("a", on_start::nothing);
    int cancels = 0;
    engine().start_task(a, [&] { ++cancels; });
    EXPECT_FALSE(engine().end_task(a, 2, std::nullopt));
    EXPECT_FALSE(engine().end_task(a, 2, std::nullopt));
    EXPECT_EQ(cancels, 1);
    ASSERT_TRUE(find(a));
    EXPECT_TRUE(find(a)->interrupted());
    // An interrupted task keeps its running key, because its operation is still outstanding.
    EXPECT_EQ(key_class(a), schedule_key_running());
    // Its own completion ends it.
    EXPECT_FALSE(engine().end_task(a, 3, std::nullopt));
    EXPECT_FALSE(find(a));
    // The end that removes the task also ends the operation that start_task had counted.
    EXPECT_EQ(engine().async_count(), 0u);
}

// End type 1 keeps a task. A parked one stays in the waiting class, while one that had run goes
// back to its normal key (4, 0, 0), no longer running and with no attempt charged.
TEST_F(TaskEnd, FinishedAndKeptReturnsTheTaskToItsPlace) {
    auto l = lock();
    const auto waiting = queue<resolve_task>("w", on_start::nothing);
    engine().park_task_waiting(waiting);
    engine().end_task(waiting, 1, std::nullopt);
    EXPECT_EQ(key_class(waiting), schedule_key_waiting_key());
    const auto ran = queue<resolve_task>("r", on_start::nothing);
    engine().start_task(ran, [] {});
    engine().end_task(ran, 1, std::nullopt);
    EXPECT_EQ(key_class(ran), schedule_key(4, 0, 0));
    EXPECT_FALSE(find(ran)->running());
    EXPECT_EQ(find(ran)->attempts(), 0u);
}

// dequeue_task refuses a running task by returning 1 and leaves its operation counted. The direct
// upload gives 0 and is gone afterwards.
TEST_F(TaskEnd, DequeueLeavesARunningTaskAndHandsDirectUploadsToTheirJob) {
    auto l = lock();
    const auto a = queue<resolve_task>("a", on_start::nothing);
    engine().start_task(a, [] {});
    EXPECT_EQ(engine().dequeue_task(a), 1);
    EXPECT_EQ(engine().async_count(), 1u);
    // Built by hand rather than with queue_upload, which queues at once: the job name has to be
    // set before the task enters the registry.
    auto u = std::make_shared<upload_task>(routine("u", on_start::nothing), "u", "up",
                                           util::file_status(std::uint64_t{3}), util::md5(),
                                           util::sha256());
    u->direct_upload_job = "job";
    engine().queue_task(u);
    engine().begin_async("u");
    EXPECT_EQ(engine().dequeue_task("u"), 0);
    // Its job-less end removes it.
    EXPECT_FALSE(find("u"));
}

// A name begun twice stays outstanding until its second end; the names come
// sorted, each as often as it is outstanding.
TEST_F(TaskEnd, OutstandingOperationsCountEachBeginOfAName) {
    auto l = lock();
    // The core may have operations of its own outstanding, so totals are compared with this
    // starting count and names are filtered by the test's prefix.
    const std::size_t before = engine().async_count();
    auto ours = [&] {
        std::vector<std::string> out;
        for (auto& n : engine().async_operation_names())
            if (n.rfind("write-digest-", 0) == 0)
                out.push_back(n);
        return out;
    };
    for (const char* n : {"write-digest-b", "write-digest-a", "write-digest-b"})
        engine().begin_async(n);
    EXPECT_EQ(ours(),
              (std::vector<std::string>{"write-digest-a", "write-digest-b", "write-digest-b"}));
    // Of the three begins, b accounts for two. This end takes the total from before + 3 to before
    // + 2 and leaves b pending; the next one clears the name.
    engine().end_async("write-digest-b");
    EXPECT_TRUE(engine().async_pending("write-digest-b"));
    EXPECT_EQ(engine().async_count(), before + 2);
    engine().end_async("write-digest-b");
    EXPECT_FALSE(engine().async_pending("write-digest-b"));
    EXPECT_EQ(ours(), std::vector<std::string>{"write-digest-a"});
    engine().end_async("write-digest-a");
    EXPECT_EQ(engine().async_count(), before);
}
// Groups is a bit mask. Bits 1 and 2 together cover downloads and uploads, bit 4 adds listings,
// and bit 8 spares direct uploads. So 11 (1 + 2 + 8) leaves the listing and the direct upload,
// while 15 leaves the direct upload alone. With 8 there is no type bit, so every type goes except
// what the bit spares.
TEST_F(TaskEnd, RemoveTasksOnPathByGroup) {
    struct group_case {
        int groups;
        std::vector<std::string> left;
    };
    const group_case cases[] = {
        {3, {"listing", "direct"}}, {7, {}}, {11, {"listing", "direct"}}, {15, {"direct"}},
        // No group bit: an empty filter, which takes every type.
        {0, {}}, {8, {"direct"}}};
    for (const auto& c : cases) {
        auto l = lock();
        // The cases share one core, so tasks left by the previous case, Q/a among them, are
        // cleared first.
        engine().abort_queued_tasks(true);
        queue_download("P/a", 1, "a", on_start::nothing);
        queue_upload("P/b", 1, on_start::nothing);
        engine().queue_task(std::make_shared<trinity_listing_task>(routine("l", on_start::nothing),
                                                                   "listing", "P", false, false));
        auto direct = std::make_shared<upload_task>(routine("d", on_start::nothing), "direct",
                                                    "P/d", util::file_status(std::uint64_t{2}),
                                                    util::md5(), util::sha256());
        direct->direct_upload_job = "job";
        engine().queue_task(direct);
        // Lies outside the path and must survive in each case, even when the filter takes every
        // type.
        queue_download("Q/a", 1, "q", on_start::nothing);
        engine().remove_tasks_on_path("P", c.groups);
        // Collects keys in registry order and compares them as a vector, so the listing has to
        // come before the direct upload in that order.
        std::vector<std::string> left;
        for (const auto& t : engine().registry())
            if (t->item_path().native().rfind("P", 0) == 0)
                left.push_back(t->key());
        if (c.groups == 3 || c.groups == 7)
            ; // the direct upload goes with the upload group unless bit 8 spares it
        std::vector<std::string> expected = c.left;
        // Without bit 8 the direct upload goes with the uploads, so for 3 the listing is what
        // remains.
        if (c.groups == 3)
            expected = {"listing"};
        if (c.groups == 7)
            expected = {};
        EXPECT_EQ(left, expected) << c.groups;
        EXPECT_TRUE(find(key_of(task_type::download_task, "Q/a"))) << c.groups;
    }
}

// remove_pending_task takes the exact path and leaves a/b alone. remove_pending_under_path takes
// the path and what lies below it, so both tasks go and the registry ends empty.
TEST_F(TaskEnd, PendingTasksOfAPathOrItsSubtree) {
    auto l = lock();
    const auto a = queue<pending_task>("a", on_start::nothing);
    const auto ab = queue<pending_task>("a/b", on_start::nothing);
    engine().remove_pending_task("a");
    EXPECT_FALSE(find(a));
    EXPECT_TRUE(find(ab));
    queue<pending_task>("a", on_start::nothing);
    engine().remove_pending_under_path("a");
    EXPECT_EQ(engine().task_registry_size(), 0u);
}

class TaskTimers : public engine_fixture {
protected:
    // Three tasks that wait on each other in a ring, with the watchdog armed;
    // the caller holds the lock.
    void queue_deadlocked_cycle() {
        const auto a = queue<resolve_task>("a", on_start::nothing);
        const auto b = queue<resolve_task>("b", on_start::nothing);
        const auto d = queue<resolve_task>("d", on_start::nothing);
        // The first argument waits for the second: a for b, b for d, d for a. No task in the ring
        // can start, so none can end and release another; only the watchdog can break it.
        engine().add_dependency(a, b);
        engine().add_dependency(b, d);
        engine().add_dependency(d, a);
        engine().restart_watchdog();
    }
};

// Arming a timeout can push a deadline later but not bring it nearer; resetting sets it either
// way. At 10 s, arming 30 s would mean 40 s, so the first limit of 60 s stands; the reset then
// does move it to 40 s.
TEST_F(TaskTimers, TimeoutsExtendButResetsMoveEarlier) {
    std::string a;
    {
        auto l = lock();
        a = queue<resolve_task>("a", on_start::nothing);
        engine().arm_task_timeout(a, seconds(60));
        EXPECT_FALSE(find(a)->deadline().second); // not running: nothing armed
        engine().start_task_with_timeout(
            a, [this] { cancelled.push_back("a"); }, seconds(60));
    }
    const auto start = clock.now();
    clock.advance(seconds(10));
    {
        auto l = lock();
        engine().arm_task_timeout(a, seconds(30));
        EXPECT_EQ(find(a)->deadline().first, start + seconds(60));
        engine().reset_task_timeout(a, seconds(30));
        EXPECT_EQ(find(a)->deadline().first, start + seconds(40));
    }
    // Brings the clock to 39 s, one second short of the reset deadline; the next second reaches it
    // and calls the handler once.
    clock.advance(seconds(29));
    {
        auto l = lock();
        EXPECT_TRUE(cancelled.empty());
    }
    clock.advance(seconds(1));
    auto l = lock();
    EXPECT_EQ(cancelled, (std::vector<std::string>{"a"}));
    // A timeout calls the cancel handler but does not remove the task; that is left to the
    // operation's own end.
    ASSERT_TRUE(find(a));
    EXPECT_TRUE(find(a)->running()); // with a handler that does nothing now
}

TEST_F(TaskTimers, AnIndexTimeoutReportsItsFaultOnTheThirdAttemptOnly) {
    velbox::test::scratch_root logs;
    core->set_log_location(logs.path(), "");
    core_test_access::uid(*core) = "u";
    // The log is written behind the core, in order: count once the round's
    // last line (its failure, logged after the timeout) is there.
    auto count = [&](int rounds) {
        int reports = 0;
        velbox::test::eventually([&] {
            int failures = 0;
            reports = 0;
            for (const auto& l : velbox::test::log_lines(logs.path() + "/core.log")) {
                failures += l.rfind("Failing ", 0) == 0;
                reports += l == "Fault report u / index-timeout";
            }
            return failures == rounds;
        });
        return reports;
    };
    {
        auto l = lock();
        engine().queue_task(
            std::make_shared<trinity_index_task>(routine("i", on_start::nothing), "i", 0));
        // Times out in the first round beside the index task, to show that another task type does
        // not produce the report.
        const auto other = queue<mkcol_task>("m", on_start::nothing);
        engine().start_task_with_timeout(
            other, [] {}, seconds(5));
    }
    // Each round: the task runs, times out, and fails one more attempt.
    std::vector<int> seen;
    // The timeout fires before fail_task raises the attempt count, so round 0 times out with 0
    // attempts and round 3 with 3, where the report appears. Round 4 times out with 4 and adds
    // none, so the running total stays 1.
    for (int round = 0; round < 5; ++round) {
        {
            auto l = lock();
            engine().start_task_with_timeout(
                "i", [] {}, seconds(5));
        }
        clock.advance(seconds(5));
        {
            auto l = lock();
            engine().fail_task("i", 10);
        }
        seen.push_back(count(round + 1));
    }
    // Attempts 0, 1 and 2 report nothing; the third failed attempt does,
    // once; the other task's timeout asks for nothing.
    EXPECT_EQ(seen, (std::vector<int>{0, 0, 0, 1, 1}));
}

// Unlike a removal, which leaves the running key in place, a delayed retry moves the interrupted
// task to the waiting class at once. It also calls the cancel handler, which retry_task does not.
TEST_F(TaskTimers, ADelayInterruptsARunningTask) {
    auto l = lock();
    const auto a = queue<resolve_task>("a", on_start::nothing);
    engine().start_task(a, [this] { cancelled.push_back("a"); });
    engine().retry_task_after(a, seconds(5), false, 3);
    EXPECT_EQ(cancelled, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(find(a)->interrupted());
    EXPECT_EQ(key_class(a), schedule_key_waiting_key());
}

TEST_F(TaskTimers, WatchdogReleasesWaitsOnVanishedTasks) {
    std::string a;
    {
        auto l = lock();
        a = queue<resolve_task>("a", on_start::nothing);
        const auto b = queue<resolve_task>("b", on_start::nothing);
        engine().add_dependency(a, b);
        // b vanishes without the clean-up, as a lost end would leave it.
        auto& reg = core_test_access::registry(*core);
        reg.get<task_index::by_key>().erase(b);
        // This task exists just to be ended: the end arms the watchdog, and nothing else here
        // would.
        const auto c = queue<resolve_task>("c", on_start::nothing);
        engine().end_task(c, 2, std::nullopt); // arms the watchdog
        EXPECT_EQ(key_class(a), schedule_key_blocked());
    }
    clock.advance(seconds(60));
    // The watchdog dropped the dangling wait; a starts in the scheduling pass that follows.
    pass();
    auto l = lock();
    EXPECT_TRUE(engine().dependencies().empty());
    EXPECT_FALSE(engine().watchdog_armed());
    EXPECT_EQ(started, (std::vector<std::string>{"a"}));
}

// Nobody in the ring runs, so the whole queue is dropped at 60 s and not a second before.
TEST_F(TaskTimers, WatchdogDropsADeadlockedQueue) {
    {
        auto l = lock();
        queue_deadlocked_cycle();
    }
    clock.advance(seconds(59));
    {
        auto l = lock();
        EXPECT_EQ(engine().task_registry_size(), 3u);
    }
    clock.advance(seconds(1));
    auto l = lock();
    EXPECT_EQ(engine().task_registry_size(), 0u);
}

TEST_F(TaskTimers, EachTaskEndPutsTheWatchdogOffAgain) {
    {
        auto l = lock();
        queue_deadlocked_cycle();
    }
    clock.advance(seconds(30));
    {
        auto l = lock();
        // Stands in for a task end and moves the limit from 60 s to 90 s. The clock then stops at
        // 60 s and 89 s, where the three tasks must still be there, and at 90 s, where they must
        // be gone.
        engine().restart_watchdog();
    }
    // 60 s after the first arming, but only 30 s after the last end.
    clock.advance(seconds(30));
    {
        auto l = lock();
        EXPECT_EQ(engine().task_registry_size(), 3u);
        EXPECT_TRUE(engine().watchdog_armed());
    }
    clock.advance(seconds(29));
    {
        auto l = lock();
        EXPECT_EQ(engine().task_registry_size(), 3u);
    }
    clock.advance(seconds(1));
    auto l = lock();
    EXPECT_EQ(engine().task_registry_size(), 0u);
    EXPECT_FALSE(engine().watchdog_armed());
}

// b is blocked, but a is running and its end would release b, so this is no deadlock and both
// stay. The watchdog does not re-arm itself after firing; a later task end does that.
TEST_F(TaskTimers, WatchdogLeavesRunningWork) {
    {
        auto l = lock();
        const auto a = queue<resolve_task>("a", on_start::nothing);
        const auto b = queue<resolve_task>("b", on_start::nothing);
        engine().add_dependency(b, a);
        engine().start_task(a, [] {});
        engine().restart_watchdog();
    }
    clock.advance(seconds(60));
    auto l = lock();
    EXPECT_EQ(engine().task_registry_size(), 2u);
    EXPECT_FALSE(engine().watchdog_armed());
}

class TaskRetry : public engine_fixture {};

// A counted retry returns true while attempts remain: with a budget of 3, the calls leave 1, 2 and
// 3 attempts and return true, true and false. The task is parked even when the budget is spent,
// and an uncounted retry leaves the count at 3.
TEST_F(TaskRetry, CountedRetriesParkAndReportTheBudget) {
    std::string a;
    {
        auto l = lock();
        a = queue<resolve_task>("a", on_start::run);
    }
    pass();
    {
        auto l = lock();
        EXPECT_TRUE(engine().retry_task(a, seconds(5), true, 3)); // attempts 1
        EXPECT_TRUE(cancelled.empty()); // the run's handler is let go uncalled
        EXPECT_EQ(engine().async_count(), 0u);
        EXPECT_TRUE(engine().retry_task(a, seconds(5), true, 3));  // 2
        EXPECT_FALSE(engine().retry_task(a, seconds(5), true, 3)); // 3: spent, still parked
        EXPECT_TRUE(engine().retry_task(a, seconds(900), false, 3));
        EXPECT_EQ(find(a)->attempts(), 3u);
        EXPECT_EQ(key_class(a), schedule_key_waiting_key());
        // The latest delay replaces the 900 s one, so the task is due 5 s from here: not at 4 s,
        // but at 5 s.
        engine().retry_task(a, seconds(5), false, 3);
    }
    clock.advance(seconds(4));
    pass();
    {
        auto l = lock();
        EXPECT_EQ(started.size(), 1u);
    }
    clock.advance(seconds(1));
    pass();
    auto l = lock();
    EXPECT_EQ(started.size(), 2u);
}

TEST_F(TaskRetry, NetworkWaitsHoldTasksUntilTheNetworkReturns) {
    std::string a, b;
    {
        auto l = lock();
        // With the network enabled there is nothing to wait for, so the call returns false and
        // queues no task.
        EXPECT_FALSE(engine().queue_until_network("x"));
        EXPECT_EQ(engine().task_registry_size(), 0u);
        a = queue<mkcol_task>("a", on_start::run);
        b = queue<mkcol_task>("b", on_start::run);
        core_test_access::network_enabled(*core) = false;
        EXPECT_TRUE(engine().queue_until_network(a));
        EXPECT_TRUE(engine().queue_until_network(b));
        // The two tasks plus one network wait that they share, not one each.
        EXPECT_EQ(engine().task_registry_size(), 3u);
    }
    pass();
    {
        auto l = lock();
        EXPECT_TRUE(started.empty());
        core_test_access::root(*core) = "/tmp/velbox-engine-network";
        core_test_access::token(*core) = "t";
        core_test_access::status(*core) = 3;
    }
    // Called with the lock released, unlike the direct write of the flag above; the next pass then
    // starts both tasks in the order they were queued.
    core->set_network_enabled(true);
    pass();
    auto l = lock();
    EXPECT_EQ(started, (std::vector<std::string>{"a", "b"}));
    core_test_access::root(*core) = util::path();
}

// The fallback's start forgets the 503 replies that queued it, whether it
// ends (network enabled) or is parked to wait for the network.
TEST_F(TaskRetry, BackOffQueuesOneFallbackThatGivesWayToTheNetwork) {
    for (bool network : {true, false}) {
        SCOPED_TRACE(network);
        {
            auto l = lock();
            core_test_access::network_enabled(*core) = network;
            // Gives the core three recorded replies, so that the empty list seen after the
            // fallback's start proves it cleared them.
            core_test_access::unavailable_times(*core).assign(3, steady_time());
            engine().queue_fallback_backoff();
            engine().queue_fallback_backoff();
            // The second call finds the fallback already queued and adds nothing.
            EXPECT_EQ(engine().task_registry_size(), 1u);
            const auto fallback = make_task_key(tag_of(task_type::fallback_task), "");
            auto t = find(fallback);
            ASSERT_TRUE(t);
            const auto delay = t->deadline().first - clock.now();
            EXPECT_GE(delay, seconds(5));
            EXPECT_LE(delay, seconds(10));
            EXPECT_EQ(key_class(fallback), schedule_key_waiting_key());
        }
        // The delay lies between 5 and 10 s, so advancing by the upper limit reaches it whichever
        // value was drawn.
        clock.advance(seconds(10));
        pass();
        auto l = lock();
        EXPECT_TRUE(core_test_access::unavailable_times(*core).empty());
        // Ended with the network enabled; parked again without it.
        EXPECT_EQ(engine().task_registry_size(), network ? 0u : 1u);
        if (!network) {
            const auto fallback = make_task_key(tag_of(task_type::fallback_task), "");
            // Without the network the fallback stays parked, so the test ends it and turns the
            // network back on before the fixture is torn down.
            engine().end_task(fallback, 2, std::nullopt);
            core_test_access::network_enabled(*core) = true;
        }
    }
}

TEST_F(TaskRetry, ActivityGuardHoldsTasksUntilItEnds) {
    std::string a;
    {
        auto l = lock();
        a = queue<resolve_task>("a", on_start::run);
        const auto guard = engine().queue_activity_guard();
        // A second request returns the guard that is already there, so one end_activity_guard
        // releases the tasks waiting for it.
        EXPECT_EQ(engine().queue_activity_guard(), guard);
        EXPECT_TRUE(engine().wait_for_activity_guard(a));
    }
    pass();
    {
        auto l = lock();
        // The pass ran, yet a did not start: the wait on the guard holds it back, not a missing
        // pass.
        EXPECT_TRUE(started.empty());
        engine().end_activity_guard();
    }
    pass();
    auto l = lock();
    EXPECT_EQ(started, (std::vector<std::string>{"a"}));
}

} // namespace
} // namespace velbox::core::detail::test
