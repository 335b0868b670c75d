/*
 * Runs a stream_request over loopback sockets against scripted servers and checks what arrives at
 * both ends. The fixture's run takes one exchange through request, body write, response head and
 * body read, waiting for each completion before it starts the next step and stopping at the first
 * error. Completions arrive on the io_runner's threads and reach the test thread through result
 * objects. The fixture's request object and connection outlive a single exchange, so reuse shows
 * in the server's connection count; tests that loop over separate cases usually reset the request
 * first and close it at the end.
 */
#include "core/http/http_test_util.h"
#include "core/http/stream_request.h"
#include "core/linux/http_chunked_filter.h"
#include "support/eventually.h"
#include "support/http_script_server.h"

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <thread>
#include <vector>

using namespace velbox::core;
using boost::system::error_code;
using velbox::test::http_script_server;
using velbox::test::io_runner;
using velbox::test::result;
namespace io = boost::iostreams;

namespace {

// Content-Length is taken from the body, so "hello" is announced as 5. Text in `extra` lands
// before the blank line and must therefore be whole header lines, each with its own CRLF.
std::string reply(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "\r\n" + body;
}

// One exchange through a stream request: head, optional body, response head, body.
struct exchange_result {
    // The error of the step that ended the exchange. Fields that belong to later steps keep their
    // defaults, but a body read that fails still leaves the bytes it delivered in `body`.
    error_code ec;
    std::int64_t status = 0;
    http::header_map headers;
    std::string body;
    std::string before_flush; // what reached the body before the caller flushed its stream
};

// An input that gives `room` bytes and then fails with EIO.
class failing_source : public std::streambuf {
public:
    // Room is checked before a block is handed out and blocks are never cut, so it rounds up to a
    // multiple of 1000: 40000 gives exactly 40 blocks, 1500 would give 2000 bytes.
    explicit failing_source(std::size_t room) : room_(room), block_(1000, 's') {}

protected:
    // Called when the current block has been used up. With room for 40000 bytes the first 40 calls
    // succeed and the 41st throws, so the failure comes after data and not in place of it.
    int_type underflow() override {
        if (given_ >= room_)
            throw boost::system::system_error(
                boost::system::errc::make_error_code(boost::system::errc::io_error));
        given_ += block_.size();
        // The same block is offered again each time. That works because its content never changes
        // and the reader has consumed it before asking for more.
        setg(block_.data(), block_.data(), block_.data() + block_.size());
        return traits_type::to_int_type(block_[0]);
    }

private:
    std::size_t room_;
    std::size_t given_ = 0;
    std::string block_;
};

class StreamRequestTest : public ::testing::Test {
protected:
    // No framing header is added here: a caller with an upload passes Content-Length or
    // Transfer-Encoding itself. `chunked` just encodes the body stream and must go together with
    // the matching header.
    exchange_result run(const std::string& method, const std::string& url,
                        const std::string& upload = "", http::header_map headers = {},
                        bool chunked = false) {
        exchange_result r;
        result<error_code> sent;
        sr.async_request(method, url, headers, [&](const error_code& ec) { sent.set(ec); },
                         connection, {});
        auto s = sent.get();
        // An empty result means that no completion came within the wait. It is reported as
        // timed_out, so a hang shows up as an ordinary failed exchange.
        if (!s || *s) {
            r.ec = s ? *s : boost::asio::error::timed_out;
            return r;
        }
        // Filters have to be pushed before the device, because pushing the array source completes
        // the chain. The source points into `upload` without copying it, so that string must stay
        // alive until the write has completed.
        io::filtering_istream in;
        if (chunked)
            in.push(http::http_chunked_filter(16384));
        in.push(io::array_source(upload.data(), upload.size()));
        result<error_code> written;
        // The write step also runs for requests without a body; an empty stream must then complete
        // without an error.
        sr.async_write(in, [&](const error_code& ec) { written.set(ec); });
        if ((r.ec = written.get().value_or(boost::asio::error::timed_out)))
            return r;
        // The handler delivers two values but a result holds one, so they travel as a pair and
        // cannot be seen half set.
        result<std::pair<error_code, std::int64_t>> head;
        sr.async_read_response(&r.headers, [&](const error_code& ec, std::int64_t st) {
            head.set({ec, st});
        });
        auto h = head.get().value_or(
            std::make_pair(error_code(boost::asio::error::timed_out), std::int64_t(0)));
        r.status = h.second;
        if ((r.ec = h.first))
            return r;
        io::filtering_ostream out(io::back_inserter(r.body));
        result<error_code> body;
        sr.async_read(out, [&](const error_code& ec) { body.set(ec); });
        r.ec = body.get().value_or(boost::asio::error::timed_out);
        // Copied before the flush on purpose: a short body still sits in the stream's own buffer
        // here, so `before_flush` stays empty unless the read flushed the caller's stream itself.
        r.before_flush = r.body;
        // Flushed even when the read failed, so the part of a truncated body that did arrive can
        // be checked.
        out.flush();
        return r;
    }

