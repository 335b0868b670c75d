// The core's pooled requests against nginx on 127.0.0.1: 10,000 small GETs
// made as task requests are (make_request, the common headers, the response
// rule, drain and pool) beside curl keep-alive, and new TLS connections per
// second with the certificate pin check beside `openssl s_time -new`.
#include "core/core/facade/core_impl.h"
#include "core/util/posted_call.h"
#include "support/nginx_server.h"
#include "support/proxy_servers.h"
#include "support/tls_test_ca.h"

#include "bench/goal_table.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace velbox::core::detail {

// Gives the benchmark direct access to core_base state, so that a core can send requests with a
// root, status and token set by hand.
struct core_test_access {
    static void make_working(core_impl& c, const std::string& root) {
        // The members are written under the core mutex, the same one request_loop holds whenever
        // it uses the core.
        boost::mutex::scoped_lock lock(c.core_mutex());
        core_base& b = c;
        b.root_ = util::path(root);
        b.status_ = 1;
        b.token_ = "bench-token";
    }
    // The streams made in request_loop::next() run on the io_service of the core's own pool, not
    // on one made here.
    static boost::asio::io_service& io(core_impl& c) {
        core_base& b = c;
        return b.pool_.get_io_service();
    }
};

} // namespace velbox::core::detail

using namespace velbox::core;
using boost::system::error_code;
using detail::core_impl;
using detail::core_test_access;

namespace {

// The row label in main() spells this count out as text, so the two have to change together.
constexpr int small_count = 10000;
constexpr int tls_count = 500;

// Construction follows dependencies: certificates and port come before the nginx configuration
// that names them, and the core gets its settings before it is made to work.
struct fixture {
    fixture() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/velbox-core-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::filesystem::create_directories(dir + "/www");
        std::filesystem::create_directories(dir + "/root/.sync");
        std::ofstream(dir + "/www/small.txt") << "small body for the request rate test";
        intermediate = ca.intermediate("bench intermediate");
        leaf = ca.leaf("localhost", {"localhost", "IP:127.0.0.1"}, intermediate, -3600, 86400,
                       "Orvenna LLC");
        // The client is given only the root. The server sends the leaf first and then the
        // intermediate, which the client needs to link the leaf to that root.
        velbox::test::tls_test_ca::write_cert(dir + "/ca.pem", {&ca.root()});
        velbox::test::tls_test_ca::write_cert(dir + "/chain.pem", {&leaf, &intermediate});
        velbox::test::tls_test_ca::write_key(dir + "/key.pem", leaf);
        tls_port = velbox::test::proxy_free_port();
        // This text closes one server block and opens a second without closing it, so the
        // configuration around it must supply the last brace. The keep-alive limit is far above
        // the 30,000 GETs of three runs, so nginx doesn't end a pooled connection on count. With
        // session cache and tickets off, no TLS connection can resume an earlier session.
        nginx = std::make_unique<velbox::test::nginx_server>(
            dir + "/www",
            "    keepalive_requests 1000000;\n    }\n    server {\n    listen 127.0.0.1:" +
                std::to_string(tls_port) + " ssl;\n    root " + dir +
                "/www;\n    ssl_certificate " + dir + "/chain.pem;\n" + "    ssl_certificate_key " +
                dir + "/key.pem;\n" + "    ssl_session_cache off;\n    ssl_session_tickets off;\n");
        core = boost::make_shared<core_impl>();
        core->install_callbacks();
        detail::core_settings s;
        s.ca_file = dir + "/ca.pem";
        // The pin is the key hash of the intermediate, not of the leaf, so a match has to come
        // from further up the chain than the server's own certificate.
        const std::string pin = velbox::test::tls_test_ca::spki_sha256(intermediate.cert);
        s.pinned_keys = {std::vector<unsigned char>(pin.begin(), pin.end())};
        core->set_core_settings(s);
        core_test_access::make_working(*core, dir + "/root");
    }
    // The core goes first, while nginx still runs. The folder goes last, because it holds both the
    // core's root and the files nginx serves.
    ~fixture() {
        core->shutdown();
        core.reset();
        nginx.reset();
        std::filesystem::remove_all(dir);
    }
    std::string plain(const std::string& p) const { return nginx->base_url() + p; }
    // Uses the address, not "localhost"; the leaf lists both.
    std::string tls(const std::string& p) const {
        return "https://127.0.0.1:" + std::to_string(tls_port) + p;
    }

