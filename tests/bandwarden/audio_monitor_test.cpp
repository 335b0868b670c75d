#include "bandwarden/abort.h"
#include "bandwarden/audio_endpoint_monitor.h"
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/tallyer_client.h"

#include "bw_test_util.h"

#include <audiopolicy.h>
#include <ext_clock.h>
#include <gtest/gtest.h>
#include <winplat_seh.h>

#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using winplat::audio_test::endpoint;
using winplat::audio_test::session;
namespace at = winplat::audio_test;

// A real process whose executable file is named as a browser's.
class named_process {
public:
    explicit named_process(const std::string& name) {
        dir = std::filesystem::temp_directory_path() /
              ("bw_audio_" + std::to_string(getpid()) + "_" + name);
        std::filesystem::create_directories(dir);
        const auto exe = dir / name;
        std::filesystem::copy_file("/bin/sleep", exe,
                                   std::filesystem::copy_options::overwrite_existing);
        std::string path = exe.string();
        char arg[] = "60";
        char* argv[] = {path.data(), arg, nullptr};
        if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0)
            pid = 0;
    }
    ~named_process() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    DWORD id() const { return static_cast<DWORD>(pid); }

private:
    std::filesystem::path dir;
    pid_t pid = 0;
};

std::u16string own_exe_name() {
    const std::string n = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    return std::u16string(n.begin(), n.end());
}

endpoint render(const std::u16string& id, std::vector<session> sessions = {}) {
    endpoint e;
    e.id = id;
    e.sessions = std::move(sessions);
    return e;
}

session playing(DWORD pid, int state = AudioSessionStateActive, const std::u16string& name = u"") {
    session s;
    s.pid = pid;
    s.state = state;
    s.display_name = name.empty() ? u"@%SystemRoot%\\System32\\audiosrv.dll,-1" : name;
    return s;
}

class AudioMonitor : public ::testing::Test {
protected:
    CAudioEndpointMonitor* m = nullptr;

    void SetUp() override {
        bwtest::fresh_log_capture();
        at::reset();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        gAbort = false;
        g_countAudioSpeakers = 0;
        winplat::test::reg_set_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"AudioMonitorON", 7);
        m = new CAudioEndpointMonitor();
    }
    void TearDown() override {
        if (g_pAudioMonitor == m)
            g_pAudioMonitor = nullptr;
        if (m) {
            m->Dispose();
            m->Release();
        }
        {
            std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
            g_AudioThreadTrackerMap.clear();
        }
        at::reset();
        winplat::ext_test::wts_set_sessions({});
        winplat::test::clear_failures();
        g_countAudioSpeakers = 0;
        CoUninitialize();
    }
    void add(DWORD endpoint, const std::u16string& exe, LONG state) {
        std::lock_guard<std::recursive_mutex> g(m->m_lock);
        m->AddSession(endpoint, exe, state, 100, 0);
    }
    std::vector<DWORD> indices() {
        std::vector<DWORD> out;
        for (auto& [i, rec] : m->m_MapIndex2Endpoint)
            out.push_back(i);
        return out;
    }
    std::u16string id_at(DWORD index) { return m->m_MapIndex2Endpoint.at(index).DeviceIDExtGuid; }
};

// --- The monitor object and its endpoints.

TEST_F(AudioMonitor, AttachesEveryActiveRenderEndpointAndDisposeDropsAllRegistrations) {
    EXPECT_EQ(winplat::test::reg_get_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"AudioMonitorON"),
              1u);
    endpoint capture = render(u"{mic}");
    capture.flow = eCapture;
    endpoint disabled = render(u"{off}");
    disabled.state = DEVICE_STATE_DISABLED;
    at::set_endpoints({render(u"{speakers}"), capture, disabled, render(u"{headset}")});
    EXPECT_EQ(m->Initialize(3, 7), S_OK);
    EXPECT_EQ(indices(), (std::vector<DWORD>{0, 1}));
    EXPECT_EQ(id_at(0), u"{speakers}");
    EXPECT_EQ(id_at(1), u"{headset}");
    EXPECT_TRUE(m->m_endpointCallbackRegistered);
    EXPECT_EQ(at::endpoint_callbacks(), 1);
    EXPECT_EQ(at::session_notifications(), 2);
    EXPECT_EQ(m->m_logFileName, GetCommonAppDataFolder() + "AMT7.log");
    EXPECT_EQ(CAudioEndpointMonitor::CountAudioDevices(), 2);

    m->Dispose();
    EXPECT_EQ(winplat::test::reg_get_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"AudioMonitorON"),
              0u);
    EXPECT_TRUE(m->m_MapIndex2Endpoint.empty());
    EXPECT_EQ(at::endpoint_callbacks(), 0);
    EXPECT_EQ(at::session_notifications(), 0);
    m->Release();
    m = nullptr;
    EXPECT_EQ(at::live_objects(), 0);
}

