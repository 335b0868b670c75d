#include "core/util/posted_call.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using velbox::core::posted_call;
using velbox::util::thread_pool;

namespace {

using velbox::test::eventually;

} // namespace

TEST(posted_call, signal_before_wait_returns_at_once) {
    posted_call call;
    call.signal();
    EXPECT_EQ(call.wait(), 1);
}

TEST(posted_call, wait_returns_after_a_signal_from_another_thread) {
    posted_call call;
    std::atomic<bool> waiting{false};
    std::thread signaller([&] {
        while (!waiting)
            std::this_thread::yield();
        call.signal(5);
    });
    waiting = true;
    EXPECT_EQ(call.wait(), 5);
    signaller.join();
}

// The owner destroys the signal right after its wait, while the signalling
// thread may still be inside signal().
TEST(posted_call, may_be_destroyed_as_soon_as_the_wait_returns) {
    for (int i = 0; i < 200; ++i) {
        auto call = std::make_unique<posted_call>();
        std::thread signaller([raw = call.get()] { raw->signal(); });
        EXPECT_EQ(call->wait(), 1);
        call.reset();
        signaller.join();
    }
}

// One signal releases every waiter, also one that comes after the signal.
TEST(posted_call, one_signal_releases_every_waiter) {
    posted_call call;
    std::atomic<int> returned{0};
    std::thread first([&] {
        call.wait();
        ++returned;
    });
    std::thread second([&] {
        call.wait();
        ++returned;
    });
    call.signal(4);
    const bool all = eventually([&] { return returned.load() == 2; }, std::chrono::seconds(20));
    if (!all)
        call.signal(); // let a stuck waiter go so that the threads can be joined
    first.join();
    second.join();
    EXPECT_TRUE(all);
    EXPECT_EQ(call.wait(), 4);
}

// A pool thread that waits for a completion posted to its own pool lets the
// pool start the thread that runs the completion.
TEST(posted_call, waiting_pool_thread_lets_its_completion_run) {
    thread_pool pool;
    pool.reserve_one();
    posted_call call;
    std::atomic<int> seen{-1};
    pool.get_io_service().post([&] {
        pool.get_io_service().post([&] { call.signal(3); });
        seen = call.wait();
    });
    ASSERT_TRUE(eventually([&] { return seen.load() == 3; }));
    EXPECT_EQ(pool.thread_count(), 2u);
    EXPECT_EQ(pool.blocked_count(), 0u);
}
