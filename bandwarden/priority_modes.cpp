#include "bandwarden/priority_modes.h"

#include "bandwarden/aperture.h"
#include "bandwarden/audio_endpoint_monitor.h"
#include "bandwarden/etw.h"
#include "bandwarden/globals.h"
#include "bandwarden/link_limits.h"
#include "bandwarden/logger.h"
#include "bandwarden/priority_apps.h"
#include "bandwarden/service_client.h"
#include "bandwarden/service_events.h"
#include "bandwarden/settings.h"
#include "bandwarden/utils.h"
#include "bandwarden/wlan_client.h"

#include <cstdio>

bool g_GameStatusSignaledTrue = false;

using bw::LOG_DEBUG;
using bw::LOG_ERROR;

namespace {

int ab() {
    return gAbort ? 1 : 0;
}

std::string stamp() {
    return GetLogTimestampStringA(false);
}

unsigned hr_hex(HRESULT hr) {
    return static_cast<unsigned>(static_cast<DWORD>(hr));
}

// Steps 4 (i) and (ii): the walk over the link's real-time executables.
bool rt_audio_walk(IspCtx& c, bool game, DWORD active, bool SetRTAudioP1, bool& found, BYTE* out) {
    auto& p = c.p;
    bool rta = false;
    if (!g_pAudioMonitor || active < 1 || c.map_rtapps.empty())
        return false;
    const bool make_p1 = gSETRTAudioAppsAsP1 && SetRTAudioP1;
    const std::string t = stamp();
    // Whether exe plays audio now; mark tells in the log which walk asked.
    const auto has_session = [&](const std::u16string& exe, const char* mark) {
        if (HasActiveAudioSessionForExe(exe))
            return true;
        bw::log_always(LOG_DEBUG,
                       u"[%S][G %li] IsGameOrP1OrRTAudioPresent_internal:[gAbort=%i][%S] "
                       u"rtapp %s does not have active audio session",
                       t.c_str(), p.GatewayID, ab(), mark, exe.c_str());
        return false;
    };
    // One more real-time executable made p1 besides the first.
    const auto set_p1_more = [&](const std::u16string& exe) {
        const HRESULT hr = SetP1Application(c, exe);
        bw::log_always_short(LOG_DEBUG,
                             u"[%S][G %li][gSETRTAudioAppsAsP1] "
                             u"IsGameOrP1OrRTAudioPresent_internal:[gAbort=%i] Set exe [%s] as "
                             u"p1, hr=0x%08x",
                             t.c_str(), p.GatewayID, ab(), exe.c_str(), hr_hex(hr));
    };
    if (!game) {
        bool hit = false;
        for (const auto& [exe, n] : c.map_rtapps) {
            if (!has_session(exe, hit ? "b" : "a"))
                continue;
            rta = true;
            if (!hit) {
                hit = found = true;
                if (out)
                    *out = 1;
                bw::log_always_short(LOG_DEBUG,
                                     u"[%S][G %li] IsGameOrP1OrRTAudioPresent_internal:[gAbort=%i] "
                                     u"exe [%s] has ACTIVE RT Audio Session __________",
                                     t.c_str(), p.GatewayID, ab(), exe.c_str());
                if (!make_p1)
                    break;
                const HRESULT hr = SetP1Application(c, exe);
                bw::log_always_short(LOG_DEBUG,
                                     u"[%S][G %li] IsGameOrP1OrRTAudioPresent_internal:[gAbort=%i] "
                                     u"Set exe [%s] as p1, hr=0x%08x",
                                     t.c_str(), p.GatewayID, ab(), exe.c_str(), hr_hex(hr));
            } else {
                set_p1_more(exe);
            }
        }
        return rta;
    }
    for (const auto& [exe, n] : c.map_rtapps) {
        if (!has_session(exe, make_p1 ? "d" : "f"))
            continue;
        rta = true;
        if (!make_p1) {
            bw::log_always(LOG_DEBUG,
                           u"[%S][G %li][gSETRTAudioAppsAsP1] "
                           u"IsGameOrP1OrRTAudioPresent_internal:[gAbort=%i] RTAudio_present = "
                           u"true ___",
                           t.c_str(), p.GatewayID, ab());
            break;
        }
        set_p1_more(exe);
    }
    return rta;
}

void latch_line(IspCtx& c, bool on) {
    auto& p = c.p;
    DWORD sync = 0;
    const HRESULT hr = GET_SecondarySTA_sync_conn(&sync);
    const std::string t = stamp();
    if (hr >= 0)
        bw::log_always(LOG_DEBUG,
                       u"[%S][G %li, ap %0.2f/%0.2f][NGM=%i/X=%i/OTL=%i]"
                       u"IsGameOrP1OrRTAudioPresent_internal:[gAbort=%i] __SIGNAL NS__ : "
                       u"IspCtx.p.PriorityAppLatch = %S [Secondary-sync = "
                       u"%i]<=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-",
                       t.c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW, 1,
                       gNewGamingMode ? 1 : 0, 0, ab(), on ? "true" : "false",
                       static_cast<int>(sync));
    else
        bw::log_always(LOG_DEBUG,
                       u"[%S][G %li, ap %0.2f/%0.2f][NGM=%i/X=%i/OTL=%i]"
                       u"IsGameOrP1OrRTAudioPresent_internal:[gAbort=%i] __SIGNAL NS__ : "
                       u"IspCtx.p.PriorityAppLatch = %S [Secondary-sync = "
                       u"unknown]<=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-",
                       t.c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW, 1,
                       gNewGamingMode ? 1 : 0, 0, ab(), on ? "true" : "false");
}

// The log lines of a limit restored at the end of the activity.
void restore_lines(IspCtx& c, const char* tag, bool to_default) {
    auto& p = c.p;
    const std::string t = stamp();
    if (to_default) {
        const unsigned long long mbps = gDefaultDLBW / 1000000ull;
        printf("[%s][G %li, ap %0.2f/%0.2f, v %i][%s] P1/RTA/GAME-OVER: Set BW to initial invalid "
               "%llu value <<<=!=!=!=!=!=!=!=!=!=!=!=!\n",
               t.c_str(), static_cast<long>(p.GatewayID), p.DownloadBW, p.DownloadRecoveryBW,
               p.dlbwIsValid, tag, mbps);
        bw::log_line(t, "[G ", p.GatewayID, ", ap ", p.DownloadBW, " / ", p.DownloadRecoveryBW,
                     ", v ", p.dlbwIsValid, "][", tag,
                     "] P1/RTA/GAME-OVER: Set BW to initial invalid ", mbps,
                     " value <<<=!=!=!=!=!=!=!=!=!=!=!=!");
    } else {
        printf("[%s][G %li, ap %0.2f/%0.2f, v %i][%s] P1/RTA/GAME-OVER: Set BW to initial raw "
               "values [%llu bps dlbw] <<<=!=!=!=!=!=!=!=!=!=!=!=!\n",
               t.c_str(), static_cast<long>(p.GatewayID), p.DownloadBW, p.DownloadRecoveryBW,
               p.dlbwIsValid, tag, static_cast<unsigned long long>(p.DownloadBW_Initial_RAW));
        bw::log_line(t, "[G ", p.GatewayID, ", ap ", p.DownloadBW, " / ", p.DownloadRecoveryBW,
                     ", v ", p.dlbwIsValid, "][", tag,
                     "] P1/RTA/GAME-OVER: Set BW to initial raw values [", p.DownloadBW_Initial_RAW,
                     " dlbw] <<<=!=!=!=!=!=!=!=!=!=!=!=!");
    }
}

} // namespace