TEST_F(AudioMonitor, NoRenderEndpointFailsInitializeAndCountsNothing) {
    at::set_endpoints({});
    EXPECT_EQ(m->Initialize(1, 0xFFFFFFFF), E_FAIL);
    EXPECT_TRUE(bwtest::has_message_containing(
        "CAudioEndpointMonitor::AttachToDefaultEndpoint: NO DEVICE ENPOINTS ATTACHED!"));
    EXPECT_EQ(m->GetActiveAudioSessionCount(), 0u);
    EXPECT_TRUE(m->m_MapIndex2Endpoint.empty());
}

TEST_F(AudioMonitor, EndpointsKeepTheirIndexAndNewOnesTakeTheLowestFreeOneUpTo100) {
    at::set_endpoints({render(u"{a}"), render(u"{b}")});
    ASSERT_EQ(m->Initialize(3, 1), S_OK);
    // The enumeration order changes: nothing moves, nothing registers again.
    at::set_endpoints({render(u"{b}"), render(u"{a}")});
    EXPECT_EQ(m->AttachToDefaultEndpoint(), S_OK);
    EXPECT_EQ(id_at(0), u"{a}");
    EXPECT_EQ(id_at(1), u"{b}");
    EXPECT_EQ(at::session_notifications(), 2);
    EXPECT_TRUE(bwtest::has_message_containing("existing entry with different DeviceIDExtGuid! "
                                               "[old] {a} != {b} [new], FoundCollisionIndex=1"));
    // A new device whose index is taken goes above it.
    at::set_endpoints({render(u"{c}")});
    EXPECT_EQ(m->AttachToDefaultEndpoint(), S_OK);
    EXPECT_EQ(id_at(2), u"{c}");
    EXPECT_TRUE(bwtest::has_message_containing("saving {c} [new] into index 2"));

    // Index 100 taken: no index above it is free.
    at::set_endpoints({render(u"{d}"), render(u"{e}")});
    com_ref<IMMDeviceEnumerator> e;
    ASSERT_GE(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IID_IMMDeviceEnumerator, reinterpret_cast<void**>(e.put())),
              0);
    com_ref<IMMDeviceCollection> list;
    ASSERT_GE(e->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, list.put()), 0);
    com_ref<IMMDevice> d, x;
    list->Item(0, d.put());
    list->Item(1, x.put());
    EXPECT_EQ(m->AttachToDefaultEndpointForIndex(100, d.get()), S_OK);
    EXPECT_EQ(m->AttachToDefaultEndpointForIndex(100, x.get()), E_FAIL);
    EXPECT_EQ(m->AttachToDefaultEndpointForIndex(0xFFFFFFFF, x.get()), E_FAIL);
    EXPECT_EQ(indices(), (std::vector<DWORD>{0, 1, 2, 100}));
}

TEST_F(AudioMonitor, FailedActivationAndRegistrationAreReportedPerEndpoint) {
    endpoint broken = render(u"{broken}");
    broken.activate_hr = static_cast<HRESULT>(0x88890004);
    endpoint deaf = render(u"{deaf}");
    deaf.register_hr = E_ACCESSDENIED;
    at::set_endpoints({broken, deaf, render(u"{ok}")});
    EXPECT_EQ(m->Initialize(1, 0xFFFFFFFF), S_OK);
    EXPECT_TRUE(bwtest::has_message_containing(
        "AttachToDefaultEndpointForIndex(0): m_spAudioEndpoint->Activate(IAudioSessionManager2) "
        "failed!"));
    EXPECT_TRUE(bwtest::has_message_containing(
        "AttachToDefaultEndpointForIndex(1): m_spSessionManager2->RegisterSessionNotification() "
        "failed!"));
    EXPECT_FALSE(m->m_MapIndex2Endpoint.at(1).sessionNotificationRegistered);
    EXPECT_TRUE(m->m_MapIndex2Endpoint.at(2).sessionNotificationRegistered);
    EXPECT_EQ(at::session_notifications(), 1);
}

