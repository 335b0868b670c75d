#include "core/http/http_client.h"
#include "core/http/http_test_util.h"
#include "core/util/thread_pool.h"
#include "support/http_script_server.h"
#include "support/nginx_server.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

using namespace velbox::core;
using namespace velbox::core::detail;
using boost::system::error_code;
using velbox::test::http_script_server;
using velbox::test::nginx_server;
using velbox::test::result;
namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
void write_file(const std::string& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
}

struct outcome {
    error_code ec;
    boost::shared_ptr<generic_response_info> response;
};

// A server that answers each request with the reply set last.
class reply_server {
public:
    reply_server()
        : server_([this](http_script_server::connection& c) {
              std::string head;
              if (c.read_head(head))
                  c.write(reply());
          }) {}
    void set(std::string reply) {
        std::lock_guard<std::mutex> l(mutex_);
        reply_ = std::move(reply);
    }
    std::string url(const std::string& path) const { return server_.url(path); }
    std::string received(std::size_t i) { return server_.received(i); }

private:
    std::string reply() {
        std::lock_guard<std::mutex> l(mutex_);
        return reply_;
    }
    std::mutex mutex_;
    std::string reply_;
    http_script_server server_; // last: its threads end before the reply goes
};

class HttpClientTest : public ::testing::Test {
protected:
    HttpClientTest() {
        pool.add_thread();
        pool.add_thread();
        char tmpl[] = "/tmp/velbox-client-XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::create_directories(dir + "/www");
        content.resize(300000);
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = char('A' + (i * 13) % 57);
        write_file(dir + "/www/data.txt", content);
        client->set_log_stream(&log);
    }
    ~HttpClientTest() override {
        client->stop();
        fs::remove_all(dir);
    }

    outcome run(boost::shared_ptr<generic_request_info> info,
                const generic_request_params& params = {}) {
        // Shared with the completion, which may come after the wait gave up.
        auto r = std::make_shared<result<outcome>>();
        client->request(info, params,
                        [r](const error_code& ec, boost::shared_ptr<generic_response_info> resp) {
                            r->set({ec, resp});
                        });
        // Generous: a 128 MiB gzip body takes over a minute under ThreadSanitizer.
        return r->get(std::chrono::seconds(240))
            .value_or(outcome{boost::asio::error::timed_out, {}});
    }
    outcome get(const std::string& url, const generic_request_params& params = {},
                http::header_map h = {}) {
        return run(make_generic_request_info("GET", url, h, ""), params);
    }

    velbox::util::thread_pool pool;
    boost::shared_ptr<http_client> client = make_http_client_impl(pool, {});
    std::string dir;
    std::string content;
    std::ostringstream log;
};

std::string nginx_extra() {
    return "    absolute_redirect off;\n"
           "    location = /old { return 301 /data.txt; }\n"
           "    location = /loop { return 302 /loop; }\n"
           "    location /gz/ { alias ROOT/; gzip on; gzip_types *; gzip_min_length 0; }\n";
}

} // namespace

