#include "core/linux/file_sink.h"
#include "core/linux/file_source.h"

#include "core/core/digest/digest.h"
#include "core/util/hashes.h"
#include "core/util/thread_pool.h"
#include "file_io_fixture.h"
#include "linux_test_util.h"
#include "support/eventually.h"

#include <boost/asio/error.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

using namespace velbox;
using boost::system::error_code;
using core::file_sink;
using core::file_source;

namespace {

class FileDeviceTest : public ::testing::Test {
protected:
    FileDeviceTest() {
        pool.reserve_one(); // the completions run on the pool while the test thread blocks
    }
    ~FileDeviceTest() override { pool.release_one(); }
    std::vector<test::io_record> recorded() { return writes.records(); }
    boost::asio::io_service& io() { return pool.get_io_service(); }

    test::io_recorder writes{'w'};
    util::thread_pool pool;
    test::temp_dir dir;
};

// The two ways of closing a sink: close itself, and a write of no bytes.
void close_sink_by(file_sink& sink, bool by_empty_write) {
    if (by_empty_write)
        EXPECT_EQ(sink.write("", 0), 0);
    else
        sink.close();
}

TEST_F(FileDeviceTest, SinkClosedWithoutBytesCreatesTheFile) {
    for (const bool by_write : {false, true}) {
        const auto path = dir / (by_write ? "empty-w" : "empty-c");
        file_sink sink(path, 0, io());
        close_sink_by(sink, by_write);
        EXPECT_TRUE(boost::filesystem::exists(path)) << by_write;
        EXPECT_EQ(test::read_file(path), "");
    }
}

TEST_F(FileDeviceTest, AnEmptyWriteClosesLikeClose) {
    // What is buffered is written and the file closed, by either call.
    for (const bool by_write : {false, true}) {
        const auto path = dir / (by_write ? "w" : "c");
        file_sink sink(path, 0, io());
        EXPECT_EQ(sink.write("abc", 3), 3);
        close_sink_by(sink, by_write);
        EXPECT_EQ(test::read_file(path), "abc") << by_write;
    }
    EXPECT_EQ(recorded(), (std::vector<test::io_record>{{'w', 0, 3}, {'w', 0, 3}}));
}

TEST_F(FileDeviceTest, SinkBufferCadence) {
    const std::string data = test::pattern(40000);
    file_sink sink(dir / "f", 0, io());
    EXPECT_EQ(sink.write(data.data(), 40000), 40000);
    sink.close();
    EXPECT_EQ(recorded(), (std::vector<test::io_record>{
                              {'w', 0, 16384}, {'w', 16384, 16384}, {'w', 32768, 7232}}));
    EXPECT_EQ(test::read_file(dir / "f"), data);
}

TEST_F(FileDeviceTest, SinkOfExactlyOneBufferAtAnOffset) {
    test::write_file(dir / "f", std::string(100, 'z'));
    const std::string data = test::pattern(16384);
    file_sink sink(dir / "f", 10, io());
    EXPECT_EQ(sink.write(data.data(), 16384), 16384);
    sink.close();
    EXPECT_EQ(recorded(), (std::vector<test::io_record>{{'w', 10, 16384}}));
    EXPECT_EQ(test::read_file(dir / "f"), std::string(10, 'z') + data);
}

TEST_F(FileDeviceTest, SinkReportsOpenErrorAtClose) {
    file_sink sink(dir / "no/such/folder/f", 0, io());
    const std::string data = test::pattern(20000);
    EXPECT_EQ(sink.write(data.data(), 20000), 20000);
    try {
        sink.close();
        ADD_FAILURE() << "close must throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), error_code(1, boost::system::system_category()));
    }
}

TEST_F(FileDeviceTest, SinkWriteErrorShowsOneBufferLate) {
    file_sink sink("/dev/full", 0, io());
    const std::string data = test::pattern(16384);
    EXPECT_EQ(sink.write(data.data(), 16384), 16384); // the first buffer's write starts
    EXPECT_EQ(sink.write(data.data(), 100), 100);
    try {
        sink.write(data.data(), 16384); // fills the second buffer and needs a third
        ADD_FAILURE() << "the write that needs the third buffer must throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), error_code(ENOSPC, boost::system::generic_category()));
    }
}

TEST_F(FileDeviceTest, SinkCloseReportsTheFinalFlush) {
    for (const bool by_write : {false, true}) {
        file_sink sink("/dev/full", 0, io());
        EXPECT_EQ(sink.write("0123456789", 10), 10);
        try {
            close_sink_by(sink, by_write);
            ADD_FAILURE() << "bytes that never reached the file must fail the close " << by_write;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), error_code(ENOSPC, boost::system::generic_category()));
        }
    }
}

