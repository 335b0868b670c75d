// The device-code client against the test service's OAuth origin: real TLS
// requests through the core's HTTP client, timers under the test's hand.
#include "core/util/device_oauth.h"

#include "core/http/http_client.h"
#include "core/util/thread_pool.h"
#include "support/test_service.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace velbox::util {
namespace {

namespace http = velbox::core::http;
namespace detail = velbox::core::detail;
using test::parse_json;
using test::test_service;
using test::test_service_options;
using oauth_error = device_oauth::error_code;
using severity = device_oauth::log_severity;

const std::string client_id = "0123456789abcdef0123456789abcdef";
const std::string client_secret = "fedcba9876543210fedcba9876543210";

test_service_options oauth_service() {
    test_service_options o;
    o.origins = {{"oauth"}};
    o.extra["oauth"]["client_id"] = client_id;
    o.extra["oauth"]["client_secret"] = client_secret;
    o.extra["oauth"]["device_interval"] = 7;
    o.extra["oauth"]["device_expires_in"] = 600;
    return o;
}

// A port on which nothing listens.
std::uint16_t unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// What the client reported, in order, and the timers it armed; the test
// fires a timer when it chooses.
class owner {
public:
    struct timer {
        int seconds;
        std::function<void()> callback;
    };

    void add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    void add_timer(int seconds, std::function<void()> callback) {
        std::lock_guard<std::mutex> lock(mutex_);
        timers_.push_back({seconds, std::move(callback)});
        changed_.notify_all();
    }
    // Waits until an event that starts with `prefix` is there; returns it.
    std::string wait_event(const std::string& prefix) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::string found;
        changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const auto& e : events_) {
                if (e.rfind(prefix, 0) == 0) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::size_t wait_timers(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return timers_.size() >= n; });
        return timers_.size();
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<int> timer_seconds() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int> s;
        for (const auto& t : timers_) {
            s.push_back(t.seconds);
        }
        return s;
    }
    void fire(std::size_t i) {
        std::function<void()> cb;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cb = timers_.at(i).callback;
        }
        cb();
    }
    std::size_t count(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& e : events()) {
            n += e.rfind(prefix, 0) == 0;
        }
        return n;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<timer> timers_;
};

class DeviceOAuth : public ::testing::Test {
protected:
    // One pool and one HTTP client for the suite, as a process has them.
    static void SetUpTestSuite() {
        service_ = new test_service(oauth_service());
        pool_ = new thread_pool;
        pool_->add_thread();
        pool_->add_thread();
        http_client_ = new boost::shared_ptr<detail::http_client>(
            client_trusting(*pool_, service_->ca_file()));
    }
    static void TearDownTestSuite() {
        (*http_client_)->stop();
        delete http_client_;
        delete service_;
        service_ = nullptr;
        // The pool's threads stay until the process ends.
    }
    void SetUp() override { service_->reset(); }
    void TearDown() override {
        drop(client);
        // Every fault is the script's: no handler of the service failed.
        const std::string log = service().log();
        EXPECT_EQ(log.find("tests/service/cloud/"), std::string::npos) << log;
    }

    static test_service& service() { return *service_; }

    // Lets a client go and waits until it is gone: a completion running on a
    // pool thread holds it for a moment, and the last holder destroys it
    // (reporting to the handlers), which must happen while they still exist.
    static void drop(std::shared_ptr<device_oauth>& c) {
        std::weak_ptr<device_oauth> gone = c;
        c.reset();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!gone.expired() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(gone.expired());
    }

    std::string events_text() {
        std::string all;
        for (const auto& e : record.events()) {
            all += e + "\n";
        }
        return all + service().log();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(service_->port("oauth")); }

    static boost::shared_ptr<detail::http_client> client_trusting(thread_pool& pool,
                                                                  const std::string& ca) {
        return detail::make_http_client_impl(pool, [ca](http::tls_stream* s) {
            X509_STORE_load_file(SSL_CTX_get_cert_store(SSL_get_SSL_CTX(s->native_handle())),
                                 ca.c_str());
        });
    }

