// The Wi-Fi message catalogue, the routing of requests over the two generations of the
// pipe interface, and the pipe callbacks that become indications.
#include "wlanbridge/client.h"

#include <cstring>

using RouterUtils::TRACE_ERROR;
using RouterUtils::TRACE_INFO;
using RouterUtils::TRACE_WARNING;

namespace {

constexpr DWORD kNewerPipeVersion = 5;
constexpr WORD kIdRegisterFromDriver = 0x4006;
constexpr WORD kIdUnregisterFromDriver = 0x4007;
constexpr WORD kIdHandshakeRequest = 0x5FFF;
constexpr WORD kIdHandshakeResponse = 0xDFFF;
constexpr DWORD kRegistrationSize = 156;
constexpr BYTE kResponseTag[4] = {'B', 'R', 'G', 0};

struct CatalogueEntry {
    DWORD id;
    const WCHAR* name;
};

const CatalogueEntry kCatalogue[] = {
    {0x0000, u"WIFI_VARN_TO_DRV_MSG_INVALID"},
    {0x0001, u"WIFI_VARN_TO_DRV_MSG_GET_API_VERSION"},
    {0x0002, u"WIFI_VARN_TO_DRV_MSG_AP_GRADING_CHANGE"},
    {0x0003, u"WIFI_VARN_TO_DRV_MSG_GET_DRV_AP_GRADING"},
    {0x0004, u"WIFI_VARN_TO_DRV_MSG_SET_AP_SELECTION_POLICY"},
    {0x0005, u"WIFI_VARN_TO_DRV_MSG_SET_IP_STREAMS_PRIORITY"},
    {0x0006, u"WIFI_VARN_TO_DRV_MSG_SET_WIFI_LATENCY_CONFIG"},
    {0x0007, u"WIFI_VARN_TO_DRV_MSG_SET_USER_MODE"},
    {0x0008, u"WIFI_VARN_TO_DRV_MSG_SET_IP_LATENCY_REPORT"},
    {0x0009, u"WIFI_VARN_TO_DRV_MSG_GET_LTE_COEX_FREQUENCY"},
    {0x000A, u"WIFI_VARN_TO_DRV_MSG_IP_TRAFFIC_SPECIFICATION"},
    {0x000B, u"WIFI_VARN_TO_DRV_MSG_GET_RSSI_REPORT"},
    {0x000C, u"WIFI_VARN_TO_DRV_MSG_SET_HASHING_POLICY"},
    {0x4001, u"WIFI_VARN_TO_DRV_MSG_WLAN_SCAN"},
    {0x4002, u"WIFI_VARN_TO_DRV_GET_AVAILABLE_NETWORK_LIST"},
    {0x4003, u"WIFI_VARN_TO_DRV_GET_NETWORK_BSS_LIST"},
    {0x4004, u"WIFI_VARN_TO_DRV_WLAN_REGISTER_NOTIFICATION"},
    {0x4005, u"WIFI_VARN_TO_DRV_WLAN_QUERY_INTERFACE"},
    {0x4006, u"WIFI_VARN_TO_DRV_REGISTER_MSG_FROM_DRV"},
    {0x4007, u"WIFI_VARN_TO_DRV_UNREGISTER_MSG_FROM_DRV"},
    {0x5FFF, u"WIFI_VARN_TO_DRV_VERSIONING_HANDSHAKE_REQ"},
    {0x8001, u"WIFI_DRV_TO_VARN_MSG_AP_GRADING_RESULT"},
    {0x8002, u"WIFI_DRV_TO_VARN_MSG_WIFI_LATENCY_REPORT"},
    {0x8003, u"WIFI_DRV_TO_VARN_MSG_RSSI_REPORT"},
    {0x8004, u"WIFI_DRV_TO_VARN_MSG_PROBABLE_DISCONNECTION"},
    {0x8005, u"WIFI_DRV_TO_VARN_MSG_LTE_FREQUENCY_INFO"},
    {0x8006, u"WIFI_DRV_TO_VARN_QOS_DSCP_MAP"},
    {0xC001, u"WIFI_DRV_TO_VARN_WLAN_NOTIFICATION"},
    {0xDFFF, u"WIFI_DRV_TO_VARN_VERSIONING_HANDSHAKE_RSP"},
};

// Responses handed to the application, so that only they are ever freed.
// Kept for the whole process, also during exit: a response may be freed that late.
std::mutex& ResponsesMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::unordered_map<BYTE*, BYTE*>& Responses() { // response -> its allocation
    static auto* r = new std::unordered_map<BYTE*, BYTE*>;
    return *r;
}

WORD ReadWord(const BYTE* p) {
    WORD v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

DWORD ReadDword(const BYTE* p) {
    DWORD v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Ids whose replies carry a 32-bit word and a 32-bit length before the data.
bool HasFramedReply(WORD id) {
    return id < 0x2000 || id == kIdHandshakeRequest;
}

using CharBuffer = std::unique_ptr<char, RouterUtils::SafeDeleteArrayDeleter<char>>;

} // namespace

const WCHAR* WlanbridgeMessageName(DWORD id) {
    for (const auto& e : kCatalogue)
        if (e.id == id)
            return e.name;
    return u"Unknown";
}

BYTE* WlanbridgeClient::MakeResponse(const BYTE* data, DWORD length) {
    // At least a message id's worth of data, so that FreeBrgMessage can read it.
    const size_t size = sizeof kResponseTag + (length < 2 ? 2 : length);
    BYTE* raw = reinterpret_cast<BYTE*>(new (std::nothrow) char[size]);
    if (!raw)
        return nullptr;
    std::memset(raw, 0, size);
    std::memcpy(raw, kResponseTag, sizeof kResponseTag);
    if (length)
        std::memcpy(raw + sizeof kResponseTag, data, length);
    BYTE* response = raw + sizeof kResponseTag;
    try {
        std::lock_guard<std::mutex> g(ResponsesMutex());
        Responses().emplace(response, raw);
    } catch (...) {
        delete[] reinterpret_cast<char*>(raw);
        return nullptr;
    }
    return response;
}

bool WlanbridgeClient::ReleaseResponse(BYTE* response) {
    {
        std::lock_guard<std::mutex> g(ResponsesMutex());
        auto it = Responses().find(response);
        if (it == Responses().end())
            return false;
        if (std::memcmp(response - sizeof kResponseTag, kResponseTag, sizeof kResponseTag) != 0)
            return false;
        Responses().erase(it);
    }
    RouterUtils::SafeDeleteArrayDeleter<char>()(
        reinterpret_cast<char*>(response - sizeof kResponseTag));
    return true;
}

DWORD WlanbridgeClient::ChangeDriverRegistration(bool subscribe, ULONGLONG value) {
    struct Texts {
        const char* scope;
        const char* missing;
        const char* failed;
        DWORD error;
    };
    static constexpr Texts kRegister{
        "WlanbridgeClient::RegisterMessagesFromDriver", "m_pipeApis.drvRegIndication is null",
        "Failed to register to driver messages, error code: %d", BRG_E_REGISTER_FAILED};
    static constexpr Texts kUnregister{
        "WlanbridgeClient::UnregisterMessagesFromDriver", "m_pipeApis.drvUnregIndication is null",
        "Failed to unregister from driver messages, error code: %d", BRG_E_UNREGISTER_FAILED};
    const Texts& t = subscribe ? kRegister : kUnregister;
    const IHV_DRV_REG_INDICATION fn =
        subscribe ? m_pipeApis.drvRegIndication : m_pipeApis.drvUnregIndication;
    WLB_TRACE_SCOPE(t.scope);
    if (!m_initialized) {
        trace.Write(TRACE_ERROR, "WLANBRIDGE wasn't initialized");
        return t.error;
    }
    if (!fn) {
        trace.Write(TRACE_ERROR, t.missing);
        return t.error;
    }
    DWORD out1 = 0;
    DWORD out2 = 0;
    DWORD ret = fn(value, 0, kRegistrationSize, m_appId, &out1, &out2);
    if (ret != 0) {
        trace.Write(TRACE_ERROR, t.failed, ret);
        return t.error;
    }
    return BRG_SUCCESS;
}

DWORD WlanbridgeClient::SendBrgMessage(HANDLE handle, BYTE* request, DWORD* responseLength,
                                       BYTE** response) {
    WLB_TRACE_SCOPE("WlanbridgeClient::SendBrgMessage");
    struct SharedLock {
        SharedLock() { AcquireSRWLockShared(&g_clientLock); }
        ~SharedLock() { ReleaseSRWLockShared(&g_clientLock); }
    } lock;

    if (!m_initialized) {
        trace.Write(TRACE_ERROR, "WLANBRIDGE wasn't initialized");
        return BRG_E_NOT_INITIALIZED;
    }
    if (!request) {
        trace.Write(TRACE_ERROR, "Request buffer is null");
        return BRG_E_NULL_POINTER;
    }
    const WORD id = ReadWord(request);
    const WORD length = ReadWord(request + 2);
    if (length <= 7) {
        trace.Write(TRACE_ERROR, "Request buffer message length (%d) is invalid", length);
        return BRG_E_BAD_LENGTH;
    }

    const bool newer =
        m_pipeApiVersion >= kNewerPipeVersion && m_currentPipeVersion >= kNewerPipeVersion;
    if (!newer && !(id < 0x4000 || id == kIdRegisterFromDriver || id == kIdUnregisterFromDriver ||
                    id >= kIdHandshakeRequest)) {
        trace.Write(TRACE_ERROR, "Provided message ID (%d) is not supported", id);
        return BRG_E_NOT_SUPPORTED;
    }

    // Request record: application id, message length, then the whole message.
    const DWORD recordSize = static_cast<DWORD>(length) + 8;
    CharBuffer record(new (std::nothrow) char[recordSize]);
    if (!record)
        return ERROR_NOT_ENOUGH_MEMORY;
    std::memset(record.get(), 0, recordSize);
    const DWORD messageLength = length;
    std::memcpy(record.get(), &m_appId, 4);
    std::memcpy(record.get() + 4, &messageLength, 4);
    std::memcpy(record.get() + 8, request, length);
    BYTE* recordBytes = reinterpret_cast<BYTE*>(record.get());

    if (id == kIdRegisterFromDriver || id == kIdUnregisterFromDriver) {
        // The 64-bit value at offset 8; a shorter message supplies what it has.
        ULONGLONG value = 0;
        std::memcpy(&value, request + 8, length - 8 < 8 ? length - 8 : 8);
        return ChangeDriverRegistration(id == kIdRegisterFromDriver, value);
    }

    if (!response) {
        trace.Write(TRACE_ERROR, "Response buffer is null");
        return BRG_E_NULL_POINTER;
    }
    if (!responseLength) {
        trace.Write(TRACE_ERROR, "Reponse buffer length is null");
        return BRG_E_NULL_POINTER;
    }
    *response = nullptr;
    *responseLength = 0;

    if (!newer) {
        if (!(id < 0x2000 || id == kIdHandshakeRequest)) {
            trace.Write(TRACE_ERROR, "SendBrgMessage failed, error code: %lu",
                        static_cast<DWORD>(BRG_E_NOT_ON_OLDER_PIPE));
            return BRG_E_NOT_ON_OLDER_PIPE;
        }
        if (!m_pipeApis.sendMsgToDrv) {
            trace.Write(TRACE_ERROR, "m_pipeApis.sendMsgToDrv is null");
            return BRG_E_PIPE_FAILED;
        }
        CharBuffer reply(new (std::nothrow) char[recordSize]);
        if (!reply)
            return ERROR_NOT_ENOUGH_MEMORY;
        std::memset(reply.get(), 0, recordSize);
        BYTE* replyBytes = reinterpret_cast<BYTE*>(reply.get());
        DWORD out = 0;
        DWORD ret = m_pipeApis.sendMsgToDrv(handle, recordSize, recordBytes, &out, replyBytes);
        trace.Write(TRACE_INFO, "SendMsgToDrv ret: %d", ret);
        if (ret != 0)
            return BRG_E_OLDER_SEND_FAILED;
        // The reply's own length is bounded by the record that holds it.
        DWORD replyLength = ReadDword(replyBytes + 4);
        if (replyLength > recordSize - 8)
            replyLength = recordSize - 8;
        std::memcpy(replyBytes + 8, &id, sizeof id);
        BYTE* buffer = MakeResponse(replyBytes + 8, replyLength);
        if (!buffer)
            return ERROR_NOT_ENOUGH_MEMORY;
        *response = buffer;
        *responseLength = replyLength;
        return BRG_SUCCESS;
    }

    if (!m_pipeApis.sendAppMsg) {
        trace.Write(TRACE_ERROR, "m_pipeApis.sendAppMsg is null");
        return BRG_E_PIPE_FAILED;
    }
    DWORD replySize = 0;
    BYTE* reply = nullptr;
    DWORD rpcStatus = 0;
    DWORD ret =
        m_pipeApis.sendAppMsg(handle, recordSize, recordBytes, &replySize, &reply, &rpcStatus);
    trace.Write(TRACE_INFO, "sendAppMsg rpcStatus: 0x%x, ret: 0x%x", rpcStatus, ret);
    if (ret == BRG_E_PIPE_REFUSED)
        return BRG_E_PIPE_REFUSED;
    if (ret != 0)
        return BRG_E_PIPE_FAILED;

    const BYTE* data = reply;
    DWORD dataLength = reply ? replySize : 0;
    if (HasFramedReply(id)) {
        // A word, a length, then the data: the inner length never reaches past the reply.
        dataLength = 0;
        if (reply && replySize >= 8) {
            dataLength = ReadDword(reply + 4);
            if (dataLength > replySize - 8)
                dataLength = replySize - 8;
        }
        data = reply ? reply + 8 : nullptr;
    }
    if (dataLength == 0) {
        // Nothing to hand out; the library's memory still goes back to it.
        if (reply && m_pipeApis.freeAppMsg)
            m_pipeApis.freeAppMsg(reply);
        return BRG_SUCCESS;
    }
    if (!m_pipeApis.freeAppMsg) {
        trace.Write(TRACE_ERROR, "m_pipeApis.freeAppMsg is null");
        return BRG_E_PIPE_FAILED;
    }
    BYTE* buffer = MakeResponse(data, dataLength);
    m_pipeApis.freeAppMsg(reply);
    if (!buffer)
        return ERROR_NOT_ENOUGH_MEMORY;
    *response = buffer;
    *responseLength = dataLength;
    return BRG_SUCCESS;
}

void WlanbridgeClient::OnAdapterIndication(HANDLE adapterHandle, DWORD ihvType, DWORD dataLen,
                                           BYTE* data) {
    WLB_TRACE_SCOPE("WlanbridgeClient::OnAdapterIndication");
    trace.Write(TRACE_INFO, "adapterHandle = %p, ihvType = %d, dataLen = %lu, pData = %p",
                adapterHandle, ihvType, dataLen, data);
    if (dataLen <= 7 || !data) {
        trace.Write(TRACE_ERROR, "!!! wrong dataLen !!!");
        return;
    }
    const WORD id = ReadWord(data);
    trace.Write(TRACE_INFO, "messageID: %ws (0x%x)", WlanbridgeMessageName(id), id);
    if (id == kIdHandshakeResponse && ReadWord(data + 2) <= 8)
        trace.Write(TRACE_ERROR, "!!! handshake wrong dataLen !!!");
    GetInstance()->AddMessageIndication(id, dataLen, data);
}

void WlanbridgeClient::OnAdapterDisabled(HANDLE adapterHandle) {
    WLB_TRACE_SCOPE("WlanbridgeClient::OnAdapterDisabled");
    trace.Write(TRACE_INFO, "-> OnAdapterDisabled: %p, call app cbk", adapterHandle);
    GetInstance()->AddControlIndication(BRG_CTRL_ADAPTER_DISABLED, sizeof adapterHandle,
                                        reinterpret_cast<const BYTE*>(&adapterHandle));
}

void WlanbridgeClient::OnAdapterEnabled(IHV_ADAPTER_RECORD* record) {
    WLB_TRACE_SCOPE("WlanbridgeClient::OnAdapterEnabled");
    if (!record) {
        trace.Write(TRACE_ERROR, "Adapter record is null");
        return;
    }
    IHV_ADAPTER_RECORD copy;
    std::memcpy(&copy, record, sizeof copy);
    WCHAR description[256];
    std::memcpy(description, copy.description, sizeof description);
    description[255] = 0; // the record's text need not be terminated
    WCHAR guid[39];
    const GUID& g = copy.interfaceGuid;
    _snwprintf_s(guid, 39, _TRUNCATE, u"{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                 g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                 g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    trace.Write(TRACE_INFO, "adapterHandle = %p, guidId = %ws, description = %ws",
                copy.adapterHandle, guid, description);
    trace.Write(TRACE_INFO, "-> onAdapterEnabled: %ws, call app cbk", guid);
    GetInstance()->AddControlIndication(BRG_CTRL_ADAPTER_ENABLED, sizeof copy,
                                        reinterpret_cast<const BYTE*>(&copy));
}

void WlanbridgeClient::OnEnumComplete() {
    WLB_TRACE_SCOPE("WlanbridgeClient::OnEnumComplete");
    GetInstance()->AddControlIndication(BRG_CTRL_ENUM_COMPLETE, 0, nullptr);
}

void WlanbridgeClient::OnServiceDisable() {
    WLB_TRACE_SCOPE("WlanbridgeClient::OnServiceDisable");
    WlanbridgeClient* client = GetInstance();
    client->AddControlIndication(BRG_CTRL_SERVICE_GONE, 0, nullptr);
    client->RunReconnectThread();
}

void WlanbridgeClient::OnServiceEvent(DWORD eventId, DWORD dataByteLen, BYTE* data) {
    WLB_TRACE_SCOPE("WlanbridgeClient::OnServiceEvent");
    trace.Write(TRACE_INFO, "Got service event: evId = %d, dataByteLen = %lu, pData = %p", eventId,
                dataByteLen, data);
    switch (eventId) {
    case IHV_EVT_SRV_NONE:
    case IHV_EVT_SRV_ENABLED:
        break;
    case IHV_EVT_SRV_DISABLED:
        OnServiceDisable();
        break;
    case IHV_EVT_SRV_VERSION_MISMATCH: {
        trace.Write(TRACE_INFO, "EVT_SRV_VERSION_MISMATCH");
        WlanbridgeClient* client = GetInstance();
        client->AddControlIndication(BRG_CTRL_VERSION_MISMATCH, data ? dataByteLen : 0, data);
        // The version word is read only when the event carries it.
        if (data && dataByteLen >= 8)
            client->m_currentPipeVersion = ReadDword(data + 4);
        else
            trace.Write(TRACE_ERROR, "Version mismatch event without a version");
        break;
    }
    default:
        trace.Write(TRACE_WARNING, "Unknown event: %d", eventId);
        break;
    }
}

void WlanbridgeClient::OnAppEvent(PVOID, BYTE* message) {
    WLB_TRACE_SCOPE("WlanbridgeClient::OnAppEvent");
    if (!message) {
        trace.Write(TRACE_ERROR, "Message is null");
        return;
    }
    GetInstance()->AddMessageIndication(ReadWord(message), ReadWord(message + 2), message);
}
