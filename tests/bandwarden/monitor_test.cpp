// The monitor loop against the stand-in network service with the real aperture pass on an
// idle link of the test's own namespace: its set-up, its rounds and their sliced sleeps,
// the restart causes and the ways a stop request ends it. The test acts inside a round
// where the pass reads the link's receive counter.
#include "bandwarden/abort.h"
#include "bandwarden/gateways.h"
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/memos.h"
#include "bandwarden/monitor.h"
#include "bandwarden/power_window.h"
#include "bandwarden/probe_budget.h"
#include "bandwarden/settings.h"
#include "bandwarden/tallyer_client.h"
#include "bandwarden/target_interfaces.h"
#include "bandwarden/utils.h"

#include "bw_test_util.h"

#include <ext_test.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iptypes.h>
#include <winplat_test.h>

#include "support/brisant_service.h"
#include "support/netns_chain.h"
#include <atomic>

#include <csignal>
#include <memory>
#include <thread>

using namespace std::string_literals;

namespace {

// The link's adapter: the test side of a one-router chain, with the gateway's MAC, so that
// the service's interface list leads to a real interface index; the router holds the probe
// hosts, so that each calibration trace ends at its first hop.
const std::u16string kLinkMac = u"00-00-00-00-00-01";

class OwnNamespace : public ::testing::Environment {
public:
    void SetUp() override {
        if (!bwtest::enter_own_netns())
            return;
        chain = std::make_unique<bwtest::netns_chain>(
            std::vector<bwtest::chain_link>{{"10.0.1.2", "10.0.1.1", 24}}, "192.0.2.10");
        ready = chain->ok() && chain->in(1, "ip addr add 192.0.2.11/32 dev lo") &&
                chain->in(1, "ip addr add 192.0.2.12/32 dev lo") &&
                bwtest::sh(std::string("ip link set ") + bwtest::netns_chain::device() +
                           " address 00:00:00:00:00:01");
    }
    void TearDown() override { chain.reset(); }
    static inline bool ready = false;
    static inline std::unique_ptr<bwtest::netns_chain> chain;
};
[[maybe_unused]] auto* const own_namespace = ::testing::AddGlobalTestEnvironment(new OwnNamespace);

class MonitorLoop : public ::testing::Test {
protected:
    bwtest::brisant_service service;

    void SetUp() override {
        if (!OwnNamespace::ready)
            GTEST_SKIP() << "needs root and network namespaces";
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        service.gateways = {{kLinkMac, u"Ethernet", 0}};
        service.interfaces = {{kLinkMac, u"Ethernet", 1, 0}};
        for (int i = 0; i < 3; ++i)
            g_ProbeHosts[i] = "192.0.2." + std::to_string(10 + i);
        winplat::test::use_private_namespace();
        winplat::ext_test::pipe_use_private_namespace();
        gAbort = false;
        g_runningAsService = true;
        winplat::ext_test::console_set_key_waiting(false);
        winplat::test::reg_clear();
        winplat::test::reg_set_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"RespectGlobalIdle", 0);
        g_RespectGlobalIdleEvent = false;
        g_ICMMode = 1; // no pipe client: the notifications are not under test here
        winplat::ext_test::scm_set_service(kNetworkServiceName, SERVICE_RUNNING,
                                           GetCurrentProcessId());
        winplat::ext_test::scm_set_service(kOwnServiceName, SERVICE_RUNNING, GetCurrentProcessId());
        service_mutex = CreateMutexW(nullptr, FALSE, u"Global\\BrisantNetworkService");
        ASSERT_NE(service_mutex, nullptr);
        g_VPNFound = false;
        gNewGamingMode = false;
        InitOrUpdateProbeBudgetTiming(true);
        winplat::ext_test::pdh_on_read([this] {
            // The link counts as calibrated: its calibration traces belong to the probe's
            // tests, the loop's rounds are under test here.
            if (pIspCtxs[0].p.idleSampleCount < 10)
                pIspCtxs[0].p.idleSampleCount = 10;
            if (on_pass)
                on_pass();
        });
        while (g_MainLoopWaitSemaphore.WaitOnSemaphore(0)) {
        }
        static bool handlers = false;
        if (!handlers) {
            SetConsoleCtrlHandler(SignalHandlerWin32, TRUE);
            signal(SIGINT, SignalHandler);
            handlers = true;
        }
        if (!g_pLogger)
            start_logger("aperture");
        bwtest::enable_log_capture();
        winplat::ext_test::trace_clear();
    }