    // A PUT to `url` of a 100,000-byte body whose stream gives two whole
    // passes (40,000 bytes) and then fails: how the body write ends.
    std::optional<error_code> put_failing_body(const std::string& url) {
        // An empty return value means that the write never completed; a request that fails earlier
        // returns its own error, or timed_out. The connection is left open, so callers can look at
        // it before they close it.
        result<error_code> sent;
        sr.async_request("PUT", url, {{"Content-Length", "100000"}},
                         [&](const error_code& ec) { sent.set(ec); }, connection, {});
        const auto s = sent.get();
        if (!s || *s)
            return s ? *s : boost::asio::error::timed_out;
        // For two whole passes and a failure inside the third, a pass must be longer than 13,333
        // bytes and at most 20,000. A change of the buffer size beyond that range needs another
        // number here.
        failing_source source(40000);
        std::istream in(&source);
        result<error_code> written;
        sr.async_write(in, [&](const error_code& ec) { written.set(ec); });
        return written.get();
    }

    // Order matters: `sr` is built from runner.io, and members are destroyed in reverse, so the
    // request goes before the I/O service it was built on.
    io_runner runner;
    http::http_connection connection;
    detail::stream_request sr{runner.io, boost::make_shared<http::http_request>(runner.io)};
};

} // namespace

TEST_F(StreamRequestTest, KeepAliveReusesTheConnectionAndSendsNoFragment) {
    // The loop answers every head that arrives on one connection, so a second request can succeed
    // without a new connect.
    http_script_server server([](http_script_server::connection& c) {
        std::string head;
        while (c.read_head(head))
            c.write(reply("hello"));
    });
    // The escaped space and the query must go out unchanged, while everything from the # on stays
    // at the client.
    auto a = run("GET", server.url("/a%20b?x=1&y#frag"));
    ASSERT_FALSE(a.ec) << a.ec.message();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "hello");
    // The read leaves the caller's stream alone: its buffered bytes wait for
    // the caller's own flush.
    EXPECT_EQ(a.before_flush, "");
    auto b = run("GET", server.url("/second"));
    ASSERT_FALSE(b.ec) << b.ec.message();
    EXPECT_EQ(b.body, "hello");
    EXPECT_EQ(server.connections(), 1u);
    // After the close read_head finds no further request, which lets the script's loop end.
    sr.close();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // Both heads are in the bytes of connection 0, one directly after the other, so this also
    // shows that nothing was sent between them.
    EXPECT_EQ(server.received(0), "GET /a%20b?x=1&y HTTP/1.1\r\nHost: " + host +
                                      "\r\n\r\nGET /second HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
}

TEST_F(StreamRequestTest, IdleConnectionClosedByThePeerIsNotReused) {
    http_script_server server([](http_script_server::connection& c) {
        std::string head;
        if (c.read_head(head))
            c.write(reply("one")); // then the script ends and the connection closes
    });
    ASSERT_FALSE(run("GET", server.url()).ec);
    // Without this wait the second request could start before the server has closed the first
    // connection, and the outcome would depend on timing.
    ASSERT_TRUE(server.wait_finished(1));
    auto b = run("GET", server.url());
    ASSERT_FALSE(b.ec) << b.ec.message();
    EXPECT_EQ(b.body, "one");
    EXPECT_EQ(server.connections(), 2u);
}

