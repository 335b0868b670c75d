// The shared regions and the message ring: the descriptor checks, messages as the peer
// reads them, the free count, wrap and full ring, the message thread's delivery, and a
// hostile or dying peer that rewrites indices or leaves while the driver writes.
#include "driver_fixture.h"

#include <atomic>
#include <thread>

namespace flowtest {
namespace {

class RingsTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        load_ok();
    }
    static ServiceMessage message(uint8_t kind, uint8_t fill) {
        ServiceMessage m{};
        m.bytes[0] = kind;
        memset(m.bytes + 8, fill, sizeof m.bytes - 8);
        return m;
    }
    void set_read_index(uint32_t v) {
        std::vector<uint8_t> b(4);
        memcpy(b.data(), &v, 4);
        peer_->poke(2, cfe::kR2Read, b);
    }
};

TEST_F(RingsTest, DescriptorWithAWrongRegionSizeIsRefusedWithReasonFour) {
    peer_ = std::make_unique<peer_process>();
    ASSERT_EQ(peer_->call("open"), "0");
    peer_->call("alloc");
    peer_->call("wait");
    ioctl_result r = peer_->map("r3size=32768");
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(get32(r.out, 0), 4u);
    EXPECT_EQ(read_word(InitStatus), 0x20);
    r = peer_->map("r1=0");
    EXPECT_EQ(get32(r.out, 0), 4u);
    EXPECT_EQ(read_word(RingsMapped), 0);
}

TEST_F(RingsTest, RegionOneThatCannotBeLockedGivesReasonFive) {
    peer_ = std::make_unique<peer_process>();
    ASSERT_EQ(peer_->call("open"), "0");
    peer_->call("alloc");
    peer_->call("wait");
    ioctl_result r = peer_->map("r1=4096"); // not the peer's memory
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(get32(r.out, 0), 5u);
    EXPECT_EQ(read_word(InitStatus) & 0x80, 0x80);
}

TEST_F(RingsTest, MappingWritesTheDriverVersionAndNeedsNoCommandEvent) {
    peer_ = std::make_unique<peer_process>();
    ASSERT_EQ(peer_->call("open"), "0");
    peer_->call("alloc");
    peer_->call("wait");
    ioctl_result r = peer_->map("event2=0xffffffffffffffff");
    EXPECT_EQ(r.info, 80u);
    EXPECT_EQ(read_word(RingsMapped), 1);
    EXPECT_EQ(read_word(PeerEvent2), nullptr);
    EXPECT_NE(read_word(PeerEvent1), nullptr);
    EXPECT_EQ(peer_->peek(1, 0, 4), (std::vector<uint8_t>{0x11, 0x0B, 0x05, 0x0B}));
}

TEST_F(RingsTest, PeerReadsWhatTheDriverWritesAndTheRingWraps) {
    attached_peer();
    start_engine();
    EXPECT_EQ(GetRingFreeSlots(), 2047);
    // Move both indices near the end so that the writes wrap.
    // The driver keeps its own write index: reach 2046 by writing, with the read index
    // following so that the ring never fills.
    auto filler = message(9, 0);
    for (int i = 0; i < 2046; ++i) {
        set_read_index(static_cast<uint32_t>(i));
        ASSERT_EQ(WriteRingMessage(&filler, false), STATUS_SUCCESS);
    }
    set_read_index(2046);
    auto a = message(cfe::kMsgHostName, 0xA1), b = message(cfe::kMsgFlow, 0xB2),
         c = message(cfe::kMsgRedirect, 0xC3);
    ASSERT_EQ(WriteRingMessage(&a, false), STATUS_SUCCESS);
    ASSERT_EQ(WriteRingMessage(&b, false), STATUS_SUCCESS);
    ASSERT_EQ(WriteRingMessage(&c, false), STATUS_SUCCESS);
    EXPECT_EQ(get32(peer_->peek(2, cfe::kR2Write, 4), 0), 1u);
    auto msgs = peer_->read_messages();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0][0], cfe::kMsgHostName);
    EXPECT_EQ(msgs[0][8], 0xA1);
    EXPECT_EQ(msgs[0][1063], 0xA1);
    EXPECT_EQ(msgs[2][0], cfe::kMsgRedirect);
}

TEST_F(RingsTest, FullRingSignalsThePeerAndReportsRingFull) {
    attached_peer();
    start_engine();
    auto m = message(cfe::kMsgFlow, 1);
    for (int i = 0; i < 2047; ++i)
        ASSERT_EQ(WriteRingMessage(&m, false), STATUS_SUCCESS) << i;
    EXPECT_EQ(GetRingFreeSlots(), 0);
    EXPECT_EQ(WriteRingMessage(&m, false), static_cast<NTSTATUS>(0x211));
    EXPECT_EQ(peer_->drain(), 2047u);
    EXPECT_EQ(WriteRingMessage(&m, false), STATUS_SUCCESS);
}

