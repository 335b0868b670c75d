/*
 * Sends generic HTTP requests from a real core to a scripted local service and checks what reaches
 * the caller and what went over the wire. A test scripts the replies, sends a request, waits for
 * the completion callback, and compares the error, the response and the requests recorded by the
 * service. Redirects take up most of it: which are followed, which headers go along, and when a
 * chain ends. The rest covers where a body is stored, broken transfers, form posts and the parsing
 * of a redirect location.
 */
#include "net_fixture.h"

namespace velbox::core::detail::test {
namespace {

using velbox::test::parse_json;
using velbox::test::record_header;

class GenericRequestsTest : public net_fixture {
protected:
    // The two parts are independent. A response can come with an error, when the exchange failed
    // after the reply's head had arrived, and it is null when no reply came at all.
    struct outcome {
        boost::system::error_code ec;
        std::shared_ptr<core_impl::generic_response_info> response;
    };

    // Turns the asynchronous call into a blocking one. The callback writes to locals by reference,
    // which is sound because this function does not return before the callback has signalled.
    outcome send(std::shared_ptr<core_impl::generic_request_info> r,
                 core_impl::generic_request_params p = {}) {
        outcome o;
        posted_call done;
        core->send_generic_request(r, p,
                                   [&](const boost::system::error_code& ec,
                                       std::shared_ptr<core_impl::generic_response_info> response) {
                                       o.ec = ec;
                                       o.response = response;
                                       done.signal();
                                   });
        done.wait();
        return o;
    }

    std::shared_ptr<core_impl::generic_request_info>
    request(const std::string& origin, const std::string& path, const std::string& method = "GET") {
        return core_impl::generic_request_info::from_url(method, service.url(origin, path));
    }

