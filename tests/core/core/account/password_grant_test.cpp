// The OAuth token by password grant, its captcha and the authorisation slot,
// against the local test service's OAuth origin.
#include "account_fixture.h"

#include "support/tls_test_ca.h"

#include <boost/make_shared.hpp>

#include <future>
#include <thread>

namespace velbox::core::detail::test {
namespace {

using velbox::test::parse_json;
using velbox::test::record_header;

// Runs token requests from the core against a local OAuth service and checks the request as the
// service recorded it, the event the caller gets and the lines and counters left behind. Most
// tests put a scripted reply in place first, because it has to be there when the request arrives,
// and then compare the event in its text form, such as "token t1 9" or "error 3". The slot tests
// hold an exchange open with a silent reply while they stop it, queue behind it or replace it. The
// captcha fixtures build on PasswordGrant and change only the service's options, so they share its
// expected form and its record of POSTs.
TEST(FormEscape, DelimitersControlsAndHighBytes) {
    // Each pair is an input and its escaped form. A space becomes %20, not "+", and a multi-byte
    // character is escaped byte by byte, so the two bytes of é give %C3%A9. The fourth pair holds
    // the characters that pass unchanged, byte 0x7F among them.
    const std::pair<std::string, std::string> cases[] = {
        {"a+b&c=d", "a%2Bb%26c=d"},
        {"pa ss", "pa%20ss"},
        {"\xC3\xA9", "%C3%A9"},
        {"/@!$()~-._\x7f", "/@!$()~-._\x7f"},
        {std::string("\x01\x1f", 2), "%01%1F"},
        {" \"#%&'*+,:;<>?[]^`{|}", "%20%22%23%25%26%27%2A%2B%2C%3A%3B%3C%3E%3F%5B%5D%5E%60%7B%7C%7D"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(form_escape(in), out) << in;
}

// The inherited constructors let a derived fixture hand the service options of its own, as the
// captcha fixtures do.
class PasswordGrant : public account_fixture {
protected:
    using account_fixture::account_fixture;

    // The exact body expected for the account's password, compared byte for byte, so field order
    // counts. The password is written here already escaped: "pa ss+&=é" keeps its "=" as it is.
    // The client's id and secret, the key and the answer are appended unescaped, so the comparison
    // holds only for values that escaping leaves alone.
    std::string form(const std::string& key = std::string(),
                     const std::string& answer = std::string()) {
        std::string f = "grant_type=password&username=user1&password=pa%20ss%2B%26=%C3%A9"
                        "&client_id=" +
                        client_id + "&client_secret=" + client_secret;
        if (!key.empty())
            f += "&x_captcha_key=" + key + "&x_captcha_answer=" + answer;
        return f;
    }
    // The last check of a test: the log is closed.
    void expect_no_secret_in_the_log() {
        const std::string text = final_log_text();
        // The password is looked for both plain and escaped: a logged request body would hold
        // "pa%20ss" and slip past a search for the plain text. "grant_type" catches a logged form
        // whatever its values are.
        for (const std::string& secret :
             {service.account().password, std::string("pa%20ss"), service.account().token,
              client_secret, std::string("grant_type")})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    std::vector<Json::Value> posts() { return requests_to("POST", "/token"); }
};

TEST_F(PasswordGrant, TheFormHoldsItsFieldsInOrderEachEscaped) {
    // The form is built directly, with no request sent. The same parameters are reused and added
    // to from one expectation to the next.
    core_impl::auth_parameters p;
    p.username = "u+1";
    p.password = "p w";
    p.client_id = client_id;
    p.client_secret = client_secret;
    const std::string base = "grant_type=password&username=u%2B1&password=p%20w&client_id=" +
                             client_id + "&client_secret=" + client_secret;
    EXPECT_EQ(account().make_token_form(p, "", ""), base);
    // A device id brings the other two device fields with it: the name is sent even when empty,
    // and on_limit follows.
    EXPECT_EQ(account().make_token_form(p, "dev 1", ""),
              base + "&device_id=dev%201&device_name=&on_limit=error");
    p.captcha_answer = "a&b";
    EXPECT_EQ(account().make_token_form(p, "", ""), base); // an answer without a key
    // With a key present, the answer set above finally appears, after the key and with its "&"
    // escaped to %26, so that it cannot start a new field.
    p.captcha_key = "k 1";
    EXPECT_EQ(account().make_token_form(p, "", ""),
              base + "&x_captcha_key=k%201&x_captcha_answer=a%26b");
}

TEST_F(PasswordGrant, TheTokenPostAsSentAndItsToken) {
    EXPECT_EQ(token(), "token " + service.account().token + " 31536000");
    const auto seen = posts();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["origin"].asString(), "oauth");
    EXPECT_EQ(seen[0]["target"].asString(), "/token");
    EXPECT_EQ(seen[0]["body"].asString(), form());
    // The form goes without a type of its own.
    EXPECT_EQ(record_header(seen[0], "Content-Type"), "");
    // The length is that of the escaped form, where é counts as the six characters %C3%A9.
    EXPECT_EQ(record_header(seen[0], "Content-Length"), std::to_string(form().size()));
    EXPECT_EQ(record_header(seen[0], "Authorization"), "");
    EXPECT_NE(record_header(seen[0], "User-Agent"), "");
    EXPECT_EQ(activity->count("5049"), 1u);
    EXPECT_TRUE(has_line("Auth POST"));
    EXPECT_TRUE(has_line("Auth POST token OK"));
    // The slot is read under locked() once the event is in: a finished exchange has to leave it
    // free for the next request.
    locked([](core_impl& c) {
        EXPECT_FALSE(account_test_access::slot_busy(c));
        return 0;
    });
    // With a device identity the second activity is counted.
    core->set_device_identity("dev", "My PC");
    EXPECT_EQ(token(), "token " + service.account().token + " 31536000");
    // This is the second POST on the same core, hence index 1. Only the device fields are searched
    // for, since the rest of the form was compared above.
    EXPECT_NE(posts()[1]["body"].asString().find("&device_id=dev&device_name=My%20PC"
                                                 "&on_limit=error"),
              std::string::npos);
    EXPECT_EQ(activity->count("5050"), 1u);
    expect_no_secret_in_the_log();
}

TEST_F(PasswordGrant, RepliesAndTheirEvents) {
    struct row {
        const char* name;
        std::string reply; // scripted, none: the service's own answer
        // Matters only in the row without a scripted reply, where the service itself judges the
        // password; elsewhere the script decides.
        std::string password;
        std::string event;
        std::vector<std::string> lines;
        bool error_line = false; // an "Auth POST error: " line comes with it
    };
    const std::string tok = "token " + service.account().token + " 31536000";
    // Within the size a token reply may have, far deeper than any.
    const std::string deep = std::string(20000, '[') + std::string(20000, ']');
    // A 400 is "refused" whether or not its body is JSON, 503 gives error 1, and 401 and 500 give
    // error 3. The 401 row carries an access_token to show that the status is judged before the
    // body. A 200 without a readable token is error 3 too, while a token without an expiry still
    // succeeds and leaves the event's last part empty: "token t2 ".
    const std::vector<row> rows = {
        {"a wrong password", "", "nope", "refused",
         {"Auth POST error: invalid_grant, error_description: login or password is invalid",
          "Auth POST 400"},
         true},
        {"400 without JSON", R"({"status": 400, "body": "bad"})", "", "refused",
         {"Auth POST invalid response", "Auth POST 400"}},
        {"the tokens limit", R"({"status": 400, "body": "{\"error\": \"invalid_request\", \"error_description\": \"tokens limit exceeded\"}"})",
         "", "refused",
         {"Auth POST error: invalid_request, error_description: tokens limit exceeded"},
         true},
        {"401", R"({"status": 401, "body": "{\"access_token\": \"x\"}"})", "", "error 3",
         {"Auth POST 401"}},
        {"500", R"({"status": 500})", "", "error 3", {"Auth POST 500"}},
        {"503", R"({"status": 503})", "", "error 1",
         {"Auth POST 503 - Service temporary unavailable"}},
        {"a token wins over a captcha",
         R"({"body": "{\"access_token\": \"t1\", \"expires_in\": \"9\", \"x_captcha_url\": \"https://x/c\", \"x_captcha_key\": \"k\"}"})",
         "", "token t1 9", {"Auth POST token OK"}},
        {"no expiry", R"({"body": "{\"access_token\": \"t2\"}"})", "", "token t2 ", {}},
        {"a captcha URL without a key",
         R"({"status": 403, "body": "{\"x_captcha_url\": \"https://x/c\", \"x_captcha_key\": \"\"}"})",
         "", "error 3", {"Auth POST invalid response body"}},
        {"200 without JSON", R"({"body": "<html>"})", "", "error 3",
         {"Auth POST invalid response", "Auth POST invalid response body"}},
        {"a token beside arrays nested 20,000 deep",
         R"({"body": "{\"access_token\": \"t3\", \"deep\": )" + deep + R"(}"})", "", "error 3",
         {"Auth POST invalid response", "Auth POST invalid response body"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // With no script in place the service answers by its own rules, which the wrong-password
        // row needs.
        if (!r.reply.empty())
            service.script("POST", "/token", parse_json(r.reply));
        EXPECT_EQ(token(true, {}, {}, r.password), r.event);
        for (const auto& l : r.lines)
            EXPECT_TRUE(has_line(l)) << l;
    }
    // The counter runs over the whole table: eleven replies, one count.
    EXPECT_EQ(activity->count("5051"), 1u);
    // Only the two replies with both texts gave an error line.
    std::size_t error_lines = 0, expected = 0;
    // Adds one for each true flag, which makes 2 for this table.
    for (const auto& r : rows)
        expected += r.error_line;
    // A search with rfind limited to position 0 can match only at the start of the line, so this
    // counts lines with that prefix.
    for (const auto& l : final_log())
        error_lines += l.rfind("Auth POST error: ", 0) == 0;
    EXPECT_EQ(error_lines, expected);
}

TEST_F(PasswordGrant, NothingGoesToAnOriginThatIsNotHttps) {
    // The port belongs to a running test origin, so the empty request list below means that
    // nothing was sent, not that nobody was listening.
    configure({}, "http://127.0.0.1:" + std::to_string(service.port("pins")));
    EXPECT_EQ(token(), "error 3");
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(has_line("Auth POST refused: the OAuth server's origin is not https"));
}

TEST_F(PasswordGrant, WithoutAnOriginTheTokenIsAskedOfTheDiskServer) {
    // The nullopt after the handler leaves the OAuth origin out of this one request; the POST then
    // shows up at the storage origin.
    auth_events events;
    core->request_password_token(events.make(), std::nullopt, "user1", "x", client_id,
                                 client_secret, std::nullopt, std::nullopt, true);
    EXPECT_EQ(describe(events.wait()), "error 3"); // the storage knows no "/token"
    const auto seen = posts();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["origin"].asString(), "storage");
}

