/*
 * Drives file_writer through its asynchronous writes, truncation and close, on real files and on a
 * device that is always full. A test hands the writer a small source object with a read method and
 * a handler that fills an outcome, then runs the I/O service until the outcome is in. The writer
 * pulls blocks from the source while the service runs, so source and outcome have to live until
 * the handler has been called. Several tests close the writer before reading the file back,
 * because the last bytes may still sit in its buffer.
 */
#include "core/linux/file_writer.h"

#include "core/util/free_space_monitor.h"
#include "file_io_fixture.h"
#include "linux_test_util.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <optional>
#include <sys/resource.h>

using namespace velbox;
using boost::system::error_code;
using core::file_writer;

namespace {

// Hands out its data and records how much each read asked for.
struct recording_source {
    explicit recording_source(std::string d = {}) : data(std::move(d)) {}
    std::string data;
    std::size_t pos = 0;
    std::vector<std::size_t> asked;

    std::int64_t read(char* p, std::size_t n) {
        asked.push_back(n);
        // pos never passes data.size(), so the subtraction cannot wrap around.
        n = std::min(n, data.size() - pos);
        std::memcpy(p, data.data() + pos, n);
        pos += n;
        // -1 marks the end of the data. A request for 0 bytes gives -1 as well, which is what ends
        // the bounded write further down.
        return n ? static_cast<std::int64_t>(n) : -1;
    }
};

using test::outcome;

using FileWriterTest = test::file_io_test;

TEST_F(FileWriterTest, MissingFileIsCreatedEvenWithoutData) {
    file_writer writer(io, dir / "new", 16384);
    recording_source empty;
    outcome o;
    writer.async_write(empty, 0, on_done(o));
    wait(o);
    EXPECT_FALSE(*o.ec);
    EXPECT_EQ(o.n, 0u);
    EXPECT_TRUE(boost::filesystem::exists(dir / "new"));
    EXPECT_EQ(test::read_file(dir / "new"), "");
}

TEST_F(FileWriterTest, WritingNeverTruncates) {
    const std::string old = test::pattern(100, 3);
    test::write_file(dir / "f", old);
    {
        // The writer lives in a block of its own so that it is gone, and its buffered bytes are in
        // the file, before the file is read back.
        file_writer writer(io, dir / "f", 16384);
        recording_source src{"0123456789"};
        outcome o;
        writer.async_write(src, 0, on_done(o));
        wait(o);
        EXPECT_EQ(o.n, 10u);
    }
    EXPECT_EQ(test::read_file(dir / "f"), "0123456789" + old.substr(10));
}

TEST_F(FileWriterTest, BufferCadenceOfBoundedAndWholeWrites) {
    const std::string data = test::pattern(40000);
    file_writer writer(io, dir / "f", 16384);
    recording_source bounded{data};
    outcome o;
    // The first number limits how many bytes are taken, the second is the offset in the file.
    writer.async_write(bounded, 20000, 0, on_done(o));
    wait(o);
    EXPECT_FALSE(*o.ec);
    EXPECT_EQ(o.n, 20000u);
    // 20000 splits into one full buffer of 16384 and the 3616 left under the limit; the last
    // request is for 0 bytes although the source has more.
    EXPECT_EQ(bounded.asked, (std::vector<std::size_t>{16384, 3616, 0}));

    // Drops the records of the bounded write, so that the comparison below sees the second write
    // alone.
    clear_records();
    recording_source whole{data};
    outcome o2;
    writer.async_write(whole, 0, on_done(o2));
    wait(o2);
    EXPECT_EQ(o2.n, 40000u);
    writer.close();
    EXPECT_EQ(records(), (std::vector<test::io_record>{
                             {'w', 0, 16384}, {'w', 16384, 16384}, {'w', 32768, 7232}}));
    EXPECT_EQ(test::read_file(dir / "f"), data);
}

TEST_F(FileWriterTest, EachBlockIsTakenOnceThePreviousOneIsInTheFile) {
    // The source sees, at each read, how many writes reached the file: one
    // block at a time means read k comes after write k - 1.
    struct observed_source {
        std::string data;
        std::function<std::size_t()> writes_so_far;
        std::size_t pos = 0;
        std::vector<std::size_t> seen;
        std::int64_t read(char* p, std::size_t n) {
            // Noted before any data is handed over, so the number tells how many blocks were in
            // the file when this one was asked for.
            seen.push_back(writes_so_far());
            n = std::min(n, data.size() - pos);
            std::memcpy(p, data.data() + pos, n);
            pos += n;
            return n ? static_cast<std::int64_t>(n) : -1;
        }
    };
    file_writer writer(io, dir / "f", 16384);
    observed_source src{test::pattern(40000), [this] {
                            const auto r = records();
                            return static_cast<std::size_t>(std::count_if(
                                r.begin(), r.end(), [](const auto& x) { return x.op == 'w'; }));
                        }};
    outcome o;
    writer.async_write(src, 0, on_done(o));
    wait(o);
    EXPECT_FALSE(*o.ec);
    EXPECT_EQ(o.n, 40000u);
    // 40000 bytes make three blocks, and a fourth read finds the end of the data, by which time
    // the third block has been written.
    EXPECT_EQ(src.seen, (std::vector<std::size_t>{0, 1, 2, 3}));
    writer.close();
    EXPECT_EQ(test::read_file(dir / "f"), src.data);
}

TEST_F(FileWriterTest, WritesWaitForTheOpenAndItsFallbackCreate) {
    file_writer writer(io, dir / "missing", 16384);
    recording_source a{"hello"}, b{"world"};
    outcome oa, ob;
    // The service has not run yet, so both writes are queued on an unopened file. Offsets 0 and 5
    // put the two five-byte words side by side.
    writer.async_write(a, 0, on_done(oa));
    writer.async_write(b, 5, on_done(ob)); // issued while the open is still pending
    wait(oa);
    wait(ob);
    EXPECT_FALSE(*oa.ec);
    EXPECT_FALSE(*ob.ec);
    writer.close();
    EXPECT_EQ(test::read_file(dir / "missing"), "helloworld");
}

TEST_F(FileWriterTest, FailedOpenKeepsTheHolderUntilClose) {
    file_writer writer(io, dir.path(), 16384); // a folder cannot be opened for writing
    recording_source src{"x"};
    outcome o1, o2, o3;
    writer.async_write(src, 0, on_done(o1));
    wait(o1);
    EXPECT_EQ(*o1.ec, error_code(EISDIR, boost::system::generic_category()));
    // The first write got the error of the open itself. Until close, later writes are turned away
    // with operation_aborted and the open is not tried again.
    writer.async_write(src, 0, on_done(o2));
    wait(o2);
    EXPECT_EQ(*o2.ec, boost::asio::error::operation_aborted);
    // Close clears the failed state: the next write opens afresh and gets EISDIR once more.
    writer.close();
    writer.async_write(src, 0, on_done(o3));
    wait(o3);
    EXPECT_EQ(*o3.ec, error_code(EISDIR, boost::system::generic_category()));
}

TEST_F(FileWriterTest, WriteErrorIsReported) {
    file_writer writer(io, "/dev/full", 16384);
    // More than one 16384-byte buffer, so data has to go to the device during the write and the
    // error shows up there rather than in close.
    recording_source src{test::pattern(20000)};
    outcome o;
    writer.async_write(src, 0, on_done(o));
    wait(o);
    EXPECT_EQ(*o.ec, error_code(ENOSPC, boost::system::generic_category()));
    EXPECT_LT(o.n, 20000u);
}

// Hands out its data, then fails with EIO instead of giving more.
struct failing_source {
    std::string data;
    bool bare = false; // throws the code itself rather than a system_error
    std::size_t pos = 0;
    std::int64_t read(char* p, std::size_t n) {
        // Both forms of throw carry this same code, so the writer has to report the same result
        // for either.
        const error_code failure(EIO, boost::system::generic_category());
        if (pos == data.size() && bare)
            throw failure;
        if (pos == data.size())
            throw boost::system::system_error(failure);
        n = std::min(n, data.size() - pos);
        std::memcpy(p, data.data() + pos, n);
        pos += n;
        return static_cast<std::int64_t>(n);
    }
};

TEST_F(FileWriterTest, FailingSourceIsReportedOnceItsBlocksAreIn) {
    for (const bool bare : {false, true}) {
        SCOPED_TRACE(bare);
        const auto path = dir / (bare ? "bare" : "wrapped");
        file_writer writer(io, path, 16384);
        // Exactly three full blocks, so the fourth read is the one that throws. The three blocks
        // before it still count: 49152 bytes are reported and found in the file.
        failing_source src{test::pattern(3 * 16384), bare};
        outcome o;
        writer.async_write(src, 0, on_done(o));
        wait(o);
        EXPECT_EQ(*o.ec, error_code(EIO, boost::system::generic_category()));
        EXPECT_EQ(o.n, 3u * 16384);
        writer.close();
        EXPECT_EQ(test::read_file(path), src.data);
    }
}

// A file size limit makes a write fail part-way through a long run of
// blocks, with the blocks after it already on their way.
TEST_F(FileWriterTest, WriteFailingMidwayIsReportedOnceAndStopsTheSource) {
    // Between two blocks (32768) and three (49152), so the third block cannot be written whole.
    constexpr std::uint64_t limit = 40000;
    recording_source src{test::pattern(64 * 16384)};
    outcome o;
    {
        file_writer writer(io, dir / "f", 16384);
        // By default SIGXFSZ ends the process. With the signal ignored, a write past the limit
        // fails with EFBIG instead, so this has to come before the limit is lowered.
        const auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old_limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        rlimit small = old_limit;
        // Lowering the soft limit alone lets the old value be put back without privileges. The
        // limit holds for the whole process, so it must be restored before other tests write
        // files.
        small.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        writer.async_write(src, 0, on_done(o));
        test::run_until(io, [&] { return o.calls > 0; });
        // Closed while the limit is still in force, so that nothing left in the buffer can go past
        // it.
        writer.close();
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_signal);
    }
    // Gives a second completion the chance to run, so that the count of one below means something.
    test::drain(io);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(*o.ec, error_code(EFBIG, boost::system::generic_category()));
    EXPECT_GE(o.n, 2u * 16384);
    EXPECT_LE(o.n, limit);
    EXPECT_LT(src.pos, src.data.size()) << "no blocks are taken once a write failed";
    // The reported count must be honest: that many bytes are in the file and match the source.
    // What lies after them is left unchecked.
    EXPECT_EQ(test::read_file(dir / "f").substr(0, o.n), src.data.substr(0, o.n));
}