TEST_F(StreamRequestTest, BodyWithoutLengthIsReadToTheEndAndNotReused) {
    http_script_server server([](http_script_server::connection& c) {
        std::string head;
        // With neither a length nor chunks, the close at the end of the script is the only mark of
        // the body's end. A connection used up this way cannot carry the second request.
        if (c.read_head(head))
            c.write("HTTP/1.1 200 OK\r\n\r\nuntil the end");
    });
    auto a = run("GET", server.url());
    ASSERT_FALSE(a.ec) << a.ec.message();
    EXPECT_EQ(a.body, "until the end");
    auto b = run("GET", server.url());
    EXPECT_FALSE(b.ec);
    EXPECT_EQ(server.connections(), 2u);
}

// A server that sends more than its framing declared has broken the
// exchange: the caller gets the declared body, no byte more, and the
// connection is closed at once instead of being kept for the next request,
// which would read the surplus as its reply.
TEST_F(StreamRequestTest, BytesBeyondTheDeclaredBodyCloseTheConnection) {
    const std::string surplus(64 * 1024, 'X');
    struct {
        const char* name;
        std::vector<std::string> writes; // after the request head
    } cases[] = {
        {"surplus with the head",
         {reply("hello") + "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbad"}},
        {"surplus after the head",
         {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello" + surplus}},
        {"chunked, then more",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
          "5\r\nhello\r\n0\r\n\r\n" + surplus}},
    };
    for (auto& c : cases) {
        // 0 until the script knows, 1 when wait_closed reported the close, -1 when it did not. It
        // is declared before the server, so it outlives the script that writes to it.
        std::atomic<int> closed{0};
        http_script_server server([&](http_script_server::connection& conn) {
            std::string head;
            if (!conn.read_head(head))
                return;
            // The first connection's script never answers a second request, so "next" can only
            // come from a new connection.
            if (conn.index() > 0) { // the next request, on a connection of its own
                conn.write(reply("next"));
                conn.wait_closed();
                return;
            }
            for (const auto& w : c.writes)
                conn.write(w);
            closed = conn.wait_closed() ? 1 : -1;
        });
        sr.reset(boost::make_shared<http::http_request>(runner.io));
        auto a = run("GET", server.url());
        ASSERT_FALSE(a.ec) << c.name << ": " << a.ec.message();
        EXPECT_EQ(a.body, "hello") << c.name;
        // Closed by the client while it still holds the request.
        EXPECT_TRUE(velbox::test::eventually([&] { return closed != 0; })) << c.name;
        // The wait above ends on -1 as well, so the value still has to be told apart from a real
        // close.
        EXPECT_EQ(closed, 1) << c.name;
        auto b = run("GET", server.url());
        ASSERT_FALSE(b.ec) << c.name << ": " << b.ec.message();
        EXPECT_EQ(b.body, "next") << c.name;
        EXPECT_EQ(server.connections(), 2u) << c.name;
        sr.close();
    }
}

TEST_F(StreamRequestTest, ChunkedUploadAndChunkedDownloadOfSeveralPasses) {
    std::string payload(100000, 'x');
    // Neighbouring bytes differ by 7 modulo 256, so CR (13) is followed by 20 and never by LF
    // (10). The payload therefore cannot contain the end mark that the server searches for.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7);
    http_script_server server([&](http_script_server::connection& c) {
        std::string head, rest;
        if (!c.read_head(head))
            return;
        // Read the chunked request body up to its last chunk.
        std::string body;
        // One byte at a time, so the script never asks for more than the client sends: a larger
        // read at the end would wait for bytes that do not come.
        while (body.find("\r\n0\r\n\r\n") == std::string::npos && c.read_bytes(1, rest))
            body += rest;
        std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        // 100,000 bytes give three chunks of 30,000 and a last one of 10,000.
        for (std::size_t off = 0; off < payload.size(); off += 30000) {
            const std::string part = payload.substr(off, 30000);
            http::append_chunk_size_line(wire, part.size());
            wire += part + "\r\n";
        }
        http::append_chunk_size_line(wire, 0);
        c.write(wire);
    });
    auto r = run("PUT", server.url("/up"), payload, {{"Transfer-Encoding", "chunked"}}, true);
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.body, payload);
    const std::string got = server.received(0);
    // 4000 is hexadecimal for 16384, the size given to the chunking filter in run. The first chunk
    // must follow the head's blank line directly and be a full one; six such chunks leave 1,696
    // bytes for the seventh.
    EXPECT_NE(got.find("\r\n\r\n4000\r\n"), std::string::npos);
    EXPECT_EQ(got.substr(got.size() - 5), "0\r\n\r\n");
}

