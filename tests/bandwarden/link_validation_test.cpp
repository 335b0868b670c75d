// The round's check of the service's gateway list and download limits, the check before a
// limit change, and the raw limit call, against the stand-in network service.
#include "bandwarden/gateways.h"
#include "bandwarden/globals.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/link_limits.h"
#include "bandwarden/link_validation.h"
#include "bandwarden/settings.h"

#include "bound_service.h"

#include <gtest/gtest.h>

namespace {

using bwtest::brisant_service;

class LinkValidation : public bwtest::BoundService {
protected:
    void SetUp() override {
        winplat::test::reg_clear();
        BoundService::SetUp();
        saved_speedtestless = gEnableSpeedtestLESSOperation;
        prepare();
    }
    // Two gateways as discovery left them: ids 1 and 2, limits set by this program.
    void prepare() {
        for (DWORD i = 0; i < IspCtxsCount; ++i)
            pIspCtxs[i].Reset(i, true);
        winplat::ext_test::trace_clear();
        gEnableSpeedtestLESSOperation = true;
        service.result.clear();
        service.info_override.clear();
        service.gateways = {{u"aa-aa-aa-aa-aa-01", u"A", 1, u"", 10000000, 50000000},
                            {u"aa-aa-aa-aa-aa-02", u"B", 2, u"", 10000000, 80000000}};
        gTallyerGatewaysFingerprint = "Gateways: 1 2";
        gNumValidGatewayIDs = 2;
        bind(0, 1, u"aa-aa-aa-aa-aa-01", 50000000);
        bind(1, 2, u"aa-aa-aa-aa-aa-02", 80000000);
    }
    void TearDown() override {
        gEnableSpeedtestLESSOperation = saved_speedtestless;
        for (DWORD i = 0; i < IspCtxsCount; ++i)
            pIspCtxs[i].Reset(i, true);
        BoundService::TearDown();
    }
    static void bind(DWORD slot, LONG id, const std::u16string& mac, ULONGLONG last_set) {
        pIspCtxs[slot].p.GatewayID = id;
        pIspCtxs[slot].GatewayMAC = mac;
        pIspCtxs[slot].p.LastSetDownloadBW_RAW = last_set;
    }
    HRESULT full() {
        return ValidateDLBWForISPsInternal(g_pINetworkManager, pIspCtxs, IspCtxsCount, true);
    }
    bool saved_speedtestless = true;
};

TEST_F(LinkValidation, AgreeingListPassesAndMarksLimitsValid) {
    EXPECT_EQ(full(), S_OK);
    EXPECT_EQ(pIspCtxs[0].p.dlbwIsValid, 1);
    EXPECT_EQ(pIspCtxs[1].p.dlbwIsValid, 1);
    EXPECT_TRUE(bwtest::has_message_containing("Gateway Fingerprint =MATCH=: now [Gateways: 1 2]"));
}

TEST_F(LinkValidation, DownloadLimitsAreComparedWithTheLastOneSet) {
    struct limit_case {
        const char* name;
        LONGLONG service_bps;
        ULONGLONG last_set;
        HRESULT result;
        BYTE valid;
    } cases[] = {
        {"equal", 50000000, 50000000, S_OK, 1},
        {"changed behind our back", 40000000, 50000000, E_FAIL, 1},
        {"none at the service counts as the default", -1, gDefaultDLBW, S_OK, 0},
        {"at the default", static_cast<LONGLONG>(gDefaultDLBW), gDefaultDLBW, S_OK, 0},
        {"above the default", static_cast<LONGLONG>(gDefaultDLBW) + 1, gDefaultDLBW, S_OK, 0},
        {"none, but a limit was set", -1, 50000000, E_FAIL, 0},
    };
    for (const auto& c : cases) {
        prepare();
        service.gateways[0].download_bps = c.service_bps;
        pIspCtxs[0].p.LastSetDownloadBW_RAW = c.last_set;
        EXPECT_EQ(ValidateDLBWForISPsInternal(g_pINetworkManager, pIspCtxs, 1, false), c.result)
            << c.name;
        EXPECT_EQ(pIspCtxs[0].p.dlbwIsValid, c.valid) << c.name;
        EXPECT_EQ(pIspCtxs[0].p.bw_down_MISMATCH, c.result < 0 ? 1 : 0) << c.name;
    }
}

TEST_F(LinkValidation, OnlyTheFirstBoundLinkOfAnIdWithALimitIsChecked) {
    // A link that never set a limit is neither compared nor follows a MAC change.
    pIspCtxs[0].p.LastSetDownloadBW_RAW = 0;
    service.gateways[0].mac = u"aa-aa-aa-aa-aa-99";
    service.gateways[0].download_bps = 1;
    // A second link with id 2 further on is never looked at.
    bind(5, 2, u"bb", 12345);
    EXPECT_EQ(full(), S_OK);
    EXPECT_EQ(pIspCtxs[0].GatewayMAC, u"aa-aa-aa-aa-aa-01");
    EXPECT_EQ(pIspCtxs[5].p.bw_down_MISMATCH, 0);
    EXPECT_EQ(pIspCtxs[5].GatewayMAC, u"bb");
}

TEST_F(LinkValidation, AChangedMacIsFollowedAndReportedOnce) {
    service.gateways[1].mac = u"aa-aa-aa-aa-aa-22";
    EXPECT_EQ(full(), S_OK);
    EXPECT_EQ(pIspCtxs[1].GatewayMAC, u"aa-aa-aa-aa-aa-22");
    EXPECT_EQ(pIspCtxs[1].PendingOldGatewayMAC, u"aa-aa-aa-aa-aa-02");
    EXPECT_EQ(pIspCtxs[1].PendingNewGatewayMAC, u"aa-aa-aa-aa-aa-22");
    EXPECT_EQ(
        bwtest::count_messages_containing("gatewayMAC aa-aa-aa-aa-aa-22 != aa-aa-aa-aa-aa-02"), 1);
    EXPECT_TRUE(bwtest::has_message("<ERROR>:ValidateDLBWForISPsInternal: [gAbort=0][i=1], [isp=1] "
                                    "[G 2] gatewayMAC aa-aa-aa-aa-aa-22 != aa-aa-aa-aa-aa-02"));
    // The next round sees the link's own MAC again: nothing more is written, the pair empties.
    EXPECT_EQ(full(), S_OK);
    EXPECT_EQ(bwtest::count_messages_containing("gatewayMAC aa-aa-aa-aa-aa-22"), 1);
    EXPECT_TRUE(pIspCtxs[1].PendingOldGatewayMAC.empty());
    EXPECT_TRUE(pIspCtxs[1].PendingNewGatewayMAC.empty());
}

TEST_F(LinkValidation, TheFullCheckComparesTheWholeList) {
    struct list_case {
        const char* name;
        std::vector<bwtest::gateway> extra;
        bool speedtestless;
        HRESULT result;
        const char* line;
    } cases[] = {
        {"an invalid id at the end keeps the fingerprint",
         {{u"cc", u"C", -1}},
         true,
         S_OK,
         "=MATCH=: now [Gateways: 1 2 -1]"},
        {"a new valid id",
         {{u"cc", u"C", 3, u"", 1, 90000000}},
         true,
         E_FAIL,
         "Valid Gateway counts changed [NumValidGatewayIDs = 3] != [gNumValidGatewayIDs = 2]"},
    };
    for (const auto& c : cases) {
        prepare();
        gEnableSpeedtestLESSOperation = c.speedtestless;
        for (const auto& g : c.extra)
            service.gateways.push_back(g);
        EXPECT_EQ(full(), c.result) << c.name;
        EXPECT_TRUE(bwtest::has_message_containing(c.line)) << c.name;
    }
    EXPECT_TRUE(bwtest::has_message_containing("*MISMATCH*: now [Gateways: 1 2 3] != prev disco"));
}

TEST_F(LinkValidation, NoValidLimitFailsOnlyWithSpeedtestsInUse) {
    for (auto& g : service.gateways)
        g.download_bps = -1;
    for (DWORD i = 0; i < 2; ++i)
        pIspCtxs[i].p.LastSetDownloadBW_RAW = gDefaultDLBW;
    EXPECT_EQ(full(), S_OK);
    gEnableSpeedtestLESSOperation = false;
    EXPECT_EQ(full(), E_FAIL);
    EXPECT_TRUE(bwtest::has_message_containing("Error! No VALID Gateways with VALID DLBW"));
}

TEST_F(LinkValidation, ServiceFaultsAndMistypedArraysFailThePass) {
    service.result["GetNetworkInfoList"] = E_ACCESSDENIED;
    EXPECT_EQ(full(), E_ACCESSDENIED);
    EXPECT_TRUE(
        bwtest::has_message_containing("ValidateDLBWForISPsInternal: EXCEPTION 0x80070005"));
    service.result.clear();
    for (int index : {0, 2, 7}) {
        service.info_override = {{index, brisant_service::numbers(VT_I2, {1, 2})}};
        EXPECT_EQ(full(), E_FAIL) << index;
    }
    EXPECT_TRUE(bwtest::has_message_containing("ValidateDLBWForISPsInternal: EXCEPTION ..."));
    EXPECT_EQ(ValidateDLBWForISPsInternal(nullptr, pIspCtxs, IspCtxsCount, true), E_FAIL);
}

TEST_F(LinkValidation, ARoundRetriesTenTimesThenFails) {
    service.gateways[0].download_bps = 1000000;
    EXPECT_EQ(ValidateDLBWForISPs(), E_FAIL);
    EXPECT_EQ(bwtest::count_messages_containing("previous ValidateDLBWForISPsInternal FAILED"), 9);
    int lists = 0;
    for (const auto& c : service.calls())
        lists += c == "GetNetworkInfoList";
    EXPECT_EQ(lists, 10);
    // Agreeing again: the first attempt passes.
    service.gateways[0].download_bps = 50000000;
    EXPECT_EQ(ValidateDLBWForISPs(), S_OK);
}

TEST_F(LinkValidation, ALimitIsNotSetOverOneSomebodyElseChanged) {
    service.gateways[0].download_bps = 60000000;
    EXPECT_EQ(SetNetworkLimits_internal(pIspCtxs[0], 10000000, 30000000), E_UNEXPECTED);
    EXPECT_TRUE(service.limit_calls().empty());
    EXPECT_TRUE(bwtest::has_message_containing(
        "SetNetworkLimits_internal(): *FAILED* due to ValidateDLBWForISPsInternal() - 0x80004005"));
    service.gateways[0].download_bps = 50000000;
    EXPECT_EQ(SetNetworkLimits_internal(pIspCtxs[0], 10000000, 30000000), S_OK);
    ASSERT_EQ(service.limit_calls().size(), 1u);
    EXPECT_EQ(pIspCtxs[0].p.LastSetDownloadBW_RAW, 30000000u);
}

TEST_F(LinkValidation, RawLimitsPassTheValuesUnchanged) {
    EXPECT_EQ(SetGatewayLimitsRaw(u"aa-aa-aa-aa-aa-01", -1, 123), S_OK);
    ASSERT_EQ(service.limit_calls().size(), 1u);
    EXPECT_EQ(service.limit_calls()[0].upload_bps, -1);
    EXPECT_EQ(service.limit_calls()[0].download_bps, 123);
    service.result["SetNetworkLimits"] = E_ACCESSDENIED;
    EXPECT_EQ(SetGatewayLimitsRaw(u"aa-aa-aa-aa-aa-01", 1, 2), E_FAIL);
}

} // namespace
