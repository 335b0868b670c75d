#include "core/util/thread_pool.h"
#include "support/eventually.h"

#include <gtest/gtest.h>
#include <memory>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace velbox::util;

namespace {

// Waits for a condition with a generous limit; the suite also runs under sanitizers.
using velbox::test::eventually;

// A gate that handlers block on until the test opens it.
class gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        condition_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool open_ = false;
};

} // namespace

struct growth_case {
    std::uint64_t n, r, b;
    bool grows;
};

// Counts are those after the reservation's increment; 4 processors.
TEST(thread_pool_growth, reservations_stop_at_the_processor_count_unless_all_block) {
    const growth_case cases[] = {
        {0, 1, 0, true},                     // first reservation of a new pool
        {3, 4, 0, true},                     // fourth
        {4, 5, 0, false},                    // the fifth stays at the processor count
        {4, 5, 4, true},                     // unless every thread is blocked
        {4, 10, 3, false}, {4, 4, 0, false}, // enough threads for the reservations
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " r=" << c.r << " b=" << c.b);
        EXPECT_EQ(detail::grows_on_reserve(c.n, c.r, c.b, 4), c.grows);
    }
}

// Counts are those after the blocking scope's increment.
TEST(thread_pool_growth, blocking_scopes_keep_one_thread_free_for_reservations) {
    const growth_case cases[] = {
        {4, 10, 1, false},                   // n = 4, r = 10: the first three scopes start nothing
        {4, 10, 3, false}, {4, 10, 4, true}, // the fourth starts a fifth thread
        {1, 0, 1, false},                    // one thread, nothing reserved
        {1, 1, 1, true},                     // one reserved thread keeps a spare
        {16, 1, 16, true},                   // regardless of the processor count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " r=" << c.r << " b=" << c.b);
        EXPECT_EQ(detail::grows_on_blocking(c.n, c.r, c.b), c.grows);
    }
}

TEST(thread_pool_growth, physical_cores_halve_with_hyperthreading_and_stay_positive) {
    EXPECT_EQ(detail::physical_cores_for(8, true), 4u);
    EXPECT_EQ(detail::physical_cores_for(8, false), 8u);
    EXPECT_EQ(detail::physical_cores_for(1, true), 1u);
    EXPECT_EQ(detail::physical_cores_for(0, false), 1u);
    EXPECT_GE(physical_core_count(), 1u);
    EXPECT_GE(online_processor_count(), 1u);
}

TEST(thread_pool, reservations_grow_up_to_the_online_processor_count) {
    thread_pool pool;
    EXPECT_EQ(pool.thread_count(), 0u);
    pool.reserve_one();
    EXPECT_EQ(pool.thread_count(), 1u);

    const std::size_t cpus = online_processor_count();
    for (std::size_t i = 1; i < cpus + 2; ++i)
        pool.reserve_one();
    EXPECT_EQ(pool.reserved_count(), cpus + 2);
    EXPECT_EQ(pool.thread_count(), cpus);

    // Releases never stop a thread, and an unmatched release is ignored.
    for (std::size_t i = 0; i < cpus + 5; ++i)
        pool.release_one();
    EXPECT_EQ(pool.reserved_count(), 0u);
    EXPECT_EQ(pool.thread_count(), cpus);
}

TEST(thread_pool, pool_threads_run_the_io_service_and_know_their_pool) {
    thread_pool pool;
    pool.reserve_one();
    EXPECT_EQ(thread_pool::find_current(), nullptr);

    std::mutex m;
    bool ran = false, found = false;
    std::thread::id worker;
    pool.get_io_service().post([&] {
        bool mine = thread_pool::find_current() != nullptr;
        std::lock_guard<std::mutex> lock(m);
        found = mine;
        worker = std::this_thread::get_id();
        ran = true;
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return ran;
    }));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_TRUE(found);
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(thread_pool, blocked_handlers_each_get_a_spare_thread) {
    thread_pool pool;
    pool.reserve_one();
    gate g;
    const int blockers = 5;
    // Each handler blocks; only a thread added for the previous blocking
    // scope can run the next one, so all five block at once only if the pool
    // grows by one thread per scope.
    for (int i = 0; i < blockers; ++i)
        pool.get_io_service().post([&g] {
            blocking_scope scope;
            g.wait();
        });
    ASSERT_TRUE(eventually([&] { return pool.blocked_count() == blockers; }));
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(blockers + 1));

    // The spare thread still serves new work while the others block.
    std::mutex m;
    bool ran = false;
    pool.get_io_service().post([&] {
        std::lock_guard<std::mutex> lock(m);
        ran = true;
    });
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return ran;
    }));

    g.open();
    ASSERT_TRUE(eventually([&] { return pool.blocked_count() == 0; }));
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(blockers + 1));
}

TEST(thread_pool, blocking_without_reservation_keeps_no_spare_thread) {
    thread_pool pool;
    pool.add_thread();
    EXPECT_EQ(pool.thread_count(), 1u);
    EXPECT_EQ(pool.reserved_count(), 0u);

    gate g;
    pool.get_io_service().post([&g] {
        blocking_scope scope;
        g.wait();
    });
    ASSERT_TRUE(eventually([&] { return pool.blocked_count() == 1; }));
    EXPECT_EQ(pool.thread_count(), 1u);
    g.open();
    ASSERT_TRUE(eventually([&] { return pool.blocked_count() == 0; }));
}

TEST(thread_pool, blocking_scope_off_the_pool_changes_nothing) {
    thread_pool pool;
    pool.reserve_one();
    {
        blocking_scope scope;
        EXPECT_EQ(pool.blocked_count(), 0u);
        EXPECT_EQ(pool.thread_count(), 1u);
    }
    EXPECT_EQ(pool.blocked_count(), 0u);
}

namespace {

struct io_thing {
    io_thing(boost::asio::io_service& io, int v, bool fail) : service(&io), value(v) {
        if (fail)
            throw std::runtime_error("construction failed");
    }
    boost::asio::io_service* service;
    int value;
};

} // namespace

TEST(pool_io_object, reserves_while_it_lives) {
    thread_pool pool;
    pool.reserve_one();
    std::shared_ptr<io_thing> held = make_pool_io_object<io_thing, 2>(pool, 42, false);
    EXPECT_EQ(pool.reserved_count(), 3u);
    EXPECT_EQ(held->service, &pool.get_io_service());
    EXPECT_EQ(held->value, 42);

    std::shared_ptr<io_thing> copy = held;
    held.reset();
    EXPECT_EQ(pool.reserved_count(), 3u);
    copy.reset();
    EXPECT_EQ(pool.reserved_count(), 1u);
}

TEST(pool_io_object, failed_construction_gives_the_reservations_back) {
    thread_pool pool;
    pool.reserve_one();
    EXPECT_THROW((make_pool_io_object<io_thing, 2>(pool, 1, true)), std::runtime_error);
    EXPECT_EQ(pool.reserved_count(), 1u);
    EXPECT_THROW((pool_io_object<io_thing, 1>(pool, 1, true)), std::runtime_error);
    EXPECT_EQ(pool.reserved_count(), 1u);
}

// An I/O object is often released by the last handler that held it, after
// the handle it was made from is gone.
TEST(pool_io_object, outlives_the_handle_it_was_made_from) {
    thread_pool watcher;
    std::shared_ptr<io_thing> held;
    {
        auto handle = std::make_unique<thread_pool>(watcher);
        held = make_pool_io_object<io_thing, 2>(*handle, 7, false);
    }
    EXPECT_EQ(watcher.reserved_count(), 2u);
    held.reset();
    EXPECT_EQ(watcher.reserved_count(), 0u);
}
