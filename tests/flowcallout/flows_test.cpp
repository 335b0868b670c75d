// Flow contexts: which connections get one, the 64-bit values and their layout, the
// flow messages in the ring, flows that share a bucket, and the end of a flow.
#include "driver_fixture.h"

namespace flowtest {
namespace {

using winkplat::test::flow_spec;

class FlowsTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        load_ok();
        attached_peer();
        seed_device(0, 0, kLocal);
        start_engine();
        peer_->drain();
    }
    static flow_spec shape(UINT16 lport, UINT16 rport, UINT8 proto = 6,
                           const char* remote = kRemote) {
        flow_spec s;
        s.local = winkplat::test::ipv4(kLocal);
        s.remote = winkplat::test::ipv4(remote);
        s.local_port = lport;
        s.remote_port = rport;
        s.protocol = proto;
        s.process_id = 4321;
        s.process_path = u"\\device\\harddiskvolume3\\program files\\app\\app.exe";
        return s;
    }
    static CfeFlowContext* find(UINT64 value) { return find_context(value); }
    static UINT64 out_value(UINT64 flow) {
        return winkplat::test::flow_context(flow, FWPS_LAYER_OUTBOUND_TRANSPORT_V4);
    }
    static AddressRecord record(const char* dotted) {
        auto a = winkplat::test::ipv4(dotted);
        AddressRecord r{};
        const ULONG v = (ULONG(a.bytes[0]) << 24) | (ULONG(a.bytes[1]) << 16) |
                        (ULONG(a.bytes[2]) << 8) | a.bytes[3];
        memcpy(r.address, &v, 4);
        r.family = AF_INET;
        return r;
    }
    static ULONG hash_of(const flow_spec& s, ULONG sequence) {
        const ULONG64 key = (2ull << 48) | (ULONG64(s.protocol) << 32) |
                            (ULONG64(s.local_port) << 16) | s.remote_port;
        AddressRecord a = record(kLocal), b = record(kRemote);
        return FlowKeyHash(key, &a, &b, sequence);
    }
    // The next sequence number whose flow hash is `wanted`.
    static ULONG sequence_for(const flow_spec& s, ULONG wanted) {
        for (ULONG seq = ReadAcquire(&FlowSequence) + 1;; ++seq)
            if (hash_of(s, seq) == wanted)
                return seq;
    }
};

TEST_F(FlowsTest, AdmissionFollowsPortsAndProtocols) {
    struct Case {
        UINT16 lport, rport;
        UINT8 proto;
        bool context;
        bool dns;
    } cases[] = {
        {50000, 443, 6, true, false},   {50001, 53, 17, true, true},
        {50002, 123, 17, false, false}, {500, 500, 17, false, false},
        {4500, 9000, 17, false, false}, {50003, 445, 6, false, false},
        {1900, 80, 17, false, false},   {3389, 9000, 6, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lport << "->" << c.rport);
        winkplat::test::classify_result r;
        UINT64 flow = winkplat::test::establish_flow(shape(c.lport, c.rport, c.proto), &r);
        EXPECT_EQ(r.action, FWP_ACTION_PERMIT);
        UINT64 v = out_value(flow);
        EXPECT_EQ(v != 0, c.context);
        if (v) {
            CfeFlowContext* ctx = find(v);
            ASSERT_NE(ctx, nullptr);
            EXPECT_EQ(ctx->isDns, c.dns ? 1 : 0);
            EXPECT_EQ(ctx->processId, 4321u);
        }
        winkplat::test::end_flow(flow);
    }
    EXPECT_EQ(read_word(FlowCount), 0);
}

TEST_F(FlowsTest, AddressesThatCannotBeShapedGetNoContext) {
    for (const char* remote :
         {"127.0.0.1", "224.0.0.251", "192.168.7.255", "255.1.2.3", "8.8.8.8", kLocal}) {
        UINT64 flow = winkplat::test::establish_flow(shape(50000, 443, 6, remote));
        EXPECT_EQ(out_value(flow), 0u) << remote;
        winkplat::test::end_flow(flow);
    }
}

TEST_F(FlowsTest, ValuesDifferOnlyInTheLayerNibble) {
    UINT64 flow = winkplat::test::establish_flow(shape(50000, 443));
    UINT64 out = out_value(flow),
           in = winkplat::test::flow_context(flow, FWPS_LAYER_INBOUND_TRANSPORT_V4);
    ASSERT_NE(out, 0u);
    EXPECT_EQ(out >> 60, 1u);
    EXPECT_EQ(in >> 60, 2u);
    EXPECT_EQ(out & ~(0xFull << 60), in & ~(0xFull << 60));
    EXPECT_EQ((out >> 52) & 0xF, 1u); // TCP
    EXPECT_EQ((out >> 56) & 0xF, 1u); // IPv4
    CfeFlowContext* c = find(out);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ValueHash(out), c->flowHash);
    EXPECT_EQ(ValueSequence(out), c->sequence);
    EXPECT_EQ(c->flowHash, hash_of(shape(50000, 443), c->sequence));
    EXPECT_EQ(c->qosState, 2); // the IP-packet hook is on
    EXPECT_EQ(c->trafficClass, 2048);
    UINT64 udp = winkplat::test::establish_flow(shape(50001, 9000, 17));
    EXPECT_EQ((out_value(udp) >> 52) & 0xF, 2u);
}

