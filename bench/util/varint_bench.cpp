// Encoding and decoding of LEB128 varints through the byte streams.
#include <deque>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/util/bytes.h"

namespace {

using namespace velbox::util;

constexpr std::size_t count = 1000000;

// Values of every length from 1 to 10 bytes, as sizes, times and ids mix.
const std::vector<std::uint64_t>& values() {
    static const auto v = [] {
        std::mt19937_64 rng(1);
        std::vector<std::uint64_t> out(count);
        for (auto& x : out)
            x = rng() >> (rng() % 64);
        return out;
    }();
    return v;
}

void report(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    state.counters["time/op"] = benchmark::Counter(static_cast<double>(count),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void BM_varint_encode(benchmark::State& state) {
    std::vector<char> out;
    out.reserve(count * max_varint_size);
    for (auto _ : state) {
        out.clear();
        byte_output_vector<std::vector<char>> s(out);
        for (auto v : values())
            s << v;
        benchmark::DoNotOptimize(out.data());
    }
    report(state, out.size());
}

void BM_varint_decode(benchmark::State& state) {
    std::vector<char> encoded;
    {
        byte_output_vector<std::vector<char>> s(encoded);
        for (auto v : values())
            s << v;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::deque<char> in(encoded.begin(), encoded.end());
        state.ResumeTiming();
        std::uint64_t sum = 0;
        {
            byte_input_vector<std::deque<char>> s(in);
            for (std::size_t i = 0; i < count; ++i) {
                std::uint64_t v = 0;
                s >> v;
                sum += v;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    report(state, encoded.size());
}

void BM_append_varint(benchmark::State& state) {
    std::vector<unsigned char> out;
    out.reserve(count * max_varint_size);
    for (auto _ : state) {
        out.clear();
        for (auto v : values())
            append_varint(out, v);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, out.size());
}

} // namespace

BENCHMARK(BM_varint_encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_varint_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_append_varint)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
