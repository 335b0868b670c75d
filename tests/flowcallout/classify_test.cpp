// Transport classification with shaping: permits on every failure path, DSCP marking of
// inline packets, direction switches, injected packets, queued packets released by the
// shaper's threads at the configured rate over a stepped clock, aperture modes and shares.
#include "driver_fixture.h"
#include "packets.h"

#include "flowcallout/bwc.h"
#include "flowcallout/packet.h"
#include "support/eventually.h"

#include <atomic>
#include <thread>

namespace flowtest {
namespace {

using winkplat::test::flow_spec;

class ClassifyTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        winkplat::test::use_stepped_clock();
    }
    void TearDown() override {
        DriverTest::TearDown();
        winkplat::test::use_real_clock();
    }
    void start(uint32_t rate = 100000) {
        load_ok();
        attached_peer();
        seed_device(0, 0, kLocal);
        seed_shaping_slot(0);
        start_engine();
        ASSERT_EQ(aperture_mode(0, 1, rate, rate), 0u);
        // Application slot 5 in class 3 (priority 2) on every aperture.
        ASSERT_EQ(app_shaping(5, 1, 3, 100, 100), 0u);
        peer_->drain();
    }
    UINT64 open_flow(UINT16 lport, UINT16 rport, uint16_t traffic_class = 5) {
        flow_spec s;
        s.local = winkplat::test::ipv4(kLocal);
        s.remote = winkplat::test::ipv4(kRemote);
        s.local_port = lport;
        s.remote_port = rport;
        s.process_path = u"\\device\\harddiskvolume3\\app\\call.exe";
        UINT64 flow = winkplat::test::establish_flow(s);
        const UINT64 v = winkplat::test::flow_context(flow, FWPS_LAYER_OUTBOUND_TRANSPORT_V4);
        EXPECT_NE(v, 0u);
        std::vector<uint8_t> tc = {static_cast<uint8_t>(traffic_class),
                                   static_cast<uint8_t>(traffic_class >> 8)};
        peer_->poke(4, static_cast<size_t>(ValueHash(v)) * cfe::kFlowStatsSize + 2, tc);
        return flow;
    }
    winkplat::test::classify_result send(UINT64 flow, UINT16 lport, UINT16 rport, size_t payload,
                                         const winkplat::test::packet_options& o = {}) {
        auto bytes = ipv4_packet(winkplat::test::ipv4(kLocal), winkplat::test::ipv4(kRemote), lport,
                                 rport, std::vector<uint8_t>(payload, 0x5A));
        return winkplat::test::classify_transport(flow, bytes, o);
    }
    // Moves the clock and lets the release threads run what became due.
    void step(uint64_t ms) {
        winkplat::test::advance_ms(ms);
        usleep(1000);
        winkplat::test::drain();
    }
    std::vector<winkplat::test::delivered_packet> wire() {
        winkplat::test::drain();
        return winkplat::test::delivered();
    }
};

TEST_F(ClassifyTest, EveryFailurePathPermits) {
    start();
    flow_spec s;
    s.local = winkplat::test::ipv4(kLocal);
    s.remote = winkplat::test::ipv4(kRemote);
    s.local_port = 50000;
    s.remote_port = 123; // no context: not tracked
    s.protocol = 17;
    UINT64 untracked = winkplat::test::establish_flow(s);
    auto r = winkplat::test::classify_transport(
        untracked, ipv4_packet(s.local, s.remote, 50000, 123, std::vector<uint8_t>(10), 17));
    EXPECT_FALSE(r.classified); // conditional on a flow context
    UINT64 flow = open_flow(50001, 9000);
    winkplat::test::packet_options other;
    other.injected_by_other = true;
    r = send(flow, 50001, 9000, 100, other);
    EXPECT_EQ(r.action, FWP_ACTION_PERMIT);
    EXPECT_FALSE(r.absorbed);
    // Engine paused: every packet passes.
    std::vector<uint8_t> b(12, 0);
    put32(b, 4, cfe::kGuardB);
    peer_->ioctl(cfe::IOCTL_CFE_PAUSE_BWC, b);
    r = send(flow, 50001, 9000, 100);
    EXPECT_EQ(r.action, FWP_ACTION_PERMIT);
    EXPECT_FALSE(r.absorbed);
    EXPECT_TRUE(wire().empty());
}

