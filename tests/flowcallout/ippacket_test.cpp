// The outbound IP-packet callouts: a flow whose application marks DSCP itself is left
// alone, one that never does becomes markable after ten packets.
#include "driver_fixture.h"
#include "packets.h"

#include "flowcallout/packet.h"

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

// The generated IPv4 header of a clone gets its DSCP whatever its length (options kept, the
// checksum over the whole header); a large send also gets the TCP header offset into its
// parameters and a zeroed TCP checksum put back.
TEST_F(IpPacketTest, GeneratedHeadersTakeTheirDscpAndLargeSendOffsets) {
    struct Case {
        const char* what;
        size_t options;
        bool large_send;
    } cases[] = {
        {"fixed header", 0, false},
        {"header with options", 4, false},
        {"large send behind options", 8, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const size_t hlen = 20 + k.options;
        std::vector<uint8_t> b(hlen + 20 + 100, 0);
        b[0] = static_cast<uint8_t>(0x40 | (hlen / 4));
        b[1] = 0x01; // ECN bits, kept
        b[2] = static_cast<uint8_t>(b.size() >> 8);
        b[3] = static_cast<uint8_t>(b.size());
        b[8] = 64;
        b[9] = 6;
        const uint8_t src[4] = {192, 168, 7, 10}, dst[4] = {93, 184, 216, 34};
        memcpy(&b[12], src, 4);
        memcpy(&b[16], dst, 4);
        for (size_t i = 20; i < hlen; ++i)
            b[i] = 0x01;     // no-operation options
        b[hlen + 12] = 0x50; // TCP header, checksum left zero
        const uint16_t c0 = ip_checksum(b.data(), hlen);
        b[10] = static_cast<uint8_t>(c0 >> 8);
        b[11] = static_cast<uint8_t>(c0);
        PMDL mdl = IoAllocateMdl(b.data(), static_cast<ULONG>(b.size()), FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        NET_BUFFER_LIST* nbl =
            NdisAllocateNetBufferAndNetBufferList(nullptr, 0, 0, mdl, 0, b.size());
        CfePacket p{};
        p.family = AF_INET;
        p.protocol = 6;
        p.dscp = 46;
        p.clone = nbl;
        p.packetLength = static_cast<ULONG>(b.size());
        p.transportHeaderSize = 20;
        if (k.large_send) {
            p.flags |= kPktLso;
            p.lsoWord = 1460;
            p.savedTcpChecksum = 0xBEEF;
        }
        mem_modifyGenedIpHeaders(&p);
        EXPECT_EQ(b[1], (46 << 2) | 0x01);
        EXPECT_EQ(ip_checksum(b.data(), hlen), 0);
        for (size_t i = 20; i < hlen; ++i)
            EXPECT_EQ(b[i], 0x01) << i;
        EXPECT_EQ(p.ipHeaderSize, hlen);
        const ULONG word = static_cast<ULONG>(
            reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo)));
        if (k.large_send) {
            EXPECT_EQ((b[hlen + 16] << 8) | b[hlen + 17], 0xBEEF);
            EXPECT_EQ(word & 0xFFFFF, 1460u);
            EXPECT_EQ((word >> 20) & 0x3FF, hlen);
        } else {
            EXPECT_EQ((b[hlen + 16] << 8) | b[hlen + 17], 0);
            EXPECT_EQ(word, 0u);
        }
        NdisFreeNetBufferList(nbl);
        IoFreeMdl(mdl);
    }
}

} // namespace
} // namespace flowtest
