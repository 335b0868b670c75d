// Connection redirection at the bind and connect layers: requests pended until the peer
// answers through the command ring, choices applied at once once known, the device pick,
// and the requests that are never redirected.
#include "driver_fixture.h"
#include "flowcallout/redirect.h"
#include "packets.h"
#include "support/flowcallout_captures.h"

#include <arpa/inet.h>

#include <chrono>
#include <thread>

namespace flowtest {
namespace {

using winkplat::test::classify_result;
using winkplat::test::redirect_outcome;
using winkplat::test::redirect_spec;

uint32_t get32be(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
           b[at + 3];
}

const char16_t kApp[] = u"\\device\\harddiskvolume3\\program files\\app\\app.exe";

class RedirectTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        winkplat::test::forget_redirects();
        set_param(u"EtwNotifyEvents", 0x41);
        enable_traces();
        load_ok();
        attached_peer();
        seed_internet_device(0, "192.168.7.10");
        seed_internet_device(1, "10.20.0.5");
        peer_->poke(1, cfe::kR1PeerState, {2, 0, 0, 0});
        start_engine();
        ASSERT_EQ(filtering(true), 0u);
        peer_->drain();
    }
    void TearDown() override {
        if (peer_)
            filtering(false);
        winkplat::test::forget_redirects();
        DriverTest::TearDown();
    }

    void seed_internet_device(int index, const char* ipv4, uint32_t split = 0) {
        seed_device(index, static_cast<uint8_t>(index), ipv4);
        peer_->poke(1, cfe::kR1Devices + cfe::kDeviceEntrySize * index + cfe::kDevFlagBytes,
                    {0x40});
        std::vector<uint8_t> w(4, 0);
        memcpy(w.data(), &split, 4);
        peer_->poke(1, cfe::kR1Devices + cfe::kDeviceEntrySize * index + cfe::kDevSplit, w);
    }
    static redirect_spec connect_to(const char* remote, UINT16 port = 443,
                                    const std::u16string& path = kApp) {
        redirect_spec s;
        s.remote = winkplat::test::ipv4(remote);
        s.remote_port = port;
        s.local_port = 50123;
        s.process_path = path;
        return s;
    }
    static std::string local_of(const redirect_outcome& o) {
        char text[64] = {};
        inet_ntop(o.local.family == 2 ? PF_INET : PF_INET6, o.local.bytes, text, sizeof text);
        return text;
    }
    // The redirect notifications (kind 4) in the message ring: process id and hash.
    std::vector<std::pair<uint32_t, uint32_t>> notifications() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (int i = 0; i < 200 && out.empty(); ++i) {
            for (auto& m : peer_->read_messages())
                if (m.size() >= 16 && m[0] == cfe::kMsgRedirect)
                    out.push_back({get32(m, 8), get32(m, 12)});
            if (out.empty())
                usleep(2000);
        }
        return out;
    }
    // Handles still held once the completing thread has let go of them (it releases them
    // just after the completion the test waits for).
    static size_t handles_left(UINT64 id) {
        size_t n = winkplat::test::redirect_state(id).open_handles;
        for (int i = 0; i < 1000 && n; ++i) {
            usleep(2000);
            n = winkplat::test::redirect_state(id).open_handles;
        }
        return n;
    }
    void command(int32_t device, uint32_t pid = 1234) {
        peer_->call("cmd " + std::to_string(device) + " 0 " + std::to_string(pid));
    }
    // A connection of the application from device 0's address.
    static winkplat::test::flow_spec app_flow(UINT16 lport, UINT16 rport, UINT8 protocol = 6,
                                              const std::u16string& path = kApp) {
        winkplat::test::flow_spec f;
        f.local = winkplat::test::ipv4("192.168.7.10");
        f.remote = winkplat::test::ipv4("93.184.216.34");
        f.local_port = lport;
        f.remote_port = rport;
        f.protocol = protocol;
        f.process_path = path;
        return f;
    }
    // Device 0 shaped, and the application's datagrams sent to device 1 by the peer.
    redirect_spec udp_on_device_one() {
        seed_shaping_slot(0);
        EXPECT_EQ(aperture_mode(0, 1, 100000, 100000), 0u);
        redirect_spec udp = connect_to("93.184.216.34", 3478);
        udp.protocol = 17;
        decided_connect(1, udp);
        return udp;
    }
    // A pended connect that the peer answers with a device.
    UINT64 decided_connect(int32_t device, const redirect_spec& s) {
        UINT64 id = winkplat::test::classify_redirect(s);
        EXPECT_TRUE(winkplat::test::redirect_state(id).pended);
        command(device, static_cast<uint32_t>(s.process_id));
        EXPECT_TRUE(winkplat::test::wait_redirect_completed(id));
        return id;
    }
};

