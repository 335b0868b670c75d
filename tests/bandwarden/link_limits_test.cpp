// The limit moves that are not a probe round's result: back to the initial limits, to the
// speed test's inflection point and up to the recovery value, against the stand-in service.
#include "bandwarden/globals.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/link_limits.h"
#include "bandwarden/logger.h"
#include "bandwarden/service_client.h"
#include "bandwarden/settings.h"

#include "bound_service.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

class LinkLimits : public bwtest::BoundService {
protected:
    void SetUp() override {
        winplat::test::reg_clear();
        BoundService::SetUp();
        for (DWORD i = 0; i < IspCtxsCount; ++i)
            pIspCtxs[i].Reset(i, true);
        saved_dl = gDefaultDLBW;
        saved_ul = gDefaultULBW;
        saved_growth = gAllowUpperLimitGrowth;
        gDefaultDLBW = 1500000000ull;
        gDefaultULBW = 1500000000ull;
        g_INVALID_DLBW_BPS = gDefaultDLBW;
        service.clear_record();
    }
    void TearDown() override {
        gDefaultDLBW = saved_dl;
        gDefaultULBW = saved_ul;
        gAllowUpperLimitGrowth = saved_growth;
        for (DWORD i = 0; i < IspCtxsCount; ++i)
            pIspCtxs[i].Reset(i, true);
        BoundService::TearDown();
    }

    // A bound link at 50/10 mbps whose service limits were 80/20 mbps at discovery.
    IspCtx& bound(DWORD slot, const char16_t* mac) {
        IspCtx& c = pIspCtxs[slot];
        c.p.GatewayID = static_cast<LONG>(slot) + 1;
        c.GatewayMAC = mac;
        c.p.DownloadBW = c.p.DownloadRecoveryBW = 50.0;
        c.p.UploadBW = 10.0;
        c.p.DownloadBW_Initial_RAW = 80000000;
        c.p.UploadBW_Initial_RAW = 20000000;
        return c;
    }

    std::vector<bwtest::limit_call> limits_for(const std::u16string& mac) {
        std::vector<bwtest::limit_call> out;
        for (auto& l : service.limit_calls())
            if (l.mac == mac)
                out.push_back(l);
        return out;
    }

    ULONGLONG saved_dl = 0, saved_ul = 0;
    DWORD saved_growth = 1;
};

