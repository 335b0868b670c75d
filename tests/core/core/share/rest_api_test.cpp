/*
 * Sends REST calls over HTTP to the local test service and checks what the caller's handler is
 * told. A test scripts replies for a path, sends through call(), and waits on the fixture's inbox,
 * which the handler fills; then it compares the result, the parsed tree and the requests the
 * service recorded. The inbox keeps its items for the whole test, so a later call is awaited by
 * the running total, while service.reset() starts the request record afresh between steps. The
 * last test needs no service and checks the helpers for error names and disk paths.
 */
#include "rest_fixture.h"

namespace velbox::core::detail::test {
namespace {

class RestApiTest : public rest_fixture {
protected:
    // Sends one call and keeps what its handler gets.
    boost::shared_ptr<request_canceller> call(const std::shared_ptr<rest_api_stub>& s,
                                              const std::string& path, bool retry = true,
                                              const util::query_parameters& query = {},
                                              const std::string& method = "GET",
                                              const std::string& body = "") {
        // The handler captures the fixture, so it must not run after the fixture is gone. The
        // inbox is a member of the base class, whose destructor stops the client and drains the
        // pool before its members go.
        return s->send(
            path, method, query,
            [this](const rest_api_result& r, const boost::property_tree::ptree& t) {
                replies.put({r, t});
            },
            "REST", body, retry);
    }
    // For the first call of a test only, since the inbox still holds earlier replies later on. The
    // count is checked after the wait, so a handler called twice by then fails here. On a timeout
    // a default reply comes back, because front() of an empty vector is undefined.
    rest_reply only_reply() {
        EXPECT_TRUE(replies.wait_for(1));
        auto all = replies.items();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? rest_reply{} : all.front();
    }
};

TEST_F(RestApiTest, RequestsCarryTheTokenTheQueryAndTheBody) {
    auto s = stub(token());
    EXPECT_EQ(s->base_url(), service.url("rest"));
    EXPECT_EQ(s->token(), token());
    EXPECT_EQ(s->client(), client);
    util::query_parameters query{{"path", std::string("disk:/a b/c&d")},
                                 {"limit", std::string("0")}};
    call(s, "/v1/disk/resources", true, query);
    const rest_reply got = only_reply();
    EXPECT_EQ(got.result.code, rest_api_result::non_2xx_status); // no such resource
    EXPECT_EQ(got.result.http_status, 404);
    EXPECT_EQ(got.result.error, "DiskNotFoundError");
    const Json::Value seen = service.requests(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"].asString(), "GET");
    // The query goes out with limit first although path was given first. In "disk:/a b/c&d" the
    // colon, the space and the ampersand are escaped and the slashes stay, so the value cannot be
    // taken for two parameters.
    EXPECT_EQ(seen[0]["target"].asString(), "/v1/disk/resources?limit=0&path=disk%3A/a%20b/c%26d");
    EXPECT_EQ(record_header(seen[0], "Authorization"), "OAuth " + token());
    EXPECT_EQ(record_header(seen[0], "Accept-Encoding"), "gzip");
    EXPECT_EQ(seen[0]["body"].asString(), "");

    // A body goes as given.
    service.reset();
    script_get("/v1/disk", parse_json(R"({"status": 200, "body": "{}"})"));
    Json::Value post;
    post["method"] = "POST";
    post["path"] = "/v1/x";
    post["reply"] = parse_json(R"({"status": 201, "body": "{\"ok\": \"1\"}"})");
    service.script(post);
    call(s, "/v1/x", true, {}, "POST", R"({"a": 1})");
    // The first call's reply is still in the inbox: the total to wait for is 2, and the POST's
    // reply is at index 1.
    EXPECT_TRUE(replies.wait_for(2));
    EXPECT_EQ(replies.items()[1].result.code, rest_api_result::success);
    EXPECT_EQ(replies.items()[1].tree.get<std::string>("ok"), "1");
    const Json::Value posted = service.requests(1);
    EXPECT_EQ(posted[0]["body"].asString(), R"({"a": 1})");
}

TEST_F(RestApiTest, AnEmptyTokenSendsNoAuthorization) {
    auto s = stub("");
    call(s, "/v1/disk");
    const rest_reply got = only_reply();
    EXPECT_EQ(got.result.code, rest_api_result::non_2xx_status);
    // The request is still sent without a token; the refusal comes from the service as an ordinary
    // 401 with an error name, not from the stub.
    EXPECT_EQ(got.result.http_status, 401);
    EXPECT_EQ(got.result.error, "UnauthorizedError");
    const Json::Value seen = service.requests(1);
    EXPECT_EQ(record_header(seen[0], "Authorization"), "");
    EXPECT_EQ(record_header(seen[0], "Accept-Encoding"), "gzip");
}

// Each row scripts one reply and lists the result it must give; a row without "status" expects
// 200. An empty body is a success with 200 or 204 but a parse failure with 201 or 202. Outside 2xx
// the status decides the code, so a 500 whose body is not JSON is non_2xx_status, not a parse
// failure.
TEST_F(RestApiTest, RepliesAreSortedIntoResults) {
    // The redirect's target is another origin of the same service, not the one the call goes to.
    const std::string elsewhere = service.url("storage", "/v1/disk");
    // The brackets match, so these 100,000 characters are well-formed JSON and only the depth can
    // be the cause of a refusal.
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    struct row {
        const char* name;
        std::string reply;
        rest_api_result::result_code code;
        std::int64_t status;
        // Follows the status alone: true in the 202 rows, even in the one whose empty body fails
        // to parse.
        bool accepted;
        std::string href, method, message, description, error;
        std::string member; // "key=value" expected in the tree; "" for an empty tree
    } rows[] = {
        {"200 JSON", R"({"body": "{\"a\": {\"b\": 5}}"})", rest_api_result::success, 200, false, "",
         "", "", "", "", "a.b=5"},
        {"200 empty", R"({"body": ""})", rest_api_result::success, 200, false, "", "", "", "", "",
         ""},
        {"201 empty", R"({"status": 201})", rest_api_result::failed_to_parse_json, 201, false, "",
         "", "", "", "", ""},
        {"202 empty", R"({"status": 202})", rest_api_result::failed_to_parse_json, 202, true, "",
         "", "", "", "", ""},
        {"202 link",
         R"({"status": 202, "body": "{\"href\": \"https://h/op/1\", \"method\": \"GET\"}"})",
         rest_api_result::success, 202, true, "https://h/op/1", "GET", "", "", "", "method=GET"},
        {"204", R"({"status": 204})", rest_api_result::success, 204, false, "", "", "", "", "", ""},
        {"200 not JSON", R"({"body": "<html>"})", rest_api_result::failed_to_parse_json, 200, false,
         "", "", "", "", "", ""},
        {"404 JSON",
         R"({"status": 404, "body": "{\"message\": \"m\", \"description\": \"d\", \"error\": \"e\"}"})",
         rest_api_result::non_2xx_status, 404, false, "", "", "m", "d", "e", "error=e"},
        {"500 not JSON", R"({"status": 500, "body": "oops"})", rest_api_result::non_2xx_status, 500,
         false, "", "", "", "", "", ""},
        {"302 elsewhere", R"({"status": 302, "headers": {"Location": ")" + elsewhere + R"("}})",
         rest_api_result::non_2xx_status, 302, false, "", "", "", "", "", ""},
        {"gzip", R"({"pass": true, "gzip": true})", rest_api_result::success, 200, false, "", "",
         "", "", "", "login=user1"},
        // Nested deeper than the reader's stack goes: refused before it is read.
        {"200 nested 50,000 deep", R"({"body": ")" + deep + R"("})",
         rest_api_result::failed_to_parse_json, 200, false, "", "", "", "", "", ""},
        {"404 nested 50,000 deep", R"({"status": 404, "body": ")" + deep + R"("})",
         rest_api_result::non_2xx_status, 404, false, "", "", "", "", "", ""},
    };
    auto s = stub(token());
    std::size_t n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        service.reset();
        script_get("/v1/disk", parse_json(r.reply));
        call(s, "/v1/disk");
        // Calls run one at a time and the inbox keeps growing, so the third row waits for 3
        // replies and its own is the last item.
        ASSERT_TRUE(replies.wait_for(++n));
        const rest_reply got = replies.items().back();
        EXPECT_EQ(got.result.code, r.code);
        // Success is more than a 2xx status: "201 empty" has one and still must not count as
        // succeeded.
        EXPECT_EQ(got.result.succeeded(), r.code == rest_api_result::success);
        EXPECT_EQ(got.result.http_status, r.status);
        EXPECT_EQ(got.result.accepted(), r.accepted);
        EXPECT_EQ(got.result.href(), r.href);
        EXPECT_EQ(got.result.method, r.method);
        EXPECT_EQ(got.result.message, r.message);
        EXPECT_EQ(got.result.description, r.description);
        EXPECT_EQ(got.result.error, r.error);
        const std::string member = r.member;
        if (member.empty()) {
            EXPECT_TRUE(got.tree.empty());
        } else {
            // "a.b=5" splits into the path "a.b" and the value "5"; the tree takes the dot as a
            // step from "a" down to "b". The default "(none)" turns a missing member into a failed
            // comparison, where get without one would throw.
            const auto eq = member.find('=');
            EXPECT_EQ(got.tree.get<std::string>(member.substr(0, eq), "(none)"),
                      member.substr(eq + 1));
        }
        // A redirect is the answer: nothing is sent to its target.
        EXPECT_EQ(service.requests().size(), 1u);
    }
}