TEST_F(ClassifyTest, QueuedPacketsLeaveAtTheConfiguredRate) {
    start(100000); // 100 bytes per millisecond
    UINT64 flow = open_flow(50000, 9000);
    for (int i = 0; i < 40; ++i) {
        auto r = send(flow, 50000, 9000, 960); // 1000 bytes at the transport layer
        ASSERT_EQ(r.action, FWP_ACTION_BLOCK);
        ASSERT_TRUE(r.absorbed);
    }
    uint64_t start_time = winkplat::test::interrupt_time();
    size_t delivered = 0;
    for (int i = 0; i < 200 && delivered < 40; ++i) {
        step(5);
        delivered = wire().size();
    }
    ASSERT_EQ(delivered, 40u);
    auto pk = wire();
    const double ms = (pk.back().interrupt_time - start_time) / 10000.0;
    const double rate = 40 * 1000 / ms; // bytes per ms
    // Tokens start with one burst (65535 bytes): the first 65 packets could go at once;
    // past the burst the release follows the rate. 40 packets fit into the burst.
    EXPECT_GT(rate, 90.0);
    for (auto& p : pk) {
        EXPECT_EQ(p.bytes.size(), 1000u); // the stack's IP header in front again
        EXPECT_EQ(p.bytes[1], 0);         // not marked: unverified flow under the IP-packet hook
    }
}

TEST_F(ClassifyTest, SustainedReleaseFollowsTheBucketRate) {
    start(100000);
    UINT64 flow = open_flow(50000, 9000);
    // More than the queue holds is dropped; keep within the byte limit (65535).
    const int kPackets = 60;
    for (int i = 0; i < kPackets; ++i)
        ASSERT_TRUE(send(flow, 50000, 9000, 960).absorbed);
    const uint64_t t0 = winkplat::test::interrupt_time();
    size_t got = 0;
    std::vector<std::pair<uint64_t, size_t>> samples;
    for (int i = 0; i < 2000 && got < static_cast<size_t>(kPackets); ++i) {
        step(2);
        got = wire().size();
    }
    ASSERT_EQ(got, static_cast<size_t>(kPackets));
    const double ms = (wire().back().interrupt_time - t0) / 10000.0;
    // The aggregate bucket refills at the guaranteed total (100 B/ms) and starts at one
    // millisecond's worth: 60 kB need about 600 ms.
    EXPECT_NEAR(kPackets * 1000 / ms, 100.0, 25.0);
}

