// System proxy discovery on a machine that names no proxy anywhere: every
// source is consulted (environment, apt.conf, libproxy, dconf, GConf, KDE)
// before the answer "none". Beside it, libproxy's own "proxy" tool asked for
// the same address, which is what a user would run to find the proxy.
#include "src/system_proxy.h"

#include "bench/goal_table.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

double g_velbox_s = 0;
double g_tool_s = 0;

template <class F>
double seconds_of(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_discovery_no_source(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        total += seconds_of([] {
            std::string scheme, host, login, password;
            std::uint64_t port = 0;
            benchmark::DoNotOptimize(
                velbox::get_system_proxy(scheme, host, port, login, password));
        });
    }
    g_velbox_s = total / static_cast<double>(state.iterations());
}

void BM_libproxy_tool(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        total += seconds_of([] {
            const int rc = std::system("/usr/bin/proxy https://webdav.orvenna.com >/dev/null 2>&1");
            benchmark::DoNotOptimize(rc);
        });
    }
    g_tool_s = total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_discovery_no_source)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_libproxy_tool)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

int main(int argc, char** argv) {
    if (::access("/usr/bin/proxy", X_OK) != 0) {
        std::printf("system_proxy_bench: skipped, libproxy's proxy tool (libproxy-tools) is missing\n");
        return 0;
    }
    // No source names a proxy: an empty home, no proxy variables, and the
    // machine's own apt.conf, libproxy and dconf as they are.
    char home[] = "/tmp/vb-bench-home-XXXXXX";
    if (!::mkdtemp(home)) {
        return 1;
    }
    ::setenv("HOME", home, 1);
    ::unsetenv("XDG_CONFIG_HOME");
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "socks_proxy",
                          "SOCKS_PROXY", "socks4_proxy", "SOCKS4_PROXY", "socks5_proxy",
                          "SOCKS5_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(v);
    }
    std::string scheme, host, login, password;
    std::uint64_t port = 0;
    if (velbox::get_system_proxy(scheme, host, port, login, password)) {
        std::printf("system_proxy_bench: skipped, this machine names a proxy (%s)\n", host.c_str());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);

    velbox::bench::goal_table table("system proxy discovery with no proxy source");
    // velbox asks libproxy too, and dconf besides: it may take up to twice
    // the tool's time, which starts one process and one libproxy factory.
    table.add_time("discovery, eight sources, none names one", "proxy (libproxy-tools)", g_velbox_s,
                   g_tool_s, 0.5);
    table.print();
    return 0;
}
