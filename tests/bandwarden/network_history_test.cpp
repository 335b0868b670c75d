// The history of networks: keys, stored forms in the registry, the update rules and the
// printed report.
#include "bandwarden/globals.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/logger.h"
#include "bandwarden/network_history.h"
#include "bandwarden/registry.h"
#include "bandwarden/settings.h"

#include "bw_test_util.h"

#include <gtest/gtest.h>

namespace {

class NetworkHistory : public ::testing::Test {
protected:
    CNetworkHistorySingleton& history = CNetworkHistorySingleton::GetInstance();
    IspCtx ctx;

    void SetUp() override {
        if (!g_pLogger)
            start_logger("aperture");
        bwtest::enable_log_capture();
        winplat::ext_test::trace_clear();
        winplat::test::reg_clear();
        CreateHomeKey(history.KeyPath().c_str(), nullptr);
        history.ClearAll();
        winplat::ext_test::scm_remove_service(kVantorServiceName);
        ctx.Reset(0, true);
        ctx.p.GatewayID = 3;
        ctx.p.IfType = 6;
        ctx.GatewayMAC = u"GW";
        ctx.TargetAdapterMAC = u"AD";
        auto& w = ctx.WinICMP;
        w.m_TargetHost = "probe.example";
        w.m_HopsToTarget = 7;
        w.m_MAX_PUB_HOPS = 2;
        w.m_RTTToTarget = 30;
        w.m_LastPrivateRTT = 4;
        w.m_first_RTT_perHop_Avg = 9;
        w.m_FirstPublicRTTAvg = 12.6;
        w.m_PrivateRouterCount = 1;
        ctx.p.mbps_alltime = 55.9;
        ctx.p.DownloadBW = 40.5;
    }
    void TearDown() override { history.ClearAll(); }

