/*
 * Checks patch_source, a readable device that turns a digest_diff and its file into one byte
 * stream. Each range becomes a kind byte and a length, followed by either an offset to copy from
 * or the data itself. encode builds the same stream in memory, so the tests can compare the device
 * with it for different start positions and read sizes. The file is read through the I/O service
 * of a thread pool, partly ahead of the reader, and the recorder shows which reads took place.
 */
#include "core/linux/patch_source.h"

#include "core/core/digest/digest.h"
#include "core/util/hashes.h"
#include "core/util/thread_pool.h"
#include "file_io_fixture.h"
#include "linux_test_util.h"

#include <boost/asio/error.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

using namespace velbox;
using boost::system::error_code;
using core::digest_diff;
using core::patch_source;

namespace {

// As the offset of a range, this value says that the bytes travel in the stream, so it cannot
// serve as a real offset.
constexpr std::uint64_t literal = ~std::uint64_t(0);

// The patch stream written out independently of the device.
std::string encode(const digest_diff& diff, const std::string& file) {
    std::string out;
    // Seven bits per byte, lowest first, with the high bit set while more follow. 5000 is 39 * 128
    // + 8, giving 88 27 in hex. The loop runs at least once, so 0 takes one byte.
    auto varint = [&](std::uint64_t v) {
        do {
            unsigned char b = v & 0x7f;
            v >>= 7;
            out.push_back(static_cast<char>(v ? b | 0x80 : b));
        } while (v);
    };
    std::uint64_t pos = 0;
    for (auto& r : diff.ranges) {
        out.push_back(r.offset == literal ? 1 : 0);
        varint(r.length);
        if (r.offset == literal)
            out += file.substr(pos, r.length);
        else
            varint(r.offset);
        // Advances for both kinds of range, because together they cover the file in order; the
        // data of a literal range starts where the ranges before it end.
        pos += r.length;
    }
    return out;
}

class PatchSourceTest : public ::testing::Test {
protected:
    // Nothing here runs the service by hand; the reads are left to the pool. The destructor gives
    // back this one reservation.
    PatchSourceTest() { pool.reserve_one(); }
    ~PatchSourceTest() override { pool.release_one(); }

    // Everything the device produces, read `step` bytes at a time.
    static std::string drain(patch_source& src, std::streamsize step = 1000) {
        std::string out;
        std::vector<char> buf(step);
        for (;;) {
            auto k = src.read(buf.data(), step);
            if (k < 0)
                break;
            out.append(buf.data(), k);
        }
        return out;
    }
    std::shared_ptr<digest_diff> diff_of(std::vector<digest_diff::range> ranges) {
        auto d = std::make_shared<digest_diff>();
        d->ranges = std::move(ranges);
        return d;
    }
    boost::asio::io_service& io() { return pool.get_io_service(); }