TEST_F(RestApiTest, TransportFailuresAreNetworkProblems) {
    auto s = stub(token());
    // A reply that breaks off is reported like a connection that never came about: the handler is
    // called with network_problem.
    script_get("/v1/disk", parse_json(R"({"pass": true, "cut_after": 5})"));
    call(s, "/v1/disk");
    EXPECT_EQ(only_reply().result.code, rest_api_result::network_problem);
    // Nothing listens here any more.
    auto gone = make_rest_api_stub(client, token(), pool.get_io_service(), [&] {
        rest_api_options o = options();
        o.base_url = "https://127.0.0.1:1";
        return o;
    }());
    call(gone, "/v1/disk");
    ASSERT_TRUE(replies.wait_for(2));
    EXPECT_EQ(replies.items()[1].result.code, rest_api_result::network_problem);
    // No reply arrived, so there is no status to report and it stays 0.
    EXPECT_EQ(replies.items()[1].result.http_status, 0);
}

// A 429 is sent again at once, whatever its "Retry-After" asks; the
// first other reply is the answer.
TEST_F(RestApiTest, TooManyRequestsIsSentAgainAtOnce) {
    auto s = stub(token());
    script_get("/v1/disk", parse_json(R"([
        {"status": 429},
        {"status": 429, "headers": {"Retry-After": "7"}},
        {"status": 429, "headers": {"Retry-After": "Wed, 21 Oct 2015 07:28:00 GMT"}}])"));
    call(s, "/v1/disk");
    const rest_reply got = only_reply();
    EXPECT_EQ(got.result.code, rest_api_result::success);
    EXPECT_EQ(got.tree.get<std::string>("login"), "user1");
    // The three scripted 429s are used up by the first three requests; the fourth gets the
    // service's own reply with the login.
    EXPECT_EQ(service.requests().size(), 4u);
    // The stub's clock is the fixture's, which records every wait armed on it. An empty list shows
    // that no re-send was delayed, not even by the 7 of the second reply.
    EXPECT_TRUE(armed_waits().empty());
}

