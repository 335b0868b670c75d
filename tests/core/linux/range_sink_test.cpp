/*
 * Feeds multipart range bodies to a sink that writes each part's data into a file at the offset
 * its Content-Range header names, then checks the file, the log and the error. Bodies go in
 * through feed in pieces of a chosen size, and close settles the result, since missing ranges and
 * cut parts are known only at the end. A part that breaks the request stops the sink at once: the
 * write takes less than it was offered and later writes take 0. The last test gets its body from a
 * running nginx.
 */
#include "core/linux/range_sink.h"

#include "core/util/thread_pool.h"
#include "file_io_fixture.h"
#include "linux_test_util.h"
#include "support/nginx_server.h"

#include <boost/iostreams/filtering_stream.hpp>
#include <gtest/gtest.h>

using namespace velbox;
using boost::system::error_code;
using core::range_sink;

namespace {

class RangeSinkTest : public ::testing::Test {
protected:
    // Paired with the release in the destructor, so the reservation spans the whole test body.
    RangeSinkTest() { pool.reserve_one(); }
    ~RangeSinkTest() override { pool.release_one(); }

    // Feeds the body in pieces of `step` bytes; returns what each write took.
    std::vector<std::streamsize> feed(range_sink& sink, const std::string& body, std::size_t step) {
        std::vector<std::streamsize> taken;
        // Each piece is offered once, and what write leaves over is not offered again, so a short
        // count means that the sink stopped there.
        for (std::size_t i = 0; i < body.size(); i += step) {
            auto n = std::min(step, body.size() - i);
            taken.push_back(sink.write(body.data() + i, static_cast<std::streamsize>(n)));
        }
        return taken;
    }
    boost::asio::io_service& io() { return pool.get_io_service(); }