TEST_F(RedirectTest, CalloutsAndFiltersOfTheFourLayers) {
    std::vector<std::u16string> names;
    for (auto& o : winkplat::test::wfp_objects("filter"))
        names.push_back(o.name);
    for (const char16_t* n :
         {u"CFE IpV4 Bind Redirection filter.", u"CFE IpV6 Bind Redirection filter.",
          u"CFE IpV4 Connect Redirection filter.", u"CFE IpV6 CONNECT Redirection filter."})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end());
    EXPECT_EQ(winkplat::test::wfp_filters_added_before_callout(), 0u);
}

TEST_F(RedirectTest, PendedConnectFollowsThePeersChoiceAndLaterConnectsGoThereAtOnce) {
    InterlockedExchange64(&DebugMessageMask,
                          DebugMessageMask | 0x200); // the request and its answer are traced
    classify_result first;
    const UINT64 id = winkplat::test::classify_redirect(connect_to("93.184.216.34"), &first);
    EXPECT_EQ(first.action, FWP_ACTION_BLOCK);
    EXPECT_TRUE(first.absorbed);
    auto n = notifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].first, 1234u);
    const std::u16string path(kApp);
    EXPECT_EQ(n[0].second, RedirectEntryHash(reinterpret_cast<const UCHAR*>(path.c_str()),
                                             static_cast<ULONG>((path.size() + 1) * 2)));

    command(1);
    ASSERT_TRUE(winkplat::test::wait_redirect_completed(id));
    std::vector<std::string> traced;
    for (auto& e : events_named("Redir Srv Notification"))
        traced.push_back(counted_text(e.field("Type")) + " " +
                         std::to_string(e.field("PID")->as_u32()) + " " +
                         std::to_string(e.field("Hash")->as_u32() == n[0].second));
    EXPECT_EQ(traced, (std::vector<std::string>{"Request 1234 1", "Response 1234 1"}));
    redirect_outcome o = winkplat::test::redirect_state(id);
    EXPECT_EQ(o.completions, 1);
    EXPECT_EQ(o.action, FWP_ACTION_PERMIT);
    EXPECT_TRUE(o.modified);
    EXPECT_EQ(local_of(o), "10.20.0.5");
    EXPECT_EQ(o.local_port, 50123);

    classify_result second;
    const UINT64 id2 = winkplat::test::classify_redirect(connect_to("151.101.1.1"), &second);
    EXPECT_EQ(second.action, FWP_ACTION_PERMIT);
    o = winkplat::test::redirect_state(id2);
    EXPECT_FALSE(o.pended);
    EXPECT_TRUE(o.modified);
    EXPECT_EQ(local_of(o), "10.20.0.5");
    EXPECT_EQ(handles_left(id2), 0u);
    EXPECT_TRUE(notifications().empty());
}

TEST_F(RedirectTest, NoRedirectionCommandCompletesUnredirectedAndSticks) {
    const UINT64 id = winkplat::test::classify_redirect(connect_to("93.184.216.34"));
    command(static_cast<int32_t>(0xDEAD0BAD));
    ASSERT_TRUE(winkplat::test::wait_redirect_completed(id));
    redirect_outcome o = winkplat::test::redirect_state(id);
    EXPECT_EQ(o.action, FWP_ACTION_PERMIT);
    EXPECT_FALSE(o.modified);
    const UINT64 id2 = winkplat::test::classify_redirect(connect_to("151.101.1.1"));
    o = winkplat::test::redirect_state(id2);
    EXPECT_FALSE(o.pended);
    EXPECT_FALSE(o.modified);
    EXPECT_EQ(o.action, FWP_ACTION_PERMIT);
}

