// The core's push channel against the local test service over TLS: what a
// start needs and logs, the core's TLS policy on the subscription, what a
// connection and its loss do to the core, reconnection on the core's clock,
// a proxy tunnel, and starts and stops in quick succession.
#include "tests/core/core/push/push_fixture.h"

#include "support/proxy_servers.h"

#include <openssl/rand.h>

namespace velbox::core::detail::test {
namespace {

using boost::posix_time::seconds;

class PushCore : public push_fixture {
protected:
    using push_fixture::push_fixture;
    bool wait_log(const std::string& line, int n = 1) {
        return velbox::test::eventually([&] { return count_lines(line) >= n; });
    }
    int session_count() { return int(service.push_sessions().size()); }
};

TEST_F(PushCore, AConnectionStartsTheCoresWork) {
    service.reset();
    start_channel();
    EXPECT_TRUE(wait_line("Zirra connecting server"));
    ASSERT_TRUE(wait_line("Zirra server connected"));

    const Json::Value sessions = service.push_sessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["sni"].asString(), "localhost");
    EXPECT_EQ(sessions[0]["query"]["oauth_token"].asString(), service.account().token);
    EXPECT_EQ(sessions[0]["query"]["uid"].asString(), "1001");
    const std::string session_id =
        locked([](core_impl& c) { return push_test_access::session_id(c); });
    EXPECT_EQ(sessions[0]["query"]["session"].asString(), session_id);
    EXPECT_NE(sessions[0]["query"]["service"].asString().find(
                  "app_.pub." + core_settings().client_id + "__velbox_config_db_v1"),
              std::string::npos);

    // The remote index is listed at once, the server's operations after it.
    ASSERT_TRUE(wait_request("PROPFIND", "/operations"));
    const Json::Value all = service.requests();
    int index_seq = 0, operations_seq = 0;
    for (const auto& r : all) {
        if (r["path"].asString() == "/disk" && !index_seq)
            index_seq = r["seq"].asInt();
        if (r["path"].asString() == "/operations" && !operations_seq)
            operations_seq = r["seq"].asInt();
    }
    EXPECT_GT(index_seq, 0);
    EXPECT_GT(operations_seq, index_seq);

