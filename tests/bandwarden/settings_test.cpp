// Registry settings, the registry helpers and the memos, against the layer's registry.
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/memos.h"
#include "bandwarden/netstart.h"
#include "bandwarden/registry.h"
#include "bandwarden/settings.h"
#include "bandwarden/utils.h"

#include "bw_test_util.h"

#include <ext_test.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <winplat_test.h>

#include <algorithm>
#include <optional>

namespace {

// Stores values in the test registry, runs a load, refresh or save function, and checks the
// globals, the stored text and the captured log lines that result. The settings live in
// process-wide globals, so the Settings fixture clears the registry, puts the globals back and
// empties the log before each test. InitOtherRegistry makes the first pass and
// RefreshOtherRegistry later ones; a test that wants a second first pass must reset by hand. Memos
// adds the home key before its tests save anything.
std::u16string bw_test_number(int v) {
    std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

using winplat::test::reg_get_dword;
using winplat::test::reg_get_string;
using winplat::test::reg_set_dword;
using winplat::test::reg_set_string;

// InitOtherRegistry writes its results into these globals, so without this a value read in one
// test would pass for the default in the next.
void reset_settings() {
    gEnableSpeedtestLESSOperation = true;
    gSpeedtestValidationEnable = 1;
    gSpeedtestLowThresholdMbps = 14;
    gSpeedtestCongThreshold = 1;
    gSpeedtestCATNCATThreshold = 10;
    gHARD_FLOOR_MBPS = 24.0;
    gRESERVATION_FACTOR_MBPS = 5;
    gDBWM_RECOVERY_MBPS = 1;
    gDownloadFloorFactor = 0.8;
    gAllowUpperLimitGrowth = 1;
    gJumpToFloorThresholdPercentage = 0.9;
    gIdleTimeRecoveryThresholdSecs = 60;
    g_IgnoreVPN = false;
    g_RespectGlobalIdleEvent = true;
    gRegDebugLevel = 4;
    gScheduledBWResetTicks = 3600000;
    gEnableAudioMonitor = true;
    gSETRTAudioAppsAsP1 = true;
    gDynamicBandwidthMode = 0;
    gAutoBandwidth = true;
    gNewGamingMode = false;
    gICMP_CThreshold = 3;
    gICMP_UThreshold = 3;
    gICMP_CThreshold_MS = 8;
    g_ICMMode = 0;
    g_NRMode = 0;
    // InitOtherRegistry leaves this false, so it must be raised again for the next test to see
    // first-pass behaviour.
    gFirstRegistryPass = true;
    gDefaultDLBW = gDefaultULBW = 1500000000ull;
}

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        winplat::test::reg_clear();
        reset_settings();
        if (!g_pLogger)
            start_logger("aperture");
        bwtest::enable_log_capture();
        // Comes last, so that lines logged while the logger starts cannot satisfy a check or break
        // one that expects silence.
        winplat::ext_test::trace_clear();
    }
    // Settings come from two keys: bk stores under kBandkeepKey, cfg under kServiceCfgKey.
    // RTAudioMode exists under both, so the choice of helper matters.
    void bk(const char16_t* name, DWORD v) {
        reg_set_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, name, v);
    }
    void cfg(const char16_t* name, DWORD v) {
        reg_set_dword(HKEY_LOCAL_MACHINE, kServiceCfgKey, name, v);
    }
    bool logged(const std::string& m) { return bwtest::has_message("<DEBUG>:" + m); }
};