TEST_F(RedirectTest, RequestsThatAreNeverRedirected) {
    struct Case {
        const char* what;
        redirect_spec shape;
    };
    redirect_spec tcp_bind = connect_to("0.0.0.0");
    tcp_bind.connect = false;
    tcp_bind.remote = winkplat::test::ipv4("0.0.0.0");
    redirect_spec udp_bind = tcp_bind;
    udp_bind.protocol = 17;
    udp_bind.local = winkplat::test::ipv4("192.168.7.10");
    redirect_spec reauth = connect_to("93.184.216.34");
    reauth.layer_flags = FWP_CONDITION_FLAG_IS_REAUTHORIZE;
    redirect_spec twice = connect_to("93.184.216.34");
    twice.earlier_redirects = 4;
    redirect_spec self = connect_to("93.184.216.34");
    self.redirected_by_self = true;
    const Case cases[] = {
        {"public resolver", connect_to("8.8.8.8")},
        {"lsass", connect_to("93.184.216.34", 443, u"\\device\\x\\windows\\system32\\lsass.exe")},
        {"excluded tunnel client",
         connect_to("93.184.216.34", 443, u"\\device\\x\\f5fpclientw.exe")},
        {"loopback", connect_to("127.0.0.1")},
        {"multicast", connect_to("239.1.2.3")},
        {"tcp bind", tcp_bind},
        {"udp bind to a given address", udp_bind},
        {"re-authorisation", reauth},
        {"redirected four times before", twice},
        {"redirected by this driver before", self},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const UINT64 id = winkplat::test::classify_redirect(c.shape);
        const redirect_outcome o = winkplat::test::redirect_state(id);
        EXPECT_FALSE(o.pended);
        EXPECT_FALSE(o.modified);
        EXPECT_NE(o.action, FWP_ACTION_BLOCK);
        EXPECT_EQ(o.open_handles, 0u);
    }
    EXPECT_TRUE(notifications().empty());
}

// The first pick of a split-mode application takes slot s & 15 of the candidates repeated
// over 16 slots and steps the seed (s -> 7s mod 101); it becomes the application's choice,
// so later connects go to the same device as the one it asked for, without a new pick.
TEST_F(RedirectTest, SplitModeKeepsItsFirstPick) {
    seed_internet_device(0, "192.168.7.10", 1);
    seed_internet_device(1, "10.20.0.5", 1);
    seed_internet_device(2, "172.20.3.4", 1);
    const char* addresses[] = {"192.168.7.10", "10.20.0.5", "172.20.3.4"};
    const UCHAR s = SelectionSeed;
    const std::string first = addresses[(s & 15) % 3];
    EXPECT_EQ(
        local_of(winkplat::test::redirect_state(decided_connect(-2, connect_to("93.184.216.34")))),
        first);
    const UCHAR stepped = static_cast<UCHAR>((s * 7) % 101);
    EXPECT_EQ(SelectionSeed, stepped);
    for (const char* remote : {"93.184.216.34", "151.101.1.1", "151.101.1.2"}) {
        SCOPED_TRACE(remote);
        EXPECT_EQ(local_of(winkplat::test::redirect_state(
                      winkplat::test::classify_redirect(connect_to(remote)))),
                  first);
    }
    EXPECT_EQ(SelectionSeed, stepped);
    const auto routes = events_named("Best Route Set");
    ASSERT_EQ(routes.size(), 4u);
    EXPECT_EQ(counted_text(routes[0].field("Reason")), " Random Selection");
    for (size_t i = 1; i < routes.size(); ++i)
        EXPECT_EQ(counted_text(routes[i].field("Reason")), " App Selected");
}

// A restricted application (the peer's choice -6) is rejected as such, its pended connect
// completes unredirected and its later flows get no context.
TEST_F(RedirectTest, RestrictedApplicationIsRejectedAndItsFlowsGetNoContext) {
    const UINT64 id = winkplat::test::classify_redirect(connect_to("93.184.216.34"));
    command(-6);
    ASSERT_TRUE(winkplat::test::wait_redirect_completed(id));
    const redirect_outcome o = winkplat::test::redirect_state(id);
    EXPECT_EQ(o.action, FWP_ACTION_PERMIT);
    EXPECT_FALSE(o.modified);
    const auto rejected = events_named("Reject Request");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(counted_text(rejected[0].field("Reason")), " Restricted App");
    const winkplat::test::flow_spec f = app_flow(50310, 443);
    const UINT64 flow = winkplat::test::establish_flow(f);
    EXPECT_EQ(winkplat::test::flow_context(flow, FWPS_LAYER_OUTBOUND_TRANSPORT_V4), 0u);
    winkplat::test::end_flow(flow);
}

TEST_F(RedirectTest, AConnectIntoADevicesLanStaysOnThatDevice) {
    const UINT64 id = decided_connect(1, connect_to("192.168.7.77"));
    EXPECT_EQ(local_of(winkplat::test::redirect_state(id)), "192.168.7.10");
}

