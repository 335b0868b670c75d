// The local test service and its fixture, through real HTTPS: the endpoints'
// answers and refusals, each scripted fault, the request record with its
// connection ids, origins and certificates, and the fixture's life.
#include "core/core/digest/digest.h"
#include "core/core/digest/digest_build.h"
#include "core/core/digest/digest_stream.h"
#include "core/http/http_client.h"
#include "core/http/http_test_util.h"
#include "core/http/stream_request.h"
#include "core/util/thread_pool.h"
#include "support/test_service.h"

#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/iostreams/stream.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/syscall.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace velbox::core;
using boost::system::error_code;
using velbox::test::io_runner;
using velbox::test::parse_json;
using velbox::test::record_header;
using velbox::test::result;
using velbox::test::service_account;
using velbox::test::service_origin;
using velbox::test::test_service;
using velbox::test::test_service_options;
using velbox::test::tls_test_ca;
namespace io = boost::iostreams;

namespace {

// The HTTP layer checks the peer and its host name; this adds the service's
// authority to what the stream trusts.
http::tls_setup_function trust(const std::string& ca_file) {
    // The path is captured by value, so the returned function can be kept and run for later
    // connections, after the caller's string is gone.
    return [ca_file](http::tls_stream* s) {
        // The certificate store belongs to the SSL_CTX and not to the single SSL object, so a
        // stream made from the same context sees the added authority too.
        SSL_CTX* ctx = SSL_get_SSL_CTX(s->native_handle());
        X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), ca_file.c_str());
    };
}

// Gives the form that the Sha256 request header and the record's body_sha256 are compared in.
// EVP_Digest writes raw bytes and sets n to their count, 32 for SHA-256, and just those n bytes of
// the larger buffer are turned into hex.
std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return velbox::test::hex_text(std::string(reinterpret_cast<const char*>(md), n));
}

// Login and password are joined by one colon before encoding, so "user1" and "password-user1" are
// encoded as the single text "user1:password-user1".
std::string basic(const std::string& login, const std::string& password) {
    return "Basic " + tls_test_ca::base64(login + ":" + password);
}

// The options behind both shared suites. Account order matters: the fixture writes its files for
// account 0 and the disk tests address account 2, so a new account belongs at the end of the list.
// The numbers are matched literally by the tests, for instance a total of 1000 with a 5-byte file
// gives 995 bytes available.
test_service_options shared_options() {
    test_service_options o;
    // The three fields used here are the name, the areas served and whether the origin speaks
    // plain HTTP. With empty areas an origin answers for the area of its own name, or, as "plain"
    // does with the pin list, for one the tests ask it for.
    o.origins = {{"storage"}, {"rest"}, {"plain", {}, true}};
    service_account user1{"token-user1", "user1", "password-user1", "1001"};
    // "listed": false keeps op-gone out of the operations list while its own status address still
    // answers, which is why the list test expects one item and not two. The two deltas lead from
    // revision 1 to 3, so a base of 2 yields one delta, 3 yields none and 0 lies before the first
    // and gets 410.
    user1.extra = parse_json(R"({
        "quota_total": 1000,
        "default_folders": {"downloads": "Down loads"},
        "userinfo": {"firstname": "Ann", "tablecast_db_prefix": "test"},
        "disk_info": {"unlimited_autoupload_enabled": true},
        "operations": [
            {"id": "op-move", "type": "move", "from": "a", "path": "b", "status": "in-progress"},
            {"id": "op-gone", "type": "delete", "path": "c", "status": "success", "listed": false}],
        "databases": {
            ".pub.test_velbox_config_db_v1": {
                "revision": 3,
                "records": [{"collection_id": "settings", "record_id": "common",
                             "fields": {"StableBuild": "1", "RetryPolicy": "2"}}],
                "deltas": [{"base_revision": 1, "revision": 2, "changes": []},
                           {"base_revision": 2, "revision": 3, "changes": []}]},
            "private": {"context": "user", "revision": 1}}
    })");
    service_account user2{"token-user2", "user2", "password-user2", "1002"};
    // A blocked account has valid credentials but is refused: the endpoints tried with it give
    // 403, except userinfo, which gives 401 with the text "Access forbidden".
    user2.extra["blocked"] = true;
    // The WebDAV disk's tests write here.
    service_account user3{"token-user3", "user3", "password-user3", "1003"};
    // The space in "Camera Roll" and in "a b" is deliberate work for the encoder: replies must
    // show them as Camera%20Roll and a%20b, while the folder on disk keeps the plain space.
    user3.extra = parse_json(R"({
        "default_folders": {"photostream": "Camera Roll"},
        "operations": [{"id": "op-1", "type": "move", "from": "a b", "path": "c",
                        "status": "in-progress"}]})");
    o.accounts = {user1, user2, user3};
    // Served as it stands by the pin list endpoint, so the fragments in the endpoint table follow
    // the spelling and key names used here.
    o.extra["pins"] = parse_json(R"({"pins-sha256": ["AAAA"], "blacklist": []})");
    return o;
}

// The result of one request made through fetch. The response pointer is null when the wait ran
// out, and can be null beside an error, so a test checks ec or the pointer before it reads the
// response.
struct outcome {
    error_code ec;
    boost::shared_ptr<detail::generic_response_info> response;
    std::chrono::milliseconds took{};

    // Needs a response to be present. A header that is absent and one with an empty value both
    // come back as an empty string, and of a repeated header one value is returned; tests that
    // care about repeats count the entries in the map instead.
    std::string header(const std::string& name) const {
        auto it = response->headers.find(name);
        return it == response->headers.end() ? "" : it->second;
    }
};

// One service process is shared by the tests of a suite, while the thread pool and the HTTP client
// are new for each test. Tests therefore share the disk contents and must use folder names of
// their own, but they start with an empty request record.
class ServiceTest : public ::testing::Test {
protected:
    // GoogleTest runs this once per suite. DiskTest inherits it, so that suite replaces the
    // service with a fresh one after the first suite has been torn down. The files written here
    // are the source of the 5 used bytes and the 2 trash bytes in the quota checks.
    static void SetUpTestSuite() {
        service_ = std::make_unique<test_service>(shared_options());
        // The stream is a temporary, so it is flushed and closed at the end of the statement and
        // the file is complete before a test asks for the quota.
        std::ofstream(service_->account(0).folder + "/a.txt") << "12345";
        std::ofstream(service_->account(0).trash + "/old.txt") << "xy";
    }
    static void TearDownTestSuite() { service_.reset(); }

    // The test thread blocks while it waits for a result, so completions need threads of their own
    // to run on. The reset comes before the test body because tests count records from zero and
    // index them by position.
    ServiceTest() {
        pool.add_thread();
        pool.add_thread();
        service().reset();
    }
    ~ServiceTest() override {
        // The client is stopped first, while the pool and the members its callbacks use still
        // exist; the members are destroyed only after this body has ended.
        client->stop();
        // Every fault is the script's: no handler of the service failed.
        const std::string log = service().log();
        // An error trace out of a service handler would name a source path under this directory.
        // Looking for the path catches a handler that broke even when the test itself saw the
        // reply it expected.
        EXPECT_EQ(log.find("tests/service/cloud/"), std::string::npos) << log;
    }

    static test_service& service() { return *service_; }

    // Turns the asynchronous client into a blocking call. The callback stores error, response and
    // elapsed time in a one-shot result, and the calling thread waits for it. HTTP error statuses
    // are not errors here: a 404 arrives with ec clear and the status in the response.
    outcome fetch(const std::string& method, const std::string& url, http::header_map headers = {},
                  const std::string& body = "", detail::generic_request_params params = {}) {
        result<outcome> r;
        // Taken before the request is started, so the time includes connecting and the TLS
        // handshake. It is thus an upper measure of a scripted delay, and tests compare it with a
        // lower bound only.
        const auto start = std::chrono::steady_clock::now();
        client->request(
            detail::make_generic_request_info(method, url, headers, body), params,
            [&](const error_code& ec, boost::shared_ptr<detail::generic_response_info> resp) {
                r.set({ec, resp,
                       std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)});
            });
        // When no callback came within the wait, the caller gets timed_out with a null response,
        // so a hang shows up as an ordinary failed request.
        return r.get().value_or(outcome{boost::asio::error::timed_out, {}, {}});
    }
    // An empty authorization string means that no Authorization header is sent at all, which is
    // different from sending an empty one. Left out, it stands for the first account's token.
    outcome get(const std::string& origin, const std::string& target,
                const std::string& authorization = "OAuth token-user1") {
        http::header_map h;
        if (!authorization.empty())
            h.emplace("Authorization", authorization);
        return fetch("GET", service().url(origin, target), h);
    }

    // Declared inline so that the class itself defines it. It is one object for ServiceTest and
    // for the DiskTest derived from it, and it holds a service only between a suite's set-up and
    // tear-down.
    static inline std::unique_ptr<test_service> service_;
    // Must stay above the client: the client's initializer uses the pool, and members are
    // destroyed in reverse order, so the pool outlives the client.
    velbox::util::thread_pool pool;
    boost::shared_ptr<detail::http_client> client =
        detail::make_http_client_impl(pool, trust(service_->ca_file()));
};

