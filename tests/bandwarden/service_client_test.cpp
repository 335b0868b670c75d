/*
 * Tests the binding of the service's COM managers, its teardown, and the calls made through the
 * bound pointers, against a scripted service. InitTallyerHelper creates the bandwidth manager,
 * gets the factory from it and the other managers from the factory, and stores them in global
 * pointers; DeInitTallyerHelper_internal releases them. The scripted service records the calls and
 * can be told to fail, to yield null or to raise a machine fault. Since the pointers are global,
 * each test ends by unbinding and then checks that no object, string or array is left.
 */
#include "bandwarden/logger.h"
#include "bandwarden/service_client.h"

#include "bw_test_util.h"
#include "support/brisant_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class ServiceClient : public ::testing::Test {
protected:
    bwtest::brisant_service service;

    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (!g_pLogger)
            start_logger("aperture");
        bwtest::enable_log_capture();
        winplat::ext_test::trace_clear();
        service.set_present(true);
        // Counted before the test makes any service call, so that TearDown compares only what the
        // test itself has added.
        bstrs_before = winplat::com_test::live_bstrs();
        arrays_before = winplat::com_test::live_arrays();
    }
    void TearDown() override {
        // The pointers have to be released before the counts are read, and before CoUninitialize,
        // after which COM objects may no longer be used.
        DeInitTallyerHelper_internal();
        // Every reference the client took is given back, and no text or array leaks.
        EXPECT_EQ(bwtest::brisant_service::live_objects(), 0);
        EXPECT_EQ(winplat::com_test::live_bstrs(), bstrs_before);
        EXPECT_EQ(winplat::com_test::live_arrays(), arrays_before);
        CoUninitialize();
    }
    // Listed in the order of binding, so that the index of a pointer tells how many were bound
    // before it.
    std::vector<bool> bound() {
        return {static_cast<bool>(g_pIBandwidthControlManager),
                static_cast<bool>(g_pIFactoryManager),
                static_cast<bool>(g_pINetworkManager),
                static_cast<bool>(g_pIConfigurationManager),
                static_cast<bool>(g_pIRulesManager),
                static_cast<bool>(g_pICategoriesManager),
                static_cast<bool>(g_pIMultiInterfaceManager),
                static_cast<bool>(g_pIExternalStateManager)};
    }
    long bstrs_before = 0, arrays_before = 0;
};

const std::vector<std::string> kBindingOrder = {
    "CreateInstance",          "Initialize",
    "GetFactoryManager",       "GetNetworkManager",
    "GetConfigurationManager", "GetRulesManager",
    "GetCategoriesManager",    "GetMultiInterfaceManager",
    "GetExternalStateManager"};

TEST_F(ServiceClient, BindsEveryManagerInOrderOnce) {
    EXPECT_EQ(InitTallyerHelper(), S_OK);
    EXPECT_EQ(service.calls(), kBindingOrder);
    EXPECT_EQ(service.initialize_args, (std::vector<LONG>{8, 0, 0}));
    EXPECT_EQ(winplat::com_test::last_create_context(), 0x17u);
    // Creation asks for IUnknown only; the wanted interface is then queried from the object.
    EXPECT_TRUE(IsEqualIID(winplat::com_test::last_create_iid(), IID_IUnknown));
    EXPECT_TRUE(AllTallyerInterfacesBound());
    EXPECT_TRUE(bwtest::has_message_containing("InitTallyerHelper_internal: successful"));
    // Bound already: no service call at all.
    service.clear_record();
    EXPECT_EQ(InitTallyerHelper_internal(), S_OK);
    EXPECT_TRUE(service.calls().empty());
    EXPECT_EQ(DeInitTallyerHelper_internal(), 0);
    EXPECT_EQ(bound(), std::vector<bool>(8, false));
}

