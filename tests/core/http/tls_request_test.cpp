/*
 * Runs HTTPS requests through the client against local servers and checks which peers it accepts,
 * when it reuses a connection and how it reads bodies. A temporary directory, built on first use,
 * holds the certificates and keys that client settings and server contexts refer to by path. The
 * fixture turns settings into a set-up function and drives one stream through request, reply head
 * and body, waiting for each stage before it starts the next. Tests that change the CA file, the
 * pins or the set-up function do so before the request that should see the change. A server's
 * SSL_CTX is freed only after the block that holds the server has ended.
 */
#include "core/core/object/core_tls.h"
#include "core/http/http_client.h"
#include "core/http/http_test_util.h"
#include "core/http/stream_request.h"
#include "core/util/thread_pool.h"
#include "support/eventually.h"
#include "support/http_script_server.h"
#include "support/proxy_servers.h"
#include "support/tls_test_ca.h"

#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <vector>

using namespace velbox::core;
using boost::system::error_code;
using velbox::test::http_script_server;
using velbox::test::io_runner;
using velbox::test::result;
using velbox::test::tls_test_ca;
namespace io = boost::iostreams;

namespace {

// Certificates shared by the tests: a root, one intermediate under it and three leaves signed by
// the intermediate. The destructor removes the whole directory, so the files that tests add to it
// need no clean-up of their own.
struct tls_files {
    tls_files() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/velbox-tls-XXXXXX";
        dir = ::mkdtemp(tmpl);
        auto inter = ca.intermediate("velbox test intermediate");
        auto good = ca.leaf("localhost", {"localhost", "IP:127.0.0.1"}, inter);
        auto wrong = ca.leaf("other.example", {"other.example"}, inter);
        // Both validity offsets are negative, so the period is already over when the test starts.
        // Name and issuer are right, which leaves the dates as the one reason to reject this leaf.
        auto expired = ca.leaf("localhost", {"localhost"}, inter, -7200, -3600);
        // Only the root goes into the client's CA file. The intermediate is missing there, so a
        // server has to send it for the chain to verify.
        tls_test_ca::write_cert(dir + "/ca.pem", {&ca.root()});
        for (auto [name, leaf] :
             {std::pair{"good", &good}, {"wrong", &wrong}, {"expired", &expired}}) {
            // The leaf must come first: SSL_CTX_use_certificate_chain_file takes the first
            // certificate as the server's own and sends the following ones as its chain.
            tls_test_ca::write_cert(dir + "/" + name + ".pem", {leaf, &inter});
            tls_test_ca::write_key(dir + "/" + name + ".key", *leaf);
        }
        good_fingerprint = certificate_fingerprint(good.cert);
    }
    ~tls_files() { std::filesystem::remove_all(dir); }
    tls_test_ca ca;
    std::string dir;
    std::string good_fingerprint;
};

// The function-local static is built by the first caller and destroyed at normal process exit, so
// the tests of one run see the same directory and the same CA.
tls_files& files() {
    static tls_files f;
    return f;
}

std::string last_server_name;
// Guards last_server_name, which is written during a server's handshake and read by the test body.
std::mutex name_mutex;

// Builds a server context from the pair of files called name in the shared directory: "good",
// "wrong" or "expired". The caller owns the result and must release it with SSL_CTX_free.
SSL_CTX* server_context(const std::string& name) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, (files().dir + "/" + name + ".pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, (files().dir + "/" + name + ".key").c_str(), SSL_FILETYPE_PEM);
    // The callback is set through a macro that casts its argument to a generic function pointer.
    // The unary plus first turns the captureless lambda into a plain function pointer, since a
    // closure object could not be cast that way.
    SSL_CTX_set_tlsext_servername_callback(
        ctx, +[](SSL* s, int*, void*) {
            const char* n = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
            std::lock_guard<std::mutex> l(name_mutex);
            // A client that sends no server name yields a null pointer here. Storing an empty
            // string then keeps the name of an earlier handshake from passing for this one.
            last_server_name = n ? n : "";
            return SSL_TLSEXT_ERR_OK;
        });
    return ctx;
}

// Answers requests on one connection until no further head can be read. The declared length of 5
// tells the client where "hello" ends without a close, which is what lets the connection carry
// another request.
void serve_hello(http_script_server::connection& c) {
    std::string head;
    while (c.read_head(head))
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
}

