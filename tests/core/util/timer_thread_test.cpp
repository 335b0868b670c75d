#include "core/util/timer_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using velbox::util::timer_thread;

namespace {

// What the callbacks saw, in the order they ran.
struct journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> names;
    std::vector<int> codes;
    std::vector<std::thread::id> threads;

    timer_thread::callback record(std::string name) {
        return [this, name](const boost::system::error_code& ec) {
            std::lock_guard<std::mutex> lock(mutex);
            names.push_back(name);
            codes.push_back(ec.value());
            threads.push_back(std::this_thread::get_id());
            changed.notify_all();
        };
    }

    bool wait_for_count(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return names.size() >= n; });
    }
};

} // namespace

TEST(timer_thread, destruction_cancels_pending_callbacks_in_deadline_order) {
    journal j;
    {
        timer_thread timers;
        timers.add(3h, j.record("three"));
        timers.add(1h, j.record("one"));
        timers.add(2h, j.record("two"));
        timers.add(1h, j.record("one again"));
    }
    // All ran before the destructor returned, each once, with ECANCELED.
    std::vector<std::string> expected{"one", "one again", "two", "three"};
    EXPECT_EQ(j.names, expected);
    EXPECT_EQ(j.codes, (std::vector<int>{125, 125, 125, 125}));
}

// Many adds in a row share their microsecond deadline: equal deadlines keep
// the order of adding.
TEST(timer_thread, equal_deadlines_keep_the_order_of_adding) {
    std::vector<int> order;
    {
        timer_thread timers;
        for (int i = 0; i < 2000; ++i)
            timers.add(1h, [&order, i](const boost::system::error_code&) { order.push_back(i); });
    }
    ASSERT_EQ(order.size(), 2000u);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(order[i], i);
}

TEST(timer_thread, zero_delay_runs_on_the_worker_with_success) {
    journal j;
    timer_thread timers;
    timers.add(0us, j.record("now"));
    ASSERT_TRUE(j.wait_for_count(1));
    std::lock_guard<std::mutex> lock(j.mutex);
    EXPECT_EQ(j.codes[0], 0);
    EXPECT_NE(j.threads[0], std::this_thread::get_id());
}

TEST(timer_thread, earlier_deadline_wakes_the_worker_and_runs_first) {
    journal j;
    auto timers = std::make_unique<timer_thread>();
    timers->add(1h, j.record("late"));
    // The worker is now waiting for the hour; a short callback must wake it.
    std::this_thread::sleep_for(10ms);
    timers->add(1ms, j.record("soon"));
    ASSERT_TRUE(j.wait_for_count(1));
    timers.reset();
    EXPECT_EQ(j.names, (std::vector<std::string>{"soon", "late"}));
    EXPECT_EQ(j.codes, (std::vector<int>{0, 125}));
}

TEST(timer_thread, a_callback_added_by_a_callback_runs_after_its_pass) {
    journal j;
    timer_thread timers;
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool open = false, blocked = false;
    // Hold the worker so that the next callbacks are collected together.
    timers.add(0us, [&](const boost::system::error_code&) {
        std::unique_lock<std::mutex> lock(gate_mutex);
        blocked = true;
        gate.notify_all();
        gate.wait(lock, [&] { return open; });
    });
    {
        std::unique_lock<std::mutex> lock(gate_mutex);
        ASSERT_TRUE(gate.wait_for(lock, 60s, [&] { return blocked; }));
    }
    auto record_b = j.record("b");
    timers.add(0us, [&, record_b](const boost::system::error_code& ec) {
        record_b(ec);
        timers.add(0us, j.record("added by b"));
    });
    timers.add(0us, j.record("c"));
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        open = true;
        gate.notify_all();
    }
    ASSERT_TRUE(j.wait_for_count(3));
    std::lock_guard<std::mutex> lock(j.mutex);
    EXPECT_EQ(j.names, (std::vector<std::string>{"b", "c", "added by b"}));
}

TEST(timer_thread, an_empty_callback_ends_the_process_as_an_empty_function_call) {
    // Whether the worker reaches it as due or as cancelled by the destructor,
    // calling it throws on the worker, and nothing catches it there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            timer_thread timers;
            timers.add(0us, timer_thread::callback());
        },
        "call to empty boost::function");
}