TEST_F(PasswordGrant, ARejectedCertificateRefreshesThePinsAndTriesOnce) {
    using velbox::test::tls_test_ca;
    // The pin is taken from the intermediate certificate, not the server's own, so a match
    // anywhere in the presented chain has to be enough.
    const auto key = tls_test_ca::spki_sha256(service.intermediate().cert);
    // Thirty-two bytes is the length of a SHA-256 digest: a well-formed pin that no certificate
    // here matches.
    const std::vector<unsigned char> unrelated(32, 7);
    // The pin service knows the key only when asked: the first POST is
    // refused at the handshake, the one after the refresh goes through.
    Json::Value pins;
    // The pin list is itself JSON, but a scripted reply's body is a string, so it is written out
    // as text first.
    pins["body"] = velbox::test::write_json(parse_json(
        "{\"pins-sha256\": [\"" + tls_test_ca::base64(key) + "\"]}"));
    Json::Value s;
    s["path"] = "/api/v1/desktop_pins";
    s["reply"] = pins;
    s["repeat"] = true;
    service.script(s);
    configure({unrelated});
    EXPECT_EQ(token(), "token " + service.account().token + " 31536000");
    EXPECT_TRUE(has_line("Auth POST trying to request more fingerprints and retry failed request"));
    // The log shows two attempts but the service records one POST: the first attempt ended in the
    // handshake, before any HTTP was sent.
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(final_count("Auth POST"), 2u);
}