TEST_F(Settings, NothingStoredKeepsDefaultsAndClearsTheDebugLevel) {
    InitOtherRegistry();
    EXPECT_TRUE(logged("InitOtherRegistry: gFEATURE_NewBrisantGameModes = 1 !!!!!"));
    EXPECT_TRUE(logged("InitOtherRegistry: DEFAULT gEnableSpeedtestLESSOperation = 1"));
    EXPECT_TRUE(logged("InitOtherRegistry: DEFAULT gHARD_FLOOR_MBPS = 24"));
    EXPECT_TRUE(logged("InitOtherRegistry: DEFAULT gDownloadFloorFactor = 0.8"));
    EXPECT_TRUE(logged("InitOtherRegistry: gAutoDisableThreshold_MBPS DISABLED"));
    EXPECT_TRUE(logged("InitOtherRegistry: DEFAULT g_RespectGlobalIdleEvent = 1"));
    EXPECT_TRUE(logged("InitOtherRegistry: CLEAR gRegDebugLevel = 0"));
    EXPECT_TRUE(logged("InitOtherRegistry: DEFAULT gScheduledBWResetTicks = 3600000"));
    EXPECT_TRUE(logged("InitOtherRegistry: [INIT] [NEW-GAMING-MODE] DEFAULT DBM = 0"));
    // g_IgnoreVPN differs from its neighbours: with nothing stored it reports neither a default
    // nor a set value.
    EXPECT_FALSE(bwtest::has_message_containing("DEFAULT g_IgnoreVPN"));
    EXPECT_FALSE(bwtest::has_message_containing("SET g_IgnoreVPN"));
    EXPECT_EQ(gRegDebugLevel, 0u);
    EXPECT_EQ(gDownloadFloorFactor, 0.8);
    EXPECT_FALSE(gFirstRegistryPass);
}

struct accept_case {
    const char16_t* value;
    DWORD stored;
    const char* line;
};

// GoogleTest finds this by argument-dependent lookup and prints a row with it, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const accept_case& c, std::ostream* os) {
    for (const char16_t* p = c.value; *p; ++p)
        *os << static_cast<char>(*p);
    *os << " = " << c.stored;
}

class SettingsAcceptance : public Settings, public ::testing::WithParamInterface<accept_case> {};

TEST_P(SettingsAcceptance, ReportsWhatItDidWithTheValue) {
    bk(GetParam().value, GetParam().stored);
    InitOtherRegistry();
    EXPECT_TRUE(logged(GetParam().line)) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsAcceptance,
    ::testing::Values(
        accept_case{u"FloorPercentage", 0, "InitOtherRegistry: DEFAULT gDownloadFloorFactor = 0.8"},
        accept_case{u"FloorPercentage", 101,
                    "InitOtherRegistry: DEFAULT gDownloadFloorFactor = 0.8"},
        accept_case{
            u"FloorPercentage", 100,
            "InitOtherRegistry: SET gDownloadFloorFactor = 1 from registry [FloorPercentage "
            "= 100]"},
        accept_case{u"FloorPercentage", 1,
                    "InitOtherRegistry: SET gDownloadFloorFactor = 0.01 from registry "
                    "[FloorPercentage = 1]"},
        accept_case{
            u"SpeedtestVALIDATIONENABLE", 0,
            "InitOtherRegistry: [IGNORE BAD REG VALUE] DEFAULT gSpeedtestValidationEnable = 1"},
        accept_case{
            u"SpeedtestLOWThresholdMBPS", 0,
            "InitOtherRegistry: [IGNORE BAD REG VALUE] DEFAULT gSpeedtestLowThresholdMbps = 14"},
        accept_case{u"SpeedtestLOWThresholdMBPS", 20,
                    "InitOtherRegistry: SET gSpeedtestLowThresholdMbps = 20 from registry "
                    "[SpeedtestLOWThresholdMBPS = 20]"},
        accept_case{u"IdleRecoverySecs", 9,
                    "InitOtherRegistry: DEFAULT gIdleTimeRecoveryThresholdSecs = 60"},
        accept_case{u"IdleRecoverySecs", 10,
                    "InitOtherRegistry: SET gIdleTimeRecoveryThresholdSecs = 10"},
        accept_case{u"ProbeCountReportHours", 0,
                    "InitOtherRegistry: DEFAULT gProbeCountReportHours = 24"},
        accept_case{u"AllowGrowUp", 2, "InitOtherRegistry: DEFAULT gAllowUpperLimitGrowth = 1"},
        accept_case{u"AllowGrowUp", 0, "InitOtherRegistry: SET gAllowUpperLimitGrowth = 0"},
        accept_case{u"RespectGlobalIdle", 2, "InitOtherRegistry: SET g_RespectGlobalIdleEvent = 0"},
        accept_case{
            u"HardFloorMbps", 40,
            "InitOtherRegistry: SET gHARD_FLOOR_MBPS = 40 from registry [HardFloorMbps = 40]"},
        accept_case{u"LatchBWExpirationSecs", 59,
                    "InitOtherRegistry: [INIT] read LatchBWExpirationSecs value but BAD VALUE: 59"},
        accept_case{u"LatchBWExpirationSecs", 60,
                    "InitOtherRegistry: [INIT] gScheduledBWResetTicks = 60000"},
        accept_case{u"DebugLevel", 4, "InitOtherRegistry: [INIT] gRegDebugLevel = 4"},
        accept_case{u"DebugLevel", 2, "InitOtherRegistry: SET gRegDebugLevel = 2"}),
    [](const auto& info) {
        // Test names must be unique and hold only letters, digits and underscores, so value and
        // number are joined, as in FloorPercentage_101.
        std::string n;
        for (const char16_t* p = info.param.value; *p; ++p)
            n += static_cast<char>(*p);
        return n + "_" + std::to_string(info.param.stored);
    });

