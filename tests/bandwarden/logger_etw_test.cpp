// Logger lines as they leave the process (DEBUG_LOG events) and the typed events of the
// aperture provider, read from the trace session of the layer.
#include "bandwarden/etw.h"
#include "bandwarden/globals.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/logger.h"
#include "bandwarden/network_history.h"
#include "bandwarden/settings.h"

#include "bw_test_util.h"

#include <ext_test.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <winplat_test.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

namespace {

using winplat::ext_test::trace_event;

class Logger : public ::testing::Test {
protected:
    void SetUp() override {
        stop_logger();
        winplat::ext_test::trace_clear();
        bwtest::enable_log_capture();
        start_logger("aperture");
    }
    void TearDown() override { stop_logger(); }
};

TEST_F(Logger, LinesAreNumberedStampedAndPrefixed) {
    g_pLogger.load()->print_debug(u"abc");
    g_pLogger.load()->print_error(u"bad 100%");
    g_pLogger.load()->print_warning(u"careful");
    bw::log_line("x=", 5, " y=", -3LL, " ok=", true, " d=", 0.8, " w=", u"wide");
    auto lines = bwtest::log_lines();
    ASSERT_EQ(lines.size(), 4u);
    const char* re =
        R"(^%s<[0-9]{2}/[0-9]{2}/[0-9]{4}/T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}>~%s\r\n$)";
    const char* expected[][2] = {{"0000000", "<DEBUG>:abc"},
                                 {"0000001", "<ERROR>:bad 100%"},
                                 {"0000002", "<WARN>:careful"},
                                 {"0000003", "<DEBUG>:x=5 y=-3 ok=1 d=0.8 w=wide"}};
    for (size_t i = 0; i < 4; ++i) {
        char buf[512];
        snprintf(buf, sizeof buf, re, expected[i][0], expected[i][1]);
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(buf))) << lines[i];
    }
    // Month first, then day and the full year.
    SYSTEMTIME st;
    GetLocalTime(&st);
    char date[32];
    snprintf(date, sizeof date, "<%02u/%02u/%04u/T", st.wMonth, st.wDay, st.wYear);
    EXPECT_EQ(lines[0].substr(7, 13), date);
    auto events = bwtest::events_named("DEBUG_LOG");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].provider_name, "BDBWM_DebugLogger_ETWProvider");
    EXPECT_EQ(events[0].descriptor.Level, 4);
    EXPECT_EQ(events[0].descriptor.Opcode, 0);
    EXPECT_EQ(events[0].descriptor.Keyword, 0u);
    ASSERT_EQ(events[0].fields.size(), 1u);
    EXPECT_EQ(events[0].fields[0].name, "msg");
    EXPECT_EQ(events[0].fields[0].in_type, 2); // 8-bit nul-terminated text
}

TEST_F(Logger, WideTextIsNarrowedToLowBytes) {
    g_pLogger.load()->print_debug(u"A\u0141B");
    g_pLogger.load()->print_debug(u"cut\u0100here");
    auto m = bwtest::log_messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], "<DEBUG>:AAB");
    EXPECT_EQ(m[1], "<DEBUG>:cut");
}

TEST_F(Logger, FormattedFormsDropEmptyAndOversizedMessages) {
    std::u16string big(2048, u'x');
    bw::log_always(bw::LOG_DEBUG, u"%s", big.c_str());
    bw::log_always(bw::LOG_DEBUG, u"%s", u"");
    bw::log_always(bw::LOG_DEBUG, u"[%S] %s %lu %I64u %p", "n", u"w", 7u, 8ull, nullptr);
    std::u16string mid(1500, u'y');
    bw::log_always_short(bw::LOG_WARN, u"%s", mid.c_str());
    auto lines = bwtest::log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 7), "0000000");
    EXPECT_THAT(lines[0], ::testing::EndsWith(">~<DEBUG>:[n] w 7 8 0000000000000000\r\n"));
    EXPECT_THAT(lines[1], ::testing::EndsWith(">~<WARN>:\r\n"));
}

