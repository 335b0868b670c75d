// Loader entry and the exported functions of wlanbridge.
#include "wlanbridge/client.h"

#include <cstring>

using RouterUtils::TRACE_ERROR;
using RouterUtils::TRACE_INFO;

namespace {
constexpr const char* kVersion = "1.0.0.1 (release)";
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH: {
        RouterUtils::CTraceWlanbridgeClient trace("DllMain", false);
        trace.Write(TRACE_INFO, "DLL_PROCESS_ATTACH to WLANBRIDGE version %s", kVersion);
        RouterUtils::RegisterTracing();
        break;
    }
    case DLL_PROCESS_DETACH: {
        RouterUtils::CTraceWlanbridgeClient trace("DllMain", false);
        trace.Write(TRACE_INFO, "DLL_PROCESS_DETACH from WLANBRIDGE version %s", kVersion);
        RouterUtils::UnregisterTracing();
        break;
    }
    default:
        break;
    }
    return TRUE;
}

#if !defined(_WIN32)
namespace {
// The ELF loader's counterpart of the process attach and detach notifications.
struct LoaderNotifications {
    LoaderNotifications() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
    ~LoaderNotifications() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }
} g_loaderNotifications;
} // namespace
#endif

extern "C" {

WLANBRIDGE_API DWORD InitBrg(PVOID, DWORD appId, PBRG_CALLBACKS callbacks) {
    try {
        WLB_TRACE_SCOPE("InitBrg");
        return WlanbridgeClient::GetInstance()->Init(appId, callbacks);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

WLANBRIDGE_API void DeInitBrg(void) {
    try {
        WLB_TRACE_SCOPE("DeInitBrg");
        WlanbridgeClient::GetInstance()->Deinit();
    } catch (...) {
    }
}

WLANBRIDGE_API DWORD SendBrgMessage(HANDLE handle, BYTE* request, DWORD* responseLength,
                                    BYTE** response) {
    try {
        WLB_TRACE_SCOPE("SendBrgMessage");
        return WlanbridgeClient::GetInstance()->SendBrgMessage(handle, request, responseLength,
                                                               response);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

WLANBRIDGE_API void FreeBrgMessage(BYTE* response) {
    try {
        WLB_TRACE_SCOPE("FreeBrgMessage");
        if (!response) {
            trace.Write(TRACE_ERROR, "pResp is null");
            return;
        }
        WORD id;
        std::memcpy(&id, response, sizeof id);
        trace.Write(TRACE_INFO, "Message ID: %d", id);
        if (id == 0) {
            trace.Write(TRACE_ERROR, "Invalid message ID");
            return;
        }
        // Any buffer this library did not hand out is left alone.
        WlanbridgeClient::ReleaseResponse(response);
    } catch (...) {
    }
}

} // extern "C"
