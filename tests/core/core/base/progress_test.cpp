/*
 * Checks the accounting of transfers: progress_table sums done and remaining bytes over numbered
 * entries, progress_entry owns one such number, and speed_window turns timed samples into bytes
 * per second. The first tests call the table directly, the entry test goes through the owner, and
 * the task test goes through the core, whose reset and finish calls act by task type. The speed
 * tests move their clock by hand, so the expected figures are exact. One of them compares the
 * window with a plain list model over 4000 random steps.
 */
#include "tests/core/core/base/core_fixture.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <limits>
#include <list>
#include <random>

namespace velbox::core::detail::test {
namespace {

using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;

TEST(ProgressTable, FreedIdentifiersAreReusedLastInFirstOut) {
    progress_table t;
    // Numbers start at 1, which leaves 0 to mean "holds no entry" in progress_entry.
    EXPECT_EQ(t.add(0, 0), 1u);
    EXPECT_EQ(t.add(0, 0), 2u);
    EXPECT_EQ(t.add(0, 0), 3u);
    t.remove(2, 0, 0);
    EXPECT_EQ(t.add(0, 0), 2u);
    // With 2 freed before 3, the next adds return 3, then 2. Once no freed number is left,
    // counting goes on at 4.
    t.remove(2, 0, 0);
    t.remove(3, 0, 0);
    EXPECT_EQ(t.add(0, 0), 3u);
    EXPECT_EQ(t.add(0, 0), 2u);
    EXPECT_EQ(t.add(0, 0), 4u);
}

TEST(ProgressTable, TotalsFollowEachOperation) {
    struct op_case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*apply)(progress_table&, std::uint64_t entry);
        std::uint64_t done, remaining, count;
    };
    // Each case starts from one entry with done 300 and remaining 700 and a
    // second one with done 10 and remaining 20.
    const op_case cases[] = {
        {"finish keeps done bytes", [](progress_table& t, std::uint64_t e) { t.remove(e, 500, 0); },
         510, 20, 1},
        {"discard drops both", [](progress_table& t, std::uint64_t e) { t.discard(e); }, 10, 20, 1},
        {"update moves totals",
         [](progress_table& t, std::uint64_t e) { t.update(e, "x", 400, 600); }, 410, 620, 2},
        {"reset keeps the entry", [](progress_table& t, std::uint64_t e) { t.reset(e, 0, 1000); },
         10, 1020, 2},
        {"unknown entry ignored", [](progress_table& t, std::uint64_t) { t.remove(77, 5, 5); }, 310,
         720, 2},
    };
    for (const auto& c : cases) {
        progress_table t;
        const auto e = t.add(300, 700);
        t.add(10, 20);
        c.apply(t, e);
        std::uint64_t done, remaining, count;
        std::list<std::string> names;
        t.snapshot(done, remaining, count, names);
        EXPECT_EQ(done, c.done) << c.name;
        EXPECT_EQ(remaining, c.remaining) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
    }
}

TEST(ProgressTable, FirstNameStaysUntilReset) {
    progress_table t;
    const auto a = t.add(0, 10);
    const auto b = t.add(0, 10);
    t.add(0, 10); // never named
    t.update(b, "second", 1, 9);
    t.update(a, "first", 1, 9);
    t.update(a, "renamed", 2, 8);
    std::uint64_t done, remaining, count;
    std::list<std::string> names;
    t.snapshot(done, remaining, count, names);
    // Names come in the order of the entries, not of the updates: b was named first but has the
    // higher number. The unnamed third entry adds to the count and gives no name.
    EXPECT_EQ(names, (std::list<std::string>{"first", "second"}));
    EXPECT_EQ(count, 3u);
    t.reset(a, 2, 8);
    names.clear();
    t.snapshot(done, remaining, count, names);
    EXPECT_EQ(names, (std::list<std::string>{"second"}));
}

TEST(ProgressTable, TotalsNeverWrapBelowZero) {
    progress_table t;
    const auto e = t.add(300, 700);
    t.clear();
    EXPECT_EQ(t.done_total(), 0u);
    // The totals are already 0 here, so taking off the entry's 300 and 700 must not go below that.
    t.discard(e);
    EXPECT_EQ(t.done_total(), 0u);
    EXPECT_EQ(t.remaining_total(), 0u);
    const auto f = t.add(5, 5);
    t.clear();
    // The entry still holds 5 and 5 while the totals are 0. Unsigned arithmetic on 0 - 5 + 2 could
    // pass through a huge value; the expected totals are just the new 2 and 1.
    t.update(f, "x", 2, 1);
    EXPECT_EQ(t.done_total(), 2u);
    EXPECT_EQ(t.remaining_total(), 1u);
    EXPECT_LT(t.remaining_total(), std::numeric_limits<std::uint64_t>::max() / 2);
}

