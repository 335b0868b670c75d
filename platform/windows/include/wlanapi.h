// Native Wifi client API: client handles, notifications and interface queries.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#define WLAN_NOTIFICATION_SOURCE_NONE 0x00000000
#define WLAN_NOTIFICATION_SOURCE_ONEX 0x00000004
#define WLAN_NOTIFICATION_SOURCE_ACM 0x00000008
#define WLAN_NOTIFICATION_SOURCE_MSM 0x00000010
#define WLAN_NOTIFICATION_SOURCE_ALL 0x0000FFFF

typedef enum _WLAN_NOTIFICATION_ACM {
    wlan_notification_acm_start = 0,
    wlan_notification_acm_scan_complete = 7,
    wlan_notification_acm_connection_start = 9,
    wlan_notification_acm_connection_complete = 10,
    wlan_notification_acm_disconnected = 21
} WLAN_NOTIFICATION_ACM;

typedef enum _WLAN_INTF_OPCODE {
    wlan_intf_opcode_autoconf_enabled = 1,
    wlan_intf_opcode_interface_state = 6,
    wlan_intf_opcode_secondary_sta_synchronized_connections = 18
} WLAN_INTF_OPCODE;

typedef enum _WLAN_OPCODE_VALUE_TYPE {
    wlan_opcode_value_type_query_only = 0,
    wlan_opcode_value_type_set_by_group_policy = 1,
    wlan_opcode_value_type_set_by_user = 2,
    wlan_opcode_value_type_invalid = 3
} WLAN_OPCODE_VALUE_TYPE,
    *PWLAN_OPCODE_VALUE_TYPE;

typedef struct _WLAN_NOTIFICATION_DATA {
    DWORD NotificationSource;
    DWORD NotificationCode;
    GUID InterfaceGuid;
    DWORD dwDataSize;
    PVOID pData;
} WLAN_NOTIFICATION_DATA, *PWLAN_NOTIFICATION_DATA;

typedef VOID(WINAPI* WLAN_NOTIFICATION_CALLBACK)(PWLAN_NOTIFICATION_DATA, PVOID);

WINPLAT_BEGIN_C
WINPLAT_API DWORD WINAPI WlanOpenHandle(DWORD dwClientVersion, PVOID pReserved,
                                        PDWORD pdwNegotiatedVersion, PHANDLE phClientHandle);
WINPLAT_API DWORD WINAPI WlanCloseHandle(HANDLE hClientHandle, PVOID pReserved);
WINPLAT_API DWORD WINAPI WlanRegisterNotification(HANDLE hClientHandle, DWORD dwNotifSource,
                                                  BOOL bIgnoreDuplicate,
                                                  WLAN_NOTIFICATION_CALLBACK funcCallback,
                                                  PVOID pCallbackContext, PVOID pReserved,
                                                  PDWORD pdwPrevNotifSource);
WINPLAT_API DWORD WINAPI WlanQueryInterface(HANDLE hClientHandle, const GUID* pInterfaceGuid,
                                            WLAN_INTF_OPCODE OpCode, PVOID pReserved,
                                            PDWORD pdwDataSize, PVOID* ppData,
                                            PWLAN_OPCODE_VALUE_TYPE pWlanOpcodeValueType);
WINPLAT_API VOID WINAPI WlanFreeMemory(PVOID pMemory);
WINPLAT_END_C

namespace winplat::wlan_test {
// The WLAN service runs (default) or not: without it WlanOpenHandle fails with
// ERROR_SERVICE_NOT_ACTIVE. Injected failures ("WlanOpenHandle",
// "WlanRegisterNotification", "WlanQueryInterface") answer their error as the return code.
WINPLAT_API void set_service_running(bool running);
// The data an interface answers for an opcode; an opcode without data fails with
// ERROR_NOT_FOUND.
WINPLAT_API void set_interface_data(const GUID& interface_guid, DWORD opcode,
                                    const std::vector<uint8_t>& data);
// The next query raises a structured exception with this code inside the call.
WINPLAT_API void fault_next_query(DWORD code);
WINPLAT_API void reset();
// Sends a notification to every registered callback whose sources include it, on a thread
// of the service; returns when the callbacks have run.
WINPLAT_API void notify(DWORD source, DWORD code);
// Client handles open, registrations in force, query buffers not yet freed.
WINPLAT_API int open_handles();
WINPLAT_API int registrations();
WINPLAT_API int live_buffers();
WINPLAT_API int queries();
} // namespace winplat::wlan_test