    std::string dir;
    velbox::test::tls_test_ca ca;
    velbox::test::tls_test_ca::issued intermediate, leaf;
    std::uint16_t tls_port = 0;
    std::unique_ptr<velbox::test::nginx_server> nginx;
    boost::shared_ptr<core_impl> core;
};

// Built on the first call. main() makes that call before the benchmarks run, which keeps the setup
// out of the timings.
fixture& fx() {
    static fixture f;
    return f;
}

std::map<std::string, double> best_seconds;

// Keeps the smallest time per name: runs of 3.0, 2.5 and 2.8 seconds leave 2.5.
template <typename F>
void timed(const std::string& name, F&& body) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto it = best_seconds.find(name);
    if (it == best_seconds.end() || s < it->second)
        best_seconds[name] = s;
}

// Task-style exchanges one after another: each takes its connection from the
// pool (after the first), and its end drains the body and pools it again.
struct request_loop : std::enable_shared_from_this<request_loop> {
    std::string url;
    // Exchanges still to be started; next() counts it down.
    int left = 0;
    bool fresh_connections = false;
    error_code result;
    posted_call done;
    std::shared_ptr<detail::stream_request> sr;
    http::header_map response;

    // Starts one exchange, or wakes run_loop() when none is left. With left = 2, the calls see 2,
    // 1 and 0: two exchanges, then the signal.
    void next() {
        auto& core = *fx().core;
        boost::mutex::scoped_lock lock(core.core_mutex());
        if (left-- == 0) {
            done.signal();
            return;
        }
        auto request = core.make_request(url);
        sr = std::make_shared<detail::stream_request>(core_test_access::io(core), request);
        http::header_map headers;
        core.add_request_headers(headers, false, url);
        // The handlers hold this pointer, so the loop lives until they have run. It requires the
        // loop to be owned by a shared_ptr, as run_loop() arranges.
        auto self = shared_from_this();
        sr->async_request(
            "GET", url, headers,
            [self](const error_code& ec) {
                if (ec)
                    return self->fail(ec);
                // One map serves all exchanges; without the clear, a header of an earlier reply
                // could still be there when on_head() looks for a connection close.
                self->response.clear();
                self->sr->async_read_response(
                    &self->response,
                    [self](const error_code& e, std::int64_t status) { self->on_head(e, status); });
            },
            core.connection(), core.tls_setup());
    }
    void on_head(const error_code& ec, std::int64_t status) {
        // A transport error is passed on as it is. A reply such as 404 without one becomes EPROTO,
        // and either ends the whole loop.
        if (ec || status != 200)
            return fail(ec ? ec : error_code(EPROTO, boost::system::system_category()));
        auto& core = *fx().core;
        {
            // The block frees the mutex before next() locks it again; boost::mutex is not
            // recursive.
            boost::mutex::scoped_lock lock(core.core_mutex());
            core.process_response_status(ec, unsigned(status), response, url);
            // The last argument is true for the TLS runs, so that no connection is reused, and
            // otherwise only when the reply asks for a close.
            core.finish_stream_request(sr,
                                       fresh_connections || detail::is_connection_close(response));
        }
        // The drain and the pooling run on the core strand; the next
        // exchange queues behind them there.
        auto self = shared_from_this();
        core.core_strand().post([self] { self->next(); });
    }
    void fail(const error_code& ec) {
        // Must be set before the signal, since run_loop() reads it as soon as it wakes.
        result = ec;
        done.signal();
    }
};