    device_oauth::parameters params(boost::shared_ptr<detail::http_client> through = {}) {
        device_oauth::parameters p;
        p.client_id = client_id;
        p.client_secret = client_secret;
        p.scopes = {"cloud:read", "cloud:write"};
        p.oauth_host = host();
        auto o = shared_record;
        p.set_timer_handler = [o](int s, std::function<void()> cb) { o->add_timer(s, std::move(cb)); };
        auto c = through ? through : http_client;
        p.http_request_handler = [c](const std::string& method, const std::string& url,
                                     const device_oauth::headers& headers, const std::string& body,
                                     device_oauth::response_handler done) {
            http::header_map h;
            for (const auto& [name, value] : headers) {
                h.emplace(name, value);
            }
            c->request(detail::make_generic_request_info(method, url, h, body), {},
                       [done](const boost::system::error_code& ec,
                              boost::shared_ptr<detail::generic_response_info> r) {
                           done(ec, r ? static_cast<int>(r->status) : 0, r ? r->body : "");
                       });
        };
        p.error_handler = [o](oauth_error code, const std::string& text) {
            o->add(std::string("error ") + error_code_name(code) + ": " + text);
        };
        p.user_code_and_url_handler = [o](const std::string& code, const std::string& url, int s) {
            o->add("code " + code + " " + url + " " + std::to_string(s));
        };
        p.token_handler = [o](const std::string& token, const std::string& expires) {
            o->add("token " + token + " " + expires);
        };
        p.log_handler = [o](severity s, const std::string& text) {
            o->add("log " + std::to_string(static_cast<int>(s)) + " " + text);
        };
        return p;
    }

    // The form of the n-th recorded request, decoded by the test.
    static std::map<std::string, std::string> form_of(const Json::Value& request) {
        std::map<std::string, std::string> fields;
        std::stringstream in(request["body"].asString());
        std::string pair;
        while (std::getline(in, pair, '&')) {
            const auto eq = pair.find('=');
            fields[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
        }
        return fields;
    }

    void approve(const std::string& user_code) {
        std::promise<int> status;
        http::header_map h;
        h.emplace("Authorization", "OAuth " + service().account().token);
        h.emplace("Content-Type", "application/x-www-form-urlencoded");
        http_client->request(
            detail::make_generic_request_info("POST", service().url("oauth", "/device"), h,
                                              "user_code=" + user_code),
            {},
            [&](const boost::system::error_code&, boost::shared_ptr<detail::generic_response_info> r) {
                status.set_value(r ? static_cast<int>(r->status) : 0);
            });
        ASSERT_EQ(status.get_future().get(), 200);
    }

    static inline test_service* service_ = nullptr;
    static inline thread_pool* pool_ = nullptr;
    static inline boost::shared_ptr<detail::http_client>* http_client_ = nullptr;
    thread_pool& pool = *pool_;
    boost::shared_ptr<detail::http_client>& http_client = *http_client_;
    // The handlers share the record: a client's last holder can be a pool
    // thread whose destruction of it reports to them after the test has
    // seen the client expire.
    std::shared_ptr<owner> shared_record = std::make_shared<owner>();
    owner& record = *shared_record;
    std::shared_ptr<device_oauth> client;
};

TEST_F(DeviceOAuth, CodeThenPendingThenApprovedToken) {
    client = make_device_oauth(params());
    ASSERT_TRUE(client);
    client->start();

    const std::string shown = record.wait_event("code ");
    ASSERT_NE(shown, "") << events_text();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(shown, m, std::regex("code ([A-Z0-9]{8}) (\\S+) 600"))) << shown;
    EXPECT_EQ(m[2].str(), "https://" + host() + "/device");
    EXPECT_EQ(record.count("log 2 response: interval=7; expires=600"), 1u);
    // Expiry first, then the poll.
    ASSERT_EQ(record.timer_seconds(), (std::vector<int>{600, 7}));