TEST_F(Settings, RecoveryIsClampedToTheReservation) {
    bk(u"DBWMRecoveryMbps", 9);
    InitOtherRegistry();
    EXPECT_EQ(gDBWM_RECOVERY_MBPS, 5u);
    EXPECT_TRUE(logged("InitOtherRegistry: [reg value to high] SET gDBWM_RECOVERY_MBPS = 5 from "
                       "gRESERVATION_FACTOR_MBPS 5]"));
    // The first half left recovery at 5 and the first-pass flag down. The second half needs the
    // defaults and an empty log again.
    winplat::test::reg_clear();
    reset_settings();
    winplat::ext_test::trace_clear();
    // Only the reservation is stored now. The default recovery of 1 is above 0 and is pulled down
    // too, so the limit also covers values that did not come from the registry.
    bk(u"CBWMReservationMbps", 0);
    InitOtherRegistry();
    EXPECT_EQ(gDBWM_RECOVERY_MBPS, 0u);
    EXPECT_TRUE(logged("InitOtherRegistry: DEFAULT SET gDBWM_RECOVERY_MBPS = 0 from "
                       "gRESERVATION_FACTOR_MBPS 0 (set from reg)]"));
}

TEST_F(Settings, AudioAndGamingModesFollowTheServiceConfiguration) {
    cfg(u"RTAudioMode", 2);
    g_NRMode = 1;
    gSETRTAudioAppsAsP1 = false;
    InitOtherRegistry();
    EXPECT_TRUE(gEnableAudioMonitor);
    EXPECT_FALSE(gSETRTAudioAppsAsP1);
    EXPECT_TRUE(logged("InitOtherRegistry: [INIT] [gEnableAudioMonitor = 1] RTAudioMode = 2: SET "
                       "gSETRTAudioAppsAsP1 = 0, g_NRMode =1"));
    // Emptied so that the refresh must write the line itself: it reports the state again although
    // nothing changed.
    winplat::ext_test::trace_clear();
    RefreshOtherRegistry();
    EXPECT_TRUE(logged("InitOtherRegistry: [INIT] [gEnableAudioMonitor = 1] RTAudioMode = 2: SET "
                       "gSETRTAudioAppsAsP1 = 0, g_NRMode =1"));
    EXPECT_FALSE(bwtest::has_message_containing("[CHANGE]"));

    cfg(u"DynamicBandwidthMode", 2);
    RefreshOtherRegistry();
    EXPECT_TRUE(gNewGamingMode);
    EXPECT_FALSE(gAutoBandwidth);
    EXPECT_TRUE(logged("InitOtherRegistry: [CHANGED] [NEW-GAMING-MODE] DBM = 2, A/X=0/1"));
    // 5 is not accepted, and the refresh keeps the 2 from the pass before instead of going back to
    // 0.
    cfg(u"DynamicBandwidthMode", 5);
    RefreshOtherRegistry();
    EXPECT_EQ(gDynamicBandwidthMode, 2u);
}

TEST_F(Settings, RealTimeAudioOffWithAutomaticBandwidthFlipsTheFlagEachPass) {
    cfg(u"RTAudioMode", 0);
    cfg(u"DynamicBandwidthMode", 0);
    InitOtherRegistry();
    EXPECT_FALSE(gEnableAudioMonitor);
    EXPECT_TRUE(gSETRTAudioAppsAsP1);
    winplat::ext_test::trace_clear();
    RefreshOtherRegistry();
    EXPECT_TRUE(logged("InitOtherRegistry: [KEEP] gEnableAudioMonitor = 0, [CHANGE] "
                       "gSETRTAudioAppsAsP1 = 0"));
    // The line above reports 0, but the flag is 1 again when the call returns, so the logged value
    // is not the final one.
    EXPECT_TRUE(gSETRTAudioAppsAsP1);
}