TEST_F(FileDeviceTest, SinkAndSourceInFilteringStreams) {
    const std::string data = test::pattern(100000);
    {
        boost::iostreams::filtering_ostream out;
        out.push(file_sink(dir / "f", 0, io()));
        out.write(data.data(), data.size());
    }
    EXPECT_EQ(test::read_file(dir / "f"), data);
    boost::iostreams::filtering_istream in;
    in.push(file_source(dir / "f", 0, io()));
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, data);
}

TEST_F(FileDeviceTest, SourceReadsToTheEnd) {
    test::write_file(dir / "ten", "0123456789");
    file_source src(dir / "ten", 0, io());
    char buf[4];
    std::vector<std::streamsize> got;
    for (int i = 0; i < 5; ++i)
        got.push_back(src.read(buf, 4));
    EXPECT_EQ(got, (std::vector<std::streamsize>{4, 4, 2, -1, -1}));

    test::write_file(dir / "full", test::pattern(16384));
    file_source exact(dir / "full", 0, io());
    std::vector<char> big(40000);
    EXPECT_EQ(exact.read(big.data(), 40000), 16384);
    EXPECT_EQ(exact.read(big.data(), 40000), -1);

    file_source beyond(dir / "ten", 50, io());
    EXPECT_EQ(beyond.read(buf, 4), -1);
}

TEST_F(FileDeviceTest, SourceThrowsReadErrors) {
    file_source missing(dir / "missing", 0, io());
    char buf[16];
    try {
        missing.read(buf, sizeof buf);
        ADD_FAILURE() << "must throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), error_code(ENOENT, boost::system::generic_category()));
    }

    std::string data = test::pattern(50000);
    auto d = std::make_shared<core::digest>(4096, data.size());
    for (std::size_t off = 0; off < data.size(); off += 4096)
        d->frames.insert(
            util::compute_md5(data.data() + off, std::min<std::size_t>(4096, data.size() - off)),
            core::digest::frame{off, {}});
    data[30000] ^= 1;
    test::write_file(dir / "changed", data);
    file_source guarded(dir / "changed", d, 0, io());
    std::vector<char> out(50000);
    try {
        std::streamsize total = 0;
        for (;;) {
            auto k = guarded.read(out.data(), 50000);
            if (k < 0)
                break;
            total += k;
        }
        ADD_FAILURE() << "a changed file must fail the guarded read, got " << total;
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), error_code(EILSEQ, boost::system::generic_category()));
    }
}

// As an upload's body: a pool thread reads the source and waits in each read
// for the file's bytes, also once the file is read ahead and the reads are
// served without the file-service thread.
TEST_F(FileDeviceTest, SourceReadByAWaitingPoolThreadGetsTheWholeFile) {
    const std::string data = test::pattern((4 << 20) + 5);
    test::write_file(dir / "body", data);
    std::string got;
    std::atomic<bool> done{false};
    io().post([&] {
        file_source src(dir / "body", 0, io());
        std::vector<char> buf(10000);
        for (std::streamsize k; (k = src.read(buf.data(), 10000)) > 0;)
            got.append(buf.data(), static_cast<std::size_t>(k));
        done = true;
    });
    ASSERT_TRUE(test::eventually([&] { return done.load(); }));
    EXPECT_TRUE(got == data) << got.size() << " bytes of " << data.size();
}