TEST_F(Logger, DisabledProviderStillAdvancesTheCounter) {
    g_pLogger.load()->print_debug(u"one");
    winplat::ext_test::trace_disable(kDebugLoggerProviderGuid);
    g_pLogger.load()->print_debug(u"lost");
    bwtest::enable_log_capture();
    g_pLogger.load()->print_debug(u"three");
    auto lines = bwtest::log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(0, 7), "0000002");
}

TEST_F(Logger, StopWhileOtherThreadsLogLosesLinesButNeverTheLogger) {
    // Stop handlers log on threads of their own, also while main stops the logger.
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!stop) {
                bw::log_quiet(bw::LOG_DEBUG, u"quiet %i", 1);
                bw::log_line("builder ", 2);
                ++written;
            }
        });
    while (written < 200)
        std::this_thread::yield();
    stop_logger();
    const int at_stop = written;
    while (written < at_stop + 200)
        std::this_thread::yield();
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(g_pLogger.load(), nullptr);
    // Every line that was emitted is whole.
    for (const auto& l : bwtest::log_lines())
        EXPECT_TRUE(
            std::regex_match(l, std::regex(R"([0-9]{7,}<.*>~<DEBUG>:(quiet 1|builder 2)\r\n)")))
            << l;
}

TEST(LoggerForms, WithoutALoggerOnlyTheAlwaysEchoedFormsReachTheConsole) {
    stop_logger();
    testing::internal::CaptureStdout();
    bw::log_quiet(bw::LOG_DEBUG, u"quiet");
    bw::log_echoed(bw::LOG_DEBUG, u"echoed");
    bw::log_always(bw::LOG_DEBUG, u"always %i", 1);
    bw::log_console_or_log(bw::LOG_DEBUG, u"col");
    bw::log_line("builder");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "always 1\ncol");
}

// ---------------------------------------------------------------------------
class Tracing : public ::testing::Test {
protected:
    void SetUp() override {
        stop_logger();
        ETWUnregisterProviders();
        winplat::ext_test::trace_clear();
        bwtest::enable_log_capture();
        winplat::ext_test::trace_enable(kApertureProviderGuid, 4);
        start_logger("aperture");
        g_ICMMode = 1;
        g_NRMode = 1;
        ETWRegisterProviders();
    }
    void TearDown() override {
        ETWUnregisterProviders();
        stop_logger();
        g_ICMMode = 0;
        g_NRMode = 0;
    }
    static std::vector<std::pair<std::string, uint8_t>> layout(const trace_event& e) {
        std::vector<std::pair<std::string, uint8_t>> out;
        for (auto& f : e.fields)
            out.emplace_back(f.name, f.in_type);
        return out;
    }
};

