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
    uint32_t filtering(bool start) {
        std::vector<uint8_t> b(16, 0);
        put32(b, 4, 1);
        put32(b, 8, cfe::kGuardA);
        return peer_
            ->ioctl(start ? cfe::IOCTL_CFE_START_FILTERING : cfe::IOCTL_CFE_STOP_FILTERING, b)
            .status;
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

} // namespace
} // namespace flowtest