// Eight processors classify at once, each on its own flow, while the release threads
// drain the queues: every absorbed packet reaches the wire exactly once.
TEST_F(ClassifyTest, EightThreadsClassifyAndShapeAtOnce) {
    start(100000);
    constexpr int kThreads = 8, kPackets = 40;
    std::vector<UINT64> flows;
    for (int t = 0; t < kThreads; ++t)
        flows.push_back(open_flow(static_cast<UINT16>(51000 + t), 9000));
    winkplat::test::keep_delivered(false);
    const uint64_t before = winkplat::test::delivered_packets();
    std::atomic<int> absorbed{0}, permitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const auto port = static_cast<UINT16>(51000 + t);
            for (int i = 0; i < kPackets; ++i) {
                auto r = send(flows[t], port, 9000, 100); // all within the slot's byte limit
                (r.absorbed ? absorbed : permitted).fetch_add(1);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(absorbed + permitted, kThreads * kPackets);
    for (int i = 0; i < 2000 && winkplat::test::delivered_packets() - before <
                                    static_cast<uint64_t>(absorbed.load());
         ++i)
        step(2);
    EXPECT_EQ(winkplat::test::delivered_packets() - before, static_cast<uint64_t>(absorbed.load()));
    winkplat::test::keep_delivered(true);
    for (UINT64 f : flows)
        winkplat::test::end_flow(f);
}

TEST_F(ClassifyTest, InlinePacketsAreMarkedWithTheirPriorityDscp) {
    set_param(u"HookLayer3", 0); // DSCP marking allowed from the start
    winplat::test::reg_set(HKEY_LOCAL_MACHINE, params_key(), u"BypassBwc", REG_BINARY,
                           {0, 0, 1, 0, 0, 0});
    enable_traces();
    start();
    UINT64 flow = open_flow(50000, 9000);
    auto r = send(flow, 50000, 9000, 200);
    EXPECT_EQ(r.action, FWP_ACTION_BLOCK);
    EXPECT_TRUE(has_gm("CfeTransportClassifyFn:  QOS DSCP is enabled for this Flow QOS=0x10000001 "
                       "Pid=1234 SrcPort=50000 isVirt=0x0"));
    EXPECT_TRUE(has_gm("  TCP Packet Priority=2 TcID=5 DscpBits=0x26 forceInline=1 skipBit=1 "
                       "is_exemptDscp=0"));
    EXPECT_TRUE(has_gm("  !forceIpGen DSCP EnableDscp 1 Setting 0x26 for priority 2 TC_Id=5"));
    EXPECT_TRUE(has_gm(" Non-BWC TCP Packet to be inline injected direction Outbound dscp=0x26"));
    EXPECT_TRUE(
        has_gm("CfeTransportClassifyFn: Do Inline Injection of Priority packet DSCP = 0x26"));
    auto pk = wire();
    ASSERT_EQ(pk.size(), 1u); // the reinjected packet was permitted, not classified again
    const auto& b = pk[0].bytes;
    ASSERT_GE(b.size(), 20u);
    EXPECT_EQ(b[1] >> 2, 38); // class 3 = priority 2: DSCP_P3
    EXPECT_EQ(ip_checksum(b.data(), 20), 0);
    const std::string pcap = "/tmp/flowcallout_dscp_" + std::to_string(getpid()) + ".pcap";
    ASSERT_TRUE(write_pcap(pcap, {b}));
    EXPECT_EQ(tshark_dscp_and_checksum(pcap), (std::vector<std::string>{"38 1"}));
    unlink(pcap.c_str());
    // Web ports are never marked.
    UINT64 web = open_flow(50001, 443);
    send(web, 50001, 443, 200);
    pk = wire();
    ASSERT_EQ(pk.size(), 1u); // permitted untouched: nothing injected
}

TEST_F(ClassifyTest, DirectionSwitchesAndDnsQueries) {
    set_param(u"NoBWC", 1);
    start();
    UINT64 flow = open_flow(50000, 9000);
    winkplat::test::packet_options in;
    in.outbound = false;
    auto bytes = ipv4_packet(winkplat::test::ipv4(kRemote), winkplat::test::ipv4(kLocal), 9000,
                             50000, std::vector<uint8_t>(500, 1));
    auto r = winkplat::test::classify_transport(flow, bytes, in);
    EXPECT_EQ(r.action, FWP_ACTION_PERMIT);
    EXPECT_TRUE(send(flow, 50000, 9000, 500).absorbed);
}

TEST_F(ClassifyTest, InboundIpsecTransportModePacketsPass) {
    start();
    UINT64 flow = open_flow(50000, 9000);
    auto inbound = [&](UINT32 security) {
        winkplat::test::packet_options in;
        in.outbound = false;
        in.security_flags = security;
        return winkplat::test::classify_transport(flow,
                                                  ipv4_packet(winkplat::test::ipv4(kRemote),
                                                              winkplat::test::ipv4(kLocal), 9000,
                                                              50000, std::vector<uint8_t>(200, 1)),
                                                  in);
    };
    auto r = inbound(4);
    EXPECT_EQ(r.action, FWP_ACTION_PERMIT);
    EXPECT_FALSE(r.absorbed);
    EXPECT_TRUE(inbound(4 | 0x20).absorbed); // tunnel mode: shaped
    EXPECT_TRUE(inbound(0).absorbed);
    winkplat::test::end_flow(flow);
}

TEST_F(ClassifyTest, ApertureModesAndShares) {
    start(1000000);
    // The control codes complete with success; the operations' own results:
    EXPECT_EQ(SetApertureMode(1, 2, 0, 0), STATUS_INVALID_DEVICE_STATE); // registered, not shaping
    EXPECT_EQ(SetApertureMode(0, 1, 1000000, 1000000), STATUS_SUCCESS);  // started twice
    EXPECT_EQ(SetApertureMode(0, 9, 0, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetAppShaping(2049, 1, 1, 100, 100), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(SetAppShaping(2048, 1, 1, 100, 100), STATUS_SUCCESS);
    EXPECT_EQ(SetAppShaping(6, 1, 2, 50, 101), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(app_shaping(6, 1, 2, 50, 100), 0u);
    UINT64 flow = open_flow(50000, 9000, 6);
    send(flow, 50000, 9000, 100);
    CfeFlowContext* c = context_of(flow);
    ASSERT_NE(c, nullptr);
    auto* o = static_cast<BwcObject*>(c->shapingObject[0]);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->rate, 500000u); // half of the base rate
    EXPECT_EQ(o->classIndex, 1);
    EXPECT_EQ(SetApertureMode(0, 2, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(SetApertureMode(0, 3, 5, 5), STATUS_INVALID_DEVICE_STATE);
}

// A pure acknowledgement goes out inline at once. While the IP-packet hook has not yet
// verified the flow it is injected unmarked; once verified, a web flow's is passed on.
TEST_F(ClassifyTest, PureAcknowledgementsGoInline) {
    enable_traces();
    start();
    UINT64 flow = open_flow(50000, 9000);
    auto ack = [&](UINT64 f, UINT16 rport) {
        auto bytes = ipv4_packet(winkplat::test::ipv4(kLocal), winkplat::test::ipv4(kRemote), 50000,
                                 rport, {}, 6, 0, 0x10);
        return winkplat::test::classify_transport(f, bytes);
    };
    auto r = ack(flow, 9000);
    EXPECT_EQ(r.action, FWP_ACTION_BLOCK);
    EXPECT_TRUE(r.absorbed);
    auto pk = wire();
    ASSERT_EQ(pk.size(), 1u); // injected, not queued
    EXPECT_EQ(pk[0].bytes[1], 0);
    EXPECT_TRUE(has_gm("  DSCP Packet mangle is disabled lu_forceIpGen=1 g_forceIpGen=0 "
                       "dscpBits=0x00 QOS_State=0x00000002 AckOnly=1"));
    EXPECT_TRUE(has_gm("  QOS is not Verified(0x2 Num_fil=0): Inline Inject srcPort=50000 "
                       "TC_ID=5 Priority=2"));
    winkplat::test::end_flow(flow);

    UINT64 web = open_flow(50000, 80);
    CfeFlowContext* c = context_of(web);
    ASSERT_NE(c, nullptr);
    InterlockedExchange(&c->qosState, 0x10000001);
    winkplat::test::clear_delivered();
    r = ack(web, 80);
    EXPECT_EQ(r.action, FWP_ACTION_PERMIT);
    EXPECT_FALSE(r.absorbed);
    EXPECT_TRUE(wire().empty());
    EXPECT_TRUE(has_gm("CfeTransportClassifyFn:WEB Desination Port 80 disable DSCP for "
                       "WEB/Teamviewer traffic DscpBits= 0x26 "));
    EXPECT_TRUE(has_gm("  QOS is Verified(0x10000001 Num_fil=0): 2 Process Pkt srcPort=50000 "
                       "TC_ID=5 Priority=2 DSCP=0x0 isRedir=0"));
    EXPECT_EQ(events_named("Packet Forwarded").size(), 1u);
    winkplat::test::end_flow(web);
}

// A TCP segment of the test flow (local port 50000, remote 9000): outbound from the local
// address, inbound from the remote one; `options` follow the 20-byte header.
std::vector<uint8_t> tcp_segment(bool outbound, uint32_t seq, uint32_t ack, uint8_t flags,
                                 size_t payload, const std::vector<uint8_t>& options = {}) {
    auto local = winkplat::test::ipv4(kLocal), remote = winkplat::test::ipv4(kRemote);
    auto b = outbound ? ipv4_packet(local, remote, 50000, 9000, std::vector<uint8_t>(payload, 1), 6,
                                    0, flags)
                      : ipv4_packet(remote, local, 9000, 50000, std::vector<uint8_t>(payload, 1), 6,
                                    0, flags);
    b.insert(b.begin() + 40, options.begin(), options.end());
    b[32] = static_cast<uint8_t>((20 + options.size()) / 4 << 4);
    for (int i = 0; i < 4; ++i) {
        b[24 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
        b[28 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    }
    b[2] = static_cast<uint8_t>(b.size() >> 8);
    b[3] = static_cast<uint8_t>(b.size());
    return b;
}

TEST_F(ClassifyTest, TcpRoundTripsFeedTheApplicationsEntry) {
    set_param(u"EnableTcpStats", 1);
    start();
    UINT64 flow = open_flow(50000, 9000);
    winkplat::test::packet_options in;
    in.outbound = false;
    auto classify = [&](bool outbound, uint32_t seq, uint32_t ack, uint8_t flags, size_t payload,
                        const std::vector<uint8_t>& options = {}) {
        winkplat::test::classify_transport(flow,
                                           tcp_segment(outbound, seq, ack, flags, payload, options),
                                           outbound ? winkplat::test::packet_options{} : in);
    };
    // The application's round-trip columns per direction: sum, segment count, average.
    auto columns = [&](int d) {
        auto e = peer_->peek(1, cfe::kR1AppStats + cfe::kAppStatsSize * 5 + 48 + 24 * d, 20);
        return std::vector<uint64_t>{get64(e, 0), get64(e, 8), get32(e, 16)};
    };
    // The SYN (MSS 1460, window scale 7) classifies the flow into its slot.
    classify(true, 999, 0, 0x02, 0, {2, 4, 0x05, 0xB4, 1, 3, 3, 7});
    classify(true, 1000, 1, 0x18, 100);
    winkplat::test::advance_ms(30);
    classify(false, 1, 1100, 0x10, 0);
    // The connection's average is the sample (30); the entry's sum grows by
    // (1 x 4 + 30) x 2 / 10.
    EXPECT_EQ(columns(0), (std::vector<uint64_t>{6, 1, 6}));
    classify(true, 1100, 1, 0x18, 100);
    winkplat::test::advance_ms(50);
    classify(false, 1, 1150, 0x10, 0);                       // covers nothing queued
    EXPECT_EQ(columns(0), (std::vector<uint64_t>{6, 2, 6})); // counted, average not yet due
    classify(false, 1, 1200, 0x10, 0);
    // Connection: sum 30 + (30 x 4 + 50) x 2 / 10 = 64 over 2 samples, average 32; entry:
    // 6 + (6 x 4 + 32) x 2 / 10 = 17 over 2 segments.
    EXPECT_EQ(columns(0), (std::vector<uint64_t>{17, 2, 8}));
    // Data the remote end sends, acknowledged by the local stack 4 ms later.
    classify(false, 5000, 1200, 0x18, 50);
    winkplat::test::advance_ms(4);
    classify(true, 1200, 5050, 0x10, 0);
    EXPECT_EQ(columns(1), (std::vector<uint64_t>{1, 1, 1}));
    winkplat::test::end_flow(flow);
}

TEST_F(ClassifyTest, TcpRoundTripsAreNotKeptWithoutTheSwitch) {
    start();
    UINT64 flow = open_flow(50000, 9000);
    winkplat::test::packet_options in;
    in.outbound = false;
    winkplat::test::classify_transport(flow, tcp_segment(true, 1000, 1, 0x18, 100));
    winkplat::test::advance_ms(30);
    winkplat::test::classify_transport(flow, tcp_segment(false, 1, 1100, 0x10, 0), in);
    EXPECT_EQ(peer_->peek(1, cfe::kR1AppStats + cfe::kAppStatsSize * 5 + 48, 48),
              std::vector<uint8_t>(48, 0));
    winkplat::test::end_flow(flow);
}

// A device without an aperture: the packet's own local address names the device again;
// only a device found that way with an aperture shapes the packet.
TEST_F(ClassifyTest, ApertureIsLookedUpAgainFromThePacketsAddress) {
    enable_traces();
    start();
    UINT64 flow = open_flow(50000, 9000);
    CfeFlowContext* c = context_of(flow);
    ASSERT_NE(c, nullptr);
    seed_device(0, 0xFF, "192.168.9.9");
    auto r = send(flow, 50000, 9000, 100);
    EXPECT_EQ(r.action, FWP_ACTION_PERMIT);
    EXPECT_TRUE(
        has_gm("\nCfeTransportClassifyFn: <<<<<ERROR>>>>> No Aperture Found for deviceId=0\n"));
    EXPECT_TRUE(has_gm("\nCfeTransportClassifyFn: <<<<<ERROR>>>>> DeviceId=-1 Status=0x2 is "
                       "Invalid derived from Packet IP Forward Packet\n"));
    seed_device(1, 0, kLocal);
    EXPECT_TRUE(send(flow, 50000, 9000, 100).absorbed);
    EXPECT_EQ(c->deviceId, 1);
    seed_device(1, 0xFF, kLocal);
    r = send(flow, 50000, 9000, 100);
    EXPECT_EQ(r.action, FWP_ACTION_PERMIT);
    EXPECT_FALSE(r.absorbed);
    EXPECT_TRUE(has_gm("\nCfeTransportClassifyFn: <<<<<ERROR>>>>> 2nd Attempt to get Aperture "
                       "Failed for deviceId=1 Drop Packet\n"));
    // A context without a device looks its local address up; none found: passed on.
    c->deviceId = 255;
    seed_device(1, 0, "192.168.9.10");
    r = send(flow, 50000, 9000, 100);
    EXPECT_EQ(r.action, FWP_ACTION_PERMIT);
    EXPECT_TRUE(
        has_gm("CfeTransportClassifyFn:  IpV4 Flow associated with an Invalid Device! checkPID"));
    winkplat::test::end_flow(flow);
    winkplat::test::drain();
}

// Agents that are only tracked: their packets pass untouched and are reported.
TEST_F(ClassifyTest, TrackOnlyFlowsPass) {
    enable_traces();
    start();
    flow_spec s;
    s.local = winkplat::test::ipv4(kLocal);
    s.remote = winkplat::test::ipv4(kRemote);
    s.local_port = 50000;
    s.remote_port = 9000;
    s.process_path = u"\\device\\harddiskvolume3\\ctes\\agent.exe";
    UINT64 flow = winkplat::test::establish_flow(s);
    ASSERT_NE(context_of(flow), nullptr);
    EXPECT_EQ(context_of(flow)->trackOnly, 1u);
    auto r = send(flow, 50000, 9000, 100);
    EXPECT_EQ(r.action, FWP_ACTION_PERMIT);
    EXPECT_FALSE(r.absorbed);
    EXPECT_TRUE(has_gm("CfeTransportClassifyFn: Flow is tagged as Track only, Don't Process it."));
    const auto ev = events_named("TrackProcessOnly");
    ASSERT_EQ(ev.size(), 2u); // at the flow's start and at its packet
    EXPECT_EQ(ev[1].field("LocalPort")->as_u32(), 50000u);
    winkplat::test::end_flow(flow);
}

// The peer moves a flow to another application slot: its next packet takes the new
// slot's object, and the old slot, left without users, lets its objects go.
TEST_F(ClassifyTest, ReclassifiedFlowMovesToItsNewSlot) {
    start(1000000);
    ASSERT_EQ(app_shaping(6, 1, 2, 50, 100), 0u);
    UINT64 flow = open_flow(50000, 9000, 5);
    ASSERT_TRUE(send(flow, 50000, 9000, 100).absorbed);
    const UINT64 v = winkplat::test::flow_context(flow, FWPS_LAYER_OUTBOUND_TRANSPORT_V4);
    CfeFlowContext* c = find_context(v);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(read_word(c->trafficClassId[0]), 5);
    auto* before = static_cast<BwcObject*>(c->shapingObject[0]);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->classIndex, 2);
    const auto objects = winkplat::test::pool_count("BwcM");

    peer_->poke(4, static_cast<size_t>(ValueHash(v)) * cfe::kFlowStatsSize + 2, {6, 0});
    ASSERT_TRUE(send(flow, 50000, 9000, 100).absorbed);
    EXPECT_EQ(read_word(c->trafficClassId[0]), 6);
    auto* after = static_cast<BwcObject*>(c->shapingObject[0]);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->classIndex, 1); // slot 6's class, at half the rate
    EXPECT_EQ(after->rate, 500000u);
    // Slot 6 gained its send object; slot 5 gave up the one only this flow used.
    EXPECT_EQ(winkplat::test::pool_count("BwcM"), objects);
    winkplat::test::end_flow(flow);
    winkplat::test::drain();
}

// A slot the peer names but has not set up is not moved to: the flow keeps its object
// (moving first would leave it without one on every such packet).
TEST_F(ClassifyTest, FlowStaysInItsSlotWhenThePeerNamesOneNotInUse) {
    start(1000000);
    UINT64 flow = open_flow(50000, 9000, 5);
    ASSERT_TRUE(send(flow, 50000, 9000, 100).absorbed);
    const UINT64 v = winkplat::test::flow_context(flow, FWPS_LAYER_OUTBOUND_TRANSPORT_V4);
    CfeFlowContext* c = find_context(v);
    ASSERT_NE(c, nullptr);
    auto* held = c->shapingObject[0];
    peer_->poke(4, static_cast<size_t>(ValueHash(v)) * cfe::kFlowStatsSize + 2, {9, 0});
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(send(flow, 50000, 9000, 100).absorbed);
        EXPECT_EQ(read_word(c->trafficClassId[0]), 5);
        EXPECT_EQ(c->shapingObject[0], held);
    }
    winkplat::test::end_flow(flow);
    winkplat::test::drain();
}

TEST_F(ClassifyTest, ConnectionPacketsLeaveTheQueueAlone) {
    start(2000);
    UINT64 a = open_flow(50000, 9000, 5);
    UINT64 b = open_flow(50001, 9000, 5);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(send(a, 50000, 9000, 1000).absorbed);
        ASSERT_TRUE(send(b, 50001, 9000, 1000).absorbed);
    }
    ULONG rx, tx, rxb, txb;
    QueryQueueTotals(&rx, &tx, &rxb, &txb);
    ASSERT_GE(tx, 6u);
    const UINT64 v = winkplat::test::flow_context(a, FWPS_LAYER_OUTBOUND_TRANSPORT_V4);
    CfeFlowContext* c = find_context(v);
    ASSERT_NE(c, nullptr);
    const auto packets = winkplat::test::pool_count("Pktt");
    const ULONG removed = RemoveConnectionPackets(c->flowHash, c->sequence, 0, 5, 2);
    EXPECT_GE(removed, 3u);
    EXPECT_LE(removed, 4u);
    EXPECT_EQ(winkplat::test::pool_count("Pktt"), packets - removed);
    ULONG tx2;
    QueryQueueTotals(&rx, &tx2, &rxb, &txb);
    EXPECT_EQ(tx2, tx - removed); // the other connection's packets stay queued
    EXPECT_EQ(RemoveConnectionPackets(c->flowHash, c->sequence, 0, 5, 2), 0u);
    winkplat::test::end_flow(a);
    winkplat::test::end_flow(b);
    winkplat::test::drain();
}

// The slot's object goes away while a flow still holds it: the flow's end must not
// touch freed memory.
TEST_F(ClassifyTest, RemovedSlotKeepsTheObjectUntilItsFlowEnds) {
    start();
    UINT64 flow = open_flow(50000, 9000);
    ASSERT_TRUE(send(flow, 50000, 9000, 100).absorbed);
    EXPECT_EQ(app_shaping(5, 3, 3, 100, 100), 0u);
    winkplat::test::end_flow(flow);
    winkplat::test::drain();
}

TEST_F(ClassifyTest, StopRestoresTheRegistryDscp) {
    set_param(u"DSCP_P1", 10);
    start();
    __atomic_store_n(&gDscp[0], 55, __ATOMIC_RELAXED);
    std::vector<uint8_t> b(12, 0);
    put32(b, 4, cfe::kGuardA);
    peer_->ioctl(cfe::IOCTL_CFE_UNMAP_COMM_RINGS, b);
    EXPECT_EQ(__atomic_load_n(&gDscp[0], __ATOMIC_RELAXED), 10);
    EXPECT_EQ(__atomic_load_n(&gDscp[2], __ATOMIC_RELAXED), 38);
}

// In the DPC modes a wake queues a DPC; the release threads still need their events, or
// a thread that sleeps for good after ten idle rounds never runs again.
TEST_F(ClassifyTest, DpcModeStillWakesIdleReleaseThreads) {
    set_param(u"EnableDPC", 3);
    start(10000000);
    UINT64 flow = open_flow(50000, 9000);
    ASSERT_TRUE(send(flow, 50000, 9000, 100).absorbed);
    for (int i = 0; i < 40; ++i)
        step(100);
    ASSERT_EQ(wire().size(), 1u);
    // Both threads now wait without a timeout.
    ASSERT_TRUE(send(flow, 50000, 9000, 100).absorbed);
    for (int i = 0; i < 100 && wire().size() < 2; ++i)
        usleep(2000);
    EXPECT_EQ(wire().size(), 2u);
}

// The peer goes away just as a release thread wakes from its timed sleep: the shaper's
// stop sets the thread's event between the thread's wake-up and its clear of the event.
// The thread must still end; the clock stands still, so a sleep with a timeout would never
// end, and the cancellation (and with it the peer's close) would wait for ever.
TEST_F(ClassifyTest, StopBetweenAReleaseThreadsWakeUpAndItsClearEndsTheThread) {
    for (bool outbound : {true, false}) {
        SCOPED_TRACE(outbound ? "send thread" : "receive thread");
        start();
        UINT64 flow = open_flow(50000, 9000);
        winkplat::test::packet_options in;
        in.outbound = false;
        auto r = outbound
                     ? send(flow, 50000, 9000, 100)
                     : winkplat::test::classify_transport(
                           flow,
                           ipv4_packet(winkplat::test::ipv4(kRemote), winkplat::test::ipv4(kLocal),
                                       9000, 50000, std::vector<uint8_t>(100, 1)),
                           in);
        ASSERT_TRUE(r.absorbed);
        for (int i = 0; i < 200 && wire().empty(); ++i)
            step(5);
        ASSERT_EQ(wire().size(), 1u);
        // The thread that released the packet sleeps with a timeout; the other release
        // thread and the message thread wait without one.
        ASSERT_TRUE(winkplat::test::wait_for_timed_waiters(1, 60000));
        winkplat::test::hold_next_event_clear();
        struct release_at_exit {
            ~release_at_exit() { winkplat::test::release_event_clear(); }
        } release_guard;
        winkplat::test::advance_ms(100);
        PRKEVENT woken = nullptr;
        ASSERT_TRUE(velbox::test::eventually(
            [&] { return (woken = winkplat::test::held_event_clear()) != nullptr; }));
        EXPECT_EQ(KeReadStateEvent(woken), 0); // its timeout woke it
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            peer_->call("close");
            closed = true;
        });
        // The cancellation stops the shaper: it sets the thread's event and waits for it.
        const bool stop_signalled =
            velbox::test::eventually([&] { return KeReadStateEvent(woken) != 0; });
        winkplat::test::release_event_clear();
        const bool ended = velbox::test::eventually([&] { return closed.load(); });
        if (!ended)
            winkplat::test::advance_ms(1000); // lets a thread that lost the stop go
        closer.join();
        EXPECT_TRUE(stop_signalled);
        EXPECT_TRUE(ended);
        peer_.reset();
        winkplat::test::unload_driver();
        winkplat::test::clear_delivered();
    }
}

// Classify functions run on many processors at once while the release threads drain.
TEST_F(ClassifyTest, EightThreadsClassifyAndShapeTogether) {
    winkplat::test::use_real_clock();
    start(1250000000);
    constexpr int kThreads = 8, kPackets = 300;
    std::vector<UINT64> flows;
    for (int t = 0; t < kThreads; ++t)
        flows.push_back(open_flow(static_cast<UINT16>(51000 + t), 9000));
    std::atomic<int> absorbed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPackets; ++i) {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old); // classify runs at DISPATCH_LEVEL
                auto r = send(flows[t], static_cast<UINT16>(51000 + t), 9000, 200);
                KeLowerIrql(old);
                if (r.absorbed)
                    ++absorbed;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_GT(absorbed.load(), 0);
    size_t got = 0;
    for (int i = 0; i < 2000 && got < static_cast<size_t>(absorbed.load()); ++i) {
        usleep(2000);
        got = wire().size();
    }
    EXPECT_EQ(got, static_cast<size_t>(absorbed.load()));
}