TEST_F(HttpClientTest, NginxBodiesRangesGzipAndRedirects) {
    std::string extra = nginx_extra();
    extra.replace(extra.find("ROOT"), 4, dir + "/www");
    nginx_server nginx(dir + "/www", extra);

    auto plain = get(nginx.base_url() + "/data.txt");
    ASSERT_FALSE(plain.ec) << plain.ec.message();
    EXPECT_EQ(plain.response->status, 200);
    EXPECT_EQ(plain.response->body, content);

    auto gz = get(nginx.base_url() + "/gz/data.txt", {}, {{"Accept-Encoding", "gzip"}});
    ASSERT_FALSE(gz.ec) << gz.ec.message();
    EXPECT_EQ(gz.response->headers.find("Content-Encoding")->second, "gzip");
    EXPECT_EQ(gz.response->body, content);

    // A relative Location is resolved against the URL that answered.
    generic_request_params follow;
    follow.redirects_left = 3;
    auto moved = get(nginx.base_url() + "/old", follow);
    ASSERT_FALSE(moved.ec) << moved.ec.message();
    EXPECT_EQ(moved.response->status, 200);
    EXPECT_EQ(moved.response->body, content);
    EXPECT_NE(log.str().find("redirected to GET \"" + nginx.base_url() + "/data.txt\""),
              std::string::npos);

    auto loop = get(nginx.base_url() + "/loop", follow);
    EXPECT_FALSE(loop.ec);
    EXPECT_EQ(loop.response->status, 302);

    auto missing = get(nginx.base_url() + "/nothing");
    EXPECT_EQ(missing.response->status, 404);
    EXPECT_NE(log.str().find("404 GET \"" + nginx.base_url() + "/nothing\""), std::string::npos);
    // Credentials in a URL never reach the log.
    auto with_user = get("http://user:pw@127.0.0.1:" + std::to_string(nginx.port()) + "/nothing");
    EXPECT_EQ(with_user.response->status, 404);
    EXPECT_EQ(log.str().find("pw@"), std::string::npos);
    EXPECT_NE(
        log.str().find("404 GET \"http://127.0.0.1:" + std::to_string(nginx.port()) + "/nothing\""),
        std::string::npos);

    // Resume: the file holds the first bytes; the 206 part is appended.
    generic_request_params to_file;
    to_file.destination_path = dir + "/download";
    write_file(to_file.destination_path, content.substr(0, 1000));
    auto resumed = get(nginx.base_url() + "/data.txt", to_file);
    ASSERT_FALSE(resumed.ec) << resumed.ec.message();
    EXPECT_EQ(resumed.response->status, 206);
    EXPECT_EQ(read_file(to_file.destination_path), content);

    // An error reply's body goes to the response, the file stays.
    auto not_found = get(nginx.base_url() + "/nothing", to_file);
    EXPECT_EQ(not_found.response->status, 404);
    EXPECT_NE(not_found.response->body.find("404"), std::string::npos);
    EXPECT_EQ(read_file(to_file.destination_path), content);
}

TEST_F(HttpClientTest, ResumeRepliesThatDoNotFitTheFile) {
    reply_server server;
    generic_request_params to_file;
    to_file.destination_path = dir + "/f";

    // A server that ignores Range sends everything: the file is rewritten.
    write_file(to_file.destination_path, "OLD-CONTENT");
    server.set("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew");
    auto whole = get(server.url("/"), to_file);
    ASSERT_FALSE(whole.ec) << whole.ec.message();
    EXPECT_EQ(read_file(to_file.destination_path), "new");
    EXPECT_NE(server.received(0).find("Range: bytes=11-\r\n"), std::string::npos);

    // A part that starts elsewhere is refused and the file is untouched.
    server.set(
        "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-2/3\r\nContent-Length: 3\r\n\r\nxyz");
    auto wrong = get(server.url("/"), to_file);
    EXPECT_EQ(wrong.ec, boost::system::errc::invalid_argument);
    EXPECT_EQ(read_file(to_file.destination_path), "new");
}

