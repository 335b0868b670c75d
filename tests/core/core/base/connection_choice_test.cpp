/*
 * Checks which way requests leave the core after a connection has been chosen: through a proxy,
 * through the fallback tunnel or directly. The tests start real proxy servers or name a port with
 * no server behind it, choose a connection, send a request to the local service and judge the
 * route by the outcome. The hold-down tests also depend on the fixture's clock and on the order of
 * tunnel switch, new choice and request. The last test sends nothing and compares the activity
 * codes reported for the current choice.
 */
#include "net_fixture.h"
#include "support/proxy_servers.h"

namespace velbox::core::detail::test {
namespace {

using velbox::test::service_origin;
using velbox::test::test_service_options;

// The "plain" origin is there for the forward proxy case, where the request goes to the proxy
// itself instead of through a tunnel.
test_service_options with_plain() {
    test_service_options o;
    o.origins = {{"storage"}, {"plain", {"disk"}, true}, {"rest"}};
    return o;
}

// Keeps the codes in the order they arrive and marks those reported with once unset by a trailing
// "!". The mutex covers writing only, so a test reads the list after the reporting call has
// returned.
class recording_logger : public activity_logger_impl {
public:
    void stop() override {}
    void add_activity(const std::string& code, bool once) override {
        std::lock_guard<std::mutex> l(mutex);
        codes.push_back(code + (once ? "" : "!"));
    }
    void add_activity_values(const std::string&, const std::vector<std::string>&) override {}
    void add_activity_count(const std::string&, std::uint64_t) override {}
    std::mutex mutex;
    std::vector<std::string> codes;
};

class ConnectionChoiceTest : public net_fixture {
protected:
    ConnectionChoiceTest() : net_fixture(with_plain()) {}

