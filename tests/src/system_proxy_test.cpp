#include "src/system_proxy.h"

#include "leaf_test_util.h"
#include "support/private_mounts.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <tuple>

namespace velbox {
namespace {

using test::scoped_env;
using test::spit;
using test::tool_output;

struct proxy {
    std::string scheme, host;
    std::uint64_t port = 0;
    std::string login, password;
    bool operator==(const proxy& o) const {
        return std::tie(scheme, host, port, login, password) ==
               std::tie(o.scheme, o.host, o.port, o.login, o.password);
    }
};

std::ostream& operator<<(std::ostream& out, const proxy& p) {
    return out << "{" << p.scheme << ", " << p.host << ", " << p.port << ", " << p.login << ", "
               << p.password << "}";
}

const char* const proxy_variables[] = {"http_proxy",   "HTTP_PROXY",   "https_proxy", "HTTPS_PROXY",
                                       "socks_proxy",  "SOCKS_PROXY",  "socks4_proxy",
                                       "SOCKS4_PROXY", "socks5_proxy", "SOCKS5_PROXY",
                                       "all_proxy",    "ALL_PROXY",    "no_proxy"};

// A home of its own and no proxy in the environment; the system sources are
// emptied where a case needs it.
class SystemProxy : public test::scratch_home {
protected:
    void SetUp() override {
        scratch_home::SetUp();
        for (const char* v : proxy_variables) {
            cleared_.emplace_back(std::make_unique<scoped_env>(v, std::nullopt));
        }
    }
    void TearDown() override {
        cleared_.clear();
        scratch_home::TearDown();
    }

    // An /etc of this process's own without apt.conf, and no libproxy to load.
    bool private_system() {
        if (!mounts_.usable()) {
            return false;
        }
        // Nothing is removed unless it is this process's own /etc.
        const std::string failed = mounts_.overlay("/etc");
        if (!failed.empty()) {
            ADD_FAILURE() << failed;
            return false;
        }
        std::filesystem::remove("/etc/apt/apt.conf");
        return true;
    }
    void hide_libproxy() {
        const std::string dir = "/usr/lib/x86_64-linux-gnu";
        ASSERT_EQ(mounts_.overlay(dir), "");
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            if (e.path().filename().string().rfind("libproxy.so", 0) == 0) {
                std::filesystem::remove(e.path());
            }
        }
    }
    void set_env(const char* name, const std::string& value) {
        cleared_.emplace_back(std::make_unique<scoped_env>(name, value));
    }
    void dconf_write(const std::string& assignments) {
        // dconf's writer is a D-Bus service: a session bus of the test's own.
        ASSERT_EQ(tool_output("dbus-run-session -- sh -c '" + assignments +
                              "' >/dev/null 2>&1; echo $?"),
                  "0");
    }

    static proxy found(bool (*source)(std::string&, std::string&, std::uint64_t&, std::string&,
                                      std::string&),
                       bool expected = true) {
        proxy p;
        EXPECT_EQ(source(p.scheme, p.host, p.port, p.login, p.password), expected);
        return p;
    }
    static proxy system(bool expected = true) { return found(&get_system_proxy, expected); }

