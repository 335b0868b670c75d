// The push channel against the local test service's push websocket over TLS
// on 127.0.0.1: the subscription URL, frames reaching the handler, the
// watchdog, the reasons of each loss, the reconnect waits, a proxy tunnel,
// and the ends of stop and destruction. The channel's timers run on a manual
// clock, so nothing here waits for real time to pass.
#include "core/push/disk_pusher_impl.h"

#include "support/manual_clock.h"
#include "support/proxy_servers.h"
#include "support/test_service.h"
#include "support/tinyproxy.h"
#include "support/tls_test_ca.h"

#include <boost/asio/io_service.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace velbox::websock {
namespace {

using boost::posix_time::seconds;
using velbox::test::parse_json;

const std::string application_id = "0123456789abcdef0123456789abcdef";

// Records each report as one line.
class recording_handler : public subscription_handler {
public:
    void on_connected() override { add("connected"); }
    void on_disconnected(disconnect_reason r, int code) override {
        add("disconnected " + disconnect_reason_name(r) + " " + std::to_string(code));
    }
    void on_push(const std::shared_ptr<event::push>& p) override {
        add("push " + std::to_string(p->events.size()));
    }
    void on_message(const std::string& text) override { add("message " + text); }
    void on_ping(std::int64_t) override { add("ping"); }

    // The thread that made the first report `line`.
    std::thread::id thread_of(const std::string& line) {
        std::lock_guard<std::mutex> l(mutex_);
        const auto it = threads_.find(line);
        return it == threads_.end() ? std::thread::id() : it->second;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> l(mutex_);
        return lines_;
    }
    // Waits until `line` has been recorded `n` times.
    bool wait(const std::string& line, std::size_t n = 1) {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, std::chrono::seconds(30), [&] {
            return std::size_t(std::count(lines_.begin(), lines_.end(), line)) >= n;
        });
    }
    std::size_t count(const std::string& line) {
        std::lock_guard<std::mutex> l(mutex_);
        return std::size_t(std::count(lines_.begin(), lines_.end(), line));
    }
    std::size_t losses() {
        std::lock_guard<std::mutex> l(mutex_);
        return std::size_t(std::count_if(lines_.begin(), lines_.end(), [](const std::string& s) {
            return s.rfind("disconnected ", 0) == 0;
        }));
    }
    bool wait_losses(std::size_t n) {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, std::chrono::seconds(30), [&] {
            return std::size_t(std::count_if(lines_.begin(), lines_.end(), [](const auto& s) {
                       return s.rfind("disconnected ", 0) == 0;
                   })) >= n;
        });
    }

private:
    void add(std::string s) {
        std::lock_guard<std::mutex> l(mutex_);
        threads_.emplace(s, std::this_thread::get_id());
        lines_.push_back(std::move(s));
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::map<std::string, std::thread::id> threads_;
};