// Boost.Iostreams stores a copy of the device pushed into a stream, so the sink holds pointers:
// the copy still writes to the caller's string and counter, both of which must outlive the stream.
struct counting_sink {
    using char_type = char;
    using category = io::sink_tag;
    std::string* body;
    std::atomic<std::size_t>* seen;
    std::streamsize write(const char* s, std::streamsize n) {
        body->append(s, std::size_t(n));
        // Stores the total after the append, not an increment, so a reader on another thread never
        // sees a count larger than what has been appended.
        seen->store(body->size());
        return n;
    }
};

// The members are public because the cases in UntrustedPeersFailTheHandshake change them through a
// TlsRequestTest reference. The runner is declared before sr, whose initialiser uses runner.io;
// destruction runs in reverse, so sr goes first.
class TlsRequestTest : public ::testing::Test {
public:
    TlsRequestTest() {
        settings->ca_file = files().dir + "/ca.pem";
        setup = make_tls_setup(settings);
    }
    // One GET; returns the error and the body. `seen` follows the bytes of
    // the body that have reached it.
    std::pair<error_code, std::string> get(const std::string& url,
                                           std::atomic<std::size_t>* seen = nullptr) {
        // Each completion handler hands its error to a result on which this thread waits. If no
        // value comes, value_or turns that into timed_out, so a lost callback shows up as an error
        // of the request.
        result<error_code> sent;
        http::header_map h;
        sr.async_request(
            "GET", url, h, [&](const error_code& ec) { sent.set(ec); }, connection, setup);
        error_code ec = sent.get().value_or(boost::asio::error::timed_out);
        if (ec)
            return {ec, ""};
        result<error_code> head;
        http::header_map rh;
        sr.async_read_response(&rh, [&](const error_code& e, std::int64_t) { head.set(e); });
        if ((ec = head.get().value_or(boost::asio::error::timed_out)))
            return {ec, ""};
        std::string body;
        io::filtering_ostream out;
        // The buffer size 0 makes the counting sink unbuffered, so the counter moves as bytes
        // arrive. With a buffer, a server that waits for the counter could wait for bytes the
        // stream is still holding back.
        if (seen)
            out.push(counting_sink{&body, seen}, 0);
        else
            out.push(io::back_inserter(body));
        result<error_code> done;
        sr.async_read(out, [&](const error_code& e) { done.set(e); });
        ec = done.get().value_or(boost::asio::error::timed_out);
        // The back_inserter path is buffered, so the flush has to come before body is copied into
        // the return value.
        out.flush();
        // Unlike the two earlier exits, this one returns the body along with the error, so a
        // caller can examine what arrived before a failure.
        return {ec, body};
    }
    // The host decides which name the certificate is checked against; the port alone selects the
    // server.
    std::string url(const http_script_server& s, const std::string& host = "localhost") {
        return "https://" + host + ":" + std::to_string(s.port()) + "/";
    }

    io_runner runner;
    http::http_connection connection;
    std::shared_ptr<tls_settings> settings = std::make_shared<tls_settings>();
    http::tls_setup_function setup;
    detail::stream_request sr{runner.io, boost::make_shared<http::http_request>(runner.io)};
};

} // namespace

TEST_F(TlsRequestTest, VerifiedChainSendsServerNameAndReusesTheConnection) {
    SSL_CTX* ctx = server_context("good");
    {
        http_script_server server(serve_hello, ctx);
        auto a = get(url(server));
        ASSERT_FALSE(a.first) << a.first.message();
        EXPECT_EQ(a.second, "hello");
        auto b = get(url(server));
        ASSERT_FALSE(b.first) << b.first.message();
        // Two exchanges over a single accepted connection prove the reuse; equal bodies alone
        // would not.
        EXPECT_EQ(server.connections(), 1u);
        {
            std::lock_guard<std::mutex> l(name_mutex);
            EXPECT_EQ(last_server_name, "localhost");
        }
        // An IP address is checked against the certificate's IP names.
        sr.close();
        // The stream was closed just before, so this request makes a handshake of its own, under
        // the address as its host.
        auto c = get(url(server, "127.0.0.1"));
        EXPECT_FALSE(c.first) << c.first.message();
        sr.close();
    }
    SSL_CTX_free(ctx);
}

