#include "bandwarden/audio_endpoint_monitor.h"
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"

#include "bw_test_util.h"

#include <audiopolicy.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

namespace at = winplat::audio_test;
using user_session = winplat::ext_test::session;

class AudioSessions : public ::testing::Test {
protected:
    CAudioEndpointMonitor* m = nullptr;

    void SetUp() override {
        bwtest::fresh_log_capture();
        at::reset();
        gAbort = false;
        g_countAudioSpeakers = 1;
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        m = new CAudioEndpointMonitor();
    }
    void TearDown() override {
        m->Dispose();
        m->Release();
        // A second Initialize left its first registration behind: the service drops it.
        at::reset();
        {
            std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
            g_AudioThreadTrackerMap.clear();
        }
        winplat::ext_test::wts_set_sessions({});
        winplat::test::clear_failures();
        g_countAudioSpeakers = 0;
        InitCommonAppDataFolder();
        CoUninitialize();
    }
    static user_session user(DWORD id, WTS_CONNECTSTATE_CLASS state = WTSActive) {
        return {id, state, static_cast<uint32_t>(getuid()), static_cast<uint32_t>(getgid()),
                u"tester"};
    }
    // A thread of the layer that runs until the event is set.
    static HANDLE waiting_thread(HANDLE until) {
        return CreateThread(
            nullptr, 0,
            [](LPVOID e) -> DWORD {
                WaitForSingleObject(static_cast<HANDLE>(e), INFINITE);
                return 0;
            },
            until, 0, nullptr);
    }
    static std::shared_ptr<AudioThreadTracker> track(DWORD sid, HANDLE thread, ULONGLONG age,
                                                     DWORD rc) {
        auto rec = std::make_shared<AudioThreadTracker>();
        rec->SessionId = sid;
        rec->hThread = thread;
        rec->startTick = GetTickCount64() - age;
        rec->CreateProcessAsUserRC = rc;
        std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
        g_AudioThreadTrackerMap[sid] = rec;
        return rec;
    }
};

TEST_F(AudioSessions, NoSpeakersMeansNoChildren) {
    g_countAudioSpeakers = 0;
    at::set_endpoints({});
    winplat::ext_test::wts_set_sessions({user(1)});
    m->CreateAllAudioMonitorThreads();
    EXPECT_TRUE(bwtest::has_message_containing(
        "CreateAllAudioMonitorThreads:[re-check] ABORTING DUE TO NO SPEAKERS"));
    EXPECT_TRUE(m->m_MapACSID2ThreadCtrl.empty());
    // Counted again at the next pass.
    at::set_endpoints({{u"{speakers}"}});
    m->CreateAllAudioMonitorThreads();
    EXPECT_EQ(g_countAudioSpeakers, 1);
    EXPECT_EQ(m->m_ActiveConsoleSessionId, 1u);
}

TEST_F(AudioSessions, RetryBudgetsOfTheConsoleAndOtherSessions) {
    winplat::ext_test::wts_set_sessions({user(1), user(0, WTSDisconnected)});
    winplat::test::fail_next("CreateThread", ERROR_NOT_ENOUGH_MEMORY, 4);
    for (int pass = 0; pass < 4; ++pass)
        m->CreateAllAudioMonitorThreads();
    const AudioThreadCtrl& console = m->m_MapACSID2ThreadCtrl.at(1);
    EXPECT_TRUE(console.IsWTSActive);
    EXPECT_NE(console.hUserToken, nullptr);
    EXPECT_FALSE(console.ThreadCreated);
    EXPECT_EQ(console.retries, 16);
    EXPECT_TRUE(bwtest::has_message_containing("SUCCEEDED [20 retries left]"));
    EXPECT_TRUE(bwtest::has_message_containing("CreateAudioMonitorThread FAILED [retries = 19]"));
    EXPECT_TRUE(bwtest::has_message_containing("CreateThread() failed"));
    const AudioThreadCtrl& services = m->m_MapACSID2ThreadCtrl.at(0);
    EXPECT_FALSE(services.IsWTSActive);
    EXPECT_EQ(services.hUserToken, nullptr);
    EXPECT_EQ(services.retries, -1);
    EXPECT_EQ(bwtest::count_messages_containing("WTSQueryUserToken(loop_SessionId=0x00000000) "
                                                "failed 1008"),
              2);
    EXPECT_EQ(bwtest::count_messages_containing(
                  "[loop_SessionId=0x00000000] EXHAUSTED RETRIES due to hUserToken! [retries = "
                  "-1]"),
              1);
    EXPECT_TRUE(bwtest::has_message_containing(
        "[loop_SessionId=0x00000000] retries=-1, hUserToken is NULL"));
    EXPECT_TRUE(bwtest::has_message_containing("[SKIPPING] SessionId=0x00000001"));
    EXPECT_TRUE(bwtest::has_message_containing("pWinStationName=Services, state=4"));
}

