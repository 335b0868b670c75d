#include "core/http/http_message.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <locale>
#include <ostream>

using namespace velbox::core::http;

namespace {

struct collected : http_socket_impl::response_handler {
    header_map headers;
    boost::system::error_code ec;
    std::int64_t status = -100;
    int completes = 0;
    void header(const std::string& n, const std::string& v) override {
        headers.emplace_hint(headers.end(), n, v);
    }
    void complete(const boost::system::error_code& e, std::int64_t s) override {
        ec = e;
        status = s;
        ++completes;
    }
};

collected parse(const std::string& text) {
    boost::asio::streambuf buf;
    std::ostream(&buf) << text;
    collected c;
    parse_response_head({}, buf, c);
    return c;
}

} // namespace

TEST(HeadersLess, FoldsAsciiCaseOnlyAndKeepsInsertionOrder) {
    header_map m;
    m.emplace("User-Agent", "u");
    m.emplace("authorization", "a1");
    m.emplace("Authorization", "a2");
    m.emplace("Content-Length", "1");
    std::vector<std::string> order;
    for (auto& [n, v] : m)
        order.push_back(n + "=" + v);
    EXPECT_EQ(order, (std::vector<std::string>{"authorization=a1", "Authorization=a2",
                                               "Content-Length=1", "User-Agent=u"}));
    EXPECT_EQ(m.count("AUTHORIZATION"), 2u);
    EXPECT_EQ(m.count("Authorization "), 0u);
}

TEST(HeadersLess, IgnoresTheGlobalLocale) {
    // A locale whose upper-casing differs must not change which names match.
    std::locale old;
    try {
        std::locale::global(std::locale("tr_TR.UTF-8"));
    } catch (const std::runtime_error&) {
    }
    header_map m;
    m.emplace("Digest-Info", "x");
    EXPECT_EQ(m.count("DIGEST-INFO"), 1u);
    EXPECT_TRUE(header_name_equals("idle", "IDLE"));
    std::locale::global(old);
}

TEST(RequestHead, HostLineIsAddedOnlyWhenMissing) {
    std::string out;
    make_request_head(out, "GET", "/", "h", header_map{});
    EXPECT_EQ(out, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");

    header_map with_host{{"host", "other"}, {"Accept", "*/*"}};
    make_request_head(out, "GET", "/x", "h", with_host);
    EXPECT_EQ(out, "GET /x HTTP/1.1\r\nAccept: */*\r\nhost: other\r\n\r\n");

    header_map longer{{"Hostname", "n"}};
    make_request_head(out, "PUT", "/", "h:81", longer);
    EXPECT_EQ(out, "PUT / HTTP/1.1\r\nHostname: n\r\nHost: h:81\r\n\r\n");
}

TEST(RequestHead, FieldsWithLineBreaksAreRefused) {
    struct {
        std::string method, target;
        header_map headers;
        bool ok;
    } cases[] = {
        {"GET", "/", {{"A", "b"}}, true},    {"GET", "/a\r\nX: y", {}, false},
        {"GET\r\n", "/", {}, false},         {"GET", "/", {{"A", "b\r\nInjected: 1"}}, false},
        {"GET", "/", {{"A\n", "b"}}, false}, {"GET", "/", {{"A", std::string("b\0c", 3)}}, false},
        {"GET", "/", {{"", "b"}}, false},    {"GET", "/", {{"A B", "b"}}, false},
        {"GET", "/a b", {}, false},
    };
    for (auto& c : cases)
        EXPECT_EQ(!check_request_head(c.method, c.target, "h", c.headers), c.ok) << c.target;
}

TEST(StatusLine, AcceptsTheVersionFormAndASignedDecimalCode) {
    struct {
        const char* line;
        bool ok;
        std::int64_t status;
    } cases[] = {
        {"HTTP/1.1 200", true, 200},
        {"HTTP/1.0 404 Not Found", true, 404},
        {"HTTP/1.1 201 x", true, 201},
        {"HTTP/1.1 -1 x", true, -1},
        {"HTTP/1.1 +201 x", true, 201},
        {"HTTP/1.1 1000", true, 1000},
        {"HTTP/1.1 20", true, 20},
        {"HTTP/1.1 0200", true, 200},
        {"HTTP/1.1 9223372036854775807", true, INT64_MAX},
        {"HTTP/1.1 -9223372036854775808", true, INT64_MIN},
        {"HTTP/1.1 9223372036854775808", false, 0}, // overflow
        {"HTTP/1.1 + x", false, 0},
        {"HTTP/1.1 - x", false, 0},
        {"HTTP/1.1 +-1", false, 0},
        {"HTTP/1.1  200", false, 0},
        {"HTTP/1.1 2x0", false, 0},
        {"HTTP/2 200", false, 0},
        {"HTTP/1.10 200", false, 0},
        {"http/1.1 200", false, 0},
        {"HTTP/1.1", false, 0},
    };
    for (auto& c : cases) {
        std::int64_t s = 0;
        EXPECT_EQ(parse_status_line(s, c.line), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(s, c.status) << c.line;
        }
    }
}

TEST(ResponseHead, HeadersArriveInOrderAndBodyBytesStay) {
    boost::asio::streambuf buf;
    std::ostream(&buf)
        << "HTTP/1.1 200 OK\r\nA: 1\r\nNoColon\r\n X: lead\r\nB:\tt\r\nC:   \r\na: 2\r\n\r\nBODY";
    collected c;
    parse_response_head({}, buf, c);
    EXPECT_FALSE(c.ec);
    EXPECT_EQ(c.status, 200);
    ASSERT_EQ(c.headers.count("A"), 2u);
    auto r = c.headers.equal_range("A");
    EXPECT_EQ(r.first->second, "1");
    EXPECT_EQ(std::next(r.first)->second, "2");
    EXPECT_EQ(c.headers.find("B")->second, "\tt");
    EXPECT_EQ(c.headers.find("C")->second, "");
    EXPECT_EQ(c.headers.count(" X"), 1u);
    EXPECT_EQ(c.headers.size(), 5u);
    EXPECT_EQ(buf.size(), 4u);
}

TEST(ResponseHead, MalformedAndOversizedHeadsFail) {
    auto empty_first = parse("\r\nHTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(empty_first.ec, boost::system::errc::invalid_argument);
    EXPECT_EQ(empty_first.status, 0);
    EXPECT_EQ(empty_first.completes, 1);

    std::string many = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 300; ++i)
        many += "X-" + std::to_string(i) + ": v\r\n";
    auto c = parse(many + "\r\n");
    EXPECT_EQ(c.ec, boost::system::errc::message_size);

    collected t;
    boost::asio::streambuf buf;
    parse_response_head(boost::asio::error::not_found, buf, t);
    EXPECT_EQ(t.ec, boost::system::errc::message_size);
}

TEST(ReadHandler, CountsIncludeBufferedBytesExceptTheFirstQuestion) {
    std::vector<std::uint64_t> asked;
    std::uint64_t completed = 0;
    http_socket_impl::basic_read_handler h(
        [&](const boost::system::error_code&, std::uint64_t n) {
            asked.push_back(n);
            return std::uint64_t(1);
        },
        [&](const boost::system::error_code&, std::uint64_t n) { completed = n; }, 10);
    h.condition({}, 0);
    h.condition({}, 5);
    h.complete({}, 7);
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{0, 15}));
    EXPECT_EQ(completed, 17u);
}
