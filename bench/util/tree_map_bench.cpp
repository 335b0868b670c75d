// tree_map against std::map<path, T, path_less> for 1,000,000 paths:
// insertion, lookup of every path and a full in-order walk.
#include <map>

#include <benchmark/benchmark.h>

#include "bench/util/sample_paths.h"
#include "core/util/tree_map.h"

namespace {

using velbox::util::path;
using tree = velbox::util::tree_map<path, int, std::less<path>>;
using flat = std::map<path, int, velbox::util::path_less>;

constexpr std::size_t count = 1000000;

const std::vector<path>& paths() {
    static const auto p = [] {
        auto t = velbox::bench::sample_paths(count);
        return std::vector<path>(t.begin(), t.end());
    }();
    return p;
}

void per_path(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    state.counters["time/path"] = benchmark::Counter(static_cast<double>(count),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void fill(tree& t) {
    for (const auto& p : paths()) {
        tree::node_type* n = t.root();
        for (auto c : p)
            n = t.insert_child(n, path(std::string(c)), 0).first;
    }
}

void fill(flat& m) {
    for (const auto& p : paths())
        m.emplace(p, 0);
}

void BM_tree_map_insert(benchmark::State& state) {
    for (auto _ : state) {
        auto t = std::make_unique<tree>();
        fill(*t);
        benchmark::DoNotOptimize(t->size());
        state.PauseTiming();
        t.reset();
        state.ResumeTiming();
    }
    per_path(state);
}

void BM_std_map_insert(benchmark::State& state) {
    for (auto _ : state) {
        auto m = std::make_unique<flat>();
        fill(*m);
        benchmark::DoNotOptimize(m->size());
        state.PauseTiming();
        m.reset();
        state.ResumeTiming();
    }
    per_path(state);
}

void BM_tree_map_find(benchmark::State& state) {
    tree t;
    fill(t);
    for (auto _ : state) {
        std::size_t found = 0;
        for (const auto& p : paths())
            found += t.find(p) != t.end();
        benchmark::DoNotOptimize(found);
    }
    per_path(state);
}

void BM_std_map_find(benchmark::State& state) {
    flat m;
    fill(m);
    for (auto _ : state) {
        std::size_t found = 0;
        for (const auto& p : paths())
            found += m.find(p) != m.end();
        benchmark::DoNotOptimize(found);
    }
    per_path(state);
}

void BM_tree_map_walk(benchmark::State& state) {
    tree t;
    fill(t);
    state.counters["nodes"] = static_cast<double>(t.size());
    for (auto _ : state) {
        std::size_t n = 0;
        for (auto it = t.begin(); it != t.end(); ++it)
            n += static_cast<std::size_t>(it->value) + 1;
        benchmark::DoNotOptimize(n);
    }
    per_path(state);
}

void BM_std_map_walk(benchmark::State& state) {
    flat m;
    fill(m);
    for (auto _ : state) {
        std::size_t n = 0;
        for (const auto& [k, v] : m)
            n += static_cast<std::size_t>(v) + 1;
        benchmark::DoNotOptimize(n);
    }
    per_path(state);
}

} // namespace

BENCHMARK(BM_tree_map_insert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_std_map_insert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_tree_map_find)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_map_find)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tree_map_walk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_map_walk)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
