#include "bandwarden/gateways.h"
#include "bandwarden/globals.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/logger.h"
#include "bandwarden/settings.h"
#include "bandwarden/tallyer_client.h"

#include "bound_service.h"

#include <gtest/gtest.h>

namespace {

class Gateways : public bwtest::BoundService {
protected:
    void SetUp() override {
        winplat::test::reg_clear();
        BoundService::SetUp();
        for (DWORD i = 0; i < IspCtxsCount; ++i)
            pIspCtxs[i].Reset(i, true);
        saved_dl = gDefaultDLBW;
        saved_ul = gDefaultULBW;
        gNewGamingMode = false;
        gAutoBandwidth = true;
    }
    void TearDown() override {
        gDefaultDLBW = saved_dl;
        gDefaultULBW = saved_ul;
        for (DWORD i = 0; i < IspCtxsCount; ++i)
            pIspCtxs[i].Reset(i, true);
        BoundService::TearDown();
    }
    ULONGLONG saved_dl = 0, saved_ul = 0;
};

TEST_F(Gateways, FingerprintsIgnoreTrailingInvalidIds) {
    service.gateways = {{u"aa", u"A", 3}, {u"bb", u"B", -1}};
    ASSERT_GE(GetGatewayIDs(g_pINetworkManager), 0);
    EXPECT_EQ(gTallyerGatewaysFingerprint, "Gateways: 3 -1");
    EXPECT_EQ(CompareGatewayFingerprint("Gateways: 3"), 0);
    EXPECT_NE(CompareGatewayFingerprint("Gateways: -1 3"), 0);
    EXPECT_LT(CompareGatewayFingerprint("Gateways:"), 0);
}

TEST_F(Gateways, MissingLimitsTakeTheDefaultsAndShortArraysAreRefused) {
    service.gateways = {{u"aa", u"A", 1, u"10.0.0.1", -1, -1},
                        {u"bb", u"B", 2, u"", 5000000, 7000000}};
    ASSERT_GE(GetGatewayIDs(g_pINetworkManager), 0);
    EXPECT_EQ(gVectGatewayDLBW, (std::vector<ULONGLONG>{gDefaultDLBW, 7000000}));
    EXPECT_EQ(gVectGatewayULBW, (std::vector<ULONGLONG>{gDefaultULBW, 5000000}));
    // A download array shorter than the ids: read up to the shorter length.
    service.info_override = {{7, bwtest::brisant_service::numbers(VT_I8, {9000000})}};
    ASSERT_GE(GetGatewayIDs(g_pINetworkManager), 0);
    EXPECT_EQ(gVectGatewayIDs, (std::vector<LONG>{1}));
    // A name array shorter than that, or a mistyped array: the read fails.
    struct bad_case {
        int index;
        bwtest::scripted_array array;
    } cases[] = {{1, bwtest::brisant_service::texts({})},
                 {2, bwtest::brisant_service::numbers(VT_I8, {1, 2})},
                 {8, {VT_I8, {}, {}, true}}};
    for (const auto& c : cases) {
        service.info_override = {{c.index, c.array}};
        EXPECT_EQ(GetGatewayIDs(g_pINetworkManager), E_FAIL) << c.index;
    }
    EXPECT_TRUE(bwtest::has_message_containing("GetGatewayIDs: EXCEPTION ..."));
}

TEST_F(Gateways, TheMigrationFixUpSetsTheConfiguredDefaults) {
    gDefaultDLBW = 100000000;
    gDefaultULBW = 50000000;
    service.gateways = {{u"aa", u"A", 1, u"", 1500000000, 1500000000}};
    ASSERT_GE(GetGatewayIDs(g_pINetworkManager), 0);
    ASSERT_EQ(service.limit_calls().size(), 1u);
    EXPECT_EQ(service.limit_calls()[0].download_bps, 100000000);
    EXPECT_EQ(service.limit_calls()[0].upload_bps, 50000000);
    EXPECT_EQ(gVectGatewayDLBW[0], 100000000u);
    EXPECT_EQ(gVectGatewayULBW[0], 1500000000u); // the service's upload value stays
    // Refused: the service's value is kept.
    service.gateways[0].download_bps = 1500000000;
    service.result["SetNetworkLimits"] = E_ACCESSDENIED;
    ASSERT_GE(GetGatewayIDs(g_pINetworkManager), 0);
    EXPECT_EQ(gVectGatewayDLBW[0], 1500000000u);
    EXPECT_TRUE(bwtest::has_message_containing("SetNetworkLimits FAILED: NO FIXUP DEFAULT DLBW"));
}

TEST_F(Gateways, DiscoveryFillsTheContexts) {
    winplat::test::reg_set_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"bb_HF", 40);
    service.gateways = {{u"aa", u"Slow", 4, u"", 1000000, 10000000},
                        {u"bb", u"Fast", 5, u"", 2000000, 100000000}};
    DWORD count = 0;
    EXPECT_EQ(DiscoverGateways(&count), S_OK);
    const auto& a = pIspCtxs[0];
    const auto& b = pIspCtxs[1];
    EXPECT_EQ(a.p.GatewayID, 4);
    EXPECT_EQ(a.GatewayMAC, u"aa");
    EXPECT_EQ(a.GatewayName, u"Slow");
    EXPECT_EQ(a.p.DownloadBW, 10.0);
    EXPECT_EQ(a.p.floor, 10.0); // 24 capped at the rate
    EXPECT_EQ(a.p.UploadBW, 1.0);
    EXPECT_EQ(b.p.floor, 80.0);
    EXPECT_EQ(b.p.UpperLimitBW, gDefaultDLBW_Mbps);
    EXPECT_EQ(b.HardFloorMemo.HardFloor(), 40u);
    EXPECT_EQ(b.HardFloorMemo.DerivedFloor(), 32u);
    // Only the gateway without a stored floor names its value, and the line ends with the name.
    EXPECT_TRUE(bwtest::has_message("<DEBUG>:CHardFloorMemo::LoadFromRegistry: Value aa_HF"));
    EXPECT_FALSE(bwtest::has_message_containing("CHardFloorMemo::LoadFromRegistry: Value bb_HF"));
    EXPECT_EQ(a.HardFloorMemo.HardFloor(), 30u);
    EXPECT_EQ(a.BWSettingMemo.initial, 10000000u);
    EXPECT_EQ(pIspCtxs[2].p.GatewayID, -1);
    EXPECT_EQ(gNumValidGatewayIDs, 2u);
}