// Several writes in flight: the file gets every byte, written in order, and
// a write error still fails the stream, at the latest at close.
TEST_F(FileDeviceTest, SinkWithWritesInFlight) {
    const std::string data = test::pattern(200000);
    {
        file_sink sink(dir / "f", 0, io(), {}, 4);
        EXPECT_EQ(sink.write(data.data(), 200000), 200000);
        sink.close();
    }
    EXPECT_EQ(test::read_file(dir / "f"), data);
    std::uint64_t next = 0;
    for (const auto& r : recorded()) {
        EXPECT_EQ(r.offset, next);
        next += r.size;
    }
    EXPECT_EQ(next, data.size());

    file_sink full("/dev/full", 0, io(), {}, 4);
    try {
        for (int i = 0; i < 10; ++i)
            full.write(data.data(), 16384);
        full.close();
        ADD_FAILURE() << "a failed write must fail the stream";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), error_code(ENOSPC, boost::system::generic_category()));
    }
}

// The written handler tells how far the file holds every byte: it only
// grows, never passes a write that is still out or that failed, and reaches
// the end once the sink is closed.
TEST_F(FileDeviceTest, SinkTellsHowFarTheFileIsWritten) {
    const std::string data = test::pattern(200000);
    struct told_ends {
        std::mutex mutex;
        std::vector<std::uint64_t> ends;
        std::uint64_t largest() {
            std::lock_guard<std::mutex> g(mutex);
            return ends.empty() ? 0 : *std::max_element(ends.begin(), ends.end());
        }
    };
    struct buffer_size_guard {
        explicit buffer_size_guard(std::size_t n) { core::pos::set_stream_buffer_size(n); }
        ~buffer_size_guard() { core::pos::set_stream_buffer_size(0); }
    };
    // The file stream's buffer: the default, and one larger than a buffer of
    // the sink (as on NFS or ZFS), which keeps a whole write unless it is
    // passed on.
    for (const std::size_t stream_buffer : {std::size_t{0}, std::size_t{1} << 20})
        for (const std::uint64_t start : {std::uint64_t{0}, std::uint64_t{10}}) {
            SCOPED_TRACE(testing::Message() << stream_buffer << " " << start);
            const buffer_size_guard size(stream_buffer);
            const std::string expected = std::string(start, 'a') + data;
            test::write_file(dir / "f", std::string(start, 'a'));
            auto told = std::make_shared<told_ends>();
            {
                file_sink sink(dir / "f", start, io(), {}, 4);
                sink.set_written_handler([told, expected, this](std::uint64_t end) {
                    // Whatever was told is in the file already.
                    const std::string now = test::read_file(dir / "f");
                    EXPECT_GE(now.size(), end);
                    EXPECT_TRUE(now.compare(0, end, expected, 0, end) == 0);
                    std::lock_guard<std::mutex> g(told->mutex);
                    told->ends.push_back(end);
                });
                EXPECT_EQ(sink.write(data.data(), 200000), 200000);
                // The whole buffers go out before the close, the short one
                // at the close; with nothing else written meanwhile, the file
                // holds what was told.
                const std::uint64_t whole =
                    start + 200000 / file_sink::buffer_size * file_sink::buffer_size;
                ASSERT_TRUE(test::eventually([&] { return told->largest() == whole; }));
                EXPECT_EQ(test::read_file(dir / "f").size(), whole);
                sink.close();
            }
            EXPECT_EQ(told->largest(), start + data.size());
            EXPECT_EQ(test::read_file(dir / "f"), expected);
        }

    // A failed write is never told as written, nor anything after it.
    auto told = std::make_shared<told_ends>();
    file_sink full("/dev/full", 0, io(), {}, 4);
    full.set_written_handler([told](std::uint64_t end) {
        std::lock_guard<std::mutex> g(told->mutex);
        told->ends.push_back(end);
    });
    try {
        for (int i = 0; i < 10; ++i)
            full.write(data.data(), 16384);
        full.close();
        ADD_FAILURE() << "a failed write must fail the stream";
    } catch (const boost::system::system_error&) {
    }
    EXPECT_EQ(told->largest(), 0u);
}

// The block digest of the bytes, as the digest build leaves it.
std::shared_ptr<core::digest> block_digest_of(const std::string& data, std::size_t block) {
    auto d = std::make_shared<core::digest>(static_cast<std::uint32_t>(block), data.size());
    for (std::size_t off = 0; off < data.size(); off += block)
        d->frames.insert(
            util::compute_md5(data.data() + off, std::min<std::size_t>(block, data.size() - off)),
            core::digest::frame{off, {}});
    return d;
}

