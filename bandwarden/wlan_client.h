// The program's one client of the WLAN service: connection notifications that wake the
// monitor loop, and the primary Wi-Fi adapter's secondary-station attribute.
#pragma once

#include <windows.h>

#include <wlanapi.h>

#include <atomic>

class CWlanClientHelper {
public:
    CWlanClientHelper() = default;
    ~CWlanClientHelper();
    CWlanClientHelper(const CWlanClientHelper&) = delete;
    CWlanClientHelper& operator=(const CWlanClientHelper&) = delete;

    // Opens the client handle and registers for notifications; does nothing more once
    // both are in force. The instance lives for the whole process, so the loop calls
    // this where a new instance would have been constructed.
    void Open();
    // Cancels the registration and closes the handle (what the destructor does).
    void Close();

    bool QueryWlanInterface_ForInt(WLAN_INTF_OPCODE opcode, DWORD* value);
    HRESULT GET_SecondarySTA_sync_conn(DWORD* value);

    static VOID WINAPI WlanNotificationCallback(PWLAN_NOTIFICATION_DATA data, PVOID context);

    HANDLE m_hClient = nullptr;
    bool m_NotificationsRegistered = false;
    GUID m_PrimaryAdapterGuid{};
    GUID m_SecondaryAdapterGuid{};
};

extern CWlanClientHelper g_WlanClientHelper;
extern std::atomic<ULONGLONG> g_WiFiConn_PwrSavPrev_until_this_ticks;
extern std::atomic<DWORD> gWlanQueryExceptionCode;

// The secondary-station synchronized-connections value of the primary Wi-Fi adapter.
HRESULT GET_SecondarySTA_sync_conn(DWORD* value);