TEST_F(LinkLimits, RestoreAllSkipsFreeMismatchedAndKeptLatchedLinks) {
    // Slot 0 free, 1 mismatched, 2 latched, 3 from its raw values, 4 with the invalid marker.
    pIspCtxs[0].p.LatchBWExpiryTick = 99;
    IspCtx& mismatched = bound(1, u"m1");
    mismatched.p.bw_down_MISMATCH = 1;
    IspCtx& latched = bound(2, u"m2");
    latched.BWSettingMemo.marker = u"L";
    latched.BWSettingMemo.rate = 40;
    latched.p.LatchBWExpiryTick = 5;
    IspCtx& raw = bound(3, u"m3");
    raw.BWSettingMemo.rate = 40;
    raw.BWSettingMemo.marker = u"L2";
    IspCtx& marker = bound(4, u"m4");
    marker.p.DownloadBW_Initial_RAW = gDefaultDLBW;
    for (const char16_t* mac : {u"m2", u"m3", u"m4"})
        winplat::test::reg_set_string(HKEY_LOCAL_MACHINE, kBandkeepKey, std::u16string(mac) + u"_S",
                                      u"memo");

    RestoreInitialNetworkLimitsAllISP(true);

    EXPECT_EQ(pIspCtxs[0].p.LatchBWExpiryTick, 0u);
    EXPECT_EQ(latched.p.LatchBWExpiryTick, 0u);
    EXPECT_TRUE(limits_for(u"m1").empty());
    EXPECT_TRUE(bwtest::has_message(
        "<ERROR>:RestoreInitialNetworkLimitsAllISP(isp=1, G=2) - "
        "[NEW-GAMING-MODE][bw_down_MISMATCH=true] SKIP THIS ISP [dlbw=50, raw=80000000]"));
    // The latched link keeps limit, memo and memo value.
    EXPECT_TRUE(limits_for(u"m2").empty());
    EXPECT_EQ(latched.BWSettingMemo.rate, 40);
    EXPECT_TRUE(winplat::test::reg_get_string(HKEY_LOCAL_MACHINE, kBandkeepKey, u"m2_S"));
    // The raw link gets its discovery limits back, upload first.
    auto r = limits_for(u"m3");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].upload_bps, 20000000);
    EXPECT_EQ(r[0].download_bps, 80000000);
    EXPECT_EQ(raw.BWSettingMemo.initial, 80000000u);
    EXPECT_EQ(raw.BWSettingMemo.rate, 0);
    EXPECT_TRUE(raw.BWSettingMemo.marker.empty());
    EXPECT_FALSE(winplat::test::reg_get_string(HKEY_LOCAL_MACHINE, kBandkeepKey, u"m3_S"));
    // The invalid marker restores from the defaults.
    auto d = limits_for(u"m4");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].download_bps, static_cast<LONGLONG>(gDefaultDLBW));
    EXPECT_EQ(marker.BWSettingMemo.initial, gDefaultDLBW);
    EXPECT_FALSE(winplat::test::reg_get_string(HKEY_LOCAL_MACHINE, kBandkeepKey, u"m4_S"));
    EXPECT_TRUE(bwtest::has_message_containing(
        "[G 5, ap 50.00/50.00, v 0] RestoreInitialNetworkLimitsAllISP --> "
        "RestoreInitialNetworkLimitsFromDefault()"));

    // Without keepLatched the latched link is restored too.
    RestoreInitialNetworkLimitsAllISP(false);
    EXPECT_EQ(limits_for(u"m2").size(), 1u);
    EXPECT_FALSE(winplat::test::reg_get_string(HKEY_LOCAL_MACHINE, kBandkeepKey, u"m2_S"));
    EXPECT_TRUE(latched.BWSettingMemo.marker.empty());
}

TEST_F(LinkLimits, RestoreAllGoesOnAfterAFailingLink) {
    bound(0, u"a");
    bound(1, u"b");
    service.result["SetNetworkLimits"] = E_FAIL;
    RestoreInitialNetworkLimitsAllISP(false);
    auto calls = service.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetNetworkLimits"), 2);
}

TEST_F(LinkLimits, DownloadsAtTheBoundAreRefusedUploadsPassUnchecked) {
    IspCtx& ctx = bound(0, u"lim");
    ctx.GatewayName = u"Home";
    EXPECT_EQ(SetNetworkLimits(ctx, 2000000000, 1500000000), E_INVALIDARG);
    EXPECT_TRUE(limits_for(u"lim").empty());
    EXPECT_TRUE(bwtest::has_message(
        "<ERROR>:[G 1, ap 50 / 50, v 0] SetNetworkLimits(): INVALID: down=1500 mbps"));
    EXPECT_EQ(SetNetworkLimits(ctx, 2000000000, 1499999999), S_OK);
    auto l = limits_for(u"lim");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].upload_bps, 2000000000);
    EXPECT_EQ(l[0].download_bps, 1499999999);
    EXPECT_EQ(ctx.p.LastSetDownloadBW_RAW, 1499999999u);
    EXPECT_EQ(ctx.p.DownloadBW, 50.0); // the callers move the current limit
    EXPECT_TRUE(bwtest::has_message("<DEBUG>:[G 1] SetNetworkLimits_internal(): down=1500.00 mbps, "
                                    "up=2000.00 mbps, hr=0x00000000, GATEWAY-MAC=lim [Name='Home'] "
                                    "<================"));
}

TEST_F(LinkLimits, ARawRestoreWithoutRawValuesCallsNothing) {
    IspCtx& ctx = bound(0, u"zero");
    ctx.p.UploadBW_Initial_RAW = 0;
    EXPECT_EQ(RestoreInitialNetworkLimitsFromRaw(ctx), E_FAIL);
    EXPECT_TRUE(limits_for(u"zero").empty());
    EXPECT_TRUE(bwtest::has_message("<ERROR>:RestoreInitialNetworkLimitsFromRaw: FAILED/SKIPPING "
                                    "ISP duo raw down/up being zero. gateway=1"));
}