// Runs a table of requests and compares status and body fragments. The credential rows show that
// the storage origin takes both the OAuth token and the Basic form, while the rest origin answers
// Basic with 401. None of the rows changes the disk, so their order is free.
TEST_F(ServiceTest, EndpointsAnswerWithTheirFormsAndCheckCredentials) {
    const std::string oauth = "OAuth token-user1", none = "";
    const std::string user_basic = basic("user1", "password-user1");
    // body_has lists fragments that must all occur somewhere in the body, in no particular order.
    // An empty list means that the status alone is checked.
    struct {
        const char* origin;
        const char* method;
        const char* target;
        std::string authorization;
        int status;
        std::vector<std::string> body_has;
    } cases[] = {
        // Quota: 5 bytes on the disk, 1000 in all; the folder name is encoded.
        {"storage",
         "PROPFIND",
         "/disk/",
         oauth,
         207,
         {"<d:href>/disk/</d:href>", "<d:status>HTTP/1.1 200 OK</d:status>",
          "<d:quota-available-bytes>995</d:quota-available-bytes>",
          "<d:quota-used-bytes>5</d:quota-used-bytes>",
          "<o:trash-used-bytes>2</o:trash-used-bytes>",
          "<o:downloads>/disk/Down%20loads/</o:downloads>", "xmlns:o=\"urn:orvenna:disk:meta\""}},
        {"storage", "PROPFIND", "/disk/", user_basic, 207, {"<d:quota-used-bytes>5<"}},
        {"storage", "PROPFIND", "/disk/", none, 401, {}},
        {"storage", "PROPFIND", "/disk/", basic("user1", "wrong"), 401, {}},
        {"storage",
         "PROPFIND",
         "/trash/",
         oauth,
         207,
         {"<d:href>/trash/</d:href>", "<o:empty>0</o:empty>"}},
        {"storage", "PROPFIND", "/trash/", "OAuth nobody", 401, {}},
        {"storage", "PROPFIND", "/disk/", "OAuth token-user2", 403, {}},
        {"storage", "PROPFIND", "/trash/", "OAuth token-user2", 403, {}},
        {"storage",
         "GET",
         "/?userinfo=all",
         oauth,
         200,
         {"uid: 1001\nlogin: user1\nfirstname: Ann\ntablecast_db_prefix: test\n"}},
        {"storage", "GET", "/?userinfo=all", none, 401, {}},
        {"storage", "GET", "/?userinfo=all", "OAuth token-user2", 401, {"Access forbidden"}},
        {"storage", "GET", "/?install&desktop=1", oauth, 200, {}},
        {"storage", "GET", "/?install&desktop=0", user_basic, 200, {}},
        {"storage", "GET", "/?install&desktop=2", oauth, 400, {}},
        {"storage", "GET", "/?install&desktop=1", none, 401, {}},
        {"storage", "GET", "/?install&desktop=1", "OAuth token-user2", 403, {}},
        {"storage", "GET", "/", oauth, 404, {}},
        // The pin list needs no credentials.
        {"storage",
         "GET",
         "/api/v1/desktop_pins?app_id=disk&app_platform=cli",
         none,
         200,
         {R"("pins-sha256": ["AAAA"])", R"("blacklist": [])"}},
        {"rest",
         "GET",
         "/v1/disk",
         oauth,
         200,
         {R"("used_space": 5)", R"("total_space": 1000)", R"("trash_size": 2)",
          R"("unlimited_autoupload_enabled": true)", R"("downloads": "disk:/Down loads")"}},
        {"rest", "GET", "/v1/disk", user_basic, 401, {R"("error": "UnauthorizedError")"}},
        {"rest",
         "GET",
         "/v1/disk/operations",
         oauth,
         200,
         {R"("type": "move")", R"("from": "disk:/a")", R"("path": "disk:/b")",
          "/v1/disk/operations/op-move\", \"method\": \"GET\""}},
        {"rest",
         "GET",
         "/v1/disk/operations/op-move",
         oauth,
         200,
         {R"({"status": "in-progress"})"}},
        {"rest", "GET", "/v1/disk/operations/op-gone", oauth, 200, {R"({"status": "success"})"}},
        {"rest", "GET", "/v1/disk/operations/nothing", oauth, 404, {R"("error": "NotFoundError")"}},
        {"rest", "GET", "/v1/disk/operations", none, 401, {}},
        {"rest",
         "GET",
         "/v1/disk/resources?path=disk%3A%2Fa.txt&limit=0",
         oauth,
         200,
         {R"("type": "file")", R"("path": "disk:/a.txt")"}},
        {"rest",
         "GET",
         "/v1/disk/resources?path=disk%3A%2F&limit=0",
         oauth,
         200,
         {R"("type": "dir")"}},
        {"rest", "GET", "/v1/disk/resources?path=disk%3A%2Fmissing&limit=0", oauth, 404, {}},
        {"rest", "GET", "/v1/disk/resources?path=disk%3A%2F..%2Fx&limit=0", oauth, 400, {}},
        {"rest",
         "GET",
         "/v1/data/app/databases/.pub.test_velbox_config_db_v1",
         oauth,
         200,
         {R"("database_id": ".pub.test_velbox_config_db_v1")", R"("revision": 3)",
          R"("records_count": 1)"}},
        {"rest",
         "GET",
         "/v1/data/app/databases/.pub.test_velbox_config_db_v1/snapshot",
         oauth,
         200,
         {R"("records": {"items": [{"collection_id": "settings", "record_id": "common")",
          R"({"field_id": "RetryPolicy", "value": {"type": "string", "string": "2"}})"}},
        {"rest",
         "GET",
         "/v1/data/app/databases/.pub.test_velbox_config_db_v1/snapshot/",
         oauth,
         200,
         {R"("revision": 3)"}},
        {"rest",
         "GET",
         "/v1/data/app/databases/.pub.test_velbox_config_db_v1/deltas/?base_revision=2",
         oauth,
         200,
         {R"("base_revision": 2, "revision": 3, "items": [{"base_revision": 2, )"}},
        {"rest",
         "GET",
         "/v1/data/app/databases/.pub.test_velbox_config_db_v1/deltas?base_revision=3",
         oauth,
         200,
         {R"("items": [])"}},
        {"rest",
         "GET",
         "/v1/data/app/databases/.pub.test_velbox_config_db_v1/deltas/?base_revision=0",
         oauth,
         410,
         {}},
        {"rest", "GET", "/v1/data/user/databases/private", oauth, 200, {R"("revision": 1)"}},
        {"rest", "GET", "/v1/data/app/databases/private", oauth, 404, {}},
        {"rest", "GET", "/v1/data/app/databases/.pub.test_velbox_config_db_v1", none, 401, {}},
        // Each origin serves its own areas only.
        {"storage", "GET", "/v1/disk", oauth, 404, {}},
        {"rest", "GET", "/api/v1/desktop_pins", none, 404, {}},
        {"rest", "GET", "/nothing", oauth, 404, {}},
    };
    for (const auto& c : cases) {
        // Puts the row's method, address and credentials into the failure output; without it a
        // failing check inside the loop would not tell which row it was.
        SCOPED_TRACE(std::string(c.method) + " " + c.origin + c.target + " " + c.authorization);
        http::header_map h;
        // The value "none" is the empty string and leads to a request without the header.
        if (!c.authorization.empty())
            h.emplace("Authorization", c.authorization);
        const auto r = fetch(c.method, service().url(c.origin, c.target), h);
        // Stops the whole table at a transport error, since the next line reads the response. A
        // wrong status below merely marks the row and the loop goes on.
        ASSERT_FALSE(r.ec) << r.ec.message();
        EXPECT_EQ(r.response->status, c.status) << r.response->body;
        for (const auto& piece : c.body_has)
            EXPECT_NE(r.response->body.find(piece), std::string::npos)
                << piece << " not in " << r.response->body;
    }
    // The userinfo body is the whole text, and "Access forbidden" stands alone.
    EXPECT_EQ(get("storage", "/?userinfo=all", "OAuth token-user2").response->body,
              "Access forbidden");
    // Status links name the origin as the client addressed it.
    const auto ops = parse_json(get("rest", "/v1/disk/operations").response->body);
    // The account has two operations, of which op-gone is marked as not listed, so just op-move
    // remains.
    ASSERT_EQ(ops["items"].size(), 1u);
    EXPECT_EQ(ops["items"][0]["link"]["href"].asString(),
              service().url("rest", "/v1/disk/operations/op-move"));
}

TEST_F(ServiceTest, ScriptedRepliesComeInOrderThenTheNormalAnswer) {
    // The three replies serve three requests in turn. Headers may be given as an object or as a
    // list of pairs; the list is needed here because one JSON object cannot hold Set-Cookie twice.
    service().script(parse_json(R"({"method": "GET", "path": "/v1/disk", "replies": [
        {"status": 503, "body": "busy",
         "headers": [["Set-Cookie", "a=1; Path=/"], ["Set-Cookie", "b=2"]]},
        {"status": 302, "headers": {"Location": "/elsewhere"}},
        {"pass": true, "headers": {"X-Extra": "yes"}}]})"));
    ASSERT_EQ(service().scripts().size(), 1u);

    auto busy = get("rest", "/v1/disk");
    ASSERT_FALSE(busy.ec);
    EXPECT_EQ(busy.response->status, 503);
    EXPECT_EQ(busy.response->body, "busy");
    // Both cookies must survive as separate entries. The lower-case name also shows that the
    // header map ignores case in its look-up.
    EXPECT_EQ(busy.response->headers.count("set-cookie"), 2u);

    auto moved = get("rest", "/v1/disk");
    // The client hands the redirect to its caller and does not follow it, so the status and the
    // Location header can be checked directly.
    EXPECT_EQ(moved.response->status, 302);
    EXPECT_EQ(moved.header("Location"), "/elsewhere");

    // "pass" answers normally, with the script's headers added.
    auto passed = get("rest", "/v1/disk");
    EXPECT_EQ(passed.response->status, 200);
    EXPECT_EQ(passed.header("X-Extra"), "yes");
    EXPECT_EQ(parse_json(passed.response->body)["login"].asString(), "user1");

    // Consumed: the script is gone and the endpoint answers as before.
    EXPECT_EQ(service().scripts().size(), 0u);
    EXPECT_EQ(get("rest", "/v1/disk").response->status, 200);

    const auto record = service().requests();
    ASSERT_EQ(record.size(), 4u);
    // The scripted mark tells whether a script took part, not whether the answer was artificial:
    // the third request was answered normally by way of "pass" and is still marked, while the
    // fourth found no script left.
    EXPECT_TRUE(record[0]["scripted"].asBool());
    EXPECT_EQ(record[0]["status"].asInt(), 503);
    EXPECT_TRUE(record[2]["scripted"].asBool());
    EXPECT_FALSE(record[3]["scripted"].asBool());
}

// Each script narrows what it matches by the fields it names, and a field left out matches
// anything. A request that differs in one named field gets the normal answer and does not use the
// script up.
TEST_F(ServiceTest, ScriptsMatchMethodOriginPathAndQuery) {
    service().script(parse_json(
        R"({"origin": "rest", "path": "/x", "repeat": true, "reply": {"status": 418}})"));
    // The HTTP client sends query parameters sorted by name.
    service().script(parse_json(R"({"method": "GET", "path": "/", "query": "desktop=1&install",
                                    "reply": {"status": 500}})"));
    // "target" gives path and query in one string, in place of the separate fields used above.
    service().script(parse_json(R"({"target": "/y?b=1", "reply": {"status": 299}})"));

    // The script for this path is bound to the other origin, so the request falls through to the
    // ordinary 404.
    EXPECT_EQ(get("storage", "/x").response->status, 404);
    EXPECT_EQ(get("rest", "/x").response->status, 418);
    EXPECT_EQ(get("rest", "/x").response->status, 418); // repeat keeps the last reply
    EXPECT_EQ(fetch("DELETE", service().url("rest", "/x")).response->status, 418);
    // Differs from the scripted query in one value. It gets the normal 200 and leaves the script
    // in place for the next line, after which the same request is answered normally again.
    EXPECT_EQ(get("storage", "/?install&desktop=0").response->status, 200);
    EXPECT_EQ(get("storage", "/?install&desktop=1").response->status, 500);
    EXPECT_EQ(get("storage", "/?install&desktop=1").response->status, 200);
    EXPECT_EQ(get("rest", "/y?b=2").response->status, 404);
    EXPECT_EQ(get("rest", "/y?b=1").response->status, 299);

    const auto left = service().scripts();
    ASSERT_EQ(left.size(), 1u);
    // The repeating script was used by two GET requests and one DELETE, as it names no method. The
    // request to the storage origin did not count, and the other two scripts are gone because each
    // had a single reply.
    EXPECT_EQ(left[0]["used"].asInt(), 3);
}