TEST(ProgressEntry, AttachesReportsAndLeaves) {
    progress_table t;
    {
        progress_entry p(t, 0, 1000);
        EXPECT_EQ(t.remaining_total(), 1000u);
        p.set("key", 300, 700, milliseconds(1500));
        EXPECT_EQ(t.done_total(), 300u);
        EXPECT_EQ(p.elapsed(), milliseconds(1500));
        // assign changes the amounts but leaves the elapsed time from the last set.
        p.assign("key", 400, 600);
        EXPECT_EQ(p.elapsed(), milliseconds(1500));
        p.reset(0, 1000);
        EXPECT_EQ(p.done(), 400u); // its own values stay
        EXPECT_EQ(t.done_total(), 0u);
    }
    // Destruction releases the entry with its amounts.
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.remaining_total(), 0u);
    progress_entry q(t, 300, 700);
    // Finishing gives up the entry at once but leaves its 500 done bytes in the total, unlike the
    // destruction above, which took the amounts along.
    q.finish(500, 0);
    EXPECT_EQ(q.entry(), 0u);
    EXPECT_EQ(t.done_total(), 500u);
    EXPECT_EQ(t.remaining_total(), 0u);
    q.release(); // holds nothing: no change
    EXPECT_EQ(t.done_total(), 500u);
}

class SpeedWindow : public ::testing::Test {
protected:
    using ptime = boost::posix_time::ptime;
    // Set by the tests in place of a real clock. The window's clock function reads it through
    // this, so a change shows at the next call.
    ptime now{boost::gregorian::date(2024, 1, 1)};
    speed_window window{[this] { return now; }};
};

TEST_F(SpeedWindow, CountsTheSpanThatEndsHalfASecondAgo) {
    struct speed_case {
        const char* name;
        std::uint64_t bytes;
        boost::posix_time::time_duration length, age;
        std::uint64_t speed;
    };
    // Counted is the span from 3.5 s to 0.5 s ago, and the speed is the counted bytes divided by 3
    // s. 1000 bytes spread over 0.25 to 0.75 s ago count half: 500 / 3 = 166. 3000 bytes spread
    // over 2 to 5 s ago count for 1.5 s of their 3 s: 1500 / 3 = 500. A sample of zero length
    // can't be split and counts whole: 900 / 3 = 300.
    const speed_case cases[] = {
        {"wholly counted", 3000, seconds(2), seconds(1), 1000},
        {"wholly in the last half second", 5000, milliseconds(400), milliseconds(50), 0},
        {"half counted", 1000, milliseconds(500), milliseconds(250), 166},
        {"older part cut at the horizon", 3000, seconds(3), seconds(2), 500},
        {"zero duration counted whole", 900, microseconds(0), seconds(1), 300},
    };
    for (const auto& c : cases) {
        // A new window for each case, while now just keeps moving on; the result depends on
        // differences in time alone.
        speed_window w([this] { return now; });
        w.add_sample(c.bytes, c.length);
        now += c.age;
        EXPECT_EQ(w.speed(), c.speed) << c.name;
    }
}

TEST_F(SpeedWindow, SamplesOlderThanTheHorizonAreDropped) {
    window.add_sample(1000, seconds(1));
    now += milliseconds(1000);
    window.add_sample(1000, seconds(1));
    EXPECT_EQ(window.samples().size(), 2u);
    now += milliseconds(3000);
    // The newer sample covers 3 to 4 s ago, so half of its 1000 bytes count: 500 / 3 = 166. The
    // older one ended 4 s ago and is dropped.
    EXPECT_EQ(window.speed(), 166u);
    EXPECT_EQ(window.samples().size(), 1u);
    now += milliseconds(500);
    // The age is now exactly 3.5 s, and a sample that has reached the horizon is out.
    EXPECT_EQ(window.speed(), 0u);
    EXPECT_TRUE(window.samples().empty());
}

TEST_F(SpeedWindow, GapsChainTheSampleAges) {
    window.add_sample(1500, seconds(1));
    now += seconds(1);
    window.add_sample(1500, seconds(1));
    now += seconds(1);
    // Ages 1-2 s and 2-3 s: both wholly counted.
    EXPECT_EQ(window.speed(), 1000u);
    // The newest sample is at the front, and its gap is the time since the one before it. Ages
    // aren't stored; they are added up from these gaps.
    EXPECT_EQ(window.samples().front().gap, seconds(1));
    window.clear();
    EXPECT_EQ(window.speed(), 0u);
}