TEST_F(AudioMonitor, OnlyTheMultimediaRenderDefaultOfTheSessionMonitorReattaches) {
    at::set_endpoints({render(u"{a}")});
    ASSERT_EQ(m->Initialize(1, 0xFFFFFFFF), S_OK);
    at::raise_default_device_changed(eRender, eMultimedia, u"{a}");
    EXPECT_FALSE(m->m_need_dev_re_init);
    EXPECT_TRUE(bwtest::has_message_containing(
        "[{a}]  -->New default device: flow = eRender, role = eMultimedia"));

    m->m_mode = 3;
    at::raise_default_device_changed(eCapture, eMultimedia, u"{a}");
    at::raise_default_device_changed(eRender, eCommunications, u"{a}");
    EXPECT_FALSE(m->m_need_dev_re_init);
    at::raise_default_device_changed(eRender, eMultimedia, u"{b}");
    EXPECT_TRUE(m->m_need_dev_re_init);
    // The next poll attaches the new device.
    at::set_endpoints({render(u"{a}"), render(u"{b}")});
    DWORD code = 0;
    m->Poll(&code);
    EXPECT_FALSE(m->m_need_dev_re_init);
    EXPECT_EQ(indices(), (std::vector<DWORD>{0, 1}));

    at::raise_device_state_changed(u"{b}", DEVICE_STATE_UNPLUGGED);
    EXPECT_EQ(indices(), (std::vector<DWORD>{0, 1}));
}