    std::u16string stored(const std::u16string& key) {
        return winplat::test::reg_get_string(HKEY_LOCAL_MACHINE, history.KeyPath(), key)
            .value_or(u"<none>");
    }
    static std::u16string without_time(const std::u16string& s) {
        return s.substr(0, s.rfind(u','));
    }
};

TEST_F(NetworkHistory, KeysFollowTheLinkKind) {
    struct key_case {
        DWORD if_type;
        bool aps_running;
        const char16_t* key;
        bool answer;
    } cases[] = {
        {6, false, u"GW:AD:E", true},
        {23, false, u"GW:AD:O", true},
        {71, false, u"GW:UNKNOWN-BSSID", false},
        {71, true, u"GW:aa:bb:cc:dd:ee:ff", true},
    };
    winplat::test::reg_set_string(HKEY_LOCAL_MACHINE, std::u16string(kVantorKey) + u"\\{GUID-1}",
                                  u"ConnectedLINKBssid", u"aa:bb:cc:dd:ee:ff");
    ctx.TargetAdapterGUID = u"{GUID-1}";
    for (const auto& c : cases) {
        if (c.aps_running)
            winplat::ext_test::scm_set_service(kVantorServiceName, SERVICE_RUNNING, 1);
        ctx.p.IfType = c.if_type;
        EXPECT_EQ(history.UpdateHostForInitialICMP(&ctx), c.answer) << c.if_type;
        NetworkHistoryRecord r;
        EXPECT_TRUE(history.Find(c.key, r)) << bw::narrow_low_bytes(c.key);
    }
    winplat::ext_test::scm_remove_service(kVantorServiceName);
}

TEST_F(NetworkHistory, AnInitialProbeIsStoredOnceAndRaisedByMoreThroughput) {
    ASSERT_TRUE(history.UpdateHostForInitialICMP(&ctx));
    const std::u16string first = stored(u"GW:AD:E");
    EXPECT_EQ(without_time(first), u"probe.example,7,2,30,4,9,12,1,4294967295,4294967295,55");
    // The same findings again: nothing is written or sent.
    const int lines = bwtest::count_messages_containing("UpdateHostForInitialICMP:[");
    winplat::test::reg_clear();
    CreateHomeKey(history.KeyPath().c_str(), nullptr);
    ASSERT_TRUE(history.UpdateHostForInitialICMP(&ctx));
    EXPECT_EQ(stored(u"GW:AD:E"), u"<none>");
    EXPECT_EQ(bwtest::count_messages_containing("UpdateHostForInitialICMP:["), lines);
    // More throughput is taken.
    ctx.p.mbps_alltime = 90.0;
    ASSERT_TRUE(history.UpdateHostForInitialICMP(&ctx));
    EXPECT_EQ(without_time(stored(u"GW:AD:E")),
              u"probe.example,7,2,30,4,9,12,1,4294967295,4294967295,90");
    EXPECT_TRUE(
        bwtest::has_message_containing("UpdateHostForInitialICMP:[EXISTING][keyvalue=GW:AD:E]"));
}

TEST_F(NetworkHistory, ProbesAimedElsewhereAreNotSaved) {
    ctx.WinICMP.IsTargetingRegularInternet = false;
    ctx.WinICMP.IsTargetingVPNGateway = true;
    EXPECT_TRUE(history.UpdateHostForInitialICMP(&ctx));
    EXPECT_TRUE(history.UpdateForABWSetOrRTT(&ctx, false));
    NetworkHistoryRecord r;
    EXPECT_FALSE(history.Find(u"GW:AD:E", r));
    EXPECT_EQ(stored(u"GW:AD:E"), u"<none>");
    EXPECT_TRUE(bwtest::has_message_containing(
        "UpdateForABWSetOrRTT: [!IsTargetingRegularInternet][IsTargetingVPNGateway] not saving"));
}

TEST_F(NetworkHistory, LimitsAreRecordedAndTheDefaultCountsAsUnknown) {
    struct limit_case {
        double download;
        bool rtt_only;
        DWORD stored_limit;
    } cases[] = {{40.5, false, 40}, {1500.0, false, kHistoryUnknown}, {25.0, true, 40}};
    history.UpdateForABWSetOrRTT(&ctx, false);
    for (const auto& c : cases) {
        ctx.p.DownloadBW = c.download;
        ctx.WinICMP.m_FirstPublicRTTAvg += 1; // a fresh RTT each time
        EXPECT_TRUE(history.UpdateForABWSetOrRTT(&ctx, c.rtt_only));
        NetworkHistoryRecord r;
        ASSERT_TRUE(history.Find(u"GW:AD:E", r));
        if (c.rtt_only)
            EXPECT_EQ(r.LastDLBWSet, kHistoryUnknown); // kept from the case before
        else
            EXPECT_EQ(r.LastDLBWSet, c.stored_limit) << c.download;
    }
}

TEST_F(NetworkHistory, StoredHistorySurvivesARestartAndShortValuesAreIgnored) {
    winplat::test::reg_set_string(HKEY_LOCAL_MACHINE, history.KeyPath(), u"GW:AD:E",
                                  u"old.example,5,2,20,3,8,11,0,35");
    ctx.p.mbps_alltime = 60.0;
    // A record with unknown throughput: traffic does not raise it past "unknown".
    EXPECT_TRUE(history.UpdateForNonProbedInternetTraffic(&ctx));
    NetworkHistoryRecord r;
    ASSERT_TRUE(history.Find(u"GW:AD:E", r));
    EXPECT_EQ(r.TargetHost, "old.example");
    EXPECT_EQ(r.LastDLBWSet, 35u);
    EXPECT_EQ(r.LastULBWSet, kHistoryUnknown);
    EXPECT_EQ(r.HighestTPT, kHistoryUnknown);
    EXPECT_TRUE(r.Timestamp.empty());
    EXPECT_FALSE(history.ParseHistoryValue(u"short", u"only-a-host"));
    EXPECT_FALSE(history.ParseHistoryValue(u"empty", u",,,"));
    EXPECT_FALSE(history.Find(u"short", r));
    // A host that does not convert loads empty, and the conversion says why.
    std::u16string bad = u"a";
    bad += static_cast<char16_t>(0xD800);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(history.ParseHistoryValue(u"bad", bad + u",5,2"));
    winplat::test::fail_next("WideCharToMultiByte", ERROR_INVALID_FLAGS);
    EXPECT_TRUE(history.ParseHistoryValue(u"flags", u"h,5,2"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Utf16ToUtf8: FAILED! Invalid UTF-8 sequence found in input string.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Utf16ToUtf8: FAILED! Cannot get result string length when converting from "
                       "UTF-16 to UTF-8 (MultiByteToWideChar failed) 1004\n"),
              std::string::npos)
        << out;
    for (const char16_t* key : {u"bad", u"flags"}) {
        ASSERT_TRUE(history.Find(key, r));
        EXPECT_TRUE(r.TargetHost.empty());
        EXPECT_EQ(r.HopsToTarget, 5);
    }
}

TEST_F(NetworkHistory, TheDumpPrintsEveryField) {
    ASSERT_TRUE(history.ParseHistoryValue(u"k1", u"old.example,5,2,20,3,8,11,0,35"));
    ASSERT_TRUE(history.ParseHistoryValue(u"k2", u"h,1,2,3,4,5,6,7,4294967295,8,0,T1"));
    history.DumpAll();
    for (const char* part :
         {"Network HistoryKeyValue [k1] -- [raw data: old.example 5 2 20 3 8 "
          "11 0 35 4294967295 4294967295 timestamp-unknown]",
          "Observed Highest TPT:           unknown", "Timestamp:                      unknown",
          "Last ULBW Set:                  unknown", "Last DLBW Set(*):               unknown",
          "Observed Highest TPT:           0 mbps (less than 1 mbps is reported "
          "as 0)",
          "Timestamp:                      'T1'"})
        EXPECT_TRUE(bwtest::has_message_containing(part)) << part;
}

} // namespace
