/*
 * Turns console signals, control events and stopped services into one process-wide stop request,
 * the flag gAbort. SetAbortTrue raises the flag and then wakes the main loop and the active event;
 * its callers hold the abort lock around it. A waiting key is reported separately, through
 * key_stop, and leaves the flag alone. The audio event has its own lock, which both signal
 * handlers take while they hold the abort lock, so code that holds the audio lock must not ask for
 * the abort lock or two threads can wait for each other.
 */
#include "bandwarden/abort.h"

#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/monitor.h"
#include "bandwarden/wformat.h"

#include <conio.h>
#include <csignal>
#include <cstdio>
#include <winsvc.h>

using bw::LOG_DEBUG;
using bw::LOG_ERROR;

// The owning thread may enter a critical section again, so a guard nested in a called function
// does not block itself. g_AbortLock must be initialised before the first guard is built.
AbortLockGuard::AbortLockGuard() {
    EnterCriticalSection(&g_AbortLock);
}
AbortLockGuard::~AbortLockGuard() {
    LeaveCriticalSection(&g_AbortLock);
}

// _kbhit looks without reading: the key stays in the buffer, and later calls answer true until
// something takes it out.
bool KeyWaiting() {
    return _kbhit() != 0;
}

// The test and the store are separate steps, so it is the caller's lock that lets just one of two
// racing callers get true. The flag is stored before the semaphore and the event are touched, so
// that a woken thread already finds it up. A failing wake-up is logged and still yields true,
// because the flag was set.
bool SetAbortTrue() {
    if (gAbort) {
        bw::log_echoed(LOG_ERROR, u"SetAbortTrue: already true [do nothing]\n");
        return false;
    }
    try {
        gAbort = true;
        g_MainLoopWaitSemaphore.IncReleaseCount();
        if (g_pGlobalActiveEvent)
            g_pGlobalActiveEvent->SetExitEvent();
    } catch (const Exception& e) {
        bw::log_echoed(LOG_ERROR, u"SetAbortTrue: EXCEPTION 0x%08lx\n",
                       static_cast<DWORD>(e.error_number()));
    } catch (...) {
        bw::log_echoed(LOG_ERROR, u"SetAbortTrue: EXCEPTION 0x%08lx\n", 0xE06D7363u);
    }
    return true;
}

// Taking the lock makes the caller wait out a SetAbortTrue in progress, so an answer of 0 comes
// after the wake-ups were tried.
int IsAbortFalse() {
    AbortLockGuard g;
    return gAbort ? 0 : 1;
}

void SignalHandler(int sig) {
    bw::log_echoed(LOG_ERROR,
                   u"SignalHandler:[IsMainProcess=%i][pid %lu][gAbort=%i] signal %i "
                   u"<<<<<________________ [g_runningAsService=%i] "
                   u"__________________________________",
                   static_cast<int>(IsMainProcess.load()), GetCurrentProcessId(),
                   static_cast<int>(gAbort.load()), sig,
                   static_cast<int>(g_runningAsService.load()));
    if (sig == SIGABRT || sig == SIGINT) {
        bw::console_a(sig == SIGABRT ? "SignalHandler: [SIGABRT]\n" : "SignalHandler: [SIGINT]\n");
        fflush(stdout);
        // The guard covers both calls, so another holder of the abort lock finds the flag and the
        // audio exit event handled together.
        AbortLockGuard g;
        SetAbortTrue();
        SetAudioSesstionStateEXITEvent();
    } else {
        bw::console_a("SignalHandler: Unhandled: %i\n", sig);
        fflush(stdout);
    }
}

BOOL WINAPI SignalHandlerWin32(DWORD type) {
    bw::log_echoed(LOG_ERROR,
                   u"SignalHandlerWin32:[IsMainProcess=%i][pid %lu][gAbort=%i] signal %i "
                   u"<<<<<<<<____________________ [g_runningAsService=%i]",
                   static_cast<int>(IsMainProcess.load()), GetCurrentProcessId(),
                   static_cast<int>(gAbort.load()), static_cast<int>(type),
                   static_cast<int>(g_runningAsService.load()));
    if (type == CTRL_C_EVENT) {
        bw::console_a("SignalHandlerWin32: [CTRL_C_EVENT]\n");
        fflush(stdout);
        AbortLockGuard g;
        SetAbortTrue();
        SetAudioSesstionStateEXITEvent();
    } else {
        bw::console_a("SignalHandlerWin32: Unhandled: %i\n", static_cast<int>(type));
        fflush(stdout);
    }
    // TRUE ends the handling of the event, so the default handler, which would end the process,
    // does not run for types that are merely logged, such as CTRL_BREAK_EVENT.
    return TRUE;
}

