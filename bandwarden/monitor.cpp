#include "bandwarden/monitor.h"
#include "bandwarden/link_validation.h"
#include "bandwarden/priority_modes.h"
#include "bandwarden/target_interfaces.h"

#include "bandwarden/abort.h"
#include "bandwarden/adapters.h"
#include "bandwarden/aperture.h"
#include "bandwarden/audio_endpoint_monitor.h"
#include "bandwarden/globals.h"
#include "bandwarden/idle_worker.h"
#include "bandwarden/link_limits.h"
#include "bandwarden/location.h"
#include "bandwarden/logger.h"
#include "bandwarden/memos.h"
#include "bandwarden/pipe_client.h"
#include "bandwarden/power_window.h"
#include "bandwarden/probe_budget.h"
#include "bandwarden/registry.h"
#include "bandwarden/settings.h"
#include "bandwarden/traffic_stats.h"
#include "bandwarden/utils.h"
#include "bandwarden/wformat.h"
#include "bandwarden/wlan_client.h"

#include <cstdio>

std::atomic<bool> g_VPNFound{false};
CNamedPipeClientBase* g_pPipeClient = nullptr;
DWORD g_dwQSDisabled = 0;
LinkLoopState g_LinkLoopState[IspCtxsCount];

using bw::log_always;
using bw::LOG_DEBUG;
using bw::LOG_ERROR;
using bw::log_line;
using bw::LOG_WARN;

namespace {

std::string ts() {
    return GetLogTimestampStringA(false);
}

double s_lastLat = 0.0;
double s_lastLon = 0.0;

} // namespace

#define BW_CHECKPOINT(name)                                                                        \
    do {                                                                                           \
        CheckSetAbortFromSCMServiceStopStatus(name);                                               \
        DWORD bw_code_ = 0;                                                                        \
        if (Check_kbhit_gAbort_DoApertureMonitor_cleanup(name, &bw_code_))                         \
            return static_cast<int>(bw_code_);                                                     \
    } while (0)

#define BW_SLICED_SLEEP(ms)                                                                        \
    do {                                                                                           \
        int bw_r_ = DoIdleMainSleepWhileCheckingSCMShutdown(ms);                                   \
        if (bw_r_ > 0)                                                                             \
            return bw_r_;                                                                          \
    } while (0)

int DoIdleMainSleepWhileCheckingSCMShutdown(DWORD ms) {
    DWORD remaining = ms;
    while (remaining > 0) {
        const char* name = "DoIdleMainSleepWhileCheckingSCMShutdown";
        CheckSetAbortFromSCMServiceStopStatus(name);
        DWORD code = 0;
        if (Check_kbhit_gAbort_DoApertureMonitor_cleanup(name, &code))
            return code != 0 ? static_cast<int>(code) : 0;
        g_MainLoopWaitSemaphore.WaitOnSemaphore(1000);
        remaining = remaining >= 1000 ? remaining - 1000 : 0;
    }
    return -1;
}

void SleepCheckingAbort(DWORD ms) {
    DWORD remaining = ms;
    while (remaining > 0) {
        DWORD slice = remaining < 1000 ? remaining : 1000;
        Sleep(slice);
        remaining -= slice;
        bool stop = KeyWaiting();
        if (!stop) {
            AbortLockGuard g;
            stop = gAbort;
        }
        if (stop) {
            bw::log_console_or_log(LOG_DEBUG, u"Abort! [999]");
            return;
        }
    }
}

void WriteLocationToRegistry() {
    double lat = LocationLatitude();
    double lon = LocationLongitude();
    if (lat == s_lastLat && lon == s_lastLon)
        return;
    s_lastLat = lat;
    s_lastLon = lon;
    std::u16string text = bw::format_str(u"%f,%f", lat, lon);
    if (!WriteRegistryStringParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, u"Loc", text.c_str()))
        log_always(LOG_DEBUG, u"Error writing Loc\n");
}

