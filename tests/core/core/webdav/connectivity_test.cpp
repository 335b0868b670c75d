// The connectivity test against real peers: the two plain-HTTP 204 probes of
// the local test service, tinyproxy as the fallback proxy's CONNECT tunnel,
// openssl s_server behind it, and the storage origin reached through it.
#include "tests/core/core/webdav/webdav_fixture.h"

#include "support/tinyproxy.h"

#include <algorithm>
#include <future>

namespace velbox::core::detail::test {
namespace {

using boost::system::error_code;

velbox::test::test_service_options probe_origins() {
    velbox::test::test_service_options o;
    o.origins = {{"probe", {}, true}, {"outside", {"probe"}, true}};
    return o;
}

class Connectivity : public webdav_fixture {
protected:
    // What became of one waiter of a test.
    struct outcome {
        std::atomic<int> retries{0}, give_ups{0};
        int total() const { return retries + give_ups; }
    };
    using outcome_ptr = std::shared_ptr<outcome>;

    Connectivity() {
        const auto epoch = clock.now();
        core->set_steady_clock([this, epoch] {
            return steady_time(
                std::chrono::microseconds((clock.now() - epoch).total_microseconds()));
        });
        configure();
    }

    void configure(const std::string& tunnel_host = "127.0.0.1",
                   const std::set<std::vector<unsigned char>>& pins = {}) {
        core_settings s;
        s.ca_file = service.ca_file();
        s.pin_service_origin = service.url("storage");
        s.service_probe_url = service_probe;
        s.outside_probe_url = probes.url("outside", "/generate_204");
        s.tunnel_host = tunnel_host;
        s.tunnel_port = proxy.port();
        s.pinned_keys = pins;
        core->set_core_settings(s);
    }
    // Scripts the replies of a probe origin, in order, the last one kept.
    void answer(const std::string& origin, const std::string& replies) {
        if (replies.empty())
            return;
        probes.script(velbox::test::parse_json(
            R"({"origin": ")" + origin + R"(", "repeat": true, "replies": )" + replies + "}"));
    }
    // Asks for a test, as a failed request does, and waits there when it runs.
    bool due(const outcome_ptr& o) {
        return locked([&](core_impl& c) {
            if (!c.internet_test_due())
                return false;
            c.add_internet_test_waiter([o] { ++o->retries; }, [o] { ++o->give_ups; });
            return true;
        });
    }
    outcome_ptr run_test() {
        auto o = std::make_shared<outcome>();
        EXPECT_TRUE(due(o));
        EXPECT_TRUE(velbox::test::eventually([&] { return o->total() != 0; }));
        return o;
    }
    bool on_fallback() {
        return locked([](core_impl& c) { return c.on_fallback_proxy(); });
    }
    // Back to direct connections with no test counted.
    void go_direct() {
        locked([](core_impl& c) {
            c.restart_internet_test();
            c.choose_connection("", "", 0, std::nullopt, std::nullopt);
            return 0;
        });
    }
    std::vector<std::string> test_lines() {
        std::vector<std::string> out;
        for (const auto& l : log())
            if (l.rfind("TEST inet", 0) == 0)
                out.push_back(l);
        return out;
    }
    // Waits for the lines the test logs and forgets them.
    std::vector<std::string> take_test_lines(std::size_t n) {
        velbox::test::eventually([&] { return test_lines().size() >= seen_lines + n; });
        auto all = test_lines();
        std::vector<std::string> out(all.begin() + std::min(seen_lines, all.size()), all.end());
        seen_lines = all.size();
        std::sort(out.begin(), out.end());
        return out;
    }
    std::size_t service_probes() {
        std::size_t n = 0;
        for (const auto& r : probes.requests())
            n += r["origin"].asString() == "probe";
        return n;
    }
    // One authorised GET over the core's current connection: the error and
    // the status.
    std::pair<error_code, std::int64_t> get(const std::string& url) {
        std::promise<std::pair<error_code, std::int64_t>> result;
        auto request = core_impl::generic_request_info::from_url("GET", url);
        locked([&](core_impl& c) {
            c.add_request_headers(request->headers, false, url);
            return 0;
        });
        core->send_generic_request(
            request, {},
            [&result](const error_code& ec, std::shared_ptr<core_impl::generic_response_info> r) {
                result.set_value({ec, r ? r->status : 0});
            });
        return result.get_future().get();
    }
    bool get_ok(const std::string& url) {
        const auto r = get(url);
        return !r.first && r.second == 200;
    }

