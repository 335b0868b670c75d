/*
 * Exercises asynchronous opening, reading, writing, truncating and closing on real files, with one
 * io_service that the test thread itself runs. A test hands a result to a handler factory, starts
 * an operation and calls wait, which runs the service until the handler has fired and checks that
 * it fired once and on this thread. Since the service does not run between calls, operations
 * started back to back are all outstanding before a handler can run, and the ordering tests build
 * on that. A second fixture reads a few blocks in sequence first, so that later reads meet data
 * read ahead.
 */
#include "core/linux/posix_file.h"

#include "linux_test_util.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <optional>

using namespace velbox;
using boost::system::error_code;
using core::pos::posix_file;

namespace {

// Outcome of one operation. An empty ec means that no completion has arrived, which is different
// from a completion that carried success.
struct result {
    std::optional<error_code> ec;
    std::size_t n = 0;
    int calls = 0;
    std::thread::id thread;
};

class PosixFileTest : public ::testing::Test {
protected:
    // Lives in the fixture, so it outlasts the posix_file objects local to a test body.
    boost::asio::io_service io;
    test::temp_dir dir;

    // The handler keeps a reference to r, so r must live until the completion has run. It serves
    // truncation too, whose completion also carries just an error code.
    auto on_open(result& r) {
        return [&r](const error_code& ec) {
            r.ec = ec;
            ++r.calls;
            r.thread = std::this_thread::get_id();
        };
    }
    // Stores n on failure as well, so that tests can check that a failed operation reports 0
    // bytes.
    auto on_io(result& r) {
        return [&r](const error_code& ec, std::size_t n) {
            r.ec = ec;
            r.n = n;
            ++r.calls;
            r.thread = std::this_thread::get_id();
        };
    }
    // Draining after the first completion gives a repeated call of the same handler the chance to
    // show up in the count. It can also run handlers of other outstanding operations.
    void wait(result& r) {
        test::run_until(io, [&] { return r.calls > 0; });
        test::drain(io);
        EXPECT_EQ(r.calls, 1);
        // A default thread id belongs to no running thread, so this holds only if the handler
        // stored the id of the thread that runs the service.
        EXPECT_EQ(r.thread, std::this_thread::get_id());
    }
    error_code open(posix_file& f, const std::string& p, bool ro) {
        result r;
        f.async_open(p, ro, on_open(r));
        wait(r);
        return *r.ec;
    }
};

// Lives in Asio's own error category, so it never equals an errno value; the read tests tell the
// end of a file from a failure by that.
const error_code eof = boost::asio::error::eof;
const error_code aborted = boost::asio::error::operation_aborted;
// Error codes compare by value and category, so the same errno in system_category would not match
// what this returns.
error_code generic(int e) {
    return error_code(e, boost::system::generic_category());
}

TEST_F(PosixFileTest, MissingFileOpenFailsAndLaterReadsAreAborted) {
    posix_file f(io);
    result r;
    f.async_open(dir / "missing", true, on_open(r));
    // The service has not run yet, so a count above 0 would mean the handler ran without it.
    EXPECT_EQ(r.calls, 0) << "completion must be posted, never inline";
    wait(r);
    EXPECT_EQ(*r.ec, generic(ENOENT));

    char buf[16];
    result rd;
    f.async_read(buf, sizeof buf, 0, on_io(rd));
    wait(rd);
    EXPECT_EQ(*rd.ec, aborted);
    EXPECT_EQ(rd.ec->category(), boost::system::system_category());
    EXPECT_EQ(rd.n, 0u);
}

TEST_F(PosixFileTest, CreateFailureAndTruncationOfExistingFile) {
    posix_file bad(io);
    result r;
    // The parent folders do not exist. Unlike the failed open above, which gives ENOENT in the
    // generic category, a failed create is expected as value 1 in the system category.
    bad.async_create(dir / "no/such/folder/file", on_open(r));
    wait(r);
    EXPECT_EQ(*r.ec, error_code(1, boost::system::system_category()));

    test::write_file(dir / "full", "some content");
    posix_file f(io);
    result c;
    f.async_create(dir / "full", on_open(c));
    wait(c);
    EXPECT_FALSE(*c.ec);
    EXPECT_FALSE(f.close());
    EXPECT_EQ(test::read_file(dir / "full"), "");
}

// The link dangles: its target does not exist. A create that followed it would succeed and make
// the target, so the test expects EEXIST for the link itself and then checks that no target
// appeared.
TEST_F(PosixFileTest, ExclusiveCreateRefusesExistingNamesAndLinks) {
    test::write_file(dir / "taken", "keep");
    ::symlink((dir / "target").c_str(), (dir / "link").c_str());
    for (const char* name : {"taken", "link"}) {
        posix_file f(io);
        result r;
        f.async_create_exclusive(dir / name, on_open(r));
        wait(r);
        EXPECT_EQ(*r.ec, generic(EEXIST)) << name;
    }
    EXPECT_EQ(test::read_file(dir / "taken"), "keep");
    EXPECT_FALSE(boost::filesystem::exists(dir / "target"));
}

// A short read is a success: 16384 bytes asked of a 10000-byte file give 10000 and no error. The
// end of the file is reported by the next read, which gets nothing.
TEST_F(PosixFileTest, ReadsReportCountsThenEndOfFile) {
    const std::string data = test::pattern(10000);
    test::write_file(dir / "f", data);
    posix_file f(io);
    ASSERT_FALSE(open(f, dir / "f", true));

    std::vector<char> buf(16384);
    result r1, r2, r3;
    f.async_read(buf.data(), buf.size(), 0, on_io(r1));
    wait(r1);
    EXPECT_FALSE(*r1.ec);
    EXPECT_EQ(r1.n, 10000u);
    EXPECT_EQ(std::string(buf.data(), 10000), data);

    f.async_read(buf.data(), buf.size(), 10000, on_io(r2));
    wait(r2);
    EXPECT_EQ(*r2.ec, eof);
    EXPECT_EQ(r2.n, 0u);

    // A read of no bytes ends with eof even at offset 0 of a file with data, so it cannot serve as
    // a probe for the end.
    f.async_read(buf.data(), 0, 0, on_io(r3));
    wait(r3);
    EXPECT_EQ(*r3.ec, eof);
}

TEST_F(PosixFileTest, ReadErrorIsAnErrorNotEndOfFile) {
    // A directory opens as a stream, but reading it fails with EISDIR.
    posix_file f(io);
    ASSERT_FALSE(open(f, dir.path(), true));
    char buf[64];
    result r;
    f.async_read(buf, sizeof buf, 0, on_io(r));
    wait(r);
    // Getting no bytes is not enough to report eof; the stream's error has to be looked at first,
    // or an unreadable file would pass for an empty one.
    EXPECT_EQ(*r.ec, generic(EISDIR));
}

TEST_F(PosixFileTest, FailedSeekIsAnError) {
    test::write_file(dir / "f", "abc");
    posix_file f(io);
    // Opened for writing too, so that the EINVAL of the write below comes from the offset and not
    // from the open mode.
    ASSERT_FALSE(open(f, dir / "f", false));
    char buf[4] = {};
    // One more than the largest signed 64-bit offset, 2^63 - 1, so it turns negative as a file
    // offset and the seek is refused.
    const std::uint64_t beyond = std::uint64_t(1) << 63; // not a valid file offset
    result r, w;
    f.async_read(buf, sizeof buf, beyond, on_io(r));
    wait(r);
    EXPECT_EQ(*r.ec, generic(EINVAL));
    f.async_write(buf, sizeof buf, beyond, on_io(w));
    wait(w);
    EXPECT_EQ(*w.ec, generic(EINVAL));
    EXPECT_EQ(w.n, 0u);
}

TEST_F(PosixFileTest, WriteAtOffsetLeavesZeroGap) {
    posix_file f(io);
    result c;
    f.async_create(dir / "g", on_open(c));
    wait(c);
    result w;
    // The file is empty, so this seeks 100 bytes past its end. The skipped bytes read as zeros and
    // the file ends up 105 bytes long.
    f.async_write("hello", 5, 100, on_io(w));
    wait(w);
    EXPECT_FALSE(*w.ec);
    EXPECT_EQ(w.n, 5u);
    EXPECT_FALSE(f.close());
    EXPECT_EQ(test::read_file(dir / "g"), std::string(100, '\0') + "hello");
}

// The write-back hints of a file to be synced: writes front to back over
// several stretches, one back into a stretch already handed to the system, a
// jump ahead past the end; the file holds exactly what was written.
TEST_F(PosixFileTest, WriteBehindKeepsEveryByteWritten) {
    posix_file f(io);
    f.set_write_behind();
    result c;
    f.async_create(dir / "wb", on_open(c));
    wait(c);
    constexpr std::size_t block = 16384;
    // Mirror in memory of what the file must hold at the end.
    std::string expected;
    auto write_at = [&](std::uint64_t offset, char fill) {
        std::string data(block, fill);
        // Marks every 97th byte with the block's number plus i, so that neighbouring blocks differ
        // and one written to the wrong place is noticed. At offset 16384 and i = 97 the mark is 1
        // + 97 = 98. As a mark is one byte, the pattern repeats after 256 blocks, or 4 MiB.
        for (std::size_t i = 0; i < block; i += 97)
            data[i] = static_cast<char>(offset / block + i);
        // Only grows, since a write back into earlier data must not shorten the mirror. The zeros
        // match what a gap in the file reads as.
        if (expected.size() < offset + block)
            expected.resize(offset + block, '\0');
        expected.replace(offset, block, data);
        result w;
        f.async_write(data.data(), block, offset, on_io(w));
        wait(w);
        ASSERT_FALSE(*w.ec);
        ASSERT_EQ(w.n, block);
    };
    std::uint64_t at = 0;
    // 20 MiB in blocks of 16 KiB, which makes 1280 writes in order.
    for (; at < (20u << 20); at += block)
        write_at(at, 'a');
    // Replaces one block at 3 MiB, far behind the 20 MiB mark reached by now.
    write_at(3u << 20, 'b');
    // Leaves 20 to 30 MiB unwritten; that stretch must read back as zeros.
    for (at = (30u << 20); at < (40u << 20); at += block)
        write_at(at, 'c');
    EXPECT_FALSE(f.sync());
    EXPECT_FALSE(f.close());
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 40 MiB.
    EXPECT_TRUE(test::read_file(dir / "wb") == expected);
}

// A stream whose buffer is larger than a write (as on NFS or ZFS, whose
// blocks are up to 1 MiB) keeps the whole write until the next operation; a
// write-through file has its bytes in the file when the write completes, and
// a failure to pass them on is that write's error.
TEST_F(PosixFileTest, WriteThroughLeavesNothingInTheStream) {
    // The buffer size is not tied to one file object, so it has to be set back for later tests;
    // the destructor does that even when an ASSERT leaves the test early.
    struct buffer_size_guard {
        explicit buffer_size_guard(std::size_t n) { core::pos::set_stream_buffer_size(n); }
        ~buffer_size_guard() { core::pos::set_stream_buffer_size(0); }
    } large(1 << 20);
    // 16484 bytes, far less than the 1 MiB buffer, so without write-through nothing pushes them
    // out before the close.
    const std::string data = test::pattern(16384 + 100);
    for (const bool through : {false, true}) {
        SCOPED_TRACE(through);
        const std::string p = dir / ("w" + std::to_string(through));
        posix_file f(io);
        if (through)
            f.set_write_through();
        result c;
        f.async_create(p, on_open(c));
        wait(c);
        result w;
        f.async_write(data.data(), data.size(), 0, on_io(w));
        wait(w);
        EXPECT_FALSE(*w.ec);
        EXPECT_EQ(w.n, data.size());
        // Looks at the file by its path while f is still open. The plain file has 0 bytes there
        // although its write reported all 16484 as taken.
        EXPECT_EQ(test::read_file(p).size(), through ? data.size() : 0u);
        EXPECT_FALSE(f.close());
        EXPECT_TRUE(test::read_file(p) == data);
    }

    posix_file full(io);
    full.set_write_through();
    // This Linux device opens normally and fails writes with ENOSPC.
    ASSERT_FALSE(open(full, "/dev/full", false));
    result w;
    full.async_write("0123456789", 10, 0, on_io(w));
    wait(w);
    EXPECT_EQ(*w.ec, generic(ENOSPC));
    EXPECT_EQ(w.n, 0u);
    // The error was already handed to the write, so close has none left to report.
    EXPECT_FALSE(full.close());
}

TEST_F(PosixFileTest, WriteOnReadOnlyFileFails) {
    test::write_file(dir / "ro", "abc");
    posix_file f(io);
    ASSERT_FALSE(open(f, dir / "ro", true));
    result w;
    f.async_write("xyz", 3, 0, on_io(w));
    wait(w);
    // Any error will do here; the test does not fix which one.
    EXPECT_TRUE(*w.ec);
    EXPECT_EQ(w.n, 0u);
    EXPECT_EQ(test::read_file(dir / "ro"), "abc");
}

TEST_F(PosixFileTest, TruncateFlushesPendingOutputFirst) {
    test::write_file(dir / "t", "");
    posix_file f(io);
    ASSERT_FALSE(open(f, dir / "t", false));
    const std::string data = test::pattern(100);
    result w, t;
    // Both operations are started before either is awaited. If the truncation overtook the 100
    // bytes still in the stream's buffer, the close would write them afterwards and the file would
    // hold 100 bytes instead of 10.
    f.async_write(data.data(), data.size(), 0, on_io(w));
    f.async_truncate(10, on_open(t));
    wait(w);
    // The wait for w may have run this handler already; the condition is then true from the start.
    wait(t);
    EXPECT_FALSE(*t.ec);
    EXPECT_FALSE(f.close());
    EXPECT_EQ(test::read_file(dir / "t"), data.substr(0, 10));

    result closed;
    // A closed file still completes the request, with the same error as a read on a file that
    // never opened.
    f.async_truncate(0, on_open(closed));
    wait(closed);
    EXPECT_EQ(*closed.ec, aborted);
}

TEST_F(PosixFileTest, CloseReportsFlushErrorAndSecondCloseDoesNothing) {
    posix_file f(io);
    ASSERT_FALSE(open(f, "/dev/full", false));
    result w;
    f.async_write("0123456789", 10, 0, on_io(w));
    wait(w); // buffered by the stream, so accepted here
    // The 10 bytes leave the stream's buffer only now, so a caller that ignores what close returns
    // never learns that they were lost.
    EXPECT_EQ(f.close(), generic(ENOSPC));
    // A close that failed still ends the file: the error is not repeated, and flush has nothing to
    // do.
    EXPECT_FALSE(f.close());
    EXPECT_FALSE(f.flush());
}

TEST_F(PosixFileTest, HandlersRunInPostingOrderOnOwnerThread) {
    test::write_file(dir / "o", test::pattern(100));
    posix_file f(io);
    ASSERT_FALSE(open(f, dir / "o", true));
    std::vector<int> order;
    char a[10], b[10];
    // Both reads are outstanding at once, hence two buffers. The handlers share order without a
    // lock because they run on the thread that runs the service.
    f.async_read(a, 10, 0, [&](const error_code&, std::size_t) { order.push_back(1); });
    f.async_read(b, 10, 50, [&](const error_code&, std::size_t) { order.push_back(2); });
    test::run_until(io, [&] { return order.size() == 2; });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(PosixFileTest, DestroyedFileStillRunsQueuedWriteThenCloses) {
    result c, w;
    {
        // Destroyed before the service has run, so both handlers fire after f is gone. The results
        // are declared outside this scope for that reason.
        posix_file f(io);
        f.async_create(dir / "late", on_open(c));
        f.async_write("payload", 7, 0, on_io(w));
    }
    wait(c);
    wait(w);
    EXPECT_FALSE(*w.ec);
    EXPECT_EQ(w.n, 7u);
    // The write's completion says only that the stream took the bytes. They reach the file with
    // the close that follows, so the content is polled.
    test::run_until(io, [&] { return test::read_file(dir / "late") == "payload"; });
}

// Reads a read-only file front to back, each read started from the completion
// of the one before (as the file reader does), until the end of the file.
struct front_to_back {
    // The completion handler captures this, so the object must not move or go away before done is
    // set.
    front_to_back(posix_file& f, std::size_t block) : f(f), buf(block) {}
    void next() {
        // Stays true for the length of the async_read call; a handler that finds it set was run
        // from inside that call.
        asking = true;
        f.async_read(buf.data(), buf.size(), at, [this](const error_code& ec, std::size_t n) {
            inline_calls += asking ? 1 : 0;
            // Counts the failing read as well, so a complete run ends with a 0.
            counts.push_back(n);
            if (ec) {
                last = ec;
                done = true;
                return;
            }
            got.append(buf.data(), n);
            // Moves on by what arrived, not by what was asked, so a short read skips nothing.
            at += n;
            next();
        });
        asking = false;
    }
    posix_file& f;
    std::vector<char> buf;
    std::uint64_t at = 0;
    std::string got;
    std::vector<std::size_t> counts;
    error_code last;
    bool done = false;
    bool asking = false;
    int inline_calls = 0; // completions run inside the call that asked for them
};

// Also when the reads served from the read-ahead complete as continuations.
TEST_F(PosixFileTest, FrontToBackReadsGetEveryByteInTheCountsAskedFor) {
    // 1048699 bytes, a multiple of none of the block sizes, so each run has a short read before
    // the end.
    const std::string data = test::pattern((1 << 20) + 123);
    test::write_file(dir / "big", data);
    for (bool continuations : {false, true})
        for (std::size_t block : {1000u, 16384u, 70000u, 300000u}) {
            SCOPED_TRACE(continuations ? "continuations" : "posts");
            posix_file f(io);
            if (continuations)
                f.set_continuation_reads();
            ASSERT_FALSE(open(f, dir / "big", true));
            front_to_back reader(f, block);
            reader.next();
            test::run_until(io, [&] { return reader.done; });
            EXPECT_EQ(reader.got, data) << block;
            EXPECT_EQ(reader.last, eof) << block;
            EXPECT_EQ(reader.inline_calls, 0) << block;
            ASSERT_GE(reader.counts.size(), 2u);
            const std::size_t full = data.size() / block;
            // With blocks of 300000 there are 3 full reads, one of 148699 and one of 0 at the end:
            // 3 + 2 = 5.
            EXPECT_EQ(reader.counts.size(), full + (data.size() % block ? 2 : 1)) << block;
            for (std::size_t i = 0; i < full; ++i)
                ASSERT_EQ(reader.counts[i], block) << block << " at " << i;
            EXPECT_EQ(reader.counts.back(), 0u) << block;
            // A read elsewhere after all that still reads what the file holds.
            std::vector<char> buf(100);
            result r;
            f.async_read(buf.data(), buf.size(), 5, on_io(r));
            wait(r);
            EXPECT_EQ(std::string(buf.data(), r.n), data.substr(5, 100)) << block;
        }
}

// Runs on a 1 MiB file written anew for each test. After read_three the next sequential read
// starts at block 3, offset 49152, so the tests aim there to meet data that was read ahead.
class ReadAheadTest : public PosixFileTest {
protected:
    // Opens the file read-only and reads its first three blocks one after
    // the other, so that what follows is read ahead.
    void read_three(posix_file& f) {
        ASSERT_FALSE(open(f, dir / "f", true));
        std::vector<char> buf(block);
        for (int i = 0; i < 3; ++i) {
            // A fresh result for each read, since wait expects exactly one completion in it.
            result r;
            f.async_read(buf.data(), block, i * block, on_io(r));
            wait(r);
            ASSERT_EQ(r.n, block);
        }
    }
    // Returns just the bytes that arrived, so a failed read shows as an empty string with ec set.
    std::string read_at(posix_file& f, std::uint64_t offset, error_code& ec) {
        std::vector<char> buf(block);
        result r;
        f.async_read(buf.data(), block, offset, on_io(r));
        wait(r);
        ec = *r.ec;
        return std::string(buf.data(), r.n);
    }
    void SetUp() override { test::write_file(dir / "f", data); }

    static constexpr std::size_t block = 16384;
    const std::string data = test::pattern(1 << 20);
};

TEST_F(ReadAheadTest, WriteThroughAnotherFileObjectIsSeenByTheNextRead) {
    posix_file reader(io);
    read_three(reader);
    posix_file writer(io);
    ASSERT_FALSE(open(writer, dir / "f", false));
    result w;
    // Offset 49154, two bytes into the block that the reader may already hold in memory.
    writer.async_write("changed!", 8, 3 * block + 2, on_io(w));
    wait(w);
    // Moves the bytes from the writer's stream into the file; until then no other file object
    // could see them.
    ASSERT_FALSE(writer.flush());
    error_code ec;
    const std::string got = read_at(reader, 3 * block, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(got.substr(2, 8), "changed!");
    EXPECT_EQ(got.substr(10), data.substr(3 * block + 10, block - 10));
}

TEST_F(ReadAheadTest, ClosedOrDestroyedFileDropsWhatWasReadAhead) {
    posix_file f(io);
    read_three(f);
    ASSERT_FALSE(f.close());
    error_code ec;
    // Data here would mean that the read-ahead was still served after the close.
    EXPECT_EQ(read_at(f, 3 * block, ec), "");
    EXPECT_EQ(ec, aborted);

    // Destroyed with its read-ahead still queued: the file closes once that ends.
    {
        posix_file g(io);
        read_three(g);
        std::vector<char> buf(block);
        g.async_read(buf.data(), block, 3 * block, [](const error_code&, std::size_t) {});
    }
    test::drain(io);
}

TEST_F(ReadAheadTest, ReadQueuedBehindAnotherIsNotServedBeforeIt) {
    posix_file f(io);
    read_three(f);
    std::vector<int> order;
    std::vector<char> far(block), near(block);
    // Away from the sequential position, but within the file: 900000 + 16384 is below 1048576.
    f.async_read(far.data(), block, 900000,
                 [&](const error_code&, std::size_t) { order.push_back(1); });
    // Could be answered at once from the read-ahead, yet must wait its turn behind the far read.
    f.async_read(near.data(), block, 3 * block,
                 [&](const error_code&, std::size_t) { order.push_back(2); });
    test::run_until(io, [&] { return order.size() == 2; });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(std::string(far.data(), block), data.substr(900000, block));
    EXPECT_EQ(std::string(near.data(), block), data.substr(3 * block, block));
}

} // namespace
