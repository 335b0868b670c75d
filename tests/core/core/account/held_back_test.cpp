// Failures that wait for the internet test: the user-information GET and
// the token POST, sent again through the fallback proxy (tinyproxy's CONNECT
// tunnel) when the test moves the core onto it, reported when it does not.
#include "account_fixture.h"

#include "support/tinyproxy.h"

namespace velbox::core::detail::test {
namespace {

velbox::test::test_service_options probe_origins() {
    velbox::test::test_service_options o;
    o.origins = {{"probe", {}, true}, {"outside", {"probe"}, true}};
    return o;
}

class HeldBack : public account_fixture {
protected:
    HeldBack() {
        const auto epoch = clock.now();
        core->set_steady_clock([this, epoch] {
            return steady_time(
                std::chrono::microseconds((clock.now() - epoch).total_microseconds()));
        });
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("pins");
        s.oauth_origin = service.url("oauth");
        s.client_id = client_id;
        s.client_secret = client_secret;
        s.service_probe_url = probes.url("probe", "/generate_204");
        s.outside_probe_url = probes.url("outside", "/generate_204");
        s.tunnel_host = "127.0.0.1";
        s.tunnel_port = proxy.port();
        core->set_core_settings(s);
    }
    // The service's probe fails, the outside party answers: the core moves.
    void direct_path_broken() {
        probes.script(velbox::test::parse_json(
            R"({"origin": "probe", "repeat": true, "replies": [{"status": 503}]})"));
    }
    bool on_fallback() {
        return locked([](core_impl& c) { return c.on_fallback_proxy(); });
    }
    bool through_proxy(const std::string& origin) {
        return proxy.log_text().find(std::to_string(service.port(origin))) != std::string::npos;
    }
    // The first answer breaks off inside the body: a transfer error.
    void cut_once(const std::string& method, const std::string& path, const std::string& body) {
        Json::Value r;
        r["body"] = body;
        r["cut_after"] = 2;
        service.script(method, path, r);
    }

    velbox::test::test_service probes{probe_origins()};
    velbox::test::open_tinyproxy proxy;
};

TEST_F(HeldBack, TheUserInformationIsAskedAgainThroughTheFallback) {
    direct_path_broken();
    cut_once("GET", "/", "uid: 1\nlogin: l\n");
    userinfo_events events;
    core->request_userinfo(context(events.make(), false));
    const auto list = events.wait();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(userinfo_of(list.front()).result, 0);
    EXPECT_TRUE(on_fallback());
    EXPECT_TRUE(through_proxy("storage")) << proxy.log_text();
    const auto gets = requests_to("GET", "/");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1]["target"].asString(), "/?userinfo=all");
    EXPECT_TRUE(settled());
    EXPECT_EQ(events.count(), 1u);
}

TEST_F(HeldBack, AFailureIsReportedWhenTheDirectPathWorks) {
    cut_once("GET", "/", "uid: 1\nlogin: l\n");
    userinfo_events events;
    core->request_userinfo(context(events.make(), false));
    EXPECT_EQ(userinfo_of(events.wait().front()).result, 7);
    EXPECT_FALSE(on_fallback());
    EXPECT_EQ(requests_to("GET", "/").size(), 1u);
    EXPECT_EQ(probes.requests().size(), 2u);
    // The test has just run: the next failure is reported without one.
    cut_once("GET", "/", "uid: 1\nlogin: l\n");
    EXPECT_EQ(userinfo_status(false), 7);
    EXPECT_EQ(probes.requests().size(), 2u);
}

TEST_F(HeldBack, TheTokenPostIsSentAgainThroughTheFallback) {
    direct_path_broken();
    cut_once("POST", "/token", "{\"access_token\": \"x\"}");
    EXPECT_EQ(token(), "token " + service.account().token + " 31536000");
    EXPECT_TRUE(on_fallback());
    EXPECT_TRUE(through_proxy("oauth")) << proxy.log_text();
    EXPECT_EQ(requests_to("POST", "/token").size(), 2u);
    locked([](core_impl& c) {
        EXPECT_FALSE(account_test_access::slot_busy(c));
        return 0;
    });
}

TEST_F(HeldBack, EveryTokenRequestFindsATestDue) {
    cut_once("POST", "/token", "{\"access_token\": \"x\"}");
    EXPECT_EQ(token(), "error 3");
    EXPECT_EQ(probes.requests().size(), 2u);
    // Within the test's spacing, but a new token request starts afresh.
    cut_once("POST", "/token", "{\"access_token\": \"x\"}");
    EXPECT_EQ(token(), "error 3");
    EXPECT_EQ(probes.requests().size(), 4u);
}

} // namespace
} // namespace velbox::core::detail::test