void DoApertureMonitor_cleanup() {
    if (g_pAudioMonitor) {
        log_always(LOG_DEBUG,
                   u"DoApertureMonitor_cleanup:[gAbort=%i] Calling g_pAudioMonitor->Dispose",
                   static_cast<int>(gAbort.load()));
        g_pAudioMonitor->Dispose();
        g_pAudioMonitor->Release();
        g_pAudioMonitor = nullptr;
        Set_All_ExitEvent_Child2ParentAudioDetection();
    }
    if (g_pPipeClient) {
        log_always(LOG_DEBUG,
                   u"DoApertureMonitor_cleanup:[gAbort=%i] Calling g_pPipeClient->Shutdown",
                   static_cast<int>(gAbort.load()));
        g_pPipeClient->Shutdown();
        delete g_pPipeClient;
        g_pPipeClient = nullptr;
    }
}

namespace {

struct restart_plan {
    bool restore_arg = true;
    const char* post_checkpoint = nullptr;
    DWORD wait_ms = 0;
    const char16_t* idle_name = nullptr;
    bool vpn_pending = false;
};

// The number of VPN adapters of a fresh snapshot, with the snapshot's address maps.
unsigned count_vpns(CAdaptersAddresses& snap) {
    snap.Initialize();
    return snap.CountVPNAdapters(false);
}

void survey_vpn(bool& vpn_change_pending, bool& vpn_found_at_setup) {
    CAdaptersAddresses snap;
    unsigned count = count_vpns(snap);
    if ((count > 0) != g_VPNFound.load() || vpn_change_pending) {
        vpn_change_pending = false;
        if (count > 0) {
            g_VPNFound = true;
            vpn_found_at_setup = true;
            g_VPNDnsServers = snap.VPNDnsServers;
            g_VPNGateways = snap.VPNGateways;
            log_always(LOG_DEBUG,
                       u"\n\t[TOP]FOUND VPNS: %u ... [g_VPNFound_DNS_SockAddrs.size()=%u] "
                       u"[GetFoundVPN_Gateway_SockAddrs.size()=%u][gAbort=%i]\n\n",
                       count, static_cast<unsigned>(g_VPNDnsServers.size()),
                       static_cast<unsigned>(g_VPNGateways.size()),
                       static_cast<int>(gAbort.load()));
        } else {
            g_VPNFound = false;
            g_VPNDnsServers.clear();
            g_VPNGateways.clear();
            log_always(LOG_DEBUG, u"\n\t[TOP] _NO_ VPNS FOUND [gAbort=%i]\n\n",
                       static_cast<int>(gAbort.load()));
        }
    }
}

void refresh_audio_sessions() {
    if (gEnableAudioMonitor && g_pAudioMonitor) {
        DWORD code = 0;
        g_pAudioMonitor->Poll(&code);
    }
}

} // namespace