    // Declared before the pool, so it still exists while the pool is torn down.
    test::io_recorder writes{'w'};
    util::thread_pool pool;
    test::temp_dir dir;
};

// Bytes 3 to 6 are in no part. The sink is not told the boundary B, and the Content-Type line is
// one it has to pass over.
const std::string two_parts = "--B\r\n"
                              "Content-Type: application/octet-stream\r\n"
                              "Content-Range: bytes 0-2/10\r\n"
                              "\r\n"
                              "abc\r\n"
                              "--B\r\n"
                              "Content-Range: bytes 7-9/10\r\n"
                              "\r\n"
                              "hij\r\n"
                              "--B--\r\n";

TEST_F(RangeSinkTest, TwoPartsWholeOrByteByByte) {
    // Closed by close itself or by a write of no bytes, which is the same call.
    const struct {
        // A step of 1 splits every line, header and line end across writes, so the parser must
        // keep its state between calls.
        std::size_t step;
        bool by_empty_write;
    } cases[] = {{two_parts.size(), false}, {1, false}, {two_parts.size(), true}, {1, true}};
    for (const auto& c : cases) {
        const std::string path =
            dir / ("f" + std::to_string(c.step) + (c.by_empty_write ? "w" : "c"));
        // The dots show which bytes the sink left alone; it must open the file without emptying
        // it.
        test::write_file(path, std::string(10, '.'));
        std::ostringstream log;
        range_sink sink(path, io(), &log);
        for (auto k : feed(sink, two_parts, c.step))
            EXPECT_GT(k, 0);
        if (c.by_empty_write)
            EXPECT_EQ(sink.write("", 0), 0);
        else
            sink.close();
        EXPECT_FALSE(sink.error());
        EXPECT_EQ(test::read_file(path), "abc....hij")
            << "step " << c.step << " by an empty write " << c.by_empty_write;
        EXPECT_EQ(log.str(), "RANGE 0 - 2\nRANGE 7 - 9\n");
    }
}

TEST_F(RangeSinkTest, HeaderParsing) {
    const error_code bad(EBADMSG, boost::system::generic_category());
    // The first case shows that name and unit match in upper case, that several blanks may follow
    // the colon and that a total of * is accepted.
    struct {
        std::string body;
        // Offset and length, while the header gives first and last byte: bytes 2-8 are {2, 7}.
        range_sink::byte_range asked;
        std::string file;
        bool ok;
    } cases[] = {
        {"CONTENT-RANGE:   BYTES 5-5/*\r\n\r\nX\r\n", {5, 1}, ".....X....", true},
        // A part whose header is not read is ignored; the range it should
        // have brought is missing, and that fails the download.
        // No total length: the header is ignored and so is everything after it.
        {"Content-Range: bytes 1-2\r\n\r\nzz\r\n", {1, 2}, "..........", false},
        // A lone LF ends no line: the blank line never comes.
        {"Content-Range: bytes 0-2/10\r\n\nabc\r\n", {0, 3}, "..........", false},
        {"Content-Range: bytes x-2/10\r\n\r\nabc\r\n", {0, 3}, "..........", false},
        {"Content-Rangex bytes 0-2/10\r\n\r\nabc\r\n", {0, 3}, "..........", false},
        {"--Content-Range: bytes 0-2/10\r\n\r\nabc\r\n", {0, 3}, "..........", false},
        // A body that ends within a part writes what came, and fails.
        {"Content-Range: bytes 2-8/10\r\n\r\nxyz", {2, 7}, "..xyz.....", false},
        // One asked range may come as several parts.
        {"Content-Range: bytes 4-5/10\r\n\r\nef\r\nContent-Range: bytes 2-3/10\r\n\r\ncd\r\n",
         {2, 4},
         "..cdef....",
         true},
    };
    for (auto& c : cases) {
        const std::string path = dir / "f";
        test::write_file(path, std::string(10, '.'));
        std::ostringstream log;
        // The last argument is the known size of the whole file.
        range_sink sink(path, io(), &log, {c.asked}, 10);
        feed(sink, c.body, c.body.size());
        EXPECT_FALSE(sink.error()) << "holes show only at the end: " << c.body;
        sink.close();
        EXPECT_EQ(test::read_file(path), c.file) << c.body;
        if (c.ok)
            EXPECT_FALSE(sink.error()) << c.body << log.str();
        else
            EXPECT_EQ(sink.error(), bad) << c.body;
    }
}

TEST_F(RangeSinkTest, MissingRangesAndCutPartsFailTheDownload) {
    const error_code bad(EBADMSG, boost::system::generic_category());
    const std::vector<range_sink::byte_range> asked = {{0, 3}, {7, 3}};
    // In the second case byte 7 alone is absent, yet the log names the whole asked range 7 - 9 as
    // missing. The cut cases ask for nothing, so they fail by the part's own length: 2 of 3 bytes
    // came, or 0 of 3.
    struct {
        std::string body;
        std::vector<range_sink::byte_range> asked;
        std::string log;
    } cases[] = {
        // The second asked range never came.
        {"Content-Range: bytes 0-2/10\r\n\r\nabc\r\n--B--\r\n", asked,
         "RANGE 0 - 2\nRANGE 7 - 9 missing\n"},
        // It came in part only.
        {"Content-Range: bytes 0-2/10\r\n\r\nabc\r\nContent-Range: bytes 8-9/10\r\n\r\nij\r\n",
         asked, "RANGE 0 - 2\nRANGE 8 - 9\nRANGE 7 - 9 missing\n"},
        // Cut inside a part's data, also when nothing in particular was asked.
        {"Content-Range: bytes 0-2/10\r\n\r\nab",
         {},
         "RANGE 0 - 2\nRANGE 0 - 2 cut short after 2 bytes\n"},
        // Cut after a part's header, before its data.
        {"Content-Range: bytes 0-2/10\r\n",
         {},
         "RANGE 0 - 2\nRANGE 0 - 2 cut short after 0 bytes\n"},
    };
    for (auto& c : cases) {
        const std::string path = dir / "f";
        test::write_file(path, std::string(10, '.'));
        std::ostringstream log;
        range_sink sink(path, io(), &log, c.asked, 10);
        feed(sink, c.body, 1);
        sink.close();
        EXPECT_EQ(sink.error(), bad) << c.body;
        EXPECT_EQ(log.str(), c.log) << c.body;
    }
}

TEST_F(RangeSinkTest, LongPartInBufferSizedWrites) {
    const std::string data = test::pattern(40000);
    // From 100 to 40099 inclusive is 40000 bytes.
    const std::string body = "Content-Range: bytes 100-40099/50000\r\n\r\n" + data + "\r\n";
    range_sink sink(dir / "f", io(), nullptr);
    feed(sink, body, 5000);
    sink.close();
    // Writes follow the sink's own buffer of 16384 bytes, not the pieces of 5000: 16384 + 16384 +
    // 7232 = 40000, each starting where the one before ended.
    EXPECT_EQ(writes.records(), (std::vector<test::io_record>{
                                    {'w', 100, 16384}, {'w', 16484, 16384}, {'w', 32868, 7232}}));
    EXPECT_EQ(test::read_file(dir / "f"), std::string(100, '\0') + data);
}

TEST_F(RangeSinkTest, NoPartsStillCreatesTheFile) {
    range_sink sink(dir / "f", io(), nullptr);
    // Nothing but the closing delimiter, so no data ever asks for the file to be opened.
    feed(sink, "--B--\r\n", 7);
    sink.close();
    EXPECT_TRUE(boost::filesystem::exists(dir / "f"));
}

TEST_F(RangeSinkTest, UnwritableDestinationStopsTheSink) {
    // Constructing the sink does not report the missing folder; the error comes up once data is
    // written.
    range_sink sink(dir / "no/such/folder/f", io(), nullptr);
    const std::string body = "Content-Range: bytes 0-39999/40000\r\n\r\n" + test::pattern(40000);
    auto taken = feed(sink, body, body.size());
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_LT(taken[0], static_cast<std::streamsize>(body.size()));
    // After an error the sink takes nothing more, and the close below must still work.
    EXPECT_EQ(sink.write("more", 4), 0);
    EXPECT_TRUE(sink.error());
    sink.close();
}

TEST_F(RangeSinkTest, PartsOutsideTheRequestFailTheDownload) {
    const std::vector<range_sink::byte_range> asked = {{0, 3}, {7, 3}};
    struct {
        std::string header;
    } cases[] = {
        {"Content-Range: bytes 9-7/10"},  // reversed
        {"Content-Range: bytes 3-5/10"},  // not asked for
        {"Content-Range: bytes 8-12/10"}, // beyond the file
        {"Content-Range: bytes 7-10/20"}, // beyond the file's known size
    };
    for (auto& c : cases) {
        const std::string path = dir / "f";
        test::write_file(path, std::string(10, '.'));
        range_sink sink(path, io(), nullptr, asked, 10);
        // A valid part comes first, to show that what was written before the failure stays in the
        // file.
        const std::string good = "Content-Range: bytes 0-2/10\r\n\r\nabc\r\n";
        const std::string body = good + c.header + "\r\n\r\nxyz\r\n";
        auto taken = feed(sink, body, body.size());
        EXPECT_LT(taken[0], static_cast<std::streamsize>(body.size())) << c.header;
        // Already set before close, unlike the error for a range that never came.
        EXPECT_EQ(sink.error(), error_code(EBADMSG, boost::system::generic_category()));
        EXPECT_EQ(sink.write("\r\n", 2), 0);
        sink.close();
        EXPECT_EQ(test::read_file(path), "abc.......") << c.header;
    }
}

TEST_F(RangeSinkTest, EndlessHeaderLineFailsTheDownload) {
    const std::string path = dir / "f";
    test::write_file(path, std::string(10, '.'));
    range_sink sink(path, io(), nullptr);
    const std::string chunk(4096, 'x');
    std::streamsize taken = 0;
    // Offers at most 64 * 4096 = 262144 bytes without a line end and stops at the first error. The
    // sink has to give up on the line before that, or it would have to hold a header of any
    // length.
    for (int i = 0; i < 64 && !sink.error(); ++i)
        taken += sink.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    EXPECT_EQ(sink.error(), error_code(EBADMSG, boost::system::generic_category()));
    EXPECT_LT(taken, 64 * 4096);
    EXPECT_EQ(sink.write("\r\n", 2), 0);
    sink.close();
    EXPECT_EQ(test::read_file(path), "..........");
}

TEST_F(RangeSinkTest, MultiRangeBodyFromNginx) {
    test::temp_dir root;
    const std::string data = test::pattern(100000, 5);
    test::write_file(root / "file.bin", data);
    test::nginx_server server(root.path());
    // Both ends are inclusive, so 50000-90000 is 40001 bytes, the length given to the sink below.
    auto response = server.request("/file.bin", {"Range: bytes=0-2,7-9,50000-90000"});
    auto [head, body] = test::nginx_server::split(response);
    ASSERT_NE(head.find("206"), std::string::npos) << head;
    // A reply with a single range or the whole file would not have the part headers that the sink
    // looks for.
    ASSERT_NE(head.find("multipart/byteranges"), std::string::npos) << head;

    test::write_file(dir / "f", std::string(data.size(), '.'));
    std::ostringstream log;
    {
        boost::iostreams::filtering_ostream out;
        // The chain owns the sink. Leaving the scope closes it, so the file and the log are
        // checked after that.
        out.push(range_sink(dir / "f", io(), &log, {{0, 3}, {7, 3}, {50000, 40001}}, data.size()));
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        out.flush();
        EXPECT_TRUE(out.good());
    }
    std::string expected(data.size(), '.');
    expected.replace(0, 3, data.substr(0, 3));
    expected.replace(7, 3, data.substr(7, 3));
    expected.replace(50000, 40001, data.substr(50000, 40001));
    EXPECT_TRUE(test::read_file(dir / "f") == expected);
    EXPECT_EQ(log.str(), "RANGE 0 - 2\nRANGE 7 - 9\nRANGE 50000 - 90000\n");
}

} // namespace
