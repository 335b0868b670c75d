// The control device seen from the peer process: who may open it, every code's length
// and guard checks, statuses and information, the engine states, the device query and
// counters, and what a stop, a closed handle or a dead peer leave behind.
#include "driver_fixture.h"
#include "support/run_as.h"

namespace flowtest {
namespace {

class ControlTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        load_ok();
    }
    std::vector<uint8_t> guarded(size_t size, size_t guard_offset, uint32_t guard) {
        std::vector<uint8_t> b(size, 0);
        put32(b, guard_offset, guard);
        if (size == 28)
            put32(b, 24, 28);
        return b;
    }
    void seed_device(int index, uint8_t aperture) {
        DriverTest::seed_device(index, aperture, "192.168.7.10");
    }
    static DeviceCounters counters(int device) {
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&DeviceCounterLock, &h);
        DeviceCounters c = gDeviceCounters[device];
        KeReleaseInStackQueuedSpinLock(&h);
        return c;
    }
};

TEST_F(ControlTest, OnlyAdministratorsMayOpenTheDevice) {
    const int rc = velbox::test::run_as_nobody([] {
        HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(cfe::kUserPath),
                               GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    peer_ = std::make_unique<peer_process>();
    EXPECT_EQ(peer_->call("open"), "0");
}

struct CodeCase {
    uint32_t code;
    size_t in, out;      // correct lengths
    size_t guard_offset; // where guard word A/B/C/E sits
    uint32_t guard;
    uint32_t bad_length; // status for a wrong input length
    uint32_t bad_guard;  // status for a wrong guard (0: success and nothing done)
    uint32_t bad_guard_info;
};

TEST_F(ControlTest, LengthsAndGuardsOfEveryCode) {
    attached_peer();
    const uint32_t kHandle = 0xC0000008, kParam = 0xC000000D, kParam1 = 0xC00000EF;
    const CodeCase cases[] = {
        {cfe::IOCTL_CFE_UNMAP_COMM_RINGS, 12, 0, 4, cfe::kGuardA, kParam, 0, 0},
        {cfe::IOCTL_CFE_WAIT_PEER, 12, 0, 4, cfe::kGuardA, kParam, 0, 0},
        {cfe::IOCTL_CFE_PAUSE_BWC, 12, 0, 4, cfe::kGuardB, kParam, 0, 0},
        {cfe::IOCTL_CFE_START_BWC, 12, 0, 4, cfe::kGuardA, kParam, 0, 0},
        {cfe::IOCTL_CFE_SET_APERTURE_MODE, 28, 4, 12, cfe::kGuardA, kHandle, kHandle, 0},
        {cfe::IOCTL_CFE_SET_APP_SHAPING, 28, 4, 12, cfe::kGuardA, kHandle, kHandle, 0},
        {cfe::IOCTL_CFE_SET_CLASS_CEILING, 28, 4, 12, cfe::kGuardA, kHandle, kHandle, 0},
        {cfe::IOCTL_CFE_START_FILTERING, 16, 0, 8, cfe::kGuardA, kParam, kHandle, 0},
        {cfe::IOCTL_CFE_STOP_FILTERING, 16, 0, 8, cfe::kGuardA, kParam, 0, 0},
        {cfe::IOCTL_CFE_PING, 16, 0, 0, cfe::kGuardA, kParam, 0, 0},
        {cfe::IOCTL_CFE_SET_DEFAULT_APP_SHAPING, 16, 0, 0, cfe::kGuardA, kParam, kParam1, 0},
        {cfe::IOCTL_CFE_QUERY_DEVICE, 32, 1232, 8, cfe::kGuardE, kHandle, kParam, 0},
        {cfe::IOCTL_CFE_DEVICE_OP, 16, 0, 8, cfe::kGuardC, kHandle, kHandle, 0},
        {cfe::IOCTL_CFE_SET_GLOBAL_MASK, 16, 0, 8, cfe::kGuardB, kParam, 0, 0},
        {cfe::IOCTL_CFE_QUERY_QUEUE_TOTALS, 24, 24, 12, cfe::kGuardB, kParam, kParam1, 0},
        {cfe::IOCTL_CFE_SET_FLAGS, 12, 0, 4, cfe::kGuardB, kParam, 0, 0},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        std::vector<uint8_t> wrong_len(c.in + 4, 0);
        EXPECT_EQ(
            peer_->ioctl(c.code, wrong_len, c.out ? static_cast<uint32_t>(c.in + 4) : 0).status,
            c.bad_length);
        std::vector<uint8_t> bad = guarded(c.in, c.guard_offset, c.guard ^ 1);
        if (c.code == cfe::IOCTL_CFE_QUERY_DEVICE) {
            bad[22] = 5;
            bad[23] = 11;
        }
        ioctl_result r = peer_->ioctl(c.code, bad, static_cast<uint32_t>(c.out));
        EXPECT_EQ(r.status, c.bad_guard);
        EXPECT_EQ(r.info, c.bad_guard_info);
    }
    EXPECT_EQ(read_word(RingsMapped), 1); // the stop request with a bad guard did nothing
    EXPECT_EQ(peer_->wait_status(), 0x103u);
}

TEST_F(ControlTest, UnknownCodeAndNop) {
    attached_peer();
    EXPECT_EQ(peer_->ioctl(0x120999, {1, 2, 3}).status, 0xC000000Du);
    ioctl_result r = peer_->ioctl(cfe::IOCTL_CFE_NOP, std::vector<uint8_t>(77, 1), 9);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.info, 0u);
    r = peer_->ioctl(cfe::IOCTL_CFE_GET_STATUS, std::vector<uint8_t>(8, 0xEE), 8);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.info, 8u);
    EXPECT_EQ(get32(r.out, 0), 0u);
}

