// Initialisation, tear-down, the indication queue with its dispatch thread, and the
// reconnect thread of the wlanbridge client.
#include "wlanbridge/client.h"

#include <chrono>
#include <cstring>
#include <iostream>
#include <new>

using RouterUtils::TRACE_ERROR;
using RouterUtils::TRACE_INFO;
using RouterUtils::TRACE_WARNING;

namespace {

constexpr DWORD kMaxAppId = 7;
constexpr DWORD kModulePathChars = MAX_PATH;

std::mutex g_creationMutex;
std::atomic<WlanbridgeClient*> g_client{nullptr};
std::mutex g_dispatchMutex;
ManualResetEvent g_wakeEvent;

class ExclusiveLock {
public:
    ExclusiveLock() { AcquireSRWLockExclusive(&g_clientLock); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(&g_clientLock); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;
};

} // namespace

SRWLOCK g_clientLock = SRWLOCK_INIT;

void ManualResetEvent::Set() {
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_flag = true;
    }
    m_cv.notify_all();
}

void ManualResetEvent::Reset() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_flag = false;
}

void ManualResetEvent::Wait(const std::stop_token& stop) {
    std::unique_lock<std::mutex> l(m_mutex);
    m_cv.wait(l, stop, [this] { return m_flag; });
}

WlanbridgeClient* WlanbridgeClient::GetInstance() {
    if (WlanbridgeClient* c = g_client.load(std::memory_order_acquire))
        return c;
    std::lock_guard<std::mutex> g(g_creationMutex);
    // Destroyed at process exit, which runs Deinit when still initialised.
    static std::unique_ptr<WlanbridgeClient, RouterUtils::SafeDeleteDeleter<WlanbridgeClient>>
        holder;
    if (!holder) {
        holder.reset(new WlanbridgeClient());
        g_client.store(holder.get(), std::memory_order_release);
    }
    return holder.get();
}

WlanbridgeClient::~WlanbridgeClient() {
    if (m_initialized)
        Deinit();
    ClearQueue();
    g_client.store(nullptr);
    m_dispatchThread.reset();
    m_reconnectThread.reset();
}

DWORD WlanbridgeClient::LoadPipeClient() {
    // Only the host program's folder is used for the pipe-client library, and the
    // system folder for anything it needs.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    WCHAR path[kModulePathChars + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, kModulePathChars);
    DWORD error = GetLastError();
    if (n == 0 || n >= kModulePathChars) {
        // A truncated path names another folder: refuse it rather than load from there.
        if (n != 0)
            error = ERROR_INSUFFICIENT_BUFFER;
        std::wcout << L"Failed to get module directory, error code: " << error << std::endl;
        return error ? error : ERROR_INVALID_DATA;
    }
    const WCHAR* back = wcsrchr(path, u'\\');
    const WCHAR* fwd = wcsrchr(path, u'/');
    const WCHAR* cut = back > fwd ? back : fwd;
    size_t folder = cut ? static_cast<size_t>(cut - path) + 1 : 0;
    std::u16string full(path, folder);
    full += IHV_PIPE_CLIENT_DLL;
    // No flags: the restricted default search set above applies.
    m_module = LoadLibraryExW(full.c_str(), nullptr, 0);
    if (!m_module) {
        error = GetLastError();
        std::wcout << L"Failed to load, error code: " << error << std::endl;
        return error ? error : ERROR_MOD_NOT_FOUND;
    }
    return ERROR_SUCCESS;
}

void WlanbridgeClient::UnloadPipeClient() {
    std::memset(&m_pipeApis, 0, sizeof m_pipeApis);
    std::memset(&m_callbacks, 0, sizeof m_callbacks);
    if (m_module) {
        FreeLibrary(m_module);
        m_module = nullptr;
    }
}

