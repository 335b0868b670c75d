// What wlanbridge passes to and expects from the Wi-Fi vendor's pipe-client library
// "ArventaIHVPipeClient": the callback table it hands over and the function table the
// library fills at initialisation.
#pragma once

#include <windows.h>

#define IHV_PIPE_CLIENT_DLL u"ArventaIHVPipeClient.dll"
#define IHV_PIPE_CLIENT_ENTRY "IhvExpInitHandlers"
#define IHV_INIT_HANDLERS_VERSION 5

// The adapter record of an adapter-enabled callback (536 bytes).
#pragma pack(push, 1)
typedef struct _IHV_ADAPTER_RECORD {
    HANDLE adapterHandle;
    GUID interfaceGuid;
    WCHAR description[256];
} IHV_ADAPTER_RECORD;
#pragma pack(pop)
static_assert(sizeof(IHV_ADAPTER_RECORD) == 536, "adapter record layout");

typedef void (*IHV_ON_ADAPTER_INDICATION)(HANDLE adapterHandle, DWORD ihvType, DWORD dataLen,
                                          BYTE* data);
typedef void (*IHV_ON_ADAPTER_DISABLED)(HANDLE adapterHandle);
typedef void (*IHV_ON_ADAPTER_ENABLED)(IHV_ADAPTER_RECORD* record);
typedef void (*IHV_ON_ENUM_COMPLETE)(void);
typedef void (*IHV_ON_SERVICE_DISABLE)(void);
typedef void (*IHV_ON_SERVICE_EVENT)(DWORD eventId, DWORD dataByteLen, BYTE* data);
typedef void (*IHV_ON_APP_EVENT)(PVOID context, BYTE* message);

// Service event ids.
#define IHV_EVT_SRV_NONE 0
#define IHV_EVT_SRV_DISABLED 1
#define IHV_EVT_SRV_VERSION_MISMATCH 2
#define IHV_EVT_SRV_ENABLED 3

typedef struct _IHV_CALLBACKS {
    IHV_ON_ADAPTER_INDICATION onAdapterIndication; // 0
    IHV_ON_ADAPTER_DISABLED onAdapterDisabled;     // 1
    IHV_ON_ADAPTER_ENABLED onAdapterEnabled;       // 2
    IHV_ON_ENUM_COMPLETE onEnumComplete;           // 3
    PVOID reserved4;                               // 4
    IHV_ON_SERVICE_DISABLE onServiceDisable;       // 5
    IHV_ON_SERVICE_EVENT onServiceEvent;           // 6
    IHV_ON_APP_EVENT onAppEvent;                   // 7
} IHV_CALLBACKS;
static_assert(sizeof(IHV_CALLBACKS) == 8 * sizeof(void*), "callback table layout");

typedef DWORD (*IHV_CONNECT)(DWORD* rpcStatus, DWORD* agentStatus);
typedef DWORD (*IHV_CLOSE)(DWORD* rpcStatus);
typedef DWORD (*IHV_DRV_REG_INDICATION)(ULONGLONG value, DWORD reserved, DWORD size, DWORD appId,
                                        DWORD* out1, DWORD* out2);
typedef DWORD (*IHV_AGENT_CONNECT)(DWORD appId, DWORD* out1, DWORD* out2);
typedef DWORD (*IHV_SEND_MSG_TO_DRV)(HANDLE handle, DWORD length, BYTE* request, DWORD* out,
                                     BYTE* response);
typedef DWORD (*IHV_SEND_APP_MSG)(HANDLE handle, DWORD length, BYTE* request, DWORD* responseLength,
                                  BYTE** response, DWORD* rpcStatus);
typedef DWORD (*IHV_FREE_APP_MSG)(BYTE* response);

typedef struct _IHV_PIPE_APIS {
    IHV_CONNECT connect;                       // 0
    IHV_CLOSE close;                           // 1
    PVOID reserved2;                           // 2
    PVOID reserved3;                           // 3
    IHV_DRV_REG_INDICATION drvRegIndication;   // 4
    IHV_DRV_REG_INDICATION drvUnregIndication; // 5
    IHV_AGENT_CONNECT agentConnect;            // 6
    PVOID reserved7;                           // 7
    PVOID reserved8;                           // 8
    PVOID reserved9;                           // 9
    PVOID reserved10;                          // 10
    IHV_SEND_MSG_TO_DRV sendMsgToDrv;          // 11
    IHV_SEND_APP_MSG sendAppMsg;               // 12
    IHV_FREE_APP_MSG freeAppMsg;               // 13
} IHV_PIPE_APIS;
static_assert(sizeof(IHV_PIPE_APIS) == 14 * sizeof(void*), "pipe function table layout");

// IhvExpInitHandlers(5, &pipeApiVersion, appId, &callbacks, &apis): non-zero on success.
typedef BOOL (*IHV_EXP_INIT_HANDLERS)(DWORD version, DWORD* pipeApiVersion, BYTE appId,
                                      IHV_CALLBACKS* callbacks, IHV_PIPE_APIS* apis);
