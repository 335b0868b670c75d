/*
 * Checks that http_chunked_filter frames a byte source as HTTP chunks: the size in upper-case hex,
 * the data, and a zero-size chunk at the end. frame reads through a Boost.Iostreams chain, while
 * the last test calls the filter's read directly to see its return values.
 */
#include "core/linux/http_chunked_filter.h"

#include "linux_test_util.h"

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <gtest/gtest.h>

namespace io = boost::iostreams;
using velbox::core::http::http_chunked_filter;
namespace test = velbox::test;

namespace {

// Frames the source through a chain, reading `step` bytes at a time.
std::string frame(const std::string& source, std::size_t step, std::size_t chunk = 16384) {
    io::filtering_istream in;
    in.push(http_chunked_filter(chunk));
    // The source goes in last, because a device completes the chain.
    in.push(io::array_source(source.data(), source.size()));
    std::string out;
    std::vector<char> buf(step);
    for (;;) {
        in.read(buf.data(), static_cast<std::streamsize>(step));
        // Appended before the stream state is tested: the last read comes up short and fails, yet
        // may have delivered bytes.
        out.append(buf.data(), static_cast<std::size_t>(in.gcount()));
        if (!in)
            break;
    }
    return out;
}

TEST(HttpChunkedFilter, Framing) {
    const std::string a = test::pattern(40000), b = test::pattern(16384), c = test::pattern(26);
    struct {
        std::string source, framed;
    } cases[] = {
        {"", "0\r\n\r\n"},
        {c, "1A\r\n" + c + "\r\n0\r\n\r\n"},
        {b, "4000\r\n" + b + "\r\n0\r\n\r\n"},
        {a, "4000\r\n" + a.substr(0, 16384) + "\r\n4000\r\n" + a.substr(16384, 16384) +
                "\r\n1C40\r\n" + a.substr(32768) + "\r\n0\r\n\r\n"},
    };
    // 26 is 1A in hex and 16384 is 4000; 40000 leaves 7232, which is 1C40. The framing must not
    // depend on the step.
    for (auto& k : cases) {
        for (std::size_t step : {1u, 7u, 4096u, 100000u})
            EXPECT_EQ(frame(k.source, step), k.framed)
                << k.source.size() << " bytes read " << step << " at a time";
    }
}

struct string_source {
    using char_type = char;
    using category = io::source_tag;
    std::string data;
    std::size_t pos = 0;
    std::streamsize read(char* s, std::streamsize n) {
        auto k = std::min<std::size_t>(static_cast<std::size_t>(n), data.size() - pos);
        std::memcpy(s, data.data() + pos, k);
        pos += k;
        return k ? static_cast<std::streamsize>(k) : -1;
    }
};

TEST(HttpChunkedFilter, ReadsAfterTheEndGiveMinusOne) {
    http_chunked_filter f(16384);
    string_source s{"abc"};
    char buf[64];
    EXPECT_EQ(f.read(s, buf, sizeof buf), 13); // 3\r\nabc\r\n0\r\n\r\n
    EXPECT_EQ(std::string(buf, 13), "3\r\nabc\r\n0\r\n\r\n");
    // The closing chunk is sent once; later reads do not repeat it.
    EXPECT_EQ(f.read(s, buf, sizeof buf), -1);
    EXPECT_EQ(f.read(s, buf, sizeof buf), -1);
}

} // namespace
