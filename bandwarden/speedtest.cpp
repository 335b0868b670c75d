/*
 * Judges a link's speed-test result by comparing it with the congestion counts seen by the link's
 * probe and during the speed test. ValidateSpeedtest takes one reading of the counts, decide walks
 * them to a verdict, and the switch on that verdict writes the outcome into c.p:
 * SpeedtestValidation becomes 1 for a result that stands and 2 for one that does not, with further
 * flags for the too high, low but enough and ultra-low cases. While the field is 0 a call judges
 * again; once it is nonzero a call goes straight to SetDLBWToInflectionPoint. The results are kept
 * in the IspCtx passed in, which is used here without taking a lock.
 */
#include "bandwarden/speedtest.h"

#include "bandwarden/link_limits.h"
#include "bandwarden/logger.h"
#include "bandwarden/settings.h"
#include "bandwarden/utils.h"

#include <cstdio>

namespace {

// valid and low_but_enough end as SpeedtestValidation 1; too_high, no_congestion and too_low end
// as 2. none means the counts do not settle the matter, and leaves the field at 0 so that a later
// call can decide.
enum class verdict { none, too_high, valid, no_congestion, too_low, low_but_enough };

// Interface type 71 is IEEE 802.11 in the Windows headers; any other m_IfType is treated as wired.
constexpr DWORD kIfTypeWifi = 71;

// Read once before the walk, so that the verdict and the log lines quote the same numbers. ce and
// csp come from the probe, cat and ncat from the speed-test fields ST_CAT and ST_NCAT.
struct counts {
    bool wifi;
    ULONGLONG ce, csp;
    LONG cat, ncat;
};

// The decision walk from its first step; a step either moves on or ends in a verdict.
verdict decide(const counts& k) {
    // Each step leads only to a later one, so the walk always ends. Example for Wi-Fi with ce 3,
    // cat 3, ncat 25: A, B, D, V; 25 is not under 20, so F, then G, and H returns too_low because
    // 25 >= 3.
    enum step { A, B, D, E, V, F, G, H } s = A;
    for (;;) {
        switch (s) {
        // Wi-Fi is sorted by ce and wired by csp, here and again in G. Wi-Fi with ce 0 or 1 goes
        // to F and can only end as no_congestion or none.
        case A:
            s = k.wifi ? (k.ce <= 1 ? F : B) : (k.csp > 2 ? B : E);
            break;
        // The only way to too_high: the probe saw congestion while both speed-test counts stayed
        // at 0.
        case B:
            if (k.ncat + k.cat == 0)
                return verdict::too_high;
            s = k.wifi ? D : E;
            break;
        // Only Wi-Fi comes here, with ce at least 2. Going past F to G loses nothing, because
        // no_congestion needs ce 0.
        case D:
            s = k.cat <= 2 ? G : V;
            break;
        // Only wired links come here, directly from A or through B. csp 2 with cat 2 goes to V;
        // csp 2 with cat 1 goes to F.
        case E:
            s = k.csp <= 1 ? F : (k.cat > 1 ? V : F);
            break;
        // cat is at least 3 on Wi-Fi or 2 on wired by now. An ncat of 20 or more still denies
        // valid, and the walk can go on to an invalid verdict.
        case V:
            if (k.ncat < 20)
                return verdict::valid;
            s = F;
            break;
        // Wired example: ce 0, csp 2, cat 0, ncat 60 goes A, E, F and ends as no_congestion. With
        // ncat 50 it moves on to G and ends as none, since csp 2 is not over 3.
        case F:
            if (k.ce == 0 && k.csp >= 2 && k.ncat > 50)
                return verdict::no_congestion;
            s = G;
            break;
        // These limits are stricter than those in A: Wi-Fi with ce 2, or wired with csp 3, got
        // through A to B but is left undecided here.
        case G:
            if ((k.wifi && k.ce > 2) || (!k.wifi && k.csp > 3))
                s = H;
            else
                return verdict::none;
            break;
        // Wired with csp 5 and cat 0: ncat 4 gives low_but_enough, ncat 5 gives too_low.
        case H:
            return k.ncat >= (k.wifi ? 3 : 5) ? verdict::too_low : verdict::low_but_enough;
        }
    }
}

// "[G id, ap a / r, v n" and the segment, the speed test, the rest.
template <typename... Rest>
void verdict_log(const IspCtx& c, const char* segment, const Rest&... rest) {
    // The bracket is left open, so segment must begin by closing it and end right before the
    // speed-test figure, whose bracket the first piece of rest closes.
    const auto& p = c.p;
    bw::log_line("[G ", p.GatewayID, ", ap ", p.DownloadBW, " / ", p.DownloadRecoveryBW, ", v ",
                 p.dlbwIsValid, segment, p.SpeedtestMbps, rest...);
}

// a, b and c must bring their own newlines, as the x rows do; the one in the format adds a blank
// line below.
void banner(const char* a, const char* b, const char* c) {
    const char* x = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n";
    printf("%s%s%s%s%s%s%s%s\n", x, x, x, a, b, c, x, x);
}

} // namespace