    // The body "moved" tells the redirect reply itself apart from the answer of its target.
    void redirect(const std::string& path, int status, const std::string& location) {
        Json::Value reply;
        reply["status"] = status;
        reply["headers"]["Location"] = location;
        reply["body"] = "moved";
        any_method(path, reply);
    }
    // Leaves the method out of the script, so the reply serves a GET as well as a POST.
    void any_method(const std::string& path, const Json::Value& reply) {
        Json::Value s;
        s["path"] = path;
        s["reply"] = reply;
        service.script(s);
    }
};

// With no redirects left, the 302 itself is the result. A 308 is handed back even with three left,
// while 301 and 307 are followed to the target.
TEST_F(GenericRequestsTest, RedirectsFollowedOrNot) {
    struct row {
        int status;
        std::int32_t redirects;
        std::int64_t final_status;
    } rows[] = {{302, 0, 302}, {308, 3, 308}, {301, 1, 200}, {307, 1, 200}};
    for (const auto& r : rows) {
        service.reset();
        redirect("/from", r.status, service.url("storage", "/pinless"));
        // Scripted for the target only, so the body "here" proves that the redirect was followed.
        service.script("GET", "/pinless", parse_json(R"({"body": "here"})"));
        core_impl::generic_request_params p;
        p.redirects_left = r.redirects;
        const outcome o = send(request("storage", "/from"), p);
        ASSERT_FALSE(o.ec) << o.ec.message();
        ASSERT_TRUE(o.response);
        EXPECT_EQ(o.response->status, r.final_status) << r.status;
        EXPECT_EQ(o.response->body, r.final_status == 200 ? "here" : "moved") << r.status;
    }
}

// After a 303 the method changes from POST to GET and the form body is dropped. The follow-up
// still states a Content-Length of 0.
TEST_F(GenericRequestsTest, SeeOtherTurnsAPostIntoAnEmptyGet) {
    redirect("/form", 303, service.url("storage", "/done"));
    service.script("GET", "/done", parse_json(R"({"status": 204})"));
    auto r = request("storage", "/form", "POST");
    r->body = "a=1";
    core_impl::generic_request_params p;
    p.redirects_left = 1;
    const outcome o = send(r, p);
    ASSERT_FALSE(o.ec);
    EXPECT_EQ(o.response->status, 204);
    const Json::Value seen = service.requests(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["method"].asString(), "POST");
    EXPECT_EQ(seen[0]["body"].asString(), "a=1");
    EXPECT_EQ(seen[1]["method"].asString(), "GET");
    EXPECT_EQ(seen[1]["path"].asString(), "/done");
    EXPECT_EQ(record_header(seen[1], "Content-Length"), "0");
}

TEST_F(GenericRequestsTest, ARelativeLocationIsNotTakenAgainstTheRequestsUrl) {
    // It names no origin, so the followed request has none and goes nowhere.
    for (const char* location : {"/done", "done", "?x=1", "//127.0.0.1/done"}) {
        service.reset();
        redirect("/from", 302, location);
        // The target would answer with 200 if it were asked. The error and the single recorded
        // request therefore show that no second request was sent.
        any_method("/done", parse_json(R"({"status": 200})"));
        core_impl::generic_request_params p;
        p.redirects_left = 1;
        const outcome o = send(request("storage", "/from"), p);
        EXPECT_TRUE(o.ec) << location;
        const Json::Value seen = service.requests(1);
        EXPECT_EQ(seen.size(), 1u) << location;
    }
}

// Within one origin, the cookie stays and redirect_authorization decides about Authorization: 0
// keeps it, 1 drops it. Towards another origin both are dropped, even with the setting that would
// keep them. The origins here differ in their port.
TEST_F(GenericRequestsTest, CredentialsStayWithTheirOrigin) {
    struct row {
        std::string target_origin;
        std::int32_t redirect_authorization;
        bool authorization_kept, cookie_kept;
    } rows[] = {
        {"storage", 1, false, true},
        {"storage", 0, true, true},
        {"rest", 0, false, false},
    };
    for (const auto& r : rows) {
        service.reset();
        redirect("/from", 301, service.url(r.target_origin, "/to"));
        any_method("/to", parse_json(R"({"status": 200})"));
        auto q = request("storage", "/from");
        // The two spellings make separate headers. Keeping must send both and dropping must remove
        // both, hence the expected count of 2 or 0.
        q->headers.emplace("Authorization", "OAuth one");
        q->headers.emplace("authorization", "OAuth two");
        q->headers.emplace("Cookie", "a=1");
        // The caller's own Host header, in odd case, names the first origin. The followed request
        // must replace it and not add a second one.
        q->headers.emplace("HOST", "127.0.0.1:" + std::to_string(service.port("storage")));
        core_impl::generic_request_params p;
        p.redirects_left = 1;
        p.redirect_authorization = r.redirect_authorization;
        ASSERT_FALSE(send(q, p).ec);
        const Json::Value seen = service.requests(2);
        ASSERT_EQ(seen.size(), 2u);
        const Json::Value& second = seen[1];
        int hosts = 0, authorizations = 0;
        for (const auto& h : second["headers"]) {
            const std::string name = h[0].asString();
            // The comparison yields 0 or 1, so the sum counts the matching headers whatever their
            // case.
            hosts += ::strcasecmp(name.c_str(), "Host") == 0;
            authorizations += ::strcasecmp(name.c_str(), "Authorization") == 0;
        }
        EXPECT_EQ(hosts, 1);
        EXPECT_EQ(record_header(second, "Host"),
                  "127.0.0.1:" + std::to_string(service.port(r.target_origin)));
        EXPECT_EQ(authorizations, r.authorization_kept ? 2 : 0) << r.target_origin;
        EXPECT_EQ(record_header(second, "Cookie") == "a=1", r.cookie_kept) << r.target_origin;
    }
}

TEST_F(GenericRequestsTest, LocationsAreDecodedOnceAndChainsEnd) {
    // %2520 is a literal "%20" in the path, not a blank.
    redirect("/escaped", 302, service.url("storage", "/a%2520b"));
    // The script's path is the decoded one: "%2520" becomes "%20" after one decoding. A second
    // decoding would give a blank and miss this reply.
    service.script("GET", "/a%20b", parse_json(R"({"body": "literal"})"));
    core_impl::generic_request_params p;
    p.redirects_left = 1;
    outcome o = send(request("storage", "/escaped"), p);
    ASSERT_FALSE(o.ec);
    EXPECT_EQ(o.response->body, "literal");

    // Two redirects allowed, three in a row: the third reaches the caller.
    service.reset();
    redirect("/r1", 302, service.url("storage", "/r2"));
    redirect("/r2", 302, service.url("storage", "/r3"));
    redirect("/r3", 302, service.url("storage", "/r4"));
    // The first redirect leads to /r2 and the second to /r3. Nothing is left for the third, so its
    // 302 is returned and /r4 is not requested.
    p.redirects_left = 2;
    o = send(request("storage", "/r1"), p);
    ASSERT_FALSE(o.ec);
    EXPECT_EQ(o.response->status, 302);
    EXPECT_EQ(record_header(service.requests(3)[2], "Host").empty(), false);
    EXPECT_EQ(service.requests(3)[2]["path"].asString(), "/r3");

    // From https to http: refused.
    service.reset();
    // The target only has to be a plain http address; the request count below shows that it is not
    // contacted.
    redirect("/down", 302, "http://127.0.0.1:" + std::to_string(service.port("rest")) + "/");
    p.redirects_left = 1;
    o = send(request("storage", "/down"), p);
    EXPECT_EQ(o.ec, boost::system::errc::operation_not_permitted);
    // The refused redirect is still handed over next to the error, so the caller can see what the
    // server answered.
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->status, 302);
    EXPECT_EQ(service.requests().size(), 1u);
}

// The same large reply is fetched four times: into memory, into a file, into a file that can't be
// written, and without reading it. That is why the script repeats.
TEST_F(GenericRequestsTest, BodiesToMemoryFileOrNowhere) {
    const std::string body(100000, 'b');
    Json::Value reply;
    reply["body"] = body;
    Json::Value s;
    s["path"] = "/body";
    s["reply"] = reply;
    s["repeat"] = true;
    service.script(s);

    outcome o = send(request("storage", "/body"));
    ASSERT_FALSE(o.ec);
    EXPECT_EQ(o.response->body, body);

    core_impl::generic_request_params p;
    p.body_file = util::path((root / "body.bin").string());
    o = send(request("storage", "/body"), p);
    ASSERT_FALSE(o.ec) << o.ec.message();
    // With a body file set, the bytes go to the file alone and the response's body stays empty.
    EXPECT_TRUE(o.response->body.empty());
    std::ifstream in(root / "body.bin", std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(file, body);

    // A file that refuses the bytes fails the exchange with the write's error.
    p.body_file = util::path("/dev/full");
    o = send(request("storage", "/body"), p);
    EXPECT_EQ(o.ec, boost::system::errc::no_space_on_device) << o.ec.message();
    // The reply's head had arrived before the write failed, so the response with its status 200
    // comes along with the error.
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->status, 200);

    // Not read: the connection is closed at once, never pooled.
    p = {};
    // The parameters were reset just before, so no body file is set and read_body is the only
    // difference from a plain request.
    p.read_body = false;
    o = send(request("storage", "/body"), p);
    ASSERT_FALSE(o.ec);
    EXPECT_TRUE(o.response->body.empty());
    const Json::Value seen = service.requests(4);
    // seen[3] is the fourth request, the unread one. Waiting for its connection to close comes
    // first, so the pool is examined in its final state.
    EXPECT_TRUE(service.wait_closed(seen[3]["connection"].asInt()));
    auto l = lock();
    EXPECT_EQ(access::idle_count(*core), 0u);
}

// A reply cut off after 100 of its 5000 bytes gives an error together with a response, a refused
// connection gives an error alone. A caller must therefore check the response before using it.
TEST_F(GenericRequestsTest, TransportFailuresReachTheCaller) {
    Json::Value cut;
    cut["body"] = std::string(5000, 'c');
    cut["cut_after"] = 100;
    service.script("GET", "/cut", cut);
    outcome o = send(request("storage", "/cut"));
    EXPECT_TRUE(o.ec);
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->status, 200);

