// The process-wide client of wlanbridge.
#pragma once

#include "wlanbridge/ihv_pipe_client.h"
#include "wlanbridge/trace.h"
#include "wlanbridge/wlanbridge.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

// Indication records: one allocation of id, data length and the data bytes.
struct WlanbridgeControlIndication {
    DWORD id;
    DWORD length;
    BYTE data[1];
};
struct WlanbridgeMessageIndication {
    DWORD id;
    DWORD length;
    BYTE data[1];
};

// A mutex, a condition variable and a flag.
class ManualResetEvent {
public:
    void Set();
    void Reset();
    // Waits until the flag is set or a stop is requested.
    void Wait(const std::stop_token& stop);

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    bool m_flag = false;
};

class WlanbridgeClient {
public:
    static WlanbridgeClient* GetInstance();
    virtual ~WlanbridgeClient();

    DWORD Init(DWORD appId, PBRG_CALLBACKS callbacks);
    void Deinit();
    DWORD SendBrgMessage(HANDLE handle, BYTE* request, DWORD* responseLength, BYTE** response);
    // Frees a response buffer handed out by SendBrgMessage; false for any other buffer.
    static bool ReleaseResponse(BYTE* response);

    // Callbacks of the pipe-client library, called on its threads.
    static void OnAdapterIndication(HANDLE adapterHandle, DWORD ihvType, DWORD dataLen, BYTE* data);
    static void OnAdapterDisabled(HANDLE adapterHandle);
    static void OnAdapterEnabled(IHV_ADAPTER_RECORD* record);
    static void OnEnumComplete();
    static void OnServiceDisable();
    static void OnServiceEvent(DWORD eventId, DWORD dataByteLen, BYTE* data);
    static void OnAppEvent(PVOID context, BYTE* message);

private:
    using ThreadPtr = std::unique_ptr<std::jthread, RouterUtils::SafeDeleteDeleter<std::jthread>>;
    using RecordPtr = std::shared_ptr<BYTE>;
    struct QueueEntry {
        int kind; // 0 control, 1 message
        RecordPtr record;
    };

    WlanbridgeClient() = default;

    DWORD LoadPipeClient();
    void UnloadPipeClient();
    DWORD Connect();
    ThreadPtr TakeDispatchThread();
    void ClearQueue();
    void CbManager(std::stop_token stop);
    void AddIndication(int kind, DWORD id, DWORD length, const BYTE* data);
    void AddControlIndication(DWORD id, DWORD length, const BYTE* data);
    void AddMessageIndication(DWORD id, DWORD length, const BYTE* data);
    void RunReconnectThread();
    void ReconnectThread(std::stop_token stop);
    // Registers (true) or unregisters (false) for driver messages.
    DWORD ChangeDriverRegistration(bool subscribe, ULONGLONG value);
    static BYTE* MakeResponse(const BYTE* data, DWORD length);

    DWORD m_appId = 0;
    HMODULE m_module = nullptr;
    IHV_PIPE_APIS m_pipeApis{};
    IHV_CALLBACKS m_callbacks{};
    BRG_CALLBACKS m_appCallbacks{};
    bool m_initialized = false;
    DWORD m_pipeApiVersion = 0;
    std::atomic<DWORD> m_currentPipeVersion{0};
    std::atomic<bool> m_reconnectStopped{true};
    std::mutex m_reconnectThreadMutex; // guards the reconnect thread object
    ThreadPtr m_reconnectThread;
    ThreadPtr m_dispatchThread;
    std::atomic<bool> m_dispatchStop{true};
    std::deque<QueueEntry> m_queue;
    SRWLOCK m_queueLock = SRWLOCK_INIT;
};

// Held exclusively by initialisation and tear-down, shared by sends and reconnects.
extern SRWLOCK g_clientLock;

// Name of a message id in the catalogue, or "Unknown".
const WCHAR* WlanbridgeMessageName(DWORD id);