bool IsGameOrP1OrRTAudioPresent_internal(IspCtx* ctx, BYTE* out, bool SetRTAudioP1) {
    IspCtx& c = *ctx;
    auto& p = c.p;
    const bool game = c.map_tlists[u"Games"] != 0;
    const BYTE old = p.GamePresent;
    p.GamePresent = game ? 1 : 0;
    if (old != p.GamePresent)
        bw::log_always(LOG_DEBUG,
                       u"[%S][G %li, ap %0.2f/%0.2f, v %i] IsGameOrP1OrRTAudioPresent_internal:"
                       u"[gAbort=%i][__CHANGE DETECTED__] IspCtx.p.GamePresent=%i "
                       u"[g_GameStatusSignaledTrue=%i]",
                       stamp().c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW,
                       p.dlbwIsValid, ab(), p.GamePresent, g_GameStatusSignaledTrue ? 1 : 0);
    if (out)
        *out = 0;
    bool found = game;
    bool rta = false;
    DWORD active = 0;
    if (g_pAudioMonitor) {
        active = g_pAudioMonitor->GetActiveAudioSessionCount();
        bw::log_always(LOG_DEBUG,
                       u"[%S][G %li, ap %0.2f/%0.2f, v %i] IsGameOrP1OrRTAudioPresent_internal:"
                       u"[gAbort=%i] SetRTAudioP1=%i, gSETRTAudioAppsAsP1=%i, "
                       u"GetActiveAudioSessionCount=%i, IspCtx.map_rtapps.size=%llu",
                       stamp().c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW,
                       p.dlbwIsValid, ab(), SetRTAudioP1 ? 1 : 0, gSETRTAudioAppsAsP1 ? 1 : 0,
                       static_cast<int>(active),
                       static_cast<unsigned long long>(c.map_rtapps.size()));
    }
    if (gEnableAudioMonitor) {
        rta = rt_audio_walk(c, game, active, SetRTAudioP1, found, out);
        RefreshRTAudioP1Apps();
    }
    if (!p.PriorityAppLatch && rta) {
        p.PriorityAppLatch = 1;
        SetMultiInterfaceModeAutoOn(p.GatewayID, c.GatewayMAC.c_str());
        latch_line(c, true);
    } else if (p.PriorityAppLatch && !rta) {
        p.PriorityAppLatch = 0;
        SetMultiInterfaceModeAutoOff(p.GatewayID, c.GatewayMAC.c_str());
        latch_line(c, false);
    } else {
        bw::log_always(LOG_DEBUG,
                       u"[%S][G %li, ap %0.2f/%0.2f, v %i][gSETRTAudioAppsAsP1] "
                       u"IsGameOrP1OrRTAudioPresent_internal:[gAbort=%i] NO DECISION "
                       u"<---------______________ PriorityAppLatch=%i, RTAudio_present=%i, GAME=%i",
                       stamp().c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW,
                       p.dlbwIsValid, ab(), p.PriorityAppLatch, rta ? 1 : 0, p.GamePresent);
    }
    if (p.GamePresent && !g_GameStatusSignaledTrue) {
        bw::log_always(LOG_DEBUG,
                       u"[%S][G %li] IsGameOrP1OrRTAudioPresent_internal:[gAbort=%i][__SIGNAL "
                       u"APS__] IspCtx.p.GamePresent=%i [g_GameStatusSignaledTrue=%i] CALLING "
                       u"SendGameEventNotification(true...)",
                       stamp().c_str(), p.GatewayID, ab(), p.GamePresent, 0);
        if (SendGameEventNotification(true, p.GatewayID, p.mbps, p.DownloadBW))
            g_GameStatusSignaledTrue = true;
    }
    return found;
}

