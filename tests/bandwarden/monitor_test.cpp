// The monitor loop against a scripted network service: its set-up, its rounds and their
// sliced sleeps, the restart causes and the ways a stop request ends it.
#include "bandwarden/abort.h"
#include "bandwarden/gateways.h"
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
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
#include <winplat_test.h>

#include "support/brisant_service.h"
#include "support/netns_chain.h"
#include <atomic>

#include <csignal>
#include <thread>

using namespace std::string_literals;

namespace {

// The link's adapter: a device of the test's own network namespace with the gateway's MAC,
// so that the service's interface list leads to a real interface index.
const std::u16string kLinkMac = u"00-00-00-00-00-01";

class OwnNamespace : public ::testing::Environment {
public:
    void SetUp() override {
        ready = bwtest::enter_own_netns() &&
                bwtest::sh("ip link add wan0 address 00:00:00:00:00:01 type veth peer name wan1") &&
                bwtest::sh("ip link set wan0 up");
    }
    static inline bool ready = false;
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
        bw19::reset();
        bw19::clear_calls();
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
        InitOrUpdateProbeBudgetTiming(true);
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

    int count_calls(const std::string& name) {
        int n = 0;
        for (auto& c : bw19::calls())
            if (c == name)
                ++n;
        return n;
    }

    HANDLE service_mutex = nullptr;
    std::atomic<bool> releasing{false};
    std::thread releaser;
};

void probe_marker(int n) {
    bw::log_line("TEST PROBE ", n);
}

TEST_F(MonitorLoop, NormalRoundsSleepTwoSlicesAndCtrlCEndsAtTheNextCheckpoint) {
    g_MainLoopWaitSemaphore.SetDebugName("g_MainLoopWaitSemaphore");
    int probes = 0;
    bw19::current().probe = [&](IspCtx*, bool) {
        probe_marker(++probes);
        if (probes == 4)
            winplat::ext_test::console_raise_event(CTRL_C_EVENT);
        return S_OK;
    };
    start_releaser();
    EXPECT_EQ(DoApertureMonitor(), 0);
    stop_releaser();
    EXPECT_EQ(probes, 4);
    EXPECT_THAT(slices_between_probes(), ::testing::ElementsAre(2, 2, 2));
    EXPECT_TRUE(
        bwtest::has_message("<DEBUG>:Check_kbhit_gAbort_DoApertureMonitor_cleanup: Abort! [7.3]"));
    EXPECT_TRUE(bwtest::has_message_containing("DoApertureMonitor(): [FIRST TIME LOOP]"));
    EXPECT_EQ(count_calls("DiscoverGateways"), 1);
    EXPECT_TRUE(gAbort);
}

TEST_F(MonitorLoop, IdleCalibratedLinksEnterPowerSaveWithTwelveSliceRounds) {
    g_MainLoopWaitSemaphore.SetDebugName("g_MainLoopWaitSemaphore");
    int probes = 0;
    bw19::current().probe = [&](IspCtx* c, bool) {
        probe_marker(++probes);
        c->p.idleSampleCount = 10;
        c->p.idle_powersaver_counter = 5;
        if (probes == 3)
            raise(SIGINT);
        return S_OK;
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
    bw19::current().probe = [&](IspCtx*, bool) {
        if (++probes == 2)
            winplat::ext_test::scm_set_service(kOwnServiceName, SERVICE_STOP_PENDING, 0);
        return S_OK;
    };
    start_releaser();
    EXPECT_EQ(DoApertureMonitor(), 0);
    EXPECT_TRUE(gAbort);
    EXPECT_TRUE(
        bwtest::has_message_containing("CheckSetAbortFromSCMServiceStopStatus:[Abort! [7.3]]"));
    EXPECT_TRUE(bwtest::has_message_containing("svcStatus=3 [svcStatus_NS=4]"));
}

TEST_F(MonitorLoop, KeyAtACheckpointReturnsOneWithoutTheAbortFlag) {
    bw19::current().probe = [&](IspCtx*, bool) {
        winplat::ext_test::console_set_key_waiting(true);
        return S_OK;
    };
    EXPECT_EQ(DoApertureMonitor(), 1);
    EXPECT_FALSE(gAbort);
    EXPECT_TRUE(
        bwtest::has_message("<DEBUG>:Check_kbhit_gAbort_DoApertureMonitor_cleanup: Abort! [7.3]"));
}

TEST_F(MonitorLoop, AbortDuringASlicedSleepEndsItWithinItsSlice) {
    g_MainLoopWaitSemaphore.SetDebugName("g_MainLoopWaitSemaphore");
    bw19::current().probe = [&](IspCtx* c, bool) {
        c->p.idleSampleCount = 10;
        c->p.idle_powersaver_counter = 5;
        static bool fired = false;
        if (!fired) {
            fired = true;
            // Ctrl+C once the 12-second power-save sleep has begun.
            std::thread([] {
                for (int i = 0;
                     i < 3000 && !bwtest::has_message_containing("[ENTERING POWER SAVE MODE]"); ++i)
                    Sleep(5);
                Sleep(50);
                winplat::ext_test::console_raise_event(CTRL_C_EVENT);
            }).detach();
        }
        return S_OK;
    };
    EXPECT_EQ(DoApertureMonitor(), 0);
    auto msgs = bwtest::log_messages();
    // The released slice ends, the next slice's checkpoint stops the sleep, the cycle top ends.
    EXPECT_TRUE(bwtest::has_message("<DEBUG>:Check_kbhit_gAbort_DoApertureMonitor_cleanup: "
                                    "DoIdleMainSleepWhileCheckingSCMShutdown"));
    EXPECT_TRUE(bwtest::has_message("<DEBUG>:DoApertureMonitor: returning 0"));
    EXPECT_EQ(count_calls("CheckAndProbeISP:0"), 1);
}

struct restart_case {
    const char* name;
    std::function<void(int round)> script;
    const char* restore;
    const char* log_part;
};

void PrintTo(const restart_case& c, std::ostream* os) {
    *os << c.name;
}

class MonitorRestart : public MonitorLoop, public ::testing::WithParamInterface<restart_case> {};

TEST_P(MonitorRestart, RestoresLimitsAndRunsTheSetUpAgain) {
    const auto& c = GetParam();
    int round = 0;
    bw19::current().probe = [&](IspCtx*, bool) {
        ++round;
        if (count_calls("DiscoverGateways") >= 2)
            winplat::ext_test::console_raise_event(CTRL_C_EVENT);
        return S_OK;
    };
    c.script(0);
    auto base_probe = bw19::current().probe;
    bw19::current().probe = [&, base_probe](IspCtx* ctx, bool ps) {
        HRESULT hr = base_probe(ctx, ps);
        c.script(round);
        return hr;
    };
    start_releaser();
    EXPECT_EQ(DoApertureMonitor(), 0);
    stop_releaser();
    EXPECT_GE(count_calls("DiscoverGateways"), 2) << c.name;
    EXPECT_GE(count_calls(c.restore), 1) << c.name;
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
                     "RestoreInitialNetworkLimitsAllISP:true", "ValidateDLBWForISPs Failed"},
        restart_case{"gateways changed",
                     [](int round) {
                         if (round == 0) {
                             static int n = 0;
                             n = 0;
                             bw19::current().discover = [](DWORD* count) -> HRESULT {
                                 if (++n == 1)
                                     return E_CHANGED_STATE;
                                 // What discovery leaves for the round's validation.
                                 GetGatewayIDs(g_pINetworkManager);
                                 gNumValidGatewayIDs = 1;
                                 pIspCtxs[0].p.GatewayID = 0;
                                 pIspCtxs[0].p.IfConnected = pIspCtxs[0].p.IcmpTargetSet = true;
                                 *count = 1;
                                 return 0;
                             };
                         }
                     },
                     "RestoreInitialNetworkLimitsAllISP:true", "Found internet gateway(s) 30 / 1"},
        restart_case{"interface count",
                     [](int round) {
                         if (round == 9)
                             gNumberOfTotalInterfaces_changed = true;
                     },
                     "RestoreInitialNetworkLimitsAllISP:true", "Found internet gateway(s) 30 / 1"},
        restart_case{"vpn",
                     [](int round) {
                         if (round == 1) {
                             // Up from now on: the countdown settles and the set-up takes it.
                             bw19::current().vpn_count = [] { return 1u; };
                         }
                     },
                     "RestoreInitialNetworkLimitsAllISP:false",
                     "[VPN STATE CHANGE] re-initializing in 10 seconds"},
        restart_case{"power event",
                     [](int round) {
                         if (round == 1)
                             CPowerWindow::s_SuspendSignaled = true;
                     },
                     "RestoreInitialNetworkLimitsAllISP:false",
                     "[POWER EVENT] No P1/Game/RTAudio present"}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (ch == ' ')
                ch = '_';
        return n;
    });

