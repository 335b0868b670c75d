#include "bandwarden/aperture.h"
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/netstart.h"
#include "bandwarden/probe_budget.h"
#include "bandwarden/service_client.h"
#include "bandwarden/settings.h"
#include "bandwarden/traffic_stats.h"

#include "bw_test_util.h"
#include "support/brisant_service.h"
#include "support/netns_chain.h"

#include <ext_clock.h>
#include <gtest/gtest.h>
#include <icmpapi.h>
#include <pdh.h>

#include <arpa/inet.h>
#include <memory>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Real bytes on the loopback device of the test's own namespace, which the adapter
// counters of the link measure.
class loopback_traffic {
public:
    loopback_traffic() {
        m_rx = socket(AF_INET, SOCK_DGRAM, 0);
        m_tx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof m_to;
        getsockname(m_rx, reinterpret_cast<sockaddr*>(&m_to), &l);
    }
    ~loopback_traffic() {
        close(m_rx);
        close(m_tx);
    }
    void send(size_t bytes) {
        static char buf[60000];
        while (bytes > 0) {
            size_t n = bytes < sizeof buf ? bytes : sizeof buf;
            sendto(m_tx, buf, n, 0, reinterpret_cast<sockaddr*>(&m_to), sizeof m_to);
            bytes -= n;
            char sink[65536];
            while (recv(m_rx, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
        }
    }

private:
    int m_rx = -1, m_tx = -1;
    sockaddr_in m_to{};
};

class AperturePass : public ::testing::Test {
protected:
    bwtest::brisant_service service;
    IspCtx& ctx = pIspCtxs[0];
    ULONG route_rtt = 10; // of each of the three hops

    void SetUp() override {
        if (!bwtest::enter_own_netns())
            GTEST_SKIP() << "needs root and network namespaces";
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (!g_pLogger)
            start_logger("aperture");
        bwtest::enable_log_capture();
        winplat::ext_test::trace_clear();
        winplat::test::reg_clear();
        winplat::test::reg_set_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"PowerSaver", 0);
        service.set_present(true);
        ASSERT_GE(InitTallyerHelper(), 0);
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        gPerfFrequency = f.QuadPart;
        InitOrUpdateProbeBudgetTiming(true);
        gAutoBandwidth = true;
        gNewGamingMode = false;
        g_NRMode = 0;
        gEnableSpeedtestLESSOperation = true;
        ctx.Reset(0, true);
        ctx.p.GatewayID = 0;
        ctx.GatewayMAC = u"02-00-00-00-00-01";
        ctx.GatewayName = u"Home";
        ctx.p.TargetIfIndex = static_cast<LONG>(if_nametoindex("lo"));
        ctx.p.IfType = 6;
        ctx.p.IfConnected = ctx.p.IcmpTargetSet = ctx.p.NlmConnected = 1;
        ctx.p.DownloadBW = ctx.p.DownloadRecoveryBW = 1500.0;
        ctx.p.UploadBW = 1500.0;
        ctx.p.floor = 24.0;
        ctx.VectDeviceIDsOnMyGateway = {5};
        service.processes = {{u"C:\\\\Apps\\\\player.exe", 5, 0, 0}};
        gClearTotalsMaps = 1;
        // A three-hop private route whose round-trip times the test sets.
        winplat::icmp_test::set_script(
            [this](IPAddr, UCHAR ttl) -> std::optional<winplat::icmp_test::scripted_reply> {
                static const char* const hops[] = {"10.5.0.1", "10.5.0.2", "10.5.0.3"};
                winplat::icmp_test::scripted_reply r;
                in_addr a{};
                inet_pton(AF_INET, hops[ttl > 3 ? 2 : ttl - 1], &a);
                r.address = a.s_addr;
                r.status = ttl >= 3 ? IP_SUCCESS : IP_TTL_EXPIRED_TRANSIT;
                r.rtt_ms = route_rtt;
                return r;
            });
        sockaddr_in t{};
        t.sin_family = AF_INET;
        inet_pton(AF_INET, "10.5.0.3", &t.sin_addr);
        ASSERT_TRUE(
            ctx.WinICMP.SetTargetInterface(ctx.p.TargetIfIndex, 6, &t, nullptr, nullptr, false));
        // The adapter's rates are judged on the test's clock alone: a round
        // that took the loaded machine a while would otherwise count less.
        winplat::clock_test::hold(true);
    }
    void TearDown() override {
        winplat::clock_test::hold(false);
        winplat::icmp_test::set_script(nullptr);
        CloseAdapterPDHHandles(&ctx);
        ctx.Reset(0, true);
        DeInitTallyerHelper_internal();
        CoUninitialize();
    }

    // One loop round two seconds after the last: the service counts `service_mbps`, the
    // adapter receives `adapter_mbps`.
    void round(double service_mbps, double adapter_mbps, uint64_t ms = 2000) {
        winplat::clock_test::advance(ms);
        const double secs = static_cast<double>(ms) / 1000.0;
        service.processes[0].received += static_cast<LONGLONG>(service_mbps * secs * 1000000);
        traffic_source().send(static_cast<size_t>(adapter_mbps * secs * 1000000 / 8));
        EXPECT_EQ(CheckAndProbeISP(ctx, false), S_OK);
    }
    std::unique_ptr<loopback_traffic> traffic_;
    loopback_traffic& traffic_source() {
        if (!traffic_)
            traffic_ = std::make_unique<loopback_traffic>();
        return *traffic_;
    }
};

TEST_F(AperturePass, CalibratesThenLowersTheLimitOnCongestion) {
    round(0, 0); // baselines
    for (int i = 0; i < 10; ++i)
        round(0.1, 0.1);
    EXPECT_EQ(ctx.p.idleSampleCount, 10u);
    EXPECT_EQ(ctx.WinICMP.m_ProbeCount, 10u);
    EXPECT_EQ(ctx.p.ProbeCount, 10u);
    EXPECT_EQ(ctx.WinICMP.m_MinTotalRTT, 30u);
    EXPECT_TRUE(bwtest::has_message_containing(
        "[just IS_PAST_PROBE_CALIBRATION_COUNT] SetRegistryProbeInitState SUCCEEDED"));
    EXPECT_EQ(
        winplat::test::reg_get_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"02-00-00-00-00-01_INIT"),
        std::optional<DWORD>(1));
    // Busy rounds: the average rises, then flattens; the first flat opens the probe window,
    // and the loaded route's times enter congestion.
    route_rtt = 20;
    int rounds = 0;
    while (service.limit_calls().empty() && rounds++ < 40)
        round(40, 40);
    EXPECT_TRUE(bwtest::has_message_containing("[RISING] delta_mbps_from_last"));
    EXPECT_TRUE(bwtest::has_message_containing("[1ST FLAT][probingEnabled=1]"));
    const auto messages = bwtest::log_messages();
    int rising = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string& m = messages[i];
        if (m.find("] RISING: [delta ") != std::string::npos) {
            ++rising;
            EXPECT_EQ(m.back(), ']') << m;
        }
        // The first flat asks about priority traffic before it opens the window, also in
        // the automatic mode.
        if (m.find("[1ST FLAT]") != std::string::npos) {
            ASSERT_GT(i, 0u);
            EXPECT_NE(messages[i - 1].find("IsGameOrP1OrRTAudioPresent_internal:"),
                      std::string::npos)
                << messages[i - 1];
        }
    }
    EXPECT_GT(rising, 0);
    auto calls = service.limit_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].mac, u"02-00-00-00-00-01");
    EXPECT_EQ(calls[0].upload_bps, 1500000000);
    EXPECT_NEAR(static_cast<double>(calls[0].download_bps), 40e6, 2e6);
    EXPECT_TRUE(ctx.p.dlbwIsValid);
    // Nothing of a game or real-time audio is present at the pass's end: its count of
    // automatic sets is cleared again (no limit restored outside the new gaming mode).
    EXPECT_EQ(ctx.p.NumberOfAutoBWSets, 0u);
    EXPECT_TRUE(bwtest::has_message_containing(
        "ClearP1StateForNewGamingMode: P1/RTA/GAME ENDED - Clear NumberOfAutoBWSets 1 --> 0"));
    EXPECT_NEAR(ctx.p.DownloadBW, 40.0, 2.0);
    EXPECT_EQ(ctx.p.mbps_alltime, 0.0);
    EXPECT_TRUE(bwtest::has_message_containing("] CONGESTION [SET "));
    // In automatic mode the link keeps its one limit: later passes end at the switch.
    const ULONGLONG probes = ctx.p.ProbeCount;
    round(40, 40);
    EXPECT_EQ(ctx.p.ProbeCount, probes);
    EXPECT_EQ(service.limit_calls().size(), 1u);
}

