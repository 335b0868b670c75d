// The outbound IP-packet callouts: a flow whose application marks DSCP itself is left
// alone, one that never does becomes markable after ten packets.
#include "driver_fixture.h"
#include "packets.h"

namespace flowtest {
namespace {

class IpPacketTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        load_ok();
        attached_peer();
        seed_device(0, 0, "192.168.7.10");
        start_engine();
    }
    UINT64 flow(UINT16 port) {
        winkplat::test::flow_spec s;
        s.local = winkplat::test::ipv4("192.168.7.10");
        s.remote = winkplat::test::ipv4("93.184.216.34");
        s.local_port = port;
        s.remote_port = 9000;
        s.process_path = u"\\device\\x\\call.exe";
        return winkplat::test::establish_flow(s);
    }
    static LONG qos(UINT64 f) {
        CfeFlowContext* c = context_of(f);
        return c ? c->qosState : -1;
    }
    static void ip(UINT64 f, UINT16 port, uint8_t tos, bool loopback = false) {
        winkplat::test::packet_options o;
        o.loopback = loopback;
        winkplat::test::classify_ip_packet(f,
                                           ipv4_packet(winkplat::test::ipv4("192.168.7.10"),
                                                       winkplat::test::ipv4("93.184.216.34"), port,
                                                       9000, std::vector<uint8_t>(50), 6, tos),
                                           o);
    }
};

TEST_F(IpPacketTest, UnmarkedFlowIsVerifiedOnItsTenthPacket) {
    UINT64 f = flow(50000);
    EXPECT_EQ(qos(f), 2);
    for (int i = 0; i < 9; ++i)
        ip(f, 50000, 0);
    EXPECT_EQ(qos(f), 2);
    ip(f, 50000, 0);
    EXPECT_EQ(qos(f), 0x10000001);
    ip(f, 50000, 46 << 2); // marked later: stays verified as markable
    EXPECT_EQ(qos(f), 0x10000001);
}

TEST_F(IpPacketTest, FlowThatMarksItselfIsLeftAlone) {
    UINT64 f = flow(50001);
    ip(f, 50001, 46 << 2);
    EXPECT_EQ(qos(f), 0x10000002);
    for (int i = 0; i < 20; ++i)
        ip(f, 50001, 0);
    EXPECT_EQ(qos(f), 0x10000002);
}

TEST_F(IpPacketTest, LoopbackAndPausedLayer3PacketsAreNotLookedAt) {
    UINT64 f = flow(50002);
    ip(f, 50002, 46 << 2, true);
    EXPECT_EQ(qos(f), 2);
    InterlockedExchange(&Layer3Active, 0);
    ip(f, 50002, 46 << 2);
    EXPECT_EQ(qos(f), 2);
}

} // namespace
} // namespace flowtest