TEST_F(HttpClientTest, RedirectsKeepCredentialsWithinTheirOrigin) {
    http_script_server target([](http_script_server::connection& c) {
        std::string head;
        if (c.read_head(head))
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    std::string location;
    http_script_server origin([&](http_script_server::connection& c) {
        std::string head;
        if (!c.read_head(head))
            return;
        if (head.find("GET /final") == 0)
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        else
            c.write("HTTP/1.1 303 See Other\r\nLocation: " + location +
                    "\r\nContent-Length: 0\r\n\r\n");
    });
    generic_request_params follow;
    follow.redirects_left = 2;
    follow.drop_authorization = 0;
    http::header_map creds{{"Authorization", "Bearer secret"},
                           {"Cookie", "s=1"},
                           {"Proxy-Authorization", "Basic eDp5"},
                           {"X-Keep", "1"}};

    location = target.url("/elsewhere#frag");
    auto cross =
        run(make_generic_request_info("POST", origin.url("/start"), creds, "body"), follow);
    ASSERT_FALSE(cross.ec) << cross.ec.message();
    const std::string sent = target.received(0);
    EXPECT_EQ(sent.find("GET /elsewhere HTTP/1.1\r\n"), 0u) << sent;
    EXPECT_EQ(sent.find("Authorization"), std::string::npos);
    EXPECT_EQ(sent.find("Cookie"), std::string::npos);
    EXPECT_EQ(sent.find("Content-Length: 4"), std::string::npos);
    EXPECT_NE(sent.find("X-Keep: 1"), std::string::npos);

    // Same server and port under another host name is another origin too.
    location = "http://localhost:" + std::to_string(origin.port()) + "/final";
    auto renamed = run(make_generic_request_info("GET", origin.url("/start"), creds, ""), follow);
    ASSERT_FALSE(renamed.ec) << renamed.ec.message();
    const std::string by_name = origin.received(origin.connections() - 1);
    EXPECT_EQ(by_name.find("GET /final HTTP/1.1\r\n"), 0u) << by_name;
    EXPECT_EQ(by_name.find("Authorization"), std::string::npos);
    EXPECT_EQ(by_name.find("Cookie"), std::string::npos);

    location = "/final";
    auto same = run(make_generic_request_info("GET", origin.url("/start"), creds, ""), follow);
    ASSERT_FALSE(same.ec);
    const std::string again = origin.received(origin.connections() - 1);
    EXPECT_NE(again.find("Authorization: Bearer secret"), std::string::npos);
    EXPECT_NE(again.find("Cookie: s=1"), std::string::npos);
    EXPECT_NE(again.find("Proxy-Authorization: Basic eDp5"), std::string::npos);
}

TEST_F(HttpClientTest, TimeOutsCancelAndStopCallEveryHandlerOnce) {
    http_script_server silent([&](http_script_server::connection& c) {
        std::string head;
        if (c.read_head(head) && head.find("/stall") != std::string::npos)
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
        c.wait_closed();
    });
    generic_request_params limited;
    limited.timeout_ms = 300;
    auto head_timeout = get(silent.url("/"), limited);
    EXPECT_EQ(head_timeout.ec, boost::system::errc::timed_out);
    EXPECT_FALSE(head_timeout.response);

    auto body_stall = get(silent.url("/stall"), limited);
    EXPECT_EQ(body_stall.ec, boost::system::errc::timed_out);

    result<outcome> cancelled;
    auto handle =
        client->request(make_generic_request_info("GET", silent.url("/"), {}, ""), {},
                        [&](const error_code& ec, boost::shared_ptr<generic_response_info> r) {
                            cancelled.set({ec, r});
                        });
    handle->cancel();
    handle->cancel();
    EXPECT_EQ(cancelled.get()->ec, boost::system::errc::operation_canceled);

    std::vector<std::unique_ptr<result<outcome>>> pending;
    for (int i = 0; i < 3; ++i) {
        pending.push_back(std::make_unique<result<outcome>>());
        auto* slot = pending.back().get();
        client->request(make_generic_request_info("GET", silent.url("/"), {}, ""), {},
                        [slot](const error_code& ec, boost::shared_ptr<generic_response_info> r) {
                            slot->set({ec, r});
                        });
    }
    client->stop();
    for (auto& p : pending) {
        EXPECT_EQ(p->get()->ec, boost::system::errc::operation_canceled);
        EXPECT_EQ(p->calls(), 1);
    }
    auto after = get(silent.url("/"));
    EXPECT_EQ(after.ec, boost::system::errc::operation_canceled);
    EXPECT_EQ(cancelled.calls(), 1);
}

// stop() returns once no connection of the client is left; a caller that
// keeps the canceller of a finished request keeps no connection alive.
TEST_F(HttpClientTest, AKeptCancellerHoldsNoConnection) {
    http_script_server server([](http_script_server::connection& c) {
        std::string head;
        if (c.read_head(head))
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        c.wait_closed();
    });
    result<outcome> done;
    auto canceller =
        client->request(make_generic_request_info("GET", server.url("/"), {}, ""), {},
                        [&](const error_code& ec, boost::shared_ptr<generic_response_info> r) {
                            done.set({ec, r});
                        });
    auto got = done.get();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->ec);
    ASSERT_TRUE(got->response);
    EXPECT_EQ(got->response->body, "ok");
    client->stop();
    canceller->cancel(); // too late: nothing is left to end
    EXPECT_EQ(done.calls(), 1);
}

TEST_F(HttpClientTest, UploadFileAndHeadersAdded) {
    http_script_server server([](http_script_server::connection& c) {
        std::string head, body;
        if (!c.read_head(head))
            return;
        auto p = head.find("Content-Length: ");
        std::size_t n = p == std::string::npos ? 0 : std::stoul(head.substr(p + 16));
        if (c.read_bytes(n, body))
            c.write("HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
    });
    client->set_user_agent("velbox-test/1");
    write_file(dir + "/up", "0123456789");
    generic_request_params upload;
    upload.upload_path = dir + "/up";
    upload.upload_offset = 4;
    auto r = run(make_generic_request_info("PUT", server.url("/u"), {}, ""), upload);
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.response->status, 201);
    EXPECT_EQ(r.response->body, "456789");
    const std::string head = server.received(0);
    EXPECT_NE(head.find("Content-Length: 6\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Range: bytes 4-9/10\r\n"), std::string::npos);
    EXPECT_NE(head.find("User-Agent: velbox-test/1\r\n"), std::string::npos);

    // The status call's own error: errno in the generic category.
    upload.upload_path = dir + "/missing";
    const auto missing = run(make_generic_request_info("PUT", server.url("/u"), {}, ""), upload).ec;
    EXPECT_EQ(missing, boost::system::error_code(ENOENT, boost::system::generic_category()));
}

TEST(RequestUrl, SplitThenDecodedPerComponent) {
    struct {
        std::string source;
        std::string expected;
    } cases[] = {
        {"http://h/p?b=2&a", "http://h/p?a&b=2"},
        {"http://h/a%3Fb?v=x%20y%2Fz", "http://h/a%3Fb?v=x%20y/z"},
        {"https://h:8443", "https://h:8443/"},
        {"http://h/p#frag", "http://h/p"},
    };
    for (auto& c : cases) {
        generic_request_info info("GET", c.source, {}, "");
        EXPECT_EQ(make_request_url(info), c.expected) << c.source;
    }
    generic_request_info fixed("GET", "http://ignored/", {}, "");
    fixed.url = "http://h/raw%2F?x";
    EXPECT_EQ(make_request_url(fixed), "http://h/raw%2F?x");
}

TEST(ClientTexts, StatusAndErrorTexts) {
    velbox::util::thread_pool pool;
    auto client = make_http_client_impl(pool, {});
    EXPECT_EQ(client->status_text(404), "404 - Not found");
    EXPECT_EQ(client->status_text(507), "507 - Quota exceeded");
    EXPECT_EQ(client->status_text(200), "200");
    EXPECT_EQ(client->status_text(-1), "-1");
    EXPECT_EQ(error_code_text(error_code()), "0, " + error_code().message());
}

TEST(StringDevices, SourceAndSink) {
    string_source s("abc");
    char buf[4];
    EXPECT_EQ(s.read(buf, 2), 2);
    EXPECT_EQ(s.read(buf, 2), 1);
    EXPECT_EQ(s.read(buf, 2), -1);
    EXPECT_EQ(s.read(buf, 0), 0);
    auto target = boost::make_shared<std::string>();
    string_sink k(target);
    EXPECT_EQ(k.write("a", 1) + k.write("bc", 2) + k.write("", 0), 3);
    EXPECT_EQ(*target, "abc");
}

TEST_F(HttpClientTest, StalledUploadEndsAtTheInactivityLimit) {
    http_script_server server([](http_script_server::connection& c) {
        std::string head;
        if (c.read_head(head))
            c.wait_closed(); // never reads the body
    });
    generic_request_params limited;
    limited.timeout_ms = 500;
    auto r = run(make_generic_request_info("PUT", server.url("/"), {}, std::string(16 << 20, 'x')),
                 limited);
    EXPECT_EQ(r.ec, boost::system::errc::timed_out);
}

// The rule on repeated 401 replies, on a clock the test steps: three 401s at
// least 180 s apart fire the handler once; 401s closer together and a later
// reply that ages a record out both keep it from firing.
TEST_F(HttpClientTest, RepeatedUnauthorizedRepliesFireTheHandlerOnce) {
    http_script_server server([](http_script_server::connection& c) {
        std::string head;
        if (!c.read_head(head))
            return;
        const bool denied = head.find("GET /denied") == 0;
        c.write(std::string(denied ? "HTTP/1.1 401 Unauthorized" : "HTTP/1.1 200 OK") +
                "\r\nContent-Length: 0\r\n\r\n");
        c.wait_closed();
    });
    std::mutex clock_mutex;
    const auto start = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1));
    auto now = start;
    set_unauthorized_clock([&] {
        std::lock_guard<std::mutex> l(clock_mutex);
        return now;
    });
    struct restore_clock {
        ~restore_clock() { set_unauthorized_clock({}); }
    } restore;
    result<int> fired;
    client->set_unauthorized_handler([&fired] { fired.set(1); });

    const auto fires = [&] {
        std::size_t n = 0;
        for (auto at = log.str().find("UNAUTHORIZED error \x07\n"); at != std::string::npos;
             at = log.str().find("UNAUTHORIZED error \x07\n", at + 1))
            ++n;
        return n;
    };
    struct step {
        int second;
        const char* path;
        std::size_t fires_after;
    };
    const step steps[] = {
        {0, "/denied", 0},   // recorded
        {100, "/denied", 0}, // too close to the last record: nothing
        {180, "/denied", 0}, // exactly 180 s later: recorded (2)
        {300, "/ok", 0},     // the record of second 0 ages out (1 left)
        {360, "/denied", 0}, // recorded (2)
        {540, "/denied", 1}, // recorded (3): fires and clears
        {720, "/denied", 1}, // handler cleared: no second firing
        {900, "/denied", 1}, {1080, "/denied", 1},
    };
    for (const auto& s : steps) {
        {
            std::lock_guard<std::mutex> l(clock_mutex);
            now = start + boost::posix_time::seconds(s.second);
        }
        auto r = get(server.url(s.path));
        ASSERT_FALSE(r.ec) << s.second;
        EXPECT_EQ(fires(), s.fires_after) << "after the reply at second " << s.second;
    }
    ASSERT_TRUE(fired.get());

    // A newly set handler needs three records made after it was set.
    result<int> second;
    client->set_unauthorized_handler([&second] { second.set(1); });
    for (int at : {1100, 1280, 1460}) {
        {
            std::lock_guard<std::mutex> l(clock_mutex);
            now = start + boost::posix_time::seconds(at);
        }
        ASSERT_FALSE(get(server.url("/denied")).ec);
    }
    EXPECT_EQ(fires(), 2u);
    ASSERT_TRUE(second.get());
    EXPECT_EQ(fired.calls(), 1);
    EXPECT_EQ(second.calls(), 1);
}

