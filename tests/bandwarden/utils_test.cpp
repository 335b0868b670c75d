#include "bandwarden/abort.h"
#include "bandwarden/audio_endpoint_monitor.h"
#include "bandwarden/audio_launch.h"
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/monitor.h"
#include "bandwarden/netstart.h"
#include "bandwarden/probe_budget.h"
#include "bandwarden/settings.h"
#include "bandwarden/tallyer_client.h"
#include "bandwarden/utils.h"

#include "bw_test_util.h"
#include "support/brisant_service.h"

#include <ext_test.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <winplat_test.h>

#include <algorithm>
#include <regex>

namespace {

class Utils : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_pLogger)
            start_logger("aperture");
        bwtest::enable_log_capture();
        winplat::ext_test::trace_clear();
    }
};

TEST_F(Utils, ProbeHostsFollowTheBaseBiasOfTheTimeZone) {
    const auto& h = g_ProbeHostSettings;
    struct tz_case {
        LONG bias;
        std::string first, second;
    } cases[] = {{-330, h.russian, h.chinese},     {210, h.german, h.brazilian},
                 {-570, h.australian, h.russian},  {0, h.british, h.african},
                 {-540, h.japanese, h.australian}, {360, h.north_american, h.north_american},
                 {-60, h.french, h.african}};
    for (const auto& c : cases) {
        winplat::ext_test::set_time_zone_bias(c.bias);
        GetTimezone();
        EXPECT_EQ(g_ProbeHosts[0], c.first) << c.bias;
        EXPECT_EQ(g_ProbeHosts[1], c.second) << c.bias;
        EXPECT_EQ(g_ProbeHosts[3], h.global);
    }
    // A failed lookup keeps the offset; from a clean start that is UTC.
    g_TimezoneOffsetHours = 0;
    winplat::test::fail_next("GetTimeZoneInformation", ERROR_GEN_FAILURE);
    GetTimezone();
    EXPECT_EQ(g_ProbeHosts[0], h.british);
    winplat::ext_test::set_time_zone_bias(std::nullopt);
}

TEST_F(Utils, ReadingTheTimeZoneEnablesItsPrivilegeAndClosesTheToken) {
    const auto& h = g_ProbeHostSettings;
    winplat::ext_test::set_time_zone_bias(-60);
    const int open_before = winplat::ext_test::open_process_tokens();
    winplat::ext_test::process_privileges_reset();
    GetTimezone();
    EXPECT_TRUE(winplat::ext_test::process_privilege_enabled(u"SeTimeZonePrivilege"));
    EXPECT_FALSE(winplat::ext_test::process_privilege_enabled(u"SeSystemtimePrivilege"));
    EXPECT_EQ(winplat::ext_test::open_process_tokens(), open_before);
    // A step of the enabling that fails changes nothing else.
    for (const char* step : {"OpenProcessToken", "LookupPrivilegeValueW", "AdjustTokenPrivileges"}) {
        SCOPED_TRACE(step);
        winplat::ext_test::process_privileges_reset();
        g_ProbeHosts[0].clear();
        winplat::test::fail_next(step, ERROR_ACCESS_DENIED);
        GetTimezone();
        EXPECT_FALSE(winplat::ext_test::process_privilege_enabled(u"SeTimeZonePrivilege"));
        EXPECT_EQ(g_ProbeHosts[0], h.french);
        EXPECT_EQ(winplat::ext_test::open_process_tokens(), open_before);
    }
    winplat::ext_test::set_time_zone_bias(std::nullopt);
}

TEST_F(Utils, MovingAverageOverTenSamples) {
    EXPECT_DOUBLE_EQ(ComputeMMA_N10(1, 10, 40, 0), 40);
    EXPECT_DOUBLE_EQ(ComputeMMA_N10(1, 10, 40, 1), 25);
    EXPECT_DOUBLE_EQ(ComputeMMA_N10(1, 10, 40, 5), 15);
    EXPECT_DOUBLE_EQ(ComputeMMA_N10(1, 10, 40, 20), 13);
    EXPECT_TRUE(bwtest::has_message("<DEBUG>:>>>>> ComputeMMA_N10:[TargetIF=1][counter=20] old=10, "
                                    "new=40 [ret mma=13]\n"));
}

