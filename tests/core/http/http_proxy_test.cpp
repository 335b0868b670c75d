#include "core/core/object/core_tls.h"
#include "core/http/http_proxy.h"
#include "core/http/http_test_util.h"
#include "core/http/stream_request.h"
#include "core/util/hashes.h"
#include "support/eventually.h"
#include "support/http_script_server.h"
#include "support/nginx_server.h"
#include "support/proxy_servers.h"
#include "support/tls_test_ca.h"

#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace velbox::core;
using namespace velbox::core::http;
using namespace velbox::test;
using boost::system::error_code;
namespace io = boost::iostreams;
namespace errc = boost::system::errc;

namespace {

// Files and a TLS origin shared by the tests of this program.
struct environment {
    environment() {
        char tmpl[] = "/tmp/velbox-proxy-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::filesystem::create_directories(dir + "/www");
        std::ofstream(dir + "/www/hello.txt") << "hello through the proxy";
        auto inter = ca.intermediate("proxy test intermediate");
        auto leaf = ca.leaf("localhost", {"localhost", "IP:127.0.0.1", "IP:::1"}, inter);
        tls_test_ca::write_cert(dir + "/ca.pem", {&ca.root()});
        tls_test_ca::write_cert(dir + "/leaf.pem", {&leaf, &inter});
        tls_test_ca::write_key(dir + "/leaf.key", leaf);
        tls = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(tls, (dir + "/leaf.pem").c_str());
        SSL_CTX_use_PrivateKey_file(tls, (dir + "/leaf.key").c_str(), SSL_FILETYPE_PEM);
        settings->ca_file = dir + "/ca.pem";
    }
    ~environment() {
        SSL_CTX_free(tls);
        std::filesystem::remove_all(dir);
    }
    tls_test_ca ca;
    std::string dir;
    SSL_CTX* tls = nullptr;
    std::shared_ptr<tls_settings> settings = std::make_shared<tls_settings>();
};

environment& env() {
    static environment e;
    return e;
}

void serve_secure(http_script_server::connection& c) {
    std::string head;
    while (c.read_head(head))
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
}

struct fetched {
    error_code ec;
    std::int64_t status = 0;
    std::string body;
};

class ProxyTest : public ::testing::Test {
protected:
    fetched fetch(const http_connection& policy, const std::string& url) {
        fetched f;
        result<error_code> sent;
        header_map h;
        sr.async_request(
            "GET", url, h, [&](const error_code& ec) { sent.set(ec); }, policy,
            make_tls_setup(env().settings));
        if ((f.ec = sent.get().value_or(boost::asio::error::timed_out)))
            return f;
        result<error_code> head;
        header_map rh;
        sr.async_read_response(&rh, [&](const error_code& e, std::int64_t s) {
            f.status = s;
            head.set(e);
        });
        if ((f.ec = head.get().value_or(boost::asio::error::timed_out)))
            return f;
        io::filtering_ostream out(io::back_inserter(f.body));
        result<error_code> done;
        sr.async_read(out, [&](const error_code& e) { done.set(e); });
        f.ec = done.get().value_or(boost::asio::error::timed_out);
        out.flush();
        return f;
    }
    void fresh() {
        sr.close();
        sr.reset(boost::make_shared<http_request>(runner.io));
    }

    io_runner runner;
    detail::stream_request sr{runner.io, boost::make_shared<http_request>(runner.io)};
};

const std::string user = "alice", password = "s3cret", wrong = "wrong";

} // namespace

