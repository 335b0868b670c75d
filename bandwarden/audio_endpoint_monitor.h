// Audio endpoint monitor (the least the program frame needs of it).
#pragma once

#include <windows.h>

#include "bandwarden/sync.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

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

private:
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
void Set_All_ExitEvent_Child2ParentAudioDetection();
void CreateAllAudioMonitorThreads(CAudioEndpointMonitor* monitor);
DWORD WINAPI AudioMonitorThreadProc(LPVOID args);