    test::private_mounts mounts_;
    std::vector<std::unique_ptr<scoped_env>> cleared_;
};

TEST(ParseProxyUrl, Forms) {
    const struct {
        const char* url;
        proxy p;
    } cases[] = {
        {"http://user:pw@proxy.example:8080/path", {"http", "proxy.example", 8080, "user", "pw"}},
        {"socks5://10.0.0.1:1080", {"socks5", "10.0.0.1", 1080, "", ""}},
        {"proxy:3128", {"", "proxy", 3128, "", ""}},
        {"proxy", {"", "proxy", 0, "", ""}},
        {"http://proxy 8080", {"http", "proxy", 8080, "", ""}}, // KDE's form
        {"proxy:0", {"", "proxy", 3128, "", ""}},
        {"proxy:70000", {"", "proxy", 3128, "", ""}},
        {"proxy:", {"", "proxy", 3128, "", ""}},
        {"proxy:80abc", {"", "proxy", 80, "", ""}},
        {"u@@proxy:81", {"", "proxy", 81, "u", ""}},
        {"a://b://c:9", {"a", "b", 0, "", ""}},
        {"http://", {"http", "", 0, "", ""}},
    };
    for (const auto& c : cases) {
        proxy p{"x", "x", 9, "x", "x"};
        EXPECT_TRUE(parse_proxy_url(c.url, p.scheme, p.login, p.password, p.host, p.port));
        EXPECT_EQ(p, c.p) << c.url;
    }
    proxy p{"x", "x", 9, "x", "x"};
    EXPECT_FALSE(parse_proxy_url("", p.scheme, p.login, p.password, p.host, p.port));
    EXPECT_EQ(p, proxy{});
}

TEST_F(SystemProxy, EnvironmentVariablesInOrder) {
    const struct {
        std::vector<std::pair<const char*, const char*>> vars;
        bool found;
        proxy p;
    } cases[] = {
        {{{"http_proxy", "proxy.example:3128"}}, true, {"https", "proxy.example", 3128, "", ""}},
        {{{"http_proxy", "http://proxy.example:3128"}}, false, {}},
        {{{"http_proxy", "proxy.example"}}, false, {}},
        {{{"HTTPS_PROXY", "https://u:p@sec:443"}}, true, {"https", "sec", 443, "u", "p"}},
        {{{"socks_proxy", "s4:1080"}}, true, {"socks4", "s4", 1080, "", ""}},
        {{{"SOCKS5_PROXY", "s5:1081"}}, true, {"socks5", "s5", 1081, "", ""}},
        // A later variable after one that does not qualify.
        {{{"http_proxy", "http://plain:80"}, {"socks5_proxy", "socks5://s5:1082"}},
         true,
         {"socks5", "s5", 1082, "", ""}},
        // The earlier variable wins.
        {{{"https_proxy", "first:1"}, {"socks4_proxy", "second:2"}}, true, {"https", "first", 1, "", ""}},
        {{{"http_proxy", ""}}, false, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<scoped_env>> set;
        for (const auto& [name, value] : c.vars) {
            set.emplace_back(std::make_unique<scoped_env>(name, std::string(value)));
        }
        const proxy p = found(&proxy_from_environment, c.found);
        EXPECT_EQ(p, c.p) << c.vars[0].second;
    }
}

TEST_F(SystemProxy, AptConfOneLineSettings) {
    if (!private_system()) {
        GTEST_SKIP() << "no private mount namespace (needs root)";
    }
    found(&proxy_from_apt_conf, false);

    spit("/etc/apt/apt.conf", "APT::Get::Assume-Yes \"true\";\n"
                              "  Acquire::https::Proxy \"http://User:Pw@Proxy:3128/\";\n");
    // The key is matched without case; the value keeps its case.
    EXPECT_EQ(found(&proxy_from_apt_conf), (proxy{"https", "Proxy", 3128, "User", "Pw"}));

    spit("/etc/apt/apt.conf", "Acquire::http::Proxy \"http://plain:80/\";\n"
                              "Acquire::socks::proxy \"socks5h://sock:1080\";\n");
    EXPECT_EQ(found(&proxy_from_apt_conf), (proxy{"socks4", "sock", 1080, "", ""}));

    spit("/etc/apt/apt.conf", "Acquire::https::Proxy \"proxy.lan\";\n");
    EXPECT_EQ(found(&proxy_from_apt_conf), (proxy{"https", "proxy.lan", 0, "", ""}));

    spit("/etc/apt/apt.conf", "Acquire {\n  https::Proxy \"http://block:1/\";\n};\n");
    found(&proxy_from_apt_conf, false);
}

TEST_F(SystemProxy, LibproxyAnswersFromItsOwnConfiguration) {
    // libproxy1v5 reads the environment itself: what it returns for the
    // service's address is taken when its scheme is one of ours.
    set_env("https_proxy", "socks://lp.example:1085");
    EXPECT_EQ(found(&proxy_from_libproxy), (proxy{"socks4", "lp.example", 1085, "", ""}));

    set_env("https_proxy", "socks5://u:p@lp5.example");
    EXPECT_EQ(found(&proxy_from_libproxy), (proxy{"socks5", "lp5.example", 3128, "u", "p"}));

    set_env("https_proxy", "http://plain.example:3128");
    found(&proxy_from_libproxy, false);
    unsetenv("https_proxy");
    found(&proxy_from_libproxy, false); // "direct://"
}

TEST_F(SystemProxy, WithoutLibproxyTheSourceYieldsNothing) {
    if (!private_system()) {
        GTEST_SKIP() << "no private mount namespace (needs root)";
    }
    if (void* loaded = ::dlopen("libproxy.so.1", RTLD_NOW | RTLD_NOLOAD)) {
        ::dlclose(loaded);
        GTEST_SKIP() << "libproxy stays loaded from an earlier case of this process";
    }
    hide_libproxy();
    set_env("https_proxy", "socks5://lp.example:1085");
    found(&proxy_from_libproxy, false);
}

TEST_F(SystemProxy, DconfHttpsThenSocks) {
    found(&proxy_from_dconf, false); // nothing set: no mode

    dconf_write("dconf write /system/proxy/mode \"\\\"manual\\\"\" && "
                "dconf write /system/proxy/https/host \"\\\"me:secret@https.example:99\\\"\" && "
                "dconf write /system/proxy/https/port 40000 && "
                "dconf write /system/proxy/socks/host \"\\\"socks.example\\\"\" && "
                "dconf write /system/proxy/socks/port 1080");
    // The port of the host value is not the port.
    EXPECT_EQ(found(&proxy_from_dconf), (proxy{"https", "https.example", 40000, "me", "secret"}));

    for (const char* bad : {"0", "70000"}) {
        dconf_write(std::string("dconf write /system/proxy/https/port ") + bad);
        EXPECT_EQ(found(&proxy_from_dconf).port, 3128u) << bad;
    }
    dconf_write("dconf reset /system/proxy/https/port");
    EXPECT_EQ(found(&proxy_from_dconf).port, 0u);

    dconf_write("dconf reset /system/proxy/https/host");
    EXPECT_EQ(found(&proxy_from_dconf), (proxy{"socks4", "socks.example", 1080, "", ""}));

    dconf_write("dconf write /system/proxy/mode \"\\\"none\\\"\"");
    found(&proxy_from_dconf, false);
}

std::string gconf_xml(const std::string& entries) {
    return "<?xml version=\"1.0\"?>\n<gconf>\n" + entries + "</gconf>\n";
}
std::string gconf_string(const std::string& name, const std::string& value) {
    return "  <entry name=\"" + name + "\" mtime=\"1\" type=\"string\">\n    <stringvalue>" +
           value + "</stringvalue>\n  </entry>\n";
}
std::string gconf_int(const std::string& name, const std::string& value) {
    return "  <entry name=\"" + name + "\" mtime=\"1\" type=\"int\" value=\"" + value + "\"/>\n";
}

TEST_F(SystemProxy, GconfSecureBeforeSocks) {
    const std::string file = home() + "/.gconf/system/proxy/%gconf.xml";
    proxy p;
    EXPECT_FALSE(proxy_from_gconf_secure(p.host, p.port));

    spit(file, gconf_xml(gconf_string("mode", "manual") + gconf_string("secure_host", "sec.example") +
                         gconf_int("secure_port", "8443") + gconf_string("socks_host", "socks.example")));
    ASSERT_TRUE(proxy_from_gconf_secure(p.host, p.port));
    EXPECT_EQ(p.host, "sec.example");
    EXPECT_EQ(p.port, 8443u);
    ASSERT_TRUE(proxy_from_gconf_socks(p.host, p.port));
    EXPECT_EQ(p.host, "socks.example");
    EXPECT_EQ(p.port, 8080u); // no port key

    if (private_system()) {
        hide_libproxy();
        EXPECT_EQ(system(), (proxy{"https", "sec.example", 8443, "", ""}));
    }

    spit(file, gconf_xml(gconf_string("mode", "none") + gconf_string("secure_host", "sec.example")));
    EXPECT_FALSE(proxy_from_gconf_secure(p.host, p.port));
    spit(file, "<gconf><entry name=\"secure_host\"");
    EXPECT_FALSE(proxy_from_gconf_secure(p.host, p.port));
}

TEST_F(SystemProxy, KdeSettings) {
    const std::string file = home() + "/.kde/share/config/kioslaverc";
    EXPECT_EQ(kde_secure_proxy_text(), "");

    spit(file, "[Proxy Settings]\nProxyType=1\nhttpsProxy=http://kde.example 8080\n"
               "socksProxy=socks://u:p@ks.example:1080\n");
    EXPECT_EQ(kde_secure_proxy_text(), "http://kde.example 8080");
    proxy p;
    ASSERT_TRUE(proxy_from_kde_secure(p.host, p.port, p.login, p.password));
    EXPECT_EQ(p, (proxy{"", "kde.example", 8080, "", ""}));
    ASSERT_TRUE(proxy_from_kde_socks(p.host, p.port, p.login, p.password));
    EXPECT_EQ(p, (proxy{"", "ks.example", 1080, "u", "p"}));

    spit(file, "[Proxy Settings]\nProxyType=0\nhttpsProxy=http://kde.example 8080\n");
    EXPECT_EQ(kde_secure_proxy_text(), "");
    // A duplicate key: the INI reader refuses the file.
    spit(file, "[Proxy Settings]\nProxyType=1\nhttpsProxy=a:1\nhttpsProxy=b:2\n");
    EXPECT_EQ(kde_secure_proxy_text(), "");
    spit(file, "[Proxy Settings]\nProxyType=1\n");
    EXPECT_FALSE(proxy_from_kde_secure(p.host, p.port, p.login, p.password));

    if (private_system()) {
        hide_libproxy();
        spit(file, "[Proxy Settings]\nProxyType=1\nsocksProxy=ks.example:1080\n");
        EXPECT_EQ(system(), (proxy{"socks4", "ks.example", 1080, "", ""}));
    }
}

TEST_F(SystemProxy, FirstSourceWinsAndNoSourceGivesNothing) {
    if (!private_system()) {
        GTEST_SKIP() << "no private mount namespace (needs root)";
    }
    hide_libproxy();
    system(false);
    std::string setting = "stale";
    EXPECT_FALSE(system_proxy_setting(setting));
    EXPECT_EQ(setting, "");

    spit(home() + "/.kde/share/config/kioslaverc",
         "[Proxy Settings]\nProxyType=1\nhttpsProxy=kde.example:3129\n");
    EXPECT_EQ(system(), (proxy{"https", "kde.example", 3129, "", ""}));
    spit("/etc/apt/apt.conf", "Acquire::https::Proxy \"http://apt.example:3130/\";\n");
    EXPECT_EQ(system(), (proxy{"https", "apt.example", 3130, "", ""}));
    set_env("socks5_proxy", "env.example:1080");
    EXPECT_EQ(system(), (proxy{"socks5", "env.example", 1080, "", ""}));
    EXPECT_TRUE(system_proxy_setting(setting));
    EXPECT_EQ(setting, "socks5,env.example,1080");
}

TEST_F(SystemProxy, SettingTextOfADiscoveredProxyReadsBack) {
    if (!private_system()) {
        GTEST_SKIP() << "no private mount namespace (needs root)";
    }
    hide_libproxy();
    // A password without a login: the text keeps the empty login field.
    set_env("https_proxy", "https://:only-pw@pw.example:3128");
    std::string setting;
    ASSERT_TRUE(system_proxy_setting(setting));
    EXPECT_EQ(setting, "https,pw.example,3128,,only-pw");

    std::string scheme, host, login = "x", password;
    std::uint16_t port = 0;
    bool credentials = false;
    ASSERT_TRUE(parse_proxy_setting(setting, scheme, host, port, credentials, login, password));
    EXPECT_EQ(host, "pw.example");
    EXPECT_EQ(port, 3128);
    EXPECT_TRUE(credentials);
    EXPECT_EQ(login, "");
    EXPECT_EQ(password, "only-pw");

    // "auto" runs the same discovery.
    scheme = host = login = password = "";
    credentials = false;
    ASSERT_TRUE(parse_proxy_setting("auto", scheme, host, port, credentials, login, password));
    EXPECT_EQ(scheme, "https");
    EXPECT_TRUE(credentials);
    EXPECT_EQ(password, "only-pw");
}

TEST(ParseProxySetting, AcceptedForms) {
    const struct {
        const char* text;
        bool use;
        std::string scheme, host;
        std::uint16_t port;
        bool credentials;
        std::string login, password;
    } cases[] = {
        {"https,proxy.example,3128", true, "https", "proxy.example", 3128, false, "-", "-"},
        {"socks5,s.example,1080,user,pass", true, "socks5", "s.example", 1080, true, "user", "pass"},
        {"https,,proxy.example,3128", true, "https", "proxy.example", 3128, false, "-", "-"},
        {"socks4,h,+1080", true, "socks4", "h", 1080, false, "-", "-"},
        {"https,h,000080", true, "https", "h", 80, false, "-", "-"},
        {"https,h,00000", true, "https", "h", 0, false, "-", "-"},
        {"https,h,1,,pw", true, "https", "h", 1, true, "", "pw"},
        {"https,h,1,user,", true, "https", "h", 1, true, "user", ""},
        {"https,h,1,,", true, "https", "h", 1, false, "-", "-"},
        {"no", false, "-", "-", 7, false, "-", "-"},
        {"no,h,1", false, "-", "-", 7, false, "-", "-"},
        {"", false, "-", "-", 7, false, "-", "-"},
    };
    for (const auto& c : cases) {
        std::string scheme = "-", host = "-", login = "-", password = "-";
        std::uint16_t port = 7;
        bool credentials = false;
        EXPECT_EQ(parse_proxy_setting(c.text, scheme, host, port, credentials, login, password),
                  c.use)
            << c.text;
        EXPECT_EQ(scheme, c.scheme) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
        EXPECT_EQ(credentials, c.credentials) << c.text;
        EXPECT_EQ(login, c.login) << c.text;
        EXPECT_EQ(password, c.password) << c.text;
    }
}

TEST(ParseProxySetting, MalformedTextsSayWhy) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"https,proxy.example", "invalid proxy settings format"},
        {"https", "invalid proxy settings format"},
        {"https,a,1,b", "invalid proxy settings format"},
        {"https,,a,1,,b,", "invalid proxy settings format"},
        // An empty field other than the login merges away.
        {"https,,h,1,pw", "invalid proxy settings format"},
        {"https,h,,1,pw", "invalid proxy settings format"},
        {",https,h,1,pw", "invalid proxy settings format"},
        {"ftp,proxy.example,21", "Protocol 'ftp' is not supported. Use 'https', 'socks4' or 'socks5'."},
        {"HTTPS,proxy.example,21", "Protocol 'HTTPS' is not supported. Use 'https', 'socks4' or 'socks5'."},
        {"https,proxy.example,70000", "invalid proxy port '70000'"},
        {"https,proxy.example,port", "invalid proxy port 'port'"},
        {"https,proxy.example,-1", "invalid proxy port '-1'"},
        {"https,proxy.example,00065536", "invalid proxy port '00065536'"},
    };
    for (const auto& c : cases) {
        std::string scheme, host, login, password;
        std::uint16_t port = 0;
        bool credentials = false;
        try {
            parse_proxy_setting(c.text, scheme, host, port, credentials, login, password);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

TEST_F(SystemProxy, ReadXmlFlatKeyPaths) {
    const std::string file = home() + "/f.xml";
    spit(file, "<root a=\"1\"><!-- note --><item name=\"x\"><v>one</v></item>"
               "<item name=\"y\" value=\"2\"/><plain> keep </plain><plain>later</plain></root>");
    const auto values = read_xml_flat(file);
    const std::map<std::string, std::string> want = {
        {"root.<xmlattr>.a", "1"},
        {"root.<xmlcomment>", " note "},
        {"root.item.[x].v", "one"},
        {"root.item.[x].<xmlattr>.name", "x"},
        {"root.item.[y].<xmlattr>.name", "y"},
        {"root.item.[y].<xmlattr>.value", "2"},
        {"root.plain", "later"},
    };
    EXPECT_EQ(values, want);
    EXPECT_TRUE(read_xml_flat(home() + "/missing.xml").empty());
    spit(file, "<root><open></root>");
    EXPECT_TRUE(read_xml_flat(file).empty());
}

} // namespace
} // namespace velbox