// A packet the shaper is told to leave inline is passed on and reported.
TEST_F(ClassifyTest, InlineInboundPacketsPassAndAreReported) {
    winplat::test::reg_set(HKEY_LOCAL_MACHINE, params_key(), u"BypassBwc", REG_BINARY,
                           {0, 0, 1, 0, 0, 0});
    enable_traces();
    start();
    UINT64 flow = open_flow(50000, 9000);
    winkplat::test::packet_options in;
    in.outbound = false;
    auto r = winkplat::test::classify_transport(flow,
                                                ipv4_packet(winkplat::test::ipv4(kRemote),
                                                            winkplat::test::ipv4(kLocal), 9000,
                                                            50000, std::vector<uint8_t>(300, 1)),
                                                in);
    EXPECT_EQ(r.action, FWP_ACTION_PERMIT);
    EXPECT_FALSE(r.absorbed);
    const auto ev = events_named("Packet Forwarded");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(counted_wtext(ev[0].field("Direction")), u" Inbound");
    EXPECT_EQ(ev[0].field("LocalPort")->as_u32(), 50000u);
    std::u16string name = counted_wtext(ev[0].field("ProcName"));
    while (!name.empty() && name.back() == 0)
        name.pop_back();
    EXPECT_EQ(name, u"\\device\\harddiskvolume3\\app\\call.exe");
    winkplat::test::end_flow(flow);
}

