// Which processes play audio: the Core Audio endpoint monitor, its per-endpoint session
// cache, the per-session audio children of the service and the report between them.
#pragma once

#include <windows.h>

#include <audiopolicy.h>

#include "bandwarden/sync.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

struct AudioSessionStateEntry {
    DWORD sessionIndex = 0;
    LONG state = 2; // 0 inactive, 1 active, 2 expired
};

struct AudioExeRecord {
    std::u16string exeName;
    std::map<DWORD, std::vector<AudioSessionStateEntry>> pidMap;
};

// References of their own, released when replaced or dropped.
template <class I>
class com_ref {
public:
    com_ref() = default;
    ~com_ref() { reset(); }
    com_ref(const com_ref&) = delete;
    com_ref& operator=(const com_ref&) = delete;
    com_ref(com_ref&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    com_ref& operator=(com_ref&& o) noexcept {
        if (this != &o) {
            reset();
            m_p = o.m_p;
            o.m_p = nullptr;
        }
        return *this;
    }
    void reset(I* p = nullptr) {
        if (p)
            p->AddRef();
        if (m_p)
            m_p->Release();
        m_p = p;
    }
    // Takes over a reference the caller already holds.
    I** put() {
        reset();
        return &m_p;
    }
    I* get() const { return m_p; }
    I* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    I* m_p = nullptr;
};

// One attached render endpoint and the sessions found on it since the last discovery pass.
struct AudioEndpointRecord {
    com_ref<IMMDevice> m_spAudioEndpoint;
    com_ref<IAudioSessionManager2> m_spSessionManager2;
    BOOL sessionNotificationRegistered = FALSE;
    std::u16string DeviceIDExtGuid;
    std::map<std::u16string, AudioExeRecord> sessionCache;
    DWORD activeSessionCount = 0;
    DWORD activeBrowserSessionCount = 0;