// A limit call the service refuses or faults in: the operation's own line with the values it
// was setting, its result, and the last-set fields as they were.
struct failed_limit_case {
    const char* what;
    HRESULT (*call)(IspCtx&);
    bool fault;
    HRESULT result;
    const char* line;
};

HRESULT set_limits(IspCtx& c) {
    return SetNetworkLimits(c, 10000000, 30000000);
}

TEST_F(LinkLimits, RefusedAndFaultedLimitCallsAreReportedWithTheirValues) {
    const failed_limit_case cases[] = {
        {"set", set_limits, false, E_ACCESSDENIED,
         "<ERROR>:SetNetworkLimits_internal(): _EXCEPTION_ : down=30 mbps, hr=0x80070005, "
         "gateway=1, MAC=failName=Home"},
        {"set", set_limits, true, E_FAIL, "<DEBUG>:SetNetworkLimits: EXCEPTION - 3221225477"},
        {"raw", RestoreInitialNetworkLimitsFromRaw, false, E_ACCESSDENIED,
         "<ERROR>:RestoreInitialNetworkLimitsFromRaw: _EXCEPTION_ : raw down=80000000, "
         "hr=0x80070005, gateway=1"},
        {"raw", RestoreInitialNetworkLimitsFromRaw, true, E_FAIL,
         "<DEBUG>:RestoreInitialNetworkLimitsFromRaw: EXCEPTION - 3221225477"},
        {"default", RestoreInitialNetworkLimitsFromDefault, false, E_ACCESSDENIED,
         "<ERROR>:RestoreInitialNetworkLimitsFromDefault(): _EXCEPTION_ : down=1500000000, "
         "hr=0x80070005, gateway=1"},
        {"default", RestoreInitialNetworkLimitsFromDefault, true, E_FAIL,
         "<DEBUG>:RestoreInitialNetworkLimitsFromDefault: EXCEPTION - 3221225477"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << (c.fault ? " fault" : " refused"));
        winplat::ext_test::trace_clear();
        service.result.clear();
        service.faults.clear();
        if (c.fault)
            service.faults["SetNetworkLimits"] = EXCEPTION_ACCESS_VIOLATION;
        else
            service.result["SetNetworkLimits"] = E_ACCESSDENIED;
        IspCtx& ctx = bound(0, u"fail");
        ctx.GatewayName = u"Home";
        ctx.p.LastSetDownloadBW_RAW = 7000000;
        ctx.p.LastSetDownloadBW = 7.0;
        ctx.p.LastSetUploadBW = 3.0;
        EXPECT_EQ(c.call(ctx), c.result);
        EXPECT_TRUE(bwtest::has_message(c.line));
        EXPECT_EQ(ctx.p.LastSetDownloadBW_RAW, 7000000u);
        EXPECT_EQ(ctx.p.LastSetDownloadBW, 7.0);
        EXPECT_EQ(ctx.p.LastSetUploadBW, 3.0);
        // Only the default restore shows its target before the service has taken it.
        EXPECT_EQ(ctx.p.DownloadBW, std::string(c.what) == "default" ? 1500.0 : 50.0);
    }
    service.faults.clear();
}

struct inflection_case {
    LONG inflection;
    double speedtest;
    BYTE rxCBWMM;
    double recovery;
    bool set;
    const char* line;
};