TEST_F(ControlTest, MapTwiceSucceedsWithNoInformation) {
    attached_peer();
    EXPECT_EQ(read_word(InitStatus), 0x10);
    ioctl_result r = peer_->map();
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.info, 0u);
    EXPECT_EQ(read_word(InitAttempts), 2);
}

TEST_F(ControlTest, PeerVersionInTheRequestAndInRegionOne) {
    peer_ = std::make_unique<peer_process>();
    ASSERT_EQ(peer_->call("open"), "0");
    peer_->call("alloc");
    peer_->call("wait");
    EXPECT_EQ(peer_->map("minor=6").status, 0xC0000008u);
    peer_->poke(1, 0, {0, 0, 6, 11}); // 11.6 in the region's version word
    ioctl_result r = peer_->map();
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(get32(r.out, 0), 3u);
    EXPECT_EQ(read_word(InitStatus), 0x40);
    EXPECT_EQ(read_word(RingsMapped), 0);
}

TEST_F(ControlTest, PauseTwiceRefusesTheSecondAndKeepsTheState) {
    attached_peer();
    start_engine();
    auto pause = guarded(12, 4, cfe::kGuardB);
    EXPECT_EQ(peer_->ioctl(cfe::IOCTL_CFE_PAUSE_BWC, pause).status, 0u);
    EXPECT_EQ(read_word(BwcState), 3);
    EXPECT_EQ(peer_->ioctl(cfe::IOCTL_CFE_PAUSE_BWC, pause).status, 0xC0000184u);
    EXPECT_EQ(read_word(BwcState), 3);
    start_engine();
    EXPECT_EQ(read_word(BwcState), 1);
}

TEST_F(ControlTest, ApertureModeRefusesDeviceSixteen) {
    attached_peer();
    auto b = guarded(28, 12, cfe::kGuardA);
    put32(b, 0, 16);
    put32(b, 4, 1);
    EXPECT_EQ(peer_->ioctl(cfe::IOCTL_CFE_SET_APERTURE_MODE, b, 4).status, 0xC0000010u);
}

TEST_F(ControlTest, DeviceQueryStatesAndCopies) {
    // Without a pended wait, without the rings, and before the engine runs.
    peer_ = std::make_unique<peer_process>();
    ASSERT_EQ(peer_->call("open"), "0");
    auto q = guarded(32, 8, cfe::kGuardE);
    q[22] = 5;
    q[23] = 11;
    q[0] = 2;
    ioctl_result r = peer_->ioctl(cfe::IOCTL_CFE_QUERY_DEVICE, q, 1232);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.info, 1232u);
    EXPECT_EQ(static_cast<int32_t>(get32(r.out, 0)), -4);
    peer_->call("alloc");
    peer_->call("wait");
    EXPECT_EQ(
        static_cast<int32_t>(get32(peer_->ioctl(cfe::IOCTL_CFE_QUERY_DEVICE, q, 1232).out, 0)), -3);
    ASSERT_EQ(peer_->map().status, 0u);
    r = peer_->ioctl(cfe::IOCTL_CFE_QUERY_DEVICE, q, 1232);
    EXPECT_EQ(static_cast<int32_t>(get32(r.out, 0)), -2);
    EXPECT_EQ(r.out[4], 0x10); // read_word(InitStatus)
    EXPECT_EQ(r.out[6], 1);    // read_word(InitAttempts)
    start_engine();
    EXPECT_EQ(
        static_cast<int32_t>(get32(peer_->ioctl(cfe::IOCTL_CFE_QUERY_DEVICE, q, 1232).out, 0)), 0);
    seed_device(2, 3);
    peer_->poke(1, cfe::kR1ShapingSlots + 3 * cfe::kShapingSlotSize, {2, 0, 0, 0, 0xAA, 0xBB});
    r = peer_->ioctl(cfe::IOCTL_CFE_QUERY_DEVICE, q, 1232);
    EXPECT_EQ(get32(r.out, 0), 1u);
    EXPECT_EQ(get32(r.out, 4), 1u);
    EXPECT_EQ(r.out[8 + cfe::kDevAperture], 3);
    EXPECT_EQ(r.out[1168 + 4], 0xAA);
    q[0] = 0x82;
    EXPECT_EQ(peer_->ioctl(cfe::IOCTL_CFE_QUERY_DEVICE, q, 1232).status, 0xC000000Du);
    q[0] = 2;
    q[22] = 4;
    EXPECT_EQ(peer_->ioctl(cfe::IOCTL_CFE_QUERY_DEVICE, q, 1232).status, 0xC0000008u);
}

