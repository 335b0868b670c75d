// The file-tree digest of a large tree against `find -printf` of the same
// times and sizes, which a user would otherwise run to notice a change: both
// read one status per entry. The tree holds 10^6 entries
// (VELBOX_BENCH_ENTRIES): directories of 1000 empty files each. Both run
// once over a warm cache (one find runs first to warm it).
#include "bench/goal_table.h"
#include "core/services/file_tree_hash.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_service.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace {

std::size_t g_entries = 1000000;
std::string g_root;
double g_velbox_s = 0, g_find_s = 0;

std::size_t env_count(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void make_tree() {
    char templ[] = "/tmp/vb-tree-bench-XXXXXX";
    g_root = ::mkdtemp(templ);
    const std::size_t per_dir = 1000;
    std::size_t made = 0;
    for (std::size_t d = 0; made < g_entries; ++d) {
        const std::string dir = g_root + "/d" + std::to_string(d);
        ::mkdir(dir.c_str(), 0700);
        ++made;
        for (std::size_t f = 0; f + 1 < per_dir && made < g_entries; ++f, ++made) {
            const int fd = ::open((dir + "/f" + std::to_string(f)).c_str(),
                                  O_CREAT | O_WRONLY | O_EXCL, 0600);
            if (fd >= 0)
                ::close(fd);
        }
    }
}

int run_find() {
    const std::string cmd =
        "find '" + g_root + "' -printf '%P %T@ %A@ %s\\n' > /dev/null";
    return std::system(cmd.c_str());
}

void BM_velbox_tree_hash(benchmark::State& state) {
    for (auto _ : state) {
        boost::asio::io_service io;
        velbox::util::file_tree_hasher hasher(io);
        std::promise<void> done;
        const auto start = std::chrono::steady_clock::now();
        hasher.hash_tree(velbox::util::path(g_root),
                         [&done](const boost::system::error_code&,
                                 const velbox::util::file_tree_hash&) { done.set_value(); });
        io.run();
        done.get_future().get();
        g_velbox_s = seconds_since(start);
    }
}

void BM_find_printf(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (run_find() != 0)
            state.SkipWithError("find failed");
        g_find_s = seconds_since(start);
    }
}

} // namespace

BENCHMARK(BM_velbox_tree_hash)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find_printf)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    g_entries = env_count("VELBOX_BENCH_ENTRIES", 1000000);
    make_tree();
    run_find(); // warms the cache for both
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    using velbox::bench::goal_table;
    goal_table table("File-tree digest of " + std::to_string(g_entries) + " entries");
    table.add_time("tree digest (one walk, one thread)", "find -printf '%P %T@ %A@ %s'",
                   g_velbox_s, g_find_s, 0.5);
    table.print();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
    benchmark::Shutdown();
    return 0;
}