TEST_F(Settings, IcmModeForcesAudioOffAndSeedsTheHomeKey) {
    g_ICMMode = 1;
    cfg(u"RTAudioMode", 1);
    InitOtherRegistry();
    EXPECT_FALSE(gEnableAudioMonitor);
    bool did_not_exist = false;
    EXPECT_TRUE(CreateHomeKey(kBandkeepKey, &did_not_exist));
    EXPECT_EQ(reg_get_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"CBTEnable"), 0u);
    EXPECT_EQ(reg_get_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"RTAudioMode"), 1u);
    EXPECT_EQ(reg_get_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"DBWMEnable"), 1u);
    // Moved away from the seeded 1, so that a second CreateHomeKey would be caught if it wrote the
    // seeds over an existing key.
    reg_set_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"DBWMEnable", 0);
    EXPECT_TRUE(CreateHomeKey(kBandkeepKey, &did_not_exist));
    EXPECT_FALSE(did_not_exist);
    EXPECT_EQ(reg_get_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"DBWMEnable"), 0u)
        << "seeded once only";
}

TEST_F(Settings, ThresholdsReportChangesAndStartupReadsTheLinkRates) {
    // The result says whether a threshold changed, not whether the read worked. Below, 12 replaces
    // 8 and gives true, and the same 12 read again gives false.
    EXPECT_FALSE(GetWICMPThresholds(true));
    EXPECT_TRUE(logged("GetWICMPThresholds: DEFAULT gICMP_CThreshold = 3"));
    bk(u"ICThresholdMS", 12);
    EXPECT_TRUE(GetWICMPThresholds(false));
    EXPECT_TRUE(logged(
        "GetWICMPThresholds: SET gICMP_CThreshold_MS = 12 from registry [ICThresholdMS = 12]"));
    EXPECT_FALSE(GetWICMPThresholds(false));

    EXPECT_FALSE(ReadDefaultLinkRates());
    // With only the download rate stored, the upload rate follows it: both go from 1500000000 to
    // 300.
    reg_set_dword(HKEY_LOCAL_MACHINE, kOwnServiceKey, u"DefaultDLBW", 300);
    EXPECT_TRUE(ReadDefaultLinkRates());
    EXPECT_EQ(gDefaultDLBW, 300u);
    EXPECT_EQ(gDefaultULBW, 300u);
    // 5000000000 is above 4294967295, the largest DWORD, so this rate needs a QWORD value and a
    // 64-bit global.
    winplat::test::reg_set_qword(HKEY_LOCAL_MACHINE, kOwnServiceKey, u"DefaultULBW", 5000000000ull);
    EXPECT_TRUE(ReadDefaultLinkRates());
    EXPECT_EQ(gDefaultULBW, 5000000000ull);
    cfg(u"ICMMode", 2);
    cfg(u"NRMode", 1);
    ReadStartupModes();
    EXPECT_EQ(g_ICMMode, 0u);
    EXPECT_EQ(g_NRMode, 1u);
}

TEST_F(Settings, WritersReportAMissingKeyWithTheHive) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(WriteRegistryDWORDParameter(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nope", u"V", 1));
    // Error 2 is ERROR_FILE_NOT_FOUND: the key is missing and the writer does not create it.
    // HKEY_LOCAL_MACHINE is the predefined handle 80000002 sign-extended to 64 bits, hence the
    // leading FFFFFFFF.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nWriteRegistryDWORDParameter: Error 2 opening hive FFFFFFFF80000002, subkey: "
              "SOFTWARE\\Nope\n");
    EXPECT_FALSE(DeleteRegistryParameter(HKEY_LOCAL_MACHINE, nullptr, u"Missing"));
    bool did_not_exist = false;
    EXPECT_TRUE(CreateHomeKey(kBandkeepKey, &did_not_exist));
    EXPECT_TRUE(did_not_exist);
    EXPECT_TRUE(WriteRegistryStringParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, u"Empty", u""));
    auto v = winplat::test::reg_get(HKEY_LOCAL_MACHINE, kBandkeepKey, u"Empty");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type, static_cast<DWORD>(REG_SZ));
    // An empty string is still stored with its terminator: one UTF-16 null, 2 bytes.
    EXPECT_EQ(v->data.size(), 2u);
}