// Found faults: a request the peer never answers would stay pended for good, and one
// whose notification could not be posted waits for an answer that cannot come.
TEST_F(RedirectTest, UnansweredRequestIsPermittedOnceAfterFiveSeconds) {
    winkplat::test::use_stepped_clock();
    const UINT64 id = winkplat::test::classify_redirect(connect_to("93.184.216.34"));
    ASSERT_TRUE(winkplat::test::redirect_state(id).pended);
    winkplat::test::advance_ms(3000);
    winkplat::test::drain();
    EXPECT_TRUE(winkplat::test::redirect_state(id).pended);
    winkplat::test::advance_ms(3000);
    ASSERT_TRUE(winkplat::test::wait_redirect_completed(id));
    const LONG applied = read_word(AppliedRedirectCommands);
    command(1); // the late answer completes nothing twice
    for (int i = 0; i < 2500 && read_word(AppliedRedirectCommands) == applied; ++i)
        usleep(2000);
    winkplat::test::advance_ms(2000);
    winkplat::test::drain();
    const redirect_outcome o = winkplat::test::redirect_state(id);
    EXPECT_EQ(o.completions, 1);
    EXPECT_EQ(o.action, FWP_ACTION_PERMIT);
    EXPECT_FALSE(o.modified);
    EXPECT_EQ(handles_left(id), 0u);
    winkplat::test::use_real_clock();
}

TEST_F(RedirectTest, RequestWhoseNotificationIsLostIsPermittedAtOnce) {
    winplat::test::fail_next("ExAllocatePool2:SMsg", static_cast<DWORD>(STATUS_NO_MEMORY));
    const UINT64 id = winkplat::test::classify_redirect(connect_to("93.184.216.34"));
    const redirect_outcome o = winkplat::test::redirect_state(id);
    EXPECT_FALSE(o.pended);
    EXPECT_EQ(o.completions, 1);
    EXPECT_EQ(o.action, FWP_ACTION_PERMIT);
    EXPECT_EQ(o.open_handles, 0u);
}

TEST_F(RedirectTest, StopFilteringPermitsEveryPendedRequest) {
    const UINT64 a = winkplat::test::classify_redirect(connect_to("93.184.216.34"));
    const UINT64 b = winkplat::test::classify_redirect(
        connect_to("93.184.216.34", 443, u"\\device\\x\\other.exe"));
    ASSERT_EQ(filtering(false), 0u);
    for (UINT64 id : {a, b}) {
        const redirect_outcome o = winkplat::test::redirect_state(id);
        EXPECT_EQ(o.completions, 1);
        EXPECT_EQ(o.action, FWP_ACTION_PERMIT);
        EXPECT_EQ(o.open_handles, 0u);
    }
}

// IPv6: the device's global address is the new source; a device without any IPv6 or
// IPv4 address gives no source, and the socket keeps what it asked for instead of
// being bound to ::ffff:0.0.0.0.
TEST_F(RedirectTest, Ipv6RedirectTakesTheDevicesSourceOrLeavesTheSocketAlone) {
    auto six = [&](int device, const char* primary) {
        std::vector<uint8_t> e(cfe::kDeviceEntrySize, 0);
        e[cfe::kDevIndex] = static_cast<uint8_t>(device);
        e[cfe::kDevFlags] = 1;
        e[cfe::kDevAperture] = static_cast<uint8_t>(device);
        e[cfe::kDevFlagBytes] = 0x40;
        if (primary)
            memcpy(&e[cfe::kDevIpv6Primary], winkplat::test::ipv6(primary).bytes, 16);
        peer_->poke(1, cfe::kR1Devices + cfe::kDeviceEntrySize * device, e);
    };
    six(0, "2001:db8:1::10");
    six(1, nullptr);
    redirect_spec s;
    s.remote = winkplat::test::ipv6("2606:2800:220:1::248");
    s.remote_port = 443;
    s.local_port = 50200;
    s.process_path = kApp;
    UINT64 id = decided_connect(0, s);
    redirect_outcome o = winkplat::test::redirect_state(id);
    EXPECT_TRUE(o.modified);
    EXPECT_EQ(local_of(o), "2001:db8:1::10");

    s.process_id = 777;
    s.process_path = u"\\device\\x\\second.exe";
    id = decided_connect(1, s);
    o = winkplat::test::redirect_state(id);
    EXPECT_EQ(o.action, FWP_ACTION_PERMIT);
    EXPECT_FALSE(o.modified);
    EXPECT_EQ(local_of(o), "::");
}

// Found fault: a request kept only the last bytes of a long path, so its entry's hash
// differed from the one the flow admission computes, and the flows of such an
// application never followed its choice.
TEST_F(RedirectTest, AFlowOfALongPathApplicationFollowsItsChoice) {
    std::u16string path = u"\\device\\harddiskvolume3\\";
    while (path.size() < 160)
        path += u"deep\\";
    path += u"app.exe";
    decided_connect(1, connect_to("93.184.216.34", 443, path));
    const winkplat::test::flow_spec f = app_flow(50300, 443, 6, path);
    const UINT64 flow = winkplat::test::establish_flow(f);
    const UINT64 v = winkplat::test::flow_context(flow, FWPS_LAYER_OUTBOUND_TRANSPORT_V4);
    ASSERT_NE(v, 0u);
    CfeFlowContext* c = find_context(v);
    const ULONG mode = c ? c->redirectMode : 99;
    const UCHAR device = c ? c->redirectDeviceId : 99;
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(device, 1);
    winkplat::test::end_flow(flow);
}