    // Declared before the pool and so destroyed after it, which keeps the recorder alive as long
    // as the pool.
    test::io_recorder reads;
    util::thread_pool pool;
    test::temp_dir dir;
};

TEST_F(PatchSourceTest, StreamBytesAndStartOffsets) {
    std::string file(5003, 'x');
    file.replace(5000, 3, "abc");
    test::write_file(dir / "f", file);
    auto diff = diff_of({{5000, 0}, {3, literal}});
    // The copy range takes 1 + 2 + 1 bytes for kind, length and offset, the data range 1 + 1 for
    // its header and 3 for its data.
    EXPECT_EQ(patch_source::encoded_ranges_size(*diff), 9u);
    struct {
        std::uint64_t start;
        std::string stream;
    } cases[] = {
        {0, std::string("\x00\x88\x27\x00\x01\x03"
                        "abc",
                        9)},
        {7, "bc"},
        {5, std::string("\x03"
                        "abc",
                        4)},
        {9, ""},
        {20, ""},
    };
    for (auto& c : cases) {
        // The start counts bytes of the stream, not of the file, and may fall inside a header: 5
        // lands on the length byte of the data range. At or past the end, the stream is empty.
        patch_source src(dir / "f", diff, c.start, io());
        EXPECT_EQ(drain(src), c.stream) << "start " << c.start;
    }
    patch_source from7(dir / "f", diff, 7, io());
    drain(from7);
    // The data begins at stream byte 6 and file offset 5000, so start 7 means reading 2 bytes from
    // 5001; the skipped byte is not read.
    EXPECT_EQ(reads.records().back(), (test::io_record{'r', 5001, 2}));
}

TEST_F(PatchSourceTest, EmptyDiff) {
    test::write_file(dir / "f", "abc");
    auto diff = diff_of({});
    EXPECT_EQ(patch_source::encoded_ranges_size(*diff), 0u);
    patch_source src(dir / "f", diff, 0, io());
    char c;
    EXPECT_EQ(src.read(&c, 1), -1);
}

TEST_F(PatchSourceTest, LongDataRangeSpansBuffers) {
    const std::string file = test::pattern(20000);
    test::write_file(dir / "f", file);
    auto diff = diff_of({{20000, literal}});
    patch_source src(dir / "f", diff, 0, io());
    EXPECT_EQ(drain(src, 4096), encode(*diff, file));
    // The 4-byte header and the first 16380 data bytes fill the first buffer.
    // (The read-ahead may reach the file first while the open is pending.)
    auto sorted = reads.records();
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
    EXPECT_EQ(sorted, (std::vector<test::io_record>{{'r', 0, 16380}, {'r', 16380, 3620}}));
}

TEST_F(PatchSourceTest, HeadersAtBufferBoundariesAndEveryStart) {
    // Copy headers fill the first buffer up to exactly the size of the data
    // header that follows, which then moves into the next buffer.
    std::vector<digest_diff::range> ranges(5458, digest_diff::range{1, 0});
    // The 5458 headers above take 3 bytes each, 16374 in all. An offset of 128 needs two bytes, so
    // these two add 8 and reach 16382, leaving 2 bytes of the 16384.
    ranges.push_back({1, 128});
    ranges.push_back({1, 128});
    ranges.push_back({10, literal});
    ranges.push_back({30000, literal});
    ranges.push_back({7, 99});
    // A data range of length 0 still has its header in the stream, with nothing after it.
    ranges.push_back({0, literal});
    ranges.push_back({5, literal});
    const std::string file = test::pattern(5460 + 10 + 30000 + 7 + 5);
    test::write_file(dir / "f", file);
    auto diff = diff_of(ranges);
    const std::string expected = encode(*diff, file);
    ASSERT_EQ(patch_source::encoded_ranges_size(*diff), expected.size());
    // The starts crowd around 16384 and 32768, where buffers meet; the last one is the very end
    // and must give an empty stream.
    for (std::uint64_t start :
         {0ul, 1ul, 16381ul, 16382ul, 16383ul, 16384ul, 16385ul, 20000ul, 32766ul, 32767ul, 32768ul,
          46000ul, expected.size() - 1, expected.size()}) {
        for (std::streamsize step : {1l, 16384l, 100000l}) {
            if (step == 1 && start < 16000)
                continue; // byte by byte only near the end, to keep the test quick
            patch_source src(dir / "f", diff, start, io());
            EXPECT_EQ(drain(src, step), expected.substr(start))
                << "start " << start << " step " << step;
        }
    }
}

TEST_F(PatchSourceTest, ShortFileFailsTheStream) {
    const std::string file = test::pattern(100);
    test::write_file(dir / "f", file.substr(0, 98)); // 2 bytes short of the plan
    auto diff = diff_of({{50, 0}, {50, literal}});
    patch_source src(dir / "f", diff, 0, io());
    std::string got;
    char buf[16];
    try {
        for (;;) {
            auto k = src.read(buf, sizeof buf);
            // An end mark here would pass a truncated stream off as a complete one, so the missing
            // bytes have to surface as an exception.
            ASSERT_GT(k, 0) << "the stream must not end short";
            got.append(buf, k);
        }
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::eof);
    }
    // What could be read is delivered before the error: both headers and 48 of the 50 data bytes.
    EXPECT_EQ(got, encode(*diff, file).substr(0, encode(*diff, file).size() - 2));
    // The failure sticks: reading on throws again and does not turn into an end of stream.
    EXPECT_THROW(src.read(buf, sizeof buf), boost::system::system_error);
}

TEST_F(PatchSourceTest, GuardedSourceFailsOnChangedFile) {
    std::string file = test::pattern(40000);
    auto d = std::make_shared<core::digest>(4000, file.size());
    for (std::size_t off = 0; off < file.size(); off += 4000)
        d->frames.insert(util::compute_md5(file.data() + off, 4000), core::digest::frame{off, {}});
    // Changed after the hashes were taken, so the frame covering 24000 to 27999 no longer matches
    // its digest.
    file[25000] ^= 1;
    test::write_file(dir / "f", file);
    auto diff = diff_of({{40000, literal}});
    boost::iostreams::filtering_istream in;
    in.push(patch_source(dir / "f", diff, d, 0, io()));
    bool thrown = false;
    try {
        std::vector<char> buf(4096);
        // Reads from the stream buffer directly, since the read method of the stream would catch
        // the exception and just set its bad bit.
        while (in.rdbuf()->sgetn(buf.data(), 4096) > 0) {
        }
    } catch (const boost::system::system_error& e) {
        thrown = true;
        EXPECT_EQ(e.code(), error_code(EILSEQ, boost::system::generic_category()));
    }
    // Without this check, a stream that ended quietly would pass the test.
    EXPECT_TRUE(thrown);
}

} // namespace
