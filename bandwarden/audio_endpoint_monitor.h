// Audio endpoint monitor (the least the program frame needs of it).
#pragma once

#include <windows.h>

#include "bandwarden/sync.h"

#include <map>
#include <memory>
#include <mutex>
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

// One audio render endpoint and the sessions found on it since the last discovery pass.
struct AudioEndpointRecord {
    std::map<std::u16string, AudioExeRecord> sessionCache;
    DWORD activeSessionCount = 0;
    DWORD activeBrowserSessionCount = 0;
};

class CAudioEndpointMonitor {
public:
    CAudioEndpointMonitor();
    virtual ULONG AddRef();
    virtual ULONG QueryInterfaceStub() { return 0; }
    virtual ULONG Release();
    virtual ~CAudioEndpointMonitor() = default;

    void Dispose();
    static int CountAudioDevices();

    DWORD mode = 0;
    DWORD session = 0xFFFFFFFF;

    // The session cache; its writers hold m_lock.
    void ClearSessionCache();
    void AddSession(DWORD endpoint, const std::u16string& exe, LONG state, DWORD pid,
                    DWORD session_index);
    // Sums over the endpoint records, read without the lock by the thread that polls.
    DWORD GetActiveAudioSessionCount() const;
    DWORD GetActiveBrowserSessionCount() const;
    static bool EndpointHasActiveSession(const AudioEndpointRecord& rec, const std::u16string& exe);

    std::recursive_mutex m_lock;
    std::map<DWORD, AudioEndpointRecord> m_endpoints;
    std::map<std::u16string, int> m_MapBrowserExes;

private:
    void FillBrowserExes();
    std::atomic<ULONG> m_ref{1};
};

struct AudioThreadArgs {
    DWORD SessionId = 0;
    HANDLE UserToken = nullptr;
    std::unique_ptr<CSmartPointer<CWinEventGlobal>> Child2ParentAudioDetectionEvent;
    std::mutex ReportLock;
    std::string AMT_String;
    BYTE Started = 0;
    BYTE Failed = 0;
    BYTE Launching = 0;
    BOOL LaunchResult = FALSE;
};

extern CAudioEndpointMonitor* g_pAudioMonitor;
extern int g_countAudioSpeakers;
extern std::map<DWORD, std::shared_ptr<AudioThreadArgs>> g_AudioThreadTrackerMap;
extern std::mutex g_AudioThreadTrackerLock;

HRESULT InitializeAudioMonitor(DWORD mode, DWORD session_id);
int GetActiveAudioSessionCount(DWORD* failure_code);
// Whether any endpoint of g_pAudioMonitor has an active session of the executable.
bool HasActiveAudioSessionForExe(const std::u16string& exe);
void Set_All_ExitEvent_Child2ParentAudioDetection();
void CreateAllAudioMonitorThreads(CAudioEndpointMonitor* monitor);
DWORD WINAPI AudioMonitorThreadProc(LPVOID args);