// A body read fills several buffers a pass: bytes that came with the head,
// pieces that end inside a buffer and chunk-size lines cut by a buffer's end
// must all land once and in order.
TEST_F(StreamRequestTest, LongBodiesArriveWholeAcrossBuffersAndPasses) {
    std::string payload(300001, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256
    // is 1. Blocks that are swapped or delivered twice then show up as a difference.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 7 + i / 251) % 256);
    // The piece size need not divide the payload: 300,001 bytes in pieces of 1000 make 301 chunks,
    // the last with a single byte, and pieces of 16380 make 19, the last with 5,161.
    auto chunked = [&](std::size_t piece) {
        std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t off = 0; off < payload.size(); off += piece) {
            const std::string part = payload.substr(off, piece);
            http::append_chunk_size_line(wire, part.size());
            wire += part + "\r\n";
        }
        http::append_chunk_size_line(wire, 0);
        return wire;
    };
    struct {
        const char* name;
        std::string wire;
        std::size_t write_size; // the server writes the reply in pieces of this size
    } cases[] = {
        {"length, head and body in one write", reply(payload), 1 << 20},
        {"length, small pieces", reply(payload), 7001},
        {"length, pieces beyond a pass", reply(payload), 100003},
        {"chunked, chunks across buffers", chunked(16380), 1 << 20},
        {"chunked, tiny chunks in pieces", chunked(1000), 16385},
    };
    for (auto& c : cases) {
        http_script_server server([&](http_script_server::connection& conn) {
            std::string head;
            if (!conn.read_head(head))
                return;
            // A write size of 1 << 20 is larger than any of these replies, so those cases go out
            // in one write.
            for (std::size_t off = 0; off < c.wire.size(); off += c.write_size)
                conn.write(c.wire.substr(off, c.write_size));
            // The connection stays open after the reply, so the client has to find the body's end
            // from the framing and cannot lean on an end of file.
            conn.wait_closed();
        });
        sr.reset(boost::make_shared<http::http_request>(runner.io));
        auto r = run("GET", server.url());
        ASSERT_FALSE(r.ec) << c.name << ": " << r.ec.message();
        EXPECT_EQ(r.body.size(), payload.size()) << c.name;
        // Compared as a bool, since EXPECT_EQ would print both 300,001-byte strings on a mismatch.
        EXPECT_TRUE(r.body == payload) << c.name;
        sr.close();
    }
}