// A flow's packets count it in its application's entry (the entry outlives a stop while
// it is counted); the flow takes the application's traffic class.
TEST_F(RedirectTest, FlowsCountInTheirApplicationsEntryAndTakeItsClass) {
    decided_connect(1, connect_to("93.184.216.34", 443));
    const winkplat::test::flow_spec f = app_flow(50500, 443, 6);
    const UINT64 flow = winkplat::test::establish_flow(f);
    const UINT64 v = winkplat::test::flow_context(flow, FWPS_LAYER_OUTBOUND_TRANSPORT_V4);
    ASSERT_NE(v, 0u);
    CfeFlowContext* c = find_context(v);
    ASSERT_NE(c, nullptr);
    const ULONG pid = static_cast<ULONG>(c->processId);
    const ULONG len = c->processPathLength, hash = c->processKeyHash;
    const std::vector<UCHAR> pathCopy(c->processPath, c->processPath + len); // outlives the flow
    const UCHAR* path = pathCopy.data();
    EXPECT_EQ(GetEntryTrafficClass(pid, path, len, hash), 2048);
    SetEntryTrafficClass(pid, path, len, hash, 7);
    EXPECT_EQ(GetEntryTrafficClass(pid, path, len, hash), 7);
    EXPECT_EQ(GetEntryTrafficClass(pid, path, len, hash + 1), 2048); // another path hash
    EXPECT_EQ(GetEntrySavedDevice(pid, path, len, hash, 6), 0);      // the new flow's device
    EXPECT_EQ(SetEntrySavedDevice(pid, path, len, hash, 6, 3), 3);
    EXPECT_EQ(GetEntrySavedDevice(pid, path, len, hash, 6), 3);
    EXPECT_EQ(GetEntrySavedDevice(pid, path, len, hash, 17), 255);

    // The command thread lets go of the entry only after it completed the pended connect:
    // wait for that before counting.
    LONG uses = 0;
    for (int i = 0; i < 5000; ++i) {
        uses = AcquireEntryUse(pid, path, len, hash) - 1;
        EXPECT_EQ(ReleaseEntryUse(pid, path, len, hash), uses);
        if (uses == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(uses, 0) << "no use but the ones taken here";
    const auto out = ipv4_packet(f.local, f.remote, 50500, 443, std::vector<uint8_t>(10, 1));
    winkplat::test::classify_transport(flow, out);
    winkplat::test::classify_transport(flow, out); // not the first packet: counted once
    EXPECT_EQ(c->trafficClass, 7);
    EXPECT_EQ(AcquireEntryUse(pid, path, len, hash), uses + 2);
    EXPECT_EQ(ReleaseEntryUse(pid, path, len, hash), uses + 1);
    winkplat::test::end_flow(flow);
    winkplat::test::drain();
    EXPECT_EQ(AcquireEntryUse(pid, path, len, hash), uses + 1); // the ended flow let go
    EXPECT_EQ(ReleaseEntryUse(pid, path, len, hash), uses);
}

// A redirected connection whose application now belongs on another device is reset: the
// reset reaches the local stack as the remote end's answer (a reset sent out with the
// addresses swapped would never reach the socket), and the packet is consumed.
TEST_F(RedirectTest, ConnectionOnAnOutdatedDeviceIsResetLocally) {
    decided_connect(1, connect_to("93.184.216.34", 443));
    const winkplat::test::flow_spec f = app_flow(50600, 443, 6);
    const UINT64 flow = winkplat::test::establish_flow(f);
    const UINT64 v = winkplat::test::flow_context(flow, FWPS_LAYER_OUTBOUND_TRANSPORT_V4);
    ASSERT_NE(v, 0u);
    CfeFlowContext* c = find_context(v);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->redirectMode, 1u);
    auto out = ipv4_packet(f.local, f.remote, 50600, 443, std::vector<uint8_t>(10, 1));
    out[24] = 0x11; // sequence 0x11000001
    out[31] = 0x42; // acknowledgement 0x42
    winkplat::test::clear_delivered();
    winkplat::test::classify_transport(flow, out);
    winkplat::test::drain();
    EXPECT_TRUE(events_named("TCP MRat Change").empty()); // on its chosen device: no reset

    c->redirectDeviceId = 0; // the application's choice (device 1) is no longer the flow's
    winkplat::test::clear_delivered();
    const classify_result r = winkplat::test::classify_transport(flow, out);
    EXPECT_EQ(r.action, FWP_ACTION_BLOCK);
    EXPECT_TRUE(r.absorbed);
    winkplat::test::drain();
    const auto got = winkplat::test::delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].to_wire);
    const auto& b = got[0].bytes;
    ASSERT_EQ(b.size(), 40u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 12, b.begin() + 16),
              std::vector<uint8_t>(f.remote.bytes, f.remote.bytes + 4));
    // To the address the socket was bound to by its redirection (device 1's).
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 16, b.begin() + 20),
              (std::vector<uint8_t>{10, 20, 0, 5}));
    EXPECT_EQ((b[20] << 8) | b[21], 443);
    EXPECT_EQ((b[22] << 8) | b[23], 50600);
    EXPECT_EQ(get32be(b, 24), 0x42u);            // our acknowledgement is its sequence
    EXPECT_EQ(get32be(b, 28), 0x11000001u + 10); // it acknowledges what we sent
    EXPECT_EQ(b[33], 0x14);                      // RST and ACK
    EXPECT_EQ(ip_checksum(b.data(), 20), 0);
    // The TCP checksum over the pseudo-header comes out as zero too.
    std::vector<uint8_t> pseudo(b.begin() + 12, b.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 6, 0, 20});
    pseudo.insert(pseudo.end(), b.begin() + 20, b.end());
    EXPECT_EQ(ip_checksum(pseudo.data(), pseudo.size()), 0);
    auto ev = events_named("TCP MRat Change");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(counted_text(ev[0].field("Was")), "Successful");
    winkplat::test::end_flow(flow);
}