// Slot k stands for k + 1 mbps, so the result is the winning index plus one, and the -1 for no
// samples turns into 0. The walk runs from the highest rate down and replaces best only on a
// larger sum, so on a tie the higher rate wins.
LONG SpeedtestInflectionPoint(const CWinICMP& probe) {
    // The probe's own count is capped at the array's real size, so the walk cannot index past the
    // end.
    const size_t n = probe.m_CongestionArraySize < probe.m_CongestionArray.size()
                         ? probe.m_CongestionArraySize
                         : probe.m_CongestionArray.size();
    ULONGLONG best = 0;
    LONG best_index = -1;
    for (size_t k = n; k-- > 0;) {
        const auto& e = probe.m_CongestionArray[k];
        const ULONGLONG sum = static_cast<ULONGLONG>(e.Congested) + e.Clear;
        if (sum != 0 && sum > best) {
            best = sum;
            best_index = static_cast<LONG>(k);
        }
        // Slots below index 9 count only while no higher slot had samples. With sums of 7 at index
        // 49 and 9 at index 4 the walk stops at k 9 and returns 50; with samples only at 4 and 2
        // it returns 5.
        if (best_index != -1 && k < 10)
            break;
    }
    return best_index + 1;
}

// A result equal to the threshold counts as ultra low. A false return leaves the flag as it was,
// and ncat goes only into the log. ValidateSpeedtest passes results above 13, so from there only a
// threshold above 13 can match: 20 makes 18.5 ultra low.
bool CheckForUltraLow(IspCtx& c, LONG ncat, double speedtest) {
    auto& p = c.p;
    // The setting is unsigned; read as a LONG, 0 and values with the top bit set fall below 1 and
    // switch the check off.
    const auto threshold = static_cast<LONG>(gSpeedtestLowThresholdMbps);
    if (threshold < 1 || speedtest > threshold)
        return false;
    p.SpeedtestSet_value_ultra_low = 1;
    printf("[%s][G %li][IsW %i][NCAT %i]CheckForUltraLow() TRUE due to ST result %0.2f <= "
           "gSpeedtestLowThresholdMbps=%i\n",
           GetLogTimestampStringA(false).c_str(), static_cast<long>(p.GatewayID),
           c.WinICMP.m_IfType == kIfTypeWifi ? 1 : 0, static_cast<int>(ncat), p.SpeedtestMbps,
           static_cast<int>(threshold));
    bw::log_line("[G ", p.GatewayID, ", ap ", p.DownloadBW, " / ", p.DownloadRecoveryBW, ", v ",
                 p.dlbwIsValid, "][SPEEDTEST ", p.SpeedtestMbps, "][ST_NCAT=", ncat,
                 "] CheckForUltraLow() TRUE due to gSpeedtestLowThresholdMbps ", threshold);
    return true;
}