TEST_F(AudioMonitor, OffersItsIdentityAndVolumeCallbackOnly) {
    void* p = nullptr;
    ASSERT_EQ(m->QueryInterface(IID_IUnknown, &p), S_OK);
    EXPECT_EQ(p, static_cast<IMMNotificationClient*>(m));
    m->Release();
    ASSERT_EQ(m->QueryInterface(IID_IMMNotificationClient, &p), S_OK);
    EXPECT_EQ(p, static_cast<IMMNotificationClient*>(m));
    m->Release();
    ASSERT_EQ(m->QueryInterface(IID_IAudioEndpointVolumeCallback, &p), S_OK);
    EXPECT_EQ(p, static_cast<IAudioEndpointVolumeCallback*>(m));
    m->Release();
    p = m;
    EXPECT_EQ(m->QueryInterface(IID_IAudioSessionNotification, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(m->m_refCount.load(), 1u);
}

TEST_F(AudioMonitor, SessionMonitorWatchesTheNewestSessionAndWakesItsLoop) {
    {
        std::lock_guard<std::recursive_mutex> g(g_AudioStateEventLock);
        g_pAudioSesstionStateEvent.CreateObject();
    }
    at::set_endpoints({render(u"{a}")});
    ASSERT_EQ(m->Initialize(3, 1), S_OK);
    at::raise_session_created(u"{a}", playing(1, AudioSessionStateActive, u"C:\\apps\\call.exe"));
    EXPECT_TRUE(bwtest::has_message_containing(
        "OnSessionCreated:[mode3] new session: [call.exe], state 1"));
    session blank = playing(2, AudioSessionStateInactive);
    blank.display_name.clear();
    at::raise_session_created(u"{a}", blank);
    EXPECT_TRUE(
        bwtest::has_message_containing("OnSessionCreated:[mode3] new session: [blank], state 0"));
    EXPECT_EQ(at::session_event_sinks(), 1);
    at::raise_session_state_changed(AudioSessionStateActive);
    EXPECT_TRUE(bwtest::has_message_containing(
        "CAudioEndpointMonitor::OnStateChanged:[mode3] Last Audio Session state change: 1"));
    EXPECT_EQ(bwtest::count_messages_containing("] [OnSessionCreated]"), 2);
    EXPECT_EQ(WaitForSingleObject(g_pAudioSesstionStateEvent->_event, 0), WAIT_OBJECT_0);
    m->Dispose();
    EXPECT_EQ(at::session_event_sinks(), 0);
    std::lock_guard<std::recursive_mutex> g(g_AudioStateEventLock);
    g_pAudioSesstionStateEvent.Release();
}

TEST_F(AudioMonitor, ServiceParentWatchesNoSessionEvents) {
    at::set_endpoints({render(u"{a}")});
    ASSERT_EQ(m->Initialize(1, 0xFFFFFFFF), S_OK);
    at::raise_session_created(u"{a}", playing(1));
    EXPECT_EQ(at::session_event_sinks(), 0);
    EXPECT_TRUE(bwtest::has_message_containing("OnSessionCreated:[mode1] new session: "));
}

TEST_F(AudioMonitor, FaultInsidePollIsReportedThroughTheCode) {
    at::set_endpoints({render(u"{a}")});
    ASSERT_EQ(m->Initialize(3, 1), S_OK);
    m->m_need_dev_re_init = true;
    at::fault_next_enum(EXCEPTION_ACCESS_VIOLATION);
    DWORD code = 0;
    EXPECT_EQ(m->Poll(&code), 0xFFFFFFFFu);
    EXPECT_EQ(code, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_TRUE(
        bwtest::has_message_containing("CAudioEndpointMonitor::Poll: EXCEPTION 0xc0000005"));
    // The lock was left: another thread can take it.
    std::thread t([&] { std::lock_guard<std::recursive_mutex> g(m->m_lock); });
    t.join();
}

// --- Discovery of the session monitor.

TEST_F(AudioMonitor, DiscoveryCountsActiveSessionsOfNamedProcesses) {
    named_process chrome("chrome.exe");
    ASSERT_NE(chrome.id(), 0u);
    const DWORD self = GetCurrentProcessId();
    session no_name = playing(self);
    no_name.null_name = true;
    session no_pid = playing(self);
    no_pid.no_control2 = true;
    session unreadable = playing(self);
    unreadable.get_fails = true;
    at::set_endpoints(
        {render(u"{a}", {playing(chrome.id()), playing(chrome.id(), 0), playing(self), playing(0),
                         playing(0xFFFFFFFF), playing(4000000), no_name, no_pid, unreadable}),
         render(u"{b}", {playing(self, AudioSessionStateExpired)})});
    g_pAudioMonitor = m;
    ASSERT_EQ(m->Initialize(3, 1), S_OK);
    DWORD code = 0;
    EXPECT_EQ(m->Poll(&code), 2u);
    EXPECT_EQ(m->GetActiveBrowserSessionCount(), 1u);
    const auto& cache = m->m_MapIndex2Endpoint.at(0).sessionCache;
    ASSERT_EQ(cache.count(u"chrome.exe"), 1u);
    const auto& lists = cache.at(u"chrome.exe").pidMap;
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists.at(chrome.id()).size(), 2u);
    EXPECT_EQ(lists.at(chrome.id())[0].state, 1);
    EXPECT_EQ(lists.at(chrome.id())[1].sessionIndex, 1u);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(HasActiveAudioSessionForExe(own_exe_name()));
    EXPECT_FALSE(HasActiveAudioSessionForExe(u"Chrome.exe"));
    EXPECT_EQ(bwtest::count_messages_containing("[IGNORED]Session Name"), 4);
    EXPECT_TRUE(
        bwtest::has_message_containing("[D 0][5/9][IGNORED]Session Name: [audiosrv.dll,-1], "
                                       "state 1, pid 4000000"));
    EXPECT_TRUE(bwtest::has_message_containing("pswSession is null!"));
    EXPECT_TRUE(bwtest::has_message_containing("pSessionList->GetSession(index=8, "
                                               "&pSessionControl) failed!"));
    // An expired session is kept but counts nowhere.
    EXPECT_EQ(m->m_MapIndex2Endpoint.at(1).sessionCache.size(), 1u);
    EXPECT_EQ(m->m_MapIndex2Endpoint.at(1).activeSessionCount, 0u);

    // Each pass starts afresh: the stopped sessions stop counting.
    at::set_endpoints({render(u"{a}", {playing(chrome.id(), 0)}), render(u"{b}")});
    EXPECT_EQ(m->Poll(&code), 0u);
    EXPECT_EQ(code, 0u);
}

TEST_F(AudioMonitor, FailedSessionEnumerationLeavesThatEndpointEmpty) {
    endpoint broken = render(u"{a}", {playing(GetCurrentProcessId())});
    broken.enumerator_hr = E_OUTOFMEMORY;
    at::set_endpoints({broken, render(u"{b}", {playing(GetCurrentProcessId())})});
    ASSERT_EQ(m->Initialize(3, 1), S_OK);
    DWORD code = 0;
    EXPECT_EQ(m->Poll(&code), 1u);
    EXPECT_TRUE(bwtest::has_message_containing(
        "DiscoverAudioSessions_internalForIndex(0): m_spSessionManager2->GetSessionEnumerator("
        "&pSessionList) failed!"));
}

// --- The report.

TEST_F(AudioMonitor, SessionReportNamesEachActiveExecutableOnceAndOnlyWhenChanged) {
    at::set_endpoints({});
    m->Initialize(3, 4);
    add(0, u"firefox.exe", 1);
    add(0, u"chrome.exe", 1);
    add(0, u"idle.exe", 0);
    add(1, u"chrome.exe", 1);
    add(1, u"call.exe", 1);
    testing::internal::CaptureStdout();
    m->PublishSessionReport();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "AMTx.log:SOF\nchrome.exe,firefox.exe,call.exe\nEOF=3\n");
    testing::internal::CaptureStdout();
    m->PublishSessionReport();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(bwtest::has_message_containing("[NO CHANGE] AMTx.log:SOF"));

    {
        std::lock_guard<std::recursive_mutex> g(m->m_lock);
        m->ClearSessionCache();
    }
    add(0, u"idle.exe", 0);
    testing::internal::CaptureStdout();
    m->PublishSessionReport();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AMTx.log:SOF\nEOF=0\n");
}

TEST_F(AudioMonitor, ReportIsParsedIntoTheCacheOrLeavesItAsItWas) {
    struct parse_case {
        const char* text;
        std::vector<std::u16string> names; // empty with keep: the cache is unchanged
        bool keep;
    };
    const std::vector<parse_case> cases = {
        {"SOF\nchrome.exe,firefox.exe\nEOF=2", {u"chrome.exe", u"firefox.exe"}, false},
        {"SOF\nEOF=0", {}, false},
        {",,SOF\nx.exe\nEOF=1", {}, true},
        {"SOF\nab", {}, true},
        {"SOF\nchrome.exe\nEO", {}, true},
        {"SOF\nchrome.exeEOF=1", {}, true},
        {"SOF\n,call.exe,,\nEOF=1", {u"call.exe"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        {
            std::lock_guard<std::recursive_mutex> g(m->m_lock);
            m->ClearSessionCache();
            m->AddSession(0, u"before.exe", 1, 0, 0);
            const std::string t = c.text;
            m->DiscoverAudioSessionsFromString(std::u16string(t.begin(), t.end()));
        }
        std::vector<std::u16string> now;
        for (auto& [name, rec] : m->m_MapIndex2Endpoint.at(0).sessionCache)
            now.push_back(name);
        EXPECT_EQ(now, c.keep ? std::vector<std::u16string>{u"before.exe"} : c.names);
        EXPECT_EQ(m->GetActiveAudioSessionCount(), now.size());
    }
}

TEST_F(AudioMonitor, ParentTakesTheLastSessionReportInSessionOrder) {
    auto report = [&](DWORD sid, const std::string& text) {
        m->m_MapACSID2ThreadCtrl[sid].ThreadCreated = true;
        auto rec = std::make_shared<AudioThreadTracker>();
        rec->AMT_String = text;
        std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
        g_AudioThreadTrackerMap[sid] = rec;
    };
    report(1, "SOF\r\nteams.exe\r\nEOF=1");
    report(2, "SOF\r\nchrome.exe,zoom.exe\r\nEOF=2");
    report(3, ""); // no report yet: leaves what the sessions before left
    m->m_MapACSID2ThreadCtrl[4].ThreadCreated = false;
    {
        std::lock_guard<std::recursive_mutex> g(m->m_lock);
        m->DiscoverAudioSessions_internal();
    }
    EXPECT_EQ(m->GetActiveAudioSessionCount(), 2u);
    EXPECT_EQ(m->GetActiveBrowserSessionCount(), 1u);
    EXPECT_EQ(m->m_MapIndex2Endpoint.at(0).sessionCache.count(u"teams.exe"), 0u);

    // A session whose report names nothing empties the cache.
    report(5, "SOF\r\nEOF=0");
    {
        std::lock_guard<std::recursive_mutex> g(m->m_lock);
        m->DiscoverAudioSessions_internal();
    }
    EXPECT_EQ(m->GetActiveAudioSessionCount(), 0u);
    EXPECT_TRUE(bwtest::has_message_containing("FOUND START AND END, WITH 0 ENTRIES"));
}

} // namespace