    velbox::test::test_service probes{probe_origins()};
    velbox::test::open_tinyproxy proxy;
    std::string service_probe = probes.url("probe", "/generate_204");
    std::size_t seen_lines = 0;
};

const std::string unavailable = "TEST inet o error \a 503 - Service temporary unavailable";

TEST_F(Connectivity, DecisionFromTheProbeAnswers) {
    struct row {
        const char* name;
        std::string service, outside; // scripted replies; empty: 204
        bool switches;
        std::size_t service_probes;
        std::vector<std::string> lines; // besides "TEST inet", in any order
    };
    const std::vector<row> rows = {
        {"both answer", "", "", false, 1, {}},
        {"only the outside party, twice",
         R"([{"status": 503}])",
         "",
         true,
         2,
         {unavailable, unavailable}},
        {"the service answers when asked again",
         R"([{"status": 503}, {"status": 204}])",
         "",
         false,
         2,
         {unavailable}},
        {"only the service", "", R"([{"status": 500}])", false, 1, {"TEST inet g error \a 500"}},
        {"neither",
         R"([{"status": 503}])",
         R"([{"status": 404}])",
         false,
         1,
         {unavailable, "TEST inet g error \a 404 - Not found"}},
        {"the service's connection closes",
         R"([{"status": 200, "body": "0123456789", "cut_after": 2}])",
         "",
         true,
         2,
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        probes.reset();
        answer("probe", r.service);
        answer("outside", r.outside);
        auto o = run_test();
        EXPECT_EQ(o->retries, r.switches ? 1 : 0);
        EXPECT_EQ(o->give_ups, r.switches ? 0 : 1);
        EXPECT_EQ(on_fallback(), r.switches);
        EXPECT_EQ(locked([](core_impl& c) { return c.internet_test_counted(); }), !r.switches);
        EXPECT_EQ(service_probes(), r.service_probes);
        auto expected = r.lines;
        expected.push_back("TEST inet");
        std::sort(expected.begin(), expected.end());
        auto lines = take_test_lines(expected.size());
        if (r.name == std::string("the service's connection closes")) {
            // The cut body's error text is the stream's; only its form is fixed.
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[0], "TEST inet");
            for (int i : {1, 2})
                EXPECT_EQ(lines[i].rfind("TEST inet o error \a (\"", 0), 0u) << lines[i];
        } else {
            EXPECT_EQ(lines, expected);
        }
        if (r.switches) {
            // The good path: the storage origin through the tunnel.
            EXPECT_TRUE(get_ok(service.url("storage", "/?userinfo=all")));
            EXPECT_NE(proxy.log_text().find(std::to_string(service.port("storage"))),
                      std::string::npos)
                << proxy.log_text();
        }
        go_direct();
    }
}

TEST_F(Connectivity, OneTestEveryTwentySecondsAndNeverForAUsersProxy) {
    EXPECT_EQ(run_test()->give_ups, 1);
    const std::size_t sent = probes.requests().size();
    auto o = std::make_shared<outcome>();
    EXPECT_FALSE(due(o));
    clock.advance(seconds(19));
    EXPECT_FALSE(due(o));
    clock.advance(seconds(1));
    EXPECT_TRUE(due(o));
    EXPECT_TRUE(velbox::test::eventually([&] { return o->give_ups == 1; }));
    EXPECT_EQ(probes.requests(sent + 2).size(), sent + 2);
    // A proxy of the user's, and no fallback host at all: no test, no probe.
    go_direct();
    core->configure_connection("http", "localhost", proxy.port(), std::nullopt, std::nullopt);
    EXPECT_FALSE(due(o));
    go_direct();
    configure("");
    EXPECT_FALSE(due(o));
    locked([](core_impl& c) {
        EXPECT_FALSE(c.use_fallback_proxy());
        return 0;
    });
    EXPECT_FALSE(on_fallback());
    EXPECT_EQ(probes.requests().size(), sent + 2);
}

TEST_F(Connectivity, TheFallbackHoldsForFiveMinutesUnlessTheTestLeavesIt) {
    answer("probe", R"([{"status": 503}])");
    EXPECT_EQ(run_test()->retries, 1);
    core->configure_connection("", "", 0, std::nullopt, std::nullopt);
    EXPECT_TRUE(on_fallback());
    clock.advance(seconds(299));
    core->configure_connection("", "", 0, std::nullopt, std::nullopt);
    EXPECT_TRUE(on_fallback());
    clock.advance(seconds(1));
    core->configure_connection("", "", 0, std::nullopt, std::nullopt);
    EXPECT_FALSE(on_fallback());
    // Once more on it; a failure through it goes back at once.
    EXPECT_EQ(run_test()->retries, 1);
    EXPECT_TRUE(on_fallback());
    locked([](core_impl& c) {
        c.restart_internet_test();
        return 0;
    });
    EXPECT_FALSE(on_fallback());
    EXPECT_TRUE(get_ok(service.url("storage", "/?userinfo=all")));
}

TEST_F(Connectivity, TheTunnelledTlsIsCheckedAsADirectOne) {
    using velbox::test::tls_test_ca;
    tls_test_ca stranger;
    const auto stranger_root = stranger.root();
    const auto unknown_leaf =
        stranger.leaf("localhost", {"localhost", "IP:127.0.0.1"}, stranger_root);
    const auto other_host =
        service.ca().leaf("other.example", {"other.example"}, service.intermediate());
    const auto good =
        service.ca().leaf("localhost", {"localhost", "IP:127.0.0.1"}, service.intermediate());
    struct row {
        const char* name;
        const tls_test_ca::issued* leaf;
        const tls_test_ca::issued* issuer;
        bool pinned_elsewhere;
        bool ok;
    };
    const std::vector<row> rows = {
        {"a chain of the trusted root", &good, &service.intermediate(), false, true},
        {"a root the core does not trust", &unknown_leaf, &stranger_root, false, false},
        {"another host's name", &other_host, &service.intermediate(), false, false},
        {"a key outside the pins", &good, &service.intermediate(), true, false},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string chain = root_.path() + "/chain" + std::to_string(n) + ".pem";
        const std::string key = root_.path() + "/key" + std::to_string(n++) + ".pem";
        tls_test_ca::write_cert(chain, {r.leaf, r.issuer});
        tls_test_ca::write_key(key, *r.leaf);
        velbox::test::openssl_tls_server peer(chain, key);
        std::set<std::vector<unsigned char>> pins;
        if (r.pinned_elsewhere)
            pins.insert(std::vector<unsigned char>(32, 7));
        configure("127.0.0.1", pins);
        const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
        EXPECT_EQ(get_ok(url), r.ok) << "direct";
        ASSERT_TRUE(locked([](core_impl& c) { return c.use_fallback_proxy(); }));
        EXPECT_EQ(get_ok(url), r.ok) << "through the tunnel";
        EXPECT_NE(proxy.log_text().find(std::to_string(peer.port())), std::string::npos)
            << proxy.log_text();
        go_direct();
    }
}

TEST_F(Connectivity, AStopClosesTheProbesAndWaitsForThem) {
    answer("probe", R"([{"silence": true}])");
    auto o = std::make_shared<outcome>();
    ASSERT_TRUE(due(o));
    probes.requests(2);
    core->stop_connection_tests_and_wait();
    EXPECT_TRUE(velbox::test::eventually([&] { return o->give_ups == 1; }));
    EXPECT_EQ(o->retries, 0);
    EXPECT_FALSE(on_fallback());
    EXPECT_FALSE(due(o));
}

} // namespace
} // namespace velbox::core::detail::test
