#include "bandwarden/globals.h"
#include "bandwarden/idle_worker.h"
#include "bandwarden/logger.h"
#include "bandwarden/utils.h"
#include "bandwarden/wlan_client.h"

#include "bw_test_util.h"

#include <ext_clock.h>
#include <gtest/gtest.h>
#include <winplat_seh.h>
#include <wlanapi.h>

#include <cstring>

namespace {

const GUID kAdapter = {0x1a2b3c4d, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr DWORD kOpcode = wlan_intf_opcode_secondary_sta_synchronized_connections;

class WlanClient : public ::testing::Test {
protected:
    CWlanClientHelper helper;

    void SetUp() override {
        bwtest::fresh_log_capture();
        winplat::wlan_test::reset();
        g_GlobalIdleWorker.m_bGloballyIdle = false;
        g_WiFiConn_PwrSavPrev_until_this_ticks = 0;
        drain_semaphore();
    }
    void TearDown() override {
        g_WlanClientHelper.Close();
        helper.Close();
        g_GlobalIdleWorker.m_bGloballyIdle = false;
        drain_semaphore();
        winplat::wlan_test::reset();
    }
    static void drain_semaphore() {
        while (WaitForSingleObject(g_MainLoopWaitSemaphore._semaphore, 0) == WAIT_OBJECT_0) {
        }
    }
    static bool semaphore_signalled() {
        return WaitForSingleObject(g_MainLoopWaitSemaphore._semaphore, 0) == WAIT_OBJECT_0;
    }
    static std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return b; }
};

TEST_F(WlanClient, OpensOneHandleRegistersOnceAndClosesBoth) {
    helper.Open();
    helper.Open();
    EXPECT_NE(helper.m_hClient, nullptr);
    EXPECT_TRUE(helper.m_NotificationsRegistered);
    EXPECT_EQ(winplat::wlan_test::open_handles(), 1);
    EXPECT_EQ(winplat::wlan_test::registrations(), 1);
    EXPECT_EQ(bwtest::count_messages_containing("WlanOpenHandle() succeeded"), 1);
    EXPECT_EQ(bwtest::count_messages_containing("WlanRegisterNotification() succeeded"), 1);

    helper.Close();
    EXPECT_EQ(helper.m_hClient, nullptr);
    EXPECT_FALSE(helper.m_NotificationsRegistered);
    EXPECT_EQ(winplat::wlan_test::open_handles(), 0);
    EXPECT_EQ(winplat::wlan_test::registrations(), 0);

    // A later opening starts over with a new handle.
    helper.Open();
    EXPECT_EQ(winplat::wlan_test::open_handles(), 1);
    EXPECT_TRUE(helper.m_NotificationsRegistered);
}

TEST_F(WlanClient, NoServiceLeavesNoHandleAndEveryReadFails) {
    winplat::wlan_test::set_service_running(false);
    helper.Open();
    EXPECT_EQ(helper.m_hClient, nullptr);
    EXPECT_TRUE(bwtest::has_message_containing("WlanOpenHandle() failed - 1062"));
    helper.m_PrimaryAdapterGuid = kAdapter;
    DWORD v = 77;
    EXPECT_EQ(helper.GET_SecondarySTA_sync_conn(&v), E_FAIL);
    EXPECT_EQ(v, 77u);
    EXPECT_TRUE(bwtest::has_message_containing(
        "CWlanClientHelper::QueryWlanInterface_ForInt: m_hClient is NULL!"));
    EXPECT_TRUE(bwtest::has_message_containing(
        "CWlanClientHelper::GET_SecondarySTA_sync_conn:[GET] FAILED"));
}

TEST_F(WlanClient, FailedRegistrationIsRetriedByTheNextOpening) {
    winplat::test::fail_next("WlanRegisterNotification", ERROR_ACCESS_DENIED);
    helper.Open();
    EXPECT_NE(helper.m_hClient, nullptr);
    EXPECT_FALSE(helper.m_NotificationsRegistered);
    EXPECT_TRUE(bwtest::has_message_containing("WlanRegisterNotification() failed - 5"));
    helper.Open();
    EXPECT_TRUE(helper.m_NotificationsRegistered);
    EXPECT_EQ(winplat::wlan_test::open_handles(), 1);
}

struct QueryCase {
    const char* name;
    bool guid_set;
    std::vector<uint8_t> data; // empty: the interface has no such attribute
    DWORD fault;
    HRESULT hr;
    DWORD value;
    std::vector<std::string> lines;
};

TEST_F(WlanClient, SecondaryStationReadTakesFirstWordOfEnoughData) {
    const std::vector<QueryCase> cases = {
        {"eight bytes", true, bytes({3, 0, 0, 0, 9, 9, 9, 9}), 0, S_OK, 3, {}},
        {"four bytes", true, bytes({0x10, 0x20, 0, 0}), 0, S_OK, 0x2010, {}},
        {"two bytes",
         true,
         bytes({1, 0}),
         0,
         E_FAIL,
         55,
         {"CWlanClientHelper::QueryWlanInterface_ForInt: dwDataSize < 4",
          "CWlanClientHelper::GET_SecondarySTA_sync_conn:[GET] FAILED"}},
        {"guid not set",
         false,
         bytes({1, 0, 0, 0}),
         0,
         E_FAIL,
         55,
         {"CWlanClientHelper::QueryWlanInterface_ForInt: m_PrimaryAdapterGuid is not set!",
          "CWlanClientHelper::GET_SecondarySTA_sync_conn:[GET] FAILED"}},
        {"query fails",
         true,
         {},
         0,
         E_FAIL,
         55,
         {"CWlanClientHelper::QueryWlanInterface_ForInt: WlanQueryInterface(opCode=18) failed - "
          "rc=1168",
          "CWlanClientHelper::QueryWlanInterface_ForInt: dwDataSize < 4"}},
        {"fault inside the call",
         true,
         bytes({1, 0, 0, 0}),
         EXCEPTION_ACCESS_VIOLATION,
         E_FAIL,
         55,
         {"CWlanClientHelper::QueryWlanInterface_ForInt: WlanQueryInterface(opcode=18): "
          "EXCEPTION: 0xc0000005",
          "CWlanClientHelper::QueryWlanInterface_ForInt: dwDataSize < 4"}},
    };
    helper.Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        winplat::wlan_test::reset();
        winplat::ext_test::trace_clear();
        helper.m_PrimaryAdapterGuid = c.guid_set ? kAdapter : GUID{};
        if (!c.data.empty())
            winplat::wlan_test::set_interface_data(kAdapter, kOpcode, c.data);
        if (c.fault)
            winplat::wlan_test::fault_next_query(c.fault);
        gWlanQueryExceptionCode = 0;
        DWORD v = 55;
        EXPECT_EQ(helper.GET_SecondarySTA_sync_conn(&v), c.hr);
        EXPECT_EQ(v, c.value);
        for (const auto& l : c.lines)
            EXPECT_TRUE(bwtest::has_message_containing(l)) << l;
        if (c.fault) {
            EXPECT_EQ(gWlanQueryExceptionCode.load(), c.fault);
        }
        EXPECT_EQ(winplat::wlan_test::live_buffers(), 0);
        EXPECT_EQ(winplat::wlan_test::queries(), c.guid_set ? 1 : 0);
    }
}

