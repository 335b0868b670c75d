// One round's statistics of a link: the network service's process and domain lists and a
// lookup of each entry's category, with 100 and 1000 processes (and as many domains), against
// the 2 s the monitor loop leaves between rounds. The service is the stand-in of the tests,
// bound through the program's own client.
#include "bandwarden/logger.h"
#include "bandwarden/netstart.h"
#include "bandwarden/service_client.h"
#include "bandwarden/traffic_stats.h"
#include "bench/bandwarden/quiet_run.h"
#include "bench/goal_table.h"
#include "support/brisant_service.h"

#include <benchmark/benchmark.h>

#include <ext_clock.h>
#include <winplat_test.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

namespace {

// Mean seconds of one round, by process count.
std::map<int, double> g_round_s;

void BM_StatisticsRound(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    bwtest::brisant_service service;
    for (int i = 0; i < n; ++i) {
        const std::u16string k =
            u"app" + std::u16string(std::to_string(i).begin(), std::to_string(i).end());
        service.processes.push_back({u"C:\\Programs\\" + k + u".exe", 11, 0, 0});
        service.domains.push_back({k + u".example", 11, 0, 0});
        if (i % 10 == 0)
            service.lookups[u"C:\\Programs\\" + k + u".exe"] = {u"Games", 1};
    }
    service.set_present(true);
    if (InitTallyerHelper() < 0) {
        state.SkipWithError("the stand-in service could not be bound");
        return;
    }
    IspCtx ctx;
    ctx.Reset(0, true);
    ctx.p.GatewayID = 7;
    ctx.VectDeviceIDsOnMyGateway = {11};
    gClearTotalsMaps = 1;
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Two seconds later, every entry has received more.
        winplat::clock_test::advance(2000);
        for (auto& p : service.processes)
            p.received += 250000;
        for (auto& d : service.domains)
            d.received += 250000;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(GetInternetDownloadStats(ctx));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    g_round_s[n] = total / static_cast<double>(state.iterations());
    state.counters["entries"] = static_cast<double>(ctx.ProcessListStatistics.size());
    DeInitTallyerHelper_internal();
}
BENCHMARK(BM_StatisticsRound)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    winplat::test::use_private_namespace();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    gPerfFrequency = f.QuadPart;
    bwbench::run_benchmarks_quietly(&argc, argv);
    CoUninitialize();

    velbox::bench::goal_table table("bandwarden: one round's service lists and lookups");
    for (const auto& [n, s] : g_round_s) {
        char what[96];
        std::snprintf(what, sizeof what, "round of %d processes + %d domains", n, n);
        table.add_bound(what, s * 1e6, "us", 2e6);
    }
    table.print();
    return 0;
}
