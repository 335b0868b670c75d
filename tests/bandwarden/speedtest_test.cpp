// The speed-test verdict from the probe's congestion counts, the inflection point and the
// ultra-low check.
#include "bandwarden/isp_context.h"
#include "bandwarden/logger.h"
#include "bandwarden/settings.h"
#include "bandwarden/speedtest.h"

#include "bw_test_util.h"

#include <gtest/gtest.h>

namespace {

class Speedtest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_pLogger)
            start_logger("aperture");
        bwtest::enable_log_capture();
        winplat::ext_test::trace_clear();
        saved_threshold = gSpeedtestLowThresholdMbps;
        ctx.Reset(0, true);
        ctx.p.GatewayID = 3;
        ctx.p.SpeedtestPresent = 1;
        ctx.p.SpeedtestMbps = 40.0;
    }
    void TearDown() override { gSpeedtestLowThresholdMbps = saved_threshold; }
    DWORD saved_threshold = 14;
    IspCtx ctx;
};

// ce, csp, cat and ncat feed m_CongestionEvents, m_CongestedSamples, ST_CAT and ST_NCAT.
// validation is 0 for no verdict, 1 for valid and 2 for invalid. A null line means that nothing
// about the speed test may be logged.
struct verdict_case {
    const char* name;
    bool wifi;
    ULONGLONG ce, csp;
    DWORD cat, ncat;
    double speedtest;
    DWORD validation;
    BYTE too_high, low_but_enough, ultra_low;
    const char* line;
};

TEST_F(Speedtest, VerdictsFollowTheCongestionCounts) {
    // Neighbouring rows show the limits. Wired, ST_NCAT 19 is valid and 20 gives no verdict; on
    // Wi-Fi without congestion, 51 is invalid and 50 gives none. With congestion, Wi-Fi turns from
    // high enough to too low at 3. The ultra-low rows repeat the counts of earlier rows with a
    // rate at or below 14. The last row has the counts of the first, but at 13.0 they lead to no
    // verdict.
    const verdict_case cases[] = {
        {"wifi too high", true, 2, 0, 0, 0, 40, 2, 1, 0, 0, "] SPEEDTEST invalid (TOO HIGH)"},
        {"wired valid", false, 0, 3, 2, 19, 40, 1, 0, 0, 0,
         "[ST_NCAT=19 < 20][ST_CAT=2 > 1][Exceeded=0] SPEEDTEST valid"},
        {"wired no verdict", false, 0, 3, 2, 20, 40, 0, 0, 0, 0, nullptr},
        {"wifi no congestion", true, 0, 2, 0, 51, 40, 2, 0, 0, 0,
         "[C=0 zero][CSP=2 > 1][ST_NCAT=51 > 50][ST_CAT=0][Exceeded=0] SPEEDTEST invalid (TOO LOW "
         "- NO CONGESTION, HIGH NCAT)"},
        {"wifi no congestion, ncat 50", true, 0, 2, 0, 50, 40, 0, 0, 0, 0, nullptr},
        {"wifi low but enough", true, 3, 0, 1, 2, 40, 1, 0, 1, 0,
         "][WIFI][SPEEDTEST 40][C=3][CSP=0][ST_NCAT=2 < 3][ST_CAT=1][Exceeded=0] SPEEDTEST valid "
         "(TOO LOW, BUT HIGH ENOUGH) [CONG TRIGGER]"},
        {"wifi too low", true, 3, 0, 1, 3, 40, 2, 0, 0, 0,
         "[ST_NCAT=3>=THRESH][ST_CAT=1][Exceeded=0] SPEEDTEST invalid (TOO LOW) [CONG TRIGGER]"},
        {"wired too low", false, 1, 4, 1, 5, 40, 2, 0, 0, 0,
         "][WIRED][SPEEDTEST 40][C=1][CSP=4][ST_NCAT=5 >= 5][ST_CAT=1][Exceeded=0] SPEEDTEST "
         "invalid (TOO LOW) [CONG TRIGGER]"},
        {"wired too low, ultra low", false, 1, 4, 1, 5, 14, 2, 0, 0, 1,
         "SPEEDTEST invalid (_ULTRA_ LOW, HIGH NCAT, CONG TRIGGER)"},
        {"wifi no congestion, ultra low", true, 0, 2, 0, 51, 13.5, 2, 0, 0, 1,
         "SPEEDTEST invalid (_ULTRA_ LOW - NO CONGESTION, HIGH NCAT)"},
        {"exactly 13 is never judged", true, 2, 0, 0, 0, 13.0, 0, 0, 0, 0, nullptr},
    };
    gSpeedtestLowThresholdMbps = 14;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        winplat::ext_test::trace_clear();
        ctx.Reset(0, true);
        ctx.p.GatewayID = 3;
        ctx.p.SpeedtestPresent = 1;
        ctx.p.SpeedtestMbps = c.speedtest;
        // The interface type selects the limits: too low starts at an ST_NCAT of 3 on Wi-Fi (71)
        // and of 5 on wired (6).
        ctx.WinICMP.m_IfType = c.wifi ? 71 : 6;
        ctx.WinICMP.m_CongestionEvents = c.ce;
        ctx.WinICMP.m_CongestedSamples = c.csp;
        ctx.p.ST_CAT = c.cat;
        ctx.p.ST_NCAT = c.ncat;
        ValidateSpeedtest(ctx);
        EXPECT_EQ(ctx.p.SpeedtestValidation, c.validation);
        EXPECT_EQ(ctx.p.SpeedtestTooHigh, c.too_high);
        EXPECT_EQ(ctx.p.SpeedtestLowButHighEnough, c.low_but_enough);
        EXPECT_EQ(ctx.p.SpeedtestSet_value_ultra_low, c.ultra_low);
        if (c.line)
            EXPECT_TRUE(bwtest::has_message_containing(c.line));
        else
            EXPECT_FALSE(bwtest::has_message_containing("SPEEDTEST"));
    }
}

