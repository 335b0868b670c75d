// Packets per second through the transport classify function on 1, 4 and 8 threads,
// with shaping off and on (buckets at 1, 100 and 1000 Mbit/s); the rate the shaper
// releases at 1, 100 and 1000 Mbit/s against the configured rate; and, beside it, tc's
// token-bucket filter on a veth pair in network namespaces under iperf3 at the same rates.
#include "flowcallout/driver.h"
#include "support/flowcallout_peer.h"

#include "winkplat_test.h"
#include "winplat_test.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr const char* kLocal = "192.168.7.10";
constexpr const char* kRemote = "93.184.216.34";

std::vector<uint8_t> packet(uint16_t sport, size_t payload) {
    auto src = winkplat::test::ipv4(kLocal), dst = winkplat::test::ipv4(kRemote);
    std::vector<uint8_t> p(40 + payload, 0x5A);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 6;
    memcpy(&p[12], src.bytes, 4);
    memcpy(&p[16], dst.bytes, 4);
    p[20] = static_cast<uint8_t>(sport >> 8);
    p[21] = static_cast<uint8_t>(sport);
    p[22] = 0x23;
    p[23] = 0x28;
    p[32] = 0x50;
    p[33] = 0x18;
    return p;
}

struct Driver {
    std::unique_ptr<flowtest::peer_process> peer;
    std::vector<UINT64> flows;

    Driver() {
        winplat::test::use_private_namespace();
        const std::u16string key = winkplat::test::registry_parameters_path(u"flowcallout");
        winplat::test::reg_set_dword(HKEY_LOCAL_MACHINE, key, u"HookLayer3", 0);
        winplat::test::reg_set(HKEY_LOCAL_MACHINE, key, u"BypassBwc", REG_BINARY,
                               {0, 0, 0, 0, 0, 0});
        winkplat::test::load_driver(DriverEntry, u"flowcallout");
        peer = std::make_unique<flowtest::peer_process>();
        peer->attach();
        std::vector<uint8_t> e(cfe::kDeviceEntrySize, 0);
        e[cfe::kDevIndex] = 0;
        e[cfe::kDevFlags] = 1;
        auto a = winkplat::test::ipv4(kLocal);
        memcpy(&e[cfe::kDevIpv4], a.bytes, 4);
        const uint8_t mask[4] = {255, 255, 255, 0};
        memcpy(&e[cfe::kDevMask], mask, 4);
        peer->poke(1, cfe::kR1Devices, e);
        std::vector<uint8_t> slot(cfe::kShapingSlotSize, 0);
        slot[0] = 2;
        peer->poke(1, cfe::kR1ShapingSlots, slot);
        std::vector<uint8_t> b(12, 0);
        const uint32_t guard = cfe::kGuardA;
        memcpy(&b[4], &guard, 4);
        peer->ioctl(cfe::IOCTL_CFE_START_BWC, b);
        winkplat::test::drain();
        SetApertureMode(0, 1, 1250000000, 1250000000);
        SetAppShaping(5, 1, 3, 100, 100);
        for (int t = 0; t < 8; ++t) {
            winkplat::test::flow_spec s;
            s.local = winkplat::test::ipv4(kLocal);
            s.remote = winkplat::test::ipv4(kRemote);
            s.local_port = static_cast<UINT16>(52000 + t);
            s.remote_port = 9000;
            s.process_path = u"\\device\\x\\bench.exe";
            UINT64 f = winkplat::test::establish_flow(s);
            const UINT64 v = winkplat::test::flow_context(f, FWPS_LAYER_OUTBOUND_TRANSPORT_V4);
            std::vector<uint8_t> tc = {5, 0};
            peer->poke(4, static_cast<size_t>(ValueHash(v)) * cfe::kFlowStatsSize + 2, tc);
            flows.push_back(f);
        }
        winkplat::test::keep_delivered(false);
    }
    void shaping(bool on, uint32_t rate_bytes) {
        SetApertureMode(0, 2, 0, 0);
        if (on)
            SetApertureMode(0, 1, rate_bytes, rate_bytes);
    }
};

Driver& driver() {
    static Driver* d = new Driver; // the process ends with the driver loaded
    return *d;
}

