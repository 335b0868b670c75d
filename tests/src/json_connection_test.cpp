/*
 * Tests the JSON channel between client and daemon in layers: the adapters that turn one parsed
 * message into one callback, the extraction of frames from a byte buffer, and live connections
 * over local sockets. A frame is the text's length in decimal, one blank and the text, as in "2
 * {}". The recorders turn callbacks into lines that the tests compare. The daemon-side fixture
 * runs its I/O service on a thread of its own, while the client tests that use a connection
 * directly run the service themselves, in short slices. The last tests go through daemon_client,
 * whose requests block and therefore run on a second thread.
 */
#include "src/json_connection.h"

#include "src/daemon_client.h"
#include "src/user_paths.h"

#include "channel_test_util.h"
#include "support/run_as.h"

#include <boost/asio/local/stream_protocol.hpp>

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace velbox {
namespace {

using test::frame;
using test::raw_connect;
using test::raw_read;

// Records the daemon side's callbacks as lines.
class server_recorder : public json_connection_server_callback {
public:
    // Returns a copy made under the lock, because the I/O thread may add a line while the test
    // compares.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void add(const std::string& c) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(c);
    }
    void on_disconnect() override { add("disconnect"); }
    void on_invalid_message(const std::shared_ptr<Json::Value>& m) override {
        add("invalid " + json_connection::write_json(*m));
    }
    void on_work() override { add("work"); }
    void on_stop() override { add("stop"); }
    void on_sync() override { add("sync"); }
    void on_status() override { add("status"); }
    void on_start() override { add("start"); }
    void on_publish(const std::string& p) override { add("publish " + p); }
    void on_unpublish(const std::string& p) override { add("unpublish " + p); }
    void on_sync_options() override { add("sync_options"); }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Needs no lock: the tests that use it call the adapter or run the I/O service on their own
// thread, so the callbacks happen there too.
class client_recorder : public json_connection_client_callback {
public:
    std::vector<std::string> calls;
    void on_disconnect() override { calls.push_back("disconnect"); }
    void on_invalid_message(const std::shared_ptr<Json::Value>& m) override {
        calls.push_back("invalid " + json_connection::write_json(*m));
    }
    void on_work() override { calls.push_back("work"); }
    void on_stop() override { calls.push_back("stop"); }
    void on_sync(bool done, const std::string& t) override {
        calls.push_back("sync " + std::to_string(done) + " " + t);
    }
    void on_status(const Json::Value& s, const std::string& t) override {
        calls.push_back("status " + json_connection::write_json(s) + " " + t);
    }
    void on_start(const std::string& t) override { calls.push_back("start " + t); }
    void on_publish(const std::string& p, bool ok, const std::string& t) override {
        calls.push_back("publish " + p + " " + std::to_string(ok) + " " + t);
    }
    void on_unpublish(const std::string& p, bool ok, const std::string& t) override {
        calls.push_back("unpublish " + p + " " + std::to_string(ok) + " " + t);
    }
    void on_sync_options(bool r, bool o) override {
        calls.push_back("sync_options " + std::to_string(r) + std::to_string(o));
    }
};

std::shared_ptr<Json::Value> parsed(const std::string& text) {
    auto v = std::make_shared<Json::Value>();
    // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(json_connection::parse_json(text, *v)) << text;
    return v;
}

TEST(ChannelMessages, DaemonSideChecksEachRequest) {
    // The params member must be present and be null or an array, while an unknown extra member is
    // ignored. The operations on a path want exactly one string in the array. Method names are
    // compared with their case, so "Work" is refused. A message that is no object is reported as
    // invalid and is not an error of the test's call.
    const struct {
        const char* text;
        const char* call;
    } cases[] = {
        {R"({"method":"start","params":null})", "start"},
        {R"({"method":"start","params":[1]})", "start"},
        {R"({"method":"work","params":null,"extra":7})", "work"},
        {R"({"method":"status","params":[]})", "status"},
        {R"({"method":"publish","params":["/s/a"]})", "publish /s/a"},
        {R"({"method":"unpublish","params":["b"]})", "unpublish b"},
        {R"({"method":"sync_options","params":null})", "sync_options"},
        {R"({"method":"publish","params":null})", "invalid"},
        {R"({"method":"publish","params":["a","b"]})", "invalid"},
        {R"({"method":"publish","params":[5]})", "invalid"},
        {R"({"method":"Work","params":null})", "invalid"},
        {R"({"method":"work"})", "invalid"},
        {R"({"method":7,"params":null})", "invalid"},
        {R"({"method":"work","params":{}})", "invalid"},
        {R"({})", "invalid"},
        {R"(null)", "invalid"},
        {R"([1,2])", "invalid"},
    };
    for (const auto& c : cases) {
        server_recorder r;
        json_connection_server adapter(&r);
        adapter.on_message(parsed(c.text));
        ASSERT_EQ(r.calls().size(), 1u) << c.text;
        // Compares just the beginning of the line, because an invalid message is recorded with its
        // own text behind the word.
        EXPECT_EQ(r.calls()[0].substr(0, std::string(c.call).size()), c.call) << c.text;
    }
}

TEST(ChannelMessages, ClientSideChecksEachReply) {
    // Replies carry a result array of a fixed shape for each method. The types are strict: 1 does
    // not pass for a bool in a sync reply, and an unpublish reply with two of its three values is
    // invalid. The first value of a status reply may be null, but the second has to be a string.
    const struct {
        const char* text;
        const char* call;
    } cases[] = {
        {R"({"method":"start","result":[""]})", "start "},
        {R"({"method":"start","result":null})", "invalid"},
        {R"({"method":"sync","result":[false,"12%"]})", "sync 0 12%"},
        {R"({"method":"sync","result":[1,""]})", "invalid"},
        {R"({"method":"status","result":[null,"text"]})", "status null text"},
        {R"({"method":"status","result":[{},5]})", "invalid"},
        {R"({"method":"publish","result":["p",true,"https://l"]})", "publish p 1 https://l"},
        {R"({"method":"unpublish","result":["p",false]})", "invalid"},
        {R"({"method":"sync_options","result":[true,false]})", "sync_options 10"},
        {R"({"method":"stop","result":null})", "stop"},
        {R"({"method":"work","params":null})", "invalid"},
    };
    for (const auto& c : cases) {
        client_recorder r;
        json_connection_client adapter(&r);
        adapter.on_message(parsed(c.text));
        ASSERT_EQ(r.calls.size(), 1u) << c.text;
        EXPECT_EQ(r.calls[0].substr(0, std::string(c.call).size()), c.call) << c.text;
    }
}

TEST(ChannelFrames, ExtractionTable) {
    using state = json_connection::frame_state;
    // rest is the number of bytes left in the buffer after the call. "2 {}5 [1,2]" has 11 bytes;
    // the first frame takes 4 and leaves 7 for the next call. An incomplete or malformed input
    // takes nothing. A short input without a full length, such as "12", may still grow, but the
    // rows with 16 bytes of blank and digits are refused.
    const struct {
        std::string bytes;
        state result;
        std::string text;
        std::size_t rest;
    } cases[] = {
        {"", state::none, "", 0},
        {"2 {}", state::complete, "{}", 0},
        {"2 {}5 [1,2]", state::complete, "{}", 7},
        {"5 [1,", state::none, "", 5},
        {"12", state::none, "", 2},
        {"0 ", state::malformed, "", 2},
        {"x1 {}", state::malformed, "", 5},
        {"-1 {}", state::malformed, "", 5},
        {" 2 {}", state::none, "", 5},
        {std::string(" ") + std::string(15, '1'), state::malformed, "", 16},
        {std::string(16, '1'), state::malformed, "", 16},
        {"16379 {", state::malformed, "", 7}, // 6 + 16379 bytes would not fit
        {"16378 {", state::none, "", 7},
    };
    for (const auto& c : cases) {
        // The buffer has its full capacity even for short inputs, because whether a frame can fit
        // is judged by the size passed in and not by the fill.
        std::vector<char> buffer(json_connection::capacity);
        std::copy(c.bytes.begin(), c.bytes.end(), buffer.begin());
        std::size_t fill = c.bytes.size();
        std::string text;
        EXPECT_EQ(json_connection::extract_frame(buffer.data(), fill, buffer.size(), text),
                  c.result)
            << c.bytes;
        EXPECT_EQ(text, c.text) << c.bytes;
        EXPECT_EQ(fill, c.rest) << c.bytes;
    }
}

TEST(ChannelFrames, NestingIsBoundedBeforeParsing) {
    // Gives valid JSON of exactly the asked depth: 2 levels are "[[]]".
    const auto nested = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    // The limit itself is allowed and one level more is not. Objects count like arrays, so an
    // object around 63 arrays has depth 64 and passes. In the row with an escaped quote the string
    // goes on behind it, and the braces there stay text.
    const struct {
        std::string text;
        bool too_deep;
    } cases[] = {
        {nested(64), false},
        {nested(65), true},
        {"[" + nested(64) + "]", true},
        {"{\"a\":" + nested(63) + "}", false},
        {"{\"a\":" + nested(64) + "}", true},
        // Brackets in strings and comments are no nesting.
        {"[\"" + std::string(100, '[') + "\"]", false},
        {"[\"\\\"" + std::string(100, '{') + "\"]", false},
        {"[/* " + std::string(100, '[') + " */]", false},
        {"[// " + std::string(100, '[') + "\n]", false},
        // A quote inside a comment opens no string that hides the brackets.
        {"/* \" */" + nested(65), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_connection::nests_deeper_than(c.text, json_connection::max_depth),
                  c.too_deep)
            << c.text.substr(0, 80);
    // The reader is never given a deep text: it would throw (or overflow
    // its stack) there.
    Json::Value v;
    // A refused text comes back as false, so callers need no handler for an exception here.
    EXPECT_FALSE(json_connection::parse_json(nested(8000), v));
    EXPECT_FALSE(json_connection::parse_json("/* \" */" + nested(2000), v));
    EXPECT_TRUE(json_connection::parse_json(nested(64), v));
}

// A daemon-side connection on a listener of the test's own, served on an
// I/O thread, and a raw client socket connected to it.
class ChannelServer : public ::testing::Test {
protected:
    ChannelServer()
        : name_(test::unique_abstract_name("channel")), acceptor_(io_),
          work_(std::make_unique<boost::asio::io_service::work>(io_)) {
        // The socket listens before the thread starts, so a client can connect as soon as the
        // constructor is done.
        const boost::asio::local::stream_protocol::endpoint ep(name_);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        // The work object keeps run() from returning while no connection has anything pending;
        // without it the thread could end before the first client comes.
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ChannelServer() override {
        // The order counts: the connections are closed and the service is stopped first, then the
        // thread is joined. The raw client sockets are closed after that, when no handler can run
        // any more.
        for (auto& c : connections_)
            c->close();
        work_.reset();
        io_.stop();
        thread_.join();
        for (int fd : fds_)
            ::close(fd);
    }
    // A raw client and the accepted daemon-side connection that reads it.
    int accept_one(server_recorder& r) {
        auto adapter = std::make_shared<json_connection_server>(&r);
        // The connection gets a bare pointer to its adapter, so the fixture keeps the adapter
        // alive for as long as the connection.
        adapters_.push_back(adapter);
        auto c = std::make_shared<json_connection>(io_, adapter.get());
        // Connecting works before the accept below because the listening socket queues the client.
        // The accept then finds it waiting and does not block.
        const int fd = raw_connect(name_);
        fds_.push_back(fd);
        acceptor_.accept(c->socket());
        // Reading starts after the accept, when the socket is open.
        c->start();
        connections_.push_back(c);
        return fd;
    }

    std::string name_;
    // Declared before the acceptor and the connections, so it is destroyed after them; both use
    // it.
    boost::asio::io_service io_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    std::unique_ptr<boost::asio::io_service::work> work_;
    std::thread thread_;
    std::vector<std::shared_ptr<json_connection_server>> adapters_;
    std::vector<std::shared_ptr<json_connection>> connections_;
    std::vector<int> fds_;
};

TEST_F(ChannelServer, SplitAndCoalescedFramesArriveInOrder) {
    server_recorder r;
    const int fd = accept_one(r);
    const std::string a = frame(R"({"method":"work","params":null})");
    const std::string b = frame(R"({"method":"publish","params":["/s/x"]})");
    // One byte at a time, then two frames in one write.
    for (char c : a) {
        test::raw_send(fd, std::string(1, c));
        // The pause makes it likely that the daemon side reads the frame in many pieces and has to
        // keep an unfinished one between reads.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    test::raw_send(fd, b + a);
    // A timely end is not certain on another thread, so the test waits for the third line before
    // it compares the order.
    ASSERT_TRUE(test::eventually([&] { return r.calls().size() == 3; }));
    EXPECT_EQ(r.calls(), (std::vector<std::string>{"work", "publish /s/x", "work"}));
}

TEST_F(ChannelServer, RepliesGoOutAsFramesOneAfterAnother) {
    server_recorder r;
    const int fd = accept_one(r);
    auto& c = connections_.back();
    // The four replies are handed over without waiting for one to be written, so they have to be
    // queued and must not mix their bytes.
    c->reply_work();
    c->reply_sync(false, " 1 KB/ 2 KB (50%)");
    c->reply_publish("/s/a", true, "https://link");
    std::atomic<bool> done{false}; // set on the channel's thread
    c->reply_stop([&] { done = true; });
    // The sync line needs the x in its raw string marks, because the text contains a closing
    // parenthesis followed by a quote, which would end a plain raw string.
    const std::string expected =
        frame(R"({"method":"work","result":null})") +
        frame(R"x({"method":"sync","result":[false," 1 KB/ 2 KB (50%)"]})x") +
        frame(R"({"method":"publish","result":["/s/a",true,"https://link"]})") +
        frame(R"({"method":"stop","result":null})");
    EXPECT_EQ(raw_read(fd, expected.size()), expected);
    EXPECT_TRUE(test::eventually([&] { return done.load(); }));
}

TEST_F(ChannelServer, BadFramesCloseOnlyTheirConnection) {
    const std::string oversized =
        "16379 " + std::string(16379, ' '); // can never fit the 16384-byte buffer
    // The text is 26 + 16000 + 1 = 16027 bytes and fits the buffer with its header, so this frame
    // is refused for its depth and not for its size.
    const std::string deep = frame(R"({"method":"work","params":)" + std::string(8000, '[') +
                                   std::string(8000, ']') + "}");
    // The kinds of bad input are a length of zero, a length that is no number, digits without an
    // end, a text of the right length that is no JSON, a frame too large and a text too deep.
    for (const std::string& bad : {std::string("0 "), std::string("x2 {}"), std::string(16, '7'),
                                   std::string("3 {x}"), oversized, deep}) {
        server_recorder r, other;
        const int fd = accept_one(r);
        const int good = accept_one(other);
        test::raw_send(fd, bad);
        EXPECT_TRUE(test::raw_sees_close(fd)) << bad.substr(0, 20);
        EXPECT_TRUE(test::eventually([&] { return !r.calls().empty(); }));
        // The connection ends without an invalid message being reported: that callback is for JSON
        // that parses but has the wrong shape.
        EXPECT_EQ(r.calls(), std::vector<std::string>{"disconnect"}) << bad.substr(0, 20);
        // The list grows with each round. accept_one added the bad connection and then the good
        // one, so the bad one is second from the end.
        EXPECT_FALSE(connections_[connections_.size() - 2]->refusal().empty());
        // The other client is still served.
        test::raw_send(good, frame(R"({"method":"status","params":null})"));
        EXPECT_TRUE(test::eventually([&] { return other.calls().size() == 1; }));
        EXPECT_EQ(other.calls(), std::vector<std::string>{"status"});
        // Connections of earlier rounds are still in the list and are closed again here, so
        // close() has to bear being repeated.
        for (auto& c : connections_)
            c->close();
    }
}

TEST_F(ChannelServer, TheLargestFrameThatFitsIsRead) {
    server_recorder r;
    const int fd = accept_one(r);
    // The 6 bytes are the header "16378 " and the 34 are the JSON around the path. That leaves
    // 16344 for the path and fills the buffer to its last byte.
    const std::string path(16384 - 6 - 34, 'p');
    const std::string text = R"({"method":"publish","params":[")" + path + R"("]})";
    ASSERT_EQ(text.size() + 6, 16384u);
    test::raw_send(fd, frame(text));
    ASSERT_TRUE(test::eventually([&] { return r.calls().size() == 1; }));
    EXPECT_EQ(r.calls()[0], "publish " + path);
}

TEST(ChannelClient, RequestBytesAndLengths) {
    const std::string name = test::unique_abstract_name("client");
    const int listener = test::raw_listen(name);
    ASSERT_GE(listener, 0);
    boost::asio::io_service io;
    client_recorder r;
    json_connection_client adapter(&r);
    auto c = std::make_shared<json_connection>(io, &adapter);
    ASSERT_TRUE(c->connect(name));
    EXPECT_TRUE(c->connect(name)); // open: nothing more
    const int peer = ::accept(listener, nullptr, nullptr);
    // Nothing is written before the I/O service runs below, so the seven requests wait in the
    // queue and must come out in this order.
    c->request_status();
    c->request_start();
    c->request_work();
    c->request_sync();
    c->request_stop();
    c->request_sync_options();
    c->request_publish("/s/a b");
    // Bounded in time because the pending read keeps the service busy, and a plain run() would not
    // return.
    io.run_for(std::chrono::milliseconds(200));
    // The numbers count the bytes of the JSON without the header: the work request has 31, and
    // publish has 40 with its path.
    const std::string expected = "33 {\"method\":\"status\",\"params\":null}"
                                 "32 {\"method\":\"start\",\"params\":null}"
                                 "31 {\"method\":\"work\",\"params\":null}"
                                 "31 {\"method\":\"sync\",\"params\":null}"
                                 "31 {\"method\":\"stop\",\"params\":null}"
                                 "39 {\"method\":\"sync_options\",\"params\":null}"
                                 "40 {\"method\":\"publish\",\"params\":[\"/s/a b\"]}";
    EXPECT_EQ(raw_read(peer, expected.size()), expected);
    // A reply, then the end of the stream: one disconnection.
    test::raw_send(peer, frame(R"({"method":"work","result":null})"));
    ::close(peer);
    // Clears the stopped state that the service has if it ran out of work, in which case the next
    // run would return at once.
    io.restart();
    io.run_for(std::chrono::milliseconds(300));
    // The reply is delivered before the end of the stream, and the end is reported once.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"work", "disconnect"}));
    EXPECT_FALSE(c->is_open());
    ::close(listener);
}

// Runs the I/O service's ready handlers until `done` holds.
template <class F>
bool pump(boost::asio::io_service& io, F done) {
    // The connection makes progress only while the service runs on this thread, so it is run for 5
    // milliseconds between two looks at the condition.
    return test::eventually([&] {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
        return done();
    });
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A timeout of 0 asks for the present state without waiting. The end of the stream counts as
    // readable too.
    return ::poll(&p, 1, 0) > 0;
}

// A connection closed with its read pending and opened again at once (no
// handler ran in between): the read of the first opening ends late, and
// must neither close the new connection nor take its bytes; a frame sent
// before the close goes nowhere.
TEST(ChannelClient, AConnectionOpenedAgainIsNotEndedByItsEarlierRead) {
    // Two listeners make it certain which opening of the connection a byte belongs to.
    const std::string first = test::unique_abstract_name("first");
    const std::string second = test::unique_abstract_name("second");
    const int l1 = test::raw_listen(first);
    const int l2 = test::raw_listen(second);
    ASSERT_GE(l1, 0);
    ASSERT_GE(l2, 0);
    boost::asio::io_service io;
    client_recorder r;
    json_connection_client adapter(&r);
    auto c = std::make_shared<json_connection>(io, &adapter);
    ASSERT_TRUE(c->connect(first));
    const int p1 = ::accept(l1, nullptr, nullptr);
    c->request_work();
    // Written, and its reply awaited.
    ASSERT_TRUE(pump(io, [&] { return readable(p1); }));
    // Takes the whole work request, 3 bytes of header and 31 of JSON.
    EXPECT_EQ(raw_read(p1, 34).size(), 34u);
    c->request_sync(); // still queued when the connection closes
    c->close();
    ASSERT_TRUE(c->connect(second));
    const int p2 = ::accept(l2, nullptr, nullptr);
    c->request_status();
    ASSERT_TRUE(pump(io, [&] { return readable(p2); }));
    const std::string status = "33 {\"method\":\"status\",\"params\":null}";
    // The first bytes on the new connection are the status request, so the sync request queued
    // before the close was dropped and not carried over.
    EXPECT_EQ(raw_read(p2, status.size()), status);
    test::raw_send(p2, frame(R"({"method":"work","result":null})"));
    ASSERT_TRUE(pump(io, [&] { return !r.calls.empty(); }));
    // A late end of the first read would show here as a "disconnect".
    EXPECT_EQ(r.calls, std::vector<std::string>{"work"});
    EXPECT_TRUE(c->is_open());
    c->close();
    for (int fd : {p1, p2, l1, l2})
        ::close(fd);
}

TEST(ChannelClient, NoListenerAndLongNames) {
    boost::asio::io_service io;
    client_recorder r;
    json_connection_client adapter(&r);
    auto c = std::make_shared<json_connection>(io, &adapter);
    // A missing listener is an ordinary outcome, reported as false.
    EXPECT_FALSE(c->connect(test::unique_abstract_name("nobody-listens")));
    EXPECT_FALSE(c->is_open());
    try {
        // The leading zero byte marks an abstract name and counts too, so this is 108 bytes. A
        // name that long throws, unlike a missing listener.
        c->connect(std::string(1, '\0') + std::string(107, 'n'));
        FAIL() << "a 108-byte name was taken";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::filename_too_long);
    }
    // A failed connect is told to the caller alone, and no disconnection is reported for a
    // connection that never opened.
    EXPECT_TRUE(r.calls.empty());
}

TEST(ChannelClient, AnotherUsersListenerIsNoDaemon) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    const std::string name = test::unique_abstract_name("squatter");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Output still buffered would be copied into the child, so it is written out before the fork.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child leaves with _exit so that it does not go on into the test framework's own
        // ending.
        if (!test::become_nobody())
            ::_exit(100);
        const int l = test::raw_listen(name);
        const char c = l >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        const int peer = ::accept(l, nullptr, nullptr);
        // Whatever the client would send is read and dropped.
        char buffer[256];
        while (::read(peer, buffer, sizeof buffer) > 0) {
        }
        ::_exit(0);
    }
    char c = 0;
    // Waits until the child listens. Without this the connect below could fail because nobody
    // listens yet, and the test would pass without checking the owner.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    boost::asio::io_service io;
    client_recorder r;
    json_connection_client adapter(&r);
    auto conn = std::make_shared<json_connection>(io, &adapter);
    // The socket accepts clients, so the refusal comes from the listener belonging to another
    // user.
    EXPECT_FALSE(conn->connect(name));
    EXPECT_FALSE(conn->is_open());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// A request waits for as long as the daemon keeps silent; its hang-up ends
// the wait as a lost connection.
TEST(ChannelClient, ARequestWaitsUntilTheDaemonAnswersOrHangsUp) {
    // The socket name is derived from the directory, which need not exist. The process id keeps
    // parallel runs apart.
    const std::string dir = "/nonexistent/velbox-silent-" + std::to_string(::getpid());
    const int listener = test::raw_listen(daemon_socket_name(dir));
    ASSERT_GE(listener, 0);
    const struct {
        const char* name;
        std::function<std::string(daemon_client&)> request;
        // What the caller gets when the connection ends without a reply. publish has a text of its
        // own for that, while the other two report failure through their result.
        std::string lost;
    } cases[] = {
        {"ping", [](daemon_client& c) { return std::string(c.ping() ? "work" : "none"); }, "none"},
        {"publish",
         [](daemon_client& c) {
             std::string out;
             c.request_publish("/nonexistent/a", out);
             return out;
         },
         "unknown error"},
        {"status",
         [](daemon_client& c) {
             std::string out = "untouched";
             return c.request_status(out) ? out : std::string("none");
         },
         "none"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        daemon_client c(dir);
        ASSERT_TRUE(c.connect());
        const int peer = ::accept(listener, nullptr, nullptr);
        // The request blocks, so it runs on a second thread while this one watches it and then
        // hangs up.
        auto answer = std::async(std::launch::async, [&] { return row.request(c); });
        // Long past any reply the daemon would give: still waiting.
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
        ::close(peer);
        // Returns because the peer was closed; a request that missed the hang-up would block the
        // test here.
        EXPECT_EQ(answer.get(), row.lost);
    }
    ::close(listener);
}

// A client whose request went unanswered connects again at once, as the
// start command does after its ping: the new connection is answered, and the
// read the old one had under way cannot end it.
TEST(ChannelClient, AClientConnectsAgainAfterALostReply) {
    const std::string dir = "/nonexistent/velbox-again-" + std::to_string(::getpid());
    const int listener = test::raw_listen(daemon_socket_name(dir));
    ASSERT_GE(listener, 0);
    const std::string work = "31 {\"method\":\"work\",\"params\":null}";
    {
        daemon_client c(dir);
        // Whether the old read ends before or after the new connection opens is a matter of
        // timing, so the sequence is repeated to meet both orders.
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(c.connect());
            const int lost = ::accept(listener, nullptr, nullptr);
            auto unanswered = std::async(std::launch::async, [&] { return c.ping(); });
            // Reading the full request first makes sure that the ping is sent and waits for its
            // reply when the socket is closed.
            EXPECT_EQ(raw_read(lost, work.size()), work);
            ::close(lost);
            EXPECT_FALSE(unanswered.get());
            // The same client connects without a disconnect() in between, so the lost connection
            // has to be given up by the failed ping itself.
            ASSERT_TRUE(c.connect());
            const int peer = ::accept(listener, nullptr, nullptr);
            auto answered = std::async(std::launch::async, [&] { return c.ping(); });
            EXPECT_EQ(raw_read(peer, work.size()), work);
            test::raw_send(peer, frame(R"({"method":"work","result":null})"));
            EXPECT_TRUE(answered.get());
            // Ends the round with a closed connection. On an open one the next connect would do
            // nothing, and the accept at its start would wait for a client that never comes.
            c.disconnect();
            ::close(peer);
        }
    }
    ::close(listener);
}

} // namespace
} // namespace velbox