    void TearDown() override {
        stop_releaser();
        winplat::ext_test::pdh_on_read(nullptr);
        bwtest::sh("ip link del vpn0 2>/dev/null || true");
        winplat::adapter_test::clear();
        gNewGamingMode = false;
        DeInitTallyerHelper_internal();
        CoUninitialize();
        if (service_mutex)
            CloseHandle(service_mutex);
        gAbort = false;
        winplat::ext_test::console_set_key_waiting(false);
    }

    // Releases the main-loop semaphore again and again, so that every slice of a wait
    // ends at once: each slice then shows as one "SIGNALED" line.
    void start_releaser() {
        releasing = true;
        releaser = std::thread([this] {
            while (releasing) {
                ReleaseSemaphore(g_MainLoopWaitSemaphore._semaphore, 1, nullptr);
                Sleep(2);
            }
        });
    }
    void stop_releaser() {
        releasing = false;
        if (releaser.joinable())
            releaser.join();
    }

    // Slice acquisitions between consecutive probe markers.
    std::vector<int> slices_between_probes() {
        std::vector<int> out;
        int count = -1;
        for (const auto& m : bwtest::log_messages()) {
            if (m.rfind("<DEBUG>:TEST PROBE", 0) == 0) {
                if (count >= 0)
                    out.push_back(count);
                count = 0;
            } else if (count >= 0 &&
                       m.find("[name=g_MainLoopWaitSemaphore] SIGNALED") != std::string::npos) {
                ++count;
            }
        }
        return out;
    }

    static int setups() { return bwtest::count_messages_containing("Found internet gateway(s)"); }
    // Set-ups begun, whether or not their discovery succeeded.
    static int setup_starts() {
        return bwtest::count_messages_containing("Discovering internet gateways...");
    }

    // Runs on the loop's thread in each round's pass, as it samples the link.
    std::function<void()> on_pass;
    HANDLE service_mutex = nullptr;
    std::atomic<bool> releasing{false};
    std::thread releaser;
};

// A VPN adapter comes up in the namespace.
void add_vpn() {
    EXPECT_TRUE(bwtest::sh("ip link add vpn0 type veth peer name vpn0p") &&
                bwtest::veth_up("vpn0", "vpn0p"));
    winplat::adapter_test::set_description("vpn0", u"TAP-Windows Adapter V9");
}

void probe_marker(int n) {
    bw::log_line("TEST PROBE ", n);
}

TEST_F(MonitorLoop, NormalRoundsSleepTwoSlicesAndCtrlCEndsAtTheNextCheckpoint) {
    g_MainLoopWaitSemaphore.SetDebugName("g_MainLoopWaitSemaphore");
    int probes = 0;
    on_pass = [&] {
        probe_marker(++probes);
        if (probes == 4)
            winplat::ext_test::console_raise_event(CTRL_C_EVENT);
    };
    start_releaser();
    EXPECT_EQ(DoApertureMonitor(), 0);
    stop_releaser();
    EXPECT_EQ(probes, 4);
    EXPECT_THAT(slices_between_probes(), ::testing::ElementsAre(2, 2, 2));
    EXPECT_TRUE(
        bwtest::has_message("<DEBUG>:Check_kbhit_gAbort_DoApertureMonitor_cleanup: Abort! [7.3]"));
    EXPECT_TRUE(bwtest::has_message_containing("DoApertureMonitor(): [FIRST TIME LOOP]"));
    EXPECT_EQ(setups(), 1);
    EXPECT_TRUE(gAbort);
}