    auto seen = service().requests(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"].asString(), "/device/code");
    EXPECT_EQ(test::record_header(seen[0], "Host"), host());
    EXPECT_EQ(test::record_header(seen[0], "Content-type"), "application/x-www-form-urlencoded");
    const std::string body = seen[0]["body"].asString();
    EXPECT_TRUE(std::regex_match(
        body, std::regex("client_id=" + client_id +
                         "&device_id=[0-9a-f]{32}&device_name=linux&scope=cloud%3Aread%20cloud%3Awrite")))
        << body;
    EXPECT_EQ(body.find("client_secret"), std::string::npos);

    // Not approved yet: 400, logged, polled again after the interval.
    record.fire(1);
    EXPECT_NE(record.wait_event("log 2 t-response: HTTP=400; description="), "");
    EXPECT_NE(record.wait_event("log 2 t-response: HTTP=400; description=")
                  .find("authorization_pending"),
              std::string::npos);
    ASSERT_EQ(record.wait_timers(3), 3u);
    EXPECT_EQ(record.timer_seconds()[2], 7);

    approve(m[1].str());
    record.fire(2);
    EXPECT_EQ(record.wait_event("token "), "token " + service().account().token + " 31536000");

    seen = service().requests(4);
    const auto poll = form_of(seen[1]);
    EXPECT_EQ(seen[1]["path"].asString(), "/token");
    EXPECT_EQ(poll.at("grant_type"), "device_code");
    EXPECT_EQ(poll.at("client_id"), client_id);
    EXPECT_EQ(poll.at("client_secret"), client_secret);
    EXPECT_EQ(test::record_header(seen[1], "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(record.count("log 2 request token"), 2u);
    // No more polls after the token; nothing reported as failed.
    EXPECT_EQ(record.timer_seconds().size(), 3u);
    EXPECT_EQ(record.count("error "), 0u);

    // The flag stays clear after success: dropping the client reports cancel.
    drop(client);
    EXPECT_EQ(record.count("error cancel: cancel"), 1u);
}

TEST_F(DeviceOAuth, PollBodyEncodesAServerCodeThatNeedsIt) {
    Json::Value reply;
    reply["body"] = R"({"device_code": "a&b=c d", "user_code": "U", "verification_url": "v",
                        "interval": 3, "expires_in": 9})";
    service().script("POST", "/device/code", reply);
    client = make_device_oauth(params());
    client->start();
    ASSERT_EQ(record.wait_timers(2), 2u);
    record.fire(1);
    record.wait_event("log 2 t-response:");
    const auto seen = service().requests(2);
    EXPECT_EQ(seen[1]["body"].asString(), "grant_type=device_code&code=a%26b=c%20d&client_id=" +
                                              client_id + "&client_secret=" + client_secret);
}

TEST_F(DeviceOAuth, TokenEndpointFailuresArePolledAgain) {
    client = make_device_oauth(params());
    client->start();
    ASSERT_EQ(record.wait_timers(2), 2u);

    Json::Value s;
    s["method"] = "POST";
    s["path"] = "/token";
    s["replies"][0]["status"] = 500;
    s["replies"][1]["cut_after"] = 0; // the connection closes before any body
    s["replies"][1]["body"] = "partial";
    service().script(s);

    record.fire(1);
    EXPECT_NE(record.wait_event("log 2 t-response: HTTP=500; description="), "");
    ASSERT_EQ(record.wait_timers(3), 3u);
    record.fire(2);
    EXPECT_NE(record.wait_event("log 1 t-response: "), "");
    ASSERT_EQ(record.wait_timers(4), 4u);
    EXPECT_EQ(record.timer_seconds()[3], 7);
    EXPECT_EQ(record.count("error "), 0u);

    // The expiry ends it, once.
    record.fire(0);
    EXPECT_EQ(record.wait_event("error "), "error timeout: user code is expired");
    client->cancel();
    drop(client);
    EXPECT_EQ(record.count("error "), 1u);
    EXPECT_EQ(record.count("log 0 Code=timeout; user code is expired"), 1u);
}

TEST_F(DeviceOAuth, ExpiredCodeAtTheServerIsOnlyLogged) {
    // A service whose codes expire at once: its refusal does not end the
    // flow, only the client's own expiry timer does.
    auto o = oauth_service();
    o.extra["oauth"]["device_expires_in"] = 0;
    test_service quick(o);
    auto through = client_trusting(pool, quick.ca_file());
    auto p = params(through);
    p.oauth_host = "127.0.0.1:" + std::to_string(quick.port("oauth"));
    client = make_device_oauth(p);
    client->start();
    ASSERT_EQ(record.wait_timers(2), 2u);
    EXPECT_EQ(record.timer_seconds(), (std::vector<int>{0, 7}));
    record.fire(1);
    const std::string logged = record.wait_event("log 2 t-response: HTTP=400; description=");
    EXPECT_NE(logged.find("expired_token"), std::string::npos) << logged;
    EXPECT_EQ(record.wait_timers(3), 3u);
    EXPECT_EQ(record.count("error "), 0u);
    drop(client);
    through->stop();
}

TEST_F(DeviceOAuth, DeviceCodeRepliesThatEndTheFlow) {
    struct {
        const char* name;
        Json::Value reply;
        std::string error;
        bool cancelled_after; // a later cancel() reports nothing
    } cases[] = {
        {"refused", parse_json(R"({"status": 400, "body": "{\"error\": \"invalid_client\"}"})"),
         "error request: HTTP=400; description={\"error\": \"invalid_client\"}", false},
        {"no interval",
         parse_json(R"({"body": "{\"device_code\": \"d\", \"user_code\": \"u\", \"verification_url\": \"v\", \"expires_in\": 5}"})"),
         "error request: response parsing error; description=No such node (interval)", true},
        {"not JSON", parse_json(R"({"body": "<html>"})"),
         "error request: response parsing error; description=", true},
        {"interval not a number",
         parse_json(R"({"body": "{\"device_code\": \"d\", \"user_code\": \"u\", \"verification_url\": \"v\", \"interval\": \"soon\", \"expires_in\": 5}"})"),
         "error request: response parsing error; description=conversion of data to type", true},
        {"nested 50,000 deep",
         [] {
             Json::Value v;
             v["body"] = std::string(50000, '[') + std::string(50000, ']');
             return v;
         }(),
         "error request: response parsing error; description=<unspecified file>: nested too deeply",
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner local;
        service().script("POST", "/device/code", c.reply);
        auto p = params();
        p.error_handler = [&local](oauth_error code, const std::string& text) {
            local.add(std::string("error ") + error_code_name(code) + ": " + text);
        };
        // The reply's handling sets the flow's flag after it reports; the
        // cancel below waits until that handling has returned.
        p.http_request_handler = [inner = p.http_request_handler, &local](
                                     const std::string& method, const std::string& url,
                                     const device_oauth::headers& headers, const std::string& body,
                                     device_oauth::response_handler done) {
            inner(method, url, headers, body,
                  [done, &local](const boost::system::error_code& ec, int status,
                                 const std::string& reply) {
                      done(ec, status, reply);
                      local.add("handled");
                  });
        };
        auto one = make_device_oauth(p);
        one->start();
        EXPECT_EQ(local.wait_event("handled"), "handled");
        const std::string e = local.wait_event("error ");
        EXPECT_EQ(e.rfind(c.error, 0), 0u) << e << events_text();
        EXPECT_TRUE(record.timer_seconds().empty());
        EXPECT_EQ(record.count("code "), 0u);
        one->cancel();
        EXPECT_EQ(local.count("error cancel"), c.cancelled_after ? 0u : 1u);
        drop(one);
        service().reset();
    }
}

TEST_F(DeviceOAuth, CancelFromTheErrorHandlerOfAParseFailureIsReportedToo) {
    service().script("POST", "/device/code", parse_json(R"({"body": "[]"})"));
    auto p = params();
    std::shared_ptr<device_oauth> self;
    auto o = shared_record;
    p.error_handler = [o, &self](oauth_error code, const std::string& text) {
        o->add(std::string("error ") + error_code_name(code) + ": " + text);
        if (code == oauth_error::request) {
            self->cancel(); // an owner that tears down on any failure
            o->add("torn down");
        }
    };
    self = make_device_oauth(p);
    self->start();
    EXPECT_EQ(record.wait_event("torn down"), "torn down");
    drop(self);
    // The parse failure, then the owner's cancel, which found the flag clear.
    EXPECT_EQ(record.count("error "), 2u);
    EXPECT_EQ(record.count("error cancel: cancel"), 1u);
}

TEST_F(DeviceOAuth, TransportFailureOfTheCodeRequestIsANetworkError) {
    auto p = params();
    p.oauth_host = "127.0.0.1:" + std::to_string(unused_port());
    client = make_device_oauth(p);
    client->start();
    const std::string e = record.wait_event("error ");
    EXPECT_EQ(e.rfind("error network: ", 0), 0u) << e;
    EXPECT_GT(e.size(), std::string("error network: ").size());
    EXPECT_TRUE(record.timer_seconds().empty());
}

TEST_F(DeviceOAuth, ReplyAfterCancelStillShowsTheCodeButDoesNotPoll) {
    client = make_device_oauth(params());
    client->start();
    client->cancel();
    client->cancel();
    ASSERT_NE(record.wait_event("code "), "") << events_text();
    ASSERT_EQ(record.wait_timers(2), 2u);
    record.fire(1);
    record.fire(0); // expiry of a cancelled flow: nothing more
    drop(client);
    EXPECT_EQ(record.count("error cancel: cancel"), 1u);
    EXPECT_EQ(record.count("error "), 1u);
    EXPECT_EQ(service().requests().size(), 1u);
}

TEST_F(DeviceOAuth, ThrowingHandlersAreLoggedAndTheFlowGoesOn) {
    auto p = params();
    p.user_code_and_url_handler = [](const std::string&, const std::string&, int) {
        throw std::runtime_error("screen gone");
    };
    client = make_device_oauth(p);
    client->start();
    EXPECT_NE(record.wait_event(
                  "log 1 handler (on_user_code_and_url_handler) error; description=screen gone"),
              "");
    EXPECT_EQ(record.wait_timers(2), 2u);
}

TEST_F(DeviceOAuth, EachClientSendsItsOwnDeviceIdUnlessGivenOne) {
    auto a = make_device_oauth(params());
    auto b = make_device_oauth(params());
    auto p = params();
    p.device_id = "my device";
    p.device_name = "desk top";
    auto c = make_device_oauth(p);
    a->start();
    b->start();
    c->start();
    const auto seen = service().requests(3);
    ASSERT_EQ(seen.size(), 3u);
    std::set<std::string> ids;
    bool named = false;
    for (const auto& r : seen) {
        const auto form = form_of(r);
        ids.insert(form.at("device_id"));
        named = named || form.at("device_name") == "desk%20top";
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_TRUE(ids.count("my%20device"));
    EXPECT_TRUE(named);
    drop(a);
    drop(b);
    drop(c);
}

TEST(DeviceOAuthSettings, MissingParametersAreReportedInOrder) {
    const char* names[] = {"client_id", "client_secret", "set_timer_handler",
                           "http_request_handler", "error_handler", "user_code_and_url_handler",
                           "token_handler"};
    for (int missing = 0; missing < 7; ++missing) {
        std::vector<std::string> seen;
        device_oauth::parameters p;
        p.client_id = missing == 0 ? "" : "id";
        p.client_secret = missing <= 1 ? "" : "secret";
        if (missing > 2) p.set_timer_handler = [](int, std::function<void()>) {};
        if (missing > 3) p.http_request_handler = [](auto&&...) {};
        p.error_handler = [&seen](oauth_error code, const std::string& text) {
            seen.push_back(std::string(error_code_name(code)) + ": " + text);
        };
        if (missing == 4) p.error_handler = nullptr;
        if (missing > 5) p.user_code_and_url_handler = [](auto&&...) {};
        p.log_handler = [&seen](severity s, const std::string& text) {
            seen.push_back("log " + std::to_string(static_cast<int>(s)) + " " + text);
        };
        EXPECT_EQ(make_device_oauth(p), nullptr) << names[missing];
        const std::string what = std::string(names[missing]) + " is not defined";
        if (missing == 4) {
            EXPECT_EQ(seen, (std::vector<std::string>{"log 0 Code=settings; " + what,
                                                      "log 0 Code=cancel; cancel"}));
        } else {
            EXPECT_EQ(seen, (std::vector<std::string>{"log 0 Code=settings; " + what,
                                                      "settings: " + what,
                                                      "log 0 Code=cancel; cancel", "cancel: cancel"}));
        }
    }
    EXPECT_STREQ(error_code_name(static_cast<oauth_error>(9)), "unknown");
}

} // namespace
} // namespace velbox::util