TEST_F(FileWriterTest, CloseFlushesAtOnceAndReportsItsError) {
    file_writer writer(io, "/dev/full", 16384);
    recording_source src{"0123456789"}; // small enough to stay in the stream's buffer
    outcome o;
    writer.async_write(src, 0, on_done(o));
    wait(o);
    EXPECT_FALSE(*o.ec);
    // The write succeeded because its ten bytes only reached the buffer. The loss comes out in the
    // flush, so a caller that ignores the result of close never learns of it.
    EXPECT_EQ(writer.close(), error_code(ENOSPC, boost::system::generic_category()));

    file_writer good(io, dir / "f", 16384);
    recording_source data{"payload"};
    outcome o2;
    good.async_write(data, 0, on_done(o2));
    wait(o2);
    EXPECT_FALSE(good.close());
    EXPECT_EQ(test::read_file(dir / "f"), "payload");
}

TEST_F(FileWriterTest, CloseWhilePendingAborts) {
    file_writer writer(io, dir / "f", 16384);
    recording_source src{"abc"};
    outcome o;
    writer.async_write(src, 0, on_done(o));
    // Called before the service has run. The pending write is not dropped: its handler still gets
    // called, with operation_aborted and 0 bytes.
    writer.close();
    wait(o);
    EXPECT_EQ(*o.ec, boost::asio::error::operation_aborted);
    EXPECT_EQ(o.n, 0u);
}