// Goes through the transport faults one at a time. The order matters at the end: the record is
// read by position, and the silent request has to be the fifth.
TEST_F(ServiceTest, FaultsDelayDripCutChunkAndSilence) {
    service().script("GET", "/delayed", parse_json(R"({"body": "late", "delay_ms": 150})"));
    auto late = get("rest", "/delayed");
    ASSERT_FALSE(late.ec) << late.ec.message();
    EXPECT_EQ(late.response->body, "late");
    EXPECT_GE(late.took.count(), 150);

    // Nine bytes in pieces of three make three pieces with two pauses of 60 ms between them, hence
    // the lower bound of 120 ms below.
    service().script("GET", "/drip",
                     parse_json(R"({"body": "abcdefghi", "drip": {"bytes": 3, "delay_ms": 60}})"));
    auto drip = get("rest", "/drip");
    ASSERT_FALSE(drip.ec) << drip.ec.message();
    EXPECT_EQ(drip.response->body, "abcdefghi");
    EXPECT_GE(drip.took.count(), 120); // two pauses between three pieces

    // A cut body: the head promises the whole normal answer, then the connection ends.
    service().script("GET", "/v1/disk", parse_json(R"({"pass": true, "cut_after": 10})"));
    auto cut = get("rest", "/v1/disk");
    // A body shorter than its announced length must surface as an error. If the client took the
    // ten bytes for a complete answer, callers could not tell a broken transfer from a short file.
    EXPECT_TRUE(cut.ec);

    // Ten bytes in pieces of four go out as 4, 4 and 2, so the client has to join several chunks,
    // the last one shorter.
    service().script(
        "GET", "/chunks",
        parse_json(
            R"({"body": "0123456789", "chunked": true, "drip": {"bytes": 4, "delay_ms": 1}})"));
    auto chunks = get("rest", "/chunks");
    ASSERT_FALSE(chunks.ec) << chunks.ec.message();
    EXPECT_EQ(chunks.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(chunks.response->body, "0123456789");

    // Silence: the request is taken and never answered; the client gives up.
    service().script("GET", "/silent", parse_json(R"({"silence": true})"));
    result<error_code> silent;
    // Started without waiting, unlike fetch, because this request would never complete by itself.
    // The returned object is kept as the means to end it.
    auto canceller = client->request(
        detail::make_generic_request_info("GET", service().url("rest", "/silent"), {}, ""), {},
        [&](const error_code& ec, boost::shared_ptr<detail::generic_response_info>) {
            silent.set(ec);
        });
    // The request has merely been started, so the test asks for five entries: the four finished
    // exchanges above and this one. Cancelling before the entry shows up could end the request
    // before the service had taken it, and the test would then prove nothing.
    const auto record = service().requests(5);
    ASSERT_EQ(record.size(), 5u);
    EXPECT_EQ(record[4]["path"].asString(), "/silent");
    EXPECT_TRUE(record[4]["status"].isNull()); // nothing answered
    canceller->cancel();
    auto ended = silent.get();
    // Two separate checks: the callback did run after the cancel, and it carried an error.
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
}

// Mistakes in a script are reported when it is added, so that a misspelt key fails the test at
// once and does not turn into a script that quietly does something else.
TEST_F(ServiceTest, BadScriptsAndMissingTokenAreRefused) {
    EXPECT_THROW(service().script("GET", "/x", parse_json(R"({"stauts": 500})")),
                 std::runtime_error);
    // Written as a try block because the message is examined too: it has to name the missing
    // field.
    try {
        service().script(parse_json(R"({"path": "/x"})"));
        ADD_FAILURE() << "a script without a reply was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("reply"), std::string::npos) << e.what();
    }
    // A batch with one bad script adds none.
    Json::Value batch(Json::arrayValue);
    // The valid script comes first on purpose. A service that added entries while checking them
    // would keep this one when it met the second, whose piece size of zero is refused.
    batch.append(parse_json(R"({"path": "/a", "reply": {}})"));
    batch.append(parse_json(R"({"path": "/b", "reply": {"drip": {"bytes": 0}}})"));
    EXPECT_THROW(service().script(batch), std::runtime_error);
    EXPECT_EQ(service().scripts().size(), 0u);

    // The last argument leaves out the control token. Both a reading and a changing call must be
    // refused with 403.
    EXPECT_EQ(service().control("GET", "/requests", Json::nullValue, false).status, 403);
    EXPECT_EQ(service().control("POST", "/reset", Json::nullValue, false).status, 403);
}

// One connection slot running several exchanges: the record shows them on one
// connection in order; a reply with "Connection: close" ends it, and the next
// request, on a fresh slot as the core makes one then, comes on a new one.
TEST_F(ServiceTest, RecordShowsConnectionReuseAndItsEnd) {
    io_runner runner;
    // One request object is used for successive exchanges, so that connection reuse can be seen
    // from the service's side. The HTTP client used elsewhere in these tests does not expose which
    // connection it takes.
    detail::stream_request sr(runner.io, boost::make_shared<http::http_request>(runner.io));
    http::http_connection direct;
    const auto setup = trust(service().ca_file());
    // Runs one complete exchange in three steps, each waited for before the next starts: send the
    // request, read the head, read the body. It returns the first error with an empty body, or the
    // outcome of the last step with the text received.
    auto exchange = [&](const std::string& target) {
        // The step header carries the target, so a record entry can be matched to the exchange
        // that caused it.
        http::header_map h{{"Authorization", "OAuth token-user1"}, {"X-Step", target}};
        result<error_code> sent;
        sr.async_request(
            "GET", service().url("storage", target), h, [&](const error_code& ec) { sent.set(ec); },
            direct, setup);
        error_code ec = sent.get().value_or(boost::asio::error::timed_out);
        if (ec)
            return std::pair<error_code, std::string>{ec, ""};
        result<error_code> head;
        http::header_map rh;
        sr.async_read_response(&rh, [&](const error_code& e, std::int64_t) { head.set(e); });
        if ((ec = head.get().value_or(boost::asio::error::timed_out)))
            return std::pair<error_code, std::string>{ec, ""};
        std::string body;
        // The filtering stream buffers what it is given. The flush further down moves the rest
        // into body, and a read of body before it could miss the end of the text.
        io::filtering_ostream out(io::back_inserter(body));
        result<error_code> done;
        sr.async_read(out, [&](const error_code& e) { done.set(e); });
        ec = done.get().value_or(boost::asio::error::timed_out);
        out.flush();
        auto c = rh.find("Connection");
        // After such a reply the service ends the connection, so the request object gets a fresh
        // slot before the next exchange. In the other case the slot stays and its connection is
        // used again.
        if (c != rh.end() && c->second == "close")
            sr.reset(boost::make_shared<http::http_request>(runner.io));
        return std::pair<error_code, std::string>{ec, body};
    };

    for (int i = 0; i < 3; ++i) {
        auto r = exchange("/?userinfo=all");
        ASSERT_FALSE(r.first) << r.first.message();
        // rfind with start position 0 can match only at the front, so this checks that the body
        // begins with the text.
        EXPECT_EQ(r.second.rfind("uid: 1001\n", 0), 0u);
    }
    // The script names the path alone and so matches whichever query comes next. It answers the
    // fourth exchange and is then used up, which leaves the fifth to the normal endpoint.
    service().script("GET", "/",
                     parse_json(R"({"headers": {"Connection": "close"}, "body": "x"})"));
    ASSERT_FALSE(exchange("/?install&desktop=1").first);
    auto after = exchange("/?install&desktop=0");
    ASSERT_FALSE(after.first) << after.first.message();
    // Ends the second connection from the client's side. Without it the last wait below would be
    // waiting for a connection that is still open.
    sr.close();

    const auto record = service().requests();
    ASSERT_EQ(record.size(), 5u);
    const int first = record[0]["connection"].asInt();
    // Entries 0 to 3 share one connection and count its requests from 1 to 4; the fourth is the
    // one that was answered with the close. The entry after them starts again at 1 under another
    // connection id.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(record[i]["connection"].asInt(), first) << i;
        EXPECT_EQ(record[i]["connection_request"].asInt(), i + 1);
    }
    EXPECT_NE(record[4]["connection"].asInt(), first);
    EXPECT_EQ(record[4]["connection_request"].asInt(), 1);
    EXPECT_EQ(record_header(record[3], "x-step"), "/?install&desktop=1");
    // The query is recorded in the order it was sent. This request went out through
    // stream_request, which keeps the order, whereas the HTTP client sorts the parameters by name.
    EXPECT_EQ(record[3]["query"].asString(), "install&desktop=1");
    EXPECT_TRUE(service().wait_closed(first));
    EXPECT_TRUE(service().wait_closed(record[4]["connection"].asInt()));
}

TEST_F(ServiceTest, RecordKeepsHeadersBodyAndDigestAndClears) {
    service().script("PUT", "/upload/file.bin", parse_json(R"({"status": 201})"));
    // The explicit length 8 covers the six letters, the zero byte and the 0xff byte; without it
    // the string would end at the zero. With the 5000 letters behind them the body has 5008 bytes
    // and is not valid text, so the record holds it as base64.
    const std::string payload = std::string("binary\0\xff", 8) + std::string(5000, 'z');
    http::header_map h{{"Authorization", "OAuth token-user1"}, {"Content-Type", "text/x-test"}};
    auto put = fetch("PUT", service().url("storage", "/upload/file.bin"), h, payload);
    ASSERT_FALSE(put.ec) << put.ec.message();
    EXPECT_EQ(put.response->status, 201);
    // The service sends "100 Continue" before it reads such a body.
    auto text =
        fetch("POST", service().url("rest", "/form"), {{"Expect", "100-continue"}}, "a=1&b=2");
    ASSERT_FALSE(text.ec) << text.ec.message();
    EXPECT_EQ(text.response->status, 404);

    // Takes the entries and empties the record in one step, which the last check of this test
    // confirms. requests() would leave them in place.
    const auto record = service().take_requests();
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[0]["method"].asString(), "PUT");
    EXPECT_EQ(record[0]["origin"].asString(), "storage");
    EXPECT_EQ(record[0]["port"].asUInt(), service().port("storage"));
    EXPECT_EQ(record[0]["body_length"].asUInt64(), payload.size());
    EXPECT_EQ(record[0]["body_sha256"].asString(), sha256_hex(payload));
    EXPECT_EQ(tls_test_ca::base64(payload), record[0]["body_base64"].asString());
    EXPECT_EQ(record_header(record[0], "content-type"), "text/x-test");
    EXPECT_EQ(record_header(record[0], "AUTHORIZATION"), "OAuth token-user1");
    // A body that is plain text is recorded as such under "body", unlike the binary one above.
    EXPECT_EQ(record[1]["body"].asString(), "a=1&b=2");
    EXPECT_EQ(record[1]["status"].asInt(), 404);
    EXPECT_EQ(service().requests().size(), 0u);
}

