#include "src/power_monitoring.h"

#include "suspend_clock.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace velbox {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;

// The monitor ticks every 5 ms on a clock that the test moves.
class PowerMonitor : public ::testing::Test {
protected:
    void suspend(boost::posix_time::time_duration d) { clock_.suspend(d); }
    void advance(boost::posix_time::time_duration d) { clock_.advance(d); }
    void let_it_tick() { ASSERT_TRUE(clock_.let_it_tick()); }

    test::suspend_clock clock_;
    std::atomic<int> resumes_{0};
    power_monitoring monitor_{[this] { return clock_.now(); }, milliseconds(5)};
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