// A redirect does not leave the caller's time limit behind: the hop to a
// server that never answers ends with the time-out.
TEST_F(HttpClientTest, EveryRedirectedHopRunsUnderTheTimeLimit) {
    http_script_server silent([](http_script_server::connection& c) {
        std::string head;
        c.read_head(head);
        c.wait_closed();
    });
    http_script_server origin([&](http_script_server::connection& c) {
        std::string head;
        if (c.read_head(head))
            c.write("HTTP/1.1 302 Found\r\nLocation: " + silent.url("/hang") +
                    "\r\nContent-Length: 0\r\n\r\n");
    });
    generic_request_params p;
    p.redirects_left = 2;
    // Long enough for the first hop on a loaded machine under ThreadSanitizer.
    p.timeout_ms = 2000;
    result<outcome> r;
    client->request(make_generic_request_info("GET", origin.url("/"), {}, ""), p,
                    [&r](const error_code& ec, boost::shared_ptr<generic_response_info> resp) {
                        r.set({ec, resp});
                    });
    auto got = r.get(std::chrono::seconds(20));
    ASSERT_TRUE(got) << "the redirected hop never ended";
    EXPECT_EQ(got->ec, boost::system::errc::timed_out);
    EXPECT_EQ(silent.connections(), 1u);
}