// ---------------------------------------------------------------------------
class Memos : public Settings {
protected:
    // The base SetUp clears the registry, so the home key has to be created after it. Without the
    // key, a memo's save would have nowhere to write.
    void SetUp() override {
        Settings::SetUp();
        CreateHomeKey(kBandkeepKey, nullptr);
    }
    std::u16string stored(const char16_t* name) {
        return reg_get_string(HKEY_LOCAL_MACHINE, kBandkeepKey, name).value_or(u"<missing>");
    }
};

TEST_F(Memos, HistoryKeepsTheLastTenRatesWithSixDecimals) {
    std::u16string text;
    for (int i = 1; i <= 12; ++i)
        text += (i > 1 ? u"\t" : u"") + bw_test_number(i);
    reg_set_string(HKEY_LOCAL_MACHINE, kBandkeepKey, u"GW_H", text);
    CBWHistoryMemo m;
    m.LoadFromRegistry(u"GW");
    ASSERT_EQ(m.Rates().size(), 10u);
    EXPECT_EQ(m.Rates().front(), 3.0);
    // The load dropped 1 and 2, so the list is full with 3 to 12. Adding 12.5 pushes out 3, and
    // the saved text starts at 4.
    m.Add(12.5);
    m.SaveToRegistry(u"GW");
    EXPECT_EQ(stored(u"GW_H"), u"4.000000\t5.000000\t6.000000\t7.000000\t8.000000\t9.000000\t"
                               u"10.000000\t11.000000\t12.000000\t12.500000");
    // 200 characters take 400 bytes, over the limit. The load also empties the ten rates held
    // until now, so old history does not survive it.
    reg_set_string(HKEY_LOCAL_MACHINE, kBandkeepKey, u"GW_H", std::u16string(200, u'1'));
    m.LoadFromRegistry(u"GW");
    EXPECT_TRUE(m.Rates().empty()) << "a value over 300 bytes counts as missing";
    EXPECT_TRUE(logged("CBWHistoryMemo::LoadFromRegistry: Value GW_H not found"));
}

TEST_F(Memos, SettingMemoReadsTwoOrThreeItemsAndAlwaysSavesTheMarker) {
    reg_set_string(HKEY_LOCAL_MACHINE, kBandkeepKey, u"GW_S", u"123\t45.5");
    CBWSettingMemo m;
    m.LoadFromRegistry(u"GW");
    EXPECT_EQ(m.initial, 123u);
    EXPECT_EQ(m.rate, 45.5);
    EXPECT_EQ(m.marker, u"X");
    m.marker = u"Q";
    m.SaveToRegistry(u"GW");
    EXPECT_EQ(stored(u"GW_S"), u"123\t45.500000\tX");
    // One item is too few: the load logs the error and leaves initial at the 123 read earlier.
    reg_set_string(HKEY_LOCAL_MACHINE, kBandkeepKey, u"GW_S", u"77");
    m.LoadFromRegistry(u"GW");
    EXPECT_EQ(m.initial, 123u);
    EXPECT_TRUE(
        logged("CBWSettingMemo::LoadFromRegistry: ERROR GOT ONLY 1 items from CSV string: 77"));
    m.DeleteFromRegistry(u"GW");
    EXPECT_EQ(stored(u"GW_S"), u"<missing>");
}

TEST_F(Memos, HardFloorOnlyRisesAboveThirty) {
    CHardFloorMemo m;
    // 25 is below the floor of 30 and has no effect, while 40 further down is above it and is
    // taken. The derived floor is then 32, four fifths of 40.
    reg_set_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"GW_HF", 25);
    m.LoadFromRegistry(u"GW");
    EXPECT_EQ(m.HardFloor(), 30u);
    reg_set_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"GW_HF", 40);
    m.LoadFromRegistry(u"GW");
    EXPECT_EQ(m.HardFloor(), 40u);
    EXPECT_EQ(m.DerivedFloor(), 32u);
    m.SetHardFloor(50);
    m.SaveToRegistry(u"GW");
    EXPECT_EQ(reg_get_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"GW_HF"), 50u);
}

