/*
 * Checks how the core authorises its requests, reads reply heads and reuses connections. Some
 * tests run whole exchanges with the test service; others hand a status and headers straight to
 * process_response_status(). An exchange keeps its stream until finish_stream_request() is called
 * under the core's lock; what is left of the body is then drained, and the connection is pooled or
 * closed. Tests call wait_drained() before they look at the pool or count on reuse, because the
 * drain goes on after the call that started it.
 */
#include "net_fixture.h"

#include "core/util/base64.h"

namespace velbox::core::detail::test {
namespace {

using velbox::test::eventually;
using velbox::test::parse_json;
using velbox::test::record_header;

class RequestsTest : public net_fixture {
protected:
    // The target includes the query, as in "/?userinfo=all". The reply is marked to repeat, so a
    // single call covers a test that sends the same request several times.
    void script_target(const std::string& target, const Json::Value& reply) {
        Json::Value s;
        s["method"] = "GET";
        s["target"] = target;
        s["reply"] = reply;
        s["repeat"] = true;
        service.script(s);
    }
};

// The token wins over a login and password; without a token both of these are needed for the Basic
// form. A login with an empty password sends no header, and no_auth suppresses even a token. In
// both cases the request itself still goes out.
TEST_F(RequestsTest, AuthorisationFormsReachTheService) {
    struct row {
        std::string token, login, password;
        bool no_auth;
        std::string expected;
    } rows[] = {
        {"token-user1", "", "", false, "OAuth token-user1"},
        {"token-user1", "user1", "password-user1", false, "OAuth token-user1"},
        {"", "user1", "password-user1", false,
         "Basic " + util::base64_encode("user1:password-user1")},
        {"", "user1", "", false, ""},
        {"token-user1", "", "", true, ""},
    };
    for (const auto& r : rows) {
        {
            auto l = lock();
            access::token(*core) = r.token;
            access::login(*core) = r.login;
            access::password(*core) = r.password;
        }
        // Drops the previous row's request, so that seen[0] below belongs to this one.
        service.clear_requests();
        exchange x = run(service.url("storage", "/?userinfo=all"), true, r.no_auth);
        {
            auto l = lock();
            // Gives the stream back before the next row; wait_drained() at the end of the loop
            // relies on it.
            core->finish_stream_request(x.stream, false);
        }
        const Json::Value seen = service.requests(1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(record_header(seen[0], "Authorization"), r.expected)
            << r.token << "/" << r.login << "/" << r.password << "/" << r.no_auth;
        wait_drained();
    }
}

TEST_F(RequestsTest, CookiesStayWithTheOriginThatSetThem) {
    Json::Value reply;
    reply["pass"] = true;
    reply["headers"] = parse_json(R"([["Set-Cookie", "b=2; Path=/"], ["Set-Cookie", "a=1"]])");
    // The same reply also serves the second request, which repeats cookies the core already has.
    script_target("/?userinfo=all", reply);
    run_and_finish(service.url("storage", "/?userinfo=all"));
    wait_drained();
    run_and_finish(service.url("storage", "/?userinfo=all"));
    wait_drained();
    run_and_finish(service.url("rest", "/v1/disk"));
    const Json::Value seen = service.requests(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(record_header(seen[0], "Cookie"), "");
    // Sent in the order of their names, not in the order of the Set-Cookie headers, where b came
    // first.
    EXPECT_EQ(record_header(seen[1], "Cookie"), "a=1; b=2");
    // Another origin, here the same service at its "rest" url, gets none of them.
    EXPECT_EQ(record_header(seen[2], "Cookie"), "");
}

TEST_F(RequestsTest, SetCookieRules) {
    const std::string url = "https://127.0.0.1:1/x";
    const std::string origin = "https://127.0.0.1:1";
    auto apply = [&](const std::string& value, int status = 200) {
        http::header_map h;
        // The odd case of the name shows that the header is found whatever its case.
        h.emplace("set-COOKIE", value);
        auto l = lock();
        core->process_response_status({}, unsigned(status), h, url);
    };
    auto jar = [&] {
        auto l = lock();
        return access::cookies(*core, origin);
    };
    apply("a=1; Path=/");
    apply("a=2");
    // The first value stays: a second Set-Cookie does not replace a cookie that is already held.
    // What follows the semicolon is not part of the value.
    EXPECT_EQ(jar(), (std::map<std::string, std::string>{{"a", "1"}}));
    // Two values remove a held cookie: the word DELETED and, below, an empty one.
    apply("a=DELETED");
    EXPECT_TRUE(jar().empty());
    apply("a=3");
    apply("a=");
    EXPECT_TRUE(jar().empty());
    // Neither an empty name nor a text without an equals sign makes a cookie.
    apply("=x");
    apply("novalue");
    EXPECT_TRUE(jar().empty());
    apply("c=4", 0); // a failed head is not read
    EXPECT_TRUE(jar().empty());
    apply("c=5", 404); // any status otherwise
    EXPECT_EQ(jar(), (std::map<std::string, std::string>{{"c", "5"}}));
}

TEST_F(RequestsTest, UserAgentAndSessionRenewal) {
    std::string first_session;
    {
        auto l = lock();
        // With no token set, the first set_oauth_token() below goes from none to one, which must
        // build the user agent but keep the session id.
        access::token(*core).clear();
        access::version(*core) = "1.2 \"beta\"";
        access::test_mode(*core) = true;
        first_session = access::session_id(*core);
        EXPECT_TRUE(access::user_agent(*core).empty());
    }
    core->set_oauth_token("token-user1");
    std::string agent;
    {
        auto l = lock();
        EXPECT_EQ(access::session_id(*core), first_session);
        agent = access::user_agent(*core);
    }
    ASSERT_EQ(agent.rfind("Velbox {", 0), 0u) << agent;
    // "Velbox " is 7 characters long, so the JSON object starts at index 7. Parsing it also shows
    // that the quotes in the version were escaped.
    const Json::Value record = parse_json(agent.substr(7));
    EXPECT_EQ(record["os"].asString(), "cli");
    EXPECT_EQ(record["vsn"].asString(), "1.2 \"beta\"");
    EXPECT_EQ(record["session_id"].asString(), first_session);
    EXPECT_EQ(record["test_mode"].asString(), "1");
    // The expected end is 17 characters long; it pins test_mode as the last key, which the parsed
    // record cannot show.
    EXPECT_EQ(agent.substr(agent.size() - 17), ",\"test_mode\":\"1\"}");

    run_and_finish(service.url("storage", "/?userinfo=all"));
    EXPECT_EQ(record_header(service.requests(1)[0], "User-Agent"), agent);

    // The same token again is no change and keeps the session.
    core->set_oauth_token("token-user1");
    {
        auto l = lock();
        EXPECT_EQ(access::session_id(*core), first_session);
    }
    // Replacing one token by a different one renews the session id, and the user agent must carry
    // the new id.
    core->set_oauth_token("token-other");
    std::string second;
    {
        auto l = lock();
        second = access::session_id(*core);
        EXPECT_NE(second, first_session);
        EXPECT_EQ(second.size(), 32u);
        EXPECT_EQ(second.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_NE(access::user_agent(*core).find(second), std::string::npos);
    }
    // Clearing the token keeps the session id as well.
    core->set_oauth_token("");
    auto l = lock();
    EXPECT_TRUE(access::token(*core).empty());
    EXPECT_EQ(access::session_id(*core), second);
}

TEST_F(RequestsTest, NoRequestWhileTheCoreMayNotWork) {
    auto l = lock();
    access::network_enabled(*core) = false;
    EXPECT_FALSE(core->make_request(service.url("storage", "/")));
    // Switched on again so that the next refusal comes from the missing token alone.
    access::network_enabled(*core) = true;
    access::token(*core).clear();
    EXPECT_FALSE(core->make_request(service.url("storage", "/")));
    // A refused call must not leave a request counted as running.
    EXPECT_EQ(access::running_count(*core), 0u);
}

TEST_F(RequestsTest, DrainedConnectionsAreReusedOldestFirst) {
    // A body the caller leaves unread is drained before the connection is pooled.
    Json::Value big;
    big["body"] = std::string(200000, 'x');
    service.script("GET", "/big", big);
    run_and_finish(service.url("storage", "/big"));
    wait_drained();
    run_and_finish(service.url("storage", "/?userinfo=all"));
    wait_drained();
    Json::Value seen = service.requests(2);
    ASSERT_EQ(seen.size(), 2u);
    // The same connection number, and the second request on it, prove the reuse; equal replies
    // would not.
    EXPECT_EQ(seen[1]["connection"], seen[0]["connection"]);
    EXPECT_EQ(seen[1]["connection_request"].asInt(), 2);

    // Two connections in the pool: the older one is handed out first.
    const std::string url = service.url("rest", "/v1/disk");
    // Both exchanges are open at once, so they cannot share a connection.
    exchange a = run(url), b = run(url);
    {
        auto l = lock();
        // Counts what is already idle, such as the storage connection used above. The two recycled
        // requests are taken out again, so the count must end at this value.
        const std::size_t pooled = access::idle_count(*core);
        core->recycle_request(a.request);
        core->recycle_request(b.request);
        // First in, first out: `a` was recycled before `b`.
        EXPECT_EQ(core->acquire_http_request(url), a.request);
        EXPECT_EQ(core->acquire_http_request(url), b.request);
        // Nothing is left in the pool for this origin, so a new request is made.
        auto fresh = core->acquire_http_request(url);
        EXPECT_NE(fresh, a.request);
        EXPECT_NE(fresh, b.request);
        // Not made for a task: never pooled.
        core->recycle_request(fresh);
        EXPECT_EQ(access::idle_count(*core), pooled);
    }
}

TEST_F(RequestsTest, IdleConnectionsAreReleased) {
    // Shortened so that the release happens within the test's patience.
    set_timers([](core_timers& t) { t.idle_release = boost::posix_time::milliseconds(20); });
    run_and_finish(service.url("storage", "/?userinfo=all"));
    wait_drained();
    // The timer fires on its own, so the state is polled, with the lock taken anew for each look.
    ASSERT_TRUE(eventually([this] {
        auto l = lock();
        return access::idle_count(*core) == 0;
    }));
    const Json::Value seen = service.requests(1);
    // The connection must really be closed at the service's end, not just forgotten by the pool.
    EXPECT_TRUE(service.wait_closed(seen[0]["connection"].asInt()));
    EXPECT_NE(log_text().find("Releasing request to https://127.0.0.1:" +
                              std::to_string(service.port("storage")) + "\n"),
              std::string::npos);
}

TEST_F(RequestsTest, ASlowDrainIsCutOff) {
    // At 10 bytes every 100 ms the 1000 bytes would take about 10 seconds, far beyond this limit
    // of 50 ms.
    set_timers([](core_timers& t) { t.drain_limit = boost::posix_time::milliseconds(50); });
    Json::Value slow;
    slow["body"] = std::string(1000, 'x');
    slow["drip"]["bytes"] = 10;
    slow["drip"]["delay_ms"] = 100;
    service.script("GET", "/slow", slow);
    run_and_finish(service.url("storage", "/slow"));
    wait_drained();
    const Json::Value seen = service.requests(1);
    EXPECT_TRUE(service.wait_closed(seen[0]["connection"].asInt()));
    auto l = lock();
    // The cut connection is neither kept for reuse, with part of a body still to come, nor left
    // counted as running.
    EXPECT_EQ(access::idle_count(*core), 0u);
    EXPECT_EQ(access::running_count(*core), 0u);
}

// A caller may still hold its stream request when the drain has put the
// connection back in the pool. The drain's timer goes with the drain, and
// its cancelled wait must leave that connection alone: by then the pool may
// have handed it to the next exchange, which the close would cut.
TEST_F(RequestsTest, ADrainThatEndsFirstLeavesItsPooledConnectionOpen) {
    const std::string url = service.url("storage", "/?userinfo=all");
    exchange held = run(url);
    ASSERT_FALSE(held.ec) << held.ec.message();
    {
        auto l = lock();
        core->finish_stream_request(held.stream, false);
    }
    wait_drained();
    // In each round the connection is taken from the pool and put back, while `held` still owns
    // the first stream. Both rounds must succeed, and on the same connection.
    for (int i = 0; i < 2; ++i) {
        exchange next = run(url);
        ASSERT_FALSE(next.ec) << next.ec.message();
        {
            auto l = lock();
            core->finish_stream_request(next.stream, false);
        }
        wait_drained();
    }
    const Json::Value seen = service.requests(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1]["connection"], seen[0]["connection"]);
    EXPECT_EQ(seen[2]["connection"], seen[0]["connection"]);
    // Keeps `held` in use to the end of the test and shows that the stream was not released on the
    // way.
    EXPECT_TRUE(held.stream);
}

// The drain ends normally here; it is the reply's header that keeps the connection out of the
// pool.
TEST_F(RequestsTest, ConnectionCloseIsNotPooled) {
    Json::Value reply;
    reply["pass"] = true;
    reply["headers"]["Connection"] = "close";
    script_target("/?userinfo=all", reply);
    run_and_finish(service.url("storage", "/?userinfo=all"));
    wait_drained();
    auto l = lock();
    EXPECT_EQ(access::idle_count(*core), 0u);
    EXPECT_EQ(access::running_count(*core), 0u);
}

TEST_F(RequestsTest, ThreeUnauthorizedRepliesEndTheWork) {
    script_target("/?userinfo=all", parse_json(R"({"status": 401})"));
    // Each exchange is drained before the next, so the refusals arrive one after another.
    for (int i = 0; i < 3; ++i) {
        run_and_finish(service.url("storage", "/?userinfo=all"));
        wait_drained();
    }
    auto l = lock();
    // The third refusal sets the status and the error code and drops the token, after which
    // make_request() returns nothing.
    EXPECT_EQ(access::status(*core), 5);
    EXPECT_EQ(access::error_code(*core), 10);
    EXPECT_TRUE(access::token(*core).empty());
    EXPECT_FALSE(core->make_request(service.url("storage", "/")));
}

// A 401 from an origin that is not the account's (a redirect's target, to
// which the account's credentials are never sent) says nothing of them: it
// is not counted, and three of them leave the core working.
TEST_F(RequestsTest, RefusalsFromAnotherOriginAreNotTheAccounts) {
    auto reply = [&](const std::string& url) {
        auto l = lock();
        // No exchange takes place: the url alone tells the core whose reply this is.
        core->process_response_status({}, 401, {}, url);
    };
    for (int i = 0; i < 3; ++i)
        reply("https://127.0.0.1:1/elsewhere");
    {
        auto l = lock();
        EXPECT_EQ(access::unauthorized_count(*core), 0u);
        EXPECT_EQ(access::error_code(*core), 0);
        EXPECT_TRUE(core->can_work());
    }
    // The same status from the storage origin does count, so the url made the difference above.
    reply(service.url("storage", "/x"));
    auto l = lock();
    EXPECT_EQ(access::unauthorized_count(*core), 1u);
}

TEST_F(RequestsTest, StatusRuleWindowAndActions) {
    const std::string url = service.url("storage", "/x");
    // Feeds a bare status from the account's own origin. A 200 adds no entry, but handling it
    // removes the outdated ones, which is why the window is probed with it.
    auto reply = [&](unsigned status) {
        auto l = lock();
        core->process_response_status({}, status, {}, url);
    };
    auto unauthorized = [&] {
        auto l = lock();
        return access::unauthorized_count(*core);
    };
    // An entry exactly 15 s old stays; one older goes.
    reply(401);
    // The test moves the clock itself, so the age is exactly 15 s here and one microsecond more
    // after the next step.
    clock.advance(std::chrono::seconds(15));
    reply(200);
    EXPECT_EQ(unauthorized(), 1u);
    clock.advance(std::chrono::microseconds(1));
    reply(200);
    EXPECT_EQ(unauthorized(), 0u);

    // Three 503 queue the fallback task once.
    std::size_t before;
    {
        auto l = lock();
        // The registry may already hold tasks, so only the difference is compared: none after two
        // replies, one after the third.
        before = access::registry_size(*core);
    }
    reply(503);
    reply(503);
    {
        auto l = lock();
        EXPECT_EQ(access::registry_size(*core), before);
    }
    reply(503);
    {
        auto l = lock();
        EXPECT_EQ(access::registry_size(*core), before + 1);
    }
    // Three 402: banned.
    reply(402);
    reply(402);
    reply(402);
    {
        auto l = lock();
        EXPECT_EQ(access::error_code(*core), 11);
        // Puts the core back to work, so that an error code of 0 at the end can only mean that the
        // fourth reply had no effect.
        access::status(*core) = 1;
        access::token(*core) = "t";
        access::error_code(*core) = 0;
    }
    // A fourth 402 right after triggers nothing.
    reply(402);
    auto l = lock();
    EXPECT_EQ(access::error_code(*core), 0);
}

TEST(RequestHelpers, Table) {
    http::header_map h;
    h.emplace("connection", "Close");
    EXPECT_TRUE(is_connection_close(h));
    h.clear();
    h.emplace("Connection", "keep-alive, close");
    // The value is compared as a whole, without regard to case; "close" as one item of a list is
    // not recognised.
    EXPECT_FALSE(is_connection_close(h));
    h.emplace("Content-Encoding", "x-gzip");
    EXPECT_FALSE(has_gzip_content_encoding(h));
    // The map now holds both encodings, and one that says gzip is enough, whatever its case.
    h.emplace("content-encoding", "GZIP");
    EXPECT_TRUE(has_gzip_content_encoding(h));

    http::header_map body_headers;
    body_headers.emplace("content-length", "3");
    EXPECT_EQ(make_request_body("abc", body_headers).size(), 3u);
    // The length given by the caller is found despite its lower case, so no second header is
    // added. Without one, as below, the body's length of 4 is filled in.
    EXPECT_EQ(body_headers.size(), 1u);
    http::header_map none;
    make_request_body("abcd", none);
    EXPECT_EQ(none.find("Content-Length")->second, "4");

    EXPECT_EQ(core_base::url_origin("https://host/path"), "https://host");
    EXPECT_EQ(core_base::url_origin("https://host/"), "https://host");
    EXPECT_EQ(core_base::url_origin("https://host"), "https://host");
    // A path that starts with two slashes is not cut off: the whole url comes back.
    EXPECT_EQ(core_base::url_origin("http://host//x"), "http://host//x");
    EXPECT_EQ(http_status_text(404), "404 - Not found");
    // A status without a text of its own gives just the number.
    EXPECT_EQ(http_status_text(200), "200");

    const request_pool_key a = make_request_pool_key("https://Host.example/x");
    // The key lowers the host's case, adds the default port of https and leaves the path out, so
    // urls that differ only in these share their pooled connections. A port given in the url is
    // kept.
    EXPECT_EQ(a.origin, "https://host.example:443");
    EXPECT_FALSE(a < make_request_pool_key("https://host.example/y"));
    EXPECT_EQ(make_request_pool_key("https://h:8443/").origin, "https://h:8443");
}

} // namespace
} // namespace velbox::core::detail::test
