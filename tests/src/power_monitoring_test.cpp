#include "src/power_monitoring.h"

#include "channel_test_util.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace velbox {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;

// A wall clock that the test moves; the monitor ticks every 5 ms. A tick
// reads the clock twice (for the gap, then for the next tick's start) after
// the one reading at construction, so an odd count of readings so far means
// the monitor is between ticks.
class PowerMonitor : public ::testing::Test {
protected:
    boost::posix_time::ptime now() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reads_ % 2 == 1) {
            now_ += asleep_;
            asleep_ = {};
        }
        ++reads_;
        return now_;
    }
    // A suspend: the clock moves between two ticks. Moving it inside a tick,
    // between its two readings, would hide the gap from the monitor.
    void suspend(boost::posix_time::time_duration d) {
        std::lock_guard<std::mutex> lock(mutex_);
        asleep_ += d;
    }
    // Time passing at once, as within the callback.
    void advance(boost::posix_time::time_duration d) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += d;
    }
    // Waits until the monitor has read the clock a few more times.
    void let_it_tick() {
        const std::uint64_t from = reads();
        ASSERT_TRUE(test::eventually([&] { return reads() > from + 4; }));
    }
    std::uint64_t reads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }

    std::mutex mutex_;
    boost::posix_time::ptime now_ = boost::posix_time::time_from_string("2026-01-01 10:00:00");
    std::uint64_t reads_ = 0;
    boost::posix_time::time_duration asleep_;
    std::atomic<int> resumes_{0};
    power_monitoring monitor_{[this] { return now(); }, milliseconds(5)};
};

TEST_F(PowerMonitor, AGapOfMoreThanSevenSecondsIsOneResume) {
    monitor_.set_callback([this] { ++resumes_; });
    suspend(seconds(7));
    let_it_tick();
    EXPECT_EQ(resumes_, 0);
    suspend(seconds(8));
    let_it_tick();
    EXPECT_EQ(resumes_, 1);
    suspend(seconds(-3600)); // set back
    let_it_tick();
    EXPECT_EQ(resumes_, 1);
}

TEST_F(PowerMonitor, NothingWithoutACallbackAndTheCallbacksOwnTimeIsNoGap) {
    suspend(seconds(60));
    let_it_tick();
    // The clock jumped while no callback was set: only the tick moved on.
    monitor_.set_callback([this] {
        ++resumes_;
        advance(seconds(30)); // a long restart in the callback
    });
    let_it_tick();
    EXPECT_EQ(resumes_, 0);
    suspend(seconds(9));
    let_it_tick();
    EXPECT_EQ(resumes_, 1);
}

TEST(PowerMonitorLife, DestroyedWhileATickIsPendingReturnsPromptly) {
    std::atomic<int> calls{0};
    {
        power_monitoring m(power_monitoring::wall_clock, seconds(3600));
        m.set_callback([&] { ++calls; });
    }
    EXPECT_EQ(calls, 0);
}

} // namespace
} // namespace velbox