TEST(ConnectionModel, KindsEqualityAndReuseTests) {
    auto direct = make_proxy_connection("", "", 0, nullptr, nullptr);
    auto ftp = make_proxy_connection("ftp", "p", 1, nullptr, nullptr);
    auto http_a = make_proxy_connection("Http", "p", 3128, &user, &password);
    auto http_b = make_proxy_connection("http", "p", 3128, nullptr, nullptr);
    auto http_c = make_proxy_connection("http", "p", 3129, nullptr, nullptr);
    auto tunnel = make_proxy_connection("HTTPS", "p", 3128, &user, &password);
    auto tunnel2 = make_proxy_connection("connect", "p", 3128, &user, &wrong);
    auto socks5 = make_proxy_connection("socks5", "p", 3128, &user, nullptr);
    auto socks4 = make_proxy_connection("SOCKS4", "p", 3128, nullptr, nullptr);
    auto blank = make_proxy_connection("socks5 ", "p", 3128, nullptr, nullptr);

    EXPECT_TRUE(direct.get().equals(ftp.get()));
    EXPECT_TRUE(direct.get().equals(blank.get()));
    EXPECT_TRUE(http_a.get().equals(http_b.get()));
    EXPECT_FALSE(http_a.get().equals(http_c.get()));
    EXPECT_FALSE(http_a.get().equals(tunnel.get()));
    EXPECT_TRUE(tunnel.get().equals(tunnel2.get()));
    EXPECT_TRUE(socks5.get().equals(socks4.get()));
    EXPECT_FALSE(socks5.get().equals(direct.get()));

    // The forward kind holds no knowledge of what it reached, and writes its
    // requests as a direct connection does, without the credentials it was
    // given.
    for (const char* scheme : {"http", "https", ""}) {
        EXPECT_TRUE(http_a.get().is_connected_to("any.host", 1, scheme)) << scheme;
        EXPECT_FALSE(http_a.get().form_for(scheme).absolute) << scheme;
        EXPECT_TRUE(http_a.get().form_for(scheme).proxy_authorization.empty()) << scheme;
    }
    EXPECT_FALSE(tunnel.get().is_connected_to("", 0, "https"));
    std::unique_ptr<http_connection_impl::connection_base> copy(tunnel.get().clone());
    EXPECT_TRUE(copy->equals(tunnel.get()));
    std::unique_ptr<http_connection_impl::connection_base> forward_copy(http_a.get().clone());
    EXPECT_TRUE(forward_copy->equals(http_b.get()));
    EXPECT_FALSE(forward_copy->equals(http_c.get()));
}