// Decrypted bytes after the declared body (here a forged second reply in the
// same record) make the connection unusable: the next request connects anew.
TEST_F(TlsRequestTest, BytesBeyondTheBodyAreNeverTakenForTheNextReply) {
    SSL_CTX* ctx = server_context("good");
    {
        http_script_server server(
            [](http_script_server::connection& c) {
                std::string head;
                if (!c.read_head(head))
                    return;
                // The index tells the connections apart: the first gets the reply with extra
                // bytes, a later one gets "next". Had the client kept the leftover bytes, the
                // second body would read "forged" and the server would count one connection
                // instead of two.
                if (c.index() > 0) {
                    c.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
                } else {
                    c.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
                            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged");
                }
                // Keeps the connection open from the server's side. The client therefore cannot be
                // connecting anew just because the server hung up.
                c.wait_closed();
            },
            ctx);
        auto a = get(url(server));
        ASSERT_FALSE(a.first) << a.first.message();
        EXPECT_EQ(a.second, "hello");
        auto b = get(url(server));
        ASSERT_FALSE(b.first) << b.first.message();
        EXPECT_EQ(b.second, "next");
        EXPECT_EQ(server.connections(), 2u);
        sr.close();
    }
    SSL_CTX_free(ctx);
}

// The TLS stream fills one buffer of a body read at a time: a body of many
// records still lands whole and in order.
TEST_F(TlsRequestTest, LongBodyArrivesWhole) {
    std::string payload(300001, '\0');
    // The term i / 251 shifts the pattern from block to block, so it does not simply repeat every
    // 256 bytes. A piece that is lost, doubled or swapped then shows up in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 7 + i / 251) % 256);
    SSL_CTX* ctx = server_context("good");
    {
        http_script_server server(
            [&](http_script_server::connection& c) {
                std::string head;
                if (!c.read_head(head))
                    return;
                const std::string wire =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) +
                    "\r\n\r\n" + payload;
                // A TLS record carries at most 16384 bytes of plain text, so a full write of 70001
                // bytes spans at least five records. The reply is 43 bytes of head plus 300001 of
                // body, which makes five writes, the last of 20040 bytes.
                for (std::size_t off = 0; off < wire.size(); off += 70001)
                    c.write(wire.substr(off, 70001));
                c.wait_closed();
            },
            ctx);
        auto a = get(url(server));
        ASSERT_FALSE(a.first) << a.first.message();
        EXPECT_EQ(a.second.size(), payload.size());
        // EXPECT_TRUE keeps a failure from printing two binary strings of 300001 bytes, which
        // EXPECT_EQ would do.
        EXPECT_TRUE(a.second == payload);
        sr.close();
    }
    SSL_CTX_free(ctx);
}

// A body read takes the records that have come in without waiting, and
// waits only when none has: a body that pauses midway, one during which the
// server asks for new keys (the client must answer with its own on the same
// connection), and one cut off midway each end as they must.
TEST_F(TlsRequestTest, BodyInPiecesArrivesWholeOrFails) {
    std::string payload(200001, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 13 + i / 509) % 256);
    const std::size_t first = 100000;
    enum class midway { pause, key_update, cut };
    for (const auto& [name, what] : {std::pair{"pause", midway::pause},
                                     {"key update", midway::key_update},
                                     {"cut", midway::cut}}) {
        SCOPED_TRACE(name);
        std::atomic<std::size_t> seen{0};
        SSL_CTX* ctx = server_context("good");
        {
            http_script_server server(
                [&, what = what](http_script_server::connection& c) {
                    std::string head;
                    while (c.read_head(head)) {
                        c.write("HTTP/1.1 200 OK\r\nContent-Length: " +
                                std::to_string(payload.size()) + "\r\n\r\n" +
                                payload.substr(0, first));
                        // Holds back the second part until 50000 bytes, half of the first part,
                        // have reached the client's sink. The client is then known to be in the
                        // middle of the body and has to wait for the rest.
                        if (what == midway::pause &&
                            !velbox::test::eventually([&] { return seen.load() >= first / 2; }))
                            return;
                        // SSL_key_update only schedules the message; the write of the second part
                        // below sends it. The call exists for TLS 1.3 alone and returns 1 on
                        // success.
                        if (what == midway::key_update &&
                            SSL_key_update(c.tls(), SSL_KEY_UPDATE_REQUESTED) != 1)
                            return;
                        if (what == midway::cut) {
                            SSL_set_quiet_shutdown(c.tls(), 1); // no close notification
                            return;
                        }
                        c.write(payload.substr(first));
                    }
                },
                ctx);
            auto a = get(url(server), &seen);
            if (what == midway::cut) {
                EXPECT_TRUE(a.first);
                // At most the first 100000 of the 200001 declared bytes were sent. How many of
                // them are delivered before the error is left open, but they must be an unaltered
                // start of the payload.
                EXPECT_LE(a.second.size(), first);
                EXPECT_TRUE(a.second == payload.substr(0, a.second.size()));
            } else {
                ASSERT_FALSE(a.first) << a.first.message();
                EXPECT_TRUE(a.second == payload);
                // The connection carries the next exchange: the client's
                // answer to a key update reached the server intact.
                seen = 0;
                auto b = get(url(server), &seen);
                ASSERT_FALSE(b.first) << b.first.message();
                EXPECT_TRUE(b.second == payload);
                EXPECT_EQ(server.connections(), 1u);
            }
            sr.close();
        }
        SSL_CTX_free(ctx);
    }
}