DWORD WlanbridgeClient::Init(DWORD appId, PBRG_CALLBACKS callbacks) {
    WLB_TRACE_SCOPE("WlanbridgeClient::Init");
    ThreadPtr failedDispatch;
    ExclusiveLock lock;
    if (m_initialized) {
        trace.Write(TRACE_ERROR, "already initialized");
        return BRG_E_ALREADY_INITIALIZED;
    }
    if (appId > kMaxAppId) {
        trace.Write(TRACE_ERROR, "Wrong app id");
        return BRG_E_WRONG_APP_ID;
    }
    m_appId = appId;
    if (!callbacks) {
        trace.Write(TRACE_ERROR, "Callbacks were not initialized");
        return BRG_E_NO_CALLBACKS;
    }
    if (!callbacks->controlIndicationCbk) {
        trace.Write(TRACE_ERROR, "controlIndicationCbk is null");
        return BRG_E_NO_CALLBACKS;
    }
    {
        std::lock_guard<std::mutex> g(g_dispatchMutex);
        m_appCallbacks = *callbacks;
    }

    if (DWORD error = LoadPipeClient(); error != ERROR_SUCCESS) {
        trace.Write(TRACE_ERROR, "Cannot load IHV client");
        return error;
    }
    auto init = reinterpret_cast<IHV_EXP_INIT_HANDLERS>(
        reinterpret_cast<void*>(GetProcAddress(m_module, IHV_PIPE_CLIENT_ENTRY)));
    if (!init) {
        trace.Write(TRACE_ERROR, "Function wasn't found");
        UnloadPipeClient();
        return BRG_E_NO_PIPE;
    }
    m_callbacks.onAdapterIndication = &WlanbridgeClient::OnAdapterIndication;
    m_callbacks.onAdapterDisabled = &WlanbridgeClient::OnAdapterDisabled;
    m_callbacks.onAdapterEnabled = &WlanbridgeClient::OnAdapterEnabled;
    m_callbacks.onEnumComplete = &WlanbridgeClient::OnEnumComplete;
    m_callbacks.reserved4 = nullptr;
    m_callbacks.onServiceDisable = &WlanbridgeClient::OnServiceDisable;
    m_callbacks.onServiceEvent = &WlanbridgeClient::OnServiceEvent;
    m_callbacks.onAppEvent = &WlanbridgeClient::OnAppEvent;
    BOOL ok = init(IHV_INIT_HANDLERS_VERSION, &m_pipeApiVersion, static_cast<BYTE>(m_appId),
                   &m_callbacks, &m_pipeApis);
    trace.Write(TRACE_INFO, "InitPipeClientHandlers pipeClientApiVersion: %lu", m_pipeApiVersion);
    if (!ok) {
        trace.Write(TRACE_ERROR, "InitPipeClientHandlers failed");
        UnloadPipeClient();
        return BRG_E_CLIENT_REFUSED;
    }
    if (!m_pipeApis.connect) {
        trace.Write(TRACE_ERROR, "PipeClientApis.connect handler is NULL");
        UnloadPipeClient();
        return BRG_E_NO_PIPE;
    }

    // Start the dispatch thread, replacing any earlier one.
    failedDispatch = TakeDispatchThread();
    failedDispatch.reset();
    m_dispatchStop = false;
    g_wakeEvent.Reset();
    m_dispatchThread.reset(new std::jthread([this](std::stop_token stop) { CbManager(stop); }));

    if (DWORD error = Connect(); error != ERROR_SUCCESS) {
        // Joined after the lock is released (the deleter runs at scope exit). The queue
        // ends with its dispatch thread, so nothing of this attempt reaches the
        // application after a later one.
        failedDispatch = TakeDispatchThread();
        ClearQueue();
        UnloadPipeClient();
        return error;
    }
    m_initialized = true;
    return ERROR_SUCCESS;
}

DWORD WlanbridgeClient::Connect() {
    WLB_TRACE_SCOPE("WlanbridgeClient::Connect");
    m_currentPipeVersion = m_pipeApiVersion;
    if (!m_pipeApis.connect) {
        trace.Write(TRACE_ERROR, "m_pipeApis.connect is null");
        return BRG_E_NO_CONNECT_FUNCTION;
    }
    DWORD rpcStatus = 0;
    DWORD agentStatus = 0;
    DWORD ret = m_pipeApis.connect(&rpcStatus, &agentStatus);
    trace.Write(TRACE_INFO, "PipeClientApis.connect ret: %d, rpcStatus: %lu, agentStatus: %lu", ret,
                rpcStatus, agentStatus);
    if (ret != 0 && ret != 3) {
        trace.Write(TRACE_ERROR, "Failed to connect, ihv_ret: %d", ret);
        return BRG_E_NO_PIPE;
    }
    AddControlIndication(BRG_CTRL_CONNECTED, 0, nullptr);
    return ERROR_SUCCESS;
}

