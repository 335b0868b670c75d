#include "core/http/http_body.h"
#include "core/linux/http_chunked_filter.h"

#include <boost/asio/error.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <gtest/gtest.h>

using namespace velbox::core::http;
using kind = body_length::kind_type;

TEST(BodyLength, FramingFollowsTheResponseHead) {
    struct {
        header_map headers;
        std::int64_t status;
        const char* method;
        kind expected;
        std::uint64_t count;
        bool error;
    } cases[] = {
        {{{"Content-Length", "12"}}, 200, "GET", kind::counted, 12, false},
        {{{"content-length", "0"}}, 200, "GET", kind::none, 0, false},
        {{{"Transfer-Encoding", "CHUNKED"}}, 200, "GET", kind::chunked, 0, false},
        {{{"Transfer-Encoding", "gzip, chunked"}}, 200, "GET", kind::chunked, 0, false},
        {{{"Transfer-Encoding", "chunked, gzip"}}, 200, "GET", kind::until_close, 0, false},
        {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}},
         200,
         "GET",
         kind::chunked,
         0,
         false},
        {{{"Content-Length", "abc"}}, 200, "GET", kind::none, 0, true},
        {{{"Content-Length", "-1"}}, 200, "GET", kind::none, 0, true},
        {{{"Content-Length", "5"}, {"Content-Length", "6"}}, 200, "GET", kind::none, 0, true},
        {{{"Content-Length", "5, 5"}}, 200, "GET", kind::counted, 5, false},
        {{}, 200, "GET", kind::until_close, 0, false},
        {{{"Content-Length", "5"}}, 200, "HEAD", kind::none, 0, false},
        {{{"Content-Length", "5"}}, 204, "GET", kind::none, 0, false},
        {{{"Content-Length", "5"}}, 304, "GET", kind::none, 0, false},
        {{}, 101, "GET", kind::none, 0, false},
    };
    int i = 0;
    for (auto& c : cases) {
        auto r = response_body_length(c.headers, c.status, c.method);
        EXPECT_EQ(r.kind, c.expected) << i;
        EXPECT_EQ(r.count, c.count) << i;
        EXPECT_EQ(bool(r.error), c.error) << i;
        ++i;
    }
}

TEST(ChunkSizeLine, UpperCaseHexAndTheLastChunk) {
    std::string s;
    append_chunk_size_line(s, 0x1C40);
    append_chunk_size_line(s, 0);
    EXPECT_EQ(s, "1C40\r\n0\r\n\r\n");
}

namespace {
struct decoded {
    std::string out;
    std::size_t taken = 0;
    bool complete = false;
    boost::system::error_code ec;
};
decoded decode(body_length len, const std::string& wire, std::size_t piece = 1 << 20) {
    decoded d;
    body_decoder dec(len, [&](const char* p, std::size_t n) {
        d.out.append(p, n);
        return true;
    });
    for (std::size_t off = 0; off < wire.size() && !dec.complete(); off += piece)
        d.taken += dec.write(wire.data() + off, std::min(piece, wire.size() - off));
    d.complete = dec.complete();
    d.ec = dec.error();
    return d;
}
body_length chunked() {
    body_length l;
    l.kind = body_length::chunked;
    return l;
}
} // namespace

TEST(ChunkedDecoder, DecodesWhatTheEncoderWritesInAnyPieces) {
    std::string source(40000, '\0');
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = char('a' + i % 26);
    boost::iostreams::filtering_istream in;
    in.push(http_chunked_filter(16384));
    in.push(boost::iostreams::array_source(source.data(), source.size()));
    std::string wire((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(wire.substr(0, 6), "4000\r\n");
    ASSERT_NE(wire.find("\r\n1C40\r\n"), std::string::npos);
    for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(1) << 20}) {
        auto d = decode(chunked(), wire + "EXTRA", piece);
        EXPECT_TRUE(d.complete);
        EXPECT_FALSE(d.ec);
        EXPECT_EQ(d.out, source);
        EXPECT_EQ(d.taken, wire.size()) << "bytes after the body stay untaken";
    }
}

TEST(ChunkedDecoder, SizeLinesExtensionsTrailersAndErrors) {
    struct {
        std::string wire;
        std::string out;
        bool complete;
        bool error;
    } cases[] = {
        {"1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", "abcdefghijklmnopqrstuvwxyz", true,
         false},
        {"000A\r\n0123456789\r\n0\r\n\r\n", "0123456789", true, false},
        {"3;name=value\r\nabc\r\n0\r\n\r\n", "", true, true}, // extensions are refused
        {"3 \r\nabc\r\n0\r\n\r\n", "", true, true},
        {"3\r\nabc\r\n0;x\r\n\r\n", "abc", true, true},
        {"3\r\nabc\r\n0\r\nTrailer: x\r\n\r\n", "abc", true, false},
        {"3\r\nabc\r\n0\r\n", "abc", false, false},
        {"zz\r\n", "", true, true},
        {"3\r\nabcX\r\n", "abc", true, true},
        {"FFFFFFFFFFFFFFFFF\r\n", "", true, true},
    };
    for (auto& c : cases) {
        auto d = decode(chunked(), c.wire);
        EXPECT_EQ(d.out, c.out) << c.wire;
        EXPECT_EQ(d.complete, c.complete) << c.wire;
        EXPECT_EQ(bool(d.ec), c.error) << c.wire;
    }
}

TEST(LengthDecoder, StopsAtTheCountAndEndsEarlyWithEof) {
    body_length l;
    l.kind = body_length::counted;
    l.count = 5;
    auto d = decode(l, "helloworld");
    EXPECT_EQ(d.out, "hello");
    EXPECT_EQ(d.taken, 5u);
    EXPECT_TRUE(d.complete);

    body_decoder short_body(l, [](const char*, std::size_t) { return true; });
    short_body.write("hel", 3);
    short_body.finish_at_end();
    EXPECT_EQ(short_body.error(), boost::asio::error::eof);

    body_length until;
    until.kind = body_length::until_close;
    body_decoder to_end(until, [](const char*, std::size_t) { return true; });
    to_end.write("abc", 3);
    to_end.finish_at_end();
    EXPECT_FALSE(to_end.error());
}