TEST_F(Gateways, OnlyInvalidGatewaysAreUnexpected) {
    service.gateways = {{u"aa", u"A", -1}, {u"bb", u"B", -2}};
    DWORD count = 0;
    EXPECT_EQ(DiscoverGateways(&count), E_UNEXPECTED);
    EXPECT_TRUE(bwtest::has_message("<ERROR>:ValidateGateways: BAD GATEWAY [i=1] ID=-2"));
    EXPECT_TRUE(bwtest::has_message_containing(
        "ValidateGateways: No valid gateway detected! (throw E_UNEXPECTED)"));
    service.gateways.clear();
    EXPECT_EQ(DiscoverGateways(&count), E_UNEXPECTED);
}

TEST_F(Gateways, MoreThanThirtyGatewaysFillThirtyContexts) {
    for (LONG i = 0; i < 31; ++i)
        service.gateways.push_back({u"m" + std::u16string(1, char16_t(u'a' + i % 26)), u"G", i});
    DWORD count = 0;
    EXPECT_EQ(DiscoverGateways(&count), S_OK);
    EXPECT_TRUE(bwtest::has_message_containing("[gVectGatewayIDs.size] 31 > 30 [IspCtxsCount]"));
    EXPECT_EQ(pIspCtxs[29].p.GatewayID, 29);
}

TEST_F(Gateways, AFailedListReleasesTheNetworkManager) {
    service.result["GetNetworkInfoList"] = static_cast<HRESULT>(0x800706BA);
    DWORD count = 0;
    EXPECT_EQ(DiscoverGateways(&count), static_cast<HRESULT>(0x800706BA));
    EXPECT_FALSE(g_pINetworkManager);
    EXPECT_FALSE(AllTallyerInterfacesBound());
    EXPECT_EQ(DiscoverGateways(&count), E_FAIL);
}

TEST_F(Gateways, AFaultInTheListReadIsReportedByTheEntryWithItsCode) {
    service.gateways = {{u"aa", u"A", 3}};
    service.faults["GetNetworkInfoList"] = EXCEPTION_ACCESS_VIOLATION;
    DWORD count = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(DiscoverGateways(&count), E_FAIL);
    const std::string out = testing::internal::GetCapturedStdout();
    service.faults.clear();
    EXPECT_NE(out.find("DiscoverGateways: EXCEPTION 0xc0000005\n"), std::string::npos) << out;
    EXPECT_TRUE(bwtest::has_message("<ERROR>:DiscoverGateways: EXCEPTION 0xc0000005"));
    EXPECT_FALSE(bwtest::has_message_containing("GetGatewayIDs: EXCEPTION"));
    EXPECT_FALSE(bwtest::has_message_containing("DiscoverGateways: EXCEPTION ..."));
    EXPECT_EQ(count, 7u);
    // The network manager stays bound: the next discovery uses it.
    EXPECT_TRUE(g_pINetworkManager);
    EXPECT_EQ(DiscoverGateways(&count), S_OK);
    EXPECT_EQ(pIspCtxs[0].p.GatewayID, 3);
}

TEST_F(Gateways, AMatchingCacheRestoresTheRawInitialLimit) {
    // The service still holds the 20 mbps this program set; the cache keeps the 100 before.
    winplat::test::reg_set_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"PowerSaver", 0);
    CBWSettingMemo m;
    m.initial = 100000000;
    m.rate = 20.0;
    m.SaveToRegistry(u"aa");
    service.gateways = {{u"aa", u"A", 1, u"", 1000000, 20000000}};
    DWORD count = 0;
    EXPECT_EQ(DiscoverGateways(&count), S_OK);
    EXPECT_EQ(pIspCtxs[0].p.DownloadBW_Initial_RAW, 100000000u);
    EXPECT_TRUE(pIspCtxs[0].p.BWSCacheApplied);
    EXPECT_EQ(pIspCtxs[0].p.DownloadBW, 20.0);
    EXPECT_TRUE(bwtest::has_message_containing("GOT BWS Cache: MATCHED DLBW="));
    // In the new gaming mode a taken cache value restarts the set-up.
    pIspCtxs[0].Reset(0, true);
    gNewGamingMode = true;
    EXPECT_EQ(DiscoverGateways(&count), E_CHANGED_STATE);
    // A latched value survives that restart's restore: it is taken without one.
    pIspCtxs[0].Reset(0, true);
    winplat::test::reg_set_string(HKEY_LOCAL_MACHINE, kBandkeepKey, u"aa_S",
                                  u"100000000\t20.000000\tL");
    EXPECT_EQ(DiscoverGateways(&count), S_OK);
    EXPECT_TRUE(pIspCtxs[0].p.BWSCacheApplied);
    EXPECT_EQ(pIspCtxs[0].p.DownloadBW_Initial_RAW, 100000000u);
}

} // namespace