std::size_t thread_count() {
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task");
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

class PushChannel : public ::testing::Test {
protected:
    PushChannel()
        : service(velbox::test::test_service_options{{{"push"}}}),
          work(std::make_unique<boost::asio::io_service::work>(io)), io_thread([this] { io.run(); }) {}
    ~PushChannel() override {
        for (auto& c : channels)
            c->stop();
        channels.clear();
        work.reset();
        io_thread.join();
    }

    push_channel_settings settings(const std::string& host = "localhost") {
        push_channel_settings s;
        s.endpoint = service.url("push", "/v1/subscribe", host);
        s.application_id = application_id;
        const std::string ca = service.ca_file();
        s.prepare_tls = [ca](SSL* ssl) {
            X509_STORE* store = X509_STORE_new();
            X509_STORE_load_file(store, ca.c_str());
            SSL_set1_verify_cert_store(ssl, store);
            X509_STORE_free(store);
        };
        s.clock.now = [this] {
            return clock.now() - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
        };
        // The manual clock's waits fire on the test's own service; a
        // watchdog's expiry is handed on to its connection's client thread.
        s.clock.arm = hand_on_expiry(io, [this](push_clock::duration after,
                                                std::function<void()> h) {
            auto handle = clock.call_at(io, clock.now() + after, std::move(h));
            ++arms;
            return handle;
        });
        s.seed = 5489;
        return s;
    }
    static push_verify_function accept_verified() {
        return [](bool preverified, boost::asio::ssl::verify_context&) { return preverified; };
    }
    std::shared_ptr<reconnectable_disk_pusher_impl>
    open(std::int64_t min_delay = 60, std::int64_t max_delay = 300,
         std::optional<push_proxy_settings> proxy = std::nullopt,
         push_verify_function verify = accept_verified(), push_channel_settings s = {}) {
        if (s.endpoint.empty())
            s = settings();
        auto c = std::dynamic_pointer_cast<reconnectable_disk_pusher_impl>(
            make_reconnectable_disk_pusher(io, service.account().token, handler, "1001", "s1",
                                           std::move(verify), min_delay, max_delay,
                                           std::move(proxy), std::move(s)));
        channels.push_back(c);
        return c;
    }
    Json::Value actions(const std::string& json) { return parse_json(json); }
    // The subscription requests the service has received.
    std::size_t subscriptions() {
        std::size_t n = 0;
        for (const auto& r : service.requests())
            n += r["path"].asString() == "/v1/subscribe";
        return n;
    }
    // Waits until the channel has armed `n` timers (watchdogs, reconnects):
    // the client thread may act on a frame after the handler heard of it.
    bool wait_arms(int n) {
        for (int i = 0; i < 3000; ++i) {
            if (arms >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool wait_subscriptions(std::size_t n) {
        for (int i = 0; i < 3000; ++i) {
            if (subscriptions() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    velbox::test::test_service service;
    velbox::test::manual_clock clock;
    std::atomic<int> arms{0};
    boost::asio::io_service io;
    std::unique_ptr<boost::asio::io_service::work> work;
    std::thread io_thread;
    std::shared_ptr<recording_handler> handler = std::make_shared<recording_handler>();
    std::vector<std::shared_ptr<reconnectable_disk_pusher_impl>> channels;
};

TEST(PushSubscriptionUrl, EncodesTheTokenSessionAndServices) {
    EXPECT_EQ(subscription_url("https://push.example/v1/subscribe", "a+b/c~d", "42", "s 1",
                               "app"),
              "https://push.example/v1/subscribe?oauth_token=a%2Bb/c%7Ed"
              "&client=disk_desktop_win&uid=42&session=s%201&service=disk-json%2C"
              "disk-notifier%3Adesktop%2Ctablecast%3Aapp_.ext.notifier_notifications_disk%2C"
              "tablecast%3Aapp_.ext.velbox_common%2Ctablecast%3Aapp__velbox_config_db_v1%2C"
              "tablecast-broadcast%3Aapp_.pub.app_test_velbox_config_db_v1%2B"
              "app_.pub.app__velbox_config_db_v1%2Bapp_.pub.app_staff_velbox_config_db_v1");
    // A user id from the server cannot add parameters of its own.
    EXPECT_NE(subscription_url("https://p/v1/subscribe", "t", "1&client=x", "s", "a")
                  .find("uid=1%26client%3Dx&"),
              std::string::npos);
}

// The channel's own clock is the steady one, and its timers count from now:
// a change of the system time moves neither.
TEST(PushClock, TheDefaultClockIsTheSteadyOne) {
    const auto steady = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    const push_clock c = system_push_clock();
    const std::int64_t before = steady();
    const std::int64_t reading = c.now().total_microseconds();
    EXPECT_GE(reading, before);
    EXPECT_LE(reading, steady());

    boost::asio::io_service io;
    bool ran = false;
    auto handle = c.arm(io, boost::posix_time::milliseconds(20), [&] { ran = true; });
    io.run();
    EXPECT_TRUE(ran);
    EXPECT_GE(steady() - before, 20000);
}

TEST_F(PushChannel, SubscribesOverTlsAndHandsEachFrameOn) {
    auto channel = open();
    ASSERT_TRUE(handler->wait("connected"));

    const Json::Value sessions = service.push_sessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["sni"].asString(), "localhost");
    const Json::Value& q = sessions[0]["query"];
    EXPECT_EQ(q["oauth_token"].asString(), service.account().token);
    EXPECT_EQ(q["client"].asString(), "disk_desktop_win");
    EXPECT_EQ(q["uid"].asString(), "1001");
    EXPECT_EQ(q["session"].asString(), "s1");
    EXPECT_EQ(q["service"].asString(),
              "disk-json,disk-notifier:desktop,tablecast:app_.ext.notifier_notifications_disk,"
              "tablecast:app_.ext.velbox_common,tablecast:app__velbox_config_db_v1,"
              "tablecast-broadcast:app_.pub." + application_id + "_test_velbox_config_db_v1+"
              "app_.pub." + application_id + "__velbox_config_db_v1+app_.pub." + application_id +
              "_staff_velbox_config_db_v1");

    // A frame without an operation is dropped; the connection carries on.
    service.push_actions(actions(R"([
        {"frame": "{\"no\": \"operation\"}"},
        {"service": "disk-json", "message": "{\"root\":{\"tag\":\"diff\"},\"values\":[{\"tag\":\"op\",\"parameters\":{\"type\":\"new\",\"key\":\"/disk/a\"}}]}"},
        {"service": "tablecast", "message": {"database_id": "db", "context": "app", "revision": 3}}
    ])"));
    ASSERT_TRUE(handler->wait("push 1", 2));
    EXPECT_EQ(handler->lines(),
              (std::vector<std::string>{
                  "connected",
                  R"(message {"root":{"tag":"diff"},"values":[{"tag":"op","parameters":{"type":"new","key":"/disk/a"}}]})",
                  "push 1", R"(message {"context": "app", "database_id": "db", "revision": 3})",
                  "push 1"}));
    EXPECT_TRUE(service.push_sessions()[0]["open"].asBool());
}

TEST_F(PushChannel, PingIntervalsAndFramesSetTheWatchdog) {
    service.push_greetings(actions(R"([[{"ping": 45}]])"));
    auto channel = open();
    ASSERT_TRUE(handler->wait("connected"));
    // At the frame, then at its ping.
    ASSERT_TRUE(wait_arms(2));
    clock.advance(seconds(89));
    EXPECT_EQ(handler->losses(), 0u);

    // Any other frame gives 120 seconds again.
    service.push_actions(actions(R"([{"service": "mail", "message": "{\"hello\":1}"}])"));
    ASSERT_TRUE(handler->wait(R"(message {"hello":1})"));
    clock.advance(seconds(119));
    EXPECT_EQ(handler->losses(), 0u);
    clock.advance(seconds(1));
    ASSERT_TRUE(handler->wait("disconnected not connected in time 0"));
    EXPECT_EQ(handler->losses(), 1u);
    EXPECT_TRUE(channel->reconnect_pending());
    EXPECT_FALSE(service.push_session_closed(1).isNull());
    // The watchdog lives on the connection's own service: its expiry and its
    // report come from the client thread, as the first frame's did, not from
    // the service that the clock's waits fire on.
    const auto client_thread = handler->thread_of("connected");
    EXPECT_EQ(handler->thread_of("disconnected not connected in time 0"), client_thread);
    EXPECT_NE(client_thread, io_thread.get_id());
}

TEST_F(PushChannel, APingWithoutIntervalKeepsTheUsualLimit) {
    // Twice "no interval" would be a deadline in the past.
    service.push_greetings(actions(R"([[{"ping": null}]])"));
    auto channel = open();
    ASSERT_TRUE(handler->wait("connected"));
    ASSERT_TRUE(wait_arms(2));
    clock.advance(seconds(119));
    EXPECT_EQ(handler->losses(), 0u);
    clock.advance(seconds(1));
    EXPECT_TRUE(handler->wait("disconnected not connected in time 0"));
}

// The watchdog starts with the first frame: a server that completes the
// handshake and then keeps silent keeps the connection until it or a stop
// ends it. A stop before the first frame is reported as an unexplained end,
// which asks for the next attempt; releasing the channel cancels it.
TEST_F(PushChannel, ASilentServerIsKeptUntilTheStop) {
    service.push_greetings(actions(R"([[]])"));
    auto channel = open();
    ASSERT_EQ(service.push_sessions(1).size(), 1u);
    clock.advance(seconds(3600));
    EXPECT_EQ(arms, 0);
    EXPECT_EQ(handler->losses(), 0u);
    EXPECT_TRUE(service.push_sessions()[0]["open"].asBool());
    channel->stop();
    ASSERT_TRUE(handler->wait("disconnected unknown error 0"));
    EXPECT_EQ(handler->lines(), std::vector<std::string>{"disconnected unknown error 0"});
    EXPECT_TRUE(channel->reconnect_pending());
    channels.clear();
    channel.reset();
    clock.advance(seconds(3600));
    EXPECT_EQ(subscriptions(), 1u);
}

struct loss_case {
    const char* name;
    const char* greeting;
    bool refuse_upgrade;
    std::vector<std::string> lines;
};
void PrintTo(const loss_case& c, std::ostream* os) { *os << c.name; }

class PushChannelLoss : public PushChannel, public ::testing::WithParamInterface<loss_case> {};

TEST_P(PushChannelLoss, IsReportedOnceWithItsReason) {
    const loss_case& c = GetParam();
    service.push_greetings(actions(std::string("[") + c.greeting + "]"));
    if (c.refuse_upgrade)
        service.script("GET", "/v1/subscribe", parse_json(R"({"status": 403})"));
    auto channel = open();
    const auto losses = std::count_if(c.lines.begin(), c.lines.end(), [](const std::string& s) {
        return s.rfind("disconnected ", 0) == 0;
    });
    ASSERT_TRUE(handler->wait_losses(std::size_t(losses)));
    // The end of the client thread adds a report only to an end before the
    // first frame that no failure explained.
    service.push_sessions();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(handler->lines(), c.lines);
    EXPECT_TRUE(channel->reconnect_pending());
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, PushChannelLoss,
    ::testing::Values(
        loss_case{"close", R"([{"ping": 60}, {"close": 4001}])", false,
                  {"connected", "disconnected closed by server 4001"}},
        loss_case{"close_before_any_frame", R"([{"close": 4002}])", false,
                  {"disconnected closed by server 4002", "disconnected unknown error 4002"}},
        loss_case{"drop", R"([{"ping": 60}, {"drop": true}])", false,
                  {"connected", "disconnected closed by server 0"}},
        loss_case{"refused_upgrade", R"([])", true, {"disconnected network problem 0"}}),
    [](const ::testing::TestParamInfo<loss_case>& i) { return std::string(i.param.name); });

TEST_F(PushChannel, AnUnknownTokenIsRefusedBeforeTheUpgrade) {
    auto channel = std::dynamic_pointer_cast<reconnectable_disk_pusher_impl>(
        make_reconnectable_disk_pusher(io, "no-such-token", handler, "1001", "s1",
                                       accept_verified(), 60, 300, std::nullopt, settings()));
    channels.push_back(channel);
    ASSERT_TRUE(handler->wait("disconnected network problem 0"));
    const Json::Value seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["status"].asInt(), 401);
    EXPECT_TRUE(service.push_sessions().empty());
}

TEST_F(PushChannel, AnEndpointThatCannotBeUsedEndsTheAttemptUnexplained) {
    auto s = settings();
    // No URL the websocket library can parse.
    s.endpoint = "https://localhost:port/v1/subscribe";
    auto channel = open(60, 300, std::nullopt, accept_verified(), s);
    ASSERT_TRUE(handler->wait("disconnected unknown error 0"));
    EXPECT_TRUE(channel->reconnect_pending());
    EXPECT_EQ(subscriptions(), 0u);
}

// After the first frame a stop ends the connection without a report, and
// no next attempt follows.
TEST_F(PushChannel, StopAfterTheFirstFrameEndsTheConnectionUnreported) {
    auto channel = open();
    ASSERT_TRUE(handler->wait("connected"));
    const std::size_t with_channel = thread_count();
    channel->stop();
    EXPECT_FALSE(service.push_session_closed(1).isNull());
    EXPECT_EQ(handler->lines(), std::vector<std::string>{"connected"});
    EXPECT_FALSE(channel->reconnect_pending());
    channels.clear();
    channel.reset();
    // No thread of the channel is left.
    for (int i = 0; i < 3000 && thread_count() >= with_channel; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LT(thread_count(), with_channel);
}

// A frame whose decoding fails ends the client's run; the end is reported,
// so that the next attempt follows.
TEST_F(PushChannel, AFrameThatFailsToDecodeEndsTheRunAsAnUnexplainedLoss) {
    const struct {
        const char* name;
        const char* action;
        std::vector<std::string> lines;
    } cases[] = {
        {"not json", R"({"frame": "not json"})", {"connected", "disconnected unknown error 0"}},
        {"binary", R"({"binary": "\u0001\u0002"})", {"connected", "disconnected unknown error 0"}},
        {"change list without values",
         R"({"service": "disk-json", "message": "{\"root\":{\"tag\":\"diff\"}}"})",
         {"connected", R"(message {"root":{"tag":"diff"}})", "disconnected unknown error 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handler = std::make_shared<recording_handler>();
        auto channel = open();
        ASSERT_TRUE(handler->wait("connected"));
        service.push_actions(actions(std::string("[") + c.action + "]"));
        ASSERT_TRUE(handler->wait("disconnected unknown error 0"));
        EXPECT_EQ(handler->lines(), c.lines);
        EXPECT_TRUE(channel->reconnect_pending());
        channel->stop();
    }
}

TEST_F(PushChannel, TlsIsVerifiedAgainstTheOwnersTrust) {
    // Without the owner's authorities the test CA is not trusted.
    auto s = settings();
    s.prepare_tls = nullptr;
    open(60, 300, std::nullopt, accept_verified(), s);
    ASSERT_TRUE(handler->wait("disconnected network problem 0"));

    // Without a certificate check nothing is trusted.
    open(60, 300, std::nullopt, nullptr);
    ASSERT_TRUE(handler->wait("disconnected network problem 0", 2));

    // A set-up that fails fails the attempt before any byte of it is sent.
    s = settings();
    s.prepare_tls = [](SSL*) {
        throw boost::system::system_error(make_error_code(boost::system::errc::io_error));
    };
    open(60, 300, std::nullopt, accept_verified(), s);
    ASSERT_TRUE(handler->wait("disconnected network problem 0", 3));
    EXPECT_EQ(subscriptions(), 0u);
    EXPECT_EQ(handler->count("connected"), 0u);
}

TEST_F(PushChannel, APeerOfferingOnlyTls11IsRefused) {
    // A real TLS stack that speaks TLS 1.1 alone, with the push origin's
    // certificate; the client's security level is lowered too, so that only
    // the channel's own version floor stands in the way.
    char dir[] = "/tmp/vb-push-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string chain = std::string(dir) + "/chain.pem", key = std::string(dir) + "/key.pem";
    velbox::test::tls_test_ca::write_cert(chain, {&service.leaf("push"), &service.intermediate()});
    velbox::test::tls_test_ca::write_key(key, service.leaf("push"));
    {
        velbox::test::openssl_tls_server peer(chain, key, "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
        auto s = settings();
        s.endpoint = "https://localhost:" + std::to_string(peer.port()) + "/v1/subscribe";
        auto trust = s.prepare_tls;
        s.prepare_tls = [trust](SSL* ssl) {
            trust(ssl);
            SSL_set_security_level(ssl, 0);
        };
        auto channel = open(60, 300, std::nullopt, accept_verified(), s);
        ASSERT_TRUE(handler->wait("disconnected network problem 0"));
        EXPECT_EQ(handler->count("connected"), 0u);
        EXPECT_TRUE(channel->reconnect_pending());
        bool refused = false;
        for (int i = 0; i < 3000 && !refused; ++i) {
            refused = peer.log("stdout.log").find("unsupported protocol") != std::string::npos;
            if (!refused)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(refused) << peer.log("stdout.log");
        channel->stop();
    }
    std::filesystem::remove_all(dir);
}

TEST_F(PushChannel, ReconnectWaitsFollowHowLongTheLastConnectionLived) {
    service.push_greetings(actions(R"([[{"ping": 3600}]])"), true);
    auto channel = open(60, 600);
    ASSERT_TRUE(handler->wait("connected"));

    // Lost ten minutes after its first frame: long waits.
    clock.advance(seconds(600));
    service.push_actions(actions(R"([{"close": 4000}])"));
    ASSERT_TRUE(handler->wait_losses(1));
    auto wait = channel->last_wait();
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->bound, 600);
    EXPECT_GE(wait->delay, 5);
    EXPECT_LE(wait->delay, 600);

    // They stay long while attempts fail.
    service.script("GET", "/v1/subscribe", parse_json(R"({"status": 503})"));
    clock.advance(seconds(wait->delay));
    ASSERT_TRUE(handler->wait("disconnected network problem 0"));
    wait = channel->last_wait();
    EXPECT_EQ(wait->bound, 600);

    // A connection that lived half an hour is followed by a short wait.
    clock.advance(seconds(wait->delay));
    ASSERT_TRUE(handler->wait("connected", 2));
    clock.advance(seconds(1800));
    service.push_actions(actions(R"([{"close": 4000}])"));
    ASSERT_TRUE(handler->wait_losses(3));
    wait = channel->last_wait();
    EXPECT_EQ(wait->bound, 60);
    EXPECT_LE(wait->delay, 60);
    EXPECT_EQ(subscriptions(), 3u);
}

TEST_F(PushChannel, ReconnectBoundsAreAtLeastAMinute) {
    service.push_greetings(actions(R"([[]])"), true);
    auto a = open(0, 0);
    EXPECT_EQ(a->min_reconnect_delay(), 60);
    EXPECT_EQ(a->max_reconnect_delay(), 60);
    auto b = open(90, 30);
    EXPECT_EQ(b->min_reconnect_delay(), 90);
    EXPECT_EQ(b->max_reconnect_delay(), 90);
    auto c = open(60, 300);
    c->set_max_reconnect_delay(59);
    EXPECT_EQ(c->max_reconnect_delay(), 300);
    c->set_max_reconnect_delay(600);
    EXPECT_EQ(c->max_reconnect_delay(), 600);
}

TEST_F(PushChannel, AFixedSeedRepeatsTheDelays) {
    service.script(parse_json(R"({"method": "GET", "path": "/v1/subscribe",
                                  "reply": {"status": 403}, "repeat": true})"));
    auto draws = [&](std::optional<std::uint32_t> seed) {
        auto s = settings();
        s.seed = seed;
        auto before = handler->losses();
        auto channel = open(60, 600, std::nullopt, accept_verified(), s);
        std::vector<std::int64_t> delays;
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(handler->wait_losses(before + i + 1));
            delays.push_back(channel->last_wait()->delay);
            if (i < 4)
                clock.advance(seconds(delays.back()));
        }
        channel->stop();
        return delays;
    };
    const auto first = draws(5489);
    EXPECT_EQ(draws(5489), first);
    EXPECT_NE(std::set<std::int64_t>(first.begin(), first.end()).size(), 1u);
    // Without a seed of its own, every process draws that same sequence.
    EXPECT_EQ(draws(std::nullopt), first);
}

TEST_F(PushChannel, ASecondLossReplacesThePendingReconnect) {
    service.script(parse_json(R"({"method": "GET", "path": "/v1/subscribe",
                                  "reply": {"status": 403}, "repeat": true})"));
    auto channel = open(60, 60);
    ASSERT_TRUE(handler->wait_losses(1));
    const std::int64_t first = channel->last_wait()->delay;
    // Another report while the first wait runs; until its draw is the later one.
    std::int64_t second = first;
    for (int i = 0; i < 100 && second <= first && first < 60; ++i) {
        channel->on_disconnected(subscription_handler::network_problem, 0);
        second = channel->last_wait()->delay;
    }
    ASSERT_GT(second, first);
    clock.advance(seconds(second));
    ASSERT_TRUE(wait_subscriptions(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(subscriptions(), 2u);
}

TEST_F(PushChannel, GoesThroughAnHttpProxyWithBasicCredentials) {
    velbox::test::tinyproxy_server proxy("pushuser", "pushsecret");
    push_proxy_settings via{"http://127.0.0.1:" + std::to_string(proxy.port()), "pushuser",
                            "pushsecret", 60000};
    open(60, 300, via);
    ASSERT_TRUE(handler->wait("connected"));
    EXPECT_NE(proxy.log_text().find(std::to_string(service.port("push"))), std::string::npos)
        << proxy.log_text();

    via.password = "wrong";
    open(60, 300, via);
    EXPECT_TRUE(handler->wait("disconnected network problem 0"));
    EXPECT_EQ(service.push_sessions().size(), 1u);
}

TEST_F(PushChannel, ReconnectStormsEndWithoutDeadlock) {
    // Every connection is dropped right after its first frame.
    service.push_greetings(actions(R"([[{"ping": 60}, {"drop": true}]])"), true);
    const std::size_t before = thread_count();
    std::atomic<bool> done{false};
    std::mutex channels_mutex;
    std::thread ticker([&] {
        while (!done) {
            clock.advance(seconds(60));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::shared_ptr<disk_pusher>> owned;
    for (int round = 0; round < 20; ++round) {
        auto s = settings();
        std::shared_ptr<disk_pusher> c = make_reconnectable_disk_pusher(
            io, service.account().token, handler, "1001", "s1", accept_verified(), 60, 60,
            std::nullopt, s);
        c->set_max_reconnect_delay(60 + round);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Half of them are stopped and dropped at once, the rest when replaced.
        if (round % 2) {
            c->stop();
            c.reset();
        } else {
            std::lock_guard<std::mutex> l(channels_mutex);
            owned.push_back(std::move(c));
            if (owned.size() > 2) {
                owned.front()->stop();
                owned.erase(owned.begin());
            }
        }
    }
    for (auto& c : owned)
        c->stop();
    owned.clear();
    done = true;
    ticker.join();
    EXPECT_GT(handler->count("connected"), 0u);
    for (int i = 0; i < 3000 && thread_count() > before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(thread_count(), before);
}

} // namespace
} // namespace velbox::websock