TEST_F(ServiceTest, OriginsAreDistinctAndPlainHttpServesWhenAsked) {
    // The three requests are made one after another, so the first three record entries come in
    // this order and can be checked by index.
    ASSERT_FALSE(get("storage", "/?userinfo=all").ec);
    ASSERT_FALSE(get("rest", "/v1/disk").ec);
    auto plain = get("plain", "/api/v1/desktop_pins", "");
    ASSERT_FALSE(plain.ec) << plain.ec.message();
    EXPECT_EQ(plain.response->status, 200);
    EXPECT_EQ(service().url("plain").rfind("http://127.0.0.1:", 0), 0u);
    // TLS to the plain origin fails.
    auto tls = fetch("GET", "https://127.0.0.1:" + std::to_string(service().port("plain")) + "/");
    EXPECT_TRUE(tls.ec);

    const auto record = service().requests();
    // At least three, not exactly three: the count is left open for the TLS attempt on the plain
    // port.
    ASSERT_GE(record.size(), 3u);
    EXPECT_EQ(record[0]["origin"].asString(), "storage");
    EXPECT_EQ(record[1]["origin"].asString(), "rest");
    EXPECT_EQ(record[2]["origin"].asString(), "plain");
    EXPECT_NE(record[0]["port"], record[1]["port"]);
    // Different origins listen on different ports, so a connection to one cannot serve a request
    // to the other.
    EXPECT_NE(record[0]["connection"], record[1]["connection"]);
    const auto connections = service().connections();
    ASSERT_GE(connections.size(), 3u);
    for (const auto& c : connections)
        EXPECT_TRUE(c["origin"].asString() == "storage" || c["origin"].asString() == "rest" ||
                    c["origin"].asString() == "plain")
            << c["origin"];
}

// A TLS connection of OpenSSL's own to an origin, trusting the given root.
struct tls_client {
    // The context is made before the constructor body runs and is owned by this object, together
    // with ssl and fd. A handshake that fails leaves connected false; callers look at it before
    // they use the connection.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
    int fd = -1;
    bool connected = false;

    tls_client(std::uint16_t port, const std::string& ca_file, const std::string& host) {
        SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
        // With verification set to none the handshake completes even for an expired or wrongly
        // named certificate. The verdict is still worked out, and SSL_get_verify_result returns it
        // afterwards.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr); // callers read the result
        ssl = SSL_new(ctx);
        // Adds the host name to what the certificate is checked against; without it a certificate
        // for another host would verify as good. The next line merely sends the name to the server
        // and checks nothing.
        SSL_set1_host(ssl, host.c_str());
        SSL_set_tlsext_host_name(ssl, host.c_str());
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            SSL_set_fd(ssl, fd);
            connected = SSL_connect(ssl) == 1;
        }
    }
    // SSL_set_fd leaves the descriptor in the caller's ownership, so it is closed here. No TLS
    // shutdown is sent, and DiskTest::raw relies on that: letting the object go out of scope in
    // the middle of a body is how it breaks off an upload.
    ~tls_client() {
        ::close(fd);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    // A copy would own the same handles and descriptor and release them a second time.
    tls_client(const tls_client&) = delete;
    tls_client& operator=(const tls_client&) = delete;

    // Sends the whole string or returns false at the first failed write. The loop moves on by the
    // number of bytes taken, and an empty string succeeds without a write.
    bool write(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const int n = SSL_write(ssl, bytes.data() + at, int(bytes.size() - at));
            if (n <= 0)
                return false;
            at += std::size_t(n);
        }
        return true;
    }
    // Everything up to the end of the connection.
    std::string read_all() {
        std::string out;
        char buf[16384];
        // Stops at the first result that is not positive, be it an orderly end or an error, so the
        // caller cannot tell the two apart. It blocks until the peer ends the connection, which is
        // why raw asks for "Connection: close".
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
            out.append(buf, std::size_t(n));
        return out;
    }
};

// What a client sees in the handshake with an origin, checked by OpenSSL.
struct handshake {
    // Stays -1 when no handshake took place. X509_V_OK is 0, so a failed connection cannot be
    // mistaken for a good certificate.
    long verify = -1;
    std::string organisation;
    // The raw SHA-256 of the certificate's public key information, 32 bytes and not hex.
    std::string spki;
};

// Connects once, takes down what the server presented and closes again. A failure to connect is
// not reported separately; it shows as the untouched defaults of the result.
handshake tls_handshake(std::uint16_t port, const std::string& ca_file, const std::string& host) {
    handshake h;
    tls_client c(port, ca_file, host);
    if (c.connected) {
        h.verify = SSL_get_verify_result(c.ssl);
        // The get1 form hands over a reference of its own, released below after the last use of
        // peer.
        if (X509* peer = SSL_get1_peer_certificate(c.ssl)) {
            // Zero-filled, and one byte shorter for the call, so the text is terminated in either
            // case. A certificate without an organisation leaves it empty.
            char o[256] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_organizationName, o,
                                      sizeof o - 1);
            h.organisation = o;
            h.spki = tls_test_ca::spki_sha256(peer);
            X509_free(peer);
        }
        SSL_shutdown(c.ssl);
    }
    return h;
}

TEST(ServiceFixture, EachOriginPresentsTheLeafItWasGiven) {
    using kind = service_origin::leaf_kind;
    test_service_options o;
    // The fields after the plain flag choose the kind of certificate and the organisation named in
    // it. One service with three origins lets the three kinds be compared under the same
    // authority.
    o.origins = {{"storage", {}, false, kind::good, "Orvenna LLC"},
                 {"rest", {}, false, kind::expired},
                 {"oauth", {"pins"}, false, kind::wrong_host}};
    test_service service(o);

    const auto good = tls_handshake(service.port("storage"), service.ca_file(), "localhost");
    EXPECT_EQ(good.verify, X509_V_OK);
    EXPECT_EQ(good.organisation, "Orvenna LLC");
    // Compares the key hash seen on the wire with that of the leaf the fixture reports, which ties
    // the port to its own certificate.
    EXPECT_EQ(good.spki, tls_test_ca::spki_sha256(service.leaf("storage").cert));
    EXPECT_EQ(good.spki.size(), 32u);
    EXPECT_EQ(tls_handshake(service.port("rest"), service.ca_file(), "localhost").verify,
              X509_V_ERR_CERT_HAS_EXPIRED);
    // The certificate itself comes from the trusted authority, so the name is the sole complaint.
    // It is reported because tls_client passed the host to SSL_set1_host.
    EXPECT_EQ(tls_handshake(service.port("oauth"), service.ca_file(), "localhost").verify,
              X509_V_ERR_HOSTNAME_MISMATCH);
    // Three origins, three ports.
    EXPECT_NE(service.port("storage"), service.port("rest"));
    EXPECT_NE(service.port("rest"), service.port("oauth"));
    // This service has no origin of that name. The look-up throws and does not return a port
    // number that could be used by mistake.
    EXPECT_THROW(service.port("push"), std::runtime_error);
}

TEST(ServiceFixture, AStartThatFailsReportsTheServiceLog) {
    test_service_options o;
    // The last two fields give a certificate and a key file directly. Neither path exists, so the
    // service process ends during its start.
    o.origins = {{"storage",
                  {},
                  false,
                  service_origin::leaf_kind::good,
                  "",
                  "/nonexistent.pem",
                  "/nonexistent.key"}};
    try {
        test_service service(o);
        ADD_FAILURE() << "the service started without its certificate";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        // The first text comes from the fixture, the second from the service's own log. Both must
        // be in the exception, so that a failed start can be understood from the test output
        // alone.
        EXPECT_NE(what.find("did not start"), std::string::npos) << what;
        EXPECT_NE(what.find("No such file"), std::string::npos) << what;
    }
}

// The service stops with its fixture, and by itself when the test process
// ends without running the fixture's destructor.
TEST(ServiceFixture, ServiceEndsWithItsFixtureAndWithItsProcess) {
    // Waits up to 20 seconds for a process to end and then closes the descriptor. A pidfd becomes
    // readable when its process terminates, and it works for a process that is not a child of the
    // caller. Each descriptor can be passed here once.
    auto ended = [](int pidfd) {
        pollfd p{pidfd, POLLIN, 0};
        const bool done = ::poll(&p, 1, 20000) == 1;
        ::close(pidfd);
        return done;
    };
    int pidfd;
    {
        test_service service;
        // Opened while the service runs. The descriptor goes on meaning this very process, even if
        // its number is given to another one after it has ended.
        pidfd = int(::syscall(SYS_pidfd_open, service.pid(), 0));
        ASSERT_GE(pidfd, 0);
        pollfd p{pidfd, POLLIN, 0};
        // With a timeout of zero, poll returns at once; 0 means not readable, so the process has
        // not ended. This makes the later wait meaningful, because that one must see a change.
        EXPECT_EQ(::poll(&p, 1, 0), 0); // running
    }
    EXPECT_TRUE(ended(pidfd));

    // The two pipes keep the processes in step: report carries the service's pid and directory to
    // the parent, and go holds the child until the parent has opened its descriptor.
    int report[2], go[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::close(go[1]);
        auto* service = new test_service(); // never destroyed: the process just ends
        // One line, pid first and then the directory, as the sscanf in the parent expects it.
        const std::string line = std::to_string(service->pid()) + " " + service->dir() + "\n";
        if (::write(report[1], line.data(), line.size()) < 0)
            ::_exit(1);
        char c;
        // The child waits here with its service running. If it ended earlier, the service could be
        // gone before the parent had opened the pidfd. The _exit that follows runs no destructors
        // or exit handlers, so nothing in the child stops the service.
        if (::read(go[0], &c, 1) < 0)
            ::_exit(1);
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    char buf[512] = {};
    // The parent has closed its own writing end above. If the child dies before it reports, this
    // read returns 0 and the assertion fails, where an open writing end would keep it blocked. The
    // buffer is one byte larger than the read, so the text stays terminated.
    ASSERT_GT(::read(report[0], buf, sizeof buf - 1), 0);
    ::close(report[0]);
    pid_t service_pid = 0;
    char dir[400] = {};
    // The width 399 leaves room for the terminating zero in dir. Both fields have to be read, or
    // the steps below would work on pid 0 and an empty path.
    ASSERT_EQ(std::sscanf(buf, "%d %399s", &service_pid, dir), 2);
    pidfd = int(::syscall(SYS_pidfd_open, service_pid, 0));
    ASSERT_GE(pidfd, 0);
    // The pidfd is open now, so the child may end.
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    int status;
    ::waitpid(child, &status, 0);
    // The child has been reaped at this point, so the service has lost its parent process and must
    // end by itself within the wait.
    EXPECT_TRUE(ended(pidfd)) << "the service outlived its test process";
    std::error_code ec;
    // The fixture's destructor did not run in the child, so its directory is removed here. The
    // form with an error code does not throw, and a leftover does not fail the test.
    std::filesystem::remove_all(dir, ec);
}

} // namespace