// Blocks the caller until the loop signals. A default error_code, which tests as false, means that
// all exchanges succeeded.
error_code run_loop(const std::string& url, int count, bool fresh) {
    auto loop = std::make_shared<request_loop>();
    loop->url = url;
    loop->left = count;
    loop->fresh_connections = fresh;
    loop->next();
    loop->done.wait();
    return loop->result;
}

void BM_CoreSmallGets(benchmark::State& state) {
    for (auto _ : state)
        timed("small gets", [&] {
            if (run_loop(fx().plain("/small.txt"), small_count, false))
                state.SkipWithError("GET failed");
        });
    state.SetItemsProcessed(state.iterations() * small_count);
}

void BM_CurlSmallGets(benchmark::State& state) {
    const std::string config = fx().dir + "/curl.cfg";
    {
        std::ofstream c(config);
        // A single curl process gets all the URLs, so it can keep one connection open, and its
        // startup is paid once per run.
        for (int i = 0; i < small_count; ++i)
            c << "url = \"" << fx().plain("/small.txt") << "\"\noutput = \"/dev/null\"\n";
    }
    for (auto _ : state)
        timed("curl small gets", [&] {
            if (std::system(("curl -s -K '" + config + "'").c_str()) != 0)
                state.SkipWithError("curl failed");
        });
    state.SetItemsProcessed(state.iterations() * small_count);
}

void BM_CoreNewTlsConnections(benchmark::State& state) {
    for (auto _ : state)
        timed("tls", [&] {
            if (run_loop(fx().tls("/small.txt"), tls_count, true))
                state.SkipWithError("TLS GET failed");
        });
    state.SetItemsProcessed(state.iterations() * tls_count);
}

// Connections per second that `openssl s_time -new` reports.
double s_time_rate() {
    const std::string cmd = "openssl s_time -connect 127.0.0.1:" + std::to_string(fx().tls_port) +
                            " -new -time 5 -CAfile " + fx().dir + "/ca.pem 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return 0;
    char line[512];
    double rate = 0;
    // sscanf returns 2 once both numbers are read, whether or not "real seconds" follows, so the
    // last line that fits decides: 1200 connections in 5 seconds give 240. The rate stays 0 if
    // none fits.
    while (std::fgets(line, sizeof line, p)) {
        long n = 0;
        double seconds = 0;
        if (std::sscanf(line, "%ld connections in %lf real seconds", &n, &seconds) == 2 &&
            seconds > 0)
            rate = double(n) / seconds;
    }
    ::pclose(p);
    return rate;
}

} // namespace

// Real time is used because the work happens on the core's threads or in a child process, which
// the calling thread's CPU time would miss.
BENCHMARK(BM_CoreSmallGets)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlSmallGets)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CoreNewTlsConnections)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fx();
    benchmark::RunSpecifiedBenchmarks();
    // Needs nginx, so it must come before the fixture is destroyed.
    const double openssl_rate = s_time_rate();
    auto time = [](const std::string& name) {
        auto it = best_seconds.find(name);
        return it == best_seconds.end() ? 0.0 : it->second;
    };
    // A benchmark left out by a filter has no time and gives 0 here instead of a division by zero.
    // 500 connections in 2 seconds would give 250.
    const double tls_rate = time("tls") > 0 ? tls_count / time("tls") : 0;
    using velbox::bench::goal_table;
    goal_table t("Core requests over loopback against nginx (best of three runs)");
    t.add_time("10,000 small GETs, pooled core requests", "curl -K (keep-alive)",
               time("small gets"), time("curl small gets"), goal_table::no_goal);
    t.add_per_second("new TLS connections with the pin check", "openssl s_time -new", tls_rate,
                     openssl_rate, goal_table::no_goal);
    t.print();
    // Destroyed by hand to stop nginx and remove the folder. _Exit then skips static destructors,
    // which would otherwise destroy the same object again.
    fx().~fixture();
    benchmark::Shutdown();
    std::_Exit(0);
}