    // Calls configure_connection() without the core mutex, whereas the tests hold it around
    // choose_connection().
    void choose(const std::string& kind, std::uint16_t port,
                std::optional<std::string> user = std::nullopt,
                std::optional<std::string> password = std::nullopt) {
        core->configure_connection(kind, "127.0.0.1", port, user, password);
    }
    // Any transport error becomes -1, a value no HTTP status can have, so a dead proxy and a real
    // reply can't be confused.
    std::int64_t status_of(const std::string& url) {
        exchange x = run_and_close(url);
        return x.ec ? -1 : x.status;
    }
    const std::string user = "vbuser", password = "vb-secret";
};

// The kind is matched without regard to case, as the mixed spellings show. Each block's proxy
// lives only until the block ends, so the next choice can't be served by the previous server.
TEST_F(ConnectionChoiceTest, EachProxyKindEndToEnd) {
    const std::string https = service.url("storage", "/?userinfo=all");
    {
        velbox::test::tinyproxy_server proxy(user, password);
        choose("HTTPS", proxy.port(), user, password);
        EXPECT_EQ(status_of(https), 200);
        // Without credentials the tunnel is refused.
        choose("connect", proxy.port());
        EXPECT_NE(status_of(https), 200);
        // A plain forward proxy object carries no credentials of its own.
        choose("HTTP", proxy.port(), user, password);
        // 407 is the proxy's own demand for credentials, so this request does not reach the
        // service.
        EXPECT_EQ(status_of(service.url("plain", "/?userinfo=all")), 407);
    }
    {
        velbox::test::squid_server proxy(user, password);
        choose("Connect", proxy.port(), user, password);
        EXPECT_EQ(status_of(https), 200);
    }
    {
        velbox::test::dante_server socks(false);
        choose("socks5", socks.port());
        EXPECT_EQ(status_of(https), 200);
        choose("SOCKS4", socks.port());
        EXPECT_EQ(status_of(https), 200);
    }
    // An unknown kind is a direct connection.
    choose("ftp", 1);
    EXPECT_EQ(status_of(https), 200);
    // Five requests got through: by HTTPS, Connect, SOCKS5, SOCKS4 and the direct connection. The
    // refused ones are not among them.
    const Json::Value seen = service.requests(5);
    EXPECT_GE(seen.size(), 5u);
}

// No server is started on the chosen port, so a request through the proxy must fail. The second
// one differs only in bypass_proxy, and its success shows that it went around the proxy.
TEST_F(ConnectionChoiceTest, BypassUsesTheDirectConnection) {
    const std::uint16_t dead = velbox::test::proxy_free_port();
    choose("https", dead);
    auto request = core_impl::generic_request_info::from_url("GET", service.url("storage", "/x"));
    auto send = [this](std::shared_ptr<core_impl::generic_request_info> r) {
        boost::system::error_code result;
        posted_call done;
        // The callback writes to locals by reference; that holds because the wait below keeps them
        // alive until it has run.
        core->send_generic_request(r, {},
                                   [&](const boost::system::error_code& ec,
                                       std::shared_ptr<core_impl::generic_response_info>) {
                                       result = ec;
                                       done.signal();
                                   });
        done.wait();
        return result;
    };
    EXPECT_TRUE(send(request));
    request = core_impl::generic_request_info::from_url("GET", service.url("storage", "/x"));
    request->bypass_proxy = true;
    EXPECT_FALSE(send(request));
}

// The hold-down lasts 300 seconds. At 299 a direct choice has no effect and the request still
// fails at the dead tunnel port; one second later the same choice is accepted.
TEST_F(ConnectionChoiceTest, HoldDownAfterTheTunnelSwitch) {
    {
        auto l = lock();
        core->choose_connection("https", "127.0.0.1", velbox::test::proxy_free_port(), std::nullopt,
                                std::nullopt);
        core->note_tunnel_switch();
    }
    clock.advance(std::chrono::seconds(299));
    choose("", 0);
    EXPECT_EQ(status_of(service.url("storage", "/?userinfo=all")), -1); // still the tunnel
    clock.advance(std::chrono::seconds(1));
    // The choice is made again, so the test does not rely on the earlier one being remembered.
    choose("", 0);
    EXPECT_EQ(status_of(service.url("storage", "/?userinfo=all")), 200);
}

// Stopping the work while on the fallback tunnel forgets the switch: the next
// choice of a direct connection goes through at once.
TEST_F(ConnectionChoiceTest, StoppingTheWorkEndsTheHoldDown) {
    core_settings s;
    s.ca_file = service.ca_file();
    s.pin_service_origin = service.url("storage");
    s.tunnel_host = "127.0.0.1";
    core->set_core_settings(s);
    {
        auto l = lock();
        core->choose_connection("https", "127.0.0.1", velbox::test::proxy_free_port(), std::nullopt,
                                std::nullopt);
        core->note_tunnel_switch();
    }
    // The clock is not advanced in this test, so only the stop can have ended the hold-down.
    core->stop_work_and_wait();
    {
        auto l = lock();
        // Set by hand so that the core counts as able to work again after the stop.
        access::status(*core) = 1;
    }
    choose("", 0);
    EXPECT_EQ(status_of(service.url("storage", "/?userinfo=all")), 200);
}

// The tunnel host is given in two spellings, and the connection must still be reported as the
// tunnel. Once a direct connection is chosen, only the code set for the push connection is left.
TEST_F(ConnectionChoiceTest, ActivityCodes) {
    auto logger = std::make_shared<recording_logger>();
    core_settings s;
    s.tunnel_host = "Tunnel.Example";
    core->set_core_settings(s);
    {
        auto l = lock();
        core->choose_connection("CONNECT", "tunnel.example", 443, std::nullopt, std::nullopt);
    }
    core_test_access::push_connect_code(*core) = 5040;
    core_test_access::set_activity_logger(*core, logger);
    core_test_access::report_proxy_activity(*core);
    // The order counts, and the missing "!" shows that each code was reported with once set.
    EXPECT_EQ(logger->codes, (std::vector<std::string>{"5040", "5042", "5054", "5046"}));
    logger->codes.clear();
    choose("", 0);
    core_test_access::report_proxy_activity(*core);
    EXPECT_EQ(logger->codes, (std::vector<std::string>{"5040"}));
}

} // namespace
} // namespace velbox::core::detail::test