TEST_F(Utils, SplitKeepsInnerEmptyPiecesOnly) {
    std::vector<std::u16string> out;
    SplitString(u"a\t\tb", u'\t', out);
    EXPECT_EQ(out, (std::vector<std::u16string>{u"a", u"", u"b"}));
    SplitString(u"a\t", u'\t', out);
    EXPECT_EQ(out, (std::vector<std::u16string>{u"a"}));
    SplitString(u"", u'\t', out);
    EXPECT_TRUE(out.empty());
}

TEST_F(Utils, TextConversions) {
    EXPECT_EQ(Utf16ToUtf8(u"\u00e9t\u00e9"), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(Utf8ToUtf16("\xc3\xa9"), u"\u00e9");
    testing::internal::CaptureStdout();
    std::u16string bad = u"a";
    bad += static_cast<char16_t>(0xD800);
    EXPECT_EQ(Utf16ToUtf8(bad), "");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(Utf8ToUtf16(""), u"");
}

TEST_F(Utils, TimeStampsHaveTheirFixedShapes) {
    auto utc = bw::narrow_low_bytes(GetUTCTimestampString());
    EXPECT_TRUE(std::regex_match(
        utc, std::regex(
                 R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.(0|[1-9][0-9]{0,2})Z)")))
        << utc;
    EXPECT_TRUE(std::regex_match(
        GetLogTimestampStringA(true),
        std::regex(R"(\[[0-9]{2}/[0-9]{2}/[0-9]{4}T[0-9]{2}:[0-9]{2}:[0-9]{2}\])")));
    EXPECT_TRUE(
        std::regex_match(GetLocalTimestampStringA(),
                         std::regex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})")));
}

TEST_F(Utils, ResolveAddressRetriesThreeTimes) {
    ASSERT_TRUE(NetworkInitialize());
    addrinfo* ok = ResolveAddress("127.0.0.1", nullptr, 2);
    ASSERT_NE(ok, nullptr);
    freeaddrinfo(ok);
    EXPECT_EQ(ResolveAddress("no-such-host.invalid", nullptr, 2), nullptr);
    int lines = 0;
    for (auto& m : bwtest::log_messages())
        if (m.rfind(
                "<ERROR>:::ResolveAddress: - getaddrinfo(no-such-host.invalid,...) failed! rc = ",
                0) == 0)
            ++lines;
    EXPECT_EQ(lines, 3);
    EXPECT_TRUE(bwtest::has_message_containing("af=2, retryCount=1"));
}

TEST_F(Utils, AudioReportIsCutFromSofToTwoAfterEof) {
    std::string r;
    EXPECT_TRUE(ExtractAudioReport("noiseAMTx.log:SOF a=1 EOF=42 trailing", r));
    EXPECT_EQ(r, "SOF a=1 EOF=42");
    EXPECT_TRUE(ExtractAudioReport("AMTx.log:SOF a EOF=", r));
    EXPECT_EQ(r, "SOF a EOF=");
    r = "kept";
    EXPECT_FALSE(ExtractAudioReport("AMTx.log:SOF no end marker", r));
    EXPECT_EQ(r, "kept");
}

TEST_F(Utils, AudioReportsAreAssembledAcrossReads) {
    std::string pending, r;
    struct piece {
        const char* data;
        bool complete;
        const char* report;
    } pieces[] = {
        {"noise AMTx.log:S", false, ""},
        {"OF a=1 b=2 EO", false, ""},
        {"F=4", false, ""},
        {"2 tail AMTx.log:SOF old EOF=01 AMTx.log:SOF new EOF=02", true, "SOF new EOF=02"},
    };
    for (const auto& p : pieces) {
        EXPECT_EQ(AssembleAudioReport(pending, p.data, strlen(p.data), r), p.complete) << p.data;
        if (p.complete)
            EXPECT_EQ(r, p.report);
    }
    EXPECT_TRUE(pending.empty());
    // A flood without a report keeps only the last 64 KiB.
    std::string flood(200000, 'x');
    EXPECT_FALSE(AssembleAudioReport(pending, flood.data(), flood.size(), r));
    EXPECT_EQ(pending.size(), 65536u);
    const char* tail = "AMTx.log:SOF z EOF=99";
    EXPECT_TRUE(AssembleAudioReport(pending, tail, strlen(tail), r));
    EXPECT_EQ(r, "SOF z EOF=99");
}

TEST_F(Utils, AudioLaunchRefusesBadArgumentsAndReportsACreationFailure) {
    std::string out = "x";
    AudioThreadTracker args;
    EXPECT_FALSE(InvokeSelfFromServiceToMonitorForAudio(out, 0, 0xFFFFFFFF, nullptr, &args));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(bwtest::has_message_containing("INVALID SessionId 0xffffffff [return false]"));
    EXPECT_FALSE(InvokeSelfFromServiceToMonitorForAudio(out, 0, 1, nullptr, &args));
    EXPECT_TRUE(bwtest::has_message_containing("hUserToken is NULL [return false]"));
    HANDLE token = winplat::ext_test::make_user_token(0, 0, u"root");
    EXPECT_FALSE(InvokeSelfFromServiceToMonitorForAudio(out, 0, 1, token, nullptr));
    winplat::test::fail_next("CreateProcessAsUserW", ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(InvokeSelfFromServiceToMonitorForAudio(out, 0, 1, token, &args));
    EXPECT_EQ(args.CreateProcessAsUserRC.load(), 0u);
    EXPECT_TRUE(bwtest::has_message_containing("failed 2 [ERROR_FILE_NOT_FOUND]"));
    EXPECT_FALSE(bwtest::has_message_containing("KILL PID"));
    CloseHandle(token);
}

} // namespace

namespace {

TEST_F(Utils, AudioMonitorFollowsTheServiceWishEachCycle) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bwtest::brisant_service service;
    service.set_present(true);
    service.multi_interface_flag = 1;
    service.bwc_flag = 1;
    {
        std::lock_guard<std::mutex> g(gServiceLock);
        ASSERT_GE(InitTallyerHelper(), 0);
    }
    gAbort = false;
    gEnableAudioMonitor = true;
    StartOrStopAudioMonitorAsNecessary();
    ASSERT_NE(g_pAudioMonitor, nullptr);
    EXPECT_EQ(g_pAudioMonitor->m_mode, 1u);
    EXPECT_EQ(g_pAudioMonitor->m_ActiveConsoleSessionId, 4294967295u);
    EXPECT_FALSE(bwtest::has_message_containing("STARTING AUDIO-MONITOR"));
    StartOrStopAudioMonitorAsNecessary();
    EXPECT_TRUE(bwtest::has_message_containing("STARTING AUDIO-MONITOR. gEnableAudioMonitor=1"));
    service.bwc_flag = 0;
    StartOrStopAudioMonitorAsNecessary();
    EXPECT_EQ(g_pAudioMonitor, nullptr);
    EXPECT_TRUE(
        bwtest::has_message_containing("destroyed g_pAudioMonitor. AudioMon needs true/valid: "
                                       "gEnableAudioMonitor=1, IsDBSSecondaryEnabled=0"));
    StartOrStopAudioMonitorAsNecessary();
    EXPECT_TRUE(bwtest::has_message_containing("NO g_pAudioMonitor."));
    {
        std::lock_guard<std::mutex> g(gServiceLock);
        DeInitTallyerHelper_internal();
    }
    EXPECT_EQ(bwtest::brisant_service::live_objects(), 0);
    CoUninitialize();
}

TEST_F(Utils, ProbeStartUpStopsAtAFailedComInitialisation) {
    gWinsockStarted = false;
    testing::internal::CaptureStdout();
    winplat::test::fail_next("CoInitializeEx", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(InitProbeGlobals());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CoInitialize FAILED: 0x80070005\n");
    EXPECT_FALSE(gWinsockStarted);
}

} // namespace

namespace {

TEST_F(Utils, ServiceStateIsReadWithFullAccess) {
    winplat::ext_test::scm_set_service(u"Some Service", SERVICE_STOP_PENDING, 0);
    EXPECT_EQ(SCM_getServiceStatus(u"Some Service", false),
              static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(winplat::ext_test::scm_last_manager_access(),
              static_cast<DWORD>(SC_MANAGER_ALL_ACCESS));
    EXPECT_EQ(winplat::ext_test::scm_last_service_access(), static_cast<DWORD>(SERVICE_ALL_ACCESS));
    EXPECT_TRUE(bwtest::has_message_containing("QueryServiceStatusEx returned state = 3"));
    EXPECT_EQ(SCM_getServiceStatus(u"Missing Service", true), 0xFFFFFFFFu);
    EXPECT_TRUE(bwtest::has_message_containing("OpenService(Missing Service) Failed , rc=1060"));
}

} // namespace

namespace {

TEST_F(Utils, LinkRatesAreWrittenInKbpsOnlyWhenChanged) {
    winplat::test::reg_clear();
    // The writer opens the settings key; it does not create it.
    winplat::test::reg_set_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"Other", 1);
    IspCtx c;
    c.GatewayMAC = u"aa-bb";
    auto value = [](const char16_t* suffix) {
        return winplat::test::reg_get_dword(HKEY_LOCAL_MACHINE, kBandkeepKey,
                                            std::u16string(u"aa-bb") + suffix);
    };
    // A rate of 0 before any other is not written; the flag is always written first time.
    WriteRTGRegistryValues(&c);
    EXPECT_EQ(value(u"_RTG_P"), 0u);
    EXPECT_FALSE(value(u"_RTG_D"));
    struct rate_case {
        double mbps;
        DWORD kbps;
    } cases[] = {{12.3456, 12345}, {5000000, 4294967}, {4294967, 4294967}, {0, 0}};
    for (const auto& r : cases) {
        c.p.DownloadBW = c.p.UploadBW = r.mbps;
        WriteRTGRegistryValues(&c);
        EXPECT_EQ(value(u"_RTG_D"), r.kbps) << r.mbps;
        EXPECT_EQ(value(u"_RTG_U"), r.kbps) << r.mbps;
    }
    // Unchanged rates are not written again, a new game is.
    winplat::test::reg_set_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"aa-bb_RTG_D", 77);
    c.map_tlists[u"Games"] = 1;
    WriteRTGRegistryValues(&c);
    EXPECT_EQ(value(u"_RTG_D"), 77u);
    EXPECT_EQ(value(u"_RTG_P"), 1u);
    // No statistics from the service: nothing is written.
    c.p.force_tallyerstats_to_PDH = 1;
    c.p.DownloadBW = 3;
    WriteRTGRegistryValues(&c);
    EXPECT_EQ(value(u"_RTG_D"), 77u);
}

TEST_F(Utils, MissingManagementSwitchCountsAsEnabled) {
    winplat::test::reg_clear();
    g_ICMMode = 0;
    EXPECT_TRUE(IsDBWMEnabled());
    winplat::test::reg_set_dword(HKEY_LOCAL_MACHINE, kVantorKey, u"DBWMEnable", 0);
    EXPECT_FALSE(IsDBWMEnabled());
    // In ICM mode the switch lives under the settings key.
    g_ICMMode = 1;
    EXPECT_TRUE(IsDBWMEnabled());
    g_ICMMode = 0;
}

} // namespace
