#include "bandwarden/wlan_client.h"

#include "bandwarden/globals.h"
#include "bandwarden/idle_worker.h"
#include "bandwarden/logger.h"
#include "bandwarden/sync.h"

#include <winplat_seh.h>

#include <cstdio>
#include <cstring>

using bw::LOG_DEBUG;
using bw::LOG_ERROR;
using bw::LOG_WARN;

CWlanClientHelper g_WlanClientHelper;
std::atomic<ULONGLONG> g_WiFiConn_PwrSavPrev_until_this_ticks{0};
std::atomic<DWORD> gWlanQueryExceptionCode{0};

namespace {

constexpr DWORD kWlanClientVersion = 2;
constexpr ULONGLONG kConnectHoldMs = 5000;

bool guid_is_zero(const GUID& g) {
    static const GUID zero{};
    return memcmp(&g, &zero, sizeof g) == 0;
}

// The fault guard's filter: keeps the code and says so on standard output.
void filter_wlan_exception(DWORD code) {
    gWlanQueryExceptionCode = code;
    printf("filterException 0x%x\n", static_cast<unsigned>(code));
    fflush(stdout);
}

} // namespace

CWlanClientHelper::~CWlanClientHelper() {
    Close();
}

void CWlanClientHelper::Open() {
    if (!m_hClient) {
        DWORD negotiated = 0;
        DWORD rc = WlanOpenHandle(kWlanClientVersion, nullptr, &negotiated, &m_hClient);
        if (rc != ERROR_SUCCESS) {
            m_hClient = nullptr;
            bw::log_always(LOG_ERROR,
                           u"CWlanClientHelper::CWlanClientHelper:[this=0x%p] WlanOpenHandle() "
                           u"failed - %lu",
                           this, static_cast<unsigned long>(rc));
        } else {
            bw::log_always(LOG_DEBUG,
                           u"CWlanClientHelper::CWlanClientHelper:[this=0x%p] WlanOpenHandle() "
                           u"succeeded",
                           this);
        }
    }
    if (m_hClient && !m_NotificationsRegistered) {
        DWORD rc = WlanRegisterNotification(m_hClient, WLAN_NOTIFICATION_SOURCE_ACM, FALSE,
                                            WlanNotificationCallback, nullptr, nullptr, nullptr);
        if (rc == ERROR_SUCCESS) {
            m_NotificationsRegistered = true;
            bw::log_always(LOG_ERROR,
                           u"CWlanClientHelper::CWlanClientHelper:[this=0x%p][m_hClient=0x%p] "
                           u"WlanRegisterNotification() succeeded",
                           this, m_hClient);
        } else {
            bw::log_always(LOG_ERROR,
                           u"CWlanClientHelper::CWlanClientHelper:[this=0x%p][m_hClient=0x%p] "
                           u"WlanRegisterNotification() failed - %lu",
                           this, m_hClient, static_cast<unsigned long>(rc));
        }
    }
}

void CWlanClientHelper::Close() {
    if (m_NotificationsRegistered) {
        m_NotificationsRegistered = false;
        if (m_hClient)
            WlanRegisterNotification(m_hClient, WLAN_NOTIFICATION_SOURCE_NONE, FALSE, nullptr,
                                     nullptr, nullptr, nullptr);
    }
    if (m_hClient) {
        WlanCloseHandle(m_hClient, nullptr);
        m_hClient = nullptr;
    }
}