TEST_F(StreamRequestTest, HostileRepliesFailClearly) {
    struct {
        std::string wire;
        boost::system::errc::errc_t error;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
         boost::system::errc::message_size},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nXYZ\r\n",
         boost::system::errc::invalid_argument},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", boost::system::errc::invalid_argument},
        {"HTTP/9 200 OK\r\n\r\n", boost::system::errc::invalid_argument},
    };
    for (auto& c : cases) {
        http_script_server server([&](http_script_server::connection& conn) {
            std::string head;
            if (conn.read_head(head))
                conn.write(c.wire);
            // Holding the connection open makes sure that the error comes from the client's own
            // reading of the bytes and not from a server that hung up.
            conn.wait_closed();
        });
        sr.reset(boost::make_shared<http::http_request>(runner.io));
        auto r = run("GET", server.url());
        // The message shows just the first 40 bytes, because one of the replies carries a
        // 70,000-byte field.
        EXPECT_EQ(r.ec, c.error) << c.wire.substr(0, 40) << r.ec.message();
        // The client's own errors carry the system category, as the
        // socket's do (a malformed status line included).
        EXPECT_STREQ(r.ec.category().name(), "system") << c.wire.substr(0, 40);
        sr.close();
    }
}

TEST_F(StreamRequestTest, TruncatedBodyEndsWithEof) {
    http_script_server server([](http_script_server::connection& c) {
        std::string head;
        if (c.read_head(head))
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
    });
    auto r = run("GET", server.url());
    // The server closes after 9 of the 100 declared bytes. The caller must get an error and still
    // receive those 9 bytes.
    EXPECT_EQ(r.ec, boost::asio::error::eof);
    EXPECT_EQ(r.body, "only part");
}

TEST_F(StreamRequestTest, RefusedBeforeAnythingIsSent) {
    http_script_server server([](http_script_server::connection& c) { c.wait_closed(); });
    struct {
        std::string url;
        http::header_map headers;
    } cases[] = {
        {"ftp://127.0.0.1/", {}},
        {"https://127.0.0.1:" + std::to_string(server.port()) + "/", {}}, // no TLS set-up function
        {server.url("/"), {{"X-Evil", "a\r\nInjected: yes"}}},
        {server.url("/a\r\nb"), {}},
        // No host: the resolver would take it for this machine and connect to
        // whatever listens on the port here.
        {"http://:" + std::to_string(server.port()) + "/", {}},
    };
    for (auto& c : cases) {
        result<error_code> sent;
        sr.async_request("GET", c.url, c.headers, [&](const error_code& ec) { sent.set(ec); },
                         connection, {});
        // value() throws when no completion came, so a request that hangs fails the test too.
        EXPECT_EQ(sent.get().value(), boost::system::errc::invalid_argument) << c.url;
    }
    // Checked after all the cases: an error alone would not show that the request was refused
    // before a connection was made.
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(StreamRequestTest, WithoutConnectionEveryOperationIsRefused) {
    detail::stream_request empty(runner.io, nullptr);
    EXPECT_FALSE(empty.get_request());
    empty.close();
    // The four operations are started without waiting in between, so each needs a result of its
    // own.
    result<error_code> a, w, b;
    result<std::int64_t> h;
    http::header_map m;
    io::filtering_istream in;
    io::filtering_ostream out;
    empty.async_request("GET", "http://127.0.0.1/", m, [&](const error_code& e) { a.set(e); },
                        connection, {});
    empty.async_write(in, [&](const error_code& e) { w.set(e); });
    // Just the status is passed on, so the error is checked inside the handler. The later value()
    // call on `h` makes sure that the handler really ran.
    empty.async_read_response(&m, [&](const error_code& e, std::int64_t s) {
        EXPECT_EQ(e, boost::system::errc::invalid_argument);
        h.set(s);
    });
    empty.async_read(out, [&](const error_code& e) { b.set(e); });
    EXPECT_EQ(a.get().value(), boost::system::errc::invalid_argument);
    EXPECT_EQ(w.get().value(), boost::system::errc::invalid_argument);
    EXPECT_EQ(b.get().value(), boost::system::errc::invalid_argument);
    EXPECT_EQ(h.get().value(), 0);
}

TEST_F(StreamRequestTest, ACloseFromAnotherThreadAsAReadStartsEndsTheReadOnce) {
    // The core starts reads on its own strand while a stop closes the
    // connection from another thread; the two meet on many connections.
    http_script_server server([](http_script_server::connection& c) {
        std::string head;
        if (c.read_head(head))
            c.wait_closed(); // never answers
    });
    // Which side wins differs from round to round, so one round would prove little. The same
    // request object is used throughout and has to connect again after each close.
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        result<error_code> sent;
        sr.async_request("GET", server.url(), {}, [&](const error_code& ec) { sent.set(ec); },
                         connection, {});
        ASSERT_EQ(sent.get().value_or(boost::asio::error::timed_out), error_code());
        http::header_map headers;
        result<error_code> head;
        std::atomic<bool> go{false};
        // The thread is created first and spins on `go`, so its start-up cost does not hold back
        // the close and the two calls fall close together.
        std::thread closer([&] {
            while (!go)
                std::this_thread::yield();
            sr.close();
        });
        go = true;
        sr.async_read_response(&headers,
                               [&](const error_code& ec, std::int64_t) { head.set(ec); });
        // Joined before any of the following ASSERTs can return, since destroying a joinable
        // std::thread ends the process. The thread also uses `go`, which lives in this loop body.
        closer.join();
        const auto ec = head.get();
        ASSERT_TRUE(ec.has_value()) << "the read never ended";
        // The server never answers, so an error is the only correct end, whichever of the two
        // calls came first.
        EXPECT_TRUE(*ec) << "a closed connection gave a reply";
        EXPECT_EQ(head.calls(), 1);
    }
}

