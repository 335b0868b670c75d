// md5 and sha256 throughput over 1 GiB: a 64 MiB buffer in memory, hashed 16
// times per iteration through one running hasher.
#include <vector>

#include <benchmark/benchmark.h>

#include "core/util/hashes.h"

namespace {

using namespace velbox::util;

constexpr std::size_t buffer_size = 64u << 20;
constexpr std::size_t total = 1u << 30;
// Must divide buffer_size evenly: the offset wraps modulo the buffer, so an uneven piece could
// read past its end.
constexpr std::size_t piece = 1u << 20; // as a file is read, a stretch at a time

const std::vector<char>& buffer() {
    static const auto b = [] {
        std::vector<char> v(buffer_size);
        std::uint32_t x = 12345;
        for (auto& c : v) {
            x = x * 1664525u + 1013904223u;
            // Takes the top byte because the low bits of a power-of-two modulus generator repeat
            // after short periods. The unsigned multiply wraps modulo 2^32 by definition.
            c = static_cast<char>(x >> 24);
        }
        return v;
    }();
    return b;
}

template <class Hasher>
void BM_hash_1GiB(benchmark::State& state) {
    // Fetched before the timed loop, so the first call's one-time fill is not measured.
    const auto& b = buffer();
    for (auto _ : state) {
        Hasher h;
        h.reset();
        // Makes 1024 updates per iteration; at done = 64 MiB the offset returns to 0, giving 16
        // passes in one digest.
        for (std::size_t done = 0; done < total; done += piece)
            h.update(b.data() + done % buffer_size, piece);
        benchmark::DoNotOptimize(h.finish());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    // The inverted rate yields time per MiB: 1024 MiB per iteration taking 2 s shows as about 1.95
    // ms.
    state.counters["time/MiB"] = benchmark::Counter(static_cast<double>(total >> 20),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_compute_md5_short_text(benchmark::State& state) {
    const std::string text = "Documents/Projects/src/module_123/main.cpp";
    for (auto _ : state)
        benchmark::DoNotOptimize(compute_md5(text));
    state.counters["time/op"] = benchmark::Counter(
        1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK_TEMPLATE(BM_hash_1GiB, md5_hasher)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_TEMPLATE(BM_hash_1GiB, sha256_hasher)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_compute_md5_short_text);
BENCHMARK_MAIN();
