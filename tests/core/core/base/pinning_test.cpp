/*
 * Runs TLS handshakes against a test service to check which certificate chains a core with pinned
 * keys admits, and how it fetches more pins after it meets an unknown key. The fixture starts one
 * origin per chain; pin() sets the keys, answer_pins() scripts the pin service's reply,
 * handshake() reports the outcome, and pin_requests() and the log show what went on behind it.
 * Fetched pins arrive asynchronously, so the tests poll with eventually or wait on a posted_call
 * before they look. The last test checks pin decoding and hex output without a network.
 */
#include "net_fixture.h"

namespace velbox::core::detail::test {
namespace {

using velbox::test::eventually;
using velbox::test::parse_json;
using velbox::test::record_header;
using velbox::test::service_origin;
using velbox::test::test_service_options;
using velbox::test::tls_test_ca;

test_service_options chains() {
    using kind = service_origin::leaf_kind;
    test_service_options o;
    // The expired and wrong-host leaves carry an organisation that would pass, so their rejection
    // has to come from OpenSSL's own checks. "storage" has no organisation, while "tech" and "foo"
    // have Orvenna inside a longer name.
    o.origins = {
        {"storage", {"disk"}},
        {"orvenna", {"disk"}, false, kind::good, "Orvenna LLC"},
        {"tech", {"disk"}, false, kind::good, "OrvennaTech"},
        {"foo", {"disk"}, false, kind::good, "Foo-Orvenna"},
        {"expired", {"disk"}, false, kind::expired, "Orvenna LLC"},
        {"wronghost", {"disk"}, false, kind::wrong_host, "Orvenna LLC"},
        {"pins", {"pins"}, true},
        {"rest"},
    };
    return o;
}

pin_fingerprint bytes_of(const std::string& s) {
    return pin_fingerprint(s.begin(), s.end());
}

class PinningTest : public net_fixture {
protected:
    PinningTest() : net_fixture(chains()) {}

    // Pins the given keys (none: the narrowing is off); the pin service is
    // the plain origin, so that its own answer needs no pin.
    void pin(std::set<pin_fingerprint> keys) {
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("pins");
        s.pinned_keys = std::move(keys);
        core->set_core_settings(s);
    }
    pin_fingerprint intermediate() const {
        return bytes_of(tls_test_ca::spki_sha256(service.intermediate().cert));
    }
    // Has the 32-byte length of a SHA-256 digest but matches no key in the test chains, so pinning
    // is on while a good chain still counts as unknown.
    pin_fingerprint unrelated() const { return pin_fingerprint(32, 7); }

