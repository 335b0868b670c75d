// A garbage-collection pass of the core over a metadata folder whose "tmp"
// tree holds 100,000 entries, against rm -rf of the same tree. The pass takes
// the core mutex and writes one log line per entry, as it does in the daemon.
//
// The trees live in a folder of the run's own inside VB_BENCH_DIR (default:
// the current directory, so that they share the build's disk).
#include "core/core/facade/core_impl.h"

#include "bench/goal_table.h"
#include "bench/scratch.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace velbox::core::detail {

// The core's members that a pass needs set: a sync root, a working state.
struct core_test_access {
    static void make_workable(core_impl& c, const std::string& root) {
        core_base& b = c;
        b.root_ = root;
        b.status_ = 1;
        b.token_ = "token";
        b.log_.buffer().open(root + "/.sync/core.log");
    }
    static void clear_root(core_impl& c) {
        core_base& b = c;
        boost::mutex::scoped_lock lock(b.mutex_);
        b.root_ = util::path();
    }
    static bool running(core_impl& c) {
        core_base& b = c;
        boost::mutex::scoped_lock lock(b.mutex_);
        return b.garbage_collector_ != nullptr || c.async_pending("collect-garbage");
    }
};

} // namespace velbox::core::detail

namespace {

namespace fs = boost::filesystem;
using velbox::core::detail::core_impl;
using velbox::core::detail::core_test_access;

constexpr int folders = 100;
constexpr int files_per_folder = 999; // with the folders and tmp: 100,001 entries

// A folder of this run's own (inside VB_BENCH_DIR, else the current one, so
// that the trees share the build's disk); the run removes it at its end.
std::string bench_dir() {
    static const std::string dir =
        velbox::bench::new_scratch_folder("vb-gc-bench", fs::current_path().string());
    return dir;
}

void make_tmp_tree(const std::string& meta) {
    for (int d = 0; d < folders; ++d) {
        const std::string folder = meta + "/tmp/d" + std::to_string(d);
        fs::create_directories(folder);
        for (int f = 0; f < files_per_folder; ++f)
            std::ofstream(folder + "/~" + std::to_string(f) + ".tmp") << 'x';
    }
    std::ofstream(meta + "/~state2") << "kept";
}

std::map<std::string, double> best_seconds;

void record(const std::string& name, double s) {
    auto it = best_seconds.find(name);
    if (it == best_seconds.end() || s < it->second)
        best_seconds[name] = s;
}

void BM_core_garbage_pass(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string root = bench_dir() + "/root";
        fs::remove_all(root);
        make_tmp_tree(root + "/.sync");
        auto core = boost::make_shared<core_impl>();
        core->install_callbacks();
        core_test_access::make_workable(*core, root);
        state.ResumeTiming();
        const auto began = std::chrono::steady_clock::now();
        {
            boost::mutex::scoped_lock lock(core->core_mutex());
            core->collect_garbage();
        }
        while (core_test_access::running(*core))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.PauseTiming();
        record("core", s);
        if (fs::exists(root + "/.sync/tmp"))
            state.SkipWithError("the tmp tree survived the pass");
        core_test_access::clear_root(*core);
        core->shutdown();
        state.ResumeTiming();
    }
}

void BM_rm_rf(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string root = bench_dir() + "/root";
        fs::remove_all(root);
        make_tmp_tree(root + "/.sync");
        const std::string cmd = "rm -rf '" + root + "/.sync/tmp'";
        state.ResumeTiming();
        const auto began = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("rm failed");
        record("rm",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
}

BENCHMARK(BM_core_garbage_pass)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rm_rf)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_goals() {
    auto seconds = [](const std::string& name) {
        auto it = best_seconds.find(name);
        return it == best_seconds.end() ? 0.0 : it->second;
    };
    using velbox::bench::goal_table;
    goal_table t("Core object (best of two runs)");
    t.add_time("GC pass, 100,000-entry tmp tree", "rm -rf", seconds("core"), seconds("rm"), 0.5);
    t.print();
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_goals();
    fs::remove_all(bench_dir());
    return 0;
}
