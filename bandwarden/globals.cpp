// Process-wide objects built before main, in this order; their release at exit runs in
// the opposite order.
#include "bandwarden/globals.h"

#include "bandwarden/audio_endpoint_monitor.h"
#include "bandwarden/etw.h"
#include "bandwarden/idle_worker.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/memos.h"
#include "bandwarden/monitor.h"
#include "bandwarden/settings.h"

std::atomic<bool> gAbort{false};
std::atomic<bool> g_runningAsService{true};
std::atomic<bool> IsMainProcess{true};
std::recursive_mutex g_AudioStateEventLock;

// 1
CSmartPointer<CWinEvent> g_pAudioSesstionStateEvent;
// 2
CGlobalIdleWorker g_GlobalIdleWorker;
// 3
CSmartPointer<CWinEventGlobal> g_pGlobalActiveEvent;
// 4 to 8
std::u16string g_ProcessVersionText;
std::u16string g_DBSDetected;
std::u16string g_DBSDetectedMAC;
std::u16string g_DBSDetectedSecondary;
std::string gComputerName = "unknown";
// 9 to 11
double gDefaultDLBW_Mbps = 1500000000ull / 1000000.0;
ULONGLONG g_INVALID_DLBW_BPS = 1500000000ull;
ULONGLONG gDefaultDLBW_WholeMbps = 1500000000ull / 1000000;
// 12
CMySemaphore g_MainLoopWaitSemaphore;
// 13, 14
VPNAddressMap g_VPNDnsServers;
VPNAddressMap g_VPNGateways;
// 15
namespace {
struct abort_lock_holder {
    abort_lock_holder() { InitializeCriticalSection(&g_AbortLock); }
    ~abort_lock_holder() { DeleteCriticalSection(&g_AbortLock); }
};
} // namespace
CRITICAL_SECTION g_AbortLock;
static abort_lock_holder s_abortLockHolder;
// 16
std::string g_RunId;
// 17
CTelemetryMemo gTelemetryMemo;
// 18
IspCtx pIspCtxs[IspCtxsCount];
// 23
std::map<DWORD, std::shared_ptr<AudioThreadTracker>> g_AudioThreadTrackerMap;
// 25
std::string g_SoftwareVersionText;
// 28: the module object's shutdown event.
namespace {
struct CInitializeATL {
    CInitializeATL() {
        m_mainThread = GetCurrentThreadId();
        m_hEventShutdown = CreateEventW(nullptr, FALSE, FALSE, u"CInitializeATL.m_hEventShutdown");
    }
    ~CInitializeATL() {
        if (m_hEventShutdown)
            CloseHandle(m_hEventShutdown);
    }
    DWORD m_mainThread = 0;
    DWORD m_idleTimeoutMs = 5000;
    DWORD m_pauseMs = 1000;
    bool m_delayedShutdown = true;
    bool m_activity = false;
    HANDLE m_hEventShutdown = nullptr;
};
CInitializeATL s_atlModule;
} // namespace

void RecomputeDefaultDLBWDerived() {
    gDefaultDLBW_Mbps = static_cast<double>(gDefaultDLBW) / 1000000.0;
    g_INVALID_DLBW_BPS = gDefaultDLBW;
    gDefaultDLBW_WholeMbps = gDefaultDLBW / 1000000;
}