TEST_F(RingsTest, StoppedEngineDropsOrRefusesByLeniency) {
    attached_peer();
    auto m = message(cfe::kMsgFlow, 1);
    EXPECT_EQ(WriteRingMessage(&m, true), STATUS_SUCCESS);
    EXPECT_EQ(WriteRingMessage(&m, false), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(peer_->read_messages().empty());
}

// The peer owns the pages: indices it writes are checked, never trusted.
TEST_F(RingsTest, HostileIndicesAndCountAreNotUsed) {
    attached_peer();
    start_engine();
    auto m = message(cfe::kMsgFlow, 7);
    set_read_index(0x7FFFFFF0);
    EXPECT_EQ(WriteRingMessage(&m, false), static_cast<NTSTATUS>(0x211));
    set_read_index(0);
    peer_->poke(2, cfe::kR2Count, {0, 0, 1, 0});       // count 65536
    peer_->poke(2, cfe::kR2Write, {0xF0, 0xFF, 0, 0}); // the driver's index, rewritten
    ASSERT_EQ(WriteRingMessage(&m, false), STATUS_SUCCESS);
    EXPECT_EQ(get32(peer_->peek(2, cfe::kR2Write, 4), 0), 1u);
    EXPECT_EQ(peer_->peek(2, 8, 1)[0], 7); // element 0
}

TEST_F(RingsTest, HostNameMessageKeepsTheLastKilobyte) {
    attached_peer();
    start_engine();
    std::string name(1500, 'a');
    for (size_t i = 476; i < 1500; ++i)
        name[i] = static_cast<char>('A' + i % 26);
    CfeFlowContext flow{};
    flow.outboundValue = 0xF123456789ABCDEFull;
    flow.processId = 4242;
    flow.deviceId = 3;
    ASSERT_EQ(PostHostNameMessage(&flow, name.data(), 1500), STATUS_SUCCESS);
    EXPECT_EQ(flow.hostNameFlags & 16, 16);
    std::vector<std::vector<uint8_t>> msgs;
    for (int i = 0; i < 400 && msgs.empty(); ++i) {
        msgs = peer_->read_messages();
        if (msgs.empty())
            usleep(2000);
    }
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0][0], cfe::kMsgHostName);
    EXPECT_EQ(msgs[0][8] | (msgs[0][9] << 8), 1024);
    EXPECT_EQ(std::string(msgs[0].begin() + 10, msgs[0].begin() + 1034), name.substr(476));
    EXPECT_EQ(get64(msgs[0], 1040), 0x0123456789ABCDEFull);
    EXPECT_EQ(get64(msgs[0], 1048), 4242u);
    EXPECT_EQ(get32(msgs[0], 1056), 3u);
}

TEST_F(RingsTest, MessageThreadBacksOffWhileTheRingIsNearlyFull) {
    winkplat::test::use_stepped_clock();
    attached_peer();
    start_engine();
    auto m = message(cfe::kMsgFlow, 1);
    for (int i = 0; i < 2030; ++i)
        ASSERT_EQ(WriteRingMessage(&m, false), STATUS_SUCCESS);
    auto queued = message(cfe::kMsgRedirect, 5);
    ASSERT_EQ(PostServiceMessage(&queued), STATUS_SUCCESS);
    // 16 free: the thread sleeps 20 ms (stepped) before it writes.
    ASSERT_TRUE(winkplat::test::wait_for_timed_waiters(1));
    EXPECT_EQ(peer_->drain(), 2030u);
    winkplat::test::advance_ms(20);
    std::vector<std::vector<uint8_t>> msgs;
    for (int i = 0; i < 400 && msgs.empty(); ++i) {
        msgs = peer_->read_messages();
        if (msgs.empty())
            usleep(2000);
    }
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0][0], cfe::kMsgRedirect);
    winkplat::test::use_real_clock();
}

// Writers hold the regions while they use them: a peer that stops or dies meanwhile
// never leaves a writer on unmapped pages.
TEST_F(RingsTest, WritersRacingAStopNeverTouchUnmappedPages) {
    for (bool die : {false, true}) {
        attached_peer();
        start_engine();
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&] {
                auto m = message(cfe::kMsgFlow, 3);
                while (!stop) {
                    WriteRingMessage(&m, true);
                    GetRingFreeSlots();
                    ReadAgentFlags();
                }
            });
        usleep(20000);
        if (die) {
            peer_->die();
        } else {
            std::vector<uint8_t> b(12, 0);
            put32(b, 4, cfe::kGuardA);
            peer_->ioctl(cfe::IOCTL_CFE_UNMAP_COMM_RINGS, b);
        }
        for (int i = 0; i < 1000 && (read_word(RingsMapped) || GetRingFreeSlots() != -1); ++i)
            usleep(2000);
        stop = true;
        for (auto& w : writers)
            w.join();
        EXPECT_EQ(read_word(RingsMapped), 0);
        EXPECT_EQ(GetRingFreeSlots(), -1);
        peer_.reset();
    }
}

} // namespace
} // namespace flowtest
