// Driver start and unload: registry defaults and clamps, the WFP objects and
// registrations, start failures, nothing blocked during start-up, no pool left after
// unload, and the start and stop events.
#include "driver_fixture.h"

namespace flowtest {
namespace {

using winkplat::test::wfp_objects;

class EntryTest : public DriverTest {};

TEST_F(EntryTest, EmptyParametersKeyGivesTheBuiltInDefaults) {
    winplat::test::reg_set_dword(HKEY_LOCAL_MACHINE, params_key(), u"Unrelated", 1);
    load_ok();
    EXPECT_EQ(std::vector<UCHAR>(gDscp, gDscp + 6), (std::vector<UCHAR>{46, 46, 38, 0, 8, 8}));
    EXPECT_EQ(gRegisterWfpFirst, 0u);
    EXPECT_EQ(read_word(DirectionSwitches), 3);
    EXPECT_EQ(gHookLayer3, 1u);
    EXPECT_EQ(read_word(EnableDscp), 1);
    EXPECT_EQ(gDpcLoopCnt, 10000u);
    EXPECT_EQ(gBypassBwc[0], 1);
    EXPECT_TRUE(winplat::ext_test::trace_provider_registered(BrisantProviderGuid));
    EXPECT_FALSE(winplat::ext_test::trace_provider_registered(BrisantTraceProviderGuid));
    EXPECT_EQ(read_word(DriverActive), 1);
    EXPECT_EQ(DriverVersion, 0x0B050B11u);
}

TEST_F(EntryTest, MissingParametersKeyKeepsDefaultsAndRegistersFirst) {
    load_ok();
    EXPECT_EQ(gRegisterWfpFirst, 1u);
    EXPECT_EQ(gRxThreshold, 1000000u);
}

struct Clamp {
    const char16_t* name;
    DWORD stored;
    const void* global;
    int width; // 4: ULONG, -4: LONG
    uint32_t expected;
};

TEST_F(EntryTest, ValuesAreClampedAsTheTableSays) {
    const Clamp cases[] = {
        {u"RxThreshold", 10, &gRxThreshold, 4, 50000},
        {u"RxBatchLimit", 500, &gRxBatchLimit, 4, 100},
        {u"MaxFlowEntries", 5000, &gMaxFlowEntries, 4, 4096},
        {u"EnableDscp", 5, const_cast<LONG*>(&EnableDscp), -4, 1},
        {u"NoBWC", 4, const_cast<LONG*>(&DirectionSwitches), -4, 3},
        {u"BypassLocalLAN", 7, &gBypassLocalLAN, 4, 1},
        {u"HookLayer3", 2, &gHookLayer3, 4, 1},
        {u"EnableTcpStats", 2, &gEnableTcpStats, 4, 0},
        {u"EtwNotifyEvents", 64, &gEtwNotifyEvents, 4, 65},
    };
    for (const Clamp& c : cases)
        set_param(c.name, c.stored);
    load_ok();
    for (const Clamp& c : cases) {
        uint32_t v;
        memcpy(&v, c.global, 4);
        EXPECT_EQ(v, c.expected) << std::string(
            c.name, c.name + std::char_traits<char16_t>::length(c.name));
    }
    winkplat::test::unload_driver();
    set_param(u"MaxFlowEntries", 100);
    load_ok();
    EXPECT_EQ(gMaxFlowEntries, 1024u);
}

TEST_F(EntryTest, DpcModeDecidesTheLoopCountDefault) {
    set_param(u"EnableDPC", 2);
    load_ok();
    EXPECT_EQ(gEnableDPC, 2u);
    EXPECT_EQ(gDpcLoopCnt, 1000u);
    winkplat::test::unload_driver();
    set_param(u"EnableDPC", 7);
    load_ok();
    EXPECT_EQ(gEnableDPC, 0u);
    EXPECT_EQ(gDpcLoopCnt, 10000u);
}

TEST_F(EntryTest, BypassBwcTakesTheFirstSixBytes) {
    winplat::test::reg_set(HKEY_LOCAL_MACHINE, params_key(), u"BypassBwc", REG_BINARY,
                           {0, 1, 0, 0, 0, 1, 9, 9});
    load_ok();
    EXPECT_EQ(std::vector<UCHAR>(gBypassBwc, gBypassBwc + 6),
              (std::vector<UCHAR>{0, 1, 0, 0, 0, 1}));
}

TEST_F(EntryTest, AddsTwelveCalloutsAndTwelveFiltersWithTheLayer3Hook) {
    set_param(u"HookLayer3", 1);
    load_ok();
    EXPECT_EQ(wfp_objects("provider").size(), 1u);
    auto sub = wfp_objects("sublayer");
    ASSERT_EQ(sub.size(), 1u);
    EXPECT_EQ(sub[0].name, u"Quillon Filtering Engine Sub-Layer");
    EXPECT_EQ(wfp_objects("callout").size(), 12u);
    auto filters = wfp_objects("filter");
    EXPECT_EQ(filters.size(), 12u);
    int flow_filters = 0;
    for (auto& f : filters) {
        EXPECT_EQ(f.action, FWP_ACTION_CALLOUT_TERMINATING);
        EXPECT_TRUE(f.dynamic);
        if (f.name == u"CFE Flow established filter.") {
            ++flow_filters;
            ASSERT_EQ(f.conditions.size(), 2u);
            EXPECT_EQ(f.conditions[0].second, 6);
            EXPECT_EQ(f.conditions[1].second, 17);
        }
    }
    EXPECT_EQ(flow_filters, 1);
    EXPECT_EQ(winkplat::test::wfp_registrations().size(), 12u);
    EXPECT_EQ(read_word(Layer3Active), 1);
    EXPECT_EQ(read_word(WfpReady), 1);
}

TEST_F(EntryTest, WithoutTheLayer3HookTenOfEach) {
    set_param(u"HookLayer3", 0);
    load_ok();
    EXPECT_EQ(wfp_objects("callout").size(), 10u);
    EXPECT_EQ(wfp_objects("filter").size(), 10u);
    EXPECT_EQ(winkplat::test::wfp_registrations().size(), 10u);
    EXPECT_EQ(read_word(Layer3Active), 0);
}

// A terminating filter whose callout is not registered blocks its layer: registering
// after adding the filters (the switch's value 0) would open such a window.
TEST_F(EntryTest, NoFilterIsAddedBeforeItsCalloutIsRegistered) {
    for (DWORD first : {0u, 1u}) {
        set_param(u"RegisterWfpFirst", first);
        const size_t before = winkplat::test::wfp_filters_added_before_callout();
        load_ok();
        EXPECT_EQ(gRegisterWfpFirst, first);
        EXPECT_EQ(winkplat::test::wfp_filters_added_before_callout(), before)
            << "RegisterWfpFirst=" << first;
        winkplat::test::unload_driver();
    }
}

TEST_F(EntryTest, FailedStartLeavesNothingAndTheNextStartSucceeds) {
    winplat::test::fail_next("FwpmFilterAdd0", static_cast<DWORD>(STATUS_FWP_INVALID_PARAMETER));
    EXPECT_EQ(load(), STATUS_FWP_INVALID_PARAMETER);
    EXPECT_TRUE(wfp_objects().empty());
    EXPECT_TRUE(winkplat::test::wfp_registrations().empty());
    EXPECT_EQ(winkplat::test::wfp_open_sessions(), 0u);
    load_ok();
    EXPECT_EQ(wfp_objects("filter").size(), 12u);
}

TEST_F(EntryTest, FailedRegistrationAddsNoObjects) {
    winplat::test::fail_next("FwpsCalloutRegister3",
                             static_cast<DWORD>(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(load(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(wfp_objects().empty());
    EXPECT_TRUE(winkplat::test::wfp_registrations().empty());
}

// Objects left by an earlier load in a persistent session.
void add_leftover(bool sublayer) {
    static const GUID provider = {
        0x073B52D1, 0xB315, 0x472B, {0xA0, 0xD6, 0xC5, 0x67, 0x8C, 0x34, 0x75, 0x66}};
    static const GUID layer = {
        0x64D21A79, 0xBDF1, 0x4ADC, {0xA0, 0xD8, 0x28, 0xCE, 0x2C, 0xC5, 0x85, 0xAB}};
    FWPM_SESSION0 s{};
    HANDLE e = nullptr;
    ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &s, &e), 0);
    FWPM_PROVIDER0 p{};
    p.providerKey = provider;
    ASSERT_EQ(FwpmProviderAdd0(e, &p, nullptr), 0);
    if (sublayer) {
        FWPM_SUBLAYER0 l{};
        l.subLayerKey = layer;
        ASSERT_EQ(FwpmSubLayerAdd0(e, &l, nullptr), 0);
    }
    FwpmEngineClose0(e);
}

TEST_F(EntryTest, LeftoverProviderIsAcceptedLeftoverSublayerIsNot) {
    add_leftover(false);
    load_ok();
    winkplat::test::unload_driver();
    EXPECT_TRUE(wfp_objects().empty()); // deleted by key at unload
    add_leftover(true);
    EXPECT_EQ(load(), STATUS_FWP_ALREADY_EXISTS);
    winkplat::test::wfp_reset();
}

TEST_F(EntryTest, UnloadLeavesNoObjectRegistrationOrPool) {
    enable_traces();
    load_ok();
    EXPECT_FALSE(winkplat::test::pool_outstanding().empty());
    winkplat::test::unload_driver();
    EXPECT_TRUE(wfp_objects().empty());
    EXPECT_TRUE(winkplat::test::wfp_registrations().empty());
    EXPECT_EQ(winkplat::test::wfp_open_sessions(), 0u);
    EXPECT_EQ(winkplat::test::pool_outstanding(), (std::map<std::string, size_t>{}));
    EXPECT_FALSE(winplat::ext_test::trace_provider_registered(BrisantProviderGuid));
    EXPECT_EQ(events_named("QuillonCoDriver Service Stopping").size(), 1u);
}

TEST_F(EntryTest, StartEventsFollowTheSwitches) {
    enable_traces();
    set_param(u"EtwTraceEnable", 9);
    set_param(u"HookLayer3", 0);
    set_param(u"RxThreshold", 60000);
    load_ok();
    EXPECT_EQ(events_named("ArventaCoDriverEvents Registered").size(), 1u);
    auto reg = events_named("ArventaCoDriverTrace Event Registered");
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].provider_name, "BrisantTraceProvider");
    auto in = events_named("Inbound Threshold");
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].field("Threshold Value")->as_u32(), 60000u);
    auto l3 = events_named("Layer3 processing");
    ASSERT_EQ(l3.size(), 1u);
    EXPECT_EQ(counted_text(l3[0].field("is ")), " Disabled");
    for (auto& e : winplat::ext_test::trace_events()) {
        EXPECT_EQ(e.descriptor.Level, 4);
        EXPECT_EQ(e.descriptor.Channel, 11);
    }
}

TEST_F(EntryTest, DebugTextsLongerThanTheBufferWriteNothing) {
    enable_traces();
    load_ok();
    winplat::ext_test::trace_clear();
    EXPECT_EQ(CfeTraceMessage(0, "%s", std::string(1000, 'x').c_str()), 0u);
    EXPECT_TRUE(events_named("GM").empty());
    EXPECT_EQ(CfeTraceMessage(0, "value %lu", 7u), 7u);
    auto gm = events_named("GM");
    ASSERT_EQ(gm.size(), 1u);
    EXPECT_EQ(counted_text(gm[0].field("Msg")), "value 7");
}

TEST_F(EntryTest, ProviderEnabledAtLevelThreeGetsNoEvents) {
    enable_traces(3);
    load_ok();
    CfeTraceMessage(0, "hello");
    EXPECT_TRUE(winplat::ext_test::trace_events().empty());
}

} // namespace
} // namespace flowtest
