/*
 * Runs one measuring pass for an internet link and decides when to send traces and when to lower
 * the download limit. CheckAndProbeISP samples the rates into c.p, compares the two sources and
 * hands the pass to calibration, below_floor or trend; trend opens a short probe window, which
 * probe_step then uses. When a trace reports a change and the link is congested, handle_congestion
 * derives a new limit from the recorded peaks. The state lives in the IspCtx from one pass to the
 * next, so passes on one context must not overlap.
 */
#include "bandwarden/aperture.h"
#include "bandwarden/priority_modes.h"

#include "bandwarden/etw.h"
#include "bandwarden/globals.h"
#include "bandwarden/link_limits.h"
#include "bandwarden/logger.h"
#include "bandwarden/memos.h"
#include "bandwarden/monitor.h"
#include "bandwarden/network_history.h"
#include "bandwarden/pdh_counters.h"
#include "bandwarden/power_window.h"
#include "bandwarden/probe_budget.h"
#include "bandwarden/settings.h"
#include "bandwarden/speedtest.h"
#include "bandwarden/tallyer_client.h"
#include "bandwarden/traffic_stats.h"
#include "bandwarden/utils.h"

#include <cmath>
#include <cstdio>

// A one-shot pair: latch_priority clears this flag and sets the next one. Nothing here arms it
// again.
BYTE gAutoBWActiveArmed = 1;
BYTE gAutoBWActiveSignaled = 0;
// A request for one full report: calibration passes it on with its next trace and then clears it.
bool gRTTReportAll = false;

using bw::LOG_DEBUG;
using bw::LOG_ERROR;
using bw::LOG_WARN;

