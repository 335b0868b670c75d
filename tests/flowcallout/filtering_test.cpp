// The filtering state and its thread reading the command ring, and the work item that
// announces connections that existed before the engine started.
#include "driver_fixture.h"

namespace flowtest {
namespace {

class FilteringTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        load_ok();
        attached_peer();
        seed_device(0, 0, "192.168.7.10");
    }
    void open_flows(int n) {
        for (int i = 0; i < n; ++i) {
            winkplat::test::flow_spec s;
            s.local = winkplat::test::ipv4("192.168.7.10");
            s.remote = winkplat::test::ipv4("93.184.216.34");
            s.local_port = static_cast<UINT16>(20000 + i);
            s.remote_port = 443;
            s.process_path = u"\\device\\x\\app.exe";
            winkplat::test::establish_flow(s);
        }
    }
};

TEST_F(FilteringTest, StartAndStopTwice) {
    EXPECT_EQ(filtering(true), 0u);
    EXPECT_EQ(read_word(FilteringState), 2);
    EXPECT_EQ(read_word(FilteringThreadState), 2);
    EXPECT_EQ(filtering(true), 0u); // no second thread
    EXPECT_EQ(filtering(false), 0u);
    EXPECT_EQ(read_word(FilteringState), 1);
    EXPECT_EQ(filtering(false), 0u);
    EXPECT_EQ(read_word(FilteringState), 1);
}

TEST_F(FilteringTest, CommandRingEntriesAreReadAndAHostileIndexIsIgnored) {
    InterlockedExchange(&AppliedRedirectCommands, 0);
    start_engine();
    ASSERT_EQ(filtering(true), 0u);
    for (int i = 0; i < 3; ++i)
        peer_->call("cmd 2 0 " + std::to_string(1000 + i));
    for (int i = 0; i < 500 && read_word(AppliedRedirectCommands) < 3; ++i)
        usleep(2000);
    EXPECT_EQ(read_word(AppliedRedirectCommands), 3);
    EXPECT_EQ(get32(peer_->peek(3, cfe::kR3Read, 4), 0), 3u);
    peer_->poke(3, cfe::kR3Write, {0x88, 0x13, 0, 0}); // 5000: outside the ring
    peer_->call("signal");
    usleep(20000);
    EXPECT_EQ(read_word(AppliedRedirectCommands), 3);
    EXPECT_EQ(get32(peer_->peek(3, cfe::kR3Read, 4), 0), 3u);
    EXPECT_EQ(filtering(false), 0u);
}

TEST_F(FilteringTest, StartAnnouncesExistingConnectionsFiveHundredAtATime) {
    open_flows(600);
    EXPECT_EQ(read_word(FlowCount), 600);
    winkplat::test::hold_work_items(true);
    start_engine();
    ASSERT_EQ(winkplat::test::held_work_items(), 1u);
    winkplat::test::run_held_work_items();
    EXPECT_EQ(peer_->drain(), 500u);
    ASSERT_EQ(winkplat::test::held_work_items(), 1u); // the ring-full result queued it again
    winkplat::test::run_held_work_items();
    winkplat::test::hold_work_items(false);
    EXPECT_EQ(peer_->drain(), 100u);
    EXPECT_EQ(read_word(BwcState), 1);
}

// A host name that finds the ring full is not lost: the connection is announced again,
// flow message and name, by the next pass.
TEST_F(FilteringTest, AnnouncementWhoseNameFindsTheRingFullIsRepeated) {
    winkplat::test::flow_spec s;
    s.local = winkplat::test::ipv4("192.168.7.10");
    s.remote = winkplat::test::ipv4("93.184.216.34");
    s.local_port = 20500;
    s.remote_port = 443;
    s.process_path = u"\\device\\x\\app.exe";
    CfeFlowContext* c = context_of(winkplat::test::establish_flow(s));
    ASSERT_NE(c, nullptr);
    const std::string name = "named.flow.test";
    memcpy(c->hostName, name.data(), name.size());
    c->hostNameLength = static_cast<ULONG>(name.size());
    winkplat::test::hold_work_items(true);
    start_engine();
    ASSERT_EQ(winkplat::test::held_work_items(), 1u);
    // Room for one message only: the flow message goes in, its name does not.
    ServiceMessage filler{};
    filler.bytes[0] = 9;
    while (GetRingFreeSlots() > 1)
        ASSERT_EQ(WriteRingMessage(&filler, true), STATUS_SUCCESS);
    winkplat::test::run_held_work_items();
    ASSERT_EQ(winkplat::test::held_work_items(), 1u); // the ring-full result queued it again
    auto kinds = [&] {
        std::vector<int> out;
        for (auto& m : peer_->read_messages())
            if (m[0] != 9)
                out.push_back(m[0]);
        return out;
    };
    EXPECT_EQ(kinds(), (std::vector<int>{cfe::kMsgFlow}));
    winkplat::test::run_held_work_items();
    winkplat::test::hold_work_items(false);
    std::vector<std::vector<uint8_t>> again = peer_->read_messages();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0][0], cfe::kMsgFlow);
    EXPECT_EQ(again[1][0], cfe::kMsgHostName);
    const size_t len = again[1][8] | (again[1][9] << 8);
    EXPECT_EQ(std::string(again[1].begin() + 10, again[1].begin() + 10 + len), name);
    EXPECT_EQ(read_word(BwcState), 1);
}

