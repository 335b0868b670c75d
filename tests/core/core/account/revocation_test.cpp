// Token revocation against the local test service's OAuth origin.
#include "account_fixture.h"

#include <future>

namespace velbox::core::detail::test {
namespace {

using velbox::test::parse_json;
using velbox::test::record_header;


// Revokes tokens through the core and checks that the callback's verdict, the activity counter and
// the log agree. revoke() turns the asynchronous call into a blocking one, so each test reads as
// script, call, compare. Activity 5052 counts a revocation and 5053 a refusal, and a request that
// got no answer counts as neither. The last test goes round the core's own form building and sends
// hand-made requests, to show that the service turns malformed ones away.
class Revocation : public account_fixture {
protected:
    // The error code tells only whether an answer came. A 500 leaves it clear with revoked false,
    // while an origin nobody answers at sets it.
    struct outcome {
        boost::system::error_code ec;
        std::shared_ptr<core_impl::generic_response_info> response;
        bool revoked = false;
    };
    outcome revoke(const std::string& token) {
        // The callback holds a reference to this local promise, which works because get() does not
        // return before the value is set. For the same reason a callback that never came would
        // hang the test.
        std::promise<outcome> done;
        core->revoke_token(token, [&done](const boost::system::error_code& ec,
                                          const std::shared_ptr<core_impl::generic_response_info>& r,
                                          bool revoked) { done.set_value({ec, r, revoked}); });
        return done.get_future().get();
    }
    std::vector<Json::Value> posts() { return requests_to("POST", "/revoke_token"); }
};

TEST_F(Revocation, TheRequestAsSentAndTheTokenGone) {
    const std::string token = service.account().token; // holds "+" and "&"
    const auto o = revoke(token);
    EXPECT_FALSE(o.ec);
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->status, 200);
    EXPECT_TRUE(o.revoked);
    const auto seen = posts();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["origin"].asString(), "oauth");
    // The token "token+user1&x" has to arrive as token%2Buser1%26x; a bare "&" would end the field
    // early and revoke some other token.
    EXPECT_EQ(seen[0]["body"].asString(), "access_token=token%2Buser1%26x&client_id=" + client_id +
                                              "&client_secret=" + client_secret);
    // The form goes without a type of its own.
    EXPECT_EQ(record_header(seen[0], "Content-Type"), "");
    EXPECT_EQ(record_header(seen[0], "Authorization"), "");
    // An empty 200 is a revocation whose JSON does not parse.
    EXPECT_EQ(activity->count("5052"), 1u);
    EXPECT_TRUE(has_line_starting("Auth error on parsing json data: \""));
    // The service no longer knows the token.
    EXPECT_EQ(userinfo_status(false), 1);
    const std::string text = final_log_text();
    // The escaped beginning is searched for as well, because a logged request body would hold
    // "token%2B" and not the plain token.
    for (const std::string& secret : {token, std::string("token%2B"), client_secret})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(Revocation, RepliesAndTheirVerdicts) {
    struct row {
        const char* name;
        std::string reply; // scripted; empty: the service's own
        bool revoked;
        const char* activity;
        std::string line;
    };
    // Each 2xx row counts as revoked whatever its body holds: an error, an empty object or JSON
    // too deep to parse. Of the other statuses only the 400 with unsupported_token_type does. In
    // the log the description follows the error in quotes; when there is none, its place stays
    // empty and two spaces come before the status.
    const std::vector<row> rows = {
        {"an unsupported token type is gone",
         R"({"status": 400, "body": "{\"error\": \"unsupported_token_type\"}"})", true, "5052",
         "Auth token revocation failed with error: \"unsupported_token_type\"  400"},
        {"another client's failure",
         R"({"status": 401, "body": "{\"error\": \"invalid_client\", \"error_description\": \"client authentication failed\"}"})",
         false, "5053",
         "Auth token revocation failed with error: \"invalid_client\" \"client authentication "
         "failed\" 401"},
        {"a 2xx with an error still counts", R"({"body": "{\"error\": \"odd\"}"})", true, "5052",
         "Auth token revocation failed with error: \"odd\"  200"},
        {"an empty object", R"({"body": "{}"})", true, "5052",
         "Auth token revocation seems to be successful. 200"},
        {"a refusal without JSON", R"({"status": 500, "body": "oops"})", false, "5053", ""},
        {"a reply nested 50,000 deep",
         R"({"body": ")" + std::string(50000, '[') + std::string(50000, ']') + R"("})", true,
         "5052", "Auth error on parsing json data: \"<unspecified file>: nested too deeply\" 200"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The counters run on from row to row, so each row checks a step of one and not a total:
        // the third row takes 5052 from 1 to 2.
        const auto before = activity->count(r.activity);
        service.script("POST", "/revoke_token", parse_json(r.reply));
        const auto o = revoke("t");
        EXPECT_FALSE(o.ec);
        EXPECT_EQ(o.revoked, r.revoked);
        EXPECT_EQ(activity->count(r.activity), before + 1);
        // An empty line in the table means that the row says nothing about the log.
        if (!r.line.empty())
            EXPECT_TRUE(has_line(r.line)) << r.line;
    }
    EXPECT_TRUE(has_line_starting("Auth error on parsing json data: \""));
}