TEST_F(Memos, TelemetryLoadsGroupsOfFourAndSavesSevenItems) {
    // Nine texts make two groups of a stamp and three counters; the ninth belongs to no full group
    // and is dropped.
    reg_set_string(HKEY_LOCAL_MACHINE, kBandkeepKey, u"TelemetryMemo",
                   u"2026-12-15T01:00:00\t1\t2\t3\t2026-12-14T01:00:00\t4\t5\t6\textra");
    CTelemetryMemo m;
    m.LoadFromRegistry();
    auto items = m.Items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].stamp, u"2026-12-14T01:00:00");
    EXPECT_EQ(items[1].c3, 6u);
    std::u16string nine;
    for (int i = 0; i < 9; ++i)
        nine += (i ? u"\t" : u"") + std::u16string(u"2026-12-0") + bw_test_number(i + 1) +
                u"T00:00:00\t0\t0\t0";
    reg_set_string(HKEY_LOCAL_MACHINE, kBandkeepKey, u"TelemetryMemo", nine);
    m.LoadFromRegistry();
    EXPECT_EQ(m.Items().size(), 9u);
    // Loading keeps all nine items and the save cuts the list: 7 * 4 = 28 texts, joined by 27
    // tabs.
    m.SaveToRegistry();
    std::vector<std::u16string> parts;
    std::u16string s = stored(u"TelemetryMemo");
    size_t tabs = std::count(s.begin(), s.end(), u'\t');
    EXPECT_EQ(tabs, 27u) << "7 items of 4 texts";
    // With today's item in front, counting starts no new item and still cuts the list to
    // its 7 newest items.
    reg_set_string(HKEY_LOCAL_MACHINE, kBandkeepKey, u"TelemetryMemo",
                   GetLocalTimestampString() + u"\t0\t0\t0\t" + nine);
    m.LoadFromRegistry();
    ASSERT_EQ(m.Items().size(), 10u);
    m.IncX();
    EXPECT_EQ(m.Items().size(), 7u);
    EXPECT_EQ(m.FrontCounter(3), 1u);
    // The cut goes by position, not by date: the stamps rise from the second item on, and
    // 2026-12-01 stays because it is next to the front.
    EXPECT_EQ(m.Items()[1].stamp, u"2026-12-01T00:00:00");
    // Counting: IncP counts once per arming.
    m.Reset();
    // The first call counts without an Arm before it; the second is ignored until Arm is called.
    m.IncP();
    m.IncP();
    EXPECT_EQ(m.FrontCounter(2), 1u);
    m.Arm();
    m.IncP();
    EXPECT_EQ(m.FrontCounter(2), 2u);
}

} // namespace

namespace {

TEST_F(Settings, EcoModeChoosesThePowerThrottlingOfProcessAndThread) {
    // In the Windows throttling structures, control picks what the caller manages and state turns
    // it on. So 1/1 forces throttling on, 1/0 forces it off, and 0/0 leaves the choice to the
    // system. A missing value acts like 1, and 7 gives the system the choice.
    struct eco_case {
        std::optional<DWORD> value;
        ULONG control, state;
    } cases[] = {{std::nullopt, 1, 1}, {0u, 1, 0}, {1u, 1, 1}, {7u, 0, 0}};
    for (const auto& c : cases) {
        winplat::test::reg_clear();
        if (c.value)
            bk(u"EcoMode", *c.value);
        bk(u"DeferalSecs", 45);
        gWinsockStarted = false;
        ASSERT_TRUE(InitProbeGlobals());
        auto p = winplat::ext_test::last_process_throttling();
        auto t = winplat::ext_test::last_thread_throttling();
        EXPECT_EQ(p.version, 1u);
        EXPECT_EQ(p.control, c.control);
        EXPECT_EQ(p.state, c.state);
        EXPECT_EQ(t.control, c.control);
        EXPECT_EQ(t.state, c.state);
        EXPECT_EQ(gDeferralTimeSecs, 45u);
        EXPECT_EQ(winplat::ext_test::com_apartment(), COINIT_MULTITHREADED);
        EXPECT_EQ(g_RunId.size(), 36u);
        // Pairs with InitProbeGlobals in every round, so that the next one enters its COM
        // apartment anew.
        UninitProbeGlobals();
        EXPECT_EQ(winplat::ext_test::com_apartment(), -1);
    }
    EXPECT_TRUE(logged("InitProbeGlobals: SET gDeferralTimeSecs = 45 from registry."));
}

} // namespace
