// The machine-wide tuning lock: named kernel objects in the Global namespace shared by
// every tuning application, and a watcher thread per process that runs the registered
// callbacks whenever some process takes the lock.
#include "tuneassist/tuneassist.h"

#include <atomic>
#include <new>
#include <set>

namespace {

constexpr const WCHAR* kLockMutexName = u"Global\\REVLANE-APPLICATION";
constexpr const WCHAR* kCallbackEventName = u"Global\\REVLANE-APPCALLBACK";
constexpr const WCHAR* kSyncMutexName = u"Global\\REVLANE-LOCKSYNC";
constexpr DWORD kEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE; // 0x100002
constexpr DWORD kWatcherSliceMs = 250;

struct CallbackRecord {
    MutexAcquiredCallback callback;
    bool acquired;
};

DWORD WINAPI CallbackThread(LPVOID param) {
    CallbackRecord* record = static_cast<CallbackRecord*>(param);
    record->callback(record->acquired);
    delete record;
    return 0;
}

HANDLE CreateOrOpenMutex(LPCWSTR name) {
    HANDLE h = CreateMutexW(nullptr, FALSE, name);
    if (!h && GetLastError() == ERROR_ACCESS_DENIED)
        h = OpenMutexW(SYNCHRONIZE, FALSE, name);
    return h;
}

class MutexControl {
public:
    MutexControl();
    virtual ~MutexControl();

    bool IsInitialized() const { return m_initialized != 0; }
    bool Acquire();
    bool Release();
    bool Query();
    bool Register(MutexAcquiredCallback callback);
    void Unregister(MutexAcquiredCallback callback);

private:
    static DWORD WINAPI WatcherThread(LPVOID param);
    void Watch();
    HANDLE CreateCallbackEvent();

    std::set<MutexAcquiredCallback> m_callbacks;
    HANDLE m_localMutex = nullptr;
    HANDLE m_lockMutex = nullptr;
    HANDLE m_callbackEvent = nullptr;
    HANDLE m_syncMutex = nullptr;
    HANDLE m_watcher = nullptr;
    BYTE m_initialized = 0;
    std::atomic<BYTE> m_acquired{0};
    std::atomic<bool> m_stopping{false};
};

MutexControl::MutexControl() {
    m_localMutex = CreateMutexW(nullptr, FALSE, nullptr);
    m_lockMutex = CreateOrOpenMutex(kLockMutexName);
    m_syncMutex = CreateOrOpenMutex(kSyncMutexName);
    m_callbackEvent = CreateCallbackEvent();
    m_initialized = m_localMutex && m_lockMutex && m_syncMutex && m_callbackEvent;
}

// Only the built-in Administrators may wait on and signal the callback event.
HANDLE MutexControl::CreateCallbackEvent() {
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins))
        return nullptr;
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(admins);
    PACL acl = static_cast<PACL>(LocalAlloc(LPTR, aclSize));
    SECURITY_DESCRIPTOR sd;
    HANDLE event = nullptr;
    if (acl && InitializeAcl(acl, aclSize, ACL_REVISION) &&
        AddAccessAllowedAceEx(acl, ACL_REVISION, 0, kEventAccess, admins) &&
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE)) {
        SECURITY_ATTRIBUTES sa{sizeof sa, &sd, TRUE};
        event = CreateEventW(&sa, TRUE, FALSE, kCallbackEventName);
        if (!event && GetLastError() == ERROR_ACCESS_DENIED)
            event = OpenEventW(kEventAccess, FALSE, kCallbackEventName);
    }
    if (acl)
        LocalFree(acl);
    FreeSid(admins);
    return event;
}

MutexControl::~MutexControl() {
    // The watcher uses the handles: let it finish its round before they are closed.
    m_stopping = true;
    if (m_watcher) {
        WaitForSingleObject(m_watcher, 10 * kWatcherSliceMs);
        CloseHandle(m_watcher);
    }
    if (m_localMutex)
        CloseHandle(m_localMutex);
    if (m_lockMutex)
        CloseHandle(m_lockMutex);
    if (m_syncMutex)
        CloseHandle(m_syncMutex);
    if (m_callbackEvent)
        CloseHandle(m_callbackEvent);
}

