// The core's side of the device-code login against the local test service's
// OAuth origin: the requests the core sends for the client, the events the
// caller gets, the pin refresh and what reaches the core log.
#include "account_fixture.h"

#include "core/core/facade/core_listeners.h"
#include "support/tls_test_ca.h"

#include <atomic>
#include <future>
#include <regex>

namespace velbox::core::detail::test {
namespace {

using velbox::test::parse_json;
using velbox::test::record_header;

velbox::test::test_service_options device_service_options(int interval, int expires_in) {
    auto o = account_service_options();
    o.extra["oauth"]["device_interval"] = interval;
    o.extra["oauth"]["device_expires_in"] = expires_in;
    return o;
}

class DeviceCode : public account_fixture {
protected:
    explicit DeviceCode(int interval = 1, int expires_in = 300)
        : account_fixture(device_service_options(interval, expires_in)) {}

    void start(auth_events& events) { core->request_token(events.make(), "ignored", "ignored"); }
    std::vector<Json::Value> code_posts() { return requests_to("POST", "/device/code"); }
    std::vector<Json::Value> token_posts() { return requests_to("POST", "/token"); }
    // Returns once every event posted so far has reached its callback: the
    // event thread delivers in order.
    void events_delivered() {
        auth_events marker;
        core->deliver_auth_event(marker.make(), core_auth_event::core_auth_event_with_error(0, 0));
        ASSERT_EQ(marker.wait(1).size(), 1u);
    }