// Argument: the bucket rate in Mbit/s, 0 for shaping off.
void BM_Classify(benchmark::State& state) {
    const uint32_t mbit = static_cast<uint32_t>(state.range(0));
    if (state.thread_index() == 0)
        driver().shaping(mbit != 0, mbit * 125000u);
    const UINT64 flow = driver().flows[state.thread_index() % 8];
    const auto bytes = packet(static_cast<uint16_t>(52000 + state.thread_index() % 8), 1200);
    for (auto _ : state) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        auto r = winkplat::test::classify_transport(flow, bytes);
        KeLowerIrql(old);
        benchmark::DoNotOptimize(r.action);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["pps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Classify)
    ->ArgName("shaping_mbit")
    ->Arg(0)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

// Pushes packets from four threads for two seconds and measures what the shaper lets
// out during the second one (past the initial burst).
void BM_ReleasedRate(benchmark::State& state) {
    const double mbit = static_cast<double>(state.range(0));
    const uint32_t rate = static_cast<uint32_t>(mbit * 125000);
    driver().shaping(true, rate);
    double achieved = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> pushers;
        for (int t = 0; t < 4; ++t)
            pushers.emplace_back([&, t] {
                const auto bytes = packet(static_cast<uint16_t>(52000 + t), 1200);
                while (!stop) {
                    KIRQL old;
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                    winkplat::test::classify_transport(driver().flows[t], bytes);
                    KeLowerIrql(old);
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const uint64_t b0 = winkplat::test::delivered_bytes();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const uint64_t b1 = winkplat::test::delivered_bytes();
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        stop = true;
        for (auto& p : pushers)
            p.join();
        // Delivered bytes carry the IP header; the shaper counts from the transport header.
        achieved = (b1 - b0) * 8.0 / s / 1e6;
    }
    driver().shaping(false, 0);
    state.counters["configured_Mbit"] = mbit;
    state.counters["achieved_Mbit"] = achieved;
    state.counters["achieved/configured"] = achieved / mbit;
}
BENCHMARK(BM_ReleasedRate)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int sh(const std::string& cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// tc tbf on one end of a veth pair between two namespaces made here, iperf3 across it.
void BM_TcTbf(benchmark::State& state) {
    const double mbit = static_cast<double>(state.range(0));
    const std::string a = "fcbenchA" + std::to_string(getpid()),
                      b = "fcbenchB" + std::to_string(getpid());
    bool ok = sh("ip netns add " + a) == 0 && sh("ip netns add " + b) == 0 &&
              sh("ip link add fcva netns " + a + " type veth peer name fcvb netns " + b) == 0 &&
              sh("ip -n " + a + " addr add 10.200.0.1/24 dev fcva") == 0 &&
              sh("ip -n " + b + " addr add 10.200.0.2/24 dev fcvb") == 0 &&
              sh("ip -n " + a + " link set fcva up") == 0 &&
              sh("ip -n " + b + " link set fcvb up") == 0 &&
              sh("ip netns exec " + a + " tc qdisc add dev fcva root tbf rate " +
                 std::to_string(int(mbit)) + "mbit burst 64kb latency 50ms") == 0;
    double achieved = 0;
    if (ok) {
        sh("ip netns exec " + b + " iperf3 -s -D -1 -p 5299");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (auto _ : state) {
            FILE* p =
                popen(("ip netns exec " + a + " iperf3 -c 10.200.0.2 -p 5299 -t 2 -f m 2>/dev/null")
                          .c_str(),
                      "r");
            char line[512];
            while (p && fgets(line, sizeof line, p)) {
                double v;
                if (strstr(line, "sender") &&
                    sscanf(strstr(line, "sec") + 3, "%*s %*s %lf", &v) == 1)
                    achieved = v;
            }
            if (p)
                pclose(p);
        }
    } else {
        state.SkipWithError("network namespaces or tc are not available");
        for (auto _ : state) {
        }
    }
    sh("ip netns del " + a);
    sh("ip netns del " + b);
    state.counters["configured_Mbit"] = mbit;
    state.counters["achieved_Mbit"] = achieved;
    state.counters["achieved/configured"] = achieved / mbit;
}
BENCHMARK(BM_TcTbf)->Arg(1)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