TEST_F(TlsRequestTest, UntrustedPeersFailTheHandshake) {
    struct {
        const char* cert;
        // Runs after fresh settings are made and before make_tls_setup, so a case may alter the
        // settings or drop them altogether; in the last case the set-up function is built from a
        // null pointer.
        std::function<void(TlsRequestTest&)> prepare;
    } cases[] = {
        {"wrong", [](TlsRequestTest&) {}},
        {"expired", [](TlsRequestTest&) {}},
        {"good", [](TlsRequestTest& t) { t.settings->ca_file.clear(); }}, // unknown authority
        {"good",
         [](TlsRequestTest& t) { t.settings->pins = {std::string(64, '0')}; }}, // pin mismatch
        {"good", [](TlsRequestTest& t) { t.settings.reset(); }},                // settings gone
    };
    for (auto& c : cases) {
        // New settings for each case keep a cleared CA file or a pin from carrying over into the
        // next one.
        settings = std::make_shared<tls_settings>();
        settings->ca_file = files().dir + "/ca.pem";
        c.prepare(*this);
        setup = make_tls_setup(settings);
        SSL_CTX* ctx = server_context(c.cert);
        {
            http_script_server server(serve_hello, ctx);
            sr.reset(boost::make_shared<http::http_request>(runner.io));
            auto r = get(url(server));
            // The category matters more than the mere failure: a refused connection or a timeout
            // would also be an error, but not one from the TLS layer.
            EXPECT_EQ(r.first.category(), boost::asio::error::get_ssl_category())
                << c.cert << r.first.message();
            sr.close();
        }
        SSL_CTX_free(ctx);
    }
}

TEST_F(TlsRequestTest, MatchingPinIsAccepted) {
    // The CA file set by the fixture stays in place, so the chain is valid here and the pin is the
    // only thing added to the case of the plain request.
    settings->pins = {files().good_fingerprint};
    SSL_CTX* ctx = server_context("good");
    {
        http_script_server server(serve_hello, ctx);
        auto r = get(url(server));
        EXPECT_FALSE(r.first) << r.first.message();
        sr.close();
    }
    SSL_CTX_free(ctx);
}

namespace {
// Replaces the set-up function that make_tls_setup would supply. The peer in the test below has a
// good certificate, so the refusal cannot come from the certificate itself.
void switch_verification_off(http::tls_stream* s) {
    s->set_verify_mode(boost::asio::ssl::verify_none);
}
} // namespace

TEST_F(TlsRequestTest, SetupThatSwitchesVerificationOffIsRefused) {
    setup = &switch_verification_off;
    SSL_CTX* ctx = server_context("good");
    {
        http_script_server server(serve_hello, ctx);
        auto r = get(url(server));
        // This is a system error and not one of the SSL category, which sets it apart from a
        // handshake that failed verification.
        EXPECT_EQ(r.first, boost::system::errc::permission_denied);
        sr.close();
    }
    SSL_CTX_free(ctx);
}

// Without the caller's set-up function there is no certificate policy: the
// request fails before any connection is made.
TEST_F(TlsRequestTest, MissingSetupFunctionConnectsNothing) {
    setup = {};
    SSL_CTX* ctx = server_context("good");
    {
        http_script_server server(serve_hello, ctx);
        auto r = get(url(server));
        EXPECT_EQ(r.first, boost::system::errc::invalid_argument);
        EXPECT_EQ(server.connections(), 0u);
        sr.close();
    }
    SSL_CTX_free(ctx);
}