    // Nobody listens there.
    auto r = core_impl::generic_request_info::from_url("GET", "https://127.0.0.1:1/");
    o = send(r);
    EXPECT_TRUE(o.ec);
    EXPECT_FALSE(o.response);
}

// The path is passed unescaped and is escaped once on its way out. The service matches its script
// by the decoded path "/a b" and records the raw target as "/a%20b".
TEST_F(GenericRequestsTest, FormPostReportsTheStatus) {
    service.script("POST", "/a b", parse_json(R"({"status": 201, "body": "ignored"})"));
    boost::system::error_code ec;
    std::int64_t status = 0;
    posted_call done;
    // This callback gets only the error and the status, so the scripted body can't reach the
    // caller.
    core->send_form_request("POST", service.url("storage"), "/a b", "x=1",
                            [&](const boost::system::error_code& e, std::int64_t s) {
                                ec = e;
                                status = s;
                                done.signal();
                            });
    done.wait();
    EXPECT_FALSE(ec);
    EXPECT_EQ(status, 201);
    const Json::Value seen = service.requests(1);
    EXPECT_EQ(seen[0]["target"].asString(), "/a%20b");
    EXPECT_EQ(record_header(seen[0], "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0]["body"].asString(), "x=1");
}

// Needs no core. The split comes first because an escaped "?" or "&" is data: "%3F" must not start
// the query, and "%26" must not divide it.
TEST(GenericRequestInfo, ALocationIsSplitBeforeEachComponentIsDecodedOnce) {
    auto r =
        core_impl::generic_request_info::from_location("GET", "https://h:8443/a%2Fb%3Fc?x=%26y&z");
    EXPECT_EQ(r->origin, "https://h:8443");
    EXPECT_EQ(r->path, "/a/b?c");
    ASSERT_EQ(r->query.size(), 2u);
    EXPECT_EQ(*r->query.find("x")->second, "&y");
    // A parameter without "=" has no value at all, which is different from an empty one and lets
    // url() write it back as a bare "z".
    EXPECT_FALSE(r->query.find("z")->second);
    // Only what would be misread is escaped again: the "?" in the path and the "&" in the value.
    // The "%2F" does not come back, because its decoded slash looks like any other.
    EXPECT_EQ(r->url(), "https://h:8443/a/b%3Fc?x=%26y&z");
    // A location without a path gets "/", so the request always has a target.
    EXPECT_EQ(core_impl::generic_request_info::from_location("GET", "https://h")->path, "/");
}

} // namespace
} // namespace velbox::core::detail::test