TEST_F(PasswordGrant, ASecondRejectionEndsTheRequest) {
    // The pin service is given no script here, so the refresh brings no pin that fits and the
    // second attempt is rejected like the first.
    configure({std::vector<unsigned char>(32, 7)});
    EXPECT_EQ(token(), "error 0");
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(final_count("Auth POST"), 2u);
    // Exactly one refresh line, and two attempts above, show that the retry is not repeated when
    // it fails in turn.
    EXPECT_EQ(final_count("Auth POST trying to request more fingerprints and retry failed request"),
              1u);
}

// --- the slot ---

TEST_F(PasswordGrant, AStopWithNothingRunningReturnsAndDropsTheDeviceCodeLogin) {
    // A plain shared integer stands for the login, since only its ownership matters here.
    auto login = std::make_shared<int>(1);
    locked([&](core_impl& c) {
        account_test_access::set_device_code_login(c, login);
        return 0;
    });
    core->stop_auth_and_wait();
    EXPECT_FALSE(locked([](core_impl& c) { return account_test_access::has_device_code_login(c); }));
    // A count of 1 leaves the test as the only owner: the core has let go of its reference, not
    // just marked the login as ended.
    EXPECT_EQ(login.use_count(), 1);
}

TEST_F(PasswordGrant, AStopClosesThePostInFlight) {
    reply("POST", "/token", R"({"silence": true})");
    auth_events events;
    request_token(events);
    // The result is not used; the call is here to wait until the POST has arrived. Without it the
    // stop could come before there was anything to close.
    service.requests(1);
    core->stop_auth_and_wait();
    EXPECT_EQ(describe(events.wait()), "error 3");
    // The \a is part of the logged line, a BEL character standing before the parenthesis.
    EXPECT_TRUE(has_line_starting("Auth POST response error \a ("));
    locked([](core_impl& c) {
        EXPECT_FALSE(account_test_access::slot_busy(c));
        return 0;
    });
}