bool CWlanClientHelper::QueryWlanInterface_ForInt(WLAN_INTF_OPCODE opcode, DWORD* value) {
    if (!m_hClient) {
        bw::log_always(LOG_ERROR, u"CWlanClientHelper::QueryWlanInterface_ForInt: m_hClient is "
                                  u"NULL!\n");
        return false;
    }
    if (guid_is_zero(m_PrimaryAdapterGuid)) {
        bw::log_always(LOG_ERROR, u"CWlanClientHelper::QueryWlanInterface_ForInt: "
                                  u"m_PrimaryAdapterGuid is not set!\n");
        return false;
    }
    DWORD size = 0;
    PVOID data = nullptr;
    WLAN_OPCODE_VALUE_TYPE type = wlan_opcode_value_type_invalid;
    bool ok = false;
    try {
        DWORD rc = WlanQueryInterface(m_hClient, &m_PrimaryAdapterGuid, opcode, nullptr, &size,
                                      &data, &type);
        if (rc == ERROR_SUCCESS)
            ok = true;
        else
            bw::log_always(LOG_ERROR,
                           u"CWlanClientHelper::QueryWlanInterface_ForInt: "
                           u"WlanQueryInterface(opCode=%i) failed - rc=%lu\n",
                           static_cast<int>(opcode), static_cast<unsigned long>(rc));
    } catch (const winplat::seh_exception& e) {
        filter_wlan_exception(e.code);
        bw::log_always(LOG_ERROR,
                       u"CWlanClientHelper::QueryWlanInterface_ForInt: "
                       u"WlanQueryInterface(opcode=%lu): EXCEPTION: 0x%08x",
                       static_cast<unsigned long>(opcode),
                       static_cast<unsigned>(gWlanQueryExceptionCode.load()));
    }
    DWORD v = 0;
    if (size >= sizeof(DWORD) && data) {
        memcpy(&v, data, sizeof v);
    } else {
        ok = false;
        bw::log_always(LOG_WARN,
                       u"CWlanClientHelper::QueryWlanInterface_ForInt: dwDataSize < "
                       u"%lu\n",
                       static_cast<unsigned long>(sizeof(DWORD)));
    }
    *value = v;
    if (data)
        WlanFreeMemory(data);
    return ok;
}

HRESULT CWlanClientHelper::GET_SecondarySTA_sync_conn(DWORD* value) {
    try {
        DWORD v = 0;
        if (QueryWlanInterface_ForInt(wlan_intf_opcode_secondary_sta_synchronized_connections,
                                      &v)) {
            *value = v;
            return S_OK;
        }
        bw::log_always(LOG_ERROR, u"CWlanClientHelper::GET_SecondarySTA_sync_conn:[GET] FAILED");
    } catch (const Exception& e) {
        bw::log_always(LOG_ERROR, u"CWlanInterface::GET_SecondarySTA_sync_conn:[GET] Exception: %S",
                       e.what());
    } catch (const std::exception& e) {
        bw::log_always(LOG_ERROR,
                       u"CWlanInterface::GET_SecondarySTA_sync_conn:[GET] std:exception: %S",
                       e.what());
    }
    return E_FAIL;
}

VOID WINAPI CWlanClientHelper::WlanNotificationCallback(PWLAN_NOTIFICATION_DATA data, PVOID) {
    if (!data)
        return;
    if (g_GlobalIdleWorker.m_bGloballyIdle) {
        bw::log_always(LOG_DEBUG, u"CWlanClientHelper::WlanNotificationCallback: IGNORING DUE TO "
                                  u"Global Idle detection xxxxxxxxxxxxxxxx\n");
        return;
    }
    if (data->NotificationSource == WLAN_NOTIFICATION_SOURCE_ACM &&
        data->NotificationCode == wlan_notification_acm_connection_complete) {
        const ULONGLONG until = GetTickCount64() + kConnectHoldMs;
        g_WiFiConn_PwrSavPrev_until_this_ticks = until;
        bw::log_always(LOG_ERROR,
                       u"CWlanClientHelper::WlanNotificationCallback:[..._acm_connection_complete] "
                       u"g_MainLoopWaitSemaphore.IncReleaseCount(), "
                       u"g_WiFiConn_PwrSavPrev_until_this_ticks = 0x%I64x",
                       until);
        g_MainLoopWaitSemaphore.IncReleaseCount();
    }
}

HRESULT GET_SecondarySTA_sync_conn(DWORD* value) {
    return g_WlanClientHelper.GET_SecondarySTA_sync_conn(value);
}
