#include "bandwarden/globals.h"
#include "bandwarden/location.h"
#include "bandwarden/logger.h"

#include "bw_test_util.h"

#include <ext_clock.h>
#include <gtest/gtest.h>
#include <locationapi.h>

namespace {

namespace lt = winplat::location_test;

class Location : public ::testing::Test {
protected:
    HANDLE thread = nullptr;

    void SetUp() override {
        bwtest::fresh_log_capture();
        lt::reset();
        gAbort = false;
    }
    void TearDown() override {
        if (thread) {
            gAbort = true;
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        gAbort = false;
        winplat::clock_test::hold(false);
        lt::reset();
        winplat::test::clear_failures();
    }
    void start() {
        // As the monitor loop does: the handle is stored before the thread runs.
        thread = CreateThread(nullptr, 0, LocationThreadProc, nullptr, CREATE_SUSPENDED, nullptr);
        ASSERT_NE(thread, nullptr);
        gLocationThreadHandle = thread;
        ResumeThread(thread);
    }
    // Until the thread has registered its sink and written its line (or ended without doing
    // so); its first check follows at once.
    void wait_registered() {
        while ((lt::registrations() == 0 ||
                !bwtest::has_message_containing("LocationThreadProc: RegisterForReport")) &&
               WaitForSingleObject(thread, 1) == WAIT_TIMEOUT) {
        }
    }
    // The seconds at the end of the thread's break line.
    static long break_secs() {
        for (const auto& m : bwtest::log_messages()) {
            if (m.find("LocationThreadProc: break after getting 1st report") == std::string::npos)
                continue;
            const auto at = m.rfind("][");
            if (at != std::string::npos)
                return std::stol(m.substr(at + 2));
        }
        return -1;
    }
    DWORD finish() {
        WaitForSingleObject(thread, INFINITE);
        DWORD code = 0;
        GetExitCodeThread(thread, &code);
        CloseHandle(thread);
        thread = nullptr;
        return code;
    }
};

// The thread checks at once and then every 5000 ms: a status that arrives after the first
// check ends the wait at the second one, 5 seconds after the start.
TEST_F(Location, ErrorStatusesEndTheWaitAtTheNextCheck) {
    struct status_case {
        LOCATION_REPORT_STATUS status;
        const char* line;
    };
    for (const auto& c :
         {status_case{REPORT_NOT_SUPPORTED, "[LOCATION SVC] No devices detected."},
          status_case{REPORT_ERROR, "[LOCATION SVC] Report error."},
          status_case{REPORT_ACCESS_DENIED, "[LOCATION SVC] Access denied to reports."}}) {
        SCOPED_TRACE(c.line);
        winplat::ext_test::trace_clear();
        lt::set_service({});
        const DWORD errors = gLocationErrorCount;
        start();
        wait_registered();
        lt::deliver_status(c.status);
        EXPECT_EQ(finish(), 0u);
        EXPECT_EQ(gLocationErrorCount.load(), errors + 1);
        EXPECT_TRUE(bwtest::has_message_containing(c.line));
        EXPECT_TRUE(bwtest::has_message_containing(
            "LocationThreadProc: break after getting 1st report [error counts: initial " +
            std::to_string(errors) + ", now " + std::to_string(errors + 1) + "]"));
        EXPECT_GE(break_secs(), 5);
        EXPECT_TRUE(bwtest::has_message_containing("LocationThreadProc: RegisterForReport 0 "
                                                   "[hr=0x00000000]"));
        EXPECT_TRUE(bwtest::has_message_containing("LocationThreadProc: UnregisterForReport 0"));
        EXPECT_TRUE(bwtest::has_message_containing("LocationThreadProc: exit (normal)"));
        EXPECT_EQ(gLocationThreadHandle.load(), nullptr);
        EXPECT_EQ(lt::registrations(), 0);
    }
    EXPECT_EQ(lt::live_objects(), 0);
}

TEST_F(Location, FirstFixIsStoredAndTheSameFixAgainChangesNothing) {
    lt::set_service({});
    const DWORD reports = GetLocationRecord().reportCount;
    start();
    wait_registered();
    lt::fix f;
    f.latitude = 52.5;
    f.longitude = 13.25;
    f.error_radius = 40;
    f.altitude_error = 3;
    f.sensor = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    lt::deliver_fix(f);
    EXPECT_EQ(finish(), 0u);
    LocationRecord r = GetLocationRecord();
    EXPECT_EQ(r.reportCount, reports + 1);
    EXPECT_EQ(r.latitude, 52.5);
    EXPECT_EQ(r.longitude, 13.25);
    EXPECT_EQ(r.errorRadius, 40);
    EXPECT_EQ(r.altitudeError, 3);
    EXPECT_TRUE(bwtest::has_message_containing("[LOCATION SVC] Latitude: 52.500000"));
    EXPECT_TRUE(bwtest::has_message_containing("[LOCATION SVC] Longitude: 13.250000"));
    EXPECT_TRUE(bwtest::has_message_containing(
        "[LOCATION SVC] SensorID: {11223344-5566-7788-0102-030405060708}"));
    EXPECT_TRUE(bwtest::has_message_containing("[LOCATION SVC] Altitude: Not available."));
    EXPECT_TRUE(bwtest::has_message_containing("[LOCATION SVC] Altitude Error: 3.000000"));
    EXPECT_TRUE(bwtest::has_message_containing("break after getting 1st report [report counts"));

    // The same position again writes nothing; with no other news the wait runs out (the
    // clock held, so that the waiting time is only the 30 seconds moved on here).
    winplat::ext_test::trace_clear();
    winplat::clock_test::hold(true);
    start();
    wait_registered();
    lt::deliver_fix(f);
    EXPECT_EQ(GetLocationRecord().reportCount, reports + 1);
    EXPECT_FALSE(bwtest::has_message_containing("[LOCATION SVC] Latitude"));
    winplat::clock_test::advance(30000);
    EXPECT_EQ(finish(), 0u);
    EXPECT_TRUE(bwtest::has_message_containing(
        "LocationThreadProc:[REPORT TIMEOUT] break after loop timeout waiting for 1st report "
        "[30 secs]"));
}

TEST_F(Location, AbortEndsTheWaitWithoutAResult) {
    lt::set_service({});
    start();
    wait_registered();
    // Statuses that are no error keep the thread waiting.
    lt::deliver_status(REPORT_RUNNING);
    lt::deliver_status(REPORT_INITIALIZING);
    EXPECT_TRUE(bwtest::has_message_containing("[LOCATION SVC] Running."));
    EXPECT_TRUE(bwtest::has_message_containing("[LOCATION SVC] Report is initializing."));
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The thread sees the abort at its next check.
    gAbort = true;
    EXPECT_EQ(finish(), 0u);
    EXPECT_FALSE(bwtest::has_message_containing("break after"));
    EXPECT_EQ(lt::registrations(), 0);
}

TEST_F(Location, StartFailures) {
    // No location service.
    start();
    EXPECT_EQ(finish(), 0u);
    EXPECT_TRUE(bwtest::has_message_containing(
        "LocationThreadProc: spLocation.CoCreateInstance(CLSID_Location) FAILED! 0x80040154"));
    EXPECT_TRUE(bwtest::has_message_containing("LocationThreadProc: exit (normal)"));

    lt::service refusing;
    refusing.permission_hr = E_ACCESSDENIED;
    refusing.register_hr = E_ACCESSDENIED;
    lt::set_service(refusing);
    start();
    EXPECT_EQ(finish(), 0u);
    EXPECT_TRUE(bwtest::has_message_containing(
        "LocationThreadProc: Warning: Unable to request permissions."));
    EXPECT_TRUE(
        bwtest::has_message_containing("LocationThreadProc: RegisterForReport 0 [hr=0x80070005]"));
    EXPECT_FALSE(bwtest::has_message_containing("UnregisterForReport"));

    winplat::test::fail_next("CoInitializeEx", ERROR_OUTOFMEMORY);
    start();
    EXPECT_EQ(finish(), 1u);
    EXPECT_TRUE(bwtest::has_message_containing(
        "LocationThreadProc: CoInitializeEx(NULL, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE) "
        "FAILED! 0x8007000e"));
    EXPECT_TRUE(bwtest::has_message_containing("LocationThreadProc: exit (error)"));
    EXPECT_EQ(gLocationThreadHandle.load(), nullptr);
}

TEST_F(Location, CountryFromTheLocationServiceElseTheUserSetting) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Neither source: empty, and both are asked again next time.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(GetCountry(), "");
    winplat::test::fail_next("CoInitializeEx", ERROR_OUTOFMEMORY);
    EXPECT_EQ(GetRegionFromLocationService(), "");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The result in hexadecimal, as the 32-bit value it is.
    EXPECT_NE(out.find("GetRegionFromLocationService: spLocation.CoCreateInstance(CLSID_Location) "
                       "FAILED! 0x80040154\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("GetRegionFromLocationService: CoInitializeEx(NULL, COINIT_MULTITHREADED | "
                       "COINIT_DISABLE_OLE1DDE) FAILED! 0x8007000e\n"),
              std::string::npos)
        << out;
    lt::set_user_geo(u"ZZ"); // a code without a friendly name
    EXPECT_EQ(GetCountry(), "");
    EXPECT_EQ(g_CountryNLS, "ZZ");
    lt::set_user_geo(u"DE");
    EXPECT_EQ(GetCountry(), "Germany");
    EXPECT_EQ(g_CountryNLS, "DE");
    EXPECT_EQ(g_CountryLocationSvc, "");

    lt::service s;
    s.country = u"US";
    lt::set_service(s);
    EXPECT_EQ(GetRegionFromLocationService(), "United States");
    EXPECT_EQ(g_CountryLocationSvc, "US");
    // Once known, the service is not asked again.
    s.country = u"FR";
    lt::set_service(s);
    EXPECT_EQ(GetCountry(), "United States");
    EXPECT_EQ(g_CountryLocationSvc, "US");
    EXPECT_EQ(lt::live_objects(), 0);
    CoUninitialize();
}

} // namespace