TEST_F(MonitorLoop, IdleCalibratedLinksEnterPowerSaveWithTwelveSliceRounds) {
    g_MainLoopWaitSemaphore.SetDebugName("g_MainLoopWaitSemaphore");
    int probes = 0;
    on_pass = [&] {
        // The link counts as calibrated and idle: the pass itself moves it to power save.
        probe_marker(++probes);
        pIspCtxs[0].p.idle_powersaver_counter = 4;
        if (probes == 3)
            raise(SIGINT);
    };
    start_releaser();
    EXPECT_EQ(DoApertureMonitor(), 0);
    stop_releaser();
    EXPECT_THAT(slices_between_probes(), ::testing::ElementsAre(12, 12));
    EXPECT_TRUE(
        bwtest::has_message_containing("[ENTERING POWER SAVE MODE] counters: not idle 0, idle 1"));
    EXPECT_TRUE(
        bwtest::has_message("<DEBUG>:Check_kbhit_gAbort_DoApertureMonitor_cleanup: Abort! [7.3]"));
}

TEST_F(MonitorLoop, StoppedServiceSetsTheFlagAtTheNextCheckpoint) {
    int probes = 0;
    on_pass = [&] {
        if (++probes == 2)
            winplat::ext_test::scm_set_service(kOwnServiceName, SERVICE_STOP_PENDING, 0);
    };
    start_releaser();
    EXPECT_EQ(DoApertureMonitor(), 0);
    EXPECT_TRUE(gAbort);
    EXPECT_TRUE(
        bwtest::has_message_containing("CheckSetAbortFromSCMServiceStopStatus:[Abort! [7.3]]"));
    EXPECT_TRUE(bwtest::has_message_containing("svcStatus=3 [svcStatus_NS=4]"));
}

TEST_F(MonitorLoop, KeyAtACheckpointReturnsOneWithoutTheAbortFlag) {
    on_pass = [&] { winplat::ext_test::console_set_key_waiting(true); };
    EXPECT_EQ(DoApertureMonitor(), 1);
    EXPECT_FALSE(gAbort);
    EXPECT_TRUE(
        bwtest::has_message("<DEBUG>:Check_kbhit_gAbort_DoApertureMonitor_cleanup: Abort! [7.3]"));
}

TEST_F(MonitorLoop, AbortDuringASlicedSleepEndsItWithinItsSlice) {
    g_MainLoopWaitSemaphore.SetDebugName("g_MainLoopWaitSemaphore");
    int probes = 0;
    on_pass = [&] {
        ++probes;
        pIspCtxs[0].p.idle_powersaver_counter = 4;
        static bool fired = false;
        if (!fired) {
            fired = true;
            // Ctrl+C once the 12-second power-save sleep has begun: one
            // released slice shows that the loop waits in it (a fixed pause
            // after the power-save line was too short on a loaded machine).
            std::thread([] {
                for (int i = 0;
                     i < 12000 && !bwtest::has_message_containing("[ENTERING POWER SAVE MODE]");
                     ++i)
                    Sleep(5);
                const char* slice = "[name=g_MainLoopWaitSemaphore] SIGNALED";
                const int before = bwtest::count_messages_containing(slice);
                ReleaseSemaphore(g_MainLoopWaitSemaphore._semaphore, 1, nullptr);
                for (int i = 0; i < 12000 && bwtest::count_messages_containing(slice) == before; ++i)
                    Sleep(5);
                winplat::ext_test::console_raise_event(CTRL_C_EVENT);
            }).detach();
        }
    };
    EXPECT_EQ(DoApertureMonitor(), 0);
    auto msgs = bwtest::log_messages();
    // The released slice ends, the next slice's checkpoint stops the sleep, the cycle top ends.
    EXPECT_TRUE(bwtest::has_message("<DEBUG>:Check_kbhit_gAbort_DoApertureMonitor_cleanup: "
                                    "DoIdleMainSleepWhileCheckingSCMShutdown"));
    EXPECT_TRUE(bwtest::has_message("<DEBUG>:DoApertureMonitor: returning 0"));
    EXPECT_EQ(probes, 1);
}

