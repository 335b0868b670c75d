// The queues that feed the index: reduce passes gated by index readiness,
// listings that join a covering or their own task, and index requests that
// merge, keep their minimum interval and wait behind a running one.
#include "tests/core/core/sync/sync_fixture.h"

namespace velbox::core::detail::test {
namespace {

using boost::posix_time::minutes;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using access = sync_test_access;
using velbox::test::eventually;
using velbox::test::has_line;
using velbox::test::read_file;

// Empty means "no text", so it loses to whatever the other side holds and comes back only when
// both are empty. The comparison goes character by character, not by number: "10" is less than "2"
// because '1' sorts before '2'. Numbers therefore compare in numeric order only when padded to one
// width, as the versions in the merge test below are.
TEST(MinNonemptyText, PicksTheLesserNonEmptyText) {
    struct row {
        std::string a, b, out;
    } rows[] = {
        {"", "", ""},        {"", "b", "b"},      {"a", "", "a"},  {"\"2\"", "\"10\"", "\"10\""},
        {"abc", "ab", "ab"}, {"ab", "abc", "ab"}, {"x", "x", "x"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(min_nonempty_text(r.a, r.b), r.out) << r.a << " / " << r.b;
}

class IndexQueues : public sync_fixture {};

TEST_F(IndexQueues, AReduceNeedsBothIndexesReadyAndAFlag) {
    struct row {
        bool local, remote;
        std::uint32_t flags;
        bool queued;
    } rows[] = {
        {false, true, 3, false}, {true, false, 3, false}, {true, true, 0, false},
        {true, true, 1, true},   {true, true, 2, true},
    };
    for (const auto& r : rows)
        locked([&](core_impl& c) {
            // These accessors return references into the core, so each row overwrites the
            // readiness left by the row before it.
            access::local_ready(c) = r.local;
            access::remote_ready(c) = r.remote;
            const std::string key = access::queue_reduce(c, "p", r.flags);
            // An empty key is how queue_reduce reports that it queued nothing.
            EXPECT_EQ(!key.empty(), r.queued) << r.local << r.remote << r.flags;
            if (r.queued) {
                auto* t = task_as<trinity_reduce_task>(access::engine(c).find_task(key));
                // EXPECT plus an if stands in for ASSERT, whose bare return would not compile in a
                // lambda that returns a value.
                EXPECT_NE(t, nullptr);
                if (t)
                    EXPECT_EQ(t->mode, r.flags);
                // Ending the task here keeps the rows independent: the row with flags 2 must not
                // find the task that flags 1 queued.
                access::engine(c).end_task(key, task_end_type::removed, std::nullopt);
            }
            return 0;
        });
}

TEST_F(IndexQueues, AReduceWaitsForTheRunningListing) {
    locked([&](core_impl& c) {
        // Without both flags the reduce would get an empty key and there would be no task to look
        // for among the dependents.
        access::local_ready(c) = access::remote_ready(c) = true;
        auto& e = access::engine(c);
        const std::string listing = access::queue_listing(c, "x", true, seconds(30));
        // The empty callback does no work; the call only puts the listing into the running state.
        // The path "x/f" below lies under the recursive listing of "x", which is why the reduce
        // has to wait.
        e.start_task(listing, [] {});
        const std::string reduce = access::queue_reduce(c, "x/f", 1);
        const auto dependents = e.find_dependents(listing);
        EXPECT_NE(std::find(dependents.begin(), dependents.end(), reduce), dependents.end());
        // Started by hand: ended by hand, so that the core can stop.
        e.end_task(listing, task_end_type::finished_and_removed, std::nullopt);
        return 0;
    });
}

TEST_F(IndexQueues, ADeeperListingJoinsAWaitingRecursiveAncestor) {
    locked([&](core_impl& c) {
        auto& e = access::engine(c);
        const std::string x = access::queue_listing(c, "x", true, seconds(30));
        EXPECT_EQ(access::queue_listing(c, "x/y/z", false, seconds(5)), x);
        auto t = e.find_task(x);
        EXPECT_EQ(t->effective_schedule_key(), schedule_key_waiting_key());
        // Joining pulls the deadline in to the earlier of the two: x was due in 30 seconds, the
        // joined request in 5, so x is now due in 5. The exact comparison relies on the fixture's
        // clock standing still between the calls.
        EXPECT_EQ(t->deadline().first, clock.now() + seconds(5));
        // A non-recursive ancestor covers nothing.
        const std::string a = access::queue_listing(c, "a", false, seconds(30));
        EXPECT_NE(access::queue_listing(c, "a/b", false, seconds(0)), a);
        return 0;
    });
}

TEST_F(IndexQueues, AListingWhoseOwnTaskRunsGetsAWrappedKey) {
    locked([&](core_impl& c) {
        auto& e = access::engine(c);
        const std::string first = access::queue_listing(c, "d", false, seconds(30));
        EXPECT_EQ(first, make_task_key(tag_of(task_type::trinity_listing_task), "d"));
        // Asked again while queued: the same task, now recursive.
        EXPECT_EQ(access::queue_listing(c, "d", true, seconds(30)), first);
        EXPECT_TRUE(task_as<trinity_listing_task>(e.find_task(first))->recursive);
        e.start_task(first, [] {});
        const std::string second = access::queue_listing(c, "d", false, seconds(30));
        // The first key is still taken by the running task, so the new key uses that whole key as
        // a prefix to the path: the tag is applied to first + "/d" instead of to "d".
        EXPECT_EQ(second, make_task_key(tag_of(task_type::trinity_listing_task), first + "/d"));
        e.end_task(first, task_end_type::finished_and_removed, std::nullopt);
        return 0;
    });
}

TEST_F(IndexQueues, IncrementalRequestsMergeIntoOneTaskWithTheLeastVersion) {
    locked([&](core_impl& c) {
        time_duration d = seconds(0);
        const std::string k = access::queue_index(c, "\"0000000002\"", true, d);
        // The delay is passed by reference and can be changed by the call, so it is reset before
        // every request.
        d = seconds(0);
        EXPECT_EQ(access::queue_index(c, "\"0000000001\"", true, d), k);
        d = seconds(0);
        EXPECT_EQ(access::queue_index(c, "", true, d), k);
        auto* t = task_as<trinity_index_task>(access::engine(c).find_task(k));
        // The order of requests matters here: 2, then 1, then empty. Keeping the first text would
        // leave 2, and keeping the last would leave nothing; only the least non-empty one gives 1.
        EXPECT_EQ(t->text, "\"0000000001\"");
        EXPECT_EQ(t->mode, 1);
        // A full request is a task of its own.
        d = seconds(0);
        EXPECT_NE(access::queue_index(c, "", false, d), k);
        return 0;
    });
}

// The delay is what remains of the ten minutes: a last run 5 minutes ago leaves 10 - 5 = 5, and
// one 10 minutes ago leaves none. A last run 1 minute in the future gives zero as well, not 11.
TEST_F(IndexQueues, AFullRequestKeepsTenMinutesFromTheLastOne) {
    struct row {
        std::optional<time_duration> last_ago; // none: never
        time_duration delay;
    } rows[] = {
        {std::nullopt, seconds(0)},
        {minutes(5), minutes(5)},
        {minutes(10), seconds(0)},
        {-minutes(1), seconds(0)}, // the clock was set back
    };
    for (const auto& r : rows)
        locked([&](core_impl& c) {
            access::last_full(c) = r.last_ago
                                       ? clock.now() - *r.last_ago
                                       : boost::posix_time::ptime(boost::posix_time::neg_infin);
            time_duration d = seconds(0);
            const std::string k = access::queue_index(c, "", false, d);
            EXPECT_EQ(d, r.delay);
            // A full request left in the queue would still be there when the next row asks for its
            // own.
            access::engine(c).abort_queued_tasks(true);
            (void)k;
            return 0;
        });
}

TEST_F(IndexQueues, ASecondFullRequestWaitsBehindTheRunningOne) {
    locked([&](core_impl& c) {
        auto& e = access::engine(c);
        time_duration d = seconds(0);
        const std::string running = access::queue_index(c, "", false, d);
        e.start_task(running, [] {});
        d = seconds(0);
        const std::string next = access::queue_index(c, "", false, d);
        EXPECT_NE(next, running);
        // The new task waits for a cloud operation, which waits for the running task.
        const auto behind_running = e.find_dependents(running);
        EXPECT_EQ(behind_running.size(), 1u);
        // The size check above does not stop the test when it fails, so front() needs its own
        // guard against an empty list.
        auto gate = behind_running.empty() ? nullptr : e.find_task(behind_running.front());
        EXPECT_TRUE(gate);
        if (gate) {
            EXPECT_EQ(gate->type_tag(), tag_of(task_type::cloud_operation_task));
            EXPECT_EQ(e.find_dependents(gate->key()), std::vector<std::string>{next});
        }
        e.end_task(running, task_end_type::finished_and_removed, std::nullopt);
        return 0;
    });
}

} // namespace
} // namespace velbox::core::detail::test
