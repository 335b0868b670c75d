// The distribution download with its integrity pass against `curl -o` plus
// `md5sum`, which a user would otherwise run: both fetch one file of 1 GiB
// (VELBOX_BENCH_DISTRIB_MIB) from a local nginx over plain HTTP and read it
// back for its MD5. One run each, over a warm cache (a first curl warms it).
#include "bench/goal_table.h"
#include "core/core/facade/core_impl.h"
#include "tests/support/nginx_server.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace {

using velbox::core::core_distrib_event;
namespace detail = velbox::core::detail;

// Shared state: main sets the size, folder and URL before the benchmarks run, and they leave their
// times and MD5 texts for main to compare.
std::size_t g_mib = 1024;
std::string g_dir, g_url;
double g_velbox_s = 0, g_tool_s = 0;
std::string g_velbox_md5, g_tool_md5;

// An empty variable counts as unset.
std::size_t env_count(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void make_file(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t m = 0; m < g_mib; ++m) {
        // Byte i of block m is (i * 131 + m * 7) >> 3, cut to 8 bits. For i = 10 and m = 1 that is
        // 1317 >> 3 = 164. The block number enters the sum so that neighbouring blocks are not
        // plain repeats.
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = char((i * 131 + m * 7) >> 3);
        out.write(block.data(), std::streamsize(block.size()));
    }
}

// Returns the shell's status, nonzero when curl or md5sum fails. A null `md5` skips reading the
// sum, as the warming run does.
int run_tool(std::string* md5) {
    const std::string file = g_dir + "/curl.bin";
    std::filesystem::remove(file);
    const std::string cmd =
        "curl -s -o '" + file + "' '" + g_url + "' && md5sum '" + file + "' > '" + file + ".md5'";
    const int rc = std::system(cmd.c_str());
    if (md5) {
        // md5sum prints the sum, then the file name; >> stops at the first blank and so takes the
        // sum alone.
        std::ifstream in(file + ".md5");
        in >> *md5;
    }
    return rc;
}

void BM_velbox_distrib_download(benchmark::State& state) {
    for (auto _ : state) {
        auto core = boost::make_shared<detail::core_impl>();
        core->install_callbacks();
        core->set_log_location(velbox::util::path(g_dir), "");
        const std::string target = g_dir + "/velbox.bin";
        std::filesystem::remove(target);
        // Captured by reference in the handler; the blocking get() below keeps it in scope until
        // the result has come.
        std::promise<std::string> result;
        auto handler = std::make_shared<boost::function<void(const std::list<core_distrib_event>&)>>(
            [&result](const std::list<core_distrib_event>& events) {
                // Only the first event is looked at. Kind 2 carries the text taken as the MD5;
                // another kind gives an empty string, which is reported as a failed download
                // below.
                const auto& e = events.front();
                result.set_value(e.kind() == 2 ? e.as<core_distrib_event::get_descriptor>().text
                                               : std::string());
            });
        // Setting up the core and removing an old target stay outside the timing, and so does the
        // shutdown.
        const auto start = std::chrono::steady_clock::now();
        core->get_distrib(handler, velbox::util::path(target), g_url, 0);
        g_velbox_md5 = result.get_future().get();
        g_velbox_s = seconds_since(start);
        if (g_velbox_md5.empty())
            state.SkipWithError("download failed");
        core->shutdown();
    }
}

void BM_curl_md5sum(benchmark::State& state) {
    for (auto _ : state) {
        // The time includes starting the shell and both programs, as a user would see it.
        const auto start = std::chrono::steady_clock::now();
        if (run_tool(&g_tool_md5) != 0)
            state.SkipWithError("curl or md5sum failed");
        g_tool_s = seconds_since(start);
    }
}

} // namespace

// This registers the benchmark before main starts; it runs in RunSpecifiedBenchmarks, when g_url
// is already set.
BENCHMARK(BM_velbox_distrib_download)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_curl_md5sum)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    g_mib = env_count("VELBOX_BENCH_DISTRIB_MIB", 1024);
    // A writable array, because mkdtemp replaces the six X characters in place.
    char templ[] = "/tmp/vb-distrib-bench-XXXXXX";
    g_dir = ::mkdtemp(templ);
    std::filesystem::create_directories(g_dir + "/www");
    make_file(g_dir + "/www/dist.bin");
    int rc = 0;
    {
        // The server lives until the end of this block, so it is gone before its folder is
        // removed.
        velbox::test::nginx_server nginx(g_dir + "/www");
        g_url = nginx.base_url() + "/dist.bin";
        run_tool(nullptr); // warms the cache for both
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        const double bytes = double(g_mib) * 1024 * 1024;
        velbox::bench::goal_table table("Distribution download of " + std::to_string(g_mib) +
                                        " MiB from nginx, then its MD5");
        table.add_rate("GET into the file, then the integrity pass", "curl -o, then md5sum",
                       bytes / g_velbox_s, bytes / g_tool_s, 0);
        table.print();
        // Both sums are of the same served file, so a difference means one side read other bytes.
        // The exit code then becomes 1, which lets a calling script notice.
        if (g_velbox_md5 != g_tool_md5) {
            std::fprintf(stderr, "MD5 differs: velbox %s, md5sum %s\n", g_velbox_md5.c_str(),
                         g_tool_md5.c_str());
            rc = 1;
        }
    }
    std::error_code ec;
    // With an error code given, a failed removal does not throw and leaves the exit code as it is.
    std::filesystem::remove_all(g_dir, ec);
    benchmark::Shutdown();
    return rc;
}