TEST_F(StreamRequestTest, InterimRepliesAreSkippedAndHeadHasNoBody) {
    http_script_server server([](http_script_server::connection& c) {
        std::string head;
        // rfind with position 0 is a prefix test. For a PUT the script also takes the four body
        // bytes before it replies; left unread, they would become the start of the next head.
        while (c.read_head(head)) {
            if (head.rfind("HEAD", 0) == 0)
                c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
            else if (head.rfind("GET /upgrade", 0) == 0)
                c.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\n\r\n");
            else if (std::string body; head.rfind("PUT", 0) != 0 || c.read_bytes(4, body))
                c.write("HTTP/1.1 100 Continue\r\n\r\n"
                        "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
                        "HTTP/1.1 100 Continue\r\n\r\n" +
                        reply("final"));
        }
    });
    auto a = run("PUT", server.url("/"), "data", {{"Content-Length", "4"}});
    ASSERT_FALSE(a.ec) << a.ec.message();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "final");
    EXPECT_EQ(a.headers.count("Link"), 0u); // an interim head's fields are not the reply's
    // The reply declares 1000 bytes that are never sent. A client that waited for them would hang,
    // and one that counted them as outstanding could not use the connection for the next GET.
    auto h = run("HEAD", server.url("/"));
    ASSERT_FALSE(h.ec) << h.ec.message();
    EXPECT_TRUE(h.body.empty());
    auto b = run("GET", server.url("/"));
    EXPECT_EQ(b.body, "final");
    EXPECT_EQ(server.connections(), 1u);
    // 101 is final: the connection speaks another protocol after it.
    auto u = run("GET", server.url("/upgrade"));
    ASSERT_FALSE(u.ec) << u.ec.message();
    EXPECT_EQ(u.status, 101);
    EXPECT_EQ(u.headers.count("Upgrade"), 1u);
    sr.close();
}

namespace {

// An output that takes `room` bytes and then fails: by throwing `fail`, or,
// when that is empty, by refusing the bytes (the stream goes bad).
class failing_buffer : public std::streambuf {
public:
    failing_buffer(std::size_t room, std::function<void()> fail)
        : room_(room), fail_(std::move(fail)) {}
    std::string taken;

protected:
    // Takes the part that fits before it fails. With room 20000 and 16384 bytes taken, another
    // 16384 bytes store 3616 and then fail. `taken` never grows beyond the room, so the
    // subtraction cannot wrap, and an exact fit is not a failure.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const std::size_t fits = std::min<std::size_t>(std::size_t(n), room_ - taken.size());
        taken.append(s, fits);
        if (fits < std::size_t(n) && fail_)
            fail_();
        // A count below `n` is how a stream buffer reports refused bytes; std::ostream::write
        // answers it by setting badbit.
        return std::streamsize(fits);
    }
    // There is no put area, so single characters arrive here. An eof argument carries no character
    // and counts as success; others go through xsputn, which keeps the room check in one place.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

private:
    std::size_t room_;
    std::function<void()> fail_;
};

} // namespace