WlanbridgeClient::ThreadPtr WlanbridgeClient::TakeDispatchThread() {
    m_dispatchStop = true;
    if (m_dispatchThread)
        m_dispatchThread->request_stop();
    g_wakeEvent.Set();
    return std::move(m_dispatchThread);
}

void WlanbridgeClient::ClearQueue() {
    AcquireSRWLockExclusive(&m_queueLock);
    m_queue.clear();
    ReleaseSRWLockExclusive(&m_queueLock);
}

void WlanbridgeClient::Deinit() {
    WLB_TRACE_SCOPE("WlanbridgeClient::Deinit");
    {
        AcquireSRWLockShared(&g_clientLock);
        bool initialized = m_initialized;
        ReleaseSRWLockShared(&g_clientLock);
        if (!initialized) {
            trace.Write(TRACE_ERROR, "WLANBRIDGE not initialized yet");
            return;
        }
    }
    // The reconnect thread takes the client lock itself: join it without holding it.
    m_reconnectStopped = true;
    {
        ThreadPtr reconnect;
        {
            std::lock_guard<std::mutex> g(m_reconnectThreadMutex);
            reconnect = std::move(m_reconnectThread);
        }
        reconnect.reset();
        // A service loss racing this tear-down may have restarted the thread, which then
        // ended on the stop request alone: leave the flag so that the next loss can
        // start one again.
        m_reconnectStopped = true;
    }
    // The dispatch thread runs application callbacks, which may send: join it without
    // the client lock too. When called from a callback it is not joined but stops.
    {
        ThreadPtr dispatch;
        {
            ExclusiveLock lock;
            dispatch = TakeDispatchThread();
        }
    }
    ExclusiveLock lock;
    if (!m_initialized)
        return;
    ClearQueue();
    if (m_pipeApis.close) {
        DWORD rpcStatus = 0;
        DWORD ret = m_pipeApis.close(&rpcStatus);
        trace.Write(TRACE_INFO, "PipeClientApis.close: %d, rpcStatus: %lu", ret, rpcStatus);
        if (ret != 0)
            trace.Write(TRACE_ERROR, "Failed to close connection, ihv_ret: %d", ret);
    } else {
        trace.Write(TRACE_ERROR, "PipeClientApis.close handler is NULL");
    }
    UnloadPipeClient();
    m_initialized = false;
}

void WlanbridgeClient::CbManager(std::stop_token stop) {
    WLB_TRACE_SCOPE("WlanbridgeClient::CbManager");
    while (!m_dispatchStop && !stop.stop_requested()) {
        g_wakeEvent.Wait(stop);
        if (m_dispatchStop || stop.stop_requested())
            break;
        QueueEntry entry{0, nullptr};
        BRG_CALLBACKS callbacks;
        {
            std::lock_guard<std::mutex> g(g_dispatchMutex);
            AcquireSRWLockShared(&m_queueLock);
            if (!m_queue.empty())
                entry = m_queue.front();
            ReleaseSRWLockShared(&m_queueLock);
            if (!entry.record)
                g_wakeEvent.Reset();
            callbacks = m_appCallbacks;
        }
        if (!entry.record)
            continue;
        // The application runs outside the library's locks, so it may call any export.
        const BYTE* record = entry.record.get();
        DWORD id;
        DWORD length;
        std::memcpy(&id, record, sizeof id);
        std::memcpy(&length, record + 4, sizeof length);
        BYTE* data = length ? const_cast<BYTE*>(record + 8) : nullptr;
        BRG_INDICATION_CALLBACK cb =
            entry.kind == 0 ? callbacks.controlIndicationCbk : callbacks.messageCbk;
        if (cb)
            cb(id, length, data);
        AcquireSRWLockExclusive(&m_queueLock);
        if (!m_queue.empty() && m_queue.front().record == entry.record)
            m_queue.pop_front();
        ReleaseSRWLockExclusive(&m_queueLock);
    }
}