    bool handshake(const std::string& origin) {
        // True needs the whole exchange to end in a 200, so a connection error and an HTTP error
        // both read as a refused handshake.
        exchange x = run_and_close(service.url(origin, "/?userinfo=all"));
        return !x.ec && x.status == 200;
    }
    Json::Value pin_requests() {
        Json::Value out = Json::arrayValue;
        // The service also records the requests of admitted handshakes, so the path picks out the
        // pin queries.
        for (const auto& r : service.requests())
            if (r["path"].asString() == "/api/v1/desktop_pins")
                out.append(r);
        return out;
    }
    void answer_pins(const std::vector<pin_fingerprint>& pins, int delay_ms = 0) {
        Json::Value body;
        // Made an array before the loop, so that an empty pin list goes out as [] and not as null.
        body["pins-sha256"] = Json::arrayValue;
        for (const auto& p : pins)
            body["pins-sha256"].append(tls_test_ca::base64(std::string(p.begin(), p.end())));
        Json::Value reply;
        reply["body"] = velbox::test::write_json(body);
        reply["delay_ms"] = delay_ms;
        Json::Value s;
        s["path"] = "/api/v1/desktop_pins";
        s["reply"] = reply;
        // Keeps the script in place after its first use; ManyRejectionsOneRequestAndWaiters needs
        // the same reply twice.
        s["repeat"] = true;
        service.script(s);
    }
    std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        // The search resumes one character after the last hit, so overlapping matches would count
        // separately: "aa" is found twice in "aaa".
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

TEST_F(PinningTest, DecisionOnRealChains) {
    // No pin configured: OpenSSL's chain and host-name checks decide alone.
    EXPECT_TRUE(handshake("storage"));
    EXPECT_FALSE(handshake("expired"));
    EXPECT_FALSE(handshake("wronghost"));
    EXPECT_NE(log_text().find("CERT no certificate pins configured"), std::string::npos);

    // A pinned key alone doesn't admit a chain. "storage" passed above without pins and fails now
    // for want of an organisation; "Foo-Orvenna" passes, while "OrvennaTech", where the word runs
    // on, doesn't.
    pin({intermediate()});
    struct row {
        std::string origin;
        bool admitted;
    } rows[] = {
        {"orvenna", true},  {"foo", true},
        {"tech", false},    {"storage", false}, // no organisation
        {"expired", false}, {"wronghost", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(handshake(r.origin), r.admitted) << r.origin;
    // Neither the organisation test nor OpenSSL's rejections ask the pin
    // service about an unknown key; the first rejection asks once.
    const std::string log = log_text();
    EXPECT_EQ(log.find("because of unknown fingerprint"), std::string::npos) << log;
    EXPECT_NE(log.find("CERT Depth: 0, Err: 10"), std::string::npos) << log; // expired
    EXPECT_NE(log.find("CERT Depth: 0, Err: 64"), std::string::npos) << log; // host mismatch
}

TEST_F(PinningTest, OpenSSLRejectionsWinOverPinsAndAskNothing) {
    pin({intermediate()});
    EXPECT_FALSE(handshake("expired"));
    EXPECT_FALSE(handshake("wronghost"));
    EXPECT_EQ(pin_requests().size(), 0u);
}

TEST_F(PinningTest, LearnedPinsAdmitTheNextHandshake) {
    pin({unrelated()});
    answer_pins({intermediate()});
    // The refused handshake doesn't wait for the fetch it starts. The pin arrives later, hence the
    // poll before the second attempt.
    EXPECT_FALSE(handshake("orvenna"));
    ASSERT_TRUE(eventually([this] { return core->learned_pins().count(intermediate()) == 1; }));
    EXPECT_TRUE(handshake("orvenna"));

    const Json::Value seen = pin_requests();
    // Still one request: the second handshake found its key among the learned pins and had no
    // reason to ask.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"].asString(), "GET");
    EXPECT_EQ(seen[0]["target"].asString(),
              "/api/v1/desktop_pins?app_id=disk&app_platform=cli&app_version=&os_version=x");
    // The pin query goes out without the account's token. Below, rfind with position 0 is a test
    // for a prefix.
    EXPECT_EQ(record_header(seen[0], "Authorization"), "");
    EXPECT_EQ(record_header(seen[0], "User-Agent").rfind("Velbox {", 0), 0u);
    const std::string log = log_text();
    const std::string hex = fingerprint_hex(intermediate());
    EXPECT_NE(log.find("FINGERPRINT requesting certificates information from server because of "
                       "unknown fingerprint: " +
                       hex),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("FINGERPRINT new fingerprint added: " + hex), std::string::npos);
    EXPECT_NE(log.find("FINGERPRINT previously unknown fingerprint " + hex + " found"),
              std::string::npos);
    EXPECT_NE(log.find("CERT Depth: 1, Err: 0, SNum: "), std::string::npos);
}

TEST_F(PinningTest, ManyRejectionsOneRequestAndWaiters) {
    pin({unrelated()});
    // The 4 s delay keeps the first pin request open while the ten rejections happen, so they
    // share it instead of sending one each.
    answer_pins({}, 4000);
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(handshake("orvenna"));
    posted_call waited;
    core->wait_for_pins([&waited] { waited.signal(); }); // forces a second request
    waited.wait();
    // One line at depth 1 for each of the ten refused handshakes.
    EXPECT_EQ(count(log_text(), "CERT Depth: 1"), 10u);
    ASSERT_TRUE(eventually([this] { return pin_requests().size() == 2; }));
}

TEST_F(PinningTest, ARefreshTooSoonIsDeferred) {
    pin({unrelated()});
    set_timers([](core_timers& t) {
        // With equal bounds the spacing is exactly 301 s, so the test can stop one second short of
        // it.
        t.pin_spacing_min = boost::posix_time::seconds(301);
        t.pin_spacing_max = boost::posix_time::seconds(301);
    });
    answer_pins({});
    posted_call first;
    core->wait_for_pins([&first] { first.signal(); });
    first.wait();
    ASSERT_EQ(pin_requests().size(), 1u);
    // 300 s later a rejection waits until 301 s after the last request.
    clock.advance(std::chrono::seconds(300));
    EXPECT_FALSE(handshake("orvenna"));
    // 300 of the 301 s have passed, so nothing is sent yet. The clock isn't advanced again; the
    // last second passes while eventually polls.
    EXPECT_EQ(pin_requests().size(), 1u);
    EXPECT_TRUE(eventually([this] { return pin_requests().size() == 2; }));
}

TEST_F(PinningTest, MalformedRepliesChangeNothingAndStillRunWaiters) {
    pin({intermediate()});
    // A reply nested far deeper than any real one is refused, not recursed into.
    const std::string deep =
        R"({"pins-sha256": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    const std::string bodies[] = {"not json", R"({"pins-sha256": ["@@@@"]})", "{}",
                                  R"({"blacklist": ["AAAA"], "other": 1})", deep};
    for (const std::string& body : bodies) {
        service.reset();
        Json::Value reply;
        reply["body"] = body;
        service.script("GET", "/api/v1/desktop_pins", reply);
        posted_call waited;
        // The waiter has to be called after a bad reply too, or waited.wait() would hang. It
        // captures a local by reference, so the wait must also come before the end of the loop
        // body.
        core->wait_for_pins([&waited] { waited.signal(); });
        waited.wait();
        // The message is cut to 40 characters because the nested body is about 200,000 long.
        EXPECT_TRUE(core->learned_pins().empty()) << body.substr(0, 40);
    }
    const std::string log = log_text();
    // The log adds up over all five bodies. Text that isn't JSON, the undecodable pin and the deep
    // nesting are errors; valid JSON without a pin list is passed over quietly.
    EXPECT_EQ(count(log, "FINGERPRINT error on parsing json data: "), 3u) << log;
    // A built-in pin repeated by the service is not learned again.
    answer_pins({intermediate()});
    posted_call waited;
    core->wait_for_pins([&waited] { waited.signal(); });
    waited.wait();
    EXPECT_TRUE(core->learned_pins().empty());
}

TEST(PinDecoding, Table) {
    const std::string digest(32, '\x5a');
    // 32 bytes are ten groups of three and two left over, so eleven groups of four characters, the
    // last one padded.
    const std::string one_pad = tls_test_ca::base64(digest); // 44 characters, one "="
    ASSERT_EQ(one_pad.size(), 44u);
    // The returned set is a temporary that lives to the end of this statement, so its element must
    // be used here and not kept by reference.
    EXPECT_EQ(*decode_pin_list({one_pad}).begin(), bytes_of(digest));
    const std::string longer = tls_test_ca::base64(std::string(40, 'x'));
    // 40 decoded bytes are cut to the 32 of a SHA-256 digest.
    EXPECT_EQ(decode_pin_list({longer}).begin()->size(), 32u);
    // The leading space is skipped, and the four characters after it give three bytes. A short
    // result is kept, not rejected.
    EXPECT_EQ(decode_pin_list({" QUJD"}).begin()->size(), 3u);
    EXPECT_EQ(decode_pin_list({one_pad, one_pad}).size(), 1u);
    // More "=" than decoded bytes drops what there is, no more.
    EXPECT_TRUE(decode_pin_list({"===="}).begin()->empty());
    // Five characters are no whole number of groups of four; the next line has a character outside
    // the base64 alphabet.
    EXPECT_THROW(decode_pin_list({"QUJDR"}), std::invalid_argument);
    EXPECT_THROW(decode_pin_list({"QU*D"}), std::invalid_argument);

    const unsigned char bytes[] = {0x0a, 0xbc, 0xff};
    EXPECT_EQ(fingerprint_hex(bytes, 3), "0a:bc:ff");
    EXPECT_EQ(fingerprint_hex(nullptr, 0), "");
}

} // namespace
} // namespace velbox::core::detail::test