// A caller's stream that fails ends the read with its error, once, and the
// read does not spin on a stream that keeps refusing bytes.
TEST_F(StreamRequestTest, FailingOutputStreamEndsTheRead) {
    const std::string body(100000, 'b');
    http_script_server server([&](http_script_server::connection& c) {
        std::string head;
        while (c.read_head(head))
            c.write(reply(body));
    });
    struct {
        std::function<void()> fail;
        bool throws;
        // Not looked at when the buffer merely refuses bytes; there any error will do.
        error_code expected;
    } cases[] = {
        {[] {
             throw boost::system::system_error(
                 boost::system::errc::make_error_code(boost::system::errc::no_space_on_device));
         },
         true, boost::system::errc::make_error_code(boost::system::errc::no_space_on_device)},
        {[] { throw std::runtime_error("disk on fire"); }, true,
         boost::system::errc::make_error_code(boost::system::errc::invalid_argument)},
        {{}, false, {}},
    };
    for (auto& c : cases) {
        sr.reset(boost::make_shared<http::http_request>(runner.io));
        result<error_code> sent;
        sr.async_request("GET", server.url(), {}, [&](const error_code& ec) { sent.set(ec); },
                         connection, {});
        ASSERT_EQ(sent.get(), error_code());
        result<std::pair<error_code, std::int64_t>> head;
        http::header_map headers;
        sr.async_read_response(&headers, [&](const error_code& ec, std::int64_t st) {
            head.set({ec, st});
        });
        ASSERT_EQ(head.get()->first, error_code());
        failing_buffer buffer(20000, c.fail);
        std::ostream out(&buffer);
        // By default an ostream swallows an exception from its buffer and just sets badbit. With
        // this mask it rethrows the original exception, so the thrown error itself can reach the
        // read.
        if (c.throws)
            out.exceptions(std::ios::badbit);
        result<error_code> done;
        sr.async_read(out, [&](const error_code& ec) { done.set(ec); });
        auto ec = done.get();
        ASSERT_TRUE(ec);
        if (c.throws)
            EXPECT_EQ(*ec, c.expected) << ec->message();
        else
            EXPECT_TRUE(*ec) << "a refused byte is not success";
        // Exactly the first 20,000 bytes: nothing lost before the failure, nothing written twice.
        EXPECT_EQ(buffer.taken, body.substr(0, 20000));
        EXPECT_EQ(done.calls(), 1);
        sr.close();
    }
}

namespace {

// TCP_CORK of this process's connection to 127.0.0.1:`port`; -1 without one.
int cork_towards(std::uint16_t port) {
    // The entries are this process's open descriptors, named by number. getpeername fails for
    // those that are not connected sockets. The server's accepted socket is in the same process
    // but is not matched, because its peer port is the client's.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
            continue;
        int on = 0;
        socklen_t size = sizeof on;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, &size) == 0)
            return on;
    }
    // Distinct from 0, so a test that expects 0 also shows that the connection is still open.
    return -1;
}


} // namespace