// ---- The WebDAV disk (account user3) ----

std::string md5_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
    return velbox::test::hex_text(std::string(reinterpret_cast<const char*>(md), n));
}

// Compresses a whole string in memory, for request bodies sent with "Content-Encoding: gzip".
std::string gzip_of(const std::string& data) {
    std::string out;
    io::filtering_ostream s;
    s.push(io::gzip_compressor());
    s.push(io::back_inserter(out));
    s.write(data.data(), std::streamsize(data.size()));
    // Closes the chain, which makes the compressor write its remaining data and the gzip trailer
    // into out. Returning without it would give a truncated stream.
    s.reset();
    return out;
}

// Encodes seven bits per byte, lowest first, with the high bit set while more bytes follow. 100
// takes the one byte 0x64; 5000 gives 0x88 and then 0x27, as 5000 = 39 * 128 + 8. The loop tests
// at its end so that zero still yields one byte.
std::string varint(std::uint64_t n) {
    std::string out;
    do {
        out += char((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
        n >>= 7;
    } while (n);
    return out;
}

// Repeatable bytes without visible order. The seed is added before the shift by 13, so a seed
// below 8192 changes just some of the bytes, while a multiple of 65536 moves all of them: 20 << 16
// adds 160 to each byte, 21 << 16 adds 168.
std::string sample_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char((i * 2654435761u + seed) >> 13);
    return s;
}

int status_of(const std::string& raw) {
    // The three digits start at offset 9, right behind "HTTP/1.1 ". Text that is too short or
    // begins otherwise gives 0, which matches no expected status, so an empty reply fails a
    // comparison instead of throwing.
    return raw.size() > 12 && raw.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(raw.substr(9, 3)) : 0;
}

// Adds short forms for the third account's disk, index 2 in the shared options. Tests reach that
// disk in two ways: through the service with dav and raw, and directly in its folder with disk,
// put_file and local. Comparing the two shows that the replies match what is really stored.
class DiskTest : public ServiceTest {
protected:
    static constexpr const char* auth = "OAuth token-user3";

    // Reads the stored file itself and not a reply of the service, so it can confirm what an
    // upload left behind.
    std::string disk(const std::string& path) const { return service().disk_file(path, 2); }
    void put_file(const std::string& path, const std::string& bytes) const {
        service().put_file(path, bytes, 2);
    }
    std::string local(const std::string& path) const { return service().disk_path(path, 2); }

    outcome dav(const std::string& method, const std::string& target, http::header_map h = {},
                const std::string& body = "") {
        // The header map is a copy, so a caller can reuse its own for several requests. Callers
        // leave Authorization out, as it is added here.
        h.emplace("Authorization", auth);
        return fetch(method, service().url("storage", target), h, body);
    }
    // The content headers of an upload of `data`.
    static http::header_map content(const std::string& data) {
        // ETag carries the MD5 and Sha256 the SHA-256 of the complete content. For a partial
        // upload the hashes are still those of the whole, so callers pass the full data here and
        // send a piece as the body.
        return {{"ETag", md5_hex(data)}, {"Sha256", sha256_hex(data)}};
    }
    // A request written byte for byte; with `cut` the connection ends after it.
    std::string raw(const std::string& head, const std::string& body = "", bool cut = false) {
        // Uses a TLS connection of its own, so the head can hold forms that the HTTP client would
        // not send, and the connection can break at a chosen byte.
        tls_client c(service().port("storage"), service().ca_file(), "localhost");
        EXPECT_TRUE(c.connected);
        // The head must contain the request line and end with a line break, because the remaining
        // headers and the blank line are appended to it. Length or transfer headers are left to
        // the caller, which is how a body can be shorter than announced.
        c.write(head + "Host: localhost\r\nAuthorization: " + auth + "\r\n" +
                (cut ? "" : "Connection: close\r\n") + "\r\n" + body);
        // Returning destroys the connection without reading a reply. The service may still be
        // working on the request then, so callers wait for its record entry before they go on.
        if (cut)
            return {};
        return c.read_all();
    }
};

// Sends the same 5000 bytes plain, chunked and compressed, and a changed version as a delta, then
// compares the stored files and the downloads with the originals.
TEST_F(DiskTest, EachUploadBodyFormStoresTheContentByteForByte) {
    const std::string data = sample_bytes(5000, 1);
    const std::string changed = data.substr(0, 100) + "XYZ" + data.substr(103);
    // Three instructions build the changed version: code 0 copies a length from an offset of the
    // base, code 1 inserts the bytes that follow. Here it copies 100 bytes from 0, inserts 3 and
    // copies 4897 from 103, in all 5000 bytes out of a patch of 12. The first byte is made by
    // count because a literal "\0" would give an empty string.
    const std::string patch = std::string(1, '\0') + varint(100) + varint(0) + '\x01' + varint(3) +
                              "XYZ" + '\0' + varint(data.size() - 103) + varint(103);
    const std::string gz = gzip_of(data);
    // Cuts the body into chunks of 1000 bytes, each headed by its size in hex, 3e8 for a full one,
    // and ends with the empty chunk. The last data chunk may be shorter.
    auto chunked = [](const std::string& body) {
        std::ostringstream out;
        for (std::size_t at = 0; at < body.size(); at += 1000)
            out << std::hex << std::min<std::size_t>(1000, body.size() - at) << "\r\n"
                << body.substr(at, 1000) << "\r\n";
        out << "0\r\n\r\n";
        return out.str();
    };
    const std::string hashes =
        "ETag: " + md5_hex(data) + "\r\nSha256: " + sha256_hex(data) + "\r\n";

    // Plain, through the HTTP client with "Expect: 100-continue".
    auto h = content(data);
    // Asks for the upload to go ahead only where nothing exists yet. The first attempt fails for
    // lack of a parent folder and stores nothing, so the same headers work for the second.
    h.emplace("If-None-Match", "*");
    h.emplace("Expect", "100-continue");
    auto plain = dav("PUT", "/disk/up/plain.bin", h, data);
    EXPECT_EQ(plain.response->status, 409) << "no parent yet";
    EXPECT_EQ(plain.response->body, "Parent not found");
    ASSERT_EQ(dav("MKCOL", "/disk/up").response->status, 201);
    plain = dav("PUT", "/disk/up/plain.bin", h, data);
    ASSERT_FALSE(plain.ec) << plain.ec.message();
    EXPECT_EQ(plain.response->status, 201);
    EXPECT_EQ(plain.header("ETag"), md5_hex(data));

    const std::string te = "Transfer-Encoding: chunked\r\n";
    EXPECT_EQ(status_of(raw("PUT /disk/up/chunked.bin HTTP/1.1\r\n" + hashes + te, chunked(data))),
              201);
    // Hashes and Content-Range refer to the decoded content, 0-4999 of 5000, although fewer or
    // more bytes travel in the compressed body.
    EXPECT_EQ(status_of(raw("PUT /disk/up/gzip.bin HTTP/1.1\r\n" + hashes + te +
                                "Content-Encoding: gzip\r\nContent-Range: bytes 0-4999/5000\r\n",
                            chunked(gz))),
              201);

    // A delta against the version the server holds.
    put_file("up/delta.bin", data);
    // Three hashes with different roles: If-Match is the MD5 of the base the patch applies to,
    // Orvenna-Diff the MD5 of the result and Sha256 the SHA-256 of the result. Content-Length
    // counts the patch and not the file.
    const std::string delta_head = "PUT /disk/up/delta.bin HTTP/1.1\r\nIf-Match: " + md5_hex(data) +
                                   "\r\nOrvenna-Diff: " + md5_hex(changed) +
                                   "\r\nSha256: " + sha256_hex(changed) +
                                   "\r\nContent-Length: " + std::to_string(patch.size()) + "\r\n";
    // 200 and not 201, since a file that exists is replaced.
    EXPECT_EQ(status_of(raw(delta_head, patch)), 200);

    for (const auto& [path, want] :
         std::vector<std::pair<std::string, std::string>>{{"up/plain.bin", data},
                                                          {"up/chunked.bin", data},
                                                          {"up/gzip.bin", data},
                                                          {"up/delta.bin", changed}}) {
        EXPECT_EQ(disk(path), want) << path;
        const auto back = dav("GET", "/disk/" + path);
        ASSERT_TRUE(back.response) << path;
        EXPECT_EQ(back.response->status, 200);
        EXPECT_EQ(back.response->body, want) << path;
    }
    // The same delta again: the base has changed, the precondition fails.
    EXPECT_EQ(status_of(raw(delta_head, patch)), 412);
    // Content that does not match its hashes is refused and not stored.
    auto wrong = dav("PUT", "/disk/up/wrong.bin", content(data), changed);
    // The headers describe the original data while the body has three other bytes. The length is
    // the same, so the hashes are what gives it away.
    EXPECT_EQ(wrong.response->status, 409);
    EXPECT_FALSE(std::filesystem::exists(local("up/wrong.bin")));
    // A continuation of nothing held.
    auto orphan = content(data);
    // The range starts at byte 10, but the first ten bytes were never sent for this path, so there
    // is nothing to continue and the answer is 416.
    orphan.emplace("Content-Range", "bytes 10-4999/5000");
    EXPECT_EQ(dav("PUT", "/disk/up/orphan.bin", orphan, data.substr(10)).response->status, 416);
}

// Follows broken uploads through three stages: what had arrived is kept out of sight of the disk,
// a HEAD with content headers asks how much that is, and a PUT with Content-Range sends the rest.
TEST_F(DiskTest, ACutUploadIsHeldForTheProbeAndItsContinuation) {
    const std::string data = sample_bytes(5000, 2);
    ASSERT_EQ(dav("MKCOL", "/disk/cut").response->status, 201);
    // Drops the entry of the MKCOL, so that the wait for one entry below means the cut upload.
    service().clear_requests();
    raw("PUT /disk/cut/a.bin HTTP/1.1\r\nETag: " + md5_hex(data) +
            "\r\nSha256: " + sha256_hex(data) + "\r\nContent-Length: 5000\r\n",
        data.substr(0, 2000), true);
    // raw does not wait for an answer, so this wait makes sure that the service has noticed the
    // broken connection before the probe asks about it.
    const auto record = service().requests(1);
    ASSERT_EQ(record.size(), 1u);
    EXPECT_FALSE(record[0]["body_complete"].asBool());
    EXPECT_TRUE(record[0]["status"].isNull());
    EXPECT_FALSE(std::filesystem::exists(local("cut/a.bin")));

    auto probe = content(data);
    // Size belongs to the probe: together with the hashes it identifies the content meant. The
    // answer is 200 with the number of bytes held as its Content-Length, here 2000.
    probe.emplace("Size", "5000");
    auto held = dav("HEAD", "/disk/cut/a.bin", probe);
    ASSERT_TRUE(held.response);
    EXPECT_EQ(held.response->status, 200);
    EXPECT_EQ(held.header("Content-Length"), "2000");

    auto rest = content(data);
    // Continues exactly where the held part ends: 2000 bytes are there, so the next offset is 2000
    // and the last is 4999. The hashes are checked over the joined content, and the file appears
    // on the disk now.
    rest.emplace("Content-Range", "bytes 2000-4999/5000");
    EXPECT_EQ(dav("PUT", "/disk/cut/a.bin", rest, data.substr(2000)).response->status, 201);
    EXPECT_EQ(disk("cut/a.bin"), data);

    // A script cuts the body after 1000 bytes; the gzip body keeps what it decoded.
    service().script(parse_json(R"({"method": "PUT", "path": "/disk/cut/b.bin",
                                    "reply": {"pass": true, "cut_body_after": 1000}})"));
    const std::string other = sample_bytes(3000, 3);
    // The connection ends in the middle of the upload, so the client reports an error and no
    // status.
    EXPECT_TRUE(dav("PUT", "/disk/cut/b.bin", content(other), other).ec);
    auto probe_b = content(other);
    probe_b.emplace("Size", "3000");
    EXPECT_EQ(dav("HEAD", "/disk/cut/b.bin", probe_b).header("Content-Length"), "1000");

    // The probe's other rows.
    struct {
        const char* target;
        std::string body;
        int status;
    } rows[] = {
        {"/disk/cut/a.bin", data, 201},                  // already there
        {"/disk/cut/copy.bin", data, 201},               // made from the content held elsewhere
        {"/disk/cut/empty.bin", "", 201},                // empty content needs no source
        {"/disk/cut/new.bin", sample_bytes(10, 4), 404}, // nothing of it held
        {"/disk/nowhere/a.bin", data, 409},              // no parent
    };
    for (const auto& r : rows) {
        auto h = content(r.body);
        h.emplace("Size", std::to_string(r.body.size()));
        EXPECT_EQ(dav("HEAD", r.target, h).response->status, r.status) << r.target;
    }
    EXPECT_EQ(disk("cut/copy.bin"), data);
    EXPECT_TRUE(std::filesystem::exists(local("cut/empty.bin")));
    // A delta body cut short: the delta-form probe counts the patch bytes held,
    // and a continuation over the patch stream completes it.
    const std::string changed = "0123" + data.substr(4);
    // Inserts four bytes and copies 4996 bytes from offset 4. The patch is 10 bytes long, and
    // cutting it at 4 ends it inside the inserted text, after "01", so the held part stops in the
    // middle of an instruction.
    const std::string patch =
        std::string("\x01") + varint(4) + "0123" + '\0' + varint(data.size() - 4) + varint(4);
    const std::string delta_headers = "If-Match: " + md5_hex(data) +
                                      "\r\nOrvenna-Diff: " + md5_hex(changed) +
                                      "\r\nSha256: " + sha256_hex(changed) + "\r\n";
    service().clear_requests();
    raw("PUT /disk/cut/a.bin HTTP/1.1\r\n" + delta_headers +
            "Content-Length: " + std::to_string(patch.size()) + "\r\n",
        patch.substr(0, 4), true);
    // Waits until the cut delta is on record; the entry itself is not needed.
    service().requests(1);
    // In the delta form ETag is the MD5 of the base and Orvenna-Diff that of the wanted result.
    // Size is still the size of the file, while the number returned counts patch bytes.
    const http::header_map delta_probe = {
        {"ETag", md5_hex(data)}, {"Size", "5000"}, {"Orvenna-Diff", md5_hex(changed)}};
    EXPECT_EQ(dav("HEAD", "/disk/cut/a.bin", delta_probe).header("Content-Length"), "4");
    // The range runs over the patch stream and not over the file: bytes 4-9 of 10, with 6 bytes in
    // the body.
    const std::string continuation =
        "PUT /disk/cut/a.bin HTTP/1.1\r\n" + delta_headers + "Content-Range: bytes 4-" +
        std::to_string(patch.size() - 1) + "/" + std::to_string(patch.size()) +
        "\r\nContent-Length: " + std::to_string(patch.size() - 4) + "\r\n";
    EXPECT_EQ(status_of(raw(continuation, patch.substr(4))), 200);
    EXPECT_EQ(disk("cut/a.bin"), changed);
    // The file now has the wanted content, so the same probe reports it as done.
    EXPECT_EQ(dav("HEAD", "/disk/cut/a.bin", delta_probe).response->status, 201);
    // Puts the first version back, because the plain HEAD below compares the ETag with its hash.
    put_file("cut/a.bin", data);

    // A HEAD without content headers is the item's own.
    auto plain_head = dav("HEAD", "/disk/cut/a.bin");
    EXPECT_EQ(plain_head.response->status, 200);
    EXPECT_EQ(plain_head.header("ETag"), md5_hex(data));
}

// A client that sends "Expect: 100-continue" holds its body back until it is told to go on. When
// the head alone decides the outcome, the final status must come at once and no body is sent.
TEST_F(DiskTest, AnUploadHeadGetsItsFinalStatusBeforeTheBody) {
    const std::string data = sample_bytes(700, 5);
    put_file("early/held.bin", data);
    put_file("early/taken.bin", "x");
    // Announces 700 bytes that are never sent. A service that waited for them would not answer,
    // and the status read would not match.
    const std::string expect = "Expect: 100-continue\r\nContent-Length: 700\r\n";
    const std::string hashes =
        "ETag: " + md5_hex(data) + "\r\nSha256: " + sha256_hex(data) + "\r\n";
    // before_body makes the scripted answer come after the head. The body is a string holding
    // JSON, hence the escaped quotes.
    service().script(parse_json(R"({"method": "PUT", "path": "/disk/early/scripted.bin",
        "reply": {"status": 507, "before_body": true, "body": "{\"code\": 234}"}})"));
    // In the first row the hashes name content that held.bin already has, so the file is made
    // without a transfer. The others fail on a precondition, a missing parent, a target that is a
    // folder, and the script. The last three need no hashes, as they are decided earlier.
    struct {
        std::string head;
        int status;
        std::string body_has;
    } rows[] = {
        {"PUT /disk/early/copy.bin HTTP/1.1\r\n" + hashes, 201, ""},
        {"PUT /disk/early/taken.bin HTTP/1.1\r\nIf-None-Match: *\r\n", 412, ""},
        {"PUT /disk/early/taken.bin HTTP/1.1\r\nIf-Match: 0123\r\n", 412, ""},
        {"PUT /disk/none/a.bin HTTP/1.1\r\n", 409, "Parent not found"},
        {"PUT /disk/early HTTP/1.1\r\n", 405, ""},
        {"PUT /disk/early/scripted.bin HTTP/1.1\r\n", 507, R"({"code": 234})"},
    };
    for (const auto& r : rows) {
        const std::string reply = raw(r.head + expect);
        EXPECT_EQ(status_of(reply), r.status) << r.head << reply;
        // An interim reply would have asked for the body. The next check passes by itself for rows
        // with an empty text, since an empty string is found in any reply.
        EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << r.head;
        EXPECT_NE(reply.find(r.body_has), std::string::npos) << reply;
    }
    EXPECT_EQ(disk("early/copy.bin"), data);
    EXPECT_EQ(disk("early/taken.bin"), "x");
}

TEST_F(DiskTest, TheContentLookUpFollowsEveryChangeOfTheDisk) {
    // A probe by content for a new path: 201 with the file made when the disk
    // holds the content anywhere, else 404. A copy made is deleted again, so
    // that only the changes below decide.
    int made = 0;
    // Each call uses a new name, so the answer cannot come from an earlier probe's file at the
    // same path. It returns 0 when no response came, which equals none of the expected statuses.
    auto probe = [&](const std::string& data) -> std::int64_t {
        const std::string target = "ix/probe" + std::to_string(made++);
        auto h = content(data);
        h.emplace("Size", std::to_string(data.size()));
        const auto o = dav("HEAD", "/disk/" + target, h);
        if (!o.response)
            return 0;
        if (o.response->status == 201) {
            // A 201 counts only if the new file really has the content. It is deleted afterwards,
            // since it would otherwise be a source for the next probe and hide that the original
            // is gone.
            EXPECT_EQ(disk(target), data) << target;
            EXPECT_EQ(dav("DELETE", "/disk/" + target).response->status, 200);
        }
        return o.response->status;
    };
    auto put = [&](const std::string& path, const std::string& data) {
        return dav("PUT", "/disk/" + path, content(data), data).response->status;
    };
    auto move = [&](const std::string& from, const std::string& to) {
        return dav("MOVE", "/disk/" + from, {{"Destination", "/disk/" + to}}).response->status;
    };
    namespace fs = std::filesystem;
    // Contents of one size, each its own (the seed moves every byte).
    const std::string x = sample_bytes(3000, 20 << 16), y = sample_bytes(3000, 21 << 16),
                      z = sample_bytes(3000, 22 << 16), w = sample_bytes(3000, 23 << 16);
    ASSERT_EQ(dav("MKCOL", "/disk/ix").response->status, 201);
    EXPECT_EQ(probe(x), 404);

    // Behind the service's back: a new file, then the same file rewritten in place.
    put_file("ix/a", x);
    EXPECT_EQ(probe(x), 201);
    // The rewritten file has the same name and length as before. The look-up must notice the new
    // content all the same, or the next probe would find the old one.
    put_file("ix/a", y);
    EXPECT_EQ(probe(x), 404) << "the old content is gone";
    EXPECT_EQ(probe(y), 201);
    // Through the service: into a new folder, which is then renamed behind its back.
    ASSERT_EQ(dav("MKCOL", "/disk/ix/sub").response->status, 201);
    ASSERT_EQ(move("ix/a", "ix/sub/b"), 201);
    EXPECT_EQ(probe(y), 201);
    // The folder is renamed directly on the disk. The file inside is untouched, so the look-up has
    // to find it under its new path when the probe makes the copy.
    fs::rename(local("ix/sub"), local("ix/moved"));
    EXPECT_EQ(probe(y), 201);
    EXPECT_EQ(disk("ix/moved/b"), y);
    // A folder deleted through the service takes its content along.
    ASSERT_EQ(dav("DELETE", "/disk/ix/moved").response->status, 200);
    EXPECT_EQ(probe(y), 404);
    // Folders made behind the back with a file already inside.
    put_file("ix/n1/n2/deep", z);
    EXPECT_EQ(probe(z), 201);
    fs::remove(local("ix/n1/n2/deep"));
    EXPECT_EQ(probe(z), 404);
    // An upload that replaces a file: only the new content is found.
    ASSERT_EQ(put("ix/c", z), 201);
    EXPECT_EQ(probe(z), 201);
    ASSERT_EQ(put("ix/c", w), 200);
    EXPECT_EQ(probe(z), 404);
    EXPECT_EQ(probe(w), 201);
    // A link is no source and no way out of the disk, to a file or to a folder.
    const std::string v = sample_bytes(3000, 24 << 16);
    // Written beside the disk folder and not in it. Both links below lead to these bytes, one
    // directly and one by way of the directory, and neither may make the content count as held.
    std::ofstream(service().dir() + "/outside.bin", std::ios::binary) << v;
    fs::create_symlink(service().dir() + "/outside.bin", local("ix/link"));
    fs::create_directory_symlink(service().dir(), local("ix/folder-link"));
    EXPECT_EQ(probe(v), 404);
}

TEST_F(DiskTest, ALargeBodyIsStoredAndServedPieceByPiece) {
    // Beyond what the service holds in memory and beyond the record's copy of a body.
    const std::string data = sample_bytes(6 * 1024 * 1024 + 123, 30);
    ASSERT_EQ(dav("MKCOL", "/disk/large").response->status, 201);
    service().clear_requests();
    auto h = content(data);
    h.emplace("Expect", "100-continue");
    const auto stored = dav("PUT", "/disk/large/a.bin", h, data);
    ASSERT_TRUE(stored.response) << stored.ec.message();
    EXPECT_EQ(stored.response->status, 201);
    EXPECT_EQ(disk("large/a.bin"), data);
    const auto record = service().requests(1);
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0]["body_length"].asUInt64(), data.size());
    // Length and hash cover the whole body even though the record leaves the body itself out, so a
    // large upload can still be checked from the record.
    EXPECT_EQ(record[0]["body_sha256"].asString(), sha256_hex(data));
    EXPECT_FALSE(record[0].isMember("body"));

    const auto whole = dav("GET", "/disk/large/a.bin");
    ASSERT_TRUE(whole.response);
    EXPECT_EQ(whole.response->status, 200);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, megabytes each, when
    // they differ.
    EXPECT_TRUE(whole.response->body == data) << "the whole file, byte for byte";
    // Ranges across the pieces the service reads.
    const auto part = dav("GET", "/disk/large/a.bin", {{"Range", "bytes=262000-5000000"}});
    EXPECT_EQ(part.response->status, 206);
    EXPECT_TRUE(part.response->body == data.substr(262000, 5000000 - 262000 + 1));
    const auto parts =
        dav("GET", "/disk/large/a.bin", {{"Range", "bytes=0-9,262140-786440"}});
    EXPECT_EQ(parts.response->status, 206);
    // The reply to two ranges is a multipart body, so the long range is searched for within it.
    EXPECT_NE(parts.response->body.find(data.substr(262140, 786440 - 262140 + 1)),
              std::string::npos);

    // A large body cut short is held beside the disk, then continued.
    service().script(parse_json(R"({"method": "PUT", "path": "/disk/large/b.bin",
                                    "reply": {"pass": true, "cut_body_after": 5000000}})"));
    EXPECT_TRUE(dav("PUT", "/disk/large/b.bin", content(data), data).ec);
    auto held_probe = content(data);
    held_probe.emplace("Size", std::to_string(data.size()));
    EXPECT_EQ(dav("HEAD", "/disk/large/b.bin", held_probe).header("Content-Length"), "5000000");
    EXPECT_FALSE(std::filesystem::exists(local("large/b.bin")));
    // The held bytes must not appear as a file in the folder, where a listing or a sync would take
    // them for a finished one.
    for (const auto& entry : std::filesystem::directory_iterator(local("large")))
        EXPECT_EQ(entry.path().filename(), "a.bin") << "nothing held shows on the disk";
    auto rest = content(data);
    // The last offset is the size less one: bytes 5000000-6291578 of 6291579, so 1291579 bytes
    // remain to be sent.
    rest.emplace("Content-Range", "bytes 5000000-" + std::to_string(data.size() - 1) + "/" +
                                      std::to_string(data.size()));
    EXPECT_EQ(dav("PUT", "/disk/large/b.bin", rest, data.substr(5000000)).response->status, 201);
    EXPECT_TRUE(disk("large/b.bin") == data);
}