TEST_F(PasswordGrant, WaitersRunInTheirOrderWhenTheExchangeEnds) {
    reply("POST", "/token", R"({"silence": true})");
    auth_events events;
    request_token(events);
    service.requests(1);
    std::mutex m;
    std::vector<int> order;
    auto note = [&](int n) {
        // Captures the number by value, because n is gone once note() returns, and the mutex and
        // the vector by reference, so both have to outlive the waiters.
        return std::make_shared<std::function<void()>>([&, n] {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(n);
        });
    };
    // Both waiters are queued under one lock while the silent POST still holds the slot, so
    // neither can run between the two calls.
    locked([&](core_impl& c) {
        c.run_after_auth_request(note(1));
        c.run_after_auth_request(note(2));
        return 0;
    });
    EXPECT_EQ(describe(events.wait()), "error 3");
    // The vector is read straight after the event, which relies on both waiters having run by
    // then. The lock covers the read because they may have run on another thread.
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(PasswordGrant, ANewRequestEndsTheOneInFlight) {
    reply("POST", "/token", R"({"silence": true})");
    auth_events first, second;
    request_token(first);
    service.requests(1);
    // The silent reply was scripted for one request and is used up, so this one gets the service's
    // own answer. No stop comes between the two: the new request itself has to end the old one.
    request_token(second);
    EXPECT_EQ(describe(first.wait()), "error 3");
    EXPECT_EQ(describe(second.wait()), "token " + service.account().token + " 31536000");
    const auto seen = posts();
    ASSERT_EQ(seen.size(), 2u);
    // Different connection numbers show that the abandoned exchange's connection was not reused,
    // where a late answer could be taken for the new request's.
    EXPECT_NE(seen[0]["connection"].asInt(), seen[1]["connection"].asInt());
}

// --- the captcha ---

velbox::test::test_service_options captcha_options(const std::string& url = std::string(),
                                                   int status = 403) {
    // Starts from the usual account options and puts a captcha on the first account. Without a URL
    // the service supplies its own, the one Captcha::image_url() expects; the status is that of
    // the reply that asks for the captcha.
    auto o = account_service_options();
    Json::Value c;
    c["key"] = "k1";
    c["answer"] = "abc";
    c["status"] = status;
    if (!url.empty())
        c["url"] = url;
    // Encoded for the JSON options; the service sends the decoded text, so image events end in
    // "PNG bytes".
    c["image_base64"] = velbox::test::tls_test_ca::base64("PNG bytes");
    o.accounts[0].extra["captcha"] = c;
    return o;
}

class Captcha : public PasswordGrant {
protected:
    Captcha() : PasswordGrant(captcha_options()) {}
    // The path contains the key set in captcha_options(), so the two have to change together.
    std::string image_url() { return service.url("oauth", "/captcha/k1.png"); }
};

TEST_F(Captcha, ByUrlThenAnswered) {
    // The true asks for the captcha as a URL, which comes back to the caller without the image
    // being fetched.
    EXPECT_EQ(token(true), "captcha k1 " + image_url());
    EXPECT_TRUE(has_line("Auth POST captcha URL \"" + image_url() + "\""));
    EXPECT_EQ(token(true, "k1", "abc"), "token " + service.account().token + " 31536000");
    EXPECT_EQ(posts()[1]["body"].asString(), form("k1", "abc"));
    // The log line names the captcha's key but not the answer that was sent with it.
    EXPECT_TRUE(has_line("Auth POST, captcha_key=k1"));
    expect_no_secret_in_the_log();
}

TEST_F(Captcha, AsAnImage) {
    EXPECT_EQ(token(false), "image k1 image/png PNG bytes");
    // Asked for an image, the core fetches it itself between the POST's reply and the event. That
    // GET must carry neither the account's token nor a body.
    const auto gets = requests_to("GET", "/captcha/k1.png");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(record_header(gets[0], "Authorization"), "");
    EXPECT_EQ(gets[0]["body_length"].asInt(), 0);
    for (const char* l : {"Auth POST request captcha", "Auth captcha GET, captcha_key=k1",
                          "Auth captcha GET response OK"})
        EXPECT_TRUE(has_line(l)) << l;
    locked([](core_impl& c) {
        EXPECT_FALSE(account_test_access::slot_busy(c));
        return 0;
    });
}

TEST_F(Captcha, ImageReplies) {
    struct row {
        const char* name;
        std::string reply;
        std::string event;
        const char* line;
    };
    // An empty image is a failure even with a good status, the content type is found whatever the
    // case of its header's name, and 503 gives error 1 here as it does for the POST.
    const std::vector<row> rows = {
        {"empty", R"({"headers": {"Content-Type": "image/gif"}})", "error 3",
         "Auth captcha GET invalid response body"},
        {"a lower-case header", R"({"body": "G", "headers": {"content-type": "image/gif"}})",
         "image k1 image/gif G", "Auth captcha GET response OK"},
        {"unavailable", R"({"status": 503, "body": "x"})", "error 1",
         "Auth captcha GET 503 - Service temporary unavailable"},
        {"not found", R"({"status": 404, "body": "x"})", "error 3", "Auth captcha GET 404 - Not found"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Only the image is scripted; the POST before it gets the service's own captcha reply in
        // every row.
        service.script("GET", "/captcha/k1.png", parse_json(r.reply));
        EXPECT_EQ(token(false), r.event);
        EXPECT_TRUE(has_line(r.line)) << r.line;
    }
}

class PlainCaptcha : public PasswordGrant {
protected:
    // The captcha arrives with status 200 instead of 403 here, so it has to be recognised by the
    // reply's fields, not by its status.
    PlainCaptcha() : PasswordGrant(captcha_options("http://127.0.0.1:1/captcha/k1.png", 200)) {}
};

// The image carries no credentials: a plain http URL is asked like any
// other (here nobody answers, which is the request's failure).
TEST_F(PlainCaptcha, IsAskedLikeAnyOther) {
    EXPECT_EQ(token(false), "error 3");
    EXPECT_TRUE(has_line("Auth POST request captcha"));
    EXPECT_TRUE(has_line("Auth captcha GET, captcha_key=k1"));
    EXPECT_TRUE(has_line_starting("Auth captcha GET request error"));
    // Given as a URL it is the caller's to show.
    EXPECT_EQ(token(true), "captcha k1 http://127.0.0.1:1/captcha/k1.png");
}

// --- the facade ---

class token_listener : public velbox::test::core_facade::listener {
public:
    // A promise takes one value, so a listener serves one request; a second event would make
    // set_value throw.
    std::promise<std::string> result;
    void on_token(velbox::test::core_facade&, const std::string& token,
                  const std::string& expires) override {
        result.set_value("token " + token + " " + expires);
    }
    void on_captcha_image(velbox::test::core_facade&, const std::string& key,
                          const std::string& type, const std::vector<char>& image) override {
        result.set_value("image " + key + " " + type + " " + std::string(image.begin(), image.end()));
    }
    void on_auth_error(velbox::test::core_facade&, int type) override {
        result.set_value("error " + std::to_string(type));
    }
};

TEST_F(Captcha, TheFacadesTokenRequestRelaysTheImageWithItsContentType) {
    velbox::test::core_facade facade;
    core_settings s;
    s.ca_file = service.ca_file();
    s.pin_service_origin = service.url("pins");
    s.oauth_origin = service.url("oauth");
    s.tunnel_host.clear();
    s.client_id = client_id;
    s.client_secret = client_secret;
    facade.core()->set_core_settings(s);
    auto listener = boost::make_shared<token_listener>();
    // The future is taken before the listener is handed over, while no other thread can touch the
    // promise.
    auto result = listener->result.get_future();
    // The facade's request uses the core's OAuth server and application, and
    // asks for a captcha as an image.
    facade.request_token(service.account().login, service.account().password, listener);
    EXPECT_EQ(result.get(), "image k1 image/png PNG bytes");
    // Comes after result.get(), since a shutdown any earlier could end the request before its
    // image arrives.
    facade.core()->shutdown();
}

} // namespace
} // namespace velbox::core::detail::test