    // The user approves the code on the verification page.
    void approve(const std::string& user_code) {
        auto request = std::make_shared<core_base::generic_request_info>();
        request->method = "POST";
        request->origin = service.url("oauth");
        request->path = "/device";
        request->headers.emplace("Authorization", "OAuth " + service.account().token);
        request->headers.emplace("Content-Type", "application/x-www-form-urlencoded");
        request->body = "user_code=" + user_code;
        core_base::generic_request_params params;
        params.read_body = true;
        std::promise<int> status;
        core->send_generic_request(
            request, params,
            [&](const boost::system::error_code&, std::shared_ptr<core_base::generic_response_info> r) {
                status.set_value(r ? int(r->status) : 0);
            });
        ASSERT_EQ(status.get_future().get(), 200);
    }
    // The user code of a "kind 5" event, checked against the service.
    std::string user_code_of(const std::list<core_auth_event>& events) {
        EXPECT_EQ(events.size(), 1u);
        if (events.size() != 1 || events.front().kind() != 5)
            return "";
        const auto& d = events.front().as<core_auth_event::user_code_descriptor>();
        EXPECT_EQ(d.verification_url, service.url("oauth", "/device"));
        EXPECT_EQ(d.expires_in, 300);
        EXPECT_TRUE(std::regex_match(d.user_code, std::regex("[A-Z0-9]{8}"))) << d.user_code;
        return d.user_code;
    }
};

TEST_F(DeviceCode, TheCodeRequestAsSentThenTheTokenOnceApproved) {
    auth_events events;
    start(events);
    const std::string code = user_code_of(events.wait(1));
    ASSERT_FALSE(code.empty());
    const auto sent = code_posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        sent[0]["body"].asString(),
        std::regex("client_id=" + client_id +
                   "&device_id=[0-9a-f]{32}&device_name=linux&scope=velbox%3Aall%20cloud_api.data"
                   "%3Aapp_data%20cloud_api.data%3Auser_data")))
        << sent[0]["body"].asString();
    EXPECT_EQ(record_header(sent[0], "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(record_header(sent[0], "Authorization"), "");
    EXPECT_NE(record_header(sent[0], "User-Agent"), "");

    approve(code);
    EXPECT_EQ(describe(events.wait(2)), "token " + service.account().token + " 31536000");
    const auto polls = token_posts();
    ASSERT_FALSE(polls.empty());
    EXPECT_NE(polls.back()["body"].asString().find("grant_type=device_code"), std::string::npos);

    // The stop ends the client; the callback stays and hears it once.
    core->stop_auth_and_wait();
    EXPECT_EQ(describe(events.wait(3)), "error 3");
    const std::string log = final_log_text();
    EXPECT_EQ(log.find("request token"), std::string::npos);
    EXPECT_EQ(log.find(service.account().token), std::string::npos);
    EXPECT_EQ(log.find(client_secret), std::string::npos);
    EXPECT_EQ(events.count(), 3u);
}

TEST_F(DeviceCode, PendingAndFailedPollsAreRepeatedUntilTheToken) {
    Json::Value s;
    s["method"] = "POST";
    s["path"] = "/token";
    s["replies"].append(parse_json(R"({"pass": true})"));
    s["replies"].append(parse_json(R"({"status": 500, "body": "not for the client"})"));
    service.script(s);
    auth_events events;
    start(events);
    const std::string code = user_code_of(events.wait(1));
    ASSERT_FALSE(code.empty());
    ASSERT_TRUE(velbox::test::eventually([&] { return token_posts().size() >= 2; }));
    approve(code);
    EXPECT_EQ(describe(events.wait(2)), "token " + service.account().token + " 31536000");
    EXPECT_GE(token_posts().size(), 3u);
}

TEST_F(DeviceCode, FailuresOfTheCodeRequestAndTheirEvents) {
    struct row {
        const char* what;
        Json::Value reply;
        std::string event;
        // The client's cancel when it goes: only a reply it could not read
        // has cancelled it already.
        bool cancel_after;
    };
    const row rows[] = {
        {"500", parse_json(R"({"status": 500})"), "error 1", true},
        {"400 with JSON", parse_json(R"({"status": 400, "body": "{\"error\": \"invalid_client\"}"})"),
         "error 1", true},
        {"200 without JSON", parse_json(R"({"status": 200, "body": "<html>"})"), "error 1", false},
        {"cut", parse_json(R"({"status": 200, "body": "0123456789", "cut_after": 3})"), "error 3",
         true},
    };
    for (const auto& r : rows) {
        service.script("POST", "/device/code", r.reply);
        auth_events events;
        start(events);
        EXPECT_EQ(describe(events.wait(1)), r.event) << r.what;
        core->stop_auth_and_wait();
        if (r.cancel_after)
            EXPECT_EQ(describe(events.wait(2)), "error 3") << r.what;
        else
            events_delivered();
        EXPECT_EQ(events.count(), r.cancel_after ? 2u : 1u) << r.what;
    }
    EXPECT_TRUE(has_line_starting("OAUTH USER CODE error: "));
}

TEST_F(DeviceCode, AnOAuthServerThatCannotBeReachedIsANetworkFailure) {
    configure({}, "https://127.0.0.1:1");
    auth_events events;
    start(events);
    EXPECT_EQ(describe(events.wait(1)), "error 3");
    EXPECT_TRUE(code_posts().empty());
}

TEST_F(DeviceCode, ARejectedCertificateIsSentAgainAfterThePinRefresh) {
    using velbox::test::tls_test_ca;
    const auto key = tls_test_ca::spki_sha256(service.intermediate().cert);
    Json::Value pins;
    pins["body"] = velbox::test::write_json(
        parse_json("{\"pins-sha256\": [\"" + tls_test_ca::base64(key) + "\"]}"));
    Json::Value s;
    s["path"] = "/api/v1/desktop_pins";
    s["reply"] = pins;
    s["repeat"] = true;
    service.script(s);
    configure({std::vector<unsigned char>(32, 7)});
    auth_events events;
    start(events);
    // The client never saw the refusal: it got its code.
    EXPECT_FALSE(user_code_of(events.wait(1)).empty());
    EXPECT_EQ(code_posts().size(), 1u);
    EXPECT_GE(requests_to("GET", "/api/v1/desktop_pins").size(), 1u);
}

TEST_F(DeviceCode, ARefusalThatThePinsNeverLiftIsSentAgainAfterEveryRefresh) {
    configure({std::vector<unsigned char>(32, 7)});
    auth_events events;
    start(events);
    // Round after round: the client hears nothing of it.
    EXPECT_TRUE(velbox::test::eventually(
        [&] { return requests_to("GET", "/api/v1/desktop_pins").size() >= 3; }));
    EXPECT_TRUE(code_posts().empty());
    EXPECT_EQ(events.count(), 0u);
    core->stop_auth_and_wait();
    EXPECT_EQ(describe(events.wait(1)), "error 3");
}

TEST_F(DeviceCode, ANewLoginReplacesTheOneInProgressWhichTellsItsOwnCaller) {
    auth_events first, second;
    start(first);
    ASSERT_FALSE(user_code_of(first.wait(1)).empty());
    start(second);
    EXPECT_EQ(describe(first.wait(2)), "error 3");
    EXPECT_FALSE(user_code_of(second.wait(1)).empty());
    core->stop_auth_and_wait();
    EXPECT_EQ(describe(second.wait(2)), "error 3");
    EXPECT_EQ(first.count(), 2u);
    EXPECT_EQ(second.count(), 2u);
}

TEST_F(DeviceCode, PollsReadTheCoresHeadersWhileAnotherThreadRenewsThem) {
    // A new token renews the User-Agent under the core mutex; every poll's
    // headers read it (a race for a thread sanitizer without that mutex).
    auth_events events;
    start(events);
    ASSERT_FALSE(user_code_of(events.wait(1)).empty());
    for (int i = 0; token_posts().size() < 3 && i < 100000; ++i)
        core->set_oauth_token("token " + std::to_string(i));
    EXPECT_GE(token_posts().size(), 3u);
    EXPECT_EQ(events.count(), 1u);
}

class ExpiringDeviceCode : public DeviceCode {
protected:
    ExpiringDeviceCode() : DeviceCode(30, 1) {}
};

TEST_F(ExpiringDeviceCode, AnExpiredCodeIsReportedOnce) {
    auth_events events;
    start(events);
    ASSERT_EQ(events.wait(1).front().kind(), 5);
    EXPECT_EQ(describe(events.wait(2)), "error 2");
    core->stop_auth_and_wait();
    EXPECT_EQ(events.count(), 2u);
}

// --- the relay to a listener ---

// A receiver without a facade: the core's holder is the events' source.
using core_holder = boost::shared_ptr<core_impl>;

class user_code_listener : public basic_core_auth_events<core_holder> {
public:
    std::promise<std::string> result;
    const core_holder* source = nullptr;
    void on_user_code(core_holder& from, const std::string& code, const std::string& url,
                      int expires_in) override {
        source = &from;
        set(std::to_string(code.size()) + " " + url + " " + std::to_string(expires_in));
    }
    // The shutdown's cancel comes after the code.
    void on_auth_error(core_holder&, int type) override { set("error " + std::to_string(type)); }

private:
    void set(const std::string& text) {
        if (!done_.exchange(true))
            result.set_value(text);
    }
    std::atomic<bool> done_{false};
};

TEST_F(DeviceCode, TheRelayHandsTheCodeToAListenerWithTheCoresHolder) {
    auto listener = std::make_shared<user_code_listener>();
    auto result = listener->result.get_future();
    core_holder* holder = &core;
    // The two texts are the caller's; the login uses the core's settings.
    core->request_token(std::make_shared<core_impl::auth_callback>(
                            [holder, listener](const std::list<core_auth_event>& events) {
                                relay_auth_events(*holder, events, *listener);
                            }),
                        "another id", "another secret");
    EXPECT_EQ(result.get(), "8 " + service.url("oauth", "/device") + " 300");
    EXPECT_EQ(listener->source, holder);
    const auto posts = code_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0]["body"].asString().find("client_id=" + client_id + "&"), std::string::npos);
    core->stop_auth_and_wait();
}

} // namespace
} // namespace velbox::core::detail::test