TEST_F(Tracing, EveryTelemetryEventCarriesItsTypeCategoryAndDescriptor) {
    DBSStartupEvent();
    DBSStoppedEvent();
    DBSABA();
    DBSABIA();
    CBCRestoreUpEvent(u"Wi-Fi", u"aa-bb", 1000, 2000);
    PobeErrorEvent(u"IP4", 11010, u"timed out");
    NetworkHistoryRecord rec;
    rec.TargetHost = "host.example";
    rec.HopsToTarget = 9;
    rec.HighestTPT = 77;
    ICMPETWEvent(u"aa-bb", u"key1", rec, true, 12.5);
    struct expect {
        const char* name;
        int type, category;
    } table[] = {{"DBS_N_SVC_START", 100, 2},     {"DBS_N_SVC_STOP", 101, 2},
                 {"DBS_N_AUTO_BW_ACTIVE", 16, 2}, {"DBS_N_AUTO_BW_INACTIVE", 17, 2},
                 {"DBS_C_CBWM_RESTORE", 14, 1},   {"DBS_N_PROBE_ERROR", 90, 2},
                 {"DBS_N_ICMP_INFO", 200, 2}};
    for (const auto& t : table) {
        auto ev = bwtest::events_named(t.name);
        ASSERT_EQ(ev.size(), 1u) << t.name;
        EXPECT_EQ(ev[0].provider_name, "BApertureETWProvider");
        EXPECT_EQ(ev[0].descriptor.Level, 4);
        EXPECT_EQ(ev[0].descriptor.Opcode, 204);
        EXPECT_EQ(ev[0].descriptor.Channel, 11);
        ASSERT_GE(ev[0].fields.size(), 2u);
        EXPECT_EQ(ev[0].fields[0].name, "EventType");
        EXPECT_EQ(ev[0].fields[0].as_i32(), t.type) << t.name;
        EXPECT_EQ(ev[0].fields[1].name, "EventCategory");
        EXPECT_EQ(ev[0].fields[1].as_i32(), t.category) << t.name;
    }
    auto restore = bwtest::events_named("DBS_C_CBWM_RESTORE")[0];
    EXPECT_EQ(layout(restore), (std::vector<std::pair<std::string, uint8_t>>{{"EventType", 7},
                                                                             {"EventCategory", 7},
                                                                             {"Name", 1},
                                                                             {"GatewayMAC", 1},
                                                                             {"Up", 9},
                                                                             {"Down", 9},
                                                                             {"PIIh", 2}}));
    EXPECT_EQ(restore.field("Down")->as_i64(), 2000);
    auto perr = bwtest::events_named("DBS_N_PROBE_ERROR")[0];
    EXPECT_EQ(perr.field("ErrorClass")->as_wstr(), u"IP4");
    EXPECT_EQ(perr.field("Code")->as_u32(), 11010u);
    EXPECT_EQ(perr.field("VPNFound")->out_type, 3); // Boolean
    auto icmp = bwtest::events_named("DBS_N_ICMP_INFO")[0];
    ASSERT_EQ(icmp.fields.size(), 19u);
    EXPECT_EQ(icmp.field("TargetHost")->as_astr(), "host.example");
    EXPECT_EQ(icmp.field("HopsToDestination")->as_i32(), 9);
    EXPECT_EQ(icmp.field("highest_mbps")->as_u32(), 77u);
    EXPECT_DOUBLE_EQ(icmp.field("mbps_total_during_init")->as_double(), 12.5);
    EXPECT_TRUE(icmp.field("ReasonWasInit")->as_bool());
    EXPECT_EQ(icmp.field("PIIh")->as_astr(), "GatewayMAC");
    EXPECT_TRUE(bwtest::has_message("<DEBUG>:ETW/CBCRestoreUpEvent(): Wi-Fi,aa-bb,1000,2000"));
    EXPECT_TRUE(bwtest::has_message("<DEBUG>:ETW/PobeErrorEvent(): IP4,11010,timed out"));
    EXPECT_TRUE(bwtest::has_message("<DEBUG>:ETW/DBSABA() g_Init=0"));
}