// An application on best path (-3) whose datagrams arrive on another device than the
// one noted for it: they are dropped. (Commands turn -3 into no redirection; the state
// is set here directly.)
TEST_F(RedirectTest, BestPathDatagramsFromAnotherDeviceAreDropped) {
    const redirect_spec udp = udp_on_device_one();
    auto set_udp = [&](LONG choice, UCHAR device) {
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&RedirectLock, &h);
        RedirectEntry* e = RedirectTable[udp.process_id];
        if (e) {
            e->proto[1].choice = choice;
            e->proto[1].savedDevice = device;
        }
        KeReleaseInStackQueuedSpinLock(&h);
        return e != nullptr;
    };
    const winkplat::test::flow_spec f = app_flow(50700, 3478, 17);
    const UINT64 flow = winkplat::test::establish_flow(f);
    ASSERT_NE(winkplat::test::flow_context(flow, FWPS_LAYER_INBOUND_TRANSPORT_V4), 0u);
    ASSERT_TRUE(set_udp(-3, 1)); // after the flow's start, which notes its own device
    winkplat::test::packet_options in;
    in.outbound = false;
    const auto bytes =
        ipv4_packet(f.remote, f.local, 3478, 50700, std::vector<uint8_t>(100, 7), 17);
    // Passed on, or queued and delivered later.
    auto reaches_the_stack = [&] {
        winkplat::test::clear_delivered();
        const classify_result r = winkplat::test::classify_transport(flow, bytes, in);
        winkplat::test::drain();
        return r.action == FWP_ACTION_PERMIT || !winkplat::test::delivered().empty();
    };
    EXPECT_FALSE(reaches_the_stack()); // arrived on device 0, the application's is 1
    ASSERT_TRUE(set_udp(-3, 0));
    EXPECT_TRUE(reaches_the_stack());
    ASSERT_TRUE(set_udp(-5, 1));
    EXPECT_TRUE(reaches_the_stack());
    winkplat::test::end_flow(flow);
}

TEST_F(RedirectTest, DatagramsOfARedirectedFlowLeaveFromTheChosenDevice) {
    const redirect_spec udp = udp_on_device_one();
    const winkplat::test::flow_spec f = app_flow(50400, 3478, 17);
    const UINT64 flow = winkplat::test::establish_flow(f);
    winkplat::test::clear_delivered();
    const auto bytes =
        ipv4_packet(f.local, f.remote, 50400, 3478, std::vector<uint8_t>(100, 7), 17);
    const classify_result r = winkplat::test::classify_transport(flow, bytes);
    EXPECT_EQ(r.action, FWP_ACTION_BLOCK);
    EXPECT_TRUE(r.absorbed);
    winkplat::test::drain();
    const auto wire = winkplat::test::delivered();
    ASSERT_EQ(wire.size(), 1u);
    ASSERT_GE(wire[0].bytes.size(), 20u);
    EXPECT_EQ(std::vector<uint8_t>(wire[0].bytes.begin() + 12, wire[0].bytes.begin() + 16),
              (std::vector<uint8_t>{10, 20, 0, 5}));
    EXPECT_EQ(ip_checksum(wire[0].bytes.data(), 20), 0);
    const auto ev = events_named("UDP MRat Change");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].field("PID")->as_u64(), udp.process_id);
    EXPECT_EQ(ev[0].field("From")->data, std::vector<uint8_t>{0});
    EXPECT_EQ(ev[0].field("To")->data, std::vector<uint8_t>{1});
    EXPECT_EQ(counted_text(ev[0].field("Was")), "Successful");
    winkplat::test::end_flow(flow);
}