TEST_F(FlowsTest, CreatedAndEndedFlowsReachThePeerAsKindTwo) {
    UINT64 flow = winkplat::test::establish_flow(shape(50000, 443));
    const UINT64 out = out_value(flow);
    std::vector<std::vector<uint8_t>> msgs;
    for (int i = 0; i < 400 && msgs.empty(); ++i) {
        msgs = peer_->read_messages();
        if (msgs.empty())
            usleep(2000);
    }
    ASSERT_EQ(msgs.size(), 1u);
    const auto& m = msgs[0];
    EXPECT_EQ(m[0], cfe::kMsgFlow);
    EXPECT_EQ(get64(m, 8), out & 0x0FFFFFFFFFFFFFFFull);
    EXPECT_EQ(m[16], 0);
    EXPECT_EQ(m[17], 1);
    EXPECT_EQ(get32(m, 20), 4321u);
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 24, m.begin() + 28),
              (std::vector<uint8_t>{192, 168, 7, 10}));
    EXPECT_EQ(m[40], 2);
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 44, m.begin() + 48),
              (std::vector<uint8_t>{93, 184, 216, 34}));
    EXPECT_EQ(find(out)->flags & 1, 1);
    winkplat::test::end_flow(flow);
    msgs.clear();
    for (int i = 0; i < 400 && msgs.empty(); ++i) {
        msgs = peer_->read_messages();
        if (msgs.empty())
            usleep(2000);
    }
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0][17], 0);
    EXPECT_EQ(get64(msgs[0], 8), out & 0x0FFFFFFFFFFFFFFFull);
    EXPECT_EQ(msgs[0][24], 0); // no addresses in the ended message
    EXPECT_EQ(read_word(FlowCount), 0);
}

TEST_F(FlowsTest, TwoFlowsInOneBucketAreEachFoundOnlyByTheirOwnValue) {
    const flow_spec a = shape(50000, 443), b = shape(50001, 443);
    UINT64 fa = winkplat::test::establish_flow(a);
    const UINT64 va = out_value(fa);
    ASSERT_NE(va, 0u);
    const ULONG seq = sequence_for(b, static_cast<ULONG>(ValueHash(va)));
    InterlockedExchange(&FlowSequence, static_cast<LONG>(seq - 1));
    UINT64 fb = winkplat::test::establish_flow(b);
    const UINT64 vb = out_value(fb);
    ASSERT_EQ(ValueHash(vb), ValueHash(va));
    EXPECT_EQ(find(va)->initiatorPort, 50000);
    EXPECT_EQ(find(vb)->initiatorPort, 50001);
    EXPECT_EQ(FlowTable[ValueHash(va)]->next, find(vb));
    // A value with a sequence nobody has finds nothing, not the bucket's head.
    EXPECT_EQ(FlowTableLookup(va, ValueSequence(va) + 7, static_cast<ULONG>(ValueHash(va))),
              nullptr);
    winkplat::test::end_flow(fa);
    EXPECT_EQ(find(va), nullptr);
    EXPECT_NE(find(vb), nullptr);
    winkplat::test::end_flow(fb);
    EXPECT_EQ(read_word(FlowCount), 0);
}

TEST_F(FlowsTest, OneContextInABucketIsNotFoundByAnUnknownSequence) {
    UINT64 flow = winkplat::test::establish_flow(shape(50000, 443));
    const UINT64 v = out_value(flow);
    ASSERT_NE(find(v), nullptr);
    EXPECT_EQ(FlowTableLookup(v, ValueSequence(v) ^ 1, static_cast<ULONG>(ValueHash(v))), nullptr);
}

// Hash 0 means "no flow" to every lookup: such a context could never be found again.
TEST_F(FlowsTest, FlowWhoseHashIsZeroGetsNoContext) {
    const flow_spec s = shape(50000, 443);
    const ULONG seq = sequence_for(s, 0);
    InterlockedExchange(&FlowSequence, static_cast<LONG>(seq - 1));
    UINT64 flow = winkplat::test::establish_flow(s);
    EXPECT_EQ(out_value(flow), 0u);
    EXPECT_EQ(read_word(FlowCount), 0);
    EXPECT_EQ(winkplat::test::pool_count("CfeC"), 0u);
}

