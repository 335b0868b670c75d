// Stand-in of the audio endpoint monitor: enough for the frame's audio modes to run.
#include "bandwarden/audio_endpoint_monitor.h"

#include "bandwarden/globals.h"
#include "bandwarden/registry.h"

CAudioEndpointMonitor* g_pAudioMonitor = nullptr;
int g_countAudioSpeakers = 0;
std::mutex g_AudioThreadTrackerLock;

CAudioEndpointMonitor::CAudioEndpointMonitor() {
    FillBrowserExes();
    WriteRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, u"AudioMonitorON", 1);
}

ULONG CAudioEndpointMonitor::AddRef() {
    return ++m_ref;
}

ULONG CAudioEndpointMonitor::Release() {
    ULONG n = --m_ref;
    if (n == 0)
        delete this;
    return n;
}

void CAudioEndpointMonitor::Dispose() {
    WriteRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, u"AudioMonitorON", 0);
}

int CAudioEndpointMonitor::CountAudioDevices() {
    return 0;
}

HRESULT InitializeAudioMonitor(DWORD mode, DWORD session_id) {
    if (!g_pAudioMonitor)
        return static_cast<HRESULT>(0x80004005);
    g_pAudioMonitor->mode = mode;
    g_pAudioMonitor->session = session_id;
    return 0;
}

int GetActiveAudioSessionCount(DWORD*) {
    return 0;
}

void Set_All_ExitEvent_Child2ParentAudioDetection() {
    std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
    for (auto& [sid, args] : g_AudioThreadTrackerMap)
        if (args && args->Child2ParentAudioDetectionEvent && *args->Child2ParentAudioDetectionEvent)
            (*args->Child2ParentAudioDetectionEvent)->SetExitEvent();
}

void CreateAllAudioMonitorThreads(CAudioEndpointMonitor*) {}

DWORD WINAPI AudioMonitorThreadProc(LPVOID) {
    return 0;
}