// The window keeps exactly the samples that the walk from the newest keeps,
// also when the clock steps back and the ages are out of order.
TEST_F(SpeedWindow, KeepsTheSamplesTheWalkFromTheNewestKeeps) {
    struct kept {
        std::uint64_t bytes;
        boost::posix_time::time_duration gap;
    };
    // A model of the window, newest first, that is easy to check by eye. The fixed seed below
    // makes a failure repeatable.
    std::list<kept> reference;
    ptime last;
    std::mt19937 random(7);
    for (int i = 0; i < 4000; ++i) {
        // Mostly small steps forward, some long pauses, now and then a step back.
        const int pick = int(random() % 100);
        if (pick < 3)
            now -= milliseconds(random() % 2000);
        else if (pick < 8)
            now += milliseconds(2000 + random() % 3000);
        else
            now += milliseconds(random() % 40);
        if (reference.empty())
            last = now;
        // The walk starts with the time since the newest sample and adds each gap to get the age
        // of the next older one. The first sample to reach the horizon takes all older ones with
        // it, even if a backward step of the clock gave one of them a smaller age.
        auto age = now - last;
        for (auto it = reference.begin(); it != reference.end(); ++it) {
            if (age >= window.horizon) {
                reference.erase(it, reference.end());
                break;
            }
            age += it->gap;
        }
        // The gap is negative after a step back, and it spans the whole pause when the walk has
        // just emptied the list.
        reference.push_front({std::uint64_t(i), now - last});
        last = now;
        window.add_sample(std::uint64_t(i), milliseconds(5));
        ASSERT_EQ(window.samples().size(), reference.size()) << i;
        auto r = reference.begin();
        for (const auto& sample : window.samples()) {
            ASSERT_EQ(sample.bytes, r->bytes) << i;
            ASSERT_EQ(sample.gap, r->gap) << i;
            ++r;
        }
        if (i % 500 == 0) {
            // The speed drops what lies past the horizon too; the reference
            // goes on from what it kept.
            window.speed();
            reference.clear();
            for (const auto& sample : window.samples())
                reference.push_back({sample.bytes, sample.gap});
        }
    }
}

class TaskProgress : public core_fixture {};

// Gives a parked task an entry in a table, so that the core's reset and finish calls have progress
// to act on. The entry refers to the table, which therefore has to outlive the task.
class progress_task : public parked_task {
public:
    progress_task(std::string key, std::uint64_t tag, progress_table& table, std::uint64_t size)
        : parked_task(std::move(key), tag), entry_(table, 0, size) {}
    progress_entry* progress() override { return &entry_; }

private:
    progress_entry entry_;
};

TEST_F(TaskProgress, ResetAndFinishByTaskType) {
    // Local to the test, while the core belongs to the fixture. That is why the tasks are ended
    // below, before the table goes away.
    progress_table table;
    auto l = lock();
    auto queue = [&](const char* name, std::uint64_t tag) {
        auto t = std::make_shared<progress_task>(make_task_key(tag, name), tag, table, 1000);
        // The first report gives the entry its name and moves it from 0 of 1000 to 300 done and
        // 700 remaining.
        t->progress()->set(t->key(), 300, 700, seconds(1));
        return core->queue_task(t);
    };
    const std::string digest = queue("d", digest_task_type);
    const std::string upload = queue("u", upload_task_type);
    const std::string other = queue("o", 55);
    core->reset_task_progress(digest);
    core->reset_task_progress(upload);
    core->reset_task_progress(other);
    std::uint64_t done, remaining, count;
    std::list<std::string> names;
    table.snapshot(done, remaining, count, names);
    // The digest starts over with its full size and keeps its name; the
    // upload keeps its bytes but loses its name; the other type is untouched.
    EXPECT_EQ(done, 0u + 300 + 300);
    EXPECT_EQ(remaining, 1000u + 700 + 700);
    EXPECT_EQ(names.size(), 2u);
    core->finish_task_progress(upload);
    // The finished upload is out, but its 300 bytes stay: 0 + 300 + 300 done. Its remaining 700
    // are gone: 1000 + 700 = 1700.
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.done_total(), 600u);
    EXPECT_EQ(table.remaining_total(), 1700u);
    // An unknown key must be ignored without touching the table.
    core->reset_task_progress("no such task");
    // Ended tasks leave the table with their amounts.
    for (const auto& key : {digest, upload, other})
        core->end_task(key, 2, std::nullopt);
    EXPECT_EQ(table.size(), 0u);
}

} // namespace
} // namespace velbox::core::detail::test