TEST_F(Tracing, CongestionEventNamesTopThreeAndTheMachine) {
    winplat::ext_test::set_computer_name(std::string("HOSTX"));
    gComputerName = "unknown";
    IspCtx ctx;
    ctx.WinICMP.m_StopHop = 5;
    ctx.WinICMP.m_MinTotalRTT = 10;
    ctx.WinICMP.m_CongestionThresholdMS = 7;
    auto entry = [](std::u16string name, ULONGLONG sent, ULONGLONG received) {
        TrafficListEntry e;
        e.Name = std::move(name);
        e.SentTotal = sent;
        e.ReceivedTotal = received;
        return e;
    };
    ctx.ProcessListStatistics = {
        entry(u"C:\\Program Files\\a.exe", 1, 1), entry(u"D:\\games\\b.exe", 50, 50),
        entry(std::u16string(300, u'q'), 10, 10), entry(u"tiny.exe", 0, 1),
        entry(u"same.exe", 2, 0)};
    ctx.DomainListStatistics = {entry(u"x.example", 3, 4)};
    CongestionDownAdjustmentEvent(42, &ctx, u"Wi-Fi", u"aa-bb", u"12-34-56-78-9A", 1000, 2000, 1.5,
                                  2.5);
    auto ev = bwtest::events_named("DBS_C_BWDOWN");
    ASSERT_EQ(ev.size(), 1u);
    const auto& e = ev[0];
    std::vector<std::string> names;
    for (auto& f : e.fields)
        names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"EventType",
                                               "EventCategory",
                                               "Name",
                                               "GatewayMAC",
                                               "Prioritization",
                                               "NRMode",
                                               "ProbeHops",
                                               "CongestionThresholdDeltaMs",
                                               "LastProbeRTT",
                                               "RangeMinProbeRTT",
                                               "CongestionRangeThresholdRTT",
                                               "RangeMaxProbeRTT",
                                               "Top3AppsCSV",
                                               "Top3AppsBWCSV",
                                               "Top3DomainsCSV",
                                               "Top3DomainsBWCSV",
                                               "ForcePDHOverTallyerStats",
                                               "Up",
                                               "Down",
                                               "macaddress",
                                               "MacOUI",
                                               "windowsdownlink",
                                               "brisantdownlink",
                                               "machinename",
                                               "countrycode",
                                               "adaptername",
                                               "swversion",
                                               "PIIh",
                                               "PIId"}));
    EXPECT_EQ(e.field("EventType")->as_i32(), 10);
    EXPECT_EQ(e.field("EventCategory")->as_i32(), 1);
    EXPECT_EQ(e.field("Top3AppsCSV")->as_wstr(), u"b.exe,,a.exe");
    EXPECT_EQ(e.field("Top3AppsBWCSV")->as_wstr(), u"100,20,2");
    EXPECT_EQ(e.field("Top3DomainsCSV")->as_wstr(), u"x.example");
    // The link's list itself is left sorted, largest first, equal sums in their order.
    std::vector<std::u16string> order;
    for (const auto& p : ctx.ProcessListStatistics)
        order.push_back(p.Name);
    EXPECT_EQ(order, (std::vector<std::u16string>{u"D:\\games\\b.exe", std::u16string(300, u'q'),
                                                  u"C:\\Program Files\\a.exe", u"same.exe",
                                                  u"tiny.exe"}));
    EXPECT_EQ(e.field("CongestionRangeThresholdRTT")->as_u32(), 17u);
    EXPECT_EQ(e.field("MacOUI")->as_wstr(), u"12-34-56");
    EXPECT_EQ(e.field("machinename")->as_astr(), "HOSTX");
    EXPECT_EQ(e.field("adaptername")->as_wstr(), u"unknown");
    EXPECT_EQ(e.field("swversion")->as_astr(), "40.25.725.16464 bn icm nr");
    EXPECT_TRUE(e.field("NRMode")->as_bool());
    EXPECT_EQ(e.field("PIId")->as_astr(), "machinename|countrycode");
    EXPECT_DOUBLE_EQ(e.field("brisantdownlink")->as_double(), 2.5);

    ProbeBudgetExceededEvent(42, u"Wi-Fi", u"aa-bb", u"mac", 99);
    auto pb = bwtest::events_named("PROBE_BUDGET_EXCEEDED");
    ASSERT_EQ(pb.size(), 1u);
    EXPECT_EQ(pb[0].field("numberofprobes")->as_u64(), 99u);
    EXPECT_EQ(pb[0].field("errorcode")->as_u32(), 0u);
    EXPECT_EQ(pb[0].fields.size(), 13u);
    EXPECT_TRUE(bwtest::has_message("<DEBUG>:ETW/ProbeBudgetExceededEvent: Wi-Fi,aa-bb,99"));
}

TEST_F(Tracing, NoSessionMeansOnlyTheDebugLine) {
    winplat::ext_test::trace_disable(kApertureProviderGuid);
    winplat::ext_test::trace_clear();
    DBSStartupEvent();
    EXPECT_TRUE(bwtest::events_named("DBS_N_SVC_START").empty());
    EXPECT_TRUE(bwtest::has_message("<DEBUG>:ETW/DBSStartupEvent()"));
}

TEST_F(Tracing, FailedRegistrationShowsItsResultAndWritesNoEvent) {
    ETWUnregisterProviders();
    ETWUnregisterProviders(); // a second call does nothing
    winplat::test::fail_next("EventRegister", ERROR_ACCESS_DENIED);
    ETWRegisterProviders();
    winplat::ext_test::trace_clear();
    DBSABA();
    EXPECT_TRUE(bwtest::has_message("<DEBUG>:ETW/DBSABA() g_Init=-2147024891"));
    EXPECT_TRUE(bwtest::events_named("DBS_N_AUTO_BW_ACTIVE").empty());
}

} // namespace
