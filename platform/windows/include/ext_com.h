// COM initialisation per thread, GUID texts and RPC UUID helpers.
#pragma once

#ifndef WINPLAT_API
#include <windows.h>
#endif

#ifndef S_OK
#define S_OK ((HRESULT)0L)
#endif
#ifndef S_FALSE
#define S_FALSE ((HRESULT)1L)
#endif
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3L)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)

typedef enum tagCOINIT {
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_MULTITHREADED = 0x0,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8
} COINIT;

typedef GUID UUID;
typedef unsigned char* RPC_CSTR;
typedef LONG RPC_STATUS;
#define RPC_S_OK 0
#define RPC_S_OUT_OF_MEMORY 14

WINPLAT_BEGIN_C
WINPLAT_API HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
WINPLAT_API HRESULT WINAPI CoInitialize(LPVOID pvReserved);
WINPLAT_API void WINAPI CoUninitialize(void);
WINPLAT_API HRESULT WINAPI CLSIDFromString(LPCWSTR lpsz, CLSID* pclsid);
WINPLAT_API RPC_STATUS WINAPI UuidCreate(UUID* Uuid);
WINPLAT_API RPC_STATUS WINAPI UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid);
WINPLAT_API RPC_STATUS WINAPI RpcStringFreeA(RPC_CSTR* String);
WINPLAT_END_C