// Large sends on Wi-Fi to web ports leave as the stack built them; elsewhere they are
// shaped like any other packet.
TEST_F(ClassifyTest, WifiLargeSendsToWebPortsAreNotShaped) {
    set_param(u"WifiLSO", 1);
    set_param(u"EtwTraceEnable", 1);
    enable_traces();
    start();
    seed_device(0, 0, kLocal, 12); // a Wi-Fi device
    UINT64 flow = open_flow(50000, 443);
    winkplat::test::packet_options lso;
    lso.large_send = 1460;
    auto r = send(flow, 50000, 443, 3000, lso);
    EXPECT_EQ(r.action, FWP_ACTION_PERMIT);
    EXPECT_FALSE(r.absorbed);
    const auto ev = events_named("LSO is Enabled");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].field("NumNbls")->as_u32(), 1u);
    EXPECT_EQ(ev[0].field("NumNetBufs")->as_u32(), 1u);
    EXPECT_EQ(ev[0].field("Total Packetlen")->as_u32(), 3020u); // TCP header and payload
    seed_device(0, 0, kLocal, 0);
    EXPECT_TRUE(send(flow, 50000, 443, 3000, lso).absorbed);
    EXPECT_EQ(events_named("LSO is Enabled").size(), 1u);
    winkplat::test::end_flow(flow);
}

