#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/netstart.h"
#include "bandwarden/service_client.h"
#include "bandwarden/traffic_stats.h"

#include "bound_service.h"

#include <ext_clock.h>
#include <gtest/gtest.h>

namespace {

class TrafficStats : public bwtest::BoundService {
protected:
    IspCtx ctx;

    void SetUp() override {
        BoundService::SetUp();
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        gPerfFrequency = f.QuadPart;
        ctx.Reset(3, true);
        ctx.p.GatewayID = 7;
        ctx.VectDeviceIDsOnMyGateway = {11, 12};
        gClearTotalsMaps = 1;
        // The rates are judged on the test's clock alone.
        winplat::clock_test::hold(true);
    }

    void TearDown() override {
        winplat::clock_test::hold(false);
        BoundService::TearDown();
    }

    // One sample a whole second after the previous one.
    HRESULT sample_after(uint64_t ms) {
        winplat::clock_test::advance(ms);
        return GetInternetDownloadStats(ctx);
    }
};

TEST_F(TrafficStats, ListsKeepTheGatewaysDevicesAndLookUpCategories) {
    service.processes = {{u"C:\\Games\\shooter.exe", 11, 10, 100},
                         {u"C:\\Other\\tool.exe", 99, 5, 50},
                         {u"D:\\Voice\\call.exe", 12, 1, 1}};
    service.domains = {{u"stream.example", 12, 0, 1000}};
    service.lookups[u"C:\\Games\\shooter.exe"] = {u"Games", 1};
    service.lookups[u"D:\\Voice\\call.exe"] = {u"RealTime", 1};
    service.lookups[u"stream.example"] = {u"realtime", 2}; // not "RealTime": case matters
    ULONGLONG ps, ds, pr, dr;
    EXPECT_GE(GetTallyerBWTotals(ctx, ps, ds, pr, dr), 0);
    ASSERT_EQ(ctx.ProcessListStatistics.size(), 2u); // the tool runs behind another gateway
    EXPECT_EQ(ctx.ProcessListStatistics.front().Category, u"Games");
    EXPECT_EQ(ctx.map_tlists,
              (std::map<std::u16string, LONG>{{u"Games", 1}, {u"RealTime", 1}, {u"realtime", 1}}));
    EXPECT_EQ(ctx.map_priority, (std::map<LONG, LONG>{{1, 1}, {2, 1}}));
    EXPECT_EQ(ctx.map_rtapps, (std::map<std::u16string, LONG>{{u"call.exe", 1}}));
    EXPECT_TRUE(ctx.map_rtdomains.empty());
    EXPECT_EQ(pr, 101u);
    EXPECT_EQ(dr, 1000u);
    // A link without devices keeps nothing.
    ctx.VectDeviceIDsOnMyGateway.clear();
    winplat::ext_test::trace_clear();
    testing::internal::CaptureStdout();
    GetTallyerBWTotals(ctx, ps, ds, pr, dr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ctx.ProcessListStatistics.empty());
    EXPECT_TRUE(bwtest::has_message_containing("listStatistics.size() = 0 [ZERO]"));
    EXPECT_NE(out.find("[G 7]GetPriorityForTLists:[type=1] listStatistics.size() = 0 [ZERO]\n"),
              std::string::npos)
        << out;
}

TEST_F(TrafficStats, ALongPathGivesNoRealTimeName) {
    std::u16string path = u"C:\\" + std::u16string(300, u'p') + u"\\x.exe";
    service.processes = {{path, 11, 0, 0}};
    service.lookups[path] = {u"RealTime", 1};
    ULONGLONG ps, ds, pr, dr;
    GetTallyerBWTotals(ctx, ps, ds, pr, dr);
    EXPECT_TRUE(ctx.map_rtapps.empty());
    EXPECT_EQ(ctx.map_tlists.count(u"RealTime"), 1u);
}

TEST_F(TrafficStats, MistypedOrShortArraysFailTheList) {
    struct array_case {
        int index;
        bwtest::scripted_array array;
    } cases[] = {{0, bwtest::brisant_service::numbers(VT_I4, {1})},
                 {6, bwtest::brisant_service::texts({u"x"})},
                 {0, bwtest::brisant_service::texts({})}};
    service.processes = {{u"a.exe", 11, 1, 1}};
    for (const auto& c : cases) {
        service.list_override = {{c.index, c.array}};
        std::list<TrafficListEntry> list;
        EXPECT_EQ(GetTLists(ctx, list, ListCall(g_pIRulesManager, &IRulesManager::GetProcessList)),
                  E_FAIL);
        EXPECT_TRUE(bwtest::has_message_containing("GetTLists: EXCEPTION ..."));
    }
    service.list_override.clear();
    service.result["GetProcessList"] = static_cast<HRESULT>(0x800706BA);
    std::list<TrafficListEntry> list;
    EXPECT_EQ(GetTLists(ctx, list, ListCall(g_pIRulesManager, &IRulesManager::GetProcessList)),
              static_cast<HRESULT>(0x800706BA));
    EXPECT_TRUE(bwtest::has_message_containing("GetTLists() - EXCEPTION, hr = 0x800706ba"));
}

TEST_F(TrafficStats, TotalsSurviveRestartsAndVanishedEntries) {
    struct step {
        std::vector<bwtest::traffic_entry> list;
        ULONGLONG received;
    } steps[] = {
        {{{u"a", 11, 0, 1000}, {u"b", 11, 0, 500}}, 1500},
        {{{u"a", 11, 0, 400}, {u"b", 11, 0, 600}}, 2000}, // a restarted: +400, b +100
        {{{u"a", 11, 0, 450}}, 2050},                     // b vanished: its total stays
    };
    for (const auto& s : steps) {
        std::list<TrafficListEntry> list;
        for (auto& e : s.list) {
            TrafficListEntry t;
            t.Name = e.name;
            t.ReceivedTotal = static_cast<ULONGLONG>(e.received);
            list.push_back(t);
        }
        ULONGLONG sent, received;
        GetTotals(ctx, true, list, sent, received);
        EXPECT_EQ(received, s.received);
    }
    EXPECT_FALSE(gClearTotalsMaps);
}

TEST_F(TrafficStats, RatesFromTheGrowthBetweenSamples) {
    service.processes = {{u"a.exe", 11, 0, 1000000}};
    EXPECT_EQ(sample_after(0), S_OK); // baselines only
    EXPECT_EQ(ctx.p.mbps, 0.0);
    EXPECT_FALSE(ctx.p.StatsFirstSample);
    // A hundred seconds of the test's clock, so that the real time between the calls does
    // not count.
    service.processes[0].received += 1250000000;
    ctx.p.mbps_MMA = 9.0;
    EXPECT_EQ(sample_after(100000), S_OK);
    EXPECT_NEAR(ctx.p.mbps, 12.5, 0.01);
    EXPECT_NEAR(ctx.p.TallyerProcessMbps, 12.5, 0.01);
    EXPECT_NEAR(ctx.p.mbps_MMA, (18.0 + ctx.p.mbps) / 3, 1e-9);
    EXPECT_EQ(ctx.p.mbps_MMA_last, 9.0);
    // Too close: refused, and the baselines stay for the next sample.
    service.processes[0].received += 10000000;
    testing::internal::CaptureStdout();
    EXPECT_EQ(sample_after(300), E_ABORT);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[__TOO SMALL__]"), std::string::npos);
    EXPECT_EQ(ctx.p.mbps, 0.0);
    service.processes[0].received += 190000000;
    EXPECT_EQ(sample_after(99700), S_OK);
    EXPECT_NEAR(ctx.p.mbps, 2.0, 0.01);
}

TEST_F(TrafficStats, AFailedSampleNeverInflatesTheNextRate) {
    service.processes = {{u"a.exe", 11, 0, 0}};
    ASSERT_EQ(sample_after(0), S_OK);
    service.result["GetProcessList"] = E_FAIL;
    service.processes[0].received = 200000000;
    EXPECT_LT(sample_after(100000), 0);
    service.result.clear();
    service.processes[0].received = 400000000;
    EXPECT_EQ(sample_after(100000), S_OK);
    // 4 MB over the two seconds since the last good sample, not over the one since the failure.
    EXPECT_NEAR(ctx.p.mbps, 2.0, 0.01);
}

TEST_F(TrafficStats, TotalsRunningBackwardsAreADiscontinuity) {
    service.processes = {{u"a.exe", 11, 0, 5000000}};
    ASSERT_EQ(sample_after(0), S_OK);
    gClearTotalsMaps = 1; // the next pass empties the totals while the baseline stays
    service.processes[0].received = 1000000; // and the service's counter restarted
    EXPECT_EQ(sample_after(1000), S_OK);
    EXPECT_EQ(ctx.p.mbps, 0.0);
    EXPECT_TRUE(bwtest::has_message(
        "<ERROR>:GetInternetDownloadStats: _DISCONTINUITY_ last 1000000 < 5000000"));
    service.processes[0].received = 101000000;
    EXPECT_EQ(sample_after(100000), S_OK);
    EXPECT_NEAR(ctx.p.mbps, 1.0, 0.01);
}

TEST_F(TrafficStats, ANullRulesManagerStillWritesTheLinksValues) {
    g_pIRulesManager = nullptr;
    winplat::test::reg_set_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"PowerSaver", 0);
    ctx.GatewayMAC = u"aa-bb-cc";
    ULONGLONG ps, ds, pr, dr;
    EXPECT_EQ(GetTallyerBWTotals(ctx, ps, ds, pr, dr), E_FAIL);
    EXPECT_TRUE(bwtest::has_message_containing(
        "GetTallyerBWTotalS() - pIRulesManager is NULL! 0x80004005"));
    EXPECT_TRUE(winplat::test::reg_get_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"aa-bb-cc_RTG_P")
                    .has_value());
}

} // namespace