bool MutexControl::Acquire() {
    if (!m_initialized)
        return false;
    WaitForSingleObject(m_syncMutex, INFINITE);
    bool taken = false;
    DWORD r = WaitForSingleObject(m_lockMutex, 0);
    // An owner that ended without releasing leaves the lock free to take.
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
        m_acquired = 1;
        SetEvent(m_callbackEvent);
        taken = true;
    }
    ReleaseMutex(m_syncMutex);
    return taken;
}

bool MutexControl::Release() {
    if (!m_initialized)
        return false;
    WaitForSingleObject(m_syncMutex, INFINITE);
    bool released = ReleaseMutex(m_lockMutex) != FALSE;
    ReleaseMutex(m_syncMutex);
    return released;
}

bool MutexControl::Query() {
    if (!m_initialized)
        return false;
    WaitForSingleObject(m_syncMutex, INFINITE);
    bool held = true;
    DWORD r = WaitForSingleObject(m_lockMutex, 0);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
        ReleaseMutex(m_lockMutex);
        held = false;
    }
    ReleaseMutex(m_syncMutex);
    return held;
}

bool MutexControl::Register(MutexAcquiredCallback callback) {
    if (!m_initialized || !callback)
        return false;
    WaitForSingleObject(m_localMutex, INFINITE);
    bool added = false;
    try {
        added = m_callbacks.insert(callback).second;
    } catch (...) {
        added = false;
    }
    if (!m_watcher)
        m_watcher = CreateThread(nullptr, 0, WatcherThread, this, 0, nullptr);
    ReleaseMutex(m_localMutex);
    return added;
}

void MutexControl::Unregister(MutexAcquiredCallback callback) {
    if (!m_initialized || !callback)
        return;
    WaitForSingleObject(m_localMutex, INFINITE);
    if (!m_callbacks.empty())
        m_callbacks.erase(callback);
    ReleaseMutex(m_localMutex);
}

DWORD WINAPI MutexControl::WatcherThread(LPVOID param) {
    static_cast<MutexControl*>(param)->Watch();
    return 0;
}

void MutexControl::Watch() {
    // Clear what earlier acquisitions left signalled before the first wait.
    ResetEvent(m_callbackEvent);
    while (!m_stopping) {
        // Waits in slices so that the library can stop the watcher when it goes away.
        DWORD r;
        do {
            r = WaitForSingleObject(m_callbackEvent, kWatcherSliceMs);
        } while (r == WAIT_TIMEOUT && !m_stopping);
        if (r == WAIT_FAILED)
            Sleep(kWatcherSliceMs);
        if (r != WAIT_OBJECT_0)
            continue;
        // Reset before the round, not after it: an acquisition signalled while the
        // round runs then starts another round instead of being lost.
        ResetEvent(m_callbackEvent);
        WaitForSingleObject(m_localMutex, INFINITE);
        try {
            const bool acquired = m_acquired.exchange(0) != 0;
            for (MutexAcquiredCallback callback : m_callbacks) {
                CallbackRecord* record = new CallbackRecord{callback, acquired};
                HANDLE thread = CreateThread(nullptr, 0, CallbackThread, record, 0, nullptr);
                if (thread)
                    CloseHandle(thread);
                else
                    delete record;
            }
        } catch (...) {
        }
        ReleaseMutex(m_localMutex);
    }
}

MutexControl g_mutexControl;

} // namespace

extern "C" {

TUNEASSIST_API bool IsInitialized() {
    return g_mutexControl.IsInitialized();
}
TUNEASSIST_API bool AcquireRevlaneLock() {
    return g_mutexControl.Acquire();
}
TUNEASSIST_API bool ReleaseRevlaneLock() {
    return g_mutexControl.Release();
}
TUNEASSIST_API bool QueryMutexAcquired() {
    return g_mutexControl.Query();
}
TUNEASSIST_API bool RegisterMutexAcquiredCallback(MutexAcquiredCallback callback) {
    return g_mutexControl.Register(callback);
}
TUNEASSIST_API void UnregisterMutexAcquiredCallback(MutexAcquiredCallback callback) {
    g_mutexControl.Unregister(callback);
}

} // extern "C"