int DoApertureMonitor() {
    // Entry.
    CreateHomeKey(kBandkeepKey, nullptr);
    if (g_ICMMode == 0) {
        try {
            g_pPipeClient = new CNamedPipeClientBase(u"VantorPipe");
        } catch (const std::exception& e) {
            log_always(LOG_ERROR,
                       u"[%S] DoApertureMonitor: g_pPipeClient INIT failure - "
                       u"std:exception %S",
                       ts().c_str(), e.what());
        }
    }
    gClearTotalsMaps = 1;
    BW_CHECKPOINT("Abort! [0]");

    bool first_setup = true;
    ULONGLONG last_vpn_check = 0;
    bool vpn_change_pending = false;
    bool vpn_found_at_setup = false;
    bool location_thread_wanted = true;
    unsigned budget_cycle = 0, budget_period = 1;
    bool not_entering_printed = false;
    restart_plan restart;

    for (;;) {
        // Set-up.
        if (g_RespectGlobalIdleEvent && !g_GlobalIdleWorker.IsRunning()) {
            g_GlobalIdleWorker.SetStackSize(1048576);
            g_GlobalIdleWorker.StartThread();
        }
        ResetPriorityMaps();
        // A link's failure count and glitch flag start afresh with its context.
        for (int i = 0; i < 30; ++i) {
            pIspCtxs[i].Reset(i, first_setup);
            g_LinkLoopState[i] = {};
        }
        first_setup = false;
        BW_CHECKPOINT("Abort! [0.1]");
        bool service_state_reported = true;
        DWORD interface_count = 0;
        ULONGLONG idle_since = 0;
        ULONGLONG DiscoverGatewaysFailureCounter = 0;
        log_always(LOG_DEBUG,
                   u"[BRANCH: %S] Discovering internet gateways... [block here if none "
                   u"found][gAbort=%i]",
                   "unknown", static_cast<int>(gAbort.load()));

        // Discovery.
        for (;;) {
            RefreshDBSIndicators();
            survey_vpn(vpn_change_pending, vpn_found_at_setup);
            if (!isBrisantServiceRunning()) {
                {
                    std::lock_guard<std::mutex> g(gServiceLock);
                    DeInitTallyerIfAny_internal();
                }
                BW_CHECKPOINT("Abort! [1]");
                if (service_state_reported) {
                    service_state_reported = false;
                    bw::console_a("DoApertureMonitor: No Brisant Service\n");
                    bw::log_line_at(LOG_ERROR,
                                    "DoApertureMonitor: No Brisant Service [gAbort=", gAbort.load(),
                                    "]");
                }
                BW_CHECKPOINT("Abort! [1.9]");
                BW_SLICED_SLEEP(12000);
                WaitWhileGloballyIdle(u"No Brisant Service wait");
                BW_CHECKPOINT("Abort! [2]");
                refresh_audio_sessions();
                continue;
            }
            if (!service_state_reported) {
                service_state_reported = true;
                bw::console_a("DoApertureMonitor: Found Service\n");
                log_line("DoApertureMonitor: Found Brisant Service [gAbort=", gAbort.load(), "]");
            }
            BW_CHECKPOINT("Abort! [2.4]");
            g_WlanClientHelper.Open();
            bool all_bound;
            {
                std::lock_guard<std::mutex> g(gServiceLock);
                all_bound = AllTallyerInterfacesBound();
            }
            BW_CHECKPOINT("Abort! [2.5]");
            HRESULT hr;
            {
                std::lock_guard<std::mutex> g(gServiceLock);
                hr = InitTallyerHelper();
            }
            if (hr < 0) {
                BW_CHECKPOINT("Abort! [3]");
                g_MainLoopWaitSemaphore.WaitOnSemaphore(12000);
                WaitWhileGloballyIdle(u"No Internet or NS");
                BW_CHECKPOINT("Abort! [3.1]");
                if (hr == E_UNEXPECTED) {
                    bw::console_a("DoApertureMonitor: InitTallyerHelper() FAILED: 0x%08lx "
                                  "[E_UNEXPECTED] - go back to wait for NS\n",
                                  static_cast<DWORD>(hr));
                    bw::log_line_at(LOG_ERROR, "DoApertureMonitor: InitTallyerHelper() FAILED: "
                                               "E_UNEXPECTED - go back to wait for NS");
                } else if (service_state_reported) {
                    service_state_reported = false;
                    bw::console_a("DoApertureMonitor: InitTallyerHelper() FAILED: 0x%08lx\n",
                                  static_cast<DWORD>(hr));
                    bw::log_line_at(LOG_ERROR, "DoApertureMonitor: InitTallyerHelper() FAILED: ",
                                    static_cast<LONG>(hr));
                }
                BW_CHECKPOINT("Abort! [4]");
                continue;
            }
            if (!all_bound) {
                bw::console_a("DoApertureMonitor: InitTallyerHelper() successful\n");
                bw::log_line_at(LOG_ERROR, "DoApertureMonitor: InitTallyerHelper() successful ");
            }
            hr = DiscoverGateways(&interface_count);
            if (hr == 0)
                break;
            BW_CHECKPOINT("Abort! [5]");
            if (hr == E_CHANGED_STATE) {
                restart = {true, nullptr, 3000, u"DiscoverGateways E_CHANGED_STATE", false};
                goto do_restart;
            }
            if (hr == HR_NO_BROWSER_SERVERS_FOUND)
                bw::console_a(
                    "\nInvalid internet gateways - FAILED to find good target public "
                    "server, waiting %lu secs... [0x%08lx][ERROR_NO_BROWSER_SERVERS_FOUND]\n",
                    12u, static_cast<DWORD>(hr));
            else if (hr == HR_INVALID_HW_PROFILE)
                bw::console_a("\nInvalid internet gateways, waiting %lu secs... "
                              "[0x%08lx][ERROR_INVALID_HW_PROFILE]\n",
                              12u, static_cast<DWORD>(hr));
            else
                bw::console_a("\nInvalid internet gateways, waiting %lu secs... [0x%08lx]\n", 12u,
                              static_cast<DWORD>(hr));
            ++DiscoverGatewaysFailureCounter;
            if (DiscoverGatewaysFailureCounter > 1) {
                log_always(LOG_ERROR,
                           u"DiscoverGateways Failed [DiscoverGatewaysFailureCounter=%llu], "
                           u"sleeping %lu secs to save power",
                           DiscoverGatewaysFailureCounter, 24u);
                SleepCheckingAbort(24000);
            } else {
                log_always(LOG_ERROR,
                           u"DiscoverGateways Failed [DiscoverGatewaysFailureCounter=%llu], "
                           u"sleeping %lu secs",
                           DiscoverGatewaysFailureCounter, 12u);
                SleepCheckingAbort(12000);
            }
            WaitWhileGloballyIdle(u"DiscoverGatewaysFailure");
            BW_CHECKPOINT("Abort! [6]");
            refresh_audio_sessions();
            BW_CHECKPOINT("Abort! [6.1]");
        }

        {
            BW_CHECKPOINT("Abort! [6.1b]");
            bw::console_a("\nFound internet gateway(s) %u / %u\n", IspCtxsCount,
                          static_cast<unsigned>(gVectGatewayIDs.size()));
            log_line("Found internet gateway(s) ", IspCtxsCount, " / ",
                     static_cast<unsigned long long>(gVectGatewayIDs.size()));
            unsigned target_cycle = 0;
            bool thresholds_changed = GetWICMPThresholds(true);
            bool power_save_mode = false;
            bool first_cycle = true;
            WriteRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, u"PowerSaver", 0);
            ULONGLONG ResetInAnotherHourTicks_temp = 0;
            ULONGLONG reset_candidate = 0;
            if (vpn_found_at_setup) {
                vpn_found_at_setup = false;
                DWORD n = 0;
                CheckNetworkCategoryStatusForISPs(0, 0, &n);
                for (int i = 0; i < 30; ++i) {
                    IspCtx& c = pIspCtxs[i];
                    if (c.p.GatewayID >= 0 && c.p.NlmConnected && c.p.IcmpTargetRenew &&
                        SetICMPTargetForInternet(&c) >= 0)
                        c.p.IcmpTargetRenew = false;
                }
            }
            BW_CHECKPOINT("Abort! [6.1c]");
            log_always(LOG_DEBUG, u"[BRANCH: %S] Monitoring internet traffic...", "unknown");

            for (;;) {
                // Cycle.
                if (KeyWaiting() || gAbort) {
                    DoApertureMonitor_cleanup();
                    log_line("DoApertureMonitor: returning 0");
                    return 0;
                }
                RefreshOtherRegistry();
                RefreshDBSIndicators();
                ULONGLONG now = GetTickCount64();
                if (last_vpn_check == 0 || now - last_vpn_check >= 5000) {
                    CAdaptersAddresses snap;
                    unsigned count = count_vpns(snap);
                    last_vpn_check = GetTickCount64();
                    if ((count > 0) != g_VPNFound.load()) {
                        const bool now_found = count > 0;
                        log_always(
                            LOG_DEBUG,
                            u"[%S][NGM=%i/X=%i/OTL=%i] [VPN STATE CHANGE] re-initializing in "
                            u"%i seconds... [g_VPNFound=%i != %i][vpns=%u]",
                            ts().c_str(), 1, static_cast<int>(gNewGamingMode), 0, 10,
                            static_cast<int>(g_VPNFound.load()), static_cast<int>(now_found),
                            count);
                        last_vpn_check = GetTickCount64();
                        int countdown = 10;
                        bool state = now_found;
                        do {
                            g_MainLoopWaitSemaphore.WaitOnSemaphore(5000);
                            unsigned c2 = snap.CountVPNAdapters(true);
                            if ((c2 > 0) == state) {
                                bw::console_a("%i secs...\n", countdown - 5);
                            } else {
                                state = c2 > 0;
                                log_always(LOG_DEBUG,
                                           u"[%S][NGM=%i/X=%i/OTL=%i] [VPN STATE CHANGE] "
                                           u"re-initializing in %i seconds... "
                                           u"[g_VPNFound=%i][vpns=%u]",
                                           ts().c_str(), 1, static_cast<int>(gNewGamingMode), 0, 10,
                                           static_cast<int>(g_VPNFound.load()), c2);
                                countdown = state ? 15 : 10;
                            }
                            countdown -= 5;
                        } while (countdown > 0);
                        restart = {false, nullptr, 3000, u"VPN STATE CHANGE", true};
                        goto do_restart;
                    }
                }
                StartOrStopAudioMonitorAsNecessary();
                if (!isBrisantServiceRunning()) {
                    bw::console_a("\nBNS/TNS/SWNS not found, restarting service...)\n");
                    bw::log_line_at(LOG_ERROR,
                                    "BNS/TNS/SWNS not found, restarting service... [gAbort=",
                                    gAbort.load(), "]");
                    restart = {true, nullptr, 3000, nullptr, false};
                    goto do_restart;
                }
                BW_CHECKPOINT("Abort! [6.2]");
                if (HRESULT hv = ValidateDLBWForISPs(); hv != 0) {
                    BW_CHECKPOINT("Abort! [6.3]");
                    log_always(
                        LOG_ERROR,
                        u"\nValidateDLBWForISPs Failed (Either settings changed unexpectedly "
                        u"or DLBW invalid, restarting service...) hr=0x%08lx\n",
                        static_cast<DWORD>(hv));
                    BW_CHECKPOINT("Abort! [6.4]");
                    restart = {true, "Abort! [6.5]", 3000, u"ValidateDLBWForISPs FAILED", false};
                    goto do_restart;
                }
                BW_CHECKPOINT("Abort! [6.6]");
                if (++target_cycle >= 10) {
                    target_cycle = 0;
                    if (CheckSetTargetInterfaceForISPs(pIspCtxs, 30, &interface_count) != 0) {
                        bw::console_a("\nCheckSetTargetInterfaceForISPs() Failed\n");
                        bw::log_line_at(LOG_ERROR, "CheckSetTargetInterfaceForISPs() failed");
                    }
                    if (gNumberOfTotalInterfaces_changed) {
                        gNumberOfTotalInterfaces_changed = false;
                        restart = {true, "Abort! [6.6b]", 3000,
                                   u"DiscoverGateways gNumberOfTotalInterfaces_changed", false};
                        goto do_restart;
                    }
                }
                BW_CHECKPOINT("Abort! [6.7]");
                if (location_thread_wanted && interface_count > 0) {
                    location_thread_wanted = false;
                    if (gLocationThreadHandle.load()) {
                        log_always(LOG_DEBUG,
                                   u"CreateLocationThread: ERROR! thread already exists... "
                                   u"gLocationThreadHandle=0x%p\n",
                                   gLocationThreadHandle.load());
                    } else {
                        DWORD tid = 0;
                        // Started once the handle is stored: the thread empties it at its end.
                        HANDLE h = CreateThread(nullptr, 0, LocationThreadProc, nullptr,
                                                CREATE_SUSPENDED, &tid);
                        gLocationThreadHandle = h;
                        gLocationThreadId = tid;
                        if (h)
                            ResumeThread(h);
                        if (h)
                            log_always(LOG_DEBUG,
                                       u"CreateLocationThread: CreateLocationThread: CreateThread "
                                       u"succeeded: tid = %lu\n",
                                       tid);
                        else
                            log_always(LOG_DEBUG,
                                       u"CreateLocationThread: CreateLocationThread: CreateThread "
                                       u"failed - %lu\n",
                                       GetLastError());
                    }
                }
                WriteLocationToRegistry();
                BW_CHECKPOINT("Abort! [6.8]");
                DWORD probed = 0, calibrated = 0, idle = 0, not_idle = 0;
                DWORD budget_exceeded_isps = 0, budget_not_exceeded_isps = 0;
                bool anyGame_in_all_isps = false, any_priority = false, left_ps = false;
                refresh_audio_sessions();
                {
                    DWORD qs = g_dwQSDisabled;
                    if (QueryValueRaw(g_ICMMode != 0 ? kBandkeepKey : kVantorKey, u"QSDisabled",
                                      &qs, 4))
                        g_dwQSDisabled = qs;
                }
                for (int i = 0; i < 30; ++i) {
                    BW_CHECKPOINT("Abort! [7]");
                    IspCtx& c = pIspCtxs[i];
                    if (c.p.GatewayID < 0 || !c.p.IfConnected || !c.p.IcmpTargetSet ||
                        !(gEnableSpeedtestLESSOperation || c.p.dlbwIsValid))
                        continue;
                    if (gAutoBandwidth && ResetInAnotherHourTicks_temp == 0 && c.p.dlbwIsValid &&
                        (c.p.DownloadBW - c.p.DownloadRecoveryBW < 1e-5 &&
                         c.p.DownloadRecoveryBW - c.p.DownloadBW < 1e-5) &&
                        c.p.LatchBWExpiryTick > reset_candidate) {
                        reset_candidate = c.p.LatchBWExpiryTick;
                        log_always(LOG_DEBUG,
                                   u"[%S][isp=%i][NGM=%i/X=%i/ABW=%i] DoApertureMonitor: "
                                   u"ResetInAnotherHourTicks_temp = 0x%08I64x",
                                   ts().c_str(), i, 1, static_cast<int>(gNewGamingMode),
                                   static_cast<int>(gAutoBandwidth), reset_candidate);
                    }
                    if (thresholds_changed) {
                        c.WinICMP.m_ICThreshold = gICMP_CThreshold;
                        c.WinICMP.m_IUThreshold = gICMP_UThreshold;
                        c.WinICMP.m_CongestionThresholdMS = gICMP_CThreshold_MS;
                    }
                    BW_CHECKPOINT("Abort! [7.1]");
                    HRESULT hp = CheckAndProbeISP(c, power_save_mode);
                    if (hp < 0) {
                        ++g_LinkLoopState[i].ConsecutiveFailures;
                        if (g_LinkLoopState[i].ConsecutiveFailures >= 3 ||
                            g_LinkLoopState[i].GLITCH_IN_MATRIX) {
                            if (g_LinkLoopState[i].GLITCH_IN_MATRIX) {
                                bw::console_a("\nCheckAndProbeISP(isp=%i, G=%li) detected "
                                              "GLITCH_IN_MATRIX (restarting service...)\n",
                                              i, c.p.GatewayID);
                                bw::log_line_at(LOG_ERROR, "CheckAndProbeISP(isp=", i,
                                                ", G=", c.p.GatewayID,
                                                ") detected GLITCH_IN_MATRIX (restarting "
                                                "service...)");
                            } else {
                                bw::console_a("\nCheckAndProbeISP(isp=%i, G=%li) failed "
                                              "(restarting service...)\n",
                                              i, c.p.GatewayID);
                                bw::log_line_at(LOG_ERROR, "CheckAndProbeISP(isp=", i,
                                                ", G=", c.p.GatewayID,
                                                ") failed(restarting service...)");
                            }
                            restart = {true, nullptr, 2000, u"CheckAndProbeISP FAILED", false};
                            goto do_restart;
                        }
                        BW_CHECKPOINT("Abort! [7.2]");
                    } else {
                        BW_CHECKPOINT("Abort! [7.3]");
                        ++probed;
                        BYTE detail = 0;
                        bool pri = IsGameOrP1OrRTAudioPresent_internal(&c, &detail, true);
                        if (gAutoBandwidth && pri)
                            any_priority = true;
                        if (c.p.GamePresent)
                            anyGame_in_all_isps = true;
                        if (c.p.idleSampleCount >= 10) {
                            ++calibrated;
                            if (c.p.idle_powersaver_counter >= 5)
                                ++idle;
                            else
                                ++not_idle;
                        }
                    }
                    BW_CHECKPOINT("Abort! [7.4]");
                    if (ProbeBudgetExceeded(&c))
                        ++budget_exceeded_isps;
                    else
                        ++budget_not_exceeded_isps;
                }
                if (!anyGame_in_all_isps && g_GameStatusSignaledTrue) {
                    log_always(LOG_DEBUG,
                               u"[%S]DoApertureMonitor():[anyGame_in_all_isps=%i][g_"
                               u"GameStatusSignaledTrue=%i] CALLING "
                               u"SendGameEventNotification(false...)",
                               ts().c_str(), 0, 1);
                    if (SendGameEventNotification(false, -1, 0.0, 0.0))
                        g_GameStatusSignaledTrue = false;
                }
                BW_CHECKPOINT("Abort! [7.5]");
                if (reset_candidate != 0) {
                    ResetInAnotherHourTicks_temp = reset_candidate;
                    reset_candidate = 0;
                }
                BW_CHECKPOINT("Abort! [8]");
                {
                    CPowerWindow& pw = CPowerWindow::GetInstance();
                    (void)pw;
                    bool resumed = CPowerWindow::s_ResumeSignaled.exchange(false);
                    bool suspended = CPowerWindow::s_SuspendSignaled.exchange(false);
                    if ((resumed || suspended) && !any_priority) {
                        log_always(LOG_DEBUG,
                                   u"[%S][NGM=%i/X=%i/OTL=%i] [POWER EVENT] No P1/Game/RTAudio "
                                   u"present, re-initializing [ignore Settings Lock]...",
                                   ts().c_str(), 1, static_cast<int>(gNewGamingMode), 0);
                        restart = {false, nullptr, 0, nullptr, false};
                        goto do_restart;
                    }
                }
                BW_CHECKPOINT("Abort! [8.1]");
                bool decision_skipped = probed != calibrated && (!g_VPNFound || g_IgnoreVPN);
                if (!decision_skipped) {
                    ULONGLONG tnow = GetTickCount64();
                    bool idle30 = false;
                    bool busy = false;
                    if (not_idle == 0) {
                        if (idle_since == 0)
                            idle_since = tnow;
                        else if (tnow > idle_since + 30000)
                            idle30 = true;
                    } else {
                        idle_since = 0;
                        if (CPowerWindow::s_MonitorPoweredOFF) {
                            log_always(LOG_WARN,
                                       u"DoApertureMonitor: [IsMonitorOFF] Force "
                                       u"power_save_non_idle_isps[%lu] to 0",
                                       not_idle);
                            not_idle = 0;
                        } else {
                            busy = true;
                        }
                    }
                    ULONGLONG wifi = g_WiFiConn_PwrSavPrev_until_this_ticks;
                    if (!busy && wifi != 0 && tnow <= wifi)
                        busy = true;
                    if (!busy) {
                        if (idle30)
                            gTelemetryMemo.Arm();
                        if (power_save_mode) {
                            if (any_priority) {
                                bw::console_a(
                                    "\n[%s]DoApertureMonitor(): [LEAVING POWER SAVE MODE "
                                    "due to P1] ISPs with Network Activity: not idle %lu, "
                                    "idle %lu \n",
                                    ts().c_str(), not_idle, idle);
                                bw::log_line_at(
                                    LOG_WARN,
                                    "DoApertureMonitor(): [LEAVING POWER SAVE MODE due to P1] "
                                    "counters: not idle ",
                                    not_idle, ", idle ", idle);
                                left_ps = true;
                                power_save_mode = false;
                                not_entering_printed = false;
                                WriteRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey,
                                                            u"PowerSaver", 0);
                            }
                        } else if (!any_priority) {
                            bw::console_a("\n[%s]DoApertureMonitor(): [ENTERING POWER SAVE MODE] "
                                          "ISPs with Network Activity: not idle %lu, idle %lu \n",
                                          ts().c_str(), not_idle, idle);
                            bw::log_line_at(
                                LOG_WARN,
                                "DoApertureMonitor(): [ENTERING POWER SAVE MODE] counters: "
                                "not idle ",
                                not_idle, ", idle ", idle);
                            power_save_mode = true;
                            not_entering_printed = false;
                            WriteRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey,
                                                        u"PowerSaver", 1);
                        } else if (!not_entering_printed) {
                            not_entering_printed = true;
                            bw::console_a("\n[%s][power_save_mode=%i] DoApertureMonitor(): [NOT "
                                          "ENTERING POWER SAVE MODE due to P1/RTA/GAME] ISPs with "
                                          "Net Activity: not idle %lu, idle %lu \n",
                                          ts().c_str(), static_cast<int>(power_save_mode), not_idle,
                                          idle);
                            bw::log_line_at(
                                LOG_WARN,
                                "DoApertureMonitor(): [NOT ENTERING POWER SAVE MODE due to "
                                "P1/RTA/GAME] counters: not idle ",
                                not_idle, ", idle ", idle, ", power_save_mode=", power_save_mode);
                        }
                    } else if (!power_save_mode) {
                        WriteRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, u"PowerSaver",
                                                    0);
                    } else {
                        if (not_idle > 0)
                            log_always(LOG_WARN,
                                       u"[%S]DoApertureMonitor(): [LEAVING POWER SAVE MODE] ISPs "
                                       u"with Network Activity: not idle %lu, idle %lu \n",
                                       ts().c_str(), not_idle, idle);
                        else
                            log_always(LOG_WARN,
                                       u"[%S]DoApertureMonitor(): [LEAVING POWER SAVE MODE][not "
                                       u"idle %lu, idle %lu] now 0x%I64x <= 0x%I64x "
                                       u"[g_WiFiConn_PwrSavPrev_until_this_ticks]\n",
                                       ts().c_str(), 0u, idle, tnow, wifi);
                        left_ps = true;
                        power_save_mode = false;
                        WriteRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, u"PowerSaver",
                                                    0);
                    }
                    // Periodic reset.
                    if (gAutoBandwidth && ResetInAnotherHourTicks_temp != 0 &&
                        GetTickCount64() >= ResetInAnotherHourTicks_temp) {
                        if (power_save_mode)
                            log_always(LOG_DEBUG,
                                       u"[%S][NGM=%i/X=%i/OTL=%i][power_save_mode] PERIODIC "
                                       u"re-initializing...",
                                       ts().c_str(), 1, static_cast<int>(gNewGamingMode), 0);
                        else
                            log_always(LOG_DEBUG,
                                       u"[%S][NGM=%i/X=%i/OTL=%i][_NOT_ power_save_mode] PERIODIC "
                                       u"re-initializing...",
                                       ts().c_str(), 1, static_cast<int>(gNewGamingMode), 0);
                        restart = {true, nullptr, 0, nullptr, false};
                        goto do_restart;
                    }
                    if (power_save_mode) {
                        for (int i = 0; i < 30; ++i)
                            ClearP1StateForNewGamingMode(&pIspCtxs[i], "POWER SAVER");
                        BW_CHECKPOINT("Abort! [8.2]");
                        BW_SLICED_SLEEP(12000);
                        WaitWhileGloballyIdle(u"After Powersaver Sleep");
                        continue;
                    }
                }
                BW_CHECKPOINT("Abort! [8.3]");
                if (first_cycle) {
                    first_cycle = false;
                    log_always(LOG_WARN,
                               u"DoApertureMonitor(): [FIRST TIME LOOP][BRANCH: %S] counters: not "
                               u"idle %lu, idle %lu\n",
                               "unknown", not_idle, idle);
                }
                {
                    ULONGLONG wifi = g_WiFiConn_PwrSavPrev_until_this_ticks;
                    if (budget_exceeded_isps > 0 && budget_not_exceeded_isps == 0 &&
                        (wifi == 0 || GetTickCount64() > wifi)) {
                        bw::log_line_at(
                            LOG_WARN,
                            "DoApertureMonitor(): [NO MORE PROBES] budget_exceeded_isps = ",
                            budget_exceeded_isps, ", budget_not_exceeded_isps = ", 0);
                        BW_SLICED_SLEEP(12000);
                    } else {
                        BW_SLICED_SLEEP(2000);
                    }
                }
                WaitWhileGloballyIdle(u"After Non-Powersaver Sleep");
                BW_CHECKPOINT("Abort! [8.4]");
                if (++budget_cycle >= budget_period) {
                    budget_cycle = 0;
                    budget_period = InitOrUpdateProbeBudgetTiming(left_ps) ? 1 : 30;
                }
                thresholds_changed = GetWICMPThresholds(false);
            }
        }

    do_restart:
        RestoreInitialNetworkLimitsAllISP(restart.restore_arg);
        gTelemetryMemo.Arm();
        if (restart.post_checkpoint)
            BW_CHECKPOINT(restart.post_checkpoint);
        if (restart.vpn_pending)
            vpn_change_pending = true;
        if (restart.wait_ms)
            g_MainLoopWaitSemaphore.WaitOnSemaphore(restart.wait_ms);
        if (restart.idle_name)
            WaitWhileGloballyIdle(restart.idle_name);
        gClearTotalsMaps = 1;
        BW_CHECKPOINT("Abort! [0]");
    }
}