TEST_F(Revocation, WithoutAnAnswerNothingIsCounted) {
    // Nobody is expected to answer at this port, so the request ends with a transfer error and no
    // status to judge.
    configure({}, "https://127.0.0.1:1");
    const auto o = revoke("t");
    EXPECT_TRUE(o.ec);
    EXPECT_FALSE(o.revoked);
    EXPECT_EQ(activity->count("5052") + activity->count("5053"), 0u);
}

TEST_F(Revocation, NothingGoesToAnOriginThatIsNotHttps) {
    configure({}, "http://127.0.0.1:" + std::to_string(service.port("pins")));
    const auto o = revoke("t");
    // The refusal reaches the caller as an error code, just as a failed transfer does, so it
    // cannot be mistaken for an answer from the server.
    EXPECT_TRUE(o.ec);
    EXPECT_FALSE(o.revoked);
    EXPECT_TRUE(service.requests().empty());
}

// What the service refuses, so that the requests the core's tests see
// accepted are the forms a real OAuth server takes.
TEST_F(Revocation, TheServiceRefusesWhatIsNoFormOrNotItsClient) {
    auto send = [&](const std::string& method, const std::string& url, const std::string& type,
                    const std::string& body, const std::string& auth = std::string()) {
        auto request = core_impl::generic_request_info::from_url(method, url);
        if (!type.empty())
            request->headers.emplace("Content-Type", type);
        if (!auth.empty())
            request->headers.emplace("Authorization", auth);
        request->body = body;
        std::promise<std::int64_t> status;
        core->send_generic_request(
            request, {},
            [&status](const boost::system::error_code&,
                      std::shared_ptr<core_impl::generic_response_info> r) {
                // Without a response the status becomes 0, which matches none of the expected
                // values and so fails the comparison.
                status.set_value(r ? r->status : 0);
            });
        return status.get_future().get();
    };
    const std::string form = "application/x-www-form-urlencoded";
    const std::string token = service.url("oauth", "/token");
    const std::string good = "grant_type=password&username=user1&password=pa%20ss%2B%26=%C3%A9"
                             "&client_id=" + client_id + "&client_secret=" + client_secret;
    // The control case: this body is accepted as it stands, so the refusals below come from the
    // one thing each of them changes.
    EXPECT_EQ(send("POST", token, form, good), 200);
    // A body without a type is taken as the form it is; another type is not.
    EXPECT_EQ(send("POST", token, "", good), 200);
    EXPECT_EQ(send("POST", token, "text/plain", good), 400);
    // A repeated field makes the form malformed, although both values are the same.
    EXPECT_EQ(send("POST", token, form, good + "&username=user1"), 400);
    // The secret is the last field, so the added "x" becomes part of it: the form is well made but
    // the client is wrong, hence 401 and not 400.
    EXPECT_EQ(send("POST", token, form, good + "x"), 401);
    // The client is right, but the access_token field is left out.
    EXPECT_EQ(send("POST", service.url("oauth", "/revoke_token"), form,
                   "client_id=" + client_id + "&client_secret=" + client_secret),
              400);
    // The account's token is valid, so the 400 is about the request itself, not about who sends
    // it.
    EXPECT_EQ(send("PROPFIND", service.url("storage", "/"), "", "<propfind xmlns=\"DAV:\"/>",
                   "OAuth " + service.account().token),
              400);
}

} // namespace
} // namespace velbox::core::detail::test