// Blocks larger than the source's buffers: each block is read and checked
// once, whatever number of buffers is cut from it, and a change anywhere in
// a block still fails the read.
TEST_F(FileDeviceTest, GuardedSourceReadsEachBlockOnce) {
    constexpr std::size_t block = 40000;
    const std::string data = test::pattern(250000);
    const auto d = block_digest_of(data, block);
    test::write_file(dir / "big", data);
    {
        test::io_recorder reads{'r'};
        boost::iostreams::filtering_istream in;
        in.push(file_source(dir / "big", d, 0, io()));
        const std::string back((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(back, data);
        std::uint64_t asked = 0;
        for (const auto& r : reads.records())
            if (r.offset < data.size())
                asked += r.size;
        EXPECT_LE(asked, data.size() + block);
    }
    std::string changed = data;
    changed[block + 30000] ^= 1; // in the second buffer's part of the second block
    test::write_file(dir / "big", changed);
    boost::iostreams::filtering_istream in;
    in.push(file_source(dir / "big", d, 0, io()));
    in.exceptions(std::ios::badbit);
    std::string back;
    try {
        back.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ADD_FAILURE() << "a changed block must fail the guarded read, got " << back.size();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), error_code(EILSEQ, boost::system::generic_category()));
    }
}

// The source reads several buffers with each read of the file: a file that
// ends anywhere, in the first or a later buffer of such a read, at a buffer's
// edge or beyond the reads started ahead, still comes back whole and ends.
TEST_F(FileDeviceTest, SourceEndsAnywhereInItsReads) {
    constexpr std::size_t b = file_source::buffer_size;
    for (const std::size_t size :
         {b - 1, b, b + 1, 3 * b + 5, 4 * b, 4 * b + 1, 8 * b - 1, 21 * b + 7, 40 * b}) {
        SCOPED_TRACE(size);
        const std::string data = test::pattern(size);
        test::write_file(dir / "f", data);
        file_source src(dir / "f", 0, io());
        std::string back;
        std::vector<char> buf(5000);
        for (std::streamsize k; (k = src.read(buf.data(), 5000)) > 0;)
            back.append(buf.data(), static_cast<std::size_t>(k));
        EXPECT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data);
        EXPECT_EQ(src.read(buf.data(), 5000), -1);
    }
}

// A block that fails its check: a small file, read at once, and a larger
// one, read a run of buffers at a time, from the start and from inside a
// block. Unchanged, each comes back whole from its offset; changed, the
// bytes handed out are the file's own and end before the changed block, and
// the error follows them.
TEST_F(FileDeviceTest, GuardedSourceHandsOutWhatPrecedesAFailedBlock) {
    constexpr std::size_t b = file_source::buffer_size;
    constexpr std::size_t changed_at = b + 12000; // in the second buffer's block at b + 8192
    for (const std::size_t size : {3 * b, 6 * b}) {
        for (const std::size_t offset : {std::size_t(0), std::size_t(5000)}) {
            SCOPED_TRACE(std::to_string(size) + " from " + std::to_string(offset));
            std::string data = test::pattern(size);
            const auto d = block_digest_of(data, 4096);
            test::write_file(dir / "f", data);
            // A read that throws returns none of its bytes: keep to the buffers' edges.
            std::vector<char> buf(4096);
            auto read_all = [&](std::string& back) {
                file_source src(dir / "f", d, offset, io());
                for (std::streamsize k; (k = src.read(buf.data(), 4096)) > 0;)
                    back.append(buf.data(), static_cast<std::size_t>(k));
            };
            std::string whole;
            read_all(whole);
            EXPECT_TRUE(whole == data.substr(offset));

            data[changed_at] ^= 1;
            test::write_file(dir / "f", data);
            std::string back;
            try {
                read_all(back);
                ADD_FAILURE() << "a changed block must fail the guarded read";
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), error_code(EILSEQ, boost::system::generic_category()));
            }
            EXPECT_LE(offset + back.size(), b + 8192);
            EXPECT_TRUE(back == data.substr(offset, back.size()));
            if (offset == 0)
                EXPECT_EQ(back.size(), b); // the whole buffers before the changed one
        }
    }
}

} // namespace