namespace {

// A rate below this makes the pass an idle one, handled by calibration.
constexpr double kIdleMbps = 0.5;
// Rates up to and including this go to below_floor even when a lower floor is known, so trend sees
// faster traffic only.
constexpr double kFixedFloorMbps = 30.0;
constexpr DWORD kCalibrationTraces = 10;
// Long enough for several passes to probe after one change of trend.
constexpr ULONGLONG kProbeWindowMs = 8000;

std::string ts() {
    return GetLogTimestampStringA(false);
}

// The modes as 1 or 0 for the %i fields of the log lines.
int X() {
    return gNewGamingMode ? 1 : 0;
}
int ABW() {
    return gAutoBandwidth ? 1 : 0;
}

// "p's ..., lims ..., v ..." of the floor and rise stream lines, then their own pieces.
template <typename... Tail>
void lims_line(IspCtx& c, const Tail&... tail) {
    const auto& p = c.p;
    // The budget is counted per chunk of hours or per hour, and the line shows the counter and
    // limit of the scheme in use.
    if (gHoursInChunk != 0)
        bw::log_line("[G ", p.GatewayID, ", ap ", p.DownloadBW, " / ", p.DownloadRecoveryBW,
                     ", p's ", p.ProbeCount, ", lims ", p.ProbesSentThisHourChunk, "/",
                     gProbesPerChunkHourLimit, ", v ", p.dlbwIsValid, tail...);
    else
        bw::log_line("[G ", p.GatewayID, ", ap ", p.DownloadBW, " / ", p.DownloadRecoveryBW,
                     ", p's ", p.ProbeCount, ", lims ", p.ProbesSentThisHour, "/",
                     gMovingProbesPerPartitionedHourLimit, " of ", gProbesPerHourLimit, ", v ",
                     p.dlbwIsValid, tail...);
}

// Both callers check that P1VisibleLatch is still clear. In new gaming mode the first latch also
// disarms and signals; disarming before the call keeps a later latch from signalling again.
void latch_priority(IspCtx& c) {
    c.p.P1VisibleLatch = 1;
    if (gNewGamingMode && gAutoBWActiveArmed) {
        gAutoBWActiveArmed = 0;
        gAutoBWActiveSignaled = 1;
        DBSABA();
    }
}

void open_probe_window(IspCtx& c) {
    // Asked in every mode: the question also updates the latch and the game event.
    const bool present = IsGameOrP1OrRTAudioPresent_internal(&c, nullptr, false);
    // With neither automatic mode nor a priority program nothing is opened, and a window already
    // open is left to run out.
    if (gAutoBandwidth || present) {
        c.p.probingEnabled = 1;
        // The end is an absolute tick: opened at 100000, the window admits a probe at 107999 and
        // refuses one at 108000. Opening again pushes the end further out.
        c.p.ProbeWindowEndTick = GetTickCount64() + kProbeWindowMs;
    }
}

// Sends a trace in each of the first ten idle rounds and then records the calibration as done.
// Later idle passes come here too, but just to repeat a failed registry write and to reset the
// peak.
void calibration(IspCtx& c) {
    auto& p = c.p;
    bw::log_always(LOG_DEBUG,
                   u"[%S][G %li, ap %0.2f/%0.2f, floor %0.2f, rxCBWMM %i, CBC ceil %0.2f, v%i]"
                   u"[VPNF=%i/%i][idleSampleCount=%lu < %u?] [mbps %0.2f < IDLE THRESH]",
                   ts().c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW, p.floor,
                   p.rxCBWMM, p.CBC_CeilingBW, p.dlbwIsValid, g_VPNFound.load() ? 1 : 0,
                   g_IgnoreVPN ? 1 : 0, static_cast<unsigned long>(p.idleSampleCount),
                   kCalibrationTraces, p.mbps);
    // A VPN holds calibration up unless it is to be ignored, as the traces would then run with the
    // VPN in place.
    if (p.idleSampleCount < kCalibrationTraces && (!g_VPNFound || g_IgnoreVPN)) {
        // A skipped round does not raise idleSampleCount, so calibration resumes where it stopped
        // once the setting allows traces.
        if (p.IfType == 71 && g_dwQSDisabled != 0) {
            bw::log_always(LOG_ERROR,
                           u"[%S][G %li, ap %0.2f/%0.2f, v %i] [IfType=%lu][g_dwQSDisabled=%lu] "
                           u"CheckAndProbeISP - QUICKSHARE SKIPPING INIT TraceAllIPRouters",
                           ts().c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW,
                           p.dlbwIsValid, static_cast<unsigned long>(p.IfType),
                           static_cast<unsigned long>(g_dwQSDisabled));
        } else {
            // The sum shows after ten rounds whether the statistics ever reported traffic.
            // CheckAndProbeISP later takes a sum of 0 as its sign to use the adapters' rate
            // instead.
            p.mbps_tdi += p.mbps;
            BumpProbeCount(c, "INIT");
            c.WinICMP.TraceAllIPRouters(p.mbps, p.mbps_PDH, false);
            c.WinICMP.PrintRTTTotals(gRTTReportAll);
            gRTTReportAll = false;
            c.WinICMP.TrimJitteryPublicRouters();
            ++p.idleSampleCount;
            // The comparison is for equality right after the increment, so the closing steps run
            // once, in the tenth round.
            if (p.idleSampleCount == kCalibrationTraces) {
                if (p.mbps_tdi != 0) {
                    if (WriteInitRegistryValue(&c, 1)) {
                        p.retryCountCMPInitHistory = 0;
                        bw::log_always(
                            LOG_WARN,
                            u"[%S][G %li, ap %0.2f/%0.2f, v %i] [IfType=%lu][just "
                            u"IS_PAST_PROBE_CALIBRATION_COUNT] SetRegistryProbeInitState "
                            u"SUCCEEDED [set retryCountCMPInitHistory = 0]",
                            ts().c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW,
                            p.dlbwIsValid, static_cast<unsigned long>(p.IfType));
                    } else {
                        // Leaves up to ten further attempts to later idle passes.
                        p.retryCountCMPInitHistory = 10;
                        bw::log_always(LOG_WARN,
                                       u"[%S][G %li, ap %0.2f/%0.2f, v %i] [IfType=%lu][just "
                                       u"IS_PAST_PROBE_CALIBRATION_COUNT & "
                                       u"!SetRegistryProbeInitState] set retryCountCMPInitHistory "
                                       u"= 10",
                                       ts().c_str(), p.GatewayID, p.DownloadBW,
                                       p.DownloadRecoveryBW, p.dlbwIsValid,
                                       static_cast<unsigned long>(p.IfType));
                    }
                } else {
                    bw::log_always(LOG_DEBUG,
                                   u"[%S][G %li, ap %0.2f/%0.2f, v %i][O=%i] CheckAndProbeISP - "
                                   u"__WARNING__ PROBE INIT COMPLETE W/ NO TALLYER STATS! "
                                   u"[mbps_PDH_ma=%0.2lf][tallyer max=%0.2lf][mbps_tdi=0]"
                                   u"[mbps=%0.2lf] <==================== !!!!!!!!!",
                                   ts().c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW,
                                   p.dlbwIsValid, 0, p.mbps_PDH_max, p.mbps_alltime, p.mbps);
                    // Ten rounds without a single reading are recorded with a different value from
                    // the 1 of a normal finish.
                    WriteInitRegistryValue(&c, 0xFFFFFFFF);
                    DeleteRTGRegistryValues(&c);
                }
            }
        }
    } else if (p.retryCountCMPInitHistory > 0) {
        bw::log_always(LOG_WARN,
                       u"[%S][G %li, ap %0.2f/%0.2f, v %i] [IfType=%lu][IS_PAST_PROBE_CALIBRATION_"
                       u"COUNT & retryCountCMPInitHistory=%i (decrement)] call "
                       u"SetRegistryProbeInitState",
                       ts().c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW, p.dlbwIsValid,
                       static_cast<unsigned long>(p.IfType), p.retryCountCMPInitHistory);
        // Counted down before the attempt, so a write that keeps failing ends after ten tries. Two
        // failures take the count from 10 to 8, and a success on the third try sets it straight to
        // 0.
        --p.retryCountCMPInitHistory;
        if (!WriteInitRegistryValue(&c, 1)) {
            bw::log_always(LOG_WARN,
                           u"[%S][G %li, ap %0.2f/%0.2f, v %i] [IfType=%lu][IS_PAST_PROBE_"
                           u"CALIBRATION_COUNT] SetRegistryProbeInitState FAILED "
                           u"[retryCountCMPInitHistory=%i]",
                           ts().c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW,
                           p.dlbwIsValid, static_cast<unsigned long>(p.IfType),
                           p.retryCountCMPInitHistory);
        } else {
            p.retryCountCMPInitHistory = 0;
            bw::log_always(LOG_DEBUG,
                           u"[%S][G %li, ap %0.2f/%0.2f, v %i] [IfType=%lu][IS_PAST_PROBE_"
                           u"CALIBRATION_COUNT] SetRegistryProbeInitState SUCCEEDED, set "
                           u"retryCountCMPInitHistory = 0",
                           ts().c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW,
                           p.dlbwIsValid, static_cast<unsigned long>(p.IfType));
        }
    }
    // An idle pass ends the current busy stretch, so the next one builds its peak from zero.
    // mbps_alltime is kept for handle_congestion.
    p.mbps_max = 0;
}

// Reports why the sample is ignored and drops the current peak. The flat and drop flags stay as
// they are, so trend picks up where it was when traffic rises above the floor again.
void below_floor(IspCtx& c) {
    auto& p = c.p;
    const LONG p1 = c.map_priority[1];
    const LONG gp = c.map_tlists[u"Games"];
    // Without a valid limit the floor in p is not what the sample was measured against, so the
    // line shows the hard floor and the fixed one instead.
    if (!p.dlbwIsValid) {
        bw::log_always(LOG_DEBUG,
                       u"[%S][G %li, ap %0.2f/%0.2f, floor %0.2f, rxCBWMM %i, CBC ceil %0.2f, v%i]"
                       u"[NEW-GAMING-MODE/X=%i][P1=%li,GP=%li][P1VisibleLatch=%i][ignore data] "
                       u"invalid dlbw, %0.2f is < ISP HardFloor %lu OR %0.2f",
                       ts().c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW, p.floor,
                       p.rxCBWMM, p.CBC_CeilingBW, p.dlbwIsValid, X(), p1, gp, p.P1VisibleLatch,
                       p.mbps, static_cast<unsigned long>(c.HardFloorMemo.HardFloor()),
                       kFixedFloorMbps);
        if (gRegDebugLevel > 3)
            lims_line(c, "] BELOW Hardfloor: mbps ", p.mbps, " <= ", c.HardFloorMemo.HardFloor());
    } else {
        bw::log_always(LOG_DEBUG,
                       u"[%S][G %li, ap %0.2f/%0.2f, floor %0.2f, rxCBWMM %i, CBC ceil %0.2f, v%i]"
                       u"[P1=%li,GP=%li][ignore data] valid dlbw, %0.2f(%0.2f mma) is < floor",
                       ts().c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW, p.floor,
                       p.rxCBWMM, p.CBC_CeilingBW, p.dlbwIsValid, p1, gp, p.mbps, p.mbps_MMA);
        if (gRegDebugLevel > 3)
            lims_line(c, "] BELOW FLOOR: mbps ", p.mbps, " <= ", p.floor);
    }
    p.mbps_max = 0;
}

// Compares the moving average with the previous one and opens a probe window when the movement
// changes, not while it goes on. FlatSeen and DropSeen remember which change is still to be
// answered. For example, rise, drop, drop, flat opens a window at the first drop and another at
// the flat.
void trend(IspCtx& c) {
    auto& p = c.p;
    const double delta = p.mbps_MMA - p.mbps_MMA_last;
    const double abs_delta = std::fabs(delta);
    // Changes under one percent count as flat. With a last value of 50 the margin is 0.5, so 50.3
    // is flat, 51 a rise and 49 a drop.
    const double margin = 0.01 * p.mbps_MMA_last;
    if (abs_delta < margin) {
        printf("flat___________________ [delta_from_last_abs=%0.2lf] [mbps_last=%0.2lf]\n",
               abs_delta, p.mbps_MMA_last);
        p.FlatSeen = 1;
        // Set by an earlier rise or drop, this makes the present sample the first flat one.
        // Clearing it keeps the following flat samples from opening the window anew.
        if (p.DropSeen) {
            p.DropSeen = 0;
            p.RepeatFlatCount = 0;
            open_probe_window(c);
            bw::log_always(LOG_DEBUG,
                           u"[%S][G %li, ap %0.2f/%0.2f, floor %0.2f, rxCBWMM %i, CBC ceil %0.2f]"
                           u"[1ST FLAT][probingEnabled=%i] IspCtx.p.mbps_max %lf vs "
                           u"IspCtx.p.DownloadBW %lf",
                           ts().c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW, p.floor,
                           p.rxCBWMM, p.CBC_CeilingBW, p.probingEnabled, p.mbps_max, p.DownloadBW);
        } else {
            ++p.RepeatFlatCount;
            bw::log_always(LOG_DEBUG,
                           u"[%S][G %li, ap %0.2f/%0.2f, floor %0.2f, rxCBWMM %i, CBC ceil %0.2f, "
                           u"v %i][CONTINUE FLAT] IspCtx.p.mbps_max %lf vs IspCtx.p.DownloadBW %lf",
                           ts().c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW, p.floor,
                           p.rxCBWMM, p.CBC_CeilingBW, p.dlbwIsValid, p.mbps_max, p.DownloadBW);
            if (p.RepeatFlatCount < 10) {
                printf("[%s][G %li, ap %0.2f/%0.2f, v %i] repeat FLAT %i: [delta %0.2f, abs %0.2f, "
                       "margin %f][mbps %f, mma %f]\n",
                       ts().c_str(), static_cast<long>(p.GatewayID), p.DownloadBW,
                       p.DownloadRecoveryBW, p.dlbwIsValid, p.RepeatFlatCount, delta, abs_delta,
                       margin, p.mbps, p.mbps_MMA);
            } else {
                // Marks a drop that did not happen, so that a long level stretch is probed again.
                // The first flat sample opens a window, the next nine are counted, the eleventh
                // sets this flag and the twelfth opens another window.
                p.DropSeen = 1;
                printf("[%s][G %li, ap %0.2f/%0.2f, v %i] repeat FLAT %i[FORCE RESET]: [delta "
                       "%0.2f, abs %0.2f, margin %f][mbps %f, mma %f]\n",
                       ts().c_str(), static_cast<long>(p.GatewayID), p.DownloadBW,
                       p.DownloadRecoveryBW, p.dlbwIsValid, p.RepeatFlatCount, delta, abs_delta,
                       margin, p.mbps, p.mbps_MMA);
            }
        }
        // A level rate ends the peak, as a drop does below. The rising branch leaves mbps_max
        // alone, so the peak can grow during a climb.
        p.mbps_max = 0;
    } else if (delta > 0) {
        printf("rise___________________ [delta_from_last_abs=%0.2lf] [mbps_last=%0.2lf]\n",
               abs_delta, p.mbps_MMA_last);
        // Arms both changes: whichever follows the climb, a flat or a drop, opens a window. The
        // climb itself opens none.
        p.FlatSeen = p.DropSeen = 1;
        bw::log_always(LOG_DEBUG,
                       u"[%S][G %li, ap %0.2f/%0.2f, floor %0.2f, rxCBWMM %i, CBC ceil %0.2f, v %i]"
                       u"[RISING] delta_mbps_from_last %0.2f",
                       ts().c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW, p.floor,
                       p.rxCBWMM, p.CBC_CeilingBW, p.dlbwIsValid, delta);
        if (gRegDebugLevel > 3)
            lims_line(c, "] RISING: [delta ", delta, "]");
    } else if (delta < 0) {
        printf("drop___________________ [delta_from_last_abs=%0.2lf] [mbps_last=%0.2lf]\n",
               abs_delta, p.mbps_MMA_last);
        p.DropSeen = 1;
        // FlatSeen is set by a flat sample or a rise, so this is the first drop after either. Once
        // it is cleared, further drops are logged without opening a window.
        if (p.FlatSeen) {
            p.FlatSeen = 0;
            open_probe_window(c);
            bw::log_always(LOG_DEBUG,
                           u"[%S][G %li, ap %0.2f/%0.2f, floor %0.2f, rxCBWMM %i, CBC ceil %0.2f, "
                           u"v %i][1ST DROP][probingEnabled=%i] mbps_datapoint %lf vs "
                           u"IspCtx.p.DownloadBW %lf",
                           ts().c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW, p.floor,
                           p.rxCBWMM, p.CBC_CeilingBW, p.dlbwIsValid, p.probingEnabled, p.mbps_MMA,
                           p.DownloadBW);
        } else {
            bw::log_always(LOG_DEBUG,
                           u"[%S][G %li, ap %0.2f/%0.2f, floor %0.2f, rxCBWMM %i, CBC ceil %0.2f, "
                           u"v %i][CONTINUE DROP] mbps_datapoint %lf vs IspCtx.p.DownloadBW %lf",
                           ts().c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW, p.floor,
                           p.rxCBWMM, p.CBC_CeilingBW, p.dlbwIsValid, p.mbps_MMA, p.DownloadBW);
        }
        p.mbps_max = 0;
    } else {
        // Reached when both averages are 0: the margin is then 0 too, and a difference of 0 is not
        // below it.
        printf("curve?_________________ delta_mbps_from_last=%0.2lf, mbps_last=%0.2lf\n", delta,
               p.mbps_MMA_last);
    }
}

// The cross-check's lines when one source reads zero and the other does not: printed for
// the first 19 rounds, logged for the first 9.
void one_side_zero(IspCtx& c, const std::string& t, bool pdh_zero) {
    auto& p = c.p;
    // The counter is shared with the ratio check in cross_check and is not reset here, so the
    // print and log limits apply to mismatches of both kinds together.
    ++p.StatCheckCounter;
    // Both format texts take the same arguments in the same order; a change to one has to be made
    // in the other as well.
    if (p.StatCheckCounter < 20)
        printf(pdh_zero ? "[%s][G %li, IfIdx %i][_STAT-CHECK_ %lu] (zero) PDH: %lf mbps vs "
                          "(non-zero) Tallyer: Process only %f, Process+Domain %f mbps\n"
                        : "[%s][G %li, IfIdx %i][_STAT-CHECK_ %lu] (non-zero) PDH: %lf mbps vs "
                          "(zero) Tallyer: Process only %f, Process+Domain %f mbps\n",
               t.c_str(), static_cast<long>(p.GatewayID), p.TargetIfIndex,
               static_cast<unsigned long>(p.StatCheckCounter), p.mbps_PDH, p.TallyerProcessMbps,
               p.TallyerProcessDomainMbps);
    if (p.StatCheckCounter < 10)
        bw::log_line("[ap ", p.DownloadBW, ", G ", p.GatewayID, ", v ", p.dlbwIsValid, "][",
                     p.StatCheckCounter, pdh_zero ? "] (ZERO!) PDH " : "] (nonzero) PDH ",
                     p.mbps_PDH,
                     pdh_zero ? " mbps vs [nonzero] Tallyer: Process only "
                              : " mbps vs [ZERO!] Tallyer: Process only ",
                     p.TallyerProcessMbps, ", Process+Domain ", p.TallyerProcessDomainMbps);
}

// Compares the service's rate with the adapters' rate. Besides reporting, it can replace p.mbps,
// so it has to run before the pass is classified.
void cross_check(IspCtx& c) {
    auto& p = c.p;
    const double s = p.TallyerProcessDomainMbps;
    const double pdh = p.mbps_PDH;
    const std::string t = ts();
    if (s > 0 && pdh > 0) {
        // At least one source must exceed 1 Mbps, because the ratio of two tiny rates says little.
        if (s > 1.0 || pdh > 1.0) {
            // The smaller over the larger, so the ratio does not exceed 1 whichever source is
            // ahead. 10 against 20 gives 0.5 and is reported as bad; 15 against 20 gives 0.75 and
            // passes.
            const double ratio = s < pdh ? s / pdh : pdh / s;
            if (ratio < 0.65) {
                ++p.StatCheckCounter;
                printf("[%s][G %li, IfIdx %i][BAD STATS, ratio %0.2f, counter %lu] PDH: %lf mbps "
                       "vs Tallyer: Process only %f, Process+Domain %f mbps\n",
                       t.c_str(), static_cast<long>(p.GatewayID), p.TargetIfIndex, ratio,
                       static_cast<unsigned long>(p.StatCheckCounter), pdh, p.TallyerProcessMbps,
                       s);
                if (p.StatCheckCounter < 10)
                    bw::log_line("[ap ", p.DownloadBW, ", G ", p.GatewayID, ", v ", p.dlbwIsValid,
                                 "][", p.StatCheckCounter, "][BAD STATS! ratio=", ratio, "] PDH ",
                                 pdh, " mbps vs [nonzero] Tallyer: Process only ",
                                 p.TallyerProcessMbps, ", Process+Domain ", s);
            } else {
                printf("[%s][G %li, IfIdx %i][GOOD STATS, ratio %0.2f] PDH: %lf mbps vs Tallyer: "
                       "Process only %f, Process+Domain %f mbps\n",
                       t.c_str(), static_cast<long>(p.GatewayID), p.TargetIfIndex, ratio, pdh,
                       p.TallyerProcessMbps, s);
            }
            // The service should not see more than the adapter carried, so the adapters' rate wins
            // whatever the ratio. With 22 against 20 the ratio of 0.91 is printed as good, and
            // p.mbps still becomes 20. The moving average is not changed.
            if (s > pdh) {
                printf("[%s][G %li, IfIdx %i][BAD STATS] [s %lf > pdh %lf] OVERRIDE TALLYER w/ "
                       "PDH [%lf =xxx=> %lf mbps]\n",
                       t.c_str(), static_cast<long>(p.GatewayID), p.TargetIfIndex, s, pdh, pdh,
                       p.mbps);
                bw::log_line("[", t, "]", "[ap ", p.DownloadBW, ", G ", p.GatewayID, ", v ",
                             p.dlbwIsValid, "] OVERRIDE TALLYER w/ PDH [", pdh, " =xxx=> ", p.mbps,
                             "]");
                p.mbps = pdh;
            }
        }
    } else if (s > 0 && pdh <= 0 && s > 1.0) {
        // The adapters read zero while the service reports more than 1 Mbps. Smaller one-sided
        // readings pass without a line.
        one_side_zero(c, t, true);
    } else if (s <= 0 && pdh > 1.0) {
        one_side_zero(c, t, false);
    }
}

void end_of_pass(IspCtx& c) {
    // With the budget used up the window is shut and the limit goes back to its recovery value.
    // This is checked at the end of passes that did not probe, too.
    if (ProbeBudgetExceeded(&c)) {
        c.p.probingEnabled = 0;
        RestoreBWToRecoveryValue_CBC(c);
    }
    // Stored last, so that the pass could still see the rate of the one before it.
    c.p.mbps_last = c.p.mbps;
    ClearP1StateForNewGamingMode(&c, "end-CheckAndProbeISP");
}

// The congestion notice: the rate the limit follows and the one left aside.
void congestion_notice(const std::string& t, const IspCtxState& p, bool pdh, double rate,
                       double ignored) {
    // Says in both outputs when the link has no valid limit yet. Nothing is decided here; the
    // caller has already chosen between the two rates.
    const char* invalid = p.dlbwIsValid ? "" : " - INVALID DLBW";
    printf(pdh ? "[%s][G %li, ap %0.2f/%0.2f, v %i] [NEW-GAMING-MODE/X=%i/ABW=%i] "
                 "CONGESTION%s [mbps %f, mma %f] Notify with PDH %f [ignore %f]\n"
               : "[%s][G %li, ap %0.2f/%0.2f, v %i] [NEW-GAMING-MODE/X=%i/ABW=%i] "
                 "CONGESTION%s [mbps %f, mma %f] Notify with %f, ignore [PDH %f]\n",
           t.c_str(), static_cast<long>(p.GatewayID), p.DownloadBW, p.DownloadRecoveryBW,
           p.dlbwIsValid, X(), ABW(), invalid, p.mbps, p.mbps_MMA, rate, ignored);
    bw::log_line("[G ", p.GatewayID, ", ap ", p.DownloadBW, " / ", p.DownloadRecoveryBW, ", v ",
                 p.dlbwIsValid, "] CONGESTION", invalid, " [Notify with ", pdh ? "PDH " : "", rate,
                 pdh ? "] ignore " : "] ignore PDH ", ignored);
}

// Derives a new limit from the peaks recorded so far. limit_set becomes true only where the limit
// is set directly, and probe_step then leaves out its own history update. Both early returns shut
// the window but keep the peaks for the next attempt.
void handle_congestion(IspCtx& c, bool& limit_set) {
    auto& p = c.p;
    const std::string t = ts();
    // The adapter counters must all have been read, with a peak above 1 Mbps, before a limit is
    // based on them.
    if (!AllPDHQueriesSucceeded(&c) || p.mbps_PDH_max <= 1.0) {
        bw::log_always(LOG_DEBUG,
                       u"[%S][G %li, ap %0.2f/%0.2f, v %i][NGM=%i/X=%i/Sets %ull] CONGESTION - NO "
                       u"VALID PDH  [PDHReceiveCollectQuerySuccessful[0]=%i, pdh max %f]",
                       t.c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW, p.dlbwIsValid, 1,
                       X(), p.NumberOfAutoBWSets, p.Pdh[0].PDHReceiveCollectQuerySuccessful,
                       p.mbps_PDH_max);
        p.probingEnabled = 0;
        return;
    }
    // A service peak of 5 Mbps or less is accepted only with more than one congestion event and a
    // value above 1. A peak of 3 passes with two events and fails with one; 0.8 fails in either
    // case.
    if (p.mbps_alltime <= 5.0 && !(c.WinICMP.GetCongestionEvents() > 1 && p.mbps_alltime > 1.0)) {
        bw::log_always(LOG_DEBUG,
                       u"[%S][G %li, ap %0.2f/%0.2f, v %i][NGM=%i/X=%i/Sets %ull] CONGESTION - "
                       u"INVALID TALLYER STAT [PDH %f] ignore [alltime %f]",
                       t.c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW, p.dlbwIsValid, 1,
                       X(), p.NumberOfAutoBWSets, p.mbps_PDH_max, p.mbps_alltime);
        p.probingEnabled = 0;
        return;
    }
    double new_rate;
    // Picks the lower of the two peaks when the adapter query exists, and the service's peak
    // otherwise. A service peak of 95 against an adapter peak of 90 gives 90; 80 against 90 gives
    // 80.
    const bool use_pdh =
        p.NetworkAdapterQuery && p.mbps_PDH_max > 1.0 && p.mbps_alltime > p.mbps_PDH_max;
    new_rate = use_pdh ? p.mbps_PDH_max : p.mbps_alltime;
    congestion_notice(t, p, use_pdh, new_rate, use_pdh ? p.mbps_alltime : p.mbps_PDH_max);
    // Outside new gaming mode, once a limit has been set automatically further congestion is
    // reported but changes nothing.
    if (!gNewGamingMode && p.NumberOfAutoBWSets != 0) {
        printf("[%s][G %li, ap %0.2f/%0.2f, v %i] [NEW-GAMING-MODE/X=%i/n=%lu] CONGESTION - IGNORE "
               "SET [%0.2f mbps][g_NRMode=%lu]\n",
               t.c_str(), static_cast<long>(p.GatewayID), p.DownloadBW, p.DownloadRecoveryBW,
               p.dlbwIsValid, X(), static_cast<unsigned long>(p.NumberOfAutoBWSets), new_rate,
               static_cast<unsigned long>(g_NRMode));
        bw::log_line("[G ", p.GatewayID, ", ap ", p.DownloadBW, " / ", p.DownloadRecoveryBW, ", v ",
                     p.dlbwIsValid, "] CONGESTION [IGNORE SET ", new_rate,
                     " mbps] g_NRMode=", g_NRMode);
    } else {
        printf("[%s][G %li, ap %0.2f/%0.2f, v %i] [NEW-GAMING-MODE/X=%i/n=%lu] CONGESTION - SET "
               "[%0.2f mbps]\n",
               t.c_str(), static_cast<long>(p.GatewayID), p.DownloadBW, p.DownloadRecoveryBW,
               p.dlbwIsValid, X(), static_cast<unsigned long>(p.NumberOfAutoBWSets), new_rate);
        bw::log_line("[G ", p.GatewayID, ", ap ", p.DownloadBW, " / ", p.DownloadRecoveryBW, ", v ",
                     p.dlbwIsValid, "] CONGESTION [SET ", new_rate, " mbps]");
        // Congestion may lower the limit but not raise it: a limit of 50 stays when the new rate
        // is 60.
        if (p.DownloadBW <= new_rate) {
            printf("[%s][G %li, ap %0.2f/%0.2f, v %i] [NEW-GAMING-MODE/X=%i] CONGESTION - SKIP "
                   "SET: DownloadBW %0.2f <= new %0.2f [g_NRMode=%lu]\n",
                   t.c_str(), static_cast<long>(p.GatewayID), p.DownloadBW, p.DownloadRecoveryBW,
                   p.dlbwIsValid, X(), p.DownloadBW, new_rate,
                   static_cast<unsigned long>(g_NRMode));
            bw::log_line("[G ", p.GatewayID, ", ap ", p.DownloadBW, " / ", p.DownloadRecoveryBW,
                         ", v ", p.dlbwIsValid, "] CONGESTION [SKIP SET: ", p.DownloadBW,
                         " <= ", new_rate, "] g_NRMode=", g_NRMode);
        } else if (g_NRMode == 0) {
            // In this mode the limit is set here. In the others the event is passed on and
            // limit_set stays false.
            limit_set = true;
            SetDLBWForNewGamingMode(c, new_rate);
        } else {
            // The event takes bits per second, so a rate of 90.5 Mbps is passed as 90500000. The
            // two peaks go along in Mbps.
            CongestionDownAdjustmentEvent(
                static_cast<DWORD>(p.TargetIfIndex), &c, c.GatewayName.c_str(),
                c.GatewayMAC.c_str(), c.TargetAdapterMAC.c_str(),
                static_cast<LONGLONG>(p.UploadBW * 1000000),
                static_cast<LONGLONG>(new_rate * 1000000), p.mbps_PDH_max, p.mbps_alltime);
        }
    }
    // The peaks restart so that the next congestion is judged by later traffic. This also happens
    // when the new rate was ignored or skipped.
    p.mbps_PDH_max = 0;
    p.mbps_alltime = 0;
    p.probingEnabled = 0;
}

// Sends the pass's probe if a window is open and budget is left, and acts on what the trace found.
// Both ways out go through end_of_pass, which the limit and the priority state depend on.
void probe_step(IspCtx& c) {
    auto& p = c.p;
    bool limit_set = false;
    c.WinICMP.NonOperationalState(false);
    const ULONGLONG now = GetTickCount64();
    // A VPN shuts an open window unless it is to be ignored. Unlimited probing on a congested link
    // is not stopped by this.
    if (g_VPNFound && !g_IgnoreVPN && p.probingEnabled) {
        p.probingEnabled = 0;
        bw::log_always(LOG_DEBUG,
                       u"[G %li][c %i/%i/%i][g_VPNFound=%i, g_IgnoreVPN=%i] Forcing probingEnabled "
                       u"= false, due to VPN",
                       p.GatewayID, p.IfConnected, p.IcmpTargetSet, p.NlmConnected, 1,
                       g_IgnoreVPN ? 1 : 0, 0);
    }
    // A window must be both enabled and still running; the flag alone can outlast its end tick.
    // With unlimited probing, a link last seen congested is probed without a window.
    const bool probe = (p.probingEnabled && now < p.ProbeWindowEndTick) ||
                       (gUnlimitedProbing && c.WinICMP.IsCongested());
    if (!probe || ProbeBudgetExceeded(&c)) {
        // The cast drops the fraction, so a peak below 1 Mbps counts as no traffic and is not
        // recorded.
        if (static_cast<long long>(p.mbps_alltime) != 0)
            CNetworkHistorySingleton::GetInstance().UpdateForNonProbedInternetTraffic(&c);
        end_of_pass(c);
        return;
    }
    // Counted before the connection type and the display are looked at, so a pass whose trace is
    // skipped below still uses up a probe.
    BumpProbeCount(c, "MAIN");
    // Stays 0 when no trace is sent, which the test below treats like a trace that found no
    // change.
    int trace = 0;
    const std::string t = ts();
    if (p.IfType == 243 || p.IfType == 244 || CPowerWindow::s_MonitorPoweredOFF) {
        // no trace on mobile broadband or with the display off
    } else if (p.IfType == 71 && g_dwQSDisabled != 0) {
        bw::log_always(LOG_ERROR,
                       u"[%S][G %li, ap %0.2f/%0.2f, v %i] [NEW-GAMING-MODE/X=%i/ABW=%i]"
                       u"[g_dwQSDisabled=%lu] QUICKSHARE SKIPPING TraceAllIPRouters",
                       t.c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW, p.dlbwIsValid,
                       X(), ABW(), static_cast<unsigned long>(g_dwQSDisabled));
    } else {
        trace = c.WinICMP.TraceAllIPRouters(p.mbps, p.mbps_PDH, false);
    }
    BYTE rta = 0;
    // Looked at again after the trace, so a program that appeared since the start of the pass is
    // latched now.
    if (IsGameOrP1OrRTAudioPresent_internal(&c, &rta, false)) {
        if (!p.P1VisibleLatch) {
            latch_priority(c);
            printf("[%s][G %li, ap %0.2f/%0.2f, v %i] [NEW-GAMING-MODE/X=%i/ABW=%i] SENDING PROBE "
                   "with P1/RTA/GAME Present [Latching P1VisibleLatch = true], RTADetected=%i\n",
                   t.c_str(), static_cast<long>(p.GatewayID), p.DownloadBW, p.DownloadRecoveryBW,
                   p.dlbwIsValid, X(), ABW(), rta);
        } else {
            printf("[%s][G %li, ap %0.2f/%0.2f, v %i] [NEW-GAMING-MODE/X=%i/ABW=%i] SENDING PROBE "
                   "with P1/RTA/GAME Present [Already: P1VisibleLatch = true], RTADetected=%i\n",
                   t.c_str(), static_cast<long>(p.GatewayID), p.DownloadBW, p.DownloadRecoveryBW,
                   p.dlbwIsValid, X(), ABW(), rta);
        }
    }
    c.WinICMP.PrintRTTTotals(false);
    const bool congested = c.WinICMP.IsCongested();
    // Nothing new was learned, so there is no congestion to handle. The window is left open, and a
    // later pass may probe again before it ends.
    if (trace < 1) {
        bw::log_always(LOG_DEBUG,
                       u"[%S][G %li, ap %0.2f/%0.2f, v %i][NGM=%i/X=%i/ABW=%i/Sets %ull][NO STATE "
                       u"CHANGE/congested=%i]SKIP CONGESTION HANDLING[mbps %f, mma %f, max %f, "
                       u"alltime %f]",
                       t.c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW, p.dlbwIsValid, 1,
                       X(), ABW(), p.NumberOfAutoBWSets, congested ? 1 : 0, p.mbps, p.mbps_MMA,
                       p.mbps_PDH_max, p.mbps_alltime);
    } else if (!congested || (g_VPNFound && !p.NlmConnected)) {
        // nothing to handle
    } else {
        const bool present = IsGameOrP1OrRTAudioPresent_internal(&c, nullptr, false);
        // Needs speedtest-less operation, a mode that wants a limit and a reason to act. New
        // gaming mode with automatic mode off and no game or priority program fails the last part;
        // automatic mode with a valid limit fails the second unless new gaming mode is on.
        if (gEnableSpeedtestLESSOperation &&
            (gNewGamingMode || (gAutoBandwidth && !p.dlbwIsValid)) && (gAutoBandwidth || present)) {
            handle_congestion(c, limit_set);
        } else {
            bw::log_always(LOG_DEBUG,
                           u"[%S][G %li, ap %0.2f/%0.2f, v %i][NGM=%i/X=%i/ABW=%i/Sets %ull] SKIP "
                           u"CONGESTION HANDLING [mbps %f, mma %f, max %f, alltime %f]",
                           t.c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW,
                           p.dlbwIsValid, 1, X(), ABW(), p.NumberOfAutoBWSets, p.mbps, p.mbps_MMA,
                           p.mbps_PDH_max, p.mbps_alltime);
            // Shuts the window, since further probes in it would meet the same refusal.
            p.probingEnabled = 0;
        }
    }
    if (!c.WinICMP.IsCongested()) {
        // A clear link near the speedtest result suggests that the result may be too low. With a
        // speedtest of 100, a clear rate of 94 raises ST_NCAT, while 93 or more under congestion
        // raises ST_CAT.
        if (p.SpeedtestPresent && p.mbps > 0.93 * p.SpeedtestMbps) {
            ++p.ST_NCAT;
            printf(
                "[%s][G %li] [Uncongested] CheckAndProbeISP: %lf EXCEEDS SPEEDTEST VALUE! %lf or "
                "%lf [ST_NCAT=%i, ST_CAT=%i, HiC %i, HiNC %i]\n",
                t.c_str(), static_cast<long>(p.GatewayID), p.mbps, p.SpeedtestMbps,
                0.93 * p.SpeedtestMbps, p.ST_NCAT, p.ST_CAT, c.WinICMP.GetMaxCongestedMbps(),
                c.WinICMP.GetMaxClearMbps());
        }
        if (gAutoBandwidth)
            bw::log_always(LOG_DEBUG,
                           u"[%S][G %li, ap %0.2f/%0.2f, v %i][NGM=%i/X=%i/OTL=%i][O=%i]"
                           u"[SW_BUILD/BNS-ABW/ARVENTABUILD] NO CONGESTION [mbps %f, mma %f, max "
                           u"%f, PDH-max %f]",
                           t.c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW,
                           p.dlbwIsValid, 1, X(), 0, 0, p.mbps, p.mbps_MMA, p.mbps_alltime,
                           p.mbps_PDH_max);
    } else if (p.SpeedtestPresent && p.mbps >= 0.93 * p.SpeedtestMbps) {
        ++p.ST_CAT;
        printf("[%s][G %li] CheckAndProbeISP: [CONGESTED] %lf EXCEEDS SPEEDTEST VALUE! %lf or %lf "
               "[ST_NCAT=%i, ST_CAT=%i, HiC %i, HiNC %i][C %u]\n",
               t.c_str(), static_cast<long>(p.GatewayID), p.mbps, p.SpeedtestMbps,
               0.93 * p.SpeedtestMbps, p.ST_NCAT, p.ST_CAT, c.WinICMP.GetMaxCongestedMbps(),
               c.WinICMP.GetMaxClearMbps(), static_cast<unsigned>(c.WinICMP.GetCongestionEvents()));
    }
    // Comes after the two counters, so the check sees this probe's outcome.
    if (p.SpeedtestPresent)
        ValidateSpeedtest(c);
    // A limit set in this pass is excluded, so the history gets this update only for probes that
    // left the limit alone or passed the event on.
    if (!limit_set)
        CNetworkHistorySingleton::GetInstance().UpdateForABWSetOrRTT(&c, true);
    end_of_pass(c);
}

} // namespace