    // The restore database catches up with the server.
    EXPECT_TRUE(wait_request("GET", "/v1/data/app/databases/.pub.velbox@common/snapshot/"));
    EXPECT_TRUE(wait_request("GET", "/v1/data/app/databases/.ext.velbox@common/snapshot/"));
    locked([](core_impl& c) {
        EXPECT_EQ(push_test_access::activity_code(c), 5038);
        EXPECT_TRUE(push_test_access::recheck_armed(c));
        return 0;
    });
    // The token travels in the subscription's query only, never in a log.
    for (const auto& l : log())
        EXPECT_EQ(l.find(service.account().token), std::string::npos) << l;
}

TEST_F(PushCore, AStartNeedsTheTokenUserAndSession) {
    struct missing {
        std::function<void(core_impl&)> clear;
        std::string line;
    };
    const std::vector<missing> cases = {
        {[](core_impl& c) { core_test_access::token(c).clear(); },
         "Zirra cannot start because oauth_token is empty"},
        {[](core_impl& c) { core_test_access::uid(c).clear(); },
         "Zirra cannot start because uid is empty"},
        {[](core_impl& c) { push_test_access::session_id(c).clear(); },
         "Zirra cannot start because zirra_id is empty"},
    };
    for (const auto& m : cases) {
        SCOPED_TRACE(m.line);
        locked([&](core_impl& c) {
            const std::string token = core_test_access::token(c), uid = core_test_access::uid(c),
                              session = push_test_access::session_id(c);
            // Without a token the core cannot work at all; a login keeps it able.
            core_test_access::login(c) = "user1";
            m.clear(c);
            push_test_access::start(c);
            EXPECT_FALSE(push_test_access::pusher(c));
            core_test_access::token(c) = token;
            core_test_access::uid(c) = uid;
            push_test_access::session_id(c) = session;
            return 0;
        });
        EXPECT_TRUE(wait_log(m.line));
    }
    // Silent refusals: no network, no index yet, or a core that cannot work.
    locked([](core_impl& c) {
        core_test_access::network_enabled(c) = false;
        push_test_access::start(c);
        core_test_access::network_enabled(c) = true;
        sync_test_access::index(c).clear();
        push_test_access::start(c);
        sync_test_access::index(c).allow_incremental();
        core_test_access::status(c) = 0;
        push_test_access::start(c);
        core_test_access::status(c) = 2;
        EXPECT_FALSE(push_test_access::pusher(c));
        return 0;
    });
    EXPECT_EQ(count_lines("Zirra connecting server"), 0);

    // A channel that runs keeps running when a restart lacks the session id.
    start_channel();
    ASSERT_TRUE(wait_line("Zirra server connected"));
    locked([](core_impl& c) {
        push_test_access::session_id(c).clear();
        push_test_access::start(c);
        EXPECT_TRUE(push_test_access::pusher(c));
        return 0;
    });
    EXPECT_TRUE(wait_log("Zirra cannot start because zirra_id is empty", 2));
    EXPECT_TRUE(service.push_sessions()[0]["open"].asBool());
    EXPECT_EQ(session_count(), 1);
}

TEST_F(PushCore, LossesAreLoggedAndTheChannelComesBackOnTheCoresClock) {
    start_channel();
    ASSERT_TRUE(wait_line("Zirra server connected"));
    service.push_actions(parse_json(R"([{"close": 4001}])"));
    ASSERT_TRUE(wait_line("Zirra disconnect reason: closed by server, remote_close_code: 4001"));
    ASSERT_TRUE(wait_line("Zirra going to reconnect"));
    locked([](core_impl& c) {
        // Lost before 28 minutes: the wait is up to the largest bound.
        EXPECT_FALSE(push_test_access::recheck_armed(c));
        EXPECT_EQ(push_test_access::activity_code(c), 5038);
        return 0;
    });
    clock.advance(seconds(300));
    ASSERT_TRUE(wait_log("Zirra server connected", 2));
    EXPECT_EQ(session_count(), 2);

    // A stop drops the handler, and nothing more is heard of the channel;
    // the re-check of the connected channel stays (only a loss ends it).
    locked([](core_impl& c) {
        push_test_access::stop(c);
        EXPECT_FALSE(push_test_access::has_handler(c));
        EXPECT_TRUE(push_test_access::recheck_armed(c));
        return 0;
    });
    EXPECT_TRUE(wait_line("Zirra resetting event handler"));
    EXPECT_FALSE(service.push_session_closed(2).isNull());
    clock.advance(seconds(600));
    EXPECT_EQ(session_count(), 2);
    EXPECT_EQ(count_lines("Zirra going to reconnect"), 1);
}

// A task that the scheduling pass leaves alone: what the pending path waits for.
class parked_task : public task_engine::task {
public:
    explicit parked_task(std::string key) : task(std::move(key)) {}
    std::uint64_t type_tag() const override { return 99; }
    int schedule_class() const override { return schedule_key_waiting; }
};

TEST_F(PushCore, TheRecheckReducesPendingPathsEveryHalfHourWhileConnected) {
    install_items(3, "v1");
    core_test_access::queue_task(*core, std::make_shared<parked_task>("parked"));
    // A pending path, waiting for a task that never runs, until it is reduced.
    const auto queue_pending = [this] {
        locked([](core_impl& c) {
            core_test_access::engine(c).queue_pending(util::path("f1"), "parked");
            return 0;
        });
    };
    const auto reduced = [this] {
        int n = 0;
        for (const auto& l : log())
            n += l.rfind("REDUCE \"f1\"", 0) == 0;
        return n;
    };
    locked([](core_impl& c) {
        sync_test_access::index(c).allow_incremental();
        return 0;
    });
    queue_pending();
    // The index stays as installed: its listing fails.
    service.script(parse_json(R"({"method": "GET", "path": "/disk", "reply": {"status": 500},
                                  "repeat": true})"));
    // A ping interval that outlives the advances below.
    service.push_greetings(parse_json(R"([[{"ping": 7200}]])"));
    start_channel();
    ASSERT_TRUE(wait_line("Zirra server connected"));
    ASSERT_TRUE(locked([](core_impl& c) { return push_test_access::recheck_armed(c); }));
    clock.advance(seconds(1799));
    EXPECT_EQ(reduced(), 0);
    clock.advance(seconds(1));
    EXPECT_TRUE(velbox::test::eventually([&] { return reduced() == 1; }));
    queue_pending();
    clock.advance(seconds(1800));
    EXPECT_TRUE(velbox::test::eventually([&] { return reduced() == 2; }));

    // Not after the connection is lost (and the next attempt refused).
    service.script(parse_json(R"({"method": "GET", "path": "/v1/subscribe",
                                  "reply": {"status": 403}, "repeat": true})"));
    service.push_actions(parse_json(R"([{"close": 4000}])"));
    ASSERT_TRUE(wait_line("Zirra going to reconnect"));
    queue_pending();
    clock.advance(seconds(1800));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(reduced(), 2);
}

TEST_F(PushCore, AFirstFailureReportsHowThePushWasLost) {
    service.script(parse_json(R"({"method": "GET", "path": "/v1/subscribe",
                                  "reply": {"status": 403}, "repeat": true})"));
    start_channel();
    ASSERT_TRUE(wait_line("Zirra disconnect reason: network problem"));
    EXPECT_EQ(locked([](core_impl& c) { return push_test_access::activity_code(c); }), 5039);

    // Behind a proxy the code says so.
    locked([](core_impl& c) {
        push_test_access::activity_code(c) = 0;
        push_test_access::proxy_kind(c) = "socks5";
        push_test_access::proxy_host(c) = "127.0.0.1";
        push_test_access::proxy_port(c) = 9;
        push_test_access::start(c);
        return 0;
    });
    // A SOCKS proxy is not for the websocket: the service is reached directly.
    ASSERT_TRUE(wait_line("Zirra disconnect reason: network problem"));
    EXPECT_TRUE(velbox::test::eventually(
        [&] { return locked([](core_impl& c) { return push_test_access::activity_code(c); }) == 5040; }));
    EXPECT_GE(requests_of("GET", "/v1/subscribe").size(), 2u);
}

TEST_F(PushCore, AnHttpsProxyCarriesTheSubscription) {
    velbox::test::tinyproxy_server proxy("pushuser", "pushsecret");
    locked([&](core_impl& c) {
        push_test_access::proxy_kind(c) = "HTTPS";
        push_test_access::proxy_host(c) = "127.0.0.1";
        push_test_access::proxy_port(c) = proxy.port();
        push_test_access::proxy_user(c) = "pushuser";
        push_test_access::proxy_password(c) = "pushsecret";
        return 0;
    });
    start_channel();
    ASSERT_TRUE(wait_line("Zirra server connected"));
    EXPECT_NE(proxy.log_text().find(std::to_string(service.port("push"))), std::string::npos)
        << proxy.log_text();
}

TEST_F(PushCore, StartsAndStopsInQuickSuccessionEndCleanly) {
    // Every connection is dropped after its first frame: reconnections all along.
    service.push_greetings(parse_json(R"([[{"ping": 60}, {"drop": true}]])"), true);
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done) {
            clock.advance(seconds(60));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    for (int i = 0; i < 30; ++i) {
        locked([i](core_impl& c) {
            if (i % 3 == 2)
                push_test_access::stop(c);
            else
                push_test_access::start(c);
            return 0;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    locked([](core_impl& c) {
        push_test_access::stop(c);
        return 0;
    });
    done = true;
    ticker.join();
    EXPECT_TRUE(wait_log("Zirra connecting server", 11));
}

// --- the core's TLS policy on the subscription ---------------------------------

struct tls_case {
    const char* name;
    bool wrong_host;
    bool other_ca;
    bool pinned_elsewhere;
};
void PrintTo(const tls_case& c, std::ostream* os) { *os << c.name; }

class PushCoreTls : public push_fixture, public ::testing::WithParamInterface<tls_case> {
protected:
    PushCoreTls() : push_fixture(options()) {
        // Settings again, now that the case's files exist.
        core->set_core_settings(settings_for_test());
    }
    static velbox::test::test_service_options options() {
        auto o = default_options();
        if (GetParam().wrong_host)
            o.origins[2].leaf = velbox::test::service_origin::leaf_kind::wrong_host;
        return o;
    }
    core_settings settings_for_test() override {
        core_settings s = push_fixture::settings_for_test();
        if (GetParam().other_ca) {
            other_ca_file_ = root_.path() + "/other-ca.pem";
            velbox::test::tls_test_ca::write_cert(other_ca_file_, {&other_ca_.root()});
            s.ca_file = other_ca_file_;
        }
        if (GetParam().pinned_elsewhere) {
            std::vector<unsigned char> pin(32);
            RAND_bytes(pin.data(), int(pin.size()));
            s.pinned_keys.insert(pin);
        }
        return s;
    }

    velbox::test::tls_test_ca other_ca_;
    std::string other_ca_file_;
};

TEST_P(PushCoreTls, APeerOutsideThePolicyIsNotSubscribedTo) {
    start_channel();
    ASSERT_TRUE(wait_line("Zirra disconnect reason: network problem"));
    EXPECT_TRUE(wait_line("Zirra going to reconnect"));
    EXPECT_EQ(count_lines("Zirra server connected"), 0);
    EXPECT_TRUE(requests_of("GET", "/v1/subscribe").empty());
    for (const auto& l : log())
        EXPECT_EQ(l.find(service.account().token), std::string::npos) << l;
}

INSTANTIATE_TEST_SUITE_P(Policy, PushCoreTls,
                         ::testing::Values(tls_case{"wrong_ca", false, true, false},
                                           tls_case{"wrong_host_name", true, false, false},
                                           tls_case{"pin_mismatch", false, false, true}),
                         [](const auto& i) { return std::string(i.param.name); });

} // namespace
} // namespace velbox::core::detail::test
