/*
 * Checks how a monthly allowance of probes is split into day, hour, chunk and partition limits,
 * and how the probes of each link are counted against them. InitOrUpdateProbeBudgetTimingAt takes
 * the time as an argument, so the tests choose the month and minute instead of reading the clock.
 * The limits are globals and the counters lie in the link contexts of pIspCtxs, so the fixture
 * resets both. Counts are running totals less a checkpoint, and ResetISPHourlyCounters moves the
 * checkpoints at the turn of an hour.
 */
#include "bandwarden/globals.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/link_limits.h"
#include "bandwarden/logger.h"
#include "bandwarden/probe_budget.h"
#include "bandwarden/settings.h"

#include "bw_test_util.h"

#include <ext_test.h>
#include <gtest/gtest.h>
#include <winplat_test.h>

namespace {

// Fields that are not given stay zero, the day of the week among them.
SYSTEMTIME at(WORD y, WORD mo, WORD d, WORD h, WORD mi) {
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    return st;
}

class ProbeBudget : public ::testing::Test {
protected:
    void SetUp() override {
        winplat::test::reg_clear();
        gProbesPerMonthLimit = 314465;
        gHoursInChunk = 24;
        gMovingProbesPerPartitionedHourLimit = 0;
        // No minute of an hour has this value, so it stands for "no partition acknowledged yet".
        gLastAckedPartitionMinute = 65535;
        gNewMonthOneShot = gNewHourOneShot = true;
        for (int i = 0; i < 30; ++i)
            pIspCtxs[i].Reset(i, true);
        if (!g_pLogger)
            start_logger("aperture");
        bwtest::enable_log_capture();
        winplat::ext_test::trace_clear();
    }
};

// Every division drops its remainder. In a month of 31 days 314465 / 31 gives 10144 a day, 10144 /
// 24 gives 422 an hour, and the chunk of 24 hours is 422 * 24 = 10128, not 10144.
struct month_case {
    WORD year, month;
    ULONGLONG day, hour, chunk;
};

TEST_F(ProbeBudget, DefaultBudgetSplitsByTheDaysOfTheMonth) {
    // The last two rows test the century rule: 2000 has a February of 29 days, 1900 one of 28.
    const month_case cases[] = {{2025, 1, 10144, 422, 10128}, {2025, 4, 10482, 436, 10464},
                                {2025, 2, 11230, 467, 11208}, {2024, 2, 10843, 451, 10824},
                                {2000, 2, 10843, 451, 10824}, {1900, 2, 11230, 467, 11208}};
    for (const auto& c : cases) {
        InitOrUpdateProbeBudgetTimingAt(true, at(c.year, c.month, 15, 10, 3));
        EXPECT_EQ(gProbesPerMonthLimit, 314465u);
        EXPECT_EQ(gProbesPerDayLimit, c.day) << c.year << "-" << c.month;
        EXPECT_EQ(gProbesPerHourLimit, c.hour) << c.year << "-" << c.month;
        EXPECT_EQ(gProbesPerChunkHourLimit, c.chunk) << c.year << "-" << c.month;
    }
    EXPECT_TRUE(bwtest::has_message_containing(
        "InitOrUpdateProbeBudgetTiming:[MONTH MIDDLE] 314465/month, 10843/day, 10824/24-hours -- "
        "month 2, day 15, year 2000, days 29"));
    // A date in the middle of the month does not use up the one-shot for a new month.
    EXPECT_TRUE(gNewMonthOneShot);
}

TEST_F(ProbeBudget, PartitionsRaiseTheMovingLimitOnceEach) {
    gHoursInChunk = 0;
    InitOrUpdateProbeBudgetTimingAt(true, at(2025, 1, 15, 10, 3));
    ASSERT_EQ(gProbesPerHourLimit, 422u);
    // Eight partitions of 7.5 minutes, with the start rounded down: the second begins at 7, the
    // fourth at 22. The limit grows by eighths of the hourly 422, also rounded down, so the second
    // gives 422 * 2 / 8 = 105 and the last the full 422.
    const WORD starts[] = {0, 7, 15, 22, 30, 37, 45, 52};
    const ULONGLONG limits[] = {52, 105, 158, 211, 263, 316, 369, 422};
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(CheckStartOfNewParitionOfTheHour(starts[i]));
        EXPECT_EQ(gMovingProbesPerPartitionedHourLimit, limits[i]);
        EXPECT_FALSE(CheckStartOfNewParitionOfTheHour(starts[i])) << "acknowledged once";
    }
    EXPECT_FALSE(CheckStartOfNewParitionOfTheHour(53));
    // After the last partition the mark is back at its starting value, so the partitions of the
    // next hour can be acknowledged anew.
    EXPECT_EQ(gLastAckedPartitionMinute, 65535);
    EXPECT_TRUE(InitOrUpdateProbeBudgetTimingAt(false, at(2025, 1, 15, 10, 51)));
    EXPECT_FALSE(InitOrUpdateProbeBudgetTimingAt(false, at(2025, 1, 15, 10, 52)));
}