// A body goes out corked; however its write ends, nothing stays held back
// on the connection (the rest of the body, the next request's head).
TEST_F(StreamRequestTest, EveryEndOfABodyWriteUncorksTheConnection) {
    const std::string payload(100000, 'p');
    http_script_server server([&](http_script_server::connection& c) {
        std::string head, body;
        if (!c.read_head(head))
            return;
        // Only the whole upload is read and answered. For the broken one the script goes straight
        // to waiting, which keeps the connection open while its cork is looked at.
        if (head.rfind("PUT /whole", 0) == 0 && c.read_bytes(payload.size(), body))
            c.write(reply(body == payload ? "same" : "different"));
        c.wait_closed();
    });
    {
        result<error_code> sent;
        // The steps are spelled out instead of calling run, because the cork has to be read
        // between the end of the write and the start of the response.
        sr.async_request("PUT", server.url("/whole"),
                         {{"Content-Length", std::to_string(payload.size())}},
                         [&](const error_code& ec) { sent.set(ec); }, connection, {});
        ASSERT_EQ(sent.get(), error_code());
        io::filtering_istream in(io::array_source(payload.data(), payload.size()));
        result<error_code> written;
        sr.async_write(in, [&](const error_code& ec) { written.set(ec); });
        ASSERT_EQ(written.get(), error_code());
        EXPECT_EQ(cork_towards(server.port()), 0);
        http::header_map headers;
        result<std::int64_t> status;
        sr.async_read_response(&headers, [&](const error_code&, std::int64_t s) { status.set(s); });
        EXPECT_EQ(status.get(), 200);
        std::string got;
        io::filtering_ostream out(io::back_inserter(got));
        result<error_code> read;
        sr.async_read(out, [&](const error_code& ec) { read.set(ec); });
        ASSERT_EQ(read.get(), error_code());
        // The read leaves bytes in the stream's buffer; without this flush `got` could still be
        // empty.
        out.flush();
        EXPECT_EQ(got, "same");
        sr.close();
    }
    {
        sr.reset(boost::make_shared<http::http_request>(runner.io));
        EXPECT_EQ(put_failing_body(server.url("/broken")), boost::system::errc::io_error);
        EXPECT_EQ(cork_towards(server.port()), 0);
        sr.close();
    }
}

// A body write sends several passes at once: every length around the ends
// of a buffer and of a write must arrive whole and in order, and a stream
// that fails still sends the passes read before its failure, as they would
// have gone out one by one.
TEST_F(StreamRequestTest, UploadsArriveWholeAcrossPassesAndWrites) {
    const std::size_t pass = detail::stream_request::buffer_size;
    const std::size_t write = pass * detail::stream_request::write_buffers;
    // One byte either side of a pass and of a write catches errors at the borders. The last size
    // makes three full writes, then one full pass and 17 bytes.
    const std::size_t sizes[] = {1,        pass - 1,     pass,     pass + 1, write - 1,
                                 write,    write + 1,    3 * write + pass + 17};
    for (std::size_t size : sizes) {
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            payload[i] = char((i * 13 + i / 509) % 256);
        http_script_server server([&](http_script_server::connection& c) {
            std::string head, body;
            // The reply waits for all `size` bytes, so a lost byte ends the exchange without an
            // answer and a changed or misplaced one gives "different".
            if (c.read_head(head) && c.read_bytes(size, body))
                c.write(reply(body == payload ? "same" : "different"));
            c.wait_closed();
        });
        sr.reset(boost::make_shared<http::http_request>(runner.io));
        auto r = run("PUT", server.url("/up"), payload, {{"Content-Length", std::to_string(size)}});
        ASSERT_FALSE(r.ec) << size << ": " << r.ec.message();
        EXPECT_EQ(r.body, "same") << size;
        sr.close();
    }

    http_script_server server([&](http_script_server::connection& c) {
        std::string head;
        if (c.read_head(head))
            c.wait_closed();
    });
    sr.reset(boost::make_shared<http::http_request>(runner.io));
    EXPECT_EQ(put_failing_body(server.url("/broken")), boost::system::errc::io_error);
    // Counts what follows the head's blank line, whose four bytes are taken off; it is 0 while the
    // head is still incomplete.
    auto body_received = [&] {
        const std::string got = server.received(0);
        const auto end = got.find("\r\n\r\n");
        return end == std::string::npos ? std::size_t(0) : got.size() - end - 4;
    };
    // The server receives on its own time, so the count is polled. It must stop at two passes: the
    // bytes already read for the third, which the failure cut short, are not sent.
    EXPECT_TRUE(velbox::test::eventually([&] { return body_received() == 2 * pass; }))
        << body_received();
    sr.close();
}
