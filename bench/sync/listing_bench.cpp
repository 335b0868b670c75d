// The first listing of a sync root by the core's listing task (default
// 100,000 files in 10,000 folders, from an empty state to a ready local
// index) against `find -printf '%P %s %T@\n'` over the same tree.
// VELBOX_BENCH_FILES and VELBOX_BENCH_DIRS set other sizes.
#include "bench/goal_table.h"
#include "bench/sync/sync_bench.h"

#include <benchmark/benchmark.h>

#include <fstream>

namespace {

using namespace velbox;
using bench::bench_core;

struct tree {
    std::size_t files = bench::size_from_env("VELBOX_BENCH_FILES", 100000);
    std::size_t dirs = bench::size_from_env("VELBOX_BENCH_DIRS", 10000);
    std::vector<std::string> folders;
    double velbox_s = 0, find_s = 0;
    std::size_t listed = 0;

    // Folders two levels deep, the files spread over them, sizes varied.
    void make(const std::string& root) {
        const std::size_t top = std::max<std::size_t>(dirs / 100, 1);
        for (std::size_t t = 0; t < top && folders.size() < dirs; ++t) {
            const std::string td = "dir" + std::to_string(t);
            std::filesystem::create_directory(root + "/" + td);
            folders.push_back(td);
            for (std::size_t s = 0; folders.size() < dirs && s < dirs / top - 1; ++s) {
                folders.push_back(td + "/sub" + std::to_string(s));
                std::filesystem::create_directory(root + "/" + folders.back());
            }
        }
        const std::string body(256, 'x');
        for (std::size_t i = 0; i < files; ++i)
            std::ofstream(root + "/" + folders[i % folders.size()] + "/file" + std::to_string(i) +
                              ".txt",
                          std::ios::binary)
                .write(body.data(), static_cast<std::streamsize>(i % body.size()));
    }
};

tree& t() {
    static tree instance;
    return instance;
}

// Made on first use, gone before the program ends.
std::unique_ptr<bench_core> the_core;
bench_core& c() {
    if (!the_core) {
        the_core = std::make_unique<bench_core>();
        t().make(the_core->root.path());
    }
    return *the_core;
}

void BM_first_listing(benchmark::State& state) {
    bench_core& core = c();
    for (auto _ : state) {
        const double cpu0 = bench::process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        core.locked([](auto& x) {
            bench_core::access::read_state(x, 1);
            return 0;
        });
        // Polled every millisecond: each poll takes the core mutex the listing works under.
        if (!core.wait([](auto& x) { return bench_core::access::local_ready(x); }, 600,
                       std::chrono::milliseconds(1)))
            state.SkipWithError("the local index never became ready");
        t().velbox_s = bench::seconds_since(t0);
        t().listed = core.locked([](auto& x) { return bench_core::access::index(x).size(); });
        state.counters["items"] = double(t().listed);
        // Beside the wall time: how much of it the core's threads worked.
        state.counters["cpu_s"] = bench::process_cpu_seconds() - cpu0;
    }
}

void BM_find(benchmark::State& state) {
    const std::string root = c().root.path();
    // The tree is in the page cache for both: the core's listing ran first.
    for (auto _ : state) {
        const auto r = bench::run_tool({"find", root, "-printf", "%P %s %T@\n"});
        t().find_s = r.seconds;
    }
}

#define ONCE(f) BENCHMARK(f)->Iterations(1)->Unit(benchmark::kMillisecond)
ONCE(BM_first_listing);
ONCE(BM_find);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    using velbox::bench::goal_table;
    goal_table table("First listing, " + std::to_string(t().files) + " files in " +
                     std::to_string(t().folders.size()) + " folders (" +
                     std::to_string(t().listed) + " index items)");
    table.add_time("first listing to a ready local index", "find -printf '%P %s %T@\\n'",
                   t().velbox_s, t().find_s, 0.5);
    table.print();
    the_core.reset();
    benchmark::Shutdown();
    return 0;
}