// A connection that existed before the peer moved its application: its datagrams leave
// from the device the peer named (flag 1), which becomes the flow's redirect device.
TEST_F(RedirectTest, DatagramsOfAnApplicationThePeerMovedLeaveFromItsNewDevice) {
    seed_shaping_slot(0);
    ASSERT_EQ(aperture_mode(0, 1, 100000, 100000), 0u);
    const winkplat::test::flow_spec f = app_flow(50410, 3478, 17);
    const UINT64 flow = winkplat::test::establish_flow(f);
    CfeFlowContext* c = context_of(flow);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->redirectMode, 0u);
    redirect_spec udp = connect_to("93.184.216.34", 3478);
    udp.protocol = 17;
    const UINT64 id = winkplat::test::classify_redirect(udp);
    ASSERT_TRUE(winkplat::test::redirect_state(id).pended);
    peer_->call("cmd 1 1 1234");
    ASSERT_TRUE(winkplat::test::wait_redirect_completed(id));
    winkplat::test::clear_delivered();
    const auto bytes =
        ipv4_packet(f.local, f.remote, 50410, 3478, std::vector<uint8_t>(100, 7), 17);
    winkplat::test::classify_transport(flow, bytes);
    winkplat::test::drain();
    const auto wire = winkplat::test::delivered();
    ASSERT_EQ(wire.size(), 1u);
    ASSERT_GE(wire[0].bytes.size(), 20u);
    EXPECT_EQ(std::vector<uint8_t>(wire[0].bytes.begin() + 12, wire[0].bytes.begin() + 16),
              (std::vector<uint8_t>{10, 20, 0, 5}));
    EXPECT_EQ(ip_checksum(wire[0].bytes.data(), 20), 0);
    EXPECT_EQ(c->redirectDeviceId, 1);
    winkplat::test::end_flow(flow);
}

// Segments that arrive for a connection whose application now belongs on another device
// are not read for names.
TEST_F(RedirectTest, InboundSegmentsOfAMovedApplicationAreNotReadForNames) {
    auto& captures = Captures::get();
    const winkplat::test::flow_spec f = app_flow(50420, 443);
    const UINT64 flow = winkplat::test::establish_flow(f);
    CfeFlowContext* c = context_of(flow);
    ASSERT_NE(c, nullptr);
    decided_connect(1, connect_to("151.101.1.1"));
    winkplat::test::packet_options in;
    in.outbound = false;
    winkplat::test::classify_transport(
        flow, ipv4_packet(f.remote, f.local, 443, 50420, captures.bytes["server-hello"]), in);
    winkplat::test::drain();
    EXPECT_EQ(c->hostNameLength, 0u);
    winkplat::test::end_flow(flow);
}

// The peer's answer comes while a VPN holds redirection: the redirection itself fails,
// and the failure event names what was asked (a device, or the split list).
TEST_F(RedirectTest, AnswerWhileAVpnIsConnectedFailsTheRedirection) {
    redirect_spec other = connect_to("93.184.216.34");
    other.process_id = 1235;
    const UINT64 a = winkplat::test::classify_redirect(connect_to("93.184.216.34"));
    const UINT64 b = winkplat::test::classify_redirect(other);
    ASSERT_TRUE(winkplat::test::redirect_state(a).pended);
    ASSERT_TRUE(winkplat::test::redirect_state(b).pended);
    peer_->poke(1, cfe::kR1AgentFlags, {0, 0x20, 0, 0}); // a Palo Alto VPN is connected
    command(1);
    command(-2, 1235);
    ASSERT_TRUE(winkplat::test::wait_redirect_completed(a));
    ASSERT_TRUE(winkplat::test::wait_redirect_completed(b));
    EXPECT_FALSE(winkplat::test::redirect_state(a).modified);
    EXPECT_FALSE(winkplat::test::redirect_state(b).modified);
    const auto device = events_named("Redirection Failed");
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device[0].field("DeviceId")->as_i32(), 1);
    EXPECT_EQ(counted_text(device[0].field("Reason")), " VPN/Virtual Connected");
    const auto split = events_named("Redirection Failed Split Requested");
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(split[0].field("DeviceId")->as_i32(), -2);
    EXPECT_EQ(counted_text(split[0].field("Reason")), " VPN/Virtual Connected");
    // A connect while the VPN holds redirection is left alone and says so.
    classify_result r;
    winkplat::test::classify_redirect(connect_to("93.184.216.34"), &r);
    EXPECT_EQ(r.action, FWP_ACTION_NONE);
    const auto state = events_named("Set Bind Redirection State");
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(counted_text(state.back().field("is ")), " Disabled-VPN");
    EXPECT_EQ(state.back().field("RedirType")->as_u32(), 8u);
}