    AudioEndpointRecord() = default;
    AudioEndpointRecord(AudioEndpointRecord&&) = default;
    AudioEndpointRecord& operator=(AudioEndpointRecord&&) = default;
    // The session manager goes before its device.
    ~AudioEndpointRecord() { m_spSessionManager2.reset(); }
};

// Per-session thread control of the service parent.
struct AudioThreadCtrl {
    bool IsWTSActive = false;
    bool ThreadCreated = false;
    HANDLE hUserToken = nullptr;
    int32_t retries = 2;
};

// One per-session thread of the service parent and what it learns of its child.
struct AudioThreadTracker {
    HANDLE hThread = nullptr;
    DWORD tid = 0;
    DWORD SessionId = 0;
    HANDLE hUserToken = nullptr;
    CSmartPointer<CWinEventGlobal> pGlobalChild2ParentAudioDetectionEvent;
    std::mutex trackerLock;
    std::string AMT_String;
    // Written by the session's thread, read by the loop.
    std::atomic<bool> start{false};
    std::atomic<DWORD> CreateProcessAsUserRC{0};
    ULONGLONG startTick = 0;
    std::atomic<bool> terminated{false};
};

class CAudioEndpointMonitor : public IMMNotificationClient,
                              public IAudioEndpointVolumeCallback,
                              public IAudioSessionNotification,
                              public IAudioSessionEvents {
public:
    CAudioEndpointMonitor();
    CAudioEndpointMonitor(const CAudioEndpointMonitor&) = delete;
    CAudioEndpointMonitor& operator=(const CAudioEndpointMonitor&) = delete;

    // IUnknown, shared by the four interfaces.
    HRESULT WINAPI QueryInterface(const IID& riid, void** ppv) override;
    ULONG WINAPI AddRef() override;
    ULONG WINAPI Release() override;

    // IMMNotificationClient.
    HRESULT WINAPI OnDeviceStateChanged(LPCWSTR id, DWORD state) override;
    HRESULT WINAPI OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT WINAPI OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT WINAPI OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override;
    HRESULT WINAPI OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }
    // IAudioEndpointVolumeCallback.
    HRESULT WINAPI OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA) override { return S_OK; }
    // IAudioSessionNotification.
    HRESULT WINAPI OnSessionCreated(IAudioSessionControl* session) override;
    // IAudioSessionEvents.
    HRESULT WINAPI OnDisplayNameChanged(LPCWSTR name, LPCGUID) override;
    HRESULT WINAPI OnIconPathChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    HRESULT WINAPI OnSimpleVolumeChanged(float, BOOL, LPCGUID) override { return S_OK; }
    HRESULT WINAPI OnChannelVolumeChanged(DWORD, float[], DWORD, LPCGUID) override { return S_OK; }
    HRESULT WINAPI OnGroupingParamChanged(LPCGUID, LPCGUID) override { return S_OK; }
    HRESULT WINAPI OnStateChanged(AudioSessionState state) override;
    HRESULT WINAPI OnSessionDisconnected(AudioSessionDisconnectReason) override;

    HRESULT Initialize(DWORD mode, DWORD session_id);
    void Dispose();
    HRESULT AttachToDefaultEndpoint();
    HRESULT AttachToDefaultEndpointForIndex(DWORD index, IMMDevice* device);
    void ReleaseEndpoints();
    static int CountAudioDevices();
    DWORD Poll(DWORD* exception_code);
    void DiscoverAudioSessions();
    void DiscoverAudioSessions_internal();
    void DiscoverAudioSessions_internalForIndex(DWORD index, AudioEndpointRecord& rec);
    // The service parent's pass: each session's latest report, in session order.
    void DiscoverAudioSessionsFromReports();
    void DiscoverAudioSessionsFromString(const std::u16string& text);
    void PublishSessionReport();
    void DumpCache(DWORD index, bool& written, DWORD& count, std::set<std::u16string>& reported);

    // The session cache; its writers hold m_lock.
    void ClearSessionCache();
    void AddSession(DWORD endpoint, const std::u16string& exe, LONG state, DWORD pid,
                    DWORD session_index);
    // Sums over the endpoint records, read without the lock by the thread that polls.
    DWORD GetActiveAudioSessionCount() const;
    DWORD GetActiveBrowserSessionCount() const;
    static bool EndpointHasActiveSession(const AudioEndpointRecord& rec, const std::u16string& exe);

    // The service parent's per-session children.
    void CreateAllAudioMonitorThreads();
    void QueryActiveWTSSession();
    void GetUserTokenForActiveWTSSession();

    DWORD m_mode = 1;
    std::atomic<bool> m_need_dev_re_init{false};
    std::string m_logFileName;
    std::u16string m_logFileNameW;
    DWORD m_ActiveConsoleSessionId = 0xFFFFFFFF;
    std::map<DWORD, AudioThreadCtrl> m_MapACSID2ThreadCtrl;
    bool m_echoCacheDump = false;
    std::basic_ostringstream<char16_t> m_reportStream;
    std::u16string m_lastReport;
    BOOL m_endpointCallbackRegistered = FALSE;
    com_ref<IMMDeviceEnumerator> m_spDeviceEnumerator;
    com_ref<IAudioSessionControl> m_spWatchedSession;
    // A critical section: the thread that holds it may enter again.
    std::recursive_mutex m_lock;
    std::atomic<ULONG> m_refCount{1};
    std::map<DWORD, AudioEndpointRecord> m_MapIndex2Endpoint;
    std::map<std::u16string, int> m_MapBrowserExes;

private:
    virtual ~CAudioEndpointMonitor();
    void FillBrowserExes();
    // The watched session is replaced by callbacks on Core Audio threads and dropped by
    // Dispose on the loop's thread.
    std::mutex m_watchLock;
};

extern CAudioEndpointMonitor* g_pAudioMonitor;
extern int g_countAudioSpeakers;
// Session id -> the session's thread record; the lock guards the map, each record's text
// has its own lock.
extern std::map<DWORD, std::shared_ptr<AudioThreadTracker>> g_AudioThreadTrackerMap;
extern std::mutex g_AudioThreadTrackerLock;

HRESULT InitializeAudioMonitor(DWORD mode, DWORD session_id);
// Whether any endpoint of g_pAudioMonitor has an active session of the executable.
bool HasActiveAudioSessionForExe(const std::u16string& exe);
void Set_All_ExitEvent_Child2ParentAudioDetection();
int CreateAudioMonitorThread(DWORD session_id, HANDLE user_token);
DWORD WINAPI AudioMonitorThreadProc(LPVOID tracker);
bool IsAudioThreadRunning(DWORD session_id);
BOOL MyTerminateThread(HANDLE thread);

// The common application-data folder ("...\QuillonNetworks\Brisant\").
void InitCommonAppDataFolder();
const std::string& GetCommonAppDataFolder();
// The narrow folder as last built, empty when that failed.
const std::string& CommonAppDataFolderAsBuilt();
const std::u16string& GetCommonAppDataFolderW();