// openssl s_server as the peer: a real TLS stack answering with its status page.
TEST_F(TlsRequestTest, OpensslServerPeer) {
    const std::string port = std::to_string(velbox::test::proxy_free_port());
    pid_t pid = ::fork();
    // The child either becomes openssl or leaves through _exit. A normal exit would run static
    // destructors and with them remove the certificate directory that the parent still uses.
    if (pid == 0) {
        ::setpgid(0, 0);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        const std::string cert = files().dir + "/good.pem", key = files().dir + "/good.key";
        ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept",
                 ("127.0.0.1:" + port).c_str(), "-cert", cert.c_str(), "-cert_chain", cert.c_str(),
                 "-key", key.c_str(), "-www", "-tls1_2", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::pair<error_code, std::string> r;
    // Only connection_refused is tried again; success or another error ends the loop. With 200
    // attempts 50 ms apart, the sleeps add up to about 10 seconds, which is also how long a failed
    // start of openssl takes to show as a failure.
    for (int attempt = 0; attempt < 200; ++attempt) { // until it listens
        sr.reset(boost::make_shared<http::http_request>(runner.io));
        r = get("https://localhost:" + port + "/");
        if (r.first != boost::system::errc::connection_refused)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    EXPECT_FALSE(r.first) << r.first.message();
    // The status page of s_server contains its own name, so finding it shows that the body was
    // decrypted and delivered.
    EXPECT_NE(r.second.find("s_server"), std::string::npos);
}

TEST(TlsRedirect, HttpsToHttpIsRefused) {
    velbox::util::thread_pool pool;
    pool.add_thread();
    pool.add_thread();
    auto settings = std::make_shared<tls_settings>();
    settings->ca_file = files().dir + "/ca.pem";
    auto client = detail::make_http_client_impl(pool, make_tls_setup(settings));
    // The target of the redirect. It exists only to count connections, and it is declared before
    // the secure server because that server's handler builds the Location from it.
    http_script_server plain([](http_script_server::connection& c) { c.wait_closed(); });
    SSL_CTX* ctx = server_context("good");
    {
        http_script_server secure(
            [&](http_script_server::connection& c) {
                std::string head;
                if (c.read_head(head))
                    c.write("HTTP/1.1 302 Found\r\nLocation: " + plain.url("/leak") +
                            "\r\nContent-Length: 0\r\n\r\n");
            },
            ctx);
        detail::generic_request_params follow;
        // Leaves redirects to spare, so that the refusal comes from the change of scheme and not
        // from an exhausted limit.
        follow.redirects_left = 3;
        result<std::pair<error_code, std::int64_t>> r;
        client->request(
            detail::make_generic_request_info(
                "GET", "https://localhost:" + std::to_string(secure.port()) + "/",
                {{"Authorization", "Bearer x"}}, ""),
            follow,
            [&](const error_code& ec, boost::shared_ptr<detail::generic_response_info> resp) {
                // The handler may get a null response, which is recorded as status 0. The expected
                // 302 thus also shows that the refused reply is passed on together with the error.
                r.set({ec, resp ? resp->status : 0});
            });
        auto got = r.get();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, boost::system::errc::permission_denied);
        EXPECT_EQ(got->second, 302);
        EXPECT_EQ(plain.connections(), 0u);
        client->stop();
    }
    SSL_CTX_free(ctx);
}

// A CA file that does not load fails the connection with its reason, before
// any handshake, and is logged once however many connections try it.
TEST_F(TlsRequestTest, CaFileThatDoesNotLoadFailsClearlyAndIsLogged) {
    const std::string garbage = files().dir + "/garbage.pem";
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // connection reads the file.
    std::ofstream(garbage) << "not a certificate\n";
    struct {
        std::string file;
        std::function<bool(const error_code&)> expected;
    } cases[] = {
        {files().dir + "/missing.pem",
         [](const error_code& e) { return e == boost::system::errc::no_such_file_or_directory; }},
        {files().dir, [](const error_code& e) { return e == boost::system::errc::is_a_directory; }},
        {garbage,
         [](const error_code& e) {
             return e.category() == boost::asio::error::get_ssl_category() &&
                    ERR_GET_REASON(static_cast<unsigned long>(e.value())) ==
                        X509_R_NO_CERTIFICATE_OR_CRL_FOUND;
         }},
    };
    for (auto& c : cases) {
        std::mutex m;
        std::vector<std::string> lines;
        settings = std::make_shared<tls_settings>();
        settings->ca_file = c.file;
        settings->log = [&](const std::string& line) {
            std::lock_guard<std::mutex> l(m);
            lines.push_back(line);
        };
        setup = make_tls_setup(settings);
        SSL_CTX* ctx = server_context("good");
        {
            http_script_server server(serve_hello, ctx);
            // Two separate attempts with the same settings: each must report the error, while the
            // check after the loop allows one log line for both.
            for (int i = 0; i < 2; ++i) {
                sr.reset(boost::make_shared<http::http_request>(runner.io));
                auto r = get(url(server));
                EXPECT_TRUE(c.expected(r.first)) << c.file << ": " << r.first.message();
                sr.close();
            }
        }
        SSL_CTX_free(ctx);
        std::lock_guard<std::mutex> l(m);
        ASSERT_EQ(lines.size(), 1u) << c.file;
        EXPECT_NE(lines[0].find("CA file \"" + c.file + "\""), std::string::npos) << lines[0];
    }
}

// The trust store of a CA setting is loaded once, not for every connection:
// a file changed afterwards does not change it; a new setting loads anew.
TEST_F(TlsRequestTest, TrustStoreLoadsOncePerCaSetting) {
    const std::string copy = files().dir + "/ca-copy.pem";
    std::filesystem::copy_file(files().dir + "/ca.pem", copy,
                               std::filesystem::copy_options::overwrite_existing);
    settings->ca_file = copy;
    SSL_CTX* ctx = server_context("good");
    {
        http_script_server server(serve_hello, ctx);
        auto first = get(url(server));
        ASSERT_FALSE(first.first) << first.first.message();
        // From here on the file holds no certificate. The next handshake can succeed only with the
        // store loaded for the first request.
        std::ofstream(copy, std::ios::trunc) << "replaced\n";
        sr.close();
        // The stream is closed and given a new request before each further attempt. On a reused
        // connection no certificate would be checked, and the result would say nothing about the
        // store.
        sr.reset(boost::make_shared<http::http_request>(runner.io));
        auto again = get(url(server));
        EXPECT_FALSE(again.first) << again.first.message();
        sr.close();

        // The set-up function was built from this same settings object, so the next connection
        // sees the new path without another make_tls_setup.
        settings->ca_file = files().dir + "/ca.pem";
        sr.reset(boost::make_shared<http::http_request>(runner.io));
        EXPECT_FALSE(get(url(server)).first);
        sr.close();
        // Going back to an earlier path counts as a change too: the store once loaded from it is
        // not brought back, and the file is read with its replaced content.
        settings->ca_file = copy; // now read as it is: no authority in it
        sr.reset(boost::make_shared<http::http_request>(runner.io));
        EXPECT_TRUE(get(url(server)).first);
        sr.close();
    }
    SSL_CTX_free(ctx);
}

// Every connection of one client uses the client's one TLS context.
TEST(TlsClient, ConnectionsOfAClientShareOneContext) {
    velbox::util::thread_pool pool;
    pool.add_thread();
    pool.add_thread();
    auto settings = std::make_shared<tls_settings>();
    settings->ca_file = files().dir + "/ca.pem";
    std::mutex m;
    std::set<SSL_CTX*> contexts;
    auto inner = make_tls_setup(settings);
    // Wraps the real set-up function to record the context behind each stream it is given, then
    // calls the real one so that verification works as usual.
    auto client = detail::make_http_client_impl(pool, [&](http::tls_stream* s) {
        SSL_CTX* c = SSL_get_SSL_CTX(s->native_handle());
        {
            std::lock_guard<std::mutex> l(m);
            if (contexts.insert(c).second)
                SSL_CTX_up_ref(c); // kept, so that no later context can reuse its address
        }
        inner(s);
    });
    SSL_CTX* ctx = server_context("good");
    {
        http_script_server server(serve_hello, ctx);
        for (int i = 0; i < 3; ++i) {
            result<std::pair<error_code, std::string>> r;
            client->request(
                detail::make_generic_request_info(
                    "GET", "https://localhost:" + std::to_string(server.port()) + "/", {}, ""),
                {},
                [&](const error_code& ec, boost::shared_ptr<detail::generic_response_info> resp) {
                    r.set({ec, resp ? resp->body : ""});
                });
            auto got = r.get();
            ASSERT_TRUE(got);
            EXPECT_FALSE(got->first) << got->first.message();
            EXPECT_EQ(got->second, "hello");
        }
        client->stop();
        // Three connections for three requests give the check on contexts its meaning: a single
        // reused connection would also have shown one context.
        EXPECT_EQ(server.connections(), 3u);
    }
    SSL_CTX_free(ctx);
    EXPECT_EQ(contexts.size(), 1u);
    // Gives back the reference taken when the context was first seen.
    for (SSL_CTX* c : contexts)
        SSL_CTX_free(c);
}