// A 303 after an upload is a GET that carries nothing of the upload: no
// body, no Content-Length, not the file.
TEST_F(HttpClientTest, SeeOtherAfterAnUploadSendsNoBody) {
    http_script_server target([](http_script_server::connection& c) {
        std::string head;
        if (c.read_head(head))
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        c.wait_closed();
    });
    http_script_server origin([&](http_script_server::connection& c) {
        std::string head, body;
        if (!c.read_head(head) || !c.read_bytes(10, body))
            return;
        c.write("HTTP/1.1 303 See Other\r\nLocation: " + target.url("/next") +
                "\r\nContent-Length: 0\r\n\r\n");
    });
    write_file(dir + "/up", "0123456789");
    generic_request_params upload;
    upload.upload_path = dir + "/up";
    upload.redirects_left = 2;
    auto r = run(make_generic_request_info("PUT", origin.url("/up"), {}, ""), upload);
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.response->body, "ok");
    ASSERT_TRUE(target.wait_finished(1));
    EXPECT_EQ(target.received(0), "GET /next HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(target.port()) + "\r\n\r\n");
}

// The upload body is exactly the Content-Length sent with the head: a file
// that grows or shrinks meanwhile fails the request, and the server never
// gets bytes past the declared length.
TEST_F(HttpClientTest, UploadSendsExactlyTheDeclaredLength) {
    const std::size_t size = 32 << 20; // far more than the socket buffers hold
    const std::string up = dir + "/big";
    struct {
        const char* name;
        std::function<void()> change;
        std::function<bool(const error_code&)> expected;
    } cases[] = {
        {"grows", [&] { std::ofstream(up, std::ios::app) << std::string(1000, 'g'); },
         [](const error_code& e) { return e == boost::system::errc::file_too_large; }},
        {"shrinks", [&] { fs::resize_file(up, size / 2); },
         [](const error_code& e) { return e == boost::asio::error::eof; }},
    };
    for (auto& c : cases) {
        write_file(up, std::string(size, 'u'));
        std::promise<void> head_seen, changed;
        auto changed_done = changed.get_future().share();
        http_script_server server([&](http_script_server::connection& conn) {
            std::string head;
            if (!conn.read_head(head))
                return;
            head_seen.set_value();
            changed_done.wait();
            conn.wait_closed();
        });
        generic_request_params upload;
        upload.upload_path = up;
        upload.timeout_ms = 10000;
        result<outcome> r;
        client->request(make_generic_request_info("PUT", server.url("/"), {}, ""), upload,
                        [&r](const error_code& ec, boost::shared_ptr<generic_response_info> resp) {
                            r.set({ec, resp});
                        });
        head_seen.get_future().wait();
        c.change();
        changed.set_value();
        auto got = r.get();
        ASSERT_TRUE(got) << c.name;
        EXPECT_TRUE(c.expected(got->ec)) << c.name << ": " << got->ec.message();
        ASSERT_TRUE(server.wait_finished(1));
        const std::string wire = server.received(0);
        const auto head_end = wire.find("\r\n\r\n") + 4;
        EXPECT_NE(wire.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
        EXPECT_LE(wire.size() - head_end, size) << c.name;
    }
}

// Only a regular file can be uploaded: anything else is refused before a
// connection is made (a pipe would never end, a folder has no length).
TEST_F(HttpClientTest, UploadOfANonRegularFileIsRefused) {
    http_script_server server([](http_script_server::connection& c) { c.wait_closed(); });
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    for (const auto& path : {dir + "/www", dir + "/fifo"}) {
        generic_request_params upload;
        upload.upload_path = path;
        auto r = run(make_generic_request_info("PUT", server.url("/"), {}, ""), upload);
        EXPECT_EQ(r.ec, boost::system::errc::invalid_argument) << path;
    }
    EXPECT_EQ(server.connections(), 0u);
}

// The destination file changes only when a body byte arrives, and never
// through a symbolic link.
TEST_F(HttpClientTest, DestinationChangesOnlyWithABodyAndNeverThroughALink) {
    reply_server server;
    generic_request_params to_file;
    const std::string dest = to_file.destination_path = dir + "/f";
    const std::string outside = dir + "/outside";

    // A whole reply whose body never comes leaves the old file as it was.
    write_file(dest, "OLD-CONTENT");
    server.set("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    auto cut = get(server.url("/"), to_file);
    EXPECT_EQ(cut.ec, boost::asio::error::eof) << cut.ec.message();
    EXPECT_EQ(read_file(dest), "OLD-CONTENT");

    // A link at the destination is refused; what it points to stays.
    server.set("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew");
    write_file(outside, "precious");
    fs::remove(dest);
    fs::create_symlink(outside, dest);
    auto linked = get(server.url("/"), to_file);
    EXPECT_EQ(linked.ec, boost::system::errc::too_many_symbolic_link_levels) << linked.ec.message();
    EXPECT_EQ(read_file(outside), "precious");
    EXPECT_TRUE(fs::is_symlink(dest));
    // Also a link to nothing yet: no file appears at its target.
    fs::remove(outside);
    auto dangling = get(server.url("/"), to_file);
    EXPECT_EQ(dangling.ec, boost::system::errc::too_many_symbolic_link_levels);
    EXPECT_FALSE(fs::exists(outside));

    // A missing file is created; a whole empty body empties an existing one.
    fs::remove(dest);
    auto created = get(server.url("/"), to_file);
    ASSERT_FALSE(created.ec) << created.ec.message();
    EXPECT_EQ(read_file(dest), "new");
    server.set("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    auto empty = get(server.url("/"), to_file);
    ASSERT_FALSE(empty.ec) << empty.ec.message();
    EXPECT_TRUE(fs::exists(dest));
    EXPECT_EQ(fs::file_size(dest), 0u);
}

namespace {
std::string gzip_of_zeros(std::size_t n) {
    std::string packed;
    {
        boost::iostreams::filtering_ostream out;
        out.push(boost::iostreams::gzip_compressor());
        out.push(boost::iostreams::back_inserter(packed));
        const std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < n; i += block.size())
            out.write(block.data(), std::streamsize(block.size()));
    }
    return packed;
}
} // namespace

// A body kept in memory has a limit, also after gzip decoding: 128 MiB of
// zeros in 130 KB on the wire fail at the default limit instead of growing
// the process.
TEST_F(HttpClientTest, BodiesInMemoryStopAtTheLimit) {
    reply_server server;
    const std::string bomb = gzip_of_zeros(128 << 20);
    server.set("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
               std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
    auto inflated = get(server.url("/"));
    EXPECT_EQ(inflated.ec, boost::system::errc::message_size) << inflated.ec.message();
    ASSERT_TRUE(inflated.response);
    EXPECT_LE(inflated.response->body.size(), default_body_limit);

    client->set_body_limit(1000);
    for (std::size_t n : {1000, 1001}) {
        server.set("HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
                   std::string(n, 'x'));
        auto r = get(server.url("/"));
        if (n == 1000) {
            EXPECT_FALSE(r.ec) << r.ec.message();
            EXPECT_EQ(r.response->body.size(), 1000u);
        } else {
            EXPECT_EQ(r.ec, boost::system::errc::message_size) << r.ec.message();
        }
    }
}