TEST_F(RestApiTest, TheHundredthTooManyRequestsIsTheAnswer) {
    auto s = stub(token());
    // Repeated without end, so that the stub's own limit is what stops the re-sends: the first
    // request and 99 more make 100.
    script_get("/v1/disk", parse_json(R"({"status": 429})"), true);
    call(s, "/v1/disk");
    const rest_reply got = only_reply();
    EXPECT_EQ(got.result.code, rest_api_result::non_2xx_status);
    EXPECT_EQ(got.result.http_status, 429);
    EXPECT_EQ(service.requests().size(), 100u);
    EXPECT_TRUE(armed_waits().empty());

    // Without re-sends the first 429 is the answer.
    service.reset();
    script_get("/v1/disk", parse_json(R"({"status": 429})"), true);
    call(s, "/v1/disk", false);
    ASSERT_TRUE(replies.wait_for(2));
    EXPECT_EQ(replies.items()[1].result.http_status, 429);
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(RestApiTest, CancellingEndsTheCallInEachOfItsStates) {
    auto s = stub(token());
    // While the first request waits for its reply.
    script_get("/v1/disk", parse_json(R"({"silence": true})"));
    auto c = call(s, "/v1/disk");
    ASSERT_TRUE(c);
    // Cancel only once the service has the request; otherwise the call could be ended before it
    // was sent, which is another state than the one meant here.
    service.requests(1);
    c->cancel();
    // Cancelling does not silence the handler: it is still called, with the same code as for a
    // broken connection.
    EXPECT_EQ(only_reply().result.code, rest_api_result::network_problem);

    // While a re-sent request is in flight: the first canceller stops it.
    service.reset();
    script_get("/v1/disk", parse_json(R"([{"status": 429}, {"silence": true}])"));
    c = call(s, "/v1/disk");
    // The canceller was returned for the first request. Two requests at the service mean that the
    // 429 has been handled and the second one is now the one to stop.
    EXPECT_EQ(service.requests(2).size(), 2u);
    c->cancel();
    ASSERT_TRUE(replies.wait_for(2));
    EXPECT_EQ(replies.items()[1].result.code, rest_api_result::network_problem);
    EXPECT_EQ(replies.size(), 2u);
}

TEST_F(RestApiTest, AReplyForAStubThatIsGoneIsDropped) {
    auto s = stub(token());
    script_get("/v1/disk", parse_json(R"({"delay_ms": 200})"));
    // A marker for the handler's lifetime: the lambda keeps a copy, and the weak pointer shows
    // when the last copy is gone. That is why this test calls send() itself and not call().
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    s->send(
        "/v1/disk", "GET", {},
        [this, held](const rest_api_result& r, const boost::property_tree::ptree& t) {
            replies.put({r, t});
        },
        "REST", "", true);
    // The test's own copy has to go first, or the marker would never expire. Both resets are meant
    // to fall within the reply's 200 ms delay, so that the reply finds no stub.
    held.reset();
    s.reset();
    // The call's state, and the handler with it, goes once the reply is in.
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
    EXPECT_EQ(service.requests(1).size(), 1u);
    // Checked after the marker has expired: with the handler destroyed, nothing can still add a
    // reply. The request itself did reach the service; only its answer was dropped.
    EXPECT_EQ(replies.size(), 0u);
}

// Codes 0 to 3 have names, and a number on either side of them gives the fallback text.
TEST(RestApiNames, ErrorNamesAndDiskPaths) {
    EXPECT_EQ(rest_api_result::error_name(0), "success");
    EXPECT_EQ(rest_api_result::error_name(1), "network problem");
    EXPECT_EQ(rest_api_result::error_name(2), "non 2xx status");
    EXPECT_EQ(rest_api_result::error_name(3), "failed to parse json");
    EXPECT_EQ(rest_api_result::error_name(4), "(bad error code)");
    EXPECT_EQ(rest_api_result::error_name(-1), "(bad error code)");
    // Only the full prefix "disk:/" marks a path as already converted. "disk:" without the slash
    // is taken as a plain name and becomes "disk:/disk:", and a leading slash is not doubled.
    const std::pair<std::string, std::string> to[] = {{"", "disk:/"},
                                                      {"/a", "disk:/a"},
                                                      {"a", "disk:/a"},
                                                      {"disk:/a/b", "disk:/a/b"},
                                                      {"disk:", "disk:/disk:"}};
    for (const auto& [in, out] : to)
        EXPECT_EQ(to_disk_path(in), out) << in;
    // Not an exact inverse of the above: only "disk:/" is removed, so "/a" stays as it is, yet
    // sent through both functions it becomes "disk:/a" and then "a".
    const std::pair<std::string, std::string> from[] = {
        {"disk:/a/b", "a/b"}, {"disk:/", ""}, {"/a", "/a"}, {"disk:", "disk:"}, {"a", "a"}};
    for (const auto& [in, out] : from)
        EXPECT_EQ(from_disk_path(in), out) << in;
}

} // namespace
} // namespace velbox::core::detail::test