// The order matters: the rates are sampled first, then corrected by the cross-check, then
// classified, and the probe comes last. Rates of 0.4 and 12 go to calibration and below_floor; 45
// with a floor of 40 and an average of 46 goes to trend. Power-save mode and two cases of
// automatic mode leave early without probing. The result is S_OK on each path.
HRESULT CheckAndProbeISP(IspCtx& c, bool power_save_mode) {
    auto& p = c.p;
    // 1-2: sample the adapters and count idle rounds past calibration.
    GetPDHDownloadStats(c);
    // Counting starts once calibration is complete. A power-save pass weighs as much as twelve
    // normal ones, and a single pass at 1 Mbps or more starts the count over.
    if (p.idleSampleCount >= kCalibrationTraces) {
        if (p.mbps_PDH < 1.0)
            p.idle_powersaver_counter += power_save_mode ? 12 : 1;
        else
            p.idle_powersaver_counter = 0;
    }
    // 3: in power-save mode the pass only samples.
    if (power_save_mode) {
        if (p.mbps_PDH > 0.015) {
            bw::log_always(LOG_DEBUG,
                           u"[G %li][c %i/%i/%i][O=%i] CheckAndProbeISP: - power_save_mode - "
                           u"[mbps_PDH=%0.3f] calling GetInternetDownloadStats() "
                           u"+p1+p1+p1+p1+p1+p1+p1+p1+",
                           p.GatewayID, p.IfConnected, p.IcmpTargetSet, p.NlmConnected, 0,
                           p.mbps_PDH);
            GetInternetDownloadStats(c);
        }
        if (!p.force_tallyerstats_to_PDH)
            GetInternetDownloadStats(c);
        // No classification, probe or budget check follows in this mode, so a window still open
        // simply runs out.
        return S_OK;
    }
    // 4: the service's statistics, or the adapters' rate in their place.
    if (p.force_tallyerstats_to_PDH)
        ForceTestModeMbps(c);
    else
        GetInternetDownloadStats(c);
    // 5: telemetry.
    const std::string t = ts();
    // Either source may reach the mark: with a limit of 100, a rate of 90 from one of them is
    // enough. The counters are saved at once, so they survive a restart.
    if (p.mbps >= 0.9 * p.DownloadBW || p.mbps_PDH >= 0.9 * p.DownloadBW) {
        gTelemetryMemo.IncP();
        gTelemetryMemo.SaveToRegistry();
        bw::log_always(LOG_DEBUG,
                       u"[%S][G %li, ap %0.2f/%0.2f, v %i][c %i/%i/%i] %0.2f or %0.2lf Exceeds 90 "
                       u"PCT of DLBW: gTelemetryMemo.IncP() ",
                       t.c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW, p.dlbwIsValid,
                       p.IfConnected, p.IcmpTargetSet, p.NlmConnected, p.mbps, p.mbps_PDH);
    }
    // A lower mark with a further condition on the priority map. A rate of 95 on a limit of 100
    // can raise both counters in one pass.
    if ((p.mbps >= 0.81 * p.DownloadBW || p.mbps_PDH >= 0.81 * p.DownloadBW) &&
        c.map_priority.size() > 1) {
        gTelemetryMemo.IncX();
        gTelemetryMemo.SaveToRegistry();
    }
    // 6: the automatic mode's feature switch.
    if (gAutoBandwidth && p.idleSampleCount >= kCalibrationTraces) {
        if (!IsDBWMEnabled()) {
            // The remembered rate tells whose limit is in force. If it differs from the present
            // one, the user or the initial setup chose the limit and it is left alone; if they
            // match within 0.00001, this program set it and it is undone.
            if (std::fabs(c.BWSettingMemo.rate - p.DownloadBW) >= 0.00001) {
                bw::log_always(LOG_DEBUG,
                               u"[%S][G %li, ap %0.2f/%0.2f, v %i][c %i/%i/%i][O=%i] "
                               u"CheckAndProbeISP: [SW_BUILD/BNS-ABW/ARVENTABUILD] do nothing "
                               u"since DBWM is DISABLED! [LEAVER USER/INITIAL SETTING]",
                               t.c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW,
                               p.dlbwIsValid, p.IfConnected, p.IcmpTargetSet, p.NlmConnected, 0);
            } else {
                bw::log_always(LOG_DEBUG,
                               u"[%S][G %li, ap %0.2f/%0.2f, v %i][c %i/%i/%i][O=%i] "
                               u"CheckAndProbeISP: - [SW_BUILD/BNS-ABW/ARVENTABUILD] - do nothing "
                               u"since DBWM is DISABLED! [RESTORING INITIAL DLBW][raw=%llu bps]"
                               u"[audio enables=%i/%i]",
                               t.c_str(), p.GatewayID, p.DownloadBW, p.DownloadRecoveryBW,
                               p.dlbwIsValid, p.IfConnected, p.IcmpTargetSet, p.NlmConnected, 0,
                               p.DownloadBW_Initial_RAW, gEnableAudioMonitor.load() ? 1 : 0,
                               gSETRTAudioAppsAsP1 ? 1 : 0);
                // Zero and the invalid mark mean that no usable starting limit was recorded, so
                // the default takes its place.
                if (p.DownloadBW_Initial_RAW == 0 || p.DownloadBW_Initial_RAW == g_INVALID_DLBW_BPS)
                    RestoreInitialNetworkLimitsFromDefault(c);
                else
                    RestoreInitialNetworkLimitsFromRaw(c);
                c.BWSettingMemo.DeleteFromRegistry(c.GatewayMAC);
                c.BWSettingMemo.initial = 0;
                // With the rate cleared, the comparison above no longer matches a non-zero limit,
                // so the next pass does not restore it again.
                c.BWSettingMemo.rate = 0.0;
                c.BWSettingMemo.marker.clear();
                c.BWSettingMemo.initial = p.DownloadBW_Initial_RAW;
            }
            return S_OK;
        }
        // In automatic mode a valid limit ends the work: classification and probing go on just
        // until one is found.
        if (p.dlbwIsValid)
            return S_OK;
    }
    // 7: the priority latch.
    BYTE rta = 0;
    // The question comes before the latch test on purpose, because asking it has effects of its
    // own. With the operands swapped, a set latch would suppress the call.
    if (IsGameOrP1OrRTAudioPresent_internal(&c, &rta, false) && !p.P1VisibleLatch) {
        printf("[%s][G %li, ap %0.2f/%0.2f, v %i] [NEW-GAMING-MODE/X=%i] CheckAndProbeISP: "
               "Latching P1VisibleLatch = true, RTADetected=%i\n",
               t.c_str(), static_cast<long>(p.GatewayID), p.DownloadBW, p.DownloadRecoveryBW,
               p.dlbwIsValid, X(), rta);
        bw::log_line(t, "[G ", p.GatewayID, ", ap ", p.DownloadBW, " / ", p.DownloadRecoveryBW,
                     ", v ", p.dlbwIsValid, "][NEW-GAMING-MODE/X=", X(),
                     "] CheckAndProbeISP: Latching P1VisibleLatch = true, RTADetected=", rta);
        latch_priority(c);
    }
    // 8-10.
    bw::log_always(LOG_DEBUG,
                   u"[%S][ap %0.2f, G %li, floor %0.2f, v %i] Tallyer mbps %f - Process only %f, "
                   u"Process+Domain %f",
                   t.c_str(), p.DownloadBW, p.GatewayID, p.floor, p.dlbwIsValid, p.mbps,
                   p.TallyerProcessMbps, p.TallyerProcessDomainMbps);
    cross_check(c);
    // Ten idle rounds without a reading from the service switch this link to the adapters' rate
    // for good, as nothing here clears the flag.
    if (!p.force_tallyerstats_to_PDH && p.idleSampleCount >= kCalibrationTraces &&
        p.mbps_tdi == 0) {
        p.force_tallyerstats_to_PDH = 1;
        bw::log_always(LOG_DEBUG,
                       u"[%S][G %li, IfIdx %i][mbps_tdi=0][mbps=%0.2lf] SET "
                       u"IspCtx.p.force_tallyerstats_to_PDH = true [mbps_PDH = %02.lf]",
                       t.c_str(), p.GatewayID, p.TargetIfIndex, p.mbps, p.mbps_PDH);
        // Applied at once, so that this pass is already classified by the adapters' rate.
        ForceTestModeMbps(c);
    }
    // 11: maxima.
    if (p.mbps_MMA > p.mbps_max) {
        // mbps_max is the peak of the current stretch and restarts on idle, flat and falling
        // samples. mbps_alltime outlives those restarts until handle_congestion clears it, and it
        // can rise only together with a new mbps_max.
        p.mbps_max = p.mbps_MMA;
        if (p.mbps_MMA > p.mbps_alltime)
            p.mbps_alltime = p.mbps_MMA;
    }
    // 12: classification.
    if (p.mbps < kIdleMbps)
        calibration(c);
    else if ((gAutoBandwidth && p.mbps <= c.HardFloorMemo.DerivedFloor()) ||
             p.mbps <= kFixedFloorMbps ||
             (p.dlbwIsValid && (p.floor >= p.mbps || p.floor >= p.mbps_MMA)))
        below_floor(c);
    else
        trend(c);
    // Runs after each of the three classes, so a window opened by trend is used in the same pass
    // and a window from an earlier pass still counts when traffic has gone idle.
    probe_step(c);
    return S_OK;
}