TEST_F(MonitorLoop, ThreeFailedProbesOrAGlitchRestart) {
    for (bool glitch : {false, true}) {
        gAbort = false;
        bw19::reset();
        bw19::clear_calls();
        winplat::ext_test::trace_clear();
        int probes = 0;
        bw19::current().probe = [&](IspCtx* c, bool) -> HRESULT {
            ++probes;
            if (count_calls("DiscoverGateways") >= 2) {
                winplat::ext_test::console_raise_event(CTRL_C_EVENT);
                return S_OK;
            }
            g_LinkLoopState[c->p.ispIndex].GLITCH_IN_MATRIX = glitch;
            return HRESULT(0x80004005);
        };
        start_releaser();
        EXPECT_EQ(DoApertureMonitor(), 0);
        stop_releaser();
        EXPECT_EQ(probes, glitch ? 2 : 4);
        EXPECT_TRUE(bwtest::has_message(glitch ? "<DEBUG>:CheckAndProbeISP(isp=0, G=0) detected "
                                                 "GLITCH_IN_MATRIX (restarting service...)"
                                               : "<ERROR>:CheckAndProbeISP(isp=0, G=0) "
                                                 "failed(restarting service...)"));
    }
}

TEST_F(MonitorLoop, WaitsForTheServiceThenBindsIt) {
    CloseHandle(service_mutex);
    service_mutex = nullptr;
    int surveys = 0;
    bw19::current().vpn_count = [&] {
        // The service appears after the first survey.
        if (++surveys == 2)
            service_mutex = CreateMutexW(nullptr, FALSE, u"Global\\BrisantNetworkService");
        return 0u;
    };
    bw19::current().probe = [&](IspCtx*, bool) {
        winplat::ext_test::console_raise_event(CTRL_C_EVENT);
        return S_OK;
    };
    start_releaser();
    EXPECT_EQ(DoApertureMonitor(), 0);
    stop_releaser();
    EXPECT_TRUE(bwtest::has_message("<ERROR>:DoApertureMonitor: No Brisant Service [gAbort=0]"));
    EXPECT_TRUE(bwtest::has_message("<DEBUG>:DoApertureMonitor: Found Brisant Service [gAbort=0]"));
    EXPECT_TRUE(
        bwtest::has_message_containing("DoApertureMonitor: InitTallyerHelper() successful"));
}

} // namespace
