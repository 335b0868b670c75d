// Sorting realistic paths by path_less against plain byte-wise string order.
#include <algorithm>

#include <benchmark/benchmark.h>

#include "bench/util/sample_paths.h"
#include "core/util/path.h"

namespace {

constexpr std::size_t count = 1000000;

// Built on first use and then shared, so both sorts start from the same strings in the same order.
const std::vector<std::string>& texts() {
    static const auto t = velbox::bench::sample_paths(count);
    return t;
}

// Call after the timing loop, when state.iterations() holds the final count. One sort of 1,000,000
// paths in 500 ms reports 500 ns per path.
void per_path(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    state.counters["time/path"] = benchmark::Counter(static_cast<double>(count),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_sort_path_less(benchmark::State& state) {
    // Converts the strings to path objects once, ahead of the loop, keeping construction from text
    // out of the sort timing.
    std::vector<velbox::util::path> source(texts().begin(), texts().end());
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration needs a fresh unsorted copy, since std::sort works in place and later
        // rounds would otherwise get sorted input.
        auto v = source;
        state.ResumeTiming();
        std::sort(v.begin(), v.end(), velbox::util::path_less());
        benchmark::DoNotOptimize(v.data());
    }
    per_path(state);
}

void BM_sort_std_string(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Plain auto drops the const reference, so this copies the shared vector.
        auto v = texts();
        state.ResumeTiming();
        std::sort(v.begin(), v.end());
        benchmark::DoNotOptimize(v.data());
    }
    per_path(state);
}

} // namespace

BENCHMARK(BM_sort_path_less)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sort_std_string)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