// A step that yields null stops the binding but does not undo it: if GetRulesManager fails, the
// four earlier pointers stay set and the four from the rules manager on are null.
TEST_F(ServiceClient, FailedStepsKeepWhatWasBound) {
    struct step_case {
        const char* method;
        size_t bound_before; // pointers bound when the step fails (in binding order)
        const char* line;
    } cases[] = {
        {"GetFactoryManager", 1,
         "InitTallyerHelper_internal: g_pIBandwidthControlManager->GetFactoryManager() failed"},
        {"GetNetworkManager", 2, "g_pIFactoryManager->GetNetworkManager() failed"},
        {"GetConfigurationManager", 3, "g_pIFactoryManager->GetConfigurationManager() failed"},
        {"GetRulesManager", 4, "g_pIFactoryManager->GetRulesManager() failed"},
        {"GetCategoriesManager", 5, "g_pIFactoryManager->GetCategoriesManager() failed"},
        {"GetMultiInterfaceManager", 6, "g_pIFactoryManager->GetMultiInterfaceManager() failed"},
        {"GetExternalStateManager", 7, "g_pIFactoryManager->GetExternalStateManager() failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        winplat::ext_test::trace_clear();
        service.yields_null = {c.method};
        EXPECT_EQ(InitTallyerHelper(), E_FAIL);
        EXPECT_TRUE(bwtest::has_message_containing(c.line));
        // AllTallyerInterfacesBound() gives only one answer for all eight, so each pointer is
        // checked by itself.
        auto b = bound();
        for (size_t i = 0; i < 8; ++i)
            EXPECT_EQ(b[i], i < c.bound_before) << i;
        EXPECT_FALSE(AllTallyerInterfacesBound());
    }
    // The next binding tears the partial one down first and binds everything.
    service.yields_null.clear();
    service.clear_record();
    EXPECT_EQ(InitTallyerHelper(), S_OK);
    EXPECT_TRUE(bwtest::has_message_containing("DeInitTallyerIfAny_internal:  calling"));
    EXPECT_EQ(service.calls(), kBindingOrder);
}

// A missing interface ends as a null pointer and the ordinary "failed" line with E_FAIL. Any other
// query error is raised as a COM exception, and its own code is what the caller gets.
TEST_F(ServiceClient, OnlyNoInterfaceLeavesAPointerNullOtherQueryFailuresRaise) {
    service.qi_result["IExternalStateManager"] = E_NOINTERFACE;
    EXPECT_EQ(InitTallyerHelper(), E_FAIL);
    EXPECT_TRUE(bwtest::has_message_containing(
        "InitTallyerHelper_internal: g_pIFactoryManager->GetExternalStateManager() failed"));
    winplat::ext_test::trace_clear();
    service.qi_result["IExternalStateManager"] = static_cast<HRESULT>(0x80070005);
    EXPECT_EQ(InitTallyerHelper(), static_cast<HRESULT>(0x80070005));
    EXPECT_TRUE(bwtest::has_message_containing("InitTallyerHelper_internal: EXCEPTION 0x80070005"));
    EXPECT_FALSE(bwtest::has_message_containing("GetExternalStateManager() failed"));
}

TEST_F(ServiceClient, ResultsOfCreationAndInitialize) {
    // S_FALSE is a success code and reaches the caller unchanged. Failures of CreateInstance and
    // OleRun become E_FAIL, with the scripted code left only in the log. The number 3221225477 is
    // 0xC0000005, the access violation, in decimal.
    struct result_case {
        const char* what;
        HRESULT scripted;
        HRESULT expected;
        const char* line;
        DWORD fault = 0; // a machine fault raised by the service call instead
    } cases[] = {
        {"Initialize", S_FALSE, S_FALSE, "InitTallyerHelper_internal: successful"},
        {"Initialize", E_FAIL, E_FAIL, "InitTallyerHelper_internal: EXCEPTION 0x80004005"},
        {"CreateInstance", static_cast<HRESULT>(0x800706BA), E_FAIL,
         "g_pIBandwidthControlManager.CreateInstance() failed, hr = 0x800706ba"},
        {"OleRun", static_cast<HRESULT>(0x80080005), E_FAIL,
         "CreateInstance() failed, hr = 0x80080005"},
        // The fault passes the binding's own handler and is reported by the entry with its code.
        {"Initialize", S_OK, E_FAIL, "InitTallyerHelper: EXCEPTION - 3221225477",
         EXCEPTION_ACCESS_VIOLATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The first case leaves everything bound; without this the next call would return at once
        // and never reach the scripted failure.
        DeInitTallyerHelper_internal();
        winplat::ext_test::trace_clear();
        service.result.clear();
        service.faults.clear();
        if (c.fault)
            service.faults[c.what] = c.fault;
        else if (std::string(c.what) == "OleRun")
            winplat::com_test::fail_next("OleRun", c.scripted);
        else
            service.result[c.what] = c.scripted;
        EXPECT_EQ(InitTallyerHelper(), c.expected);
        EXPECT_TRUE(bwtest::has_message_containing(c.line));
        // The inner handler takes COM errors only; its line must be absent when a machine fault
        // passes through it.
        if (c.fault)
            EXPECT_FALSE(bwtest::has_message_containing("InitTallyerHelper_internal: EXCEPTION"));
    }
    service.faults.clear();
}

TEST_F(ServiceClient, AnAbsentServiceIsNotCalled) {
    service.set_present(false);
    EXPECT_EQ(InitTallyerHelper(), E_UNEXPECTED);
    EXPECT_TRUE(service.calls().empty());
    EXPECT_EQ(bound(), std::vector<bool>(8, false));
}

TEST_F(ServiceClient, TeardownReleasesOnlyWhatIsBound) {
    testing::internal::CaptureStdout();
    // The two teardowns differ when nothing is bound: this one prints nothing, while the next
    // prints its banner and returns 0. The output caught is therefore the banner alone.
    DeInitTallyerIfAny_internal(); // nothing bound: silent
    EXPECT_EQ(DeInitTallyerHelper_internal(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "** DeInitTallyerHelper_internal **\n");
    service.yields_null = {"GetRulesManager"};
    EXPECT_EQ(InitTallyerHelper(), E_FAIL);
    // The bandwidth, factory, network and configuration managers were bound before the rules
    // manager failed.
    EXPECT_EQ(bwtest::brisant_service::live_objects(), 4);
    DeInitTallyerIfAny_internal();
    EXPECT_EQ(bwtest::brisant_service::live_objects(), 0);
}

TEST_F(ServiceClient, FlagQueries) {
    ASSERT_EQ(InitTallyerHelper(), S_OK);
    // Only the value 1 counts as on for the multi-interface flag, so 2 reads as off. The combined
    // query asks for the bandwidth flag only when the first flag is on, which `config_called`
    // checks.
    struct flag_case {
        LONG multi, bwc;
        bool ds, bwc_on, both;
        bool config_called;
    } cases[] = {{0, 1, false, true, false, false},
                 {1, 0, true, false, false, true},
                 {1, 1, true, true, true, true},
                 {2, 1, false, true, false, false}};
    for (const auto& c : cases) {
        service.multi_interface_flag = c.multi;
        service.bwc_flag = c.bwc;
        EXPECT_EQ(Is_DS_ON(), c.ds);
        EXPECT_EQ(Is_BWC_ON(), c.bwc_on);
        // Drops the calls of the two single queries, so the count below belongs to the combined
        // one.
        service.clear_record();
        EXPECT_EQ(IsAudioMonitorWantedByService(), c.both);
        auto calls = service.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetBandwidthControlFlag"),
                  c.config_called ? 1 : 0);
    }
    // A failing query is logged and read as "off"; the error does not reach the caller.
    service.result["GetMultiInterfaceFlag"] = static_cast<HRESULT>(0x80010108);
    EXPECT_FALSE(Is_DS_ON());
    EXPECT_TRUE(bwtest::has_message_containing("Is_DS_ON: EXCEPTION 0x80010108"));
    EXPECT_FALSE(Is_DBS_Secondary_Config_Enabled());
    EXPECT_TRUE(
        bwtest::has_message_containing("Is_DBS_Secondary_Config_Enabled: EXCEPTION 0x80010108"));
    // A fault inside the service is reported with its own code.
    service.result.clear();
    service.faults["GetBandwidthControlFlag"] = EXCEPTION_ACCESS_VIOLATION;
    EXPECT_FALSE(Is_BWC_ON());
    service.faults.clear();
    EXPECT_TRUE(bwtest::has_message("<ERROR>:Is_BWC_ON: EXCEPTION 0xc0000005"));
    // With the pointers gone the queries answer false instead of using a null pointer.
    DeInitTallyerHelper_internal();
    EXPECT_FALSE(Is_DS_ON());
    EXPECT_FALSE(Is_BWC_ON());
}

TEST_F(ServiceClient, MultiInterfaceModeCalls) {
    // Neither this call nor the one without a text may reach the service; the empty record below
    // covers both.
    SetMultiInterfaceModeAutoOn(3, u"aa-bb"); // unbound: no call
    ASSERT_EQ(InitTallyerHelper(), S_OK);
    SetMultiInterfaceModeAutoOff(3, nullptr); // no text: no call
    EXPECT_TRUE(service.mode_calls().empty());
    SetMultiInterfaceModeAutoOn(3, u"aa-bb");
    SetMultiInterfaceModeAutoOff(4, u"cc-dd");
    auto m = service.mode_calls();
    ASSERT_EQ(m.size(), 2u);
    // On and off differ only in the mode value, 1 or 0; the gateway id and its address are passed
    // on as given, and the text is empty.
    EXPECT_EQ(m[0].a, 1);
    EXPECT_EQ(m[0].b, 1);
    EXPECT_EQ(m[0].mode, 1);
    EXPECT_EQ(m[0].gateway_id, 3);
    EXPECT_EQ(m[0].mac, u"aa-bb");
    EXPECT_EQ(m[0].text, u"");
    EXPECT_EQ(m[1].mode, 0);
    EXPECT_EQ(m[1].gateway_id, 4);
    // The failure stays inside the call, which reports it twice, on standard output and in the
    // log, with the code and its system text.
    service.result["SetMultiInterfaceMode"] = E_FAIL;
    testing::internal::CaptureStdout();
    SetMultiInterfaceModeAutoOn(3, u"aa-bb");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("SET_MULTIINTERFACEMODETYPE_AUTO_ON:[G=aa-bb] EXCEPTION 0x80004005 "
                       "[Unspecified error]"),
              std::string::npos)
        << out;
    EXPECT_TRUE(bwtest::has_message_containing(
        "SET_MULTIINTERFACEMODETYPE_AUTO_ON:[G=aa-bb] EXCEPTION 0x80004005 [Unspecified error]"));
}

} // namespace