TEST_F(ControlTest, CountersReadAndResetOnlyForUsableDevices) {
    attached_peer();
    std::vector<uint8_t> q(32, 0);
    put32(q, 0, 4);
    q[4] = 32;
    put32(q, 8, cfe::kGuardD1);
    put32(q, 16, cfe::kGuardD2);
    memcpy(&q[24], &cfe::kGuardD3, 8);
    {
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&DeviceCounterLock, &h);
        gDeviceCounters[4] = {100, 200, 3, 4, 0};
        KeReleaseInStackQueuedSpinLock(&h);
    }
    EXPECT_EQ(peer_->ioctl(cfe::IOCTL_CFE_READ_DEVICE_COUNTERS, q, 40).status, 0xC0000008u);
    EXPECT_EQ(counters(4).sent, 100u);
    seed_device(4, 1);
    q[12] = 1; // reset after reading
    ioctl_result r = peer_->ioctl(cfe::IOCTL_CFE_READ_DEVICE_COUNTERS, q, 40);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.info, 40u);
    EXPECT_EQ(get64(r.out, 0), 100u);
    EXPECT_EQ(get64(r.out, 8), 200u);
    EXPECT_EQ(get64(r.out, 24), 4u);
    EXPECT_EQ(counters(4).sent, 0u);
    EXPECT_EQ(counters(4).receivedUndelivered, 0u);
}

TEST_F(ControlTest, MaskDscpSwitchAndDirectionFlags) {
    attached_peer();
    auto m = guarded(16, 8, cfe::kGuardB);
    const uint64_t bits = 0x10;
    memcpy(&m[0], &bits, 8);
    put32(m, 12, 1);
    const LONG64 before = read_word(DebugMessageMask);
    EXPECT_EQ(peer_->ioctl(cfe::IOCTL_CFE_SET_GLOBAL_MASK, m).status, 0u);
    EXPECT_EQ(read_word(DebugMessageMask), before | 0x10);
    put32(m, 12, 4);
    peer_->ioctl(cfe::IOCTL_CFE_SET_GLOBAL_MASK, m);
    EXPECT_EQ(read_word(EnableDscp), 0);
    auto f = guarded(12, 4, cfe::kGuardB);
    put32(f, 0, 0);
    put32(f, 8, 2);
    EXPECT_EQ(peer_->ioctl(cfe::IOCTL_CFE_SET_FLAGS, f).info, 12u);
    EXPECT_EQ(read_word(DirectionSwitches), 1);
    put32(f, 8, 3); // not a single switch: nothing changes
    peer_->ioctl(cfe::IOCTL_CFE_SET_FLAGS, f);
    EXPECT_EQ(read_word(DirectionSwitches), 1);
}

TEST_F(ControlTest, StopRequestDetachesThePeer) {
    attached_peer();
    start_engine();
    __atomic_store_n(&gDscp[0], 10, __ATOMIC_RELAXED);
    ioctl_result r = peer_->ioctl(cfe::IOCTL_CFE_UNMAP_COMM_RINGS, guarded(12, 4, cfe::kGuardA));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.info, 12u);
    EXPECT_EQ(read_word(RingsMapped), 0);
    EXPECT_EQ(read_word(BwcState), 0);
    EXPECT_EQ(read_word(InitStatus), 0);
    EXPECT_EQ(__atomic_load_n(&gDscp[0], __ATOMIC_RELAXED), 46);
    EXPECT_EQ(GetSharedMemory(), nullptr);
    for (int i = 0; i < 200 && peer_->wait_status() == 0x103u; ++i)
        usleep(5000);
    EXPECT_EQ(peer_->wait_status(), 0u);
    // The peer can attach again.
    peer_->call("wait");
    EXPECT_EQ(peer_->map().info, 80u);
}

TEST_F(ControlTest, ClosedHandleOrDeadPeerCancelsTheWait) {
    for (bool die : {false, true}) {
        SCOPED_TRACE(die ? "dead peer" : "closed handle");
        attached_peer();
        start_engine();
        if (die) {
            peer_->die();
        } else {
            peer_->call("close");
            EXPECT_EQ(peer_->wait_status(), 0xC0000120u);
        }
        for (int i = 0; i < 1000 && (read_word(RingsMapped) || GetRingFreeSlots() != -1); ++i)
            usleep(2000);
        EXPECT_EQ(read_word(RingsMapped), 0);
        EXPECT_EQ(read_word(BwcState), 0);
        EXPECT_EQ(read_word(PendedWaitRequest), nullptr);
        EXPECT_EQ(GetSharedMemory(), nullptr);
        peer_.reset();
    }
}

} // namespace
} // namespace flowtest
