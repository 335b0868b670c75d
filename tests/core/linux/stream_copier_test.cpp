/*
 * Drives stream_copier over in-memory streams and checks the sizes it asks for, the bytes it
 * writes and the result it reports. A test starts a copy with a handler from record(), which
 * stores the result in a copy_outcome, and then runs the io_service on its own thread, so a cancel
 * or a destruction placed before the run comes ahead of the first step. Two custom stream buffers
 * supply the failing input and the output that accepts too little. Streams and outcomes are
 * declared so that they outlive the run, since handlers and copies refer to them.
 */
#include "core/linux/stream_copier.h"

#include "linux_test_util.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <istream>
#include <optional>
#include <ostream>
#include <sstream>

using namespace velbox;
using boost::system::error_code;
using core::stream_copier;

namespace {

// An input whose bulk reads are recorded; it can fail after a number of bytes.
class recording_in : public std::stringbuf {
public:
    // The default is the largest size_t, a count these inputs cannot reach, so without it the
    // input does not fail.
    explicit recording_in(const std::string& s, std::size_t fail_after = ~std::size_t(0))
        : std::stringbuf(s), fail_after_(fail_after) {}
    std::vector<std::streamsize> asks;
    bool bare = false; // throws the code itself rather than a system_error

protected:
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        // Recorded before the failure check, so an ask that throws is listed too.
        asks.push_back(n);
        const error_code failure(EIO, boost::system::generic_category());
        if (given_ >= fail_after_ && bare)
            throw failure;
        if (given_ >= fail_after_)
            throw boost::system::system_error(failure);
        auto k = std::stringbuf::xsgetn(s, n);
        given_ += static_cast<std::size_t>(k);
        return k;
    }

private:
    std::size_t fail_after_;
    std::size_t given_ = 0;
};

// An output that takes at most `cap` bytes per bulk write.
class limited_out : public std::stringbuf {
public:
    explicit limited_out(std::streamsize cap) : cap_(cap) {}

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // A count below n makes std::ostream::write set badbit, which is how the short write
        // becomes visible to the caller.
        return std::stringbuf::xsputn(s, std::min(n, cap_));
    }

private:
    std::streamsize cap_;
};

struct copy_outcome {
    // Stays empty until the handler has run, which keeps "no result yet" apart from success.
    std::optional<error_code> ec;
    std::uint64_t total = 0;
    int calls = 0;
};

// The handler holds a reference, so the outcome must live until the io_service has run it.
// Counting the calls reveals a second completion, which the stored values alone would hide.
auto record(copy_outcome& o) {
    return [&o](const error_code& ec, std::uint64_t total) {
        o.ec = ec;
        o.total = total;
        ++o.calls;
    };
}

// A block shorter than the ask ends the copy: 40000 bytes come as 16384, 16384 and 7232, three
// asks. Exactly 16384 bytes need a second ask, which returns nothing, because a full block does
// not show the end. A limit shrinks the last ask, as in 20000 - 16384 = 3616, and reaching it
// stops the copy without another one.
TEST(StreamCopier, CopiesInStepsUpToTheLimit) {
    const auto all = stream_copier::no_limit;
    struct {
        std::size_t size;
        std::uint64_t limit;
        std::uint64_t total;
        std::vector<std::streamsize> asks;
    } cases[] = {
        {0, all, 0, {16384}},
        {16384, all, 16384, {16384, 16384}},
        {40000, all, 40000, {16384, 16384, 16384}},
        {40000, 1000, 1000, {1000}},
        {40000, 0, 0, {0}},
        {40000, 32768, 32768, {16384, 16384}},
        {40000, 20000, 20000, {16384, 3616}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, limit " << c.limit);
        boost::asio::io_service io;
        const std::string data = test::pattern(c.size);
        recording_in inbuf(data);
        std::istream in(&inbuf);
        std::ostringstream out;
        stream_copier copier(io);
        copy_outcome o;
        copier.async_copy(out, in, c.limit, record(o));
        EXPECT_EQ(o.calls, 0) << "never called inline";
        io.run();
        EXPECT_EQ(o.calls, 1);
        EXPECT_FALSE(*o.ec);
        EXPECT_EQ(o.total, c.total);
        EXPECT_EQ(out.str(), data.substr(0, c.total));
        EXPECT_EQ(inbuf.asks, c.asks);
    }
}

TEST(StreamCopier, CancelBeforeFirstStepAborts) {
    boost::asio::io_service io;
    std::istringstream in(test::pattern(1000));
    std::ostringstream out;
    stream_copier copier(io);
    copy_outcome o;
    copier.async_copy(out, in, record(o));
    copier.cancel();
    io.run();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(*o.ec, boost::asio::error::operation_aborted);
    EXPECT_EQ(o.ec->category(), boost::system::system_category());
    EXPECT_EQ(o.total, 0u);
    EXPECT_EQ(out.str(), "");
}

TEST(StreamCopier, NewCopyDropsTheRunningOne) {
    boost::asio::io_service io;
    std::istringstream in1(test::pattern(100000, 1)), in2(test::pattern(20000, 2));
    std::ostringstream out1, out2;
    stream_copier copier(io);
    copy_outcome o1, o2;
    copier.async_copy(out1, in1, record(o1));
    io.run_one(); // first step done, the second is queued
    // Started from outside any handler, while the queued step of the first copy still refers to
    // in1 and out1.
    copier.async_copy(out2, in2, record(o2));
    io.run();
    EXPECT_EQ(o1.calls, 1);
    EXPECT_EQ(*o1.ec, boost::asio::error::operation_aborted);
    // The aborted copy reports 0 even though its first step has already run.
    EXPECT_EQ(o1.total, 0u);
    EXPECT_EQ(o2.calls, 1);
    EXPECT_FALSE(*o2.ec);
    EXPECT_EQ(out2.str(), test::pattern(20000, 2));
}

TEST(StreamCopier, DestroyedCopierStillCompletesOnce) {
    boost::asio::io_service io;
    std::istringstream in(test::pattern(1000));
    std::ostringstream out;
    copy_outcome o;
    {
        stream_copier copier(io);
        copier.async_copy(out, in, record(o));
    }
    io.run();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(*o.ec, boost::asio::error::operation_aborted);
}

TEST(StreamCopier, ThrownErrorCodeEndsTheCopy) {
    // As a system_error or as the code itself: the code is the copy's result.
    for (const bool bare : {false, true}) {
        SCOPED_TRACE(bare);
        boost::asio::io_service io;
        // The first ask delivers 16384 bytes and reaches the threshold, so the second one throws.
        recording_in inbuf(test::pattern(50000), 16384);
        inbuf.bare = bare;
        std::istream in(&inbuf);
        std::ostringstream out;
        stream_copier copier(io);
        copy_outcome o;
        copier.async_copy(out, in, record(o));
        io.run();
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(*o.ec, error_code(EIO, boost::system::generic_category()));
        EXPECT_EQ(o.total, 16384u);
    }
}

TEST(StreamCopier, ShortWriteIsAnError) {
    boost::asio::io_service io;
    std::istringstream in(test::pattern(1000));
    limited_out outbuf(600);
    std::ostream out(&outbuf);
    stream_copier copier(io);
    copy_outcome o;
    copier.async_copy(out, in, record(o));
    io.run();
    EXPECT_EQ(o.calls, 1);
    // Only the presence of an error is required here, not a particular code; the total still
    // counts the 600 bytes that were taken.
    EXPECT_TRUE(*o.ec);
    EXPECT_EQ(o.total, 600u);
}

} // namespace