TEST_F(FileWriterTest, TruncateNeedsAnOpenFile) {
    file_writer writer(io, dir / "f", 16384);
    std::optional<error_code> ec;
    // The writer has not opened its file at this point, since no write has been made. Truncating
    // then gives EINVAL, in the system category rather than the generic one used for write errors.
    writer.async_truncate(0, [&](const error_code& e) { ec = e; });
    EXPECT_FALSE(ec) << "posted, never inline";
    test::run_until(io, [&] { return ec.has_value(); });
    EXPECT_EQ(*ec, error_code(EINVAL, boost::system::system_category()));

    recording_source src{test::pattern(100)};
    outcome o;
    writer.async_write(src, 0, on_done(o));
    wait(o);
    // Emptied so that the wait below ends on the second truncation and not on the old result.
    ec.reset();
    writer.async_truncate(10, [&](const error_code& e) { ec = e; });
    test::run_until(io, [&] { return ec.has_value(); });
    EXPECT_FALSE(*ec);
    writer.close();
    EXPECT_EQ(test::read_file(dir / "f"), test::pattern(100).substr(0, 10));
}

TEST_F(FileWriterTest, LowSpaceStopsTheNextPass) {
    auto monitor = std::make_shared<util::space_monitor>();
    monitor->set_path(dir.path());
    // The low threshold just below the measured figure: the first 16384
    // bytes written take the figure under it. Free space moves with other
    // writers on the disk, so measure until the window fits.
    bool armed = false;
    for (int i = 0; i < 20 && !armed; ++i) {
        const std::uint64_t a = monitor->available();
        monitor->set_thresholds(a - 8192, a - 8192);
        const std::uint64_t now = monitor->available();
        // The figure must lie above the threshold by less than one block. With a surplus of 8192,
        // writing 16384 bytes goes under it; with 16384 or more, the first block would not be
        // enough to stop the write.
        armed = !monitor->error() && now > a - 8192 && now - (a - 8192) < 16384;
    }
    ASSERT_TRUE(armed);
    file_writer writer(io, dir / "f", 16384, monitor);
    recording_source src{test::pattern(40000)};
    outcome o;
    writer.async_write(src, 0, on_done(o));
    wait(o);
    EXPECT_EQ(o.ec->value(), 7);
    // The block that took the figure under the threshold is kept and counted; the stop comes
    // before the next one.
    EXPECT_EQ(o.n, 16384u);
}

} // namespace