TEST_F(AperturePass, PowerSaveRoundsOnlySample) {
    round(0, 0);
    const ULONGLONG probes = ctx.p.ProbeCount;
    const DWORD traces = ctx.p.idleSampleCount;
    service.clear_record();
    winplat::clock_test::advance(2000);
    service.processes[0].received += 1000000;
    traffic_source().send(1000000); // 4 mbps on the adapter: sampled twice
    EXPECT_EQ(CheckAndProbeISP(ctx, true), S_OK);
    auto calls = service.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetProcessList"), 2);
    EXPECT_EQ(ctx.p.ProbeCount, probes);
    // The second sample came at once after the first: refused as too close.
    EXPECT_EQ(ctx.p.mbps, 0.0);
    EXPECT_EQ(ctx.p.idleSampleCount, traces);
}

TEST_F(AperturePass, BadStatisticsAreOverriddenByTheAdapterRate) {
    round(0, 0);
    testing::internal::CaptureStdout();
    round(10.0, 6.0, 20000); // ratio 0.6; a long round, so that real time does not count
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[BAD STATS, ratio 0."), std::string::npos) << out;
    EXPECT_EQ(ctx.p.StatCheckCounter, 1u);
    EXPECT_NEAR(ctx.p.mbps, 6.0, 0.3);
    EXPECT_TRUE(bwtest::has_message_containing("OVERRIDE TALLYER w/ PDH"));
}

} // namespace