// A forward proxy connection only goes elsewhere: the request line, the Host
// header and the rest of the head are those of a direct connection, and an
// https request makes its TLS handshake with whatever listens at the proxy's
// address. The socket is reused for any host behind the same proxy.
TEST_F(ProxyTest, ForwardKindOnlyMovesTheConnection) {
    http_script_server plain([](http_script_server::connection& c) {
        std::string head;
        while (c.read_head(head))
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    auto forward = make_proxy_connection("http", "127.0.0.1", plain.port(), &user, &password);
    auto first = fetch(forward, "http://origin.invalid:81/a/b?c=1");
    ASSERT_FALSE(first.ec) << first.ec.message();
    EXPECT_EQ(first.body, "ok");
    auto second = fetch(forward, "http://other.invalid/x");
    ASSERT_FALSE(second.ec) << second.ec.message();
    sr.close();
    ASSERT_TRUE(plain.wait_finished(1));
    EXPECT_EQ(plain.connections(), 1u);
    const std::string seen = plain.received(0);
    EXPECT_EQ(seen.find("GET /a/b?c=1 HTTP/1.1\r\n"), 0u) << seen;
    EXPECT_NE(seen.find("Host: origin.invalid:81\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("GET /x HTTP/1.1\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Host: other.invalid\r\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Proxy-"), std::string::npos) << seen;

    http_script_server secure(serve_secure, env().tls);
    fresh();
    auto tls = fetch(make_proxy_connection("http", "127.0.0.1", secure.port(), &user, &password),
                     "https://127.0.0.1:9/");
    ASSERT_FALSE(tls.ec) << tls.ec.message();
    EXPECT_EQ(tls.body, "secret");
    sr.close();
    ASSERT_TRUE(secure.wait_finished(1));
    EXPECT_EQ(secure.received(0).find("GET / HTTP/1.1\r\n"), 0u) << secure.received(0);
}

TEST(ProxyAuthentication, ChallengesParse) {
    struct {
        const char* value;
        bool valid;
        const char* realm;
    } cases[] = {
        {"Basic realm=\"proxy\"", true, "proxy"},
        {"Digest realm=\"a\\\"b\", nonce=\"n\", qop=\"auth,auth-int\"", true, "a\"b"},
        {"Negotiate", false, ""},
        {"", false, ""},
        {"Basic realm=\"x\",", false, ""},
        {"Basic realm=\"x\" ", false, ""},
        {"Basic realm=\"unterminated", false, ""},
        {"Digest realm=\"r\", qop=\"auth, \"", false, ""},
        {"Basic Realm=\"x\"", true, ""},
    };
    for (auto& c : cases) {
        http_authenticate a(c.value);
        EXPECT_EQ(a.valid(), c.valid) << c.value;
        if (c.valid) {
            EXPECT_EQ(a.realm(), c.realm) << c.value;
        }
    }
}

TEST(ProxyAuthentication, DigestAnswerFollowsRfc2617) {
    auto challenge = boost::make_shared<http_authenticate>(
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    ASSERT_TRUE(challenge->valid());
    http_authorization auth;
    auth.set_challenge(challenge);
    const std::string v = auth.value("Mufasa", "Circle Of Life", "GET", "/dir/index.html", "");
    ASSERT_EQ(auth.client_nonce().size(), 32u);
    // The response recomputed by the RFC's formula with this client nonce.
    auto h = [](const std::string& s) { return velbox::util::compute_md5(s).to_hex(); };
    const std::string expected =
        h(h("Mufasa:testrealm@host.com:Circle Of Life") +
          ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:" + auth.client_nonce() +
          ":auth:" + h("GET:/dir/index.html"));
    EXPECT_EQ(v,
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", response=\"" +
                  expected + "\", cnonce=\"" + auth.client_nonce() +
                  "\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=\"auth\", nc=00000001");

    http_authorization basic;
    basic.set_challenge(boost::make_shared<http_authenticate>("basic realm=\"x\""));
    EXPECT_EQ(basic.value("a", "b", "CONNECT", "h:1", ""), "Basic YTpi");
}

TEST_F(ProxyTest, TinyproxyConnectWithBasicCredentials) {
    tinyproxy_server proxy(user, password);
    http_script_server origin(serve_secure, env().tls);
    const std::string url = "https://127.0.0.1:" + std::to_string(origin.port()) + "/";

    auto ok =
        fetch(make_proxy_connection("connect", "127.0.0.1", proxy.port(), &user, &password), url);
    ASSERT_FALSE(ok.ec) << ok.ec.message() << proxy.log("stdout.log");
    EXPECT_EQ(ok.body, "secret");
    EXPECT_NE(proxy.log("stdout.log")
                  .find("CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1"),
              std::string::npos);
    // The tunnel carries the next request too.
    auto again =
        fetch(make_proxy_connection("connect", "127.0.0.1", proxy.port(), &user, &password), url);
    EXPECT_FALSE(again.ec);
    EXPECT_EQ(origin.connections(), 1u);

    // An http target goes to the proxy in absolute form, not through a tunnel.
    fresh();
    nginx_server nginx(env().dir + "/www");
    auto plain =
        fetch(make_proxy_connection("connect", "127.0.0.1", proxy.port(), &user, &password),
              nginx.base_url() + "/hello.txt");
    ASSERT_FALSE(plain.ec) << plain.ec.message();
    EXPECT_EQ(plain.body, "hello through the proxy");
    EXPECT_NE(proxy.log("stdout.log").find("GET " + nginx.base_url() + "/hello.txt HTTP/1.1"),
              std::string::npos);
    fresh();
    auto refused =
        fetch(make_proxy_connection("connect", "127.0.0.1", proxy.port(), &user, &wrong), url);
    EXPECT_EQ(refused.ec, errc::not_connected);
    fresh();
    auto anonymous =
        fetch(make_proxy_connection("connect", "127.0.0.1", proxy.port(), nullptr, nullptr), url);
    EXPECT_EQ(anonymous.ec, errc::not_connected);
    sr.close();
}

TEST_F(ProxyTest, SquidDigestTunnel) {
    squid_server proxy(user, password);
    http_script_server origin(serve_secure, env().tls);
    const std::string secure = "https://127.0.0.1:" + std::to_string(origin.port()) + "/";

    // CONNECT: squid offers Digest and Basic; Digest is answered.
    auto tunnel = fetch(
        make_proxy_connection("connect", "127.0.0.1", proxy.port(), &user, &password), secure);
    ASSERT_FALSE(tunnel.ec) << tunnel.ec.message() << proxy.log("cache.log");
    EXPECT_EQ(tunnel.body, "secret");
    // Squid logs a tunnel when it closes.
    fresh();

    // What squid received and whom it accepted.
    const std::string connect_line =
        "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " alice";
    EXPECT_TRUE(eventually(
        [&] { return proxy.log("access.log").find(connect_line) != std::string::npos; }))
        << proxy.log("access.log");

    auto wrong_password =
        fetch(make_proxy_connection("connect", "127.0.0.1", proxy.port(), &user, &wrong), secure);
    EXPECT_EQ(wrong_password.ec, errc::not_connected);
    sr.close();
}

TEST_F(ProxyTest, ScriptedProxyOnlyAnswersSchemesItKnows) {
    struct {
        std::string challenge;
        bool answered;
        std::string prefix;
    } cases[] = {
        {"NTLM abc=\"x\"", false, ""},
        {"basic realm=\"r\"", true, "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"},
        {"DIGEST realm=\"r\", nonce=\"n\"", true, "Proxy-Authorization: Digest username=\"alice\""},
    };
    for (auto& c : cases) {
        http_script_server proxy([&](http_script_server::connection& conn) {
            std::string head;
            if (conn.read_head(head))
                conn.write("HTTP/1.1 407 Auth\r\nProxy-Authenticate: " + c.challenge +
                           "\r\nContent-Length: 0\r\n\r\n");
        });
        fresh();
        auto r =
            fetch(make_proxy_connection("connect", "127.0.0.1", proxy.port(), &user, &password),
                  "https://127.0.0.1:9/");
        EXPECT_EQ(r.ec, errc::not_connected);
        ASSERT_TRUE(proxy.wait_finished(c.answered ? 2 : 1));
        EXPECT_EQ(proxy.connections(), c.answered ? 2u : 1u) << c.challenge;
        EXPECT_EQ(proxy.received(0), "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n");
        if (c.answered) {
            EXPECT_EQ(proxy.received(1).find("CONNECT 127.0.0.1:9 HTTP/1.1\r\n" + c.prefix), 0u)
                << proxy.received(1);
        }
    }
}

TEST_F(ProxyTest, BytesAfterTheTunnelReplyAreDropped) {
    // What a proxy sends after its 200 head (in the same write) is no part of
    // the tunnel: TLS with the target starts after it.
    http_script_server proxy([](http_script_server::connection& c) {
        std::string head;
        if (!c.read_head(head))
            return;
        c.write("HTTP/1.0 200 Connection established\r\nProxy-Agent: test\r\n\r\nstray bytes");
        if (c.accept_tls(env().tls))
            serve_secure(c);
    });
    auto r = fetch(make_proxy_connection("connect", "127.0.0.1", proxy.port(), nullptr, nullptr),
                   "https://127.0.0.1:9/");
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "secret");
    sr.close();
}

TEST_F(ProxyTest, DanteSocks4AndSocks5) {
    dante_server socks(false);
    nginx_server nginx(env().dir + "/www");
    for (const char* kind : {"socks4", "socks5"}) {
        fresh();
        auto r = fetch(make_proxy_connection(kind, "127.0.0.1", socks.port(), nullptr, nullptr),
                       "http://localhost:" + std::to_string(nginx.port()) + "/hello.txt");
        ASSERT_FALSE(r.ec) << kind << " " << r.ec.message() << socks.log("danted.log");
        EXPECT_EQ(r.body, "hello through the proxy");
    }
    sr.close();
}

TEST_F(ProxyTest, DanteSocks5WithUserAndPassword) {
    if (!running_as_root())
        GTEST_SKIP() << "dante checks system accounts; adding one needs root";
    const std::string name = "vbsocks" + std::to_string(::getpid() % 10000);
    temporary_account account(name, password);
    dante_server socks(true);
    nginx_server nginx(env().dir + "/www");
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/hello.txt";
    auto ok =
        fetch(make_proxy_connection("socks5", "127.0.0.1", socks.port(), &name, &password), url);
    ASSERT_FALSE(ok.ec) << ok.ec.message() << socks.log("danted.log");
    EXPECT_EQ(ok.body, "hello through the proxy");
    fresh();
    auto bad =
        fetch(make_proxy_connection("socks5", "127.0.0.1", socks.port(), &name, &wrong), url);
    EXPECT_EQ(bad.ec, errc::not_connected);
    fresh();
    // Without credentials the greeting offers no method dante accepts.
    auto none =
        fetch(make_proxy_connection("socks5", "127.0.0.1", socks.port(), nullptr, nullptr), url);
    EXPECT_EQ(none.ec, errc::not_connected);
    sr.close();
}

TEST_F(ProxyTest, ScriptedSocksServersByteLayouts) {
    struct {
        const char* kind;
        bool credentials;
        std::string replies; // written one byte at a time after the first read
        std::string expect_first;
        errc::errc_t expected;
    } cases[] = {
        {"socks5", true, std::string("\x05\xFF", 2), std::string("\x05\x02\x00\x02", 4),
         errc::not_connected},
        {"socks4", false, std::string("\x00\x5B\0\0\0\0\0\0", 8), std::string("\x04\x01", 2),
         errc::interrupted},
    };
    for (auto& c : cases) {
        http_script_server server([&](http_script_server::connection& conn) {
            std::string first;
            if (!conn.read_bytes(c.expect_first.size(), first))
                return;
            for (char b : c.replies)
                conn.write(std::string(1, b));
            conn.wait_closed();
        });
        fresh();
        auto r = fetch(make_proxy_connection(c.kind, "127.0.0.1", server.port(),
                                             c.credentials ? &user : nullptr,
                                             c.credentials ? &password : nullptr),
                       "http://127.0.0.1:8080/");
        EXPECT_EQ(r.ec, c.expected) << c.kind;
        EXPECT_EQ(server.received(0).substr(0, c.expect_first.size()), c.expect_first);
        if (std::string(c.kind) == "socks4") {
            EXPECT_EQ(server.received(0), std::string("\x04\x01\x1F\x90\x7F\x00\x00\x01\x00", 9));
        }
        sr.close();
    }
}

TEST_F(ProxyTest, Socks5ExchangeBytesAndTheRequestAfterIt) {
    http_script_server server([](http_script_server::connection& c) {
        std::string greeting, auth, request, head;
        if (!c.read_bytes(4, greeting))
            return;
        c.write(std::string("\x05\x02", 2));
        if (!c.read_bytes(1 + 1 + 5 + 1 + 6, auth))
            return;
        c.write(std::string("\x01\x00", 2));
        if (!c.read_bytes(10, request))
            return;
        // A reply bound to a domain name, delivered in two pieces.
        c.write(std::string("\x05\x00\x00\x03\x04", 5));
        c.write(std::string("host\x00\x50", 6));
        if (c.read_head(head))
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    auto r = fetch(make_proxy_connection("socks5", "127.0.0.1", server.port(), &user, &password),
                   "http://localhost:8080/x");
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(server.received(0), std::string("\x05\x02\x00\x02"
                                              "\x01\x05"
                                              "alice\x06s3cret"
                                              "\x05\x01\x00\x01\x7F\x00\x00\x01\x1F\x90",
                                              4 + 2 + 5 + 1 + 6 + 10) +
                                      "GET /x HTTP/1.1\r\nHost: localhost:8080\r\n\r\n");
    sr.close();
}

// A server that selects username/password although the greeting offered only
// "no authentication" is answered with the sub-negotiation, carrying the empty
// user and password we hold; its verdict then decides.
TEST_F(ProxyTest, Socks5UserPasswordSelectedWithoutOfferIsAnswered) {
    for (const char status : {'\x00', '\x01'}) {
        http_script_server server([status](http_script_server::connection& c) {
            std::string greeting, auth, request, head;
            if (!c.read_bytes(3, greeting))
                return;
            c.write(std::string("\x05\x02", 2));
            if (!c.read_bytes(3, auth))
                return;
            c.write(std::string("\x01", 1) + status);
            if (status != 0 || !c.read_bytes(10, request))
                return;
            c.write(std::string("\x05\x00\x00\x01\x7F\x00\x00\x01\x00\x50", 10));
            if (c.read_head(head))
                c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        });
        fresh();
        auto r =
            fetch(make_proxy_connection("socks5", "127.0.0.1", server.port(), nullptr, nullptr),
                  "http://127.0.0.1:8080/x");
        ASSERT_TRUE(server.wait_finished(1));
        const std::string exchange =
            std::string("\x05\x01\x00", 3) + std::string("\x01\x00\x00", 3);
        if (status == 0) {
            ASSERT_FALSE(r.ec) << r.ec.message();
            EXPECT_EQ(r.body, "ok");
            EXPECT_EQ(server.received(0).substr(0, 16),
                      exchange + std::string("\x05\x01\x00\x01\x7F\x00\x00\x01\x1F\x90", 10));
        } else {
            EXPECT_EQ(r.ec, errc::not_connected);
            EXPECT_EQ(server.received(0), exchange);
        }
        sr.close();
    }
}

// An IPv6 literal is bracketed wherever a host and a port are written
// together: "::1:9" would name another host, or none.
TEST_F(ProxyTest, Ipv6TargetIsBracketedInTheTunnelRequest) {
    http_script_server proxy([](http_script_server::connection& c) {
        std::string head;
        if (c.read_head(head))
            c.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    });
    auto r = fetch(make_proxy_connection("connect", "127.0.0.1", proxy.port(), nullptr, nullptr),
                   "https://[::1]:9/");
    EXPECT_EQ(r.ec, errc::not_connected);
    ASSERT_TRUE(proxy.wait_finished(1));
    EXPECT_EQ(proxy.received(0), "CONNECT [::1]:9 HTTP/1.1\r\nHost: [::1]:9\r\n\r\n");
    sr.close();
}

TEST_F(ProxyTest, TinyproxyTunnelsToAnIpv6Origin) {
    tinyproxy_server proxy(user, password);
    http_script_server origin(serve_secure, env().tls, true);
    auto r = fetch(make_proxy_connection("connect", "127.0.0.1", proxy.port(), &user, &password),
                   origin.url("/"));
    ASSERT_FALSE(r.ec) << r.ec.message() << proxy.log("stdout.log");
    EXPECT_EQ(r.body, "secret");
    EXPECT_NE(proxy.log("stdout.log")
                  .find("CONNECT [::1]:" + std::to_string(origin.port()) + " HTTP/1.1"),
              std::string::npos)
        << proxy.log("stdout.log");
    sr.close();
}

// Through SOCKS5 an IPv6 target goes as its 16 address bytes, and the
// request after the handshake names it in brackets.
TEST_F(ProxyTest, Socks5CarriesAnIpv6TargetAsItsAddress) {
    http_script_server server([](http_script_server::connection& c) {
        std::string greeting, request, head;
        if (!c.read_bytes(3, greeting))
            return;
        c.write(std::string("\x05\x00", 2));
        if (!c.read_bytes(22, request))
            return;
        c.write(std::string("\x05\x00\x00\x01\x7F\x00\x00\x01\x00\x50", 10));
        if (c.read_head(head))
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    auto r = fetch(make_proxy_connection("socks5", "127.0.0.1", server.port(), nullptr, nullptr),
                   "http://[::1]:8080/x");
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.body, "ok");
    const std::string greeting("\x05\x01\x00", 3);
    const std::string request =
        std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x1F\x90", 3);
    EXPECT_EQ(server.received(0),
              greeting + request + "GET /x HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n");
    sr.close();
}
