#include "core/util/cpu_load_limiter.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using velbox::util::cpu_load_limiter;
using velbox::util::timer_thread;

namespace {

using velbox::test::eventually;

// A single-processor machine, as the limiter sees it: the system reports
// one processor online.
class one_processor : public testing::Test {
protected:
    static std::size_t one() { return 1; }
};

// Holds the timer thread, once the limiter is in a pause, inside a callback
// until opened, so that the end of that pause cannot run in the meantime. The
// callback looks again every millisecond until the pause has begun.
class timer_hold {
public:
    void start_in_pause(timer_thread& timers, const cpu_load_limiter& limiter) {
        timers_ = &timers;
        limiter_ = &limiter;
        timers.add(0us, [this](const boost::system::error_code& ec) { poll(ec); });
    }
    // Holds the timer thread at once, so that no slot can end until opened.
    void start_now(timer_thread& timers) {
        timers_ = &timers;
        timers.add(0us, [this](const boost::system::error_code& ec) { poll(ec); });
    }
    bool wait_held() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 60s, [this] { return held_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    void poll(const boost::system::error_code& ec) {
        if (ec)
            return;
        if (limiter_ && !limiter_->state().paused) {
            timers_->add(1ms, [this](const boost::system::error_code& e) { poll(e); });
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }

    timer_thread* timers_ = nullptr;
    const cpu_load_limiter* limiter_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, open_ = false;
};

} // namespace

TEST_F(one_processor, load_sets_the_run_and_pause_slots) {
    const struct {
        double share;
        std::uint64_t run, pause;
    } cases[] = {
        {0.25, 50, 150},
        {0.5, 100, 100},
        {1.0, 200, 0},
        {1.5, 200, 0},
        {0.0, 0, 200},
        {-1.0, 0, 200},
        {std::numeric_limits<double>::quiet_NaN(), 0, 200},
        {0.333, 66, 134},
    };
    timer_thread timers;
    cpu_load_limiter limiter(timers, one);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.share);
        limiter.set_load(c.share);
        auto s = limiter.state();
        EXPECT_FALSE(s.unlimited);
        EXPECT_EQ(s.run_ms, c.run);
        EXPECT_EQ(s.pause_ms, c.pause);
    }
}

TEST(cpu_load_limiter, switches_off_when_the_system_has_several_processors_online) {
    const struct {
        std::size_t (*online)();
        bool unlimited;
    } cases[] = {
        {[]() -> std::size_t { return 0; }, false},
        {[]() -> std::size_t { return 1; }, false},
        {[]() -> std::size_t { return 2; }, true},
        {[]() -> std::size_t { return 64; }, true},
    };
    timer_thread timers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.online());
        cpu_load_limiter limiter(timers, c.online);
        limiter.set_load(0.25);
        limiter.yield(); // the first call of a cycle never waits
        auto s = limiter.state();
        EXPECT_EQ(s.unlimited, c.unlimited);
        EXPECT_EQ(s.active, !c.unlimited);
        EXPECT_EQ(s.calls, c.unlimited ? 0u : 1u);
        EXPECT_EQ(s.run_ms, c.unlimited ? 0u : 50u);
    }
}

TEST(cpu_load_limiter, a_process_confined_to_one_processor_still_counts_the_online_ones) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 2)
        GTEST_SKIP() << "needs more than one processor online";
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(velbox::util::detail::online_processor_count(), static_cast<std::size_t>(online));
    {
        timer_thread timers;
        cpu_load_limiter limiter(timers);
        limiter.set_load(0.25);
        EXPECT_TRUE(limiter.state().unlimited);
    }
    sched_setaffinity(0, sizeof(saved), &saved);
}

TEST_F(one_processor, every_37th_call_during_a_pause_waits_for_its_end) {
    timer_hold hold; // outlives the timer thread that runs its callback
    timer_thread timers;
    cpu_load_limiter limiter(timers, one);
    limiter.set_load(0.25);

    limiter.yield(); // starts the run slot: its end is due in 50 ms
    EXPECT_TRUE(limiter.state().active);
    hold.start_in_pause(timers, limiter);
    ASSERT_TRUE(hold.wait_held());
    ASSERT_TRUE(limiter.state().paused);

    // Calls 2 to 36 of the slot return during the pause.
    std::atomic<bool> done{false};
    std::thread quick([&] {
        for (int i = 2; i <= 36; ++i)
            limiter.yield();
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    quick.join();
    EXPECT_EQ(limiter.state().calls, 36u);
    EXPECT_EQ(limiter.state().waiters, 0u);

    // The 37th waits until the pause ends.
    std::atomic<bool> returned{false};
    std::thread slow([&] {
        limiter.yield();
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return limiter.state().waiters == 1; }));
    EXPECT_FALSE(returned);
    hold.open();
    ASSERT_TRUE(eventually([&] { return returned.load(); }));
    slow.join();
    auto s = limiter.state();
    EXPECT_EQ(s.waiters, 0u);
    EXPECT_EQ(s.calls, 0u); // the pause's end starts a new run slot
}

TEST_F(one_processor, a_run_slot_without_calls_ends_the_cycle) {
    timer_hold hold; // outlives the timer thread that runs its callback
    timer_thread timers;
    cpu_load_limiter limiter(timers, one);
    limiter.set_load(0.25);
    limiter.yield();
    EXPECT_TRUE(limiter.state().active);
    // Run, pause, then a run slot with no call: the limiter goes idle.
    ASSERT_TRUE(eventually([&] { return !limiter.state().active; }));
    EXPECT_FALSE(limiter.state().paused);

    // With the timer thread held, the new run slot cannot end while we look.
    hold.start_now(timers);
    ASSERT_TRUE(hold.wait_held());
    limiter.yield();
    auto s = limiter.state();
    EXPECT_TRUE(s.active);
    EXPECT_FALSE(s.paused);
    EXPECT_EQ(s.calls, 1u);
    hold.open();
}

TEST_F(one_processor, destroying_the_limiter_releases_a_waiting_worker) {
    timer_hold hold; // outlives the timer thread that runs its callback
    timer_thread timers;
    auto limiter = std::make_unique<cpu_load_limiter>(timers, one);
    limiter->set_load(0.25);
    limiter->yield();
    hold.start_in_pause(timers, *limiter);
    ASSERT_TRUE(hold.wait_held());
    ASSERT_TRUE(limiter->state().paused);

    cpu_load_limiter* raw = limiter.get();
    for (int i = 2; i <= 36; ++i)
        raw->yield();
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        raw->yield();
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return raw->state().waiters == 1; }));
    // The pause cannot end while the timer is held: only the destruction
    // can release the worker.
    limiter.reset();
    EXPECT_TRUE(eventually([&] { return returned.load(); }));
    worker.join();
    hold.open();
}