// Returns the service's current state, or 0xFFFFFFFF when a step failed; real states are small
// numbers, so the two cannot be confused. With quiet set, just the log line for a running service
// is dropped.
DWORD SCM_getServiceStatus(const WCHAR* name, bool quiet) {
    // Full access: a process that may not have it cannot reach the manager
    // and counts the service as down.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) {
        bw::log_always(LOG_ERROR, u"SCM_getServiceStatus:[%s] OpenSCManager() Failed - , rc=%lu",
                       name, GetLastError());
        return 0xFFFFFFFF;
    }
    SC_HANDLE svc = OpenServiceW(scm, name, SERVICE_ALL_ACCESS);
    if (!svc) {
        bw::log_always(LOG_ERROR, u"SCM_getServiceStatus: OpenService(%s) Failed , rc=%lu", name,
                       GetLastError());
        CloseServiceHandle(scm);
        return 0xFFFFFFFF;
    }
    DWORD result = 0xFFFFFFFF;
    SERVICE_STATUS_PROCESS ssp{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&ssp),
                              sizeof ssp, &needed)) {
        bw::log_always(LOG_ERROR,
                       u"SCM_getServiceStatus:[%s][0x%p] QueryServiceStatusEx Failed, gle=%lu",
                       name, svc, GetLastError());
    } else {
        result = ssp.dwCurrentState;
        if (!(quiet && result == SERVICE_RUNNING))
            bw::log_always(LOG_DEBUG,
                           u"SCM_getServiceStatus:[%s][0x%p] QueryServiceStatusEx returned state "
                           u"= %lu",
                           name, svc, result);
    }
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return result;
}

void CheckSetAbortFromSCMServiceStopStatus(const char* checkpoint) {
    if (gAbort || !g_runningAsService)
        return;
    // A failed query counts as down. Paused and starting services count as up.
    auto down = [](const WCHAR* name, DWORD& state) {
        state = SCM_getServiceStatus(name, true);
        if (state == 0xFFFFFFFF) {
            bw::log_always(LOG_ERROR,
                           u"SCM_isServiceStopped: SCM_getServiceStatus(%s) return -1 for "
                           u"svcStatus, so returning true!",
                           name);
            return true;
        }
        return state == SERVICE_STOPPED || state == SERVICE_STOP_PENDING;
    };
    DWORD ns = 0, own = 0;
    // Both services are asked even when the first is down, because the log line below reports both
    // states. A running network service and an own service in SERVICE_STOP_PENDING give false and
    // true, which is enough to abort.
    bool ns_down = down(kNetworkServiceName, ns);
    bool own_down = down(kOwnServiceName, own);
    if (!ns_down && !own_down)
        return;
    // The lock is taken after the service queries, so it is not held during them. If another
    // thread aborted in between, SetAbortTrue returns false and nothing is logged.
    AbortLockGuard g;
    if (SetAbortTrue())
        bw::log_always(LOG_DEBUG,
                       u"CheckSetAbortFromSCMServiceStopStatus:[%S][PID %lu][SetAbortTrue: "
                       u"gAbort=%i][g_runningAsService=%i] svcStatus=%lu "
                       u"[svcStatus_NS=%lu]<<__________________",
                       checkpoint, GetCurrentProcessId(), static_cast<int>(gAbort.load()),
                       static_cast<int>(g_runningAsService.load()), own, ns);
}

bool Check_kbhit_gAbort_DoApertureMonitor_cleanup(const char* checkpoint, DWORD* key_stop) {
    *key_stop = 0;
    bool key = KeyWaiting();
    if (!key) {
        // This guard ends with the block, so the cleanup below runs without the abort lock.
        AbortLockGuard g;
        if (!gAbort)
            return false;
    }
    DoApertureMonitor_cleanup();
    bw::log_console_or_log(LOG_DEBUG, u"Check_kbhit_gAbort_DoApertureMonitor_cleanup: " +
                                          bw::from_utf8(checkpoint));
    // The flag is read again because it may have gone up during the cleanup. A key alone gives
    // key_stop 1; a key with an abort gives 0, so the abort takes precedence.
    AbortLockGuard g;
    *key_stop = gAbort ? 0 : 1;
    return true;
}

// The pointer is tested and used under one lock, so code that replaces or deletes the event must
// hold that lock too.
void SetAudioSesstionStateEvent(const char* reason) {
    std::lock_guard<std::recursive_mutex> lock(g_AudioStateEventLock);
    if (!g_pAudioSesstionStateEvent)
        return;
    bw::log_echoed(LOG_ERROR, u"SetAudioSesstionStateEvent:[g_runningAsService=%i] [%S]",
                   static_cast<int>(g_runningAsService.load()), reason);
    try {
        g_pAudioSesstionStateEvent->SetEvent();
    } catch (const Exception&) {
        // Logged by the wrapper; a callback must not fail for it.
    }
}

void SetAudioSesstionStateEXITEvent() {
    std::lock_guard<std::recursive_mutex> lock(g_AudioStateEventLock);
    if (!g_pAudioSesstionStateEvent)
        return;
    bw::log_echoed(LOG_ERROR, u"SetAudioSesstionStateEXITEvent:[g_runningAsService=%i]",
                   static_cast<int>(g_runningAsService.load()));
    g_pAudioSesstionStateEvent->SetExitEvent();
}

void SetAudioSesstionStateEventDebugName() {
    std::lock_guard<std::recursive_mutex> lock(g_AudioStateEventLock);
    if (g_pAudioSesstionStateEvent)
        g_pAudioSesstionStateEvent->SetDebugName("g_pAudioSesstionStateEvent");
}
