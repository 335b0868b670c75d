/*
 * Checks a Boost.Iostreams filter that counts the bytes passing through and reports the count to a
 * callback: at the first byte, at intervals while it changes, and at the end. A background thread
 * runs the filter's io_service, so the reports are kept under a mutex, and tests use wait_for or
 * settle before they look at them. Tests about timing put the filter's timer on a clock they step
 * by hand; the others use an interval of 30 seconds, so that no periodic report is expected.
 */
#include "core/linux/progress_filter.h"

#include "linux_test_util.h"
#include "support/manual_clock.h"

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <gtest/gtest.h>

#include <condition_variable>

namespace io = boost::iostreams;
using velbox::core::detail::progress_filter;
namespace test = velbox::test;
// The filter with its timer on a clock the test steps.
using stepped_filter = velbox::core::detail::basic_progress_filter<test::manual_timer>;

namespace {

class ProgressFilterTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, so service and work exist before the
    // thread starts. Without work, run would return at once for lack of anything to do.
    ProgressFilterTest() : work(service), runner([this] { service.run(); }) {}
    ~ProgressFilterTest() override {
        // Has to come before the join: work keeps run going, so the thread would not end by
        // itself.
        service.stop();
        runner.join();
    }

    template <class Filter = progress_filter>
    Filter make(boost::posix_time::time_duration interval) {
        // The callback captures the fixture and may run on the service's thread, hence the lock.
        return Filter(
            [this](std::uint64_t n) {
                std::lock_guard<std::mutex> lock(mutex);
                reports.push_back(n);
                cv.notify_all();
            },
            interval, service);
    }

    // Gives up after 60 seconds and returns false instead of hanging. The predicate runs with the
    // mutex held, so it must not call snapshot, which locks it again.
    bool wait_for(const std::function<bool(const std::vector<std::uint64_t>&)>& pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return pred(reports); });
    }

    // Waits until everything posted so far (and already due) has run.
    void settle() {
        // One thread runs the service, so a handler posted now runs after those already queued. It
        // sets the flag and notifies under the lock, so this frame cannot end while the handler
        // still uses it.
        bool done = false;
        service.post([&] {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    }

    std::vector<std::uint64_t> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }

    boost::asio::io_service service;
    boost::asio::io_service::work work;
    std::thread runner;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::uint64_t> reports;
};

TEST_F(ProgressFilterTest, FirstByteThenFinalCount) {
    std::string sink;
    {
        // Leaving this scope closes the chain, and that brings the final count.
        io::filtering_ostream out;
        out.push(make(boost::posix_time::seconds(30)));
        out.push(io::back_inserter(sink));
        const std::string block = test::pattern(16384);
        for (int i = 0; i < 64; ++i)
            out.write(block.data(), block.size());
        out.flush();
    }
    // Waits for the two expected reports, then settles so that a surplus third one would be seen.
    ASSERT_TRUE(wait_for([](auto& r) { return r.size() >= 2; }));
    settle();
    // The first report carries 0, not the size of the first write; the last is 64 * 16384.
    EXPECT_EQ(snapshot(), (std::vector<std::uint64_t>{0, 1048576}));
    EXPECT_EQ(sink.size(), 1048576u);
}

TEST_F(ProgressFilterTest, PeriodicReportsOnlyWhenTheCountChanged) {
    test::manual_clock clock;
    // Put in place before the filter, and with it the filter's timer, is created.
    test::manual_timer::use on(clock);
    const auto interval = boost::posix_time::milliseconds(20);
    io::filtering_ostream out;
    std::string sink;
    out.push(make<stepped_filter>(interval));
    out.push(io::back_inserter(sink));
    for (int i = 1; i <= 3; ++i) {
        out.write("0123456789", 10);
        out.flush();
        settle(); // the report of the first byte comes at once
        // Nothing before the interval has passed, the new count once it has.
        clock.advance(interval - boost::posix_time::microseconds(1));
        const auto early = snapshot();
        // Completes the 20 ms. In the first round the reports go from 0 alone to 0 and 10.
        clock.advance(boost::posix_time::microseconds(1));
        EXPECT_EQ(snapshot().size(), early.size() + 1) << i;
        EXPECT_EQ(snapshot().back(), 10u * i);
    }
    // A stall: the timer keeps firing but nothing new is reported.
    clock.advance(interval * 10);
    EXPECT_EQ(snapshot(), (std::vector<std::uint64_t>{0, 10, 20, 30}))
        << "the first byte at once, then only counts that changed";
}

TEST_F(ProgressFilterTest, NoBytesNoReports) {
    test::manual_clock clock;
    test::manual_timer::use on(clock);
    {
        io::filtering_ostream out;
        std::string sink;
        out.push(make<stepped_filter>(boost::posix_time::milliseconds(1)));
        out.push(io::back_inserter(sink));
        // A thousand intervals without a byte must stay silent, and so must the close that
        // follows.
        clock.advance(boost::posix_time::seconds(1));
    }
    clock.advance(boost::posix_time::seconds(1));
    settle();
    EXPECT_TRUE(snapshot().empty());
}

TEST_F(ProgressFilterTest, InputToTheEndAndCopiesShareOneCount) {
    const std::string a = test::pattern(1000), b = test::pattern(500);
    {
        // Each push takes a copy, and the copies add to the same count.
        auto filter = make(boost::posix_time::seconds(30));
        io::filtering_istream in1, in2;
        in1.push(filter);
        in1.push(io::array_source(a.data(), a.size()));
        in2.push(filter);
        in2.push(io::array_source(b.data(), b.size()));
        std::string r1((std::istreambuf_iterator<char>(in1)), std::istreambuf_iterator<char>());
        std::string r2((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
        EXPECT_EQ(r1, a);
        EXPECT_EQ(r2, b);
    }
    ASSERT_TRUE(wait_for([](auto& r) { return r.size() >= 2; }));
    settle();
    // One final report of 1000 + 500, not one for each stream.
    EXPECT_EQ(snapshot(), (std::vector<std::uint64_t>{0, 1500}));
}

} // namespace
