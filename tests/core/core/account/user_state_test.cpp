// The user-state PROPFIND that follows a user-information GET, against the
// local test service.
#include "account_fixture.h"

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>

#include <sstream>

namespace velbox::core::detail::test {
namespace {

using velbox::test::parse_json;
using velbox::test::record_header;

// Requests the user information with the user state included and checks the PROPFIND that follows
// the GET: how it is sent, how its reply is read and which of the two decides the final result.
// The helpers build multistatus bodies around the few properties a test cares about, and the
// fixture scripts them as the PROPFIND's reply before the request starts. The GET is left to the
// service except in the last test, which scripts both to show that a banned account's record
// outranks a failed PROPFIND.
const std::string user_state_body = "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><allprop "
                                    "xmlns=\"urn:orvenna:user:state\"/></propfind>";

std::string gzip_of(const std::string& text) {
    std::string out;
    {
        // The inner scope matters: the stream's destructor closes the chain, which flushes the
        // compressor and writes the gzip trailer. Returned any earlier, the string would be
        // incomplete.
        boost::iostreams::filtering_ostream z;
        z.push(boost::iostreams::gzip_compressor());
        z.push(boost::iostreams::back_inserter(out));
        z << text;
    }
    return out;
}

// Binds the prefixes d and u, so whatever is passed in has to use them, as in "<u:a>1</u:a>".
std::string multistatus(const std::string& responses) {
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
           "xmlns:u=\"urn:orvenna:user:state\">" +
           responses + "</d:multistatus>";
}

// The properties stand under a 200 propstat; a test that needs another status there writes its own
// XML.
std::string response(const std::string& href, const std::string& props) {
    return "<d:response><d:href>" + href +
           "</d:href><d:propstat><d:status>HTTP/1.1 200 OK</d:status><d:prop>" + props +
           "</d:prop></d:propstat></d:response>";
}

class UserState : public account_fixture {
protected:
    void answer_propfind(const std::string& json) { reply("PROPFIND", "/", json); }
    void answer_propfind_body(const std::string& body, int status = 207) {
        Json::Value r;
        r["status"] = status;
        r["body"] = body;
        service.script("PROPFIND", "/", r);
    }
    std::map<std::string, std::string> properties(const core_userinfo_event& e) {
        return userinfo_of(e).info.properties;
    }
};

TEST_F(UserState, FollowsTheGetOnItsConnection) {
    const auto e = userinfo(true);
    EXPECT_EQ(userinfo_of(e).result, 0);
    EXPECT_EQ(userinfo_of(e).info.uid, "1001");
    // The whole map is compared, so a property too many fails as well as a missing one.
    EXPECT_EQ(properties(e),
              (std::map<std::string, std::string>{{"u:quota_warn", "1"}, {"u:theme", "dark"}}));

    const auto seen = service.requests();
    ASSERT_EQ(seen.size(), 2u);
    const Json::Value& get = seen[0];
    const Json::Value& propfind = seen[1];
    EXPECT_EQ(get["target"].asString(), "/?userinfo=all");
    EXPECT_EQ(propfind["method"].asString(), "PROPFIND");
    EXPECT_EQ(propfind["target"].asString(), "/");
    EXPECT_EQ(propfind["connection"].asInt(), get["connection"].asInt());
    // The same connection number, and second place on it, show that the PROPFIND reused the GET's
    // connection instead of opening one.
    EXPECT_EQ(propfind["connection_request"].asInt(), 2);
    EXPECT_EQ(propfind["body"].asString(), user_state_body);
    // Depth 0 asks about the root alone, not about what lies below it.
    EXPECT_EQ(record_header(propfind, "Depth"), "0");
    EXPECT_EQ(record_header(propfind, "Accept-Encoding"), "gzip");
    EXPECT_EQ(record_header(propfind, "Content-Length"), std::to_string(user_state_body.size()));
    EXPECT_EQ(record_header(propfind, "Authorization"), "OAuth " + service.account().token);
    EXPECT_TRUE(settled());
    EXPECT_TRUE(has_line("User info PROPFIND"));
    EXPECT_TRUE(has_line("User info PROPFIND OK"));
}

TEST_F(UserState, AGzipReplyIsDecodedAndACutOneIsAStreamError) {
    answer_propfind(R"({"pass": true, "gzip": true})");
    const auto e = userinfo(true);
    EXPECT_EQ(userinfo_of(e).result, 0);
    EXPECT_EQ(properties(e).size(), 2u);

    std::string zipped = gzip_of(multistatus(response("/", "<u:a>1</u:a>")));
    // A gzip trailer is eight bytes, a checksum and a length. Dropping six leaves the compressed
    // data whole and the trailer incomplete, so the cut shows only at the very end of the stream.
    zipped.resize(zipped.size() - 6); // no trailer
    Json::Value r;
    r["status"] = 207;
    // Sent as base64 because compressed bytes cannot stand in a JSON string as they are.
    r["body_base64"] = velbox::test::tls_test_ca::base64(zipped);
    r["headers"]["Content-Encoding"] = "gzip";
    service.script("PROPFIND", "/", r);
    // A reply that cannot be read is the server's failure, not the network's.
    EXPECT_EQ(userinfo_status(true), 3);
    EXPECT_TRUE(settled());
    EXPECT_TRUE(has_line("User info PROPFIND response body stream error \a"));
}

TEST_F(UserState, RepliesAndWhatTheyGive) {
    struct row {
        const char* name;
        std::string body;
        int http_status;
        int status;
        std::map<std::string, std::string> props;
        const char* line;
    };
    // A response for the root is what makes a reply valid: without an OK propstat it still
    // succeeds, with no properties, while a reply that covers only "/disk/" gives 3. A 200 is read
    // like a 207, and of two equal names the first is kept. Among the refusals 503 gives 3, 401
    // gives 5 and 403 gives 7.
    const row rows[] = {
        {"the root's properties", multistatus(response("/", "<u:a>1</u:a><u:b>x y</u:b>")), 207, 0,
         {{"u:a", "1"}, {"u:b", "x y"}}, "User info PROPFIND OK"},
        {"the first of two equal names", multistatus(response("/", "<u:a>1</u:a><u:a>2</u:a>")),
         200, 0, {{"u:a", "1"}}, "User info PROPFIND OK"},
        {"a root without an OK propstat",
         multistatus("<d:response><d:href>/</d:href><d:propstat><d:status>HTTP/1.1 404 Not "
                     "Found</d:status><d:prop><u:a/></d:prop></d:propstat></d:response>"),
         207, 0, {}, "User info PROPFIND OK"},
        {"only a path below the root", multistatus(response("/disk/", "<u:a>1</u:a>")), 207, 3, {},
         "User info PROPFIND invalid response"},
        {"no XML", "not <xml", 207, 3, {}, "User info PROPFIND invalid response"},
        {"unavailable", "", 503, 3, {}, "User info PROPFIND 503 - Service temporary unavailable"},
        {"forbidden", "Access forbidden", 401, 5, {}, "User info PROPFIND 401"},
        {"refused", "", 403, 7, {}, "User info PROPFIND 403 - Forbidden"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        answer_propfind_body(r.body, r.http_status);
        // The GET before it succeeds by the service's own answer, so the result is the PROPFIND's
        // doing.
        const auto e = userinfo(true);
        EXPECT_EQ(userinfo_of(e).result, r.status);
        EXPECT_EQ(properties(e), r.props);
        EXPECT_TRUE(settled());
        EXPECT_TRUE(has_line(r.line)) << r.line;
    }
}

TEST_F(UserState, ABannedAccountIsReportedWithItsRecordWhateverThePropfindSays) {
    for (const char* state : {"banned", "disabled", "blocked"}) {
        SCOPED_TRACE(state);
        Json::Value get;
        get["body"] = std::string("uid: 9\nlogin: l\nclient_status: ") + state + "\n";
        service.script("GET", "/", get);
        // By itself this 403 turns the result into 7, so a result of 0 shows that the account's
        // state was put first.
        answer_propfind_body("", 403);
        const auto e = userinfo(true);
        // "blocked" is the counter-example: it is not treated as a ban, so the PROPFIND's failure
        // stands and no client_status is reported.
        const bool banned = std::string(state) != "blocked";
        EXPECT_EQ(userinfo_of(e).result, banned ? 0 : 7);
        EXPECT_EQ(userinfo_of(e).info.client_status, banned ? state : "");
    }
}

} // namespace
} // namespace velbox::core::detail::test