TEST_F(AudioSessions, OnlyTheFirstTenSessionsAreLookedAt) {
    std::vector<user_session> list{user(1)};
    for (DWORD id = 2; id <= 12; ++id)
        list.push_back(user(id, WTSDisconnected));
    winplat::ext_test::wts_set_sessions(list);
    winplat::test::fail_next("CreateThread", ERROR_NOT_ENOUGH_MEMORY, 1);
    m->CreateAllAudioMonitorThreads();
    EXPECT_EQ(m->m_MapACSID2ThreadCtrl.size(), 10u);
    EXPECT_EQ(m->m_MapACSID2ThreadCtrl.count(10), 1u);
    EXPECT_EQ(m->m_MapACSID2ThreadCtrl.count(11), 0u);
    EXPECT_TRUE(bwtest::has_message_containing("[z=9/10] CreateAllAudioMonitorThreads: "
                                               "SessionId=0x0000000a"));
}

TEST_F(AudioSessions, ConsoleTokenIsQueriedTwentyTimesAtMost) {
    winplat::ext_test::wts_set_sessions({user(1)});
    winplat::test::fail_next("WTSQueryUserToken", ERROR_NO_TOKEN, 21);
    for (int pass = 0; pass < 22; ++pass)
        m->CreateAllAudioMonitorThreads();
    EXPECT_EQ(winplat::test::remaining_failures("WTSQueryUserToken"), 1);
    EXPECT_EQ(m->m_MapACSID2ThreadCtrl.at(1).retries, -1);
    EXPECT_EQ(bwtest::count_messages_containing(
                  "[m_ActiveConsoleSessionId=0x00000001] EXHAUSTED RETRIES due to hUserToken!"),
              1);
    EXPECT_TRUE(bwtest::has_message_containing(
        "[m_ActiveConsoleSessionId=0x00000001] retries=-1, hUserToken is NULL"));
    EXPECT_TRUE(bwtest::has_message_containing(
        "[m_ActiveConsoleSessionId=0x00000001] hUserToken is NULL [retries=-1]"));
}

TEST_F(AudioSessions, ConsoleThreadCreationStopsAfterTwentyFailures) {
    winplat::ext_test::wts_set_sessions({user(1)});
    winplat::test::fail_next("CreateThread", ERROR_NOT_ENOUGH_MEMORY, 21);
    for (int pass = 0; pass < 22; ++pass)
        m->CreateAllAudioMonitorThreads();
    EXPECT_EQ(winplat::test::remaining_failures("CreateThread"), 1);
    const AudioThreadCtrl& console = m->m_MapACSID2ThreadCtrl.at(1);
    EXPECT_NE(console.hUserToken, nullptr);
    EXPECT_FALSE(console.ThreadCreated);
    EXPECT_EQ(console.retries, -1);
    EXPECT_EQ(bwtest::count_messages_containing("CreateAudioMonitorThread FAILED [retries = 0]"),
              1);
    // The exhaustion is written once, its rule of sixteen "_!".
    std::string rule;
    for (int i = 0; i < 16; ++i)
        rule += "_!";
    EXPECT_EQ(bwtest::count_messages_containing(
                  "CAudioEndpointMonitor::CreateAllAudioMonitorThreads: "
                  "[m_ActiveConsoleSessionId=0x00000001] EXHAUSTED RETRIES ! " +
                  rule),
              1);
    EXPECT_EQ(bwtest::count_messages_containing("EXHAUSTED RETRIES ! " + rule + "_!"), 0);
}

TEST_F(AudioSessions, ThreadStateByItsHandleAgeAndChild) {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = waiting_thread(stop);
    ASSERT_NE(t, nullptr);
    struct age_case {
        ULONGLONG age;
        DWORD rc;
        bool running;
        const char* line;
    };
    for (const auto& c : {age_case{0, 0, true, "appears to be starting"},
                          age_case{0, 1, true, "appears to be running"},
                          age_case{20000, 0, false, "appears to have failed/hung"},
                          age_case{20000, 1, true, "is running (> 10 sec)"}}) {
        SCOPED_TRACE(c.line);
        auto rec = track(3, t, c.age, c.rc);
        EXPECT_EQ(IsAudioThreadRunning(3), c.running);
        EXPECT_TRUE(bwtest::has_message_containing(c.line));
        EXPECT_FALSE(rec->terminated);
    }
    EXPECT_FALSE(IsAudioThreadRunning(4));

    // A live thread is not replaced.
    auto rec = track(3, t, 0, 0);
    EXPECT_EQ(CreateAudioMonitorThread(3, nullptr), -2);
    SetEvent(stop);
    WaitForSingleObject(t, INFINITE);
    EXPECT_FALSE(IsAudioThreadRunning(3));
    EXPECT_TRUE(rec->terminated);
    EXPECT_TRUE(bwtest::has_message_containing("appears to have terminated!"));
    // An ended thread's record gives way to the new one (which cannot start here).
    winplat::test::fail_next("CreateThread", ERROR_NOT_ENOUGH_MEMORY, 1);
    EXPECT_EQ(CreateAudioMonitorThread(3, nullptr), -1);
    EXPECT_FALSE(bwtest::has_message_containing("MyTerminateThread"));
    {
        std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
        EXPECT_EQ(g_AudioThreadTrackerMap.count(3), 0u);
    }
    CloseHandle(stop);
}

