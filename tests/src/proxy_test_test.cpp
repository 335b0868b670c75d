#include "src/proxy_test.h"

#include "src/system_proxy.h"

#include "daemon_fixture.h"
#include "support/proxy_servers.h"

#include <gtest/gtest.h>

namespace velbox {
namespace {

class ClientChecks : public test::daemon_fixture {
protected:
    // No proxy named by the environment, for this test.
    void clear_proxy_environment() {
        for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                              "all_proxy", "ALL_PROXY", "socks_proxy", "SOCKS_PROXY"})
            env(v, std::nullopt);
    }
};

TEST_F(ClientChecks, NoProxyIsNeverReachable) {
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(test_proxy_connection("no", "", 0, "", ""));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(ClientChecks, AutoWithoutASystemProxyNeedsNoTest) {
    clear_proxy_environment();
    std::string scheme, host, login, password;
    std::uint64_t port = 0;
    if (get_system_proxy(scheme, host, port, login, password))
        GTEST_SKIP() << "this machine names a proxy of its own";
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(test_proxy_connection("auto", "", 0, "", ""));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "System proxy settings not found. ");
}

TEST_F(ClientChecks, AFoundSystemProxyIsNamedWithoutItsPassword) {
    clear_proxy_environment();
    // Nothing listens on the discard port: the test itself fails.
    const struct {
        const char* variable;
        const char* printed;
    } cases[] = {
        {"https://u:s3cret@127.0.0.1:9", "Using system proxy settings: https://u:********@127.0.0.1:9."},
        {"https://127.0.0.1:9", "Using system proxy settings: https://127.0.0.1:9."},
    };
    for (const auto& c : cases) {
        env("HTTPS_PROXY", std::string(c.variable));
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(test_proxy_connection("auto", "", 0, "", "")) << c.variable;
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(out.find("s3cret"), std::string::npos);
    }
}

// The connection test through each kind of proxy server, with and without
// the credentials it wants; the service's answer is what passes.
TEST_F(ClientChecks, TheServiceAnswersThroughEachKindOfProxy) {
    const std::string user = "vbuser", password = "vb-proxy-secret";
    test::tinyproxy_server tiny(user, password);
    test::squid_server squid(user, password);
    test::dante_server socks(false);
    const struct {
        const char* name;
        const char* scheme;
        std::uint16_t port;
        std::string login, password;
        bool reachable;
    } cases[] = {
        {"tinyproxy", "https", tiny.port(), user, password, true},
        {"tinyproxy, wrong password", "https", tiny.port(), user, "wrong", false},
        {"squid", "https", squid.port(), user, password, true},
        {"squid, no login", "https", squid.port(), "", "", false},
        {"danted socks5", "socks5", socks.port(), "", "", true},
        {"danted socks4", "socks4", socks.port(), "", "", true},
        {"nothing listening", "https", test::proxy_free_port(), "", "", false},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(test_proxy_connection(c.scheme, "127.0.0.1", c.port, c.login, c.password),
                  c.reachable)
            << c.name;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    }
}

TEST_F(ClientChecks, ASocks5LoginIsCheckedByTheProxy) {
    if (!test::running_as_root())
        GTEST_SKIP() << "needs root for a throw-away system account";
    const std::string user = "vbsocks", password = "vb-socks-secret";
    test::temporary_account account(user, password);
    test::dante_server socks(true);
    EXPECT_TRUE(test_proxy_connection("socks5", "127.0.0.1", socks.port(), user, password));
    EXPECT_FALSE(test_proxy_connection("socks5", "127.0.0.1", socks.port(), user, "wrong"));
}

// A system proxy with a login: the test goes through it and the printed line
// hides the password.
TEST_F(ClientChecks, ASystemProxyWithALoginIsUsedAndItsPasswordMasked) {
    clear_proxy_environment();
    const std::string user = "vbuser", password = "vb-proxy-secret";
    test::tinyproxy_server tiny(user, password);
    const std::string port = std::to_string(tiny.port());
    env("HTTPS_PROXY", "https://" + user + ":" + password + "@127.0.0.1:" + port);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(test_proxy_connection("auto", "", 0, "", ""));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Using system proxy settings: https://vbuser:********@127.0.0.1:" + port + ".");
    EXPECT_NE(tiny.log_text().find("CONNECT"), std::string::npos) << tiny.log_text();
}

TEST_F(ClientChecks, TheAccountsUidDecidesTheOwnerCheck) {
    // The account's uid comes from the service's user information.
    ASSERT_EQ(utils::get_uid_from_token(opts_), service_.account().uid);
    ASSERT_FALSE(service_.account().uid.empty());
    test::spit(meta("~uid"), "someone-else");
    EXPECT_FALSE(opts_.sync_dir_owner_matches());
    test::spit(meta("~uid"), service_.account().uid);
    EXPECT_TRUE(opts_.sync_dir_owner_matches());
}

} // namespace
} // namespace velbox