TEST_F(LinkLimits, InflectionPointIsSetOnlyWhenItIsCloseEnoughToTheSpeedTest) {
    const inflection_case cases[] = {
        {40, 50.0, 0, 50.0, true,
         "Successfully SET TALLYER DLBW TO INFLECTION POINT - 40, pct 0.8"},
        {14, 50.0, 0, 50.0, false, nullptr},
        {40, 13.0, 0, 50.0, false, nullptr},
        {40, 40.0, 0, 50.0, false, nullptr},
        {40, 50.0, 1, 50.0, false, nullptr},
        {30, 60.0, 0, 50.0, false, "ABORT SETTING BW TO INFLECTION POINT 30, mbps, pct 0.5 < 0.6"},
        {40, 50.0, 0, 40.0, false, nullptr},
    };
    gAllowUpperLimitGrowth = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inflection << " / " << c.speedtest);
        winplat::ext_test::trace_clear();
        service.clear_record();
        IspCtx& ctx = bound(0, u"ip");
        ctx.p.InflectionPointMbps = c.inflection;
        ctx.p.SpeedtestMbps = c.speedtest;
        ctx.p.rxCBWMM = c.rxCBWMM;
        ctx.p.DownloadRecoveryBW = c.recovery;
        SetDLBWToInflectionPoint(ctx);
        auto l = limits_for(u"ip");
        if (c.set) {
            ASSERT_EQ(l.size(), 1u);
            EXPECT_EQ(l[0].upload_bps, 10000000);
            EXPECT_EQ(l[0].download_bps, 40000000);
            EXPECT_EQ(ctx.p.DownloadBW, 40.0);
            EXPECT_EQ(ctx.p.DownloadRecoveryBW, 40.0);
            EXPECT_EQ(ctx.p.floor, 32.0);
            EXPECT_EQ(ctx.p.UpperLimitBW, 40.0);
        } else {
            EXPECT_TRUE(l.empty());
            EXPECT_EQ(ctx.p.DownloadBW, 50.0);
        }
        if (c.line)
            EXPECT_TRUE(bwtest::has_message_containing(c.line));
        else
            EXPECT_FALSE(bwtest::has_message_containing("INFLECTION POINT"));
    }
}

TEST_F(LinkLimits, AFailedInflectionCallKeepsTheNewFieldsAndTheFloorHasItsHardBound) {
    gAllowUpperLimitGrowth = 1;
    IspCtx& ctx = bound(0, u"ip");
    ctx.p.InflectionPointMbps = 25;
    ctx.p.SpeedtestMbps = 30.0;
    service.result["SetNetworkLimits"] = static_cast<HRESULT>(0x80070057);
    SetDLBWToInflectionPoint(ctx);
    EXPECT_EQ(ctx.p.DownloadBW, 25.0);
    EXPECT_EQ(ctx.p.floor, gHARD_FLOOR_MBPS > 20.0 ? gHARD_FLOOR_MBPS : 20.0);
    EXPECT_EQ(ctx.p.UpperLimitBW, 1500.0);
    EXPECT_TRUE(bwtest::has_message_containing(
        "[G 1] FAILED TO FORCE TALLYER DLBW TO INFLECTION POINT, hr=-2147024809, 25 mbps"));
}

struct recovery_case {
    double current, recovery, ceiling;
    HRESULT result;
    double limit;
    const char* line;
};

TEST_F(LinkLimits, RecoveryGoesUpToTheRecoveryValueUnderTheCeiling) {
    const recovery_case cases[] = {
        {30, 60, 0, S_OK, 60, nullptr},
        {30, 60, 45, S_OK, 45, "override DownloadRecoveryBW 60 with (lower) CBC_CeilingBW 45"},
        {30, 40, 45, S_OK, 40, "USE DownloadRecoveryBW 40 <= CBC_CeilingBW 45"},
        {60, 60, 0, E_ABORT, 60, nullptr},
        {50, 60, 40, E_ABORT, 50, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.current << " " << c.recovery << " " << c.ceiling);
        winplat::ext_test::trace_clear();
        service.clear_record();
        IspCtx& ctx = bound(0, u"cbc");
        ctx.GatewayName = u"Home";
        ctx.p.DownloadBW = c.current;
        ctx.p.DownloadRecoveryBW = c.recovery;
        ctx.p.CBC_CeilingBW = c.ceiling;
        EXPECT_EQ(RestoreBWToRecoveryValue_CBC(ctx), c.result);
        EXPECT_EQ(ctx.p.DownloadBW, c.limit);
        auto l = limits_for(u"cbc");
        const bool event = bwtest::has_message_containing("ETW/CBCRestoreUpEvent(): Home,cbc,");
        if (c.result == S_OK) {
            ASSERT_EQ(l.size(), 1u);
            EXPECT_EQ(l[0].download_bps, static_cast<LONGLONG>(c.limit * 1000000));
            EXPECT_TRUE(event);
        } else {
            EXPECT_TRUE(l.empty());
            EXPECT_FALSE(event);
        }
        if (c.line) {
            EXPECT_TRUE(bwtest::has_message_containing(c.line));
        }
    }
}