void ValidateSpeedtest(IspCtx& c) {
    auto& p = c.p;
    // A result of exactly 13.0 is still left unjudged.
    if (!p.SpeedtestPresent || p.SpeedtestMbps <= 13.0)
        return;
    // An earlier verdict stands: the counts are not looked at again.
    if (p.SpeedtestValidation != 0) {
        SetDLBWToInflectionPoint(c);
        return;
    }
    const counts k{c.WinICMP.m_IfType == kIfTypeWifi, c.WinICMP.m_CongestionEvents,
                   c.WinICMP.m_CongestedSamples, static_cast<LONG>(p.ST_CAT),
                   static_cast<LONG>(p.ST_NCAT)};
    const verdict v = decide(k);
    if (v == verdict::none)
        return;
    // Kept in a local so that t.c_str() stays valid for the printf calls below, which then share
    // one time.
    const std::string t = GetLogTimestampStringA(false);
    const long g = static_cast<long>(p.GatewayID);
    const int w = k.wifi ? 1 : 0;
    // Narrowed for %u on the console; the log lines get the full 64-bit counts.
    const auto ce = static_cast<unsigned>(k.ce);
    const auto csp = static_cast<unsigned>(k.csp);
    const int cat = static_cast<int>(k.cat), ncat = static_cast<int>(k.ncat);
    const int above = static_cast<int>(p.ST_AboveCount);
    const char* wired_seg = k.wifi ? "][WIFI][SPEEDTEST " : "][WIRED][SPEEDTEST ";
    bool ultra = false;
    switch (v) {
    // Only this case stores InflectionPointMbps, which is 0 when the probe has no samples. The
    // ultra-low check is not made, so ultra stays false.
    case verdict::too_high:
        p.SpeedtestValidation = 2;
        p.SpeedtestTooHigh = 1;
        p.InflectionPointMbps = SpeedtestInflectionPoint(c.WinICMP);
        printf("[%s][G %li][isW %i] SPEEDTEST invalid (TOO HIGH) due CSP %u > 0 while CAT_NCAT %i "
               "= 0, inflection = %i mbps\n",
               t.c_str(), g, w, csp, ncat + cat, static_cast<int>(p.InflectionPointMbps));
        verdict_log(c, "][SPEEDTEST ", "][C=", k.ce, "][CSP=", k.csp, "][ST_NCAT=", k.ncat,
                    "][ST_CAT=", k.cat, "][Exceeded=", p.ST_AboveCount,
                    "] SPEEDTEST invalid (TOO HIGH)");
        break;
    case verdict::valid:
        p.SpeedtestValidation = 1;
        printf("[%s][G %li][isW %i] SPEEDTEST valid due CSP %u > 1 while CAT %i > 0\n", t.c_str(),
               g, w, csp, cat);
        verdict_log(c, "][SPEEDTEST ", "][C=", k.ce, "][CSP=", k.csp, "][ST_NCAT=", k.ncat,
                    " < 20][ST_CAT=", k.cat, " > 1][Exceeded=", p.ST_AboveCount,
                    "] SPEEDTEST valid");
        break;
    // ce is 0 in this case, hence the fixed zeros in the output. SpeedtestValidation is 2 whether
    // or not the result is ultra low.
    case verdict::no_congestion:
        p.SpeedtestValidation = 2;
        p.SpeedtestTooHigh = 0;
        ultra = CheckForUltraLow(c, k.ncat, p.SpeedtestMbps);
        // One argument list serves both formats, so they must keep the same conversions in the
        // same order.
        printf(ultra ? "[%s][G %li][isW %i] SPEEDTEST invalid (_ULTRA_ LOW - NO CONGESTION, HIGH "
                       "NCAT) - C=%u / CSP=%u : CAT=%i, NCAT=%i, Exceeded=%i\n"
                     : "[%s][G %li][isW %i] SPEEDTEST invalid (TOO LOW - NO CONGESTION, HIGH "
                       "NCAT) - C=%u / CSP=%u : CAT=%i, NCAT=%i, Exceeded=%i\n",
               t.c_str(), g, w, 0u, csp, cat, ncat, above);
        verdict_log(c, "][SPEEDTEST ", "][C=", 0, " zero][CSP=", k.csp, " > 1][ST_NCAT=", k.ncat,
                    " > ", 50, "][ST_CAT=", k.cat, "][Exceeded=", p.ST_AboveCount,
                    ultra ? "] SPEEDTEST invalid (_ULTRA_ LOW - NO CONGESTION, HIGH NCAT)"
                          : "] SPEEDTEST invalid (TOO LOW - NO CONGESTION, HIGH NCAT)");
        break;
    case verdict::too_low:
        p.SpeedtestTooHigh = 0;
        p.SpeedtestValidation = 2;
        ultra = CheckForUltraLow(c, k.ncat, p.SpeedtestMbps);
        if (ultra) {
            printf(k.wifi ? "[%s][G %li][IsW %i] SPEEDTEST invalid (_ULTRA_ LOW, HIGH NCAT) - "
                            "C=%u / CSP=%u : CAT=%i, NCAT=%i, Exceeded=%i\n"
                          : "[%s][G %li][IsW %i] SPEEDTEST invalid (_ULTRA_ LOW - NO CONGESTION, "
                            "HIGH NCAT) - C=%u / CSP=%u : CAT=%i, NCAT=%i, Exceeded=%i\n",
                   t.c_str(), g, w, ce, csp, cat, ncat, above);
            verdict_log(c, wired_seg, "][C=", k.ce, "][CSP=", k.csp, "][ST_NCAT=", k.ncat,
                        "][ST_CAT=", k.cat, "][Exceeded=", p.ST_AboveCount,
                        k.wifi ? "] SPEEDTEST invalid (_ULTRA_ LOW, HIGH NCAT) [CONG TRIGGER]"
                               : "] SPEEDTEST invalid (_ULTRA_ LOW, HIGH NCAT, CONG TRIGGER)");
        } else if (k.wifi) {
            printf("[%s][G %li][WIFI] SPEEDTEST invalid (TOO LOW) - C=%u / CSP=%u : CAT=%i, "
                   "NCAT=%i>=%u, Exceeded=%i\n",
                   t.c_str(), g, ce, csp, cat, ncat, 3u, above);
            verdict_log(c, wired_seg, "][C=", k.ce, "][CSP=", k.csp, "][ST_NCAT=", k.ncat,
                        ">=THRESH][ST_CAT=", k.cat, "][Exceeded=", p.ST_AboveCount,
                        "] SPEEDTEST invalid (TOO LOW) [CONG TRIGGER]");
        } else {
            printf("[%s][G %li][WIRED] SPEEDTEST invalid (TOO LOW) - C=%u / CSP=%u : CAT=%i, "
                   "NCAT=%i >= %u, Exceeded=%i\n",
                   t.c_str(), g, ce, csp, cat, ncat, 5u, above);
            verdict_log(c, wired_seg, "][C=", k.ce, "][CSP=", k.csp, "][ST_NCAT=", k.ncat,
                        " >= ", 5, "][ST_CAT=", k.cat, "][Exceeded=", p.ST_AboveCount,
                        "] SPEEDTEST invalid (TOO LOW) [CONG TRIGGER]");
        }
        break;
    // The result is accepted despite being low, and the ultra-low threshold is not consulted.
    case verdict::low_but_enough:
        p.SpeedtestTooHigh = 0;
        p.SpeedtestValidation = 1;
        p.SpeedtestLowButHighEnough = 1;
        printf(k.wifi ? "[%s][G %li][WIFI] SPEEDTEST valid (TOO LOW, BUT HIGH ENOUGH) - C=%u / "
                        "CSP=%u : CAT=%i, NCAT=%i<%u, Exceeded=%i\n"
                      : "[%s][G %li][WIRED] SPEEDTEST valid (TOO LOW, BUT HIGH ENOUGH) - C=%u / "
                        "CSP=%u : CAT=%i, NCAT=%i<%u, Exceeded=%i\n",
               t.c_str(), g, ce, csp, cat, ncat, k.wifi ? 3u : 5u, above);
        verdict_log(c, wired_seg, "][C=", k.ce, "][CSP=", k.csp, "][ST_NCAT=", k.ncat, " < ",
                    k.wifi ? 3 : 5, "][ST_CAT=", k.cat, "][Exceeded=", p.ST_AboveCount,
                    "] SPEEDTEST valid (TOO LOW, BUT HIGH ENOUGH) [CONG TRIGGER]");
        break;
    case verdict::none:
        break;
    }

    const int hic = static_cast<int>(c.WinICMP.GetMaxCongestedMbps());
    const int hinc = static_cast<int>(c.WinICMP.GetMaxClearMbps());
    // Both accepting verdicts leave here.
    if (p.SpeedtestValidation == 1) {
        printf("[%s][G %li][SET SpeedtestSetBWIsValid][SPEEDTEST %lf][ST_NCAT=%i, ST_CAT=%i, HiC "
               "%i, HiNC %i][x %i] do nothing\n",
               t.c_str(), g, p.SpeedtestMbps, ncat, cat, hic, hinc, above);
        verdict_log(c, "][SET SpeedtestSetBWIsValid][SPEEDTEST ", "][ST_NCAT=", k.ncat,
                    "][ST_CAT=", k.cat, "][HiC=", hic, "][HiNC=", hinc,
                    "][Exceeded=", p.ST_AboveCount, "] do nothing");
        banner("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n",
               "xxxxxxxxxxxxxxxxx GOOD xxxxxxxxxxxxxxxxxxxxx\n",
               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n");
        return;
    }
    printf(p.SpeedtestSet_value_ultra_low
               ? "[%s][G %li][SET SpeedtestSetBWIsInvalid _ULTRA LOW_][SPEEDTEST %lf][ST_NCAT=%i, "
                 "ST_CAT=%i, HiC %i, HiNC %i][x %i] <<<=!=!=!=!=!=!=!=!=!=!=!=!\n"
               : "[%s][G %li][SET SpeedtestSetBWIsInvalid][SPEEDTEST %lf][ST_NCAT=%i, ST_CAT=%i, "
                 "HiC %i, HiNC %i][x %i] <<<=!=!=!=!=!=!=!=!=!=!=!=!\n",
           t.c_str(), g, p.SpeedtestMbps, ncat, cat, hic, hinc, above);
    const bool too_high = v == verdict::too_high;
    verdict_log(c,
                too_high ? "][SET SpeedtestSetBWIsInvalid, TOO HIGH][SPEEDTEST "
                         : "][SET SpeedtestSetBWIsInvalid][SPEEDTEST ",
                "][ST_NCAT=", k.ncat, "][ST_CAT=", k.cat, "][HiC=", hic, "][HiNC=", hinc,
                "][Exceeded=", p.ST_AboveCount,
                too_high ? "] *SKIP* DISABLING THIS ISP [TOO HIGH CASE] <<<=!=!=!=!=!=!=!=!=!=!=!=!"
                : ultra  ? "] DISABLING THIS ISP <<<=!=!=!=!=!=!=!=!=!=!=!=!=************"
                         : "] *SKIP* DISABLING THIS ISP [gSpeedtestValidationEnable is false] "
                           "<<<=!=!=!=!=!=!=!=!=!=!=!=!");
    // too_high goes first; ultra can be true only after no_congestion or too_low. This is output
    // only: the lasting effects are the fields set above.
    if (too_high)
        banner("xxxxxxxxxxxxxxx BAD (TOO HIGH) xxxxxxxxxxxxx\n",
               "xxxxxxxxxxxx SKIPPING DISABLEMENT xxxxxxxxxx\n",
               "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n");
    else if (ultra)
        banner("xxxxxxxxxxxxxxxxx BAD xxxxxxxxxxxxxxxxxxxxxx\n",
               "xxxxxxxxxxxxx DISABLING ISP xxxxxxxxxxxxxxxx\n",
               "xxxxxxx SpeedtestSet_value_ultra_low xxxxxxx\n");
    else
        banner("xxxxxxxxxxxxxxxxx BAD xxxxxxxxxxxxxxxxxxxxxx\n",
               "xxxxxxxxxx SKIPPING DISABLEMENT xxxxxxxxxxxx\n",
               "xxxxxx !SpeedtestSet_value_ultra_low xxxxxxx\n");
}