// An application whose recorded device no longer names one: its flows keep the override
// without a device, and the peer is asked again.
TEST_F(RedirectTest, FlowOfAnApplicationWhoseDeviceIsGoneAsksThePeerAgain) {
    decided_connect(1, connect_to("93.184.216.34"));
    ULONG hash = 0;
    {
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&RedirectLock, &h);
        RedirectEntry* e = RedirectTable[1234];
        if (e) {
            e->proto[0].choice = 20;
            hash = e->hash;
        }
        KeReleaseInStackQueuedSpinLock(&h);
    }
    ASSERT_NE(hash, 0u);
    ASSERT_EQ(notifications().size(), 1u); // the pended connect's, read before the flow's
    const UINT64 flow = winkplat::test::establish_flow(app_flow(50800, 443));
    CfeFlowContext* c = context_of(flow);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->processOverride, 1);
    EXPECT_EQ(c->overrideDevice, 255);
    EXPECT_EQ(c->redirectMode, 0u);
    EXPECT_EQ(notifications(), (std::vector<std::pair<uint32_t, uint32_t>>{{1234u, hash}}));
    winkplat::test::end_flow(flow);
}

// A tunnel client's entry is marked never to be redirected once one of its flows is seen.
TEST_F(RedirectTest, TunnelClientFlowsMarkTheirApplicationNeverRedirected) {
    const std::u16string tunnel = u"\\device\\harddiskvolume3\\vpn\\mytunnel.exe";
    classify_result r;
    winkplat::test::classify_redirect(connect_to("93.184.216.34", 443, tunnel), &r);
    EXPECT_EQ(r.action, FWP_ACTION_PERMIT);
    const UINT64 flow = winkplat::test::establish_flow(app_flow(50900, 443, 6, tunnel));
    CfeFlowContext* c = context_of(flow);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->isTunnel, 1);
    for (UCHAR protocol : {6, 17}) {
        LONG choice = 0, mode = 0;
        ASSERT_TRUE(GetProcessRedirectChoice(1234, c->processPath, c->processPathLength,
                                             c->processKeyHash, protocol, &choice, &mode));
        EXPECT_EQ(choice, -5);
    }
    winkplat::test::end_flow(flow);
}

// No device is left to choose: the redirection fails for want of connections.
TEST_F(RedirectTest, NoCandidateFailsTheRedirection) {
    peer_->poke(1, cfe::kR1Devices + cfe::kDevFlags, {0x10});                         // unsupported
    peer_->poke(1, cfe::kR1Devices + cfe::kDeviceEntrySize + cfe::kDevFlags, {0x02}); // not usable
    seed_device(2, 2, "172.20.3.4", 0, 0); // filled, no flag at all
    const UINT64 id = decided_connect(1, connect_to("93.184.216.34"));
    EXPECT_FALSE(winkplat::test::redirect_state(id).modified);
    const auto ev = events_named("Redirection Failed");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(counted_text(ev[0].field("Reason")), " Insufficient Connections");
    std::vector<std::string> excluded;
    for (auto& e : events_named("Device Excluded"))
        excluded.push_back(counted_text(e.field("Reason")));
    EXPECT_EQ(excluded,
              (std::vector<std::string>{"Unsupported", " Disconnected", " Disconnected"}));
}

TEST_F(RedirectTest, HostileCommandsChangeNothing) {
    const UINT64 id = winkplat::test::classify_redirect(connect_to("93.184.216.34"));
    command(1, 0x30000); // no such slot
    command(1, 4321);    // no entry
    command(99);         // not a device: no redirection
    ASSERT_TRUE(winkplat::test::wait_redirect_completed(id));
    const redirect_outcome o = winkplat::test::redirect_state(id);
    EXPECT_EQ(o.completions, 1);
    EXPECT_FALSE(o.modified);
}

} // namespace
} // namespace flowtest