TEST_F(LinkLimits, ARefusedRecoveryKeepsTheNewLimitAndHasSentItsEvent) {
    IspCtx& ctx = bound(0, u"cbc");
    ctx.GatewayName = u"Work";
    ctx.p.DownloadBW = 30;
    ctx.p.DownloadRecoveryBW = 60;
    service.result["SetNetworkLimits"] = E_FAIL;
    EXPECT_EQ(RestoreBWToRecoveryValue_CBC(ctx), E_FAIL);
    EXPECT_EQ(ctx.p.DownloadBW, 60);
    EXPECT_TRUE(
        bwtest::has_message_containing("ETW/CBCRestoreUpEvent(): Work,cbc,10000000,60000000"));
    EXPECT_TRUE(bwtest::has_message(
        "<ERROR>:RestoreBWToRecoveryValue_CBC() - SetNetworkLimits() FAILED, hr=-2147467259"));
}

TEST_F(LinkLimits, TestModeTakesTheAdapterRateAsTheServiceRate) {
    IspCtx& ctx = bound(0, u"tm");
    ctx.p.mbps_PDH = 12.0;
    ctx.p.mbps_MMA = 6.0;
    ctx.p.mbps_last = 4.0;
    ForceTestModeMbps(ctx);
    EXPECT_EQ(ctx.p.mbps, 12.0);
    EXPECT_EQ(ctx.p.TallyerProcessDomainMbps, 12.0);
    EXPECT_EQ(ctx.p.mbps_MMA_last, 6.0);
    EXPECT_EQ(ctx.p.mbps_MMA, 8.0);
    EXPECT_EQ(ctx.p.TallyerMbpsMax, 12.0);
    EXPECT_TRUE(bwtest::has_message_containing(
        "][ap 50.00, G 1, v 0] TEST-MODE: FORCE Tallyer mbps = 12.00 [mbps_last=4.00] "
        "[mbps_MMA=8.00] [mbps_MMA_last=6.00]\n\n"));
}

TEST_F(LinkLimits, ANewGamingModeLimitIsRecordedWithAtLeastTheHardFloor) {
    const bool saved_auto = gAutoBandwidth;
    gAutoBandwidth = false;
    IspCtx& ctx = bound(0, u"ngm");
    ctx.p.DownloadBW = 50.0;
    EXPECT_EQ(SetDLBWForNewGamingMode(ctx, 20.0), S_OK);
    auto l = limits_for(u"ngm");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].download_bps, 20000000);
    EXPECT_EQ(l[0].upload_bps, 10000000);
    EXPECT_EQ(ctx.p.DownloadBW, gHARD_FLOOR_MBPS / 0.8);
    EXPECT_EQ(ctx.p.DownloadRecoveryBW, gHARD_FLOOR_MBPS / 0.8);
    EXPECT_EQ(ctx.p.NumberOfAutoBWSets, 1u);
    EXPECT_TRUE(ctx.p.dlbwIsValid);
    // The history records the set (a full update, not an RTT-only one).
    EXPECT_TRUE(bwtest::has_message_containing("CNetworkHistorySingleton::UpdateForABWSetOrRTT:"));
    // The same limit again changes nothing.
    service.clear_record();
    EXPECT_EQ(SetDLBWForNewGamingMode(ctx, ctx.p.DownloadBW), S_OK);
    EXPECT_TRUE(limits_for(u"ngm").empty());
    gAutoBandwidth = saved_auto;
}

} // namespace