TEST_F(WlanClient, ConnectionCompleteHoldsPowerSaveAndWakesTheLoopOnce) {
    g_WlanClientHelper.Open();
    const ULONGLONG before = GetTickCount64();
    winplat::wlan_test::notify(WLAN_NOTIFICATION_SOURCE_ACM,
                               wlan_notification_acm_connection_complete);
    const ULONGLONG first = g_WiFiConn_PwrSavPrev_until_this_ticks.load();
    EXPECT_GE(first, before + 5000);
    EXPECT_LE(first, GetTickCount64() + 5000);
    winplat::clock_test::advance(1000);
    winplat::wlan_test::notify(WLAN_NOTIFICATION_SOURCE_ACM,
                               wlan_notification_acm_connection_complete);
    // The later deadline stands; the semaphore holds one release only.
    EXPECT_GE(g_WiFiConn_PwrSavPrev_until_this_ticks.load(), first + 1000);
    EXPECT_TRUE(bwtest::has_message_containing("FAILED [ERROR_TOO_MANY_POSTS]"));
    EXPECT_EQ(bwtest::count_messages_containing("[..._acm_connection_complete] "
                                                "g_MainLoopWaitSemaphore.IncReleaseCount()"),
              2);
    EXPECT_TRUE(semaphore_signalled());
    EXPECT_FALSE(semaphore_signalled());
}

TEST_F(WlanClient, IdleMachineAndOtherNotificationsChangeNothing) {
    g_WlanClientHelper.Open();
    winplat::ext_test::trace_clear();
    winplat::wlan_test::notify(WLAN_NOTIFICATION_SOURCE_ACM, wlan_notification_acm_disconnected);
    winplat::wlan_test::notify(WLAN_NOTIFICATION_SOURCE_ACM, wlan_notification_acm_scan_complete);
    EXPECT_TRUE(bwtest::log_messages().empty());

    g_GlobalIdleWorker.m_bGloballyIdle = true;
    winplat::wlan_test::notify(WLAN_NOTIFICATION_SOURCE_ACM,
                               wlan_notification_acm_connection_complete);
    EXPECT_TRUE(bwtest::has_message_containing(
        "CWlanClientHelper::WlanNotificationCallback: IGNORING DUE TO Global Idle detection "
        "xxxxxxxxxxxxxxxx"));
    EXPECT_EQ(g_WiFiConn_PwrSavPrev_until_this_ticks.load(), 0u);
    EXPECT_FALSE(semaphore_signalled());
}

TEST_F(WlanClient, AdapterGuidsComeFromTheVantorValues) {
    winplat::test::reg_set_string(HKEY_LOCAL_MACHINE, kVantorKey, u"DBSDetected",
                                  u"{1A2B3C4D-1111-2222-0102-030405060708}");
    winplat::test::reg_set_string(HKEY_LOCAL_MACHINE, kVantorKey, u"DBSDetectedSecondary", u"");
    const GUID secondary = {7, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}};
    g_WlanClientHelper.m_SecondaryAdapterGuid = secondary;
    RefreshDBSIndicators();
    EXPECT_EQ(memcmp(&g_WlanClientHelper.m_PrimaryAdapterGuid, &kAdapter, sizeof kAdapter), 0);
    // An empty text leaves its adapter as it was.
    EXPECT_EQ(memcmp(&g_WlanClientHelper.m_SecondaryAdapterGuid, &secondary, sizeof secondary), 0);
    winplat::test::reg_delete_key(HKEY_LOCAL_MACHINE, kVantorKey);
}

} // namespace
