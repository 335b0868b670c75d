// Public interface of wlanbridge: numbered messages between an application and the
// Wi-Fi driver, carried through the Wi-Fi vendor's pipe-client library.
#pragma once

#include <windows.h>

#if defined(_WIN32)
#define WLANBRIDGE_API __declspec(dllexport)
#else
#define WLANBRIDGE_API __attribute__((visibility("default")))
#endif

// Application callbacks: (id, data length, data).
typedef void (*BRG_INDICATION_CALLBACK)(DWORD id, DWORD length, BYTE* data);

typedef struct _BRG_CALLBACKS {
    BRG_INDICATION_CALLBACK controlIndicationCbk;
    BRG_INDICATION_CALLBACK messageCbk;
} BRG_CALLBACKS, *PBRG_CALLBACKS;

// Control indication ids.
#define BRG_CTRL_CONNECTED 0
#define BRG_CTRL_SERVICE_GONE 1
#define BRG_CTRL_VERSION_MISMATCH 2
#define BRG_CTRL_ADAPTER_ENABLED 3
#define BRG_CTRL_ADAPTER_DISABLED 4
#define BRG_CTRL_ENUM_COMPLETE 5

// Results (Win32 numbers).
#define BRG_SUCCESS 0
#define BRG_E_NULL_POINTER 3         // a required pointer is null
#define BRG_E_NO_CALLBACKS 4         // callbacks missing
#define BRG_E_PIPE_REFUSED 5         // passed through from the pipe-client library's send
#define BRG_E_BAD_LENGTH 6           // request length 7 or less
#define BRG_E_NOT_ON_OLDER_PIPE 7    // id not allowed on the older pipe interface
#define BRG_E_NOT_SUPPORTED 9        // id not supported by the pipe-client version
#define BRG_E_WRONG_APP_ID 11        // application id above 7
#define BRG_E_NOT_INITIALIZED 12     // InitBrg has not succeeded
#define BRG_E_NO_CONNECT_FUNCTION 13 // connect function missing
#define BRG_E_REGISTER_FAILED 15     // registration for driver messages failed
#define BRG_E_UNREGISTER_FAILED 16   // unregistration failed
#define BRG_E_OLDER_SEND_FAILED 17   // send on the older pipe interface failed
#define BRG_E_PIPE_FAILED 18         // a pipe function is missing or the send failed
#define BRG_E_NO_PIPE 233            // no pipe connection
#define BRG_E_ALREADY_INITIALIZED 1247
#define BRG_E_CLIENT_REFUSED 1610 // the pipe-client library refused its initialisation

extern "C" {
WLANBRIDGE_API DWORD InitBrg(PVOID reserved, DWORD appId, PBRG_CALLBACKS callbacks);
WLANBRIDGE_API void DeInitBrg(void);
WLANBRIDGE_API DWORD SendBrgMessage(HANDLE handle, BYTE* request, DWORD* responseLength,
                                    BYTE** response);
WLANBRIDGE_API void FreeBrgMessage(BYTE* response);
}