void WlanbridgeClient::AddIndication(int kind, DWORD id, DWORD length, const BYTE* data) {
    BYTE* raw = new (std::nothrow) BYTE[8 + static_cast<size_t>(length)];
    if (!raw)
        return;
    std::memcpy(raw, &id, sizeof id);
    std::memcpy(raw + 4, &length, sizeof length);
    if (length) {
        if (data)
            std::memcpy(raw + 8, data, length);
        else
            std::memset(raw + 8, 0, length);
    }
    RecordPtr record;
    try {
        if (kind == 0)
            record = RecordPtr(raw, [](BYTE* p) {
                RouterUtils::SafeDeleteArrayDeleter<WlanbridgeControlIndication>()(
                    reinterpret_cast<WlanbridgeControlIndication*>(p));
            });
        else
            record = RecordPtr(raw, [](BYTE* p) {
                RouterUtils::SafeDeleteArrayDeleter<WlanbridgeMessageIndication>()(
                    reinterpret_cast<WlanbridgeMessageIndication*>(p));
            });
    } catch (...) {
        delete[] raw;
        return;
    }
    std::lock_guard<std::mutex> g(g_dispatchMutex);
    AcquireSRWLockExclusive(&m_queueLock);
    try {
        m_queue.push_back(QueueEntry{kind, std::move(record)});
    } catch (...) {
    }
    ReleaseSRWLockExclusive(&m_queueLock);
    g_wakeEvent.Set();
}

void WlanbridgeClient::AddControlIndication(DWORD id, DWORD length, const BYTE* data) {
    AddIndication(0, id, length, data);
}

void WlanbridgeClient::AddMessageIndication(DWORD id, DWORD length, const BYTE* data) {
    AddIndication(1, id, length, data);
}

void WlanbridgeClient::RunReconnectThread() {
    WLB_TRACE_SCOPE("WlanbridgeClient::RunReconnectThread");
    AcquireSRWLockShared(&g_clientLock);
    {
        std::lock_guard<std::mutex> g(m_reconnectThreadMutex);
        bool stopped = true;
        if (m_reconnectStopped.compare_exchange_strong(stopped, false)) {
            m_reconnectThread.reset();
            try {
                m_reconnectThread.reset(
                    new std::jthread([this](std::stop_token stop) { ReconnectThread(stop); }));
            } catch (...) {
                m_reconnectStopped = true;
                trace.Write(TRACE_ERROR, "Cannot start the reconnect thread");
            }
        } else {
            trace.Write(TRACE_WARNING, "Reconnect thread is already running");
        }
    }
    ReleaseSRWLockShared(&g_clientLock);
}

void WlanbridgeClient::ReconnectThread(std::stop_token stop) {
    WLB_TRACE_SCOPE("WlanbridgeClient::ReconnectThread");
    std::mutex sleepMutex;
    std::condition_variable_any sleeper;
    while (!m_reconnectStopped && !stop.stop_requested()) {
        AcquireSRWLockShared(&g_clientLock);
        if (m_reconnectStopped || stop.stop_requested()) {
            ReleaseSRWLockShared(&g_clientLock);
            break;
        }
        if (!m_pipeApis.agentConnect) {
            trace.Write(TRACE_ERROR, "pipeApis.agentConnect is null, cancelling reconnect...");
            m_reconnectStopped = true;
            ReleaseSRWLockShared(&g_clientLock);
            return;
        }
        DWORD notReachable = 0;
        DWORD other = 0;
        m_pipeApis.agentConnect(m_appId, &notReachable, &other);
        if (notReachable == 0 && Connect() == ERROR_SUCCESS) {
            trace.Write(TRACE_WARNING, "SetReconnectStopped");
            m_reconnectStopped = true;
            ReleaseSRWLockShared(&g_clientLock);
            return;
        }
        ReleaseSRWLockShared(&g_clientLock);
        std::unique_lock<std::mutex> l(sleepMutex);
        sleeper.wait_for(l, stop, std::chrono::seconds(1), [] { return false; });
    }
}