struct restart_case {
    const char* name;
    // Before the loop starts, and in each round's pass from round 1 on.
    std::function<void(int round)> script;
    const char* log_part;
};

void PrintTo(const restart_case& c, std::ostream* os) {
    *os << c.name;
}

class MonitorRestart : public MonitorLoop, public ::testing::WithParamInterface<restart_case> {};

TEST_P(MonitorRestart, RestoresLimitsAndRunsTheSetUpAgain) {
    const auto& c = GetParam();
    int round = 0;
    c.script(0);
    on_pass = [&] {
        if (setup_starts() >= 2) {
            winplat::ext_test::console_raise_event(CTRL_C_EVENT);
            return;
        }
        c.script(++round);
    };
    start_releaser();
    EXPECT_EQ(DoApertureMonitor(), 0);
    stop_releaser();
    EXPECT_GE(setup_starts(), 2) << c.name;
    // The restart went through the restore of the initial limits.
    EXPECT_TRUE(bwtest::has_message_containing("RestoreInitialNetworkLimitsAllISP")) << c.name;
    EXPECT_TRUE(bwtest::has_message_containing(c.log_part)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, MonitorRestart,
    ::testing::Values(
        restart_case{"validate",
                     [](int round) {
                         // Somebody else changes the link's limit at the service: the
                         // round fails and the next set-up takes the new value.
                         if (round == 1)
                             bwtest::brisant_service::current()->gateways[0].download_bps =
                                 42000000;
                     },
                     "ValidateDLBWForISPs Failed"},
        restart_case{"gateways changed",
                     [](int round) {
                         // The service still holds the 20 mbps this program set last, before
                         // 100: in the new gaming mode the first discovery takes the cache
                         // and starts the set-up again.
                         if (round == 0) {
                             gNewGamingMode = true;
                             bwtest::brisant_service::current()->gateways[0].download_bps =
                                 20000000;
                             CBWSettingMemo m;
                             m.initial = 100000000;
                             m.rate = 20.0;
                             m.SaveToRegistry(kLinkMac);
                         }
                     },
                     "DiscoverGateways:GOT BWS Cache: MATCHED DLBW="},
        restart_case{"interface count",
                     [](int round) {
                         if (round == 9)
                             gNumberOfTotalInterfaces_changed = true;
                     },
                     "Found internet gateway(s) 30 / 1"},
        restart_case{"vpn",
                     [](int round) {
                         // Up from now on: the countdown settles and the set-up takes it.
                         if (round == 1)
                             add_vpn();
                     },
                     "[VPN STATE CHANGE] re-initializing in 10 seconds"},
        restart_case{"power event",
                     [](int round) {
                         if (round == 1)
                             CPowerWindow::s_SuspendSignaled = true;
                     },
                     "[POWER EVENT] No P1/Game/RTAudio present"}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (ch == ' ')
                ch = '_';
        return n;
    });

TEST_F(MonitorLoop, FailingServiceAnswersAndTheGlitchFlagLeaveTheRoundsRunning) {
    // The pass never fails, whatever the service answers: neither three failing rounds nor
    // the link's glitch flag, which makes a single failure restart, end the set-up.
    for (const char* m : {"GetProcessList", "GetDomainList", "LookupProcess", "LookupDomain"})
        service.result[m] = E_FAIL;
    // What an earlier run left: the set-up starts the link afresh.
    g_LinkLoopState[0].ConsecutiveFailures = 2;
    g_LinkLoopState[0].GLITCH_IN_MATRIX = true;
    int probes = 0;
    bool fresh = false;
    on_pass = [&] {
        if (++probes == 1) {
            fresh = g_LinkLoopState[0].ConsecutiveFailures == 0 &&
                    !g_LinkLoopState[0].GLITCH_IN_MATRIX;
            g_LinkLoopState[0].GLITCH_IN_MATRIX = true;
        }
        if (probes == 5)
            winplat::ext_test::console_raise_event(CTRL_C_EVENT);
    };
    start_releaser();
    EXPECT_EQ(DoApertureMonitor(), 0);
    stop_releaser();
    EXPECT_EQ(probes, 5);
    EXPECT_TRUE(fresh);
    EXPECT_TRUE(bwtest::has_message_containing("GetTLists() - EXCEPTION, hr = 0x80004005"));
    EXPECT_EQ(setup_starts(), 1);
    EXPECT_EQ(g_LinkLoopState[0].ConsecutiveFailures, 0u);
    EXPECT_FALSE(bwtest::has_message_containing("(restarting service...)"));
    g_LinkLoopState[0] = {};
}

TEST_F(MonitorLoop, ALatchedCacheValueIsTakenWithoutRestartingTheSetUp) {
    // In the new gaming mode the service still holds a latched 20 mbps: a restart would keep
    // that limit and its memo, and every following discovery would take them again.
    gNewGamingMode = true;
    service.gateways[0].download_bps = 20000000;
    winplat::test::reg_set_string(HKEY_LOCAL_MACHINE, kBandkeepKey, kLinkMac + u"_S",
                                  u"100000000\t20.000000\tL");
    std::atomic<bool> ended{false};
    std::thread guard([&] {
        while (!ended && setup_starts() < 3)
            Sleep(5);
        if (!ended)
            winplat::ext_test::console_raise_event(CTRL_C_EVENT);
    });
    on_pass = [&] { winplat::ext_test::console_raise_event(CTRL_C_EVENT); };
    start_releaser();
    EXPECT_EQ(DoApertureMonitor(), 0);
    ended = true;
    stop_releaser();
    guard.join();
    EXPECT_EQ(setup_starts(), 1);
    EXPECT_EQ(setups(), 1);
    EXPECT_TRUE(bwtest::has_message_containing("DiscoverGateways:GOT BWS Cache: MATCHED DLBW="));
    EXPECT_EQ(pIspCtxs[0].p.DownloadBW_Initial_RAW, 100000000u);
    EXPECT_EQ(pIspCtxs[0].p.DownloadBW, 20.0);
}

TEST_F(MonitorLoop, WaitsForTheServiceThenBindsIt) {
    CloseHandle(service_mutex);
    service_mutex = nullptr;
    // The service appears once the loop has found it missing.
    std::thread appear([&] {
        for (int i = 0; i < 6000 && !bwtest::has_message_containing("No Brisant Service"); ++i)
            Sleep(5);
        service_mutex = CreateMutexW(nullptr, FALSE, u"Global\\BrisantNetworkService");
    });
    on_pass = [&] { winplat::ext_test::console_raise_event(CTRL_C_EVENT); };
    start_releaser();
    testing::internal::CaptureStdout();
    EXPECT_EQ(DoApertureMonitor(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    stop_releaser();
    appear.join();
    EXPECT_TRUE(bwtest::has_message("<ERROR>:DoApertureMonitor: No Brisant Service [gAbort=0]"));
    EXPECT_TRUE(bwtest::has_message("<DEBUG>:DoApertureMonitor: Found Brisant Service [gAbort=0]"));
    EXPECT_TRUE(bwtest::has_message("<ERROR>:DoApertureMonitor: InitTallyerHelper() successful "));
    // The success is printed once; its log line goes to the log alone.
    const std::string success = "InitTallyerHelper() successful";
    const size_t first = out.find(success);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(out.find(success, first + 1), std::string::npos) << out;
}

} // namespace