// A thread whose child never started is ended and its record replaced; the replacement
// only terminates it and signals nothing of the old record.
TEST_F(AudioSessions, HungThreadIsTerminatedAndReplaced) {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = waiting_thread(stop);
    auto rec = track(5, t, 20000, 0);
    rec->pGlobalChild2ParentAudioDetectionEvent.CreateObject();
    winplat::test::fail_next("CreateThread", ERROR_NOT_ENOUGH_MEMORY, 1);
    EXPECT_EQ(CreateAudioMonitorThread(5, nullptr), -1);
    EXPECT_TRUE(bwtest::has_message_containing("MyTerminateThread(0x"));
    {
        std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
        EXPECT_EQ(g_AudioThreadTrackerMap.count(5), 0u);
    }
    EXPECT_EQ(rec->hThread, nullptr);
    EXPECT_EQ(WaitForSingleObject(rec->pGlobalChild2ParentAudioDetectionEvent->_eventExit, 0),
              static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(bwtest::count_messages_containing("SetExitEvent"), 0);
    SetEvent(stop);
    CloseHandle(stop);
}

TEST_F(AudioSessions, ThreadProcRefusesRecordsItCannotServe) {
    EXPECT_EQ(AudioMonitorThreadProc(nullptr), 0xFFFFFFFFu);
    EXPECT_TRUE(bwtest::has_message_containing("AudioMonitorThreadProc: lpParam is NULL!"));
    auto bad = track(0xFFFFFFFF, nullptr, 0, 0);
    EXPECT_EQ(AudioMonitorThreadProc(bad.get()), 0xFFFFFFFFu);
    EXPECT_TRUE(bad->start);
    EXPECT_TRUE(
        bwtest::has_message_containing("AudioMonitorThreadProc: SessionId 0xffffffff is invalid"));
    auto tokenless = track(6, nullptr, 0, 0);
    EXPECT_EQ(AudioMonitorThreadProc(tokenless.get()), 0xFFFFFFFFu);
    EXPECT_TRUE(bwtest::has_message_containing("AudioMonitorThreadProc: hUserToken is NULL!"));
    std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
    EXPECT_EQ(g_AudioThreadTrackerMap.count(6), 1u);
}

TEST_F(AudioSessions, StopSignalsEveryRecordAndDisposeClosesTheTokens) {
    auto a = track(1, nullptr, 0, 0);
    auto b = track(2, nullptr, 0, 0);
    a->pGlobalChild2ParentAudioDetectionEvent.CreateObject();
    Set_All_ExitEvent_Child2ParentAudioDetection();
    EXPECT_EQ(WaitForSingleObject(a->pGlobalChild2ParentAudioDetectionEvent->_eventExit, 0),
              WAIT_OBJECT_0);
    EXPECT_EQ(bwtest::count_messages_containing("->SetExitEvent"), 1);
    EXPECT_TRUE(bwtest::has_message_containing("Set_All_ExitEvent_Child2ParentAudioDetection: "
                                               "ENTRY [g_AudioThreadTrackerMap.size()==2]"));

    m->m_MapACSID2ThreadCtrl[1].hUserToken = winplat::ext_test::make_user_token(0, 0, u"root");
    m->Dispose();
    EXPECT_EQ(m->m_MapACSID2ThreadCtrl.at(1).hUserToken, nullptr);
    EXPECT_TRUE(bwtest::has_message_containing("Closing UserToken 0x"));
}

TEST_F(AudioSessions, LogFileNameWithoutCommonFolder) {
    winplat::test::fail_next("SHGetFolderPathW", E_FAIL, 1);
    InitCommonAppDataFolder();
    at::set_endpoints({});
    m->Initialize(3, 3);
    EXPECT_EQ(m->m_logFileName, "AMT3.log");
    InitCommonAppDataFolder();
    EXPECT_EQ(GetCommonAppDataFolder().substr(GetCommonAppDataFolder().size() - 25),
              "\\QuillonNetworks\\Brisant\\");
    m->Initialize(3, 0xFFFFFFFF);
    EXPECT_EQ(m->m_logFileName, GetCommonAppDataFolder() + "AMT.log");
}

} // namespace