TEST_F(DiskTest, RangesMultipartDigestAndGzip) {
    const std::string data = sample_bytes(10000, 6);
    put_file("r/data.bin", data);
    auto ranged = [&](const std::string& range) {
        return dav("GET", "/disk/r/data.bin", {{"Range", range}});
    };
    // An open range runs to the end of the file: from 9000 of 10000 it gives 1000 bytes, the last
    // at offset 9999.
    auto open = ranged("bytes=9000-");
    EXPECT_EQ(open.response->status, 206);
    EXPECT_EQ(open.header("Content-Range"), "bytes 9000-9999/10000");
    EXPECT_EQ(open.response->body, data.substr(9000));
    // Offset 10000 is one past the last byte, so nothing can be sent. The 416 reply still tells
    // the size, in the form with a star in place of the range.
    EXPECT_EQ(ranged("bytes=10000-").response->status, 416);
    EXPECT_EQ(ranged("bytes=10000-").header("Content-Range"), "bytes */10000");

    // Two ranges: a multipart/byteranges body, each part with its Content-Range.
    auto multi = ranged("bytes=0-99,150-174");
    EXPECT_EQ(multi.response->status, 206);
    const std::string type = multi.header("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    // In the body each delimiter is the boundary from the header with two dashes before it; the
    // final one has two more behind it.
    const std::string boundary = "--" + type.substr(prefix.size());
    const std::string& body = multi.response->body;
    std::vector<std::pair<std::string, std::string>> parts;
    // Walks from delimiter to delimiter. A part begins after the delimiter and its line break,
    // hence the +2, and ends before the line break of the next. At the closing delimiter no
    // further one is found and the loop ends.
    for (auto at = body.find(boundary); at != std::string::npos;) {
        const auto next = body.find("\r\n" + boundary, at + boundary.size());
        if (next == std::string::npos)
            break;
        const std::string part =
            body.substr(at + boundary.size() + 2, next - at - boundary.size() - 2);
        const auto blank = part.find("\r\n\r\n");
        const auto cr = part.find("Content-Range: ");
        ASSERT_NE(blank, std::string::npos);
        ASSERT_NE(cr, std::string::npos);
        // 15 is the length of "Content-Range: ", so the first element is the header's value up to
        // the end of its line. The second starts behind the four characters of the blank line.
        parts.emplace_back(part.substr(cr + 15, part.find("\r\n", cr) - cr - 15),
                           part.substr(blank + 4));
        at = next + 2;
    }
    ASSERT_EQ(parts.size(), 2u) << body;
    EXPECT_EQ(parts[0], std::make_pair(std::string("bytes 0-99/10000"), data.substr(0, 100)));
    EXPECT_EQ(parts[1], std::make_pair(std::string("bytes 150-174/10000"), data.substr(150, 25)));
    EXPECT_EQ(body.substr(body.size() - boundary.size() - 4), boundary + "--\r\n");

    // "?digest": the byte form of the core's own digest of the file, with the
    // whole-file md5 as its last field (no sha256).
    auto d = std::make_shared<digest>(digest::block_size_for(data.size()), data.size());
    {
        // Builds the expected digest locally from the same bytes. The sink is closed before the
        // digest is read back, so that the last block and the whole-file values are complete.
        digest_build_sink sink(d);
        sink.write(data.data(), std::streamsize(data.size()));
        sink.close();
    }
    std::string full;
    {
        io::stream<digest_stream_source> in(d);
        full.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Guards the subtraction below: with fewer than 32 bytes the unsigned length would wrap
    // around.
    ASSERT_GT(full.size(), 32u);
    auto sent = dav("GET", "/disk/r/data.bin?digest");
    EXPECT_EQ(sent.response->status, 200);
    // The local byte form ends with the 32 bytes of the SHA-256, which the service leaves out, so
    // the comparison drops them.
    EXPECT_EQ(sent.response->body, full.substr(0, full.size() - 32));

    // gzip when the client takes it and a script asks.
    service().script(parse_json(R"({"method": "GET", "path": "/disk/r/data.bin",
                                    "reply": {"pass": true, "gzip": true}})"));
    // The header still says gzip while the body is already decoded, so one request shows both that
    // compression was used and that the content survived it.
    auto gz = dav("GET", "/disk/r/data.bin", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
    EXPECT_EQ(gz.response->body, data) << "the client decodes it";
    EXPECT_EQ(dav("GET", "/disk/r/data.bin").header("Content-Encoding"), "") << "once only";
    EXPECT_EQ(dav("GET", "/disk/r/missing.bin").response->status, 404);
}

TEST_F(DiskTest, PropfindListsAFolderOrOneItem) {
    // The blank in the name must appear as %20 in the listing, and the nested file must stay out
    // of a listing of depth 1.
    put_file("p/my file.txt", "abc");
    put_file("p/sub/x", "1");
    auto list = dav("PROPFIND", "/disk/p/", {{"Depth", "1"}});
    ASSERT_TRUE(list.response);
    EXPECT_EQ(list.response->status, 207);
    const std::string& body = list.response->body;
    // Fragments of the XML in any order. The hash entries are computed from the three bytes
    // written above, and the folder entry is told from a file by its collection type and the slash
    // at the end.
    for (const std::string& has :
         {std::string("<d:href>/disk/p/</d:href>"), std::string("<d:href>/disk/p/my%20file.txt<"),
          "<d:getetag>" + md5_hex("abc") + "</d:getetag>",
          "<o:sha256>" + sha256_hex("abc") + "</o:sha256>",
          std::string("<d:getcontentlength>3</d:getcontentlength>"),
          std::string("<d:href>/disk/p/sub/</d:href>"),
          std::string("<d:resourcetype><d:collection/></d:resourcetype>"),
          std::string("<d:status>HTTP/1.1 200 OK</d:status><d:prop>"),
          std::string("xmlns:o=\"urn:orvenna:disk:meta\""), std::string("<o:quarn_file_id>")})
        EXPECT_NE(body.find(has), std::string::npos) << has << "\n" << body;
    EXPECT_EQ(body.find("/disk/p/sub/x"), std::string::npos) << "depth 1 only";

    auto item = dav("PROPFIND", "/disk/p/my%20file.txt", {{"Depth", "0"}});
    EXPECT_EQ(item.response->status, 207);
    EXPECT_NE(item.response->body.find("<d:getlastmodified>"), std::string::npos);
    // Depth 0 on a file describes that file alone, so its parent must not show up.
    EXPECT_EQ(item.response->body.find("/disk/p/</d:href>"), std::string::npos);
    auto folder = dav("PROPFIND", "/disk/p", {{"Depth", "0"}});
    EXPECT_EQ(folder.response->body.find("my%20file"), std::string::npos);
    EXPECT_EQ(dav("PROPFIND", "/disk/p/none", {{"Depth", "0"}}).response->status, 404);
    // The root's listing carries the quota too.
    auto root = dav("PROPFIND", "/disk/", {{"Depth", "1"}});
    EXPECT_NE(root.response->body.find("<d:href>/disk/p/</d:href>"), std::string::npos);
    EXPECT_NE(root.response->body.find("<d:quota-used-bytes>"), std::string::npos);
}

TEST_F(DiskTest, MkcolMoveDeleteAndTrashRows) {
    put_file("s/a.txt", "a");
    put_file("s/b.txt", "b");
    put_file("s/d/in.txt", "in");
    // Destination is sent as a full address here, while the look-up test sends a path alone; the
    // service takes both.
    const std::string dest = service().url("storage", "/disk/s/");
    // The rows run in order and build on each other: the folder m made first receives the moved
    // file, which the overwrite rows then find in their way. The last field is the expected
    // Location for a MKCOL that returns 201, and the expected body for the rest. An existing file
    // gives 409 under /photostream, unlike the 412 that /disk gives.
    struct {
        const char* method;
        const char* target;
        http::header_map headers;
        int status;
        const char* body_or_location;
    } rows[] = {
        {"MKCOL", "/disk/s/m", {}, 201, ""},
        {"MKCOL", "/disk/s/m", {}, 405, "Method not allowed"},
        {"MKCOL", "/disk/s/none/x", {}, 409, "Parent not found"},
        {"MKCOL", "/photostream?default", {}, 201, "/disk/Camera%20Roll/"},
        {"MKCOL", "/photostream/2024", {}, 201, ""},
        {"PUT", "/photostream/2024/p.jpg", {{"If-None-Match", "*"}}, 201, ""},
        {"PUT",
         "/photostream/2024/p.jpg",
         {{"If-None-Match", "*"}},
         409,
         "Resource already exists"},
        {"PUT", "/photostream/none/p.jpg", {}, 404, "Not found"},
        {"MOVE", "/disk/s/a.txt", {{"Destination", dest + "m/a.txt"}}, 201, ""},
        {"MOVE",
         "/disk/s/b.txt",
         {{"Destination", dest + "m/a.txt"}, {"Overwrite", "F"}},
         412,
         "Precondition failed"},
        {"MOVE", "/disk/s/b.txt", {{"Destination", dest + "none/b.txt"}}, 409, "Parent not found"},
        {"MOVE", "/disk/s/gone.txt", {{"Destination", dest + "m/g.txt"}}, 404, "Not found"},
        {"MOVE", "/disk/s/d", {{"Destination", dest + "d/deeper"}}, 403, "Forbidden"},
        {"MOVE", "/disk/s/b.txt", {{"Destination", dest + "m/a.txt"}, {"Overwrite", "T"}}, 204, ""},
        {"DELETE", "/disk/s/d", {}, 200, ""},
        {"DELETE", "/disk/s/d", {}, 404, "Not found"},
    };
    for (const auto& r : rows) {
        auto o = dav(r.method, r.target, r.headers);
        ASSERT_TRUE(o.response) << r.method << " " << r.target;
        EXPECT_EQ(o.response->status, r.status) << r.method << " " << r.target;
        // A plain MKCOL is expected to have no Location, which header() returns as an empty
        // string; only the default photostream folder names its place, encoded. The method is
        // compared through std::string because comparing two char pointers would compare
        // addresses.
        const std::string seen = r.method == std::string("MKCOL") && r.status == 201
                                     ? o.header("Location")
                                     : o.response->body;
        EXPECT_EQ(seen, r.body_or_location) << r.method << " " << r.target;
    }
    // The second move was allowed to overwrite, so the content of b.txt has replaced that of
    // a.txt.
    EXPECT_EQ(disk("s/m/a.txt"), "b");
    EXPECT_FALSE(std::filesystem::exists(local("s/a.txt")));
    EXPECT_TRUE(std::filesystem::exists(local("Camera Roll/2024/p.jpg")));
    const std::string trash = service().account(2).trash;
    // Deleting a folder moves it into the trash with its files, so the nested file can still be
    // read there.
    std::ifstream moved(trash + "/d/in.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "in");

    auto clean = dav("POST", "/trash/?clean");
    EXPECT_EQ(clean.response->status, 200);
    EXPECT_TRUE(std::filesystem::is_empty(trash));
}

TEST_F(DiskTest, HostilePathsAreRefusedAndTheServiceCarriesOn) {
    put_file("h/a.txt", "a");
    // These heads are written byte for byte through raw, since a client might tidy up the dots or
    // escapes before sending. They cover paths that climb out of the disk, an encoded zero byte, a
    // backward range and a body that is not gzip.
    for (const std::string head :
         {"GET /disk/../config.json HTTP/1.1\r\n", "GET /disk/%2e%2e/%2e%2e/x HTTP/1.1\r\n",
          "PUT /disk/a%00b HTTP/1.1\r\nContent-Length: 0\r\n",
          "PUT /disk/h%2F..%2F..%2F..%2Fx HTTP/1.1\r\nContent-Length: 0\r\n",
          "MOVE /disk/h/a.txt HTTP/1.1\r\nDestination: /disk/../../x\r\n",
          "PUT /disk/h/r.bin HTTP/1.1\r\nContent-Range: bytes 9-1/2\r\nContent-Length: 0\r\n",
          "PUT /disk/h/g.bin HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n"}) {
        // The gzip row announces three bytes and gets "abc", which is no gzip stream. The other
        // rows have no body.
        const std::string reply = raw(head, head.find("gzip") != std::string::npos ? "abc" : "");
        // The status must be a refusal in the 400 range. A dropped connection gives status 0 and
        // fails here, and so does a 500 from a handler that broke.
        EXPECT_GE(status_of(reply), 400) << head << reply;
        EXPECT_LT(status_of(reply), 500) << head << reply;
    }
    EXPECT_EQ(disk("h/a.txt"), "a");
    EXPECT_EQ(dav("GET", "/disk/h/a.txt").response->body, "a");
}

TEST_F(DiskTest, OperationsCollectionAndProblemReports) {
    auto ops = dav("PROPFIND", "/operations", {{"Depth", "1"}});
    EXPECT_EQ(ops.response->status, 207);
    // The fragments come from op-1 of this account: the type "move" appears as the method MOVE,
    // and its paths appear under /disk/ with the blank encoded.
    for (const char* has : {"<d:href>/operations/</d:href>", "<d:href>/operations/op-1</d:href>",
                            "<o:method>MOVE</o:method>", "<o:path>/disk/a%20b</o:path>",
                            "<o:destination>/disk/c</o:destination>"})
        EXPECT_NE(ops.response->body.find(has), std::string::npos) << has;

    service().clear_requests();
    // Goes to the rest origin, so it uses fetch with its own credentials header; dav would address
    // the storage origin.
    auto report = fetch("POST", service().url("rest", "/v1/disk/restore/report/download_file_404"),
                        {{"Authorization", auth}, {"Content-Type", "application/json"}},
                        R"({"path": "disk:/a"})");
    EXPECT_EQ(report.response->status, 201);
    const auto record = service().requests(1);
    EXPECT_EQ(record[0]["body"].asString(), R"({"path": "disk:/a"})");
}

TEST(ServiceFixture, PlainHttpProbesAnswer204AndTheDiskPurgeEmptiesTheRoot) {
    test_service_options o;
    // The second field lists the areas an origin serves. "outside" is given the area "probe" and
    // so answers the same request as the origin of that name.
    o.origins = {{"storage"}, {"probe", {}, true}, {"outside", {"probe"}, true}};
    test_service service(o);
    // This test stands outside the shared fixture because it empties a whole disk and needs other
    // origins, so it brings its own pool and client.
    velbox::util::thread_pool pool;
    pool.add_thread();
    auto client = detail::make_http_client_impl(pool, trust(service.ca_file()));
    for (const char* origin : {"probe", "outside"}) {
        result<boost::shared_ptr<detail::generic_response_info>> r;
        client->request(
            detail::make_generic_request_info("GET", service.url(origin, "/generate_204"), {}, ""),
            {}, [&](const error_code&, auto resp) { r.set(resp); });
        const auto resp = r.get();
        // Two things can be missing: the result, if no callback came in time, and the response in
        // it, if the request failed. The error code is ignored above because a null response
        // already tells.
        ASSERT_TRUE(resp && *resp) << origin;
        EXPECT_EQ((*resp)->status, 204) << origin;
        EXPECT_EQ(service.url(origin).rfind("http://", 0), 0u);
    }
    // The disk DELETE of the purge: the root stays, its contents go for good.
    service.put_file("a/b.txt", "b");
    // The file written just above makes sure that the disk has something to delete, so the
    // emptiness checks below cannot pass by default.
    result<boost::shared_ptr<detail::generic_response_info>> r;
    client->request(detail::make_generic_request_info("DELETE", service.url("storage", "/disk/"),
                                                      {{"Authorization", "OAuth token-user1"}}, ""),
                    {}, [&](const error_code&, auto resp) { r.set(resp); });
    const auto purged = r.get();
    ASSERT_TRUE(purged && *purged);
    EXPECT_EQ((*purged)->status, 200);
    // The root folder itself must still exist, or is_empty would throw. The trash is empty as
    // well, unlike after the deletion of a single folder, which ends up there.
    EXPECT_TRUE(std::filesystem::is_empty(service.account().folder));
    EXPECT_TRUE(std::filesystem::is_empty(service.account().trash));
    // Stopped by hand, as there is no fixture destructor to do it before the pool goes away.
    client->stop();
}