TEST_F(FlowsTest, ApplicationClassesDecideTheContext) {
    flow_spec s = shape(50000, 443);
    s.process_path = u"\\device\\harddiskvolume3\\windows\\system32\\wudfhost.exe";
    EXPECT_EQ(out_value(winkplat::test::establish_flow(s)), 0u);
    s.process_path = u"\\device\\harddiskvolume3\\WINDOWS\\SYSTEM32\\WUDFHOST.EXE";
    EXPECT_NE(out_value(winkplat::test::establish_flow(s)), 0u);
    s.process_path = u"\\device\\harddiskvolume3\\vpn\\mytunnel\\client.exe";
    UINT64 tunnel = winkplat::test::establish_flow(s);
    EXPECT_EQ(find(out_value(tunnel))->isTunnel, 1);
    EXPECT_EQ(get32(peer_->peek(1, cfe::kR1AgentFlags, 4), 0) & 0xB000, 0xB000u);
    s.process_path = u"\\device\\x\\tunnelserver.exe";
    EXPECT_EQ(find(out_value(winkplat::test::establish_flow(s)))->trackOnly, 1u);
    s.process_path = u"\\device\\x\\fortinet\\fortitray.exe";
    UINT64 forti = winkplat::test::establish_flow(s);
    EXPECT_EQ(read_word(FortinetFlowCount), 1);
    winkplat::test::end_flow(forti);
    EXPECT_EQ(read_word(FortinetFlowCount), 0);
    s.process_path = u"\\device\\x\\f5fpclientw.exe";
    winkplat::test::end_flow(winkplat::test::establish_flow(s));
    EXPECT_EQ(read_word(FortinetFlowCount), 0);
    s.with_process_path = false;
    EXPECT_EQ(out_value(winkplat::test::establish_flow(s)), 0u);
}

// An image path of several kilobytes is written whole in the events that carry it, with
// the fields behind it intact.
TEST_F(FlowsTest, LongImagePathsAreTracedWhole) {
    enable_traces();
    flow_spec s = shape(50010, 443);
    std::u16string path = u"\\device\\harddiskvolume3";
    while (path.size() < 3000)
        path += u"\\deep folder";
    path += u"\\tunnelserver.exe";
    s.process_path = path;
    UINT64 flow = winkplat::test::establish_flow(s);
    ASSERT_EQ(find(out_value(flow))->trackOnly, 1u);
    {
        const auto ev = events_named("TrackProcessOnly");
        ASSERT_EQ(ev.size(), 1u);
        const std::u16string traced = counted_wtext(ev[0].field("Name"));
        EXPECT_EQ(traced.substr(0, path.size()), path);
        ASSERT_NE(ev[0].field("LocalPort"), nullptr);
        EXPECT_EQ(ev[0].field("LocalPort")->as_u32(), 50010u);
        ASSERT_NE(ev[0].field("PID"), nullptr);
        EXPECT_EQ(ev[0].field("PID")->as_u64(), 4321u);
    }
    winkplat::test::end_flow(flow);
}

TEST_F(FlowsTest, MissingDeviceSendsKindNine) {
    seed_device(0, 0, kLocal, 0, 0); // not usable
    UINT64 flow = winkplat::test::establish_flow(shape(50000, 443));
    EXPECT_EQ(out_value(flow), 0u);
    std::vector<std::vector<uint8_t>> msgs;
    for (int i = 0; i < 400 && msgs.empty(); ++i) {
        msgs = peer_->read_messages();
        if (msgs.empty())
            usleep(2000);
    }
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0][0], cfe::kMsgDeviceMissing);
}

TEST_F(FlowsTest, LocalLanFlowsNeedTheDeviceWordFive) {
    UINT64 lan = winkplat::test::establish_flow(shape(50000, 8000, 6, "192.168.7.20"));
    EXPECT_EQ(out_value(lan), 0u);
    seed_device(0, 0, kLocal, 5);
    lan = winkplat::test::establish_flow(shape(50001, 8000, 6, "192.168.7.20"));
    ASSERT_NE(out_value(lan), 0u);
    EXPECT_EQ(find(out_value(lan))->isLocalLan, 1u);
    EXPECT_EQ(find(out_value(lan))->processTrafficClass, -1);
}

TEST_F(FlowsTest, UnloadFreesLiveFlows) {
    for (UINT16 p = 0; p < 20; ++p)
        winkplat::test::establish_flow(shape(static_cast<UINT16>(50000 + p), 443));
    EXPECT_EQ(read_word(FlowCount), 20);
    peer_.reset();
    winkplat::test::unload_driver();
    EXPECT_EQ(winkplat::test::pool_count("CfeC"), 0u);
    EXPECT_EQ(winkplat::test::pool_count("TFlw"), 0u);
}

} // namespace
} // namespace flowtest