TEST_F(Speedtest, TheSummaryLineNamesTheVerdict) {
    gSpeedtestLowThresholdMbps = 14;
    ctx.WinICMP.m_IfType = 71;
    ctx.WinICMP.m_CongestionEvents = 2;
    ValidateSpeedtest(ctx);
    EXPECT_TRUE(bwtest::has_message_containing(
        "][SET SpeedtestSetBWIsInvalid, TOO HIGH][SPEEDTEST 40][ST_NCAT=0][ST_CAT=0][HiC=0]"
        "[HiNC=0][Exceeded=0] *SKIP* DISABLING THIS ISP [TOO HIGH CASE]"));
    // Judged once: later rounds only try the inflection point (0 here: nothing is applied).
    ctx.WinICMP.m_CongestionEvents = 0;
    ctx.p.ST_NCAT = 60;
    winplat::ext_test::trace_clear();
    ValidateSpeedtest(ctx);
    EXPECT_EQ(ctx.p.SpeedtestTooHigh, 1);
    EXPECT_FALSE(bwtest::has_message_containing("SPEEDTEST"));
}

TEST_F(Speedtest, UltraLowNeedsAThresholdAndIsInclusive) {
    // Threshold 0 turns the check off even for 5.0. Otherwise a rate equal to the threshold
    // counts, so 14.0 is ultra low and 14.5 is not.
    struct ultra_case {
        DWORD threshold;
        double speedtest;
        bool ultra;
    } cases[] = {{0, 5.0, false}, {14, 14.0, true}, {14, 14.5, false}, {20, 15.0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speedtest);
        // ctx is shared by the cases, so a flag raised by one must be lowered before the next.
        ctx.p.SpeedtestSet_value_ultra_low = 0;
        ctx.p.SpeedtestMbps = c.speedtest;
        gSpeedtestLowThresholdMbps = c.threshold;
        EXPECT_EQ(CheckForUltraLow(ctx, 7, c.speedtest), c.ultra);
        EXPECT_EQ(ctx.p.SpeedtestSet_value_ultra_low, c.ultra ? 1 : 0);
    }
    EXPECT_TRUE(bwtest::has_message_containing(
        "[ST_NCAT=7] CheckForUltraLow() TRUE due to gSpeedtestLowThresholdMbps 20"));
}

TEST_F(Speedtest, InflectionPointPrefersTheHighestRateOfTheLargestTotal) {
    struct entry {
        size_t index;
        DWORD congested, clear;
    };
    // Index i stands for i + 1 mbps, and a total is congested plus clear. 3 + 4 and 5 + 2 tie at
    // 7, so the higher rate 30 wins; 3 + 5 = 8 beats 7 and gives 15. Index 9 is 10 mbps and
    // already counts as above, so its total of 1 beats the 100 at index 3. No entries give 0.
    struct inflection_case {
        std::vector<entry> entries;
        LONG point;
    } cases[] = {
        {{}, 0},
        {{{14, 3, 4}, {29, 5, 2}}, 30},
        {{{14, 3, 5}, {29, 5, 2}}, 15},
        // Below 10 mbps only while nothing was found above.
        {{{3, 50, 50}, {12, 1, 0}}, 13},
        {{{3, 50, 50}, {9, 1, 0}}, 10},
        {{{2, 1, 0}, {3, 0, 2}}, 4},
    };
    for (const auto& c : cases) {
        CWinICMP probe;
        probe.m_CongestionArray.assign(40, CongestionCounts{});
        probe.m_CongestionArraySize = 40;
        for (const auto& e : c.entries)
            probe.m_CongestionArray[e.index] = {e.congested, e.clear};
        EXPECT_EQ(SpeedtestInflectionPoint(probe), c.point);
    }
}

} // namespace