TEST_F(ProbeBudget, ChunkLimitRefusesAndLogsOncePerPartition) {
    IspCtx& c = pIspCtxs[0];
    c.p.GatewayID = 3;
    c.GatewayName = u"Eth";
    c.GatewayMAC = u"gw";
    InitOrUpdateProbeBudgetTimingAt(true, at(2025, 1, 15, 10, 3));
    // One probe below the limit is still allowed; reaching the limit already counts as exceeded.
    c.p.ProbesSentThisHourChunk = gProbesPerChunkHourLimit - 1;
    EXPECT_FALSE(ProbeBudgetExceeded(&c));
    c.p.ProbesSentThisHourChunk = gProbesPerChunkHourLimit;
    winplat::ext_test::trace_clear();
    EXPECT_TRUE(ProbeBudgetExceeded(&c));
    // The second refusal must not log again. ProbeBudgetNoted remembers the first one.
    EXPECT_TRUE(ProbeBudgetExceeded(&c));
    int first_lines = 0;
    for (auto& m : bwtest::log_messages())
        if (m.find("ProbeBudgetExceeded:[1st hr-partition] ProbesSentThisHourChunk 10128 >= "
                   "gProbesPerChunkHourLimit 10128") != std::string::npos)
            ++first_lines;
    EXPECT_EQ(first_lines, 1);
    EXPECT_TRUE(c.p.ProbeBudgetNoted);
    // Minute 7 starts a new partition, which clears the note, so a refusal there would be logged
    // once more.
    CheckStartOfNewParitionOfTheHour(7);
    EXPECT_FALSE(c.p.ProbeBudgetNoted);
}

TEST_F(ProbeBudget, HourBoundaryRestartsAChunkEveryChunkPlusOneHours) {
    gHoursInChunk = 1;
    IspCtx& c = pIspCtxs[0];
    c.p.GatewayID = 1;
    InitOrUpdateProbeBudgetTimingAt(true, at(2025, 1, 15, 10, 3));
    c.p.ProbeCount = 40;
    c.p.ProbesSentThisHourChunk = 40;
    ResetISPHourlyCounters(); // HoursIntoChunk 1 -> 2: restart
    EXPECT_EQ(c.p.HoursInCurrentChunk, 0u);
    EXPECT_EQ(c.p.ProbeCountHourChunkCheckpoint, 40u);
    EXPECT_EQ(c.p.ProbesSentThisHourChunk, 0u);
    // The restart left the hours at 0, so this boundary only brings them to 1, which is not above
    // the chunk length of 1. The hour checkpoint still moves to the probe count of 40.
    ResetISPHourlyCounters();
    EXPECT_EQ(c.p.HoursInCurrentChunk, 1u);
    EXPECT_EQ(c.p.ProbeCountHourCheckpoint, 40u);
}

TEST_F(ProbeBudget, ProbesAreCountedFromTheLastBoundaryAndLoggedAgainstTheirLimit) {
    IspCtx& c = pIspCtxs[2];
    IspCtx& unbound = pIspCtxs[3];
    c.p.GatewayID = 7;
    c.p.ProbeCount = 100;
    // This context keeps the gateway id 0 of its reset, which marks a link not in use; the hourly
    // reset has to pass it by.
    unbound.p.ProbeCount = 9;
    unbound.p.ProbesSentThisHour = 9;
    gHoursInChunk = 0;
    ResetISPHourlyCounters();
    EXPECT_EQ(unbound.p.ProbesSentThisHour, 9u);
    EXPECT_EQ(unbound.p.ProbeCountHourCheckpoint, 0u);
    EXPECT_EQ(c.p.HoursInCurrentChunk, 0u);
    // The reset put the hour checkpoint at 100, so two probes make 102 - 100 = 2 this hour. The
    // chunk checkpoint is still 0, which is why the chunk count is 102.
    BumpProbeCount(c, "MAIN");
    BumpProbeCount(c, "MAIN");
    EXPECT_EQ(c.p.ProbeCount, 102u);
    EXPECT_EQ(c.p.ProbesSentThisHour, 2u);
    EXPECT_EQ(c.p.ProbesSentThisHourChunk, 102u);
    EXPECT_TRUE(bwtest::has_message(
        "<DEBUG>:[ap 0, G 7, p's 102, v 0][MAIN] Sent Probe [this hour 2][P1VisibleLatch=0] O=0"));

    // With a chunk length set, the line shows the count and limit of the chunk in place of those
    // of the hour.
    gHoursInChunk = 24;
    gProbesPerChunkHourLimit = 480;
    BumpProbeCount(c, "INIT");
    EXPECT_TRUE(bwtest::has_message("<DEBUG>:[ap 0, G 7, p's 103, v 0][INIT] Sent Probe [this "
                                    "hour-chunk 103] [limit 480][P1VisibleLatch=0] O=0"));
}

TEST_F(ProbeBudget, TimingLineShowsEveryLinkInUseAtTheDebugLevel) {
    // The fixture does not reset the debug level, so the test puts it back itself.
    const DWORD level = gRegDebugLevel;
    IspCtx& c = pIspCtxs[4];
    c.p.GatewayID = 2;
    c.p.ProbeCountHourCheckpoint = 5;
    c.p.ProbeCount = 7;
    SYSTEMTIME lt = at(2025, 1, 15, 10, 3);
    lt.wSecond = 9;
    const char* line = "<DEBUG>:DebugLogBudgetTiming: lt.wHour = 10, lt.wMinute = 3, lt.wSecond = "
                       "9, 1shot = 1, chkpnt = 5, gProbeCount = 7";
    gRegDebugLevel = 3;
    InitOrUpdateProbeBudgetTimingAt(false, lt);
    EXPECT_EQ(bwtest::count_messages_containing("DebugLogBudgetTiming"), 0);
    gRegDebugLevel = 4;
    InitOrUpdateProbeBudgetTimingAt(false, lt);
    EXPECT_TRUE(bwtest::has_message(line));
    // Thirty contexts are looked at, but only this one has a gateway id, hence a single line.
    EXPECT_EQ(bwtest::count_messages_containing("DebugLogBudgetTiming"), 1);
    gRegDebugLevel = level;
}

} // namespace