// The work item puts the engine back to "started" only from the state its start left.
TEST_F(FilteringTest, PauseBeforeTheAnnouncementRunsStays) {
    open_flows(3);
    winkplat::test::hold_work_items(true);
    std::vector<uint8_t> b(12, 0);
    put32(b, 4, cfe::kGuardA);
    ASSERT_EQ(peer_->ioctl(cfe::IOCTL_CFE_START_BWC, b).status, 0u);
    put32(b, 4, cfe::kGuardB);
    ASSERT_EQ(peer_->ioctl(cfe::IOCTL_CFE_PAUSE_BWC, b).status, 0u);
    EXPECT_EQ(read_word(BwcState), 3);
    winkplat::test::run_held_work_items();
    winkplat::test::hold_work_items(false);
    EXPECT_EQ(read_word(BwcState), 3);
    EXPECT_EQ(peer_->drain(), 3u);
}

// The trace provider on and the device-trace category of the debug mask set.
class FilteringTraceTest : public FilteringTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        set_param(u"EtwTraceEnable", 65);
        enable_traces();
        load_ok();
        attached_peer();
        seed_device(0, 0, "192.168.7.10");
    }
    void device_op(uint32_t op) {
        std::vector<uint8_t> b(16, 0);
        put32(b, 4, op);
        put32(b, 8, cfe::kGuardC);
        ASSERT_EQ(peer_->ioctl(cfe::IOCTL_CFE_DEVICE_OP, b).status, 0u);
    }
    void internet(bool on) {
        peer_->poke(1, cfe::kR1Devices + cfe::kDevFlagBytes, {static_cast<uint8_t>(on ? 0x40 : 0)});
    }
};

TEST_F(FilteringTraceTest, BindRedirectionStateFollowsStartAndStop) {
    start_engine();
    peer_->poke(1, cfe::kR1PeerState, {3, 0, 0, 0});
    ASSERT_EQ(filtering(true), 0u);
    ASSERT_EQ(filtering(false), 0u);
    const auto ev = events_named("Set Bind Redirection State");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(counted_text(ev[0].field("is ")), " Enabled");
    EXPECT_EQ(ev[0].field("Value=")->as_u32(), 2u);
    EXPECT_EQ(ev[0].field("RedirType")->as_u32(), 1u);
    EXPECT_EQ(ev[0].field("num_virt=")->as_u32(), 3u);
    EXPECT_EQ(counted_text(ev[1].field("is ")), " Disabled");
    EXPECT_EQ(ev[1].field("Value=")->as_u32(), 1u);
    // A filtering thread that cannot start leaves filtering stopped and says so.
    winplat::test::fail_next("PsCreateSystemThread", static_cast<DWORD>(STATUS_NO_MEMORY));
    EXPECT_EQ(filtering(true), 0u);
    EXPECT_EQ(read_word(FilteringState), 1);
    const auto failed = events_named("Set Bind Redirection State");
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(counted_text(failed[2].field("is ")), " Failed");
    EXPECT_EQ(failed[2].field("Value=")->as_u32(), 1u);
}

TEST_F(FilteringTraceTest, InternetAccessChangesOfADeviceAreReported) {
    const std::vector<uint8_t> mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    peer_->poke(1, cfe::kR1Devices + cfe::kDevMac, mac);
    std::vector<uint8_t> name;
    for (char16_t ch : std::u16string(u"Wi-Fi"))
        name.insert(name.end(), {static_cast<uint8_t>(ch), static_cast<uint8_t>(ch >> 8)});
    peer_->poke(1, cfe::kR1Devices + cfe::kDevName, name);
    device_op(512);
    internet(true);
    device_op(256); // not traced: the device category is off
    EXPECT_TRUE(events_named("InternetAccess").empty());
    std::vector<uint8_t> mask(16, 0);
    put32(mask, 0, 0x40);
    put32(mask, 8, cfe::kGuardB);
    put32(mask, 12, 1);
    ASSERT_EQ(peer_->ioctl(cfe::IOCTL_CFE_SET_GLOBAL_MASK, mask).status, 0u);
    internet(false);
    device_op(256);
    internet(true);
    device_op(256);
    device_op(256); // unchanged: nothing more
    const auto ev = events_named("InternetAccess");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].field("EventType")->as_i32(), 0);
    ASSERT_NE(ev[0].field("EventToClear"), nullptr);
    EXPECT_EQ(ev[0].field("EventToClear")->as_i32(), 1);
    EXPECT_EQ(ev[1].field("EventType")->as_i32(), 1);
    EXPECT_EQ(ev[1].field("EventToClear"), nullptr);
    EXPECT_EQ(ev[1].field("EventCategory")->as_i32(), 0);
    EXPECT_EQ(counted_wtext(ev[1].field("DeviceName")), u"Wi-Fi");
    EXPECT_EQ(counted_wtext(ev[1].field("OUI")), u"00-1A-2B");
    EXPECT_EQ(counted_wtext(ev[1].field("MACAddress")), u"00-1A-2B-3C-4D-5E");
}

} // namespace
} // namespace flowtest