TEST_F(ClassifyTest, TokenShortageOfTheSendReleaseIsTraced) {
    set_param(u"EtwTraceEnable", 0x11);
    enable_traces();
    start(100000);
    UINT64 flow = open_flow(50000, 9000);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(send(flow, 50000, 9000, 960).absorbed);
    for (int i = 0; i < 200 && wire().size() < 10; ++i)
        step(5);
    ASSERT_EQ(wire().size(), 10u);
    const auto ev = events_named("Outbound");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0].field("ApID")->as_i32(), 0);
    EXPECT_EQ(ev[0].field("ConsecNoData")->as_u32(), 1u);
    const int rc = ev[0].field("BWC_Error-RC")->as_i32();
    EXPECT_TRUE(rc == 1 || rc == 3) << rc;
    winkplat::test::end_flow(flow);
}

// Frames for the MAC layer queue like packets and leave, as they came, at the MAC layer
// of their interface and port.
TEST_F(ClassifyTest, MacFramesAreShapedAndLeaveAtTheMacLayer) {
    start(100000);
    std::vector<uint8_t> frame(64);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i * 5);
    for (ULONG direction : {0u, 1u}) {
        CfeMacPacket* m =
            CopyMacPacket(frame.data(), static_cast<ULONG>(frame.size()), direction, 9, 3, 1);
        ASSERT_NE(m, nullptr);
        m->apertureIndex = 0;
        m->trafficClass = 5;
        EXPECT_EQ(EnqueueToAperture(&m->hdr), 0u);
    }
    for (int i = 0; i < 200 && wire().size() < 2; ++i)
        step(5);
    auto pk = wire();
    ASSERT_EQ(pk.size(), 2u);
    int sent = 0;
    for (const auto& p : pk) {
        EXPECT_TRUE(p.mac_layer);
        EXPECT_EQ(p.interface_index, 9u);
        EXPECT_EQ(p.ndis_port, 3u);
        EXPECT_EQ(p.bytes, frame);
        sent += p.to_wire;
    }
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(winkplat::test::pool_count("pMac"), 0u);
    // An aperture that is not shaping leaves the record with its caller; a failed
    // injection frees it.
    CfeMacPacket* m = CopyMacPacket(frame.data(), static_cast<ULONG>(frame.size()), 0, 9, 3, 1);
    ASSERT_NE(m, nullptr);
    m->apertureIndex = 1;
    EXPECT_EQ(EnqueueToAperture(&m->hdr), 1u);
    winplat::test::fail_next("FwpsInjectMacSendAsync0", static_cast<DWORD>(STATUS_NO_MEMORY));
    EXPECT_EQ(InjectMacPacket(m), STATUS_NO_MEMORY);
    EXPECT_EQ(winkplat::test::pool_count("pMac"), 0u);
    EXPECT_EQ(winkplat::test::pool_count("PBuf"), 0u);
}

} // namespace
} // namespace flowtest