bool IsGameOrP1OrRTAudioPresent(IspCtx* ctx, BYTE* out, bool SetRTAudioP1) {
    return IsGameOrP1OrRTAudioPresent_internal(ctx, out, SetRTAudioP1);
}

DWORD RefreshRTAudioP1Apps() {
    DWORD count = 0;
    if (!gEnableAudioMonitor || g_sMapExeToPriority1.empty())
        return 0;
    for (auto& [exe, state] : g_sMapExeToPriority1) {
        if (state != 1)
            continue;
        if (g_pAudioMonitor && !HasActiveAudioSessionForExe(exe)) {
            state = 0;
            SendRTAudioEventNotification(exe, false, 0.0, 0.0);
        } else {
            ++count;
        }
    }
    return count;
}

void ClearP1StateForNewGamingMode(IspCtx* ctx, const char* tag) {
    if (IsGameOrP1OrRTAudioPresent_internal(ctx, nullptr, false))
        return;
    IspCtx& c = *ctx;
    auto& p = c.p;
    const std::string t = stamp();
    const int x = gNewGamingMode ? 1 : 0;
    if (p.NumberOfAutoBWSets != 0) {
        printf("[%s][G %li, ap %0.2f/%0.2f, v %i] [X=%i][%s] ClearP1StateForNewGamingMode: "
               "P1/RTA/GAME ENDED - Clear NumberOfAutoBWSets %lu --> 0\n\n",
               t.c_str(), static_cast<long>(p.GatewayID), p.DownloadBW, p.DownloadRecoveryBW,
               p.dlbwIsValid, x, tag, static_cast<unsigned long>(p.NumberOfAutoBWSets));
        bw::log_always(
            LOG_DEBUG,
            u"[%S][G %li, ap %0.2f/%0.2f, v %i][NGM=%i/X=%i/ABW=%i/OTL=%i][%S] "
            u"ClearP1StateForNewGamingMode: P1/RTA/GAME ENDED - Clear NumberOfAutoBWSets "
            u"%lu --> 0",
            t.c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW, p.dlbwIsValid, 1, x,
            gAutoBandwidth ? 1 : 0, 0, tag, static_cast<unsigned long>(p.NumberOfAutoBWSets));
        p.NumberOfAutoBWSets = 0;
        if (gNewGamingMode) {
            const bool to_default =
                p.DownloadBW_Initial_RAW == 0 || p.DownloadBW_Initial_RAW == gDefaultDLBW;
            restore_lines(c, tag, to_default);
            if (to_default)
                RestoreInitialNetworkLimitsFromDefault(c);
            else
                RestoreInitialNetworkLimitsFromRaw(c);
        }
    }
    if (p.P1VisibleLatch) {
        p.P1VisibleLatch = 0;
        if (gNewGamingMode && gAutoBWActiveSignaled) {
            gAutoBWActiveSignaled = 0;
            gAutoBWActiveArmed = 1;
            DBSABIA();
        }
        c.WinICMP.NonOperationalState(false);
        printf("[%s][G %li, ap %0.2f/%0.2f, v %i][%s] [NEW-GAMING-MODE/X=%i/ABW=%i] "
               "P1/RTA/GAME-OVER: Latching P1VisibleLatch = false [STILL OPERATIONAL]\n",
               t.c_str(), static_cast<long>(p.GatewayID), p.DownloadBW, p.DownloadRecoveryBW,
               p.dlbwIsValid, tag, x, gAutoBandwidth ? 1 : 0);
        fflush(stdout);
        bw::log_line(t, "[G ", p.GatewayID, ", ap ", p.DownloadBW, " / ", p.DownloadRecoveryBW,
                     ", v ", p.dlbwIsValid, "][", tag, "] [NEW-GAMING-MODE/X=", x,
                     "/ABW=", gAutoBandwidth ? 1 : 0,
                     "] P1/RTA/GAME-OVER: Latching P1VisibleLatch = false [STILL OPERATIONAL]");
    }
}
