#include "bandwarden/logger.h"
#include "bandwarden/settings.h"
#include "bandwarden/win_icmp.h"

#include "bw_test_util.h"
#include "support/netns_chain.h"

#include <ext_clock.h>
#include <gtest/gtest.h>
#include <icmpapi.h>
#include <iphlpapi.h>

#include <arpa/inet.h>
#include <map>
#include <memory>
#include <net/if.h>

namespace {

DWORD v4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

sockaddr_in sock4(const char* text) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = v4(text);
    return s;
}

std::string route_to(const char* dest) {
    FILE* f = popen((std::string("ip route show ") + dest + " 2>/dev/null").c_str(), "r");
    std::string out;
    char buf[256];
    while (f && fgets(buf, sizeof buf, f))
        out += buf;
    if (f)
        pclose(f);
    return out;
}

class Probe : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!bwtest::enter_own_netns())
            return;
        chain = std::make_unique<bwtest::netns_chain>(
            std::vector<bwtest::chain_link>{{"10.0.1.2", "10.0.1.1", 24},
                                            {"192.168.2.1", "192.168.2.2", 24},
                                            {"198.51.100.1", "198.51.100.2", 24},
                                            {"203.0.113.1", "203.0.113.2", 24}},
            "192.0.2.1");
    }
    static void TearDownTestSuite() { chain.reset(); }

    void SetUp() override {
        if (!chain || !chain->ok())
            GTEST_SKIP() << "needs root and network namespaces";
        if (!g_pLogger)
            start_logger("aperture");
        bwtest::enable_log_capture();
        winplat::ext_test::trace_clear();
        winplat::icmp_test::set_script(nullptr);
        if_index = if_nametoindex(bwtest::netns_chain::device());
    }
    void TearDown() override { winplat::icmp_test::set_script(nullptr); }

    // A probe aimed at the address over the test's device.
    std::unique_ptr<CWinICMP> aimed_at(const char* target) {
        auto p = std::make_unique<CWinICMP>();
        sockaddr_in t = sock4(target);
        EXPECT_TRUE(
            p->SetTargetInterface(static_cast<LONG>(if_index), 6, &t, nullptr, nullptr, false));
        return p;
    }

    static std::unique_ptr<bwtest::netns_chain> chain;
    DWORD if_index = 0;
};
std::unique_ptr<bwtest::netns_chain> Probe::chain;

TEST_F(Probe, TracesTheNamespaceRouteThroughAHostRoute) {
    auto p = aimed_at("192.0.2.1");
    // The host route exists during the trace only.
    std::string during;
    winplat::icmp_test::set_script(
        [&](IPAddr, UCHAR ttl) -> std::optional<winplat::icmp_test::scripted_reply> {
            if (ttl == 1)
                during = route_to("192.0.2.1");
            return std::nullopt;
        });
    EXPECT_EQ(p->TraceAllIPRouters(0.1, 0.1, true), 0);
    EXPECT_NE(during.find("via 10.0.1.1 dev h0"), std::string::npos) << during;
    EXPECT_EQ(route_to("192.0.2.1"), "");
    EXPECT_FALSE(p->m_HostRouteSet);
    struct hop_case {
        DWORD ttl;
        const char* text;
        bool is_public;
        DWORD ordinal;
    } hops[] = {{1, "10.0.1.1", false, 0},
                {2, "192.168.2.2", false, 0},
                {3, "198.51.100.2", true, 1},
                {4, "192.0.2.1", true, 2}};
    DWORD sum = 0;
    for (const auto& h : hops) {
        const HopRecord& r = p->m_Hops[h.ttl];
        EXPECT_FALSE(r.NoReply) << h.ttl;
        EXPECT_EQ(r.Text, h.text) << h.ttl;
        EXPECT_EQ(r.IsPublic, h.is_public) << h.ttl;
        EXPECT_EQ(r.PublicOrdinal, h.ordinal) << h.ttl;
        EXPECT_EQ(r.Samples.size(), 1u);
        sum += r.LastRTT;
    }
    EXPECT_TRUE(p->m_Hops[4].IsTarget);
    EXPECT_EQ(p->m_HopsToTarget, 4u);
    EXPECT_EQ(p->m_HopCount, 4u);
    EXPECT_EQ(p->m_PrivateRouterCount, 2u);
    EXPECT_EQ(p->m_PublicRouterCount, 2u);
    EXPECT_EQ(p->m_LastTotalRTT, sum);
    EXPECT_EQ(p->m_ProbeCount, 1u);
    // Two public routers counted: the margin follows the four counted hops.
    EXPECT_EQ(p->m_CongestionThresholdMS, 11u);
    EXPECT_TRUE(bwtest::has_message_containing("TraceAllIPRouters(0.100000 mbps) - end tracert"));
}

TEST_F(Probe, ASilentHopIsPassedOver) {
    // Router 2 sends no time-exceeded errors back towards the test.
    // (This kernel has no drop action: the errors go to a class whose queue holds nothing.)
    ASSERT_TRUE(chain->in(2, "tc qdisc add dev r2u root handle 1: htb default 10"));
    ASSERT_TRUE(chain->in(2, "tc class add dev r2u parent 1: classid 1:10 htb rate 1000mbit"));
    ASSERT_TRUE(
        chain->in(2, "tc class add dev r2u parent 1: classid 1:20 htb rate 8bit ceil 8bit"));
    ASSERT_TRUE(chain->in(2, "tc qdisc add dev r2u parent 1:20 handle 20: pfifo limit 0"));
    ASSERT_TRUE(chain->in(2, "tc filter add dev r2u parent 1: protocol ip prio 1 u32 match ip "
                             "protocol 1 0xff match ip src 192.168.2.2/32 match u8 11 0xff at 20 "
                             "classid 1:20"));
    auto p = aimed_at("192.0.2.1");
    EXPECT_EQ(p->TraceAllIPRouters(0.1, 0.1, true), 0);
    chain->in(2, "tc qdisc del dev r2u root");
    EXPECT_FALSE(p->m_Hops[1].NoReply);
    EXPECT_TRUE(p->m_Hops[2].NoReply);
    EXPECT_EQ(p->m_Hops[2].Text, ""); // no reply at all: the text stays
    EXPECT_FALSE(p->m_Hops[3].NoReply);
    EXPECT_EQ(p->m_HopsToTarget, 4u);
    EXPECT_EQ(p->m_PrivateRouterCount, 1u);
}

TEST_F(Probe, AnInterfaceWithoutADefaultRouteTracesWithoutAHostRoute) {
    auto p = std::make_unique<CWinICMP>();
    sockaddr_in t = sock4("192.0.2.1");
    ASSERT_TRUE(p->SetTargetInterface(static_cast<LONG>(if_nametoindex("lo")), 24, &t, nullptr,
                                      nullptr, false));
    testing::internal::CaptureStdout();
    p->TraceAllIPRouters(0.1, 0.1, true);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("GetIPv4DefaultGateway() failed!"), std::string::npos);
    EXPECT_FALSE(p->m_HostRouteSet);
    // A route table that cannot be read fails alike, with its error line.
    winplat::test::fail_next("GetIpForwardTable", ERROR_NOT_SUPPORTED);
    p->TraceAllIPRouters(0.1, 0.1, true);
    EXPECT_TRUE(
        bwtest::has_message("<ERROR>:GetIPv4DefaultGateway: GetIpForwardTable() Failed 50"));
}

TEST_F(Probe, ARefusedHostRouteLeavesTheEchoesToTheSystemRoute) {
    auto p = aimed_at("192.0.2.1");
    winplat::test::fail_next("CreateIpForwardEntry", ERROR_ACCESS_DENIED, 100);
    EXPECT_EQ(p->TraceAllIPRouters(0.1, 0.1, true), 0);
    winplat::test::clear_failures();
    EXPECT_FALSE(p->m_HostRouteSet);
    EXPECT_EQ(p->m_HopsToTarget, 4u);
    EXPECT_TRUE(bwtest::has_message("<ERROR>:CreateIpForwardEntry failed! 5 [ERROR_ACCESS_DENIED] "
                                    "[IfIndex=" +
                                    std::to_string(if_index) + "]"));
}

TEST_F(Probe, AFailedRouteDeletionIsRetriedUntilTheRouteIsGone) {
    auto p = aimed_at("192.0.2.1");
    winplat::test::fail_next("DeleteIpForwardEntry", ERROR_ACCESS_DENIED);
    p->TraceAllIPRouters(0.1, 0.1, true);
    EXPECT_TRUE(p->m_HostRouteSet);
    EXPECT_NE(route_to("192.0.2.1"), "");
    EXPECT_TRUE(bwtest::has_message("<ERROR>:DeleteIpForwardEntry failed! 5"));
    p->RemoveHostRoute();
    EXPECT_FALSE(p->m_HostRouteSet);
    EXPECT_EQ(route_to("192.0.2.1"), "");
}

// Scripted replies over three private hops: the margin stays 8.
using hop_rtts = std::map<UCHAR, ULONG>;
void script_route(const hop_rtts* rtts, const char* const* addrs, UCHAR target_ttl) {
    winplat::icmp_test::set_script(
        [=](IPAddr, UCHAR ttl) -> std::optional<winplat::icmp_test::scripted_reply> {
            winplat::icmp_test::scripted_reply r;
            auto it = rtts->find(ttl);
            r.rtt_ms = it == rtts->end() ? 1 : it->second;
            r.address = v4(addrs[ttl > target_ttl ? target_ttl - 1 : ttl - 1]);
            r.status = ttl >= target_ttl ? IP_SUCCESS : IP_TTL_EXPIRED_TRANSIT;
            return r;
        });
}

TEST_F(Probe, CongestionIsEnteredAndLeftByRunsOfSamples) {
    static const char* const addrs[] = {"10.7.0.1", "10.7.0.2", "10.7.0.3"};
    hop_rtts rtts;
    script_route(&rtts, addrs, 3);
    auto p = aimed_at("10.7.0.3");
    auto trace = [&](ULONG total) {
        rtts = {{1, 10}, {2, 10}, {3, total - 20}};
        return p->TraceAllIPRouters(50.0, 60.0, true);
    };
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(trace(40), 0);
    EXPECT_EQ(p->m_CongestionThresholdMS, 8u);
    EXPECT_EQ(p->m_MinTotalRTT, 40u);
    struct step {
        ULONG sample;
        uint64_t pause_ms;
        int change;
        bool congested;
    } steps[] = {
        {49, 0, 0, false},    {49, 0, 0, false}, {49, 0, 1, true},  // three in a row enter
        {40, 0, 0, true},     {40, 0, 0, true},  {40, 0, 1, false}, // three clear leave
        {60, 5000, 1, true},                                        // gap and twice the margin
        {40, 0, 1, false},                                          // the spike leaves at once
        {50, 5000, 0, false},                                       // a gap below: run of 1
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.sample);
        winplat::clock_test::advance(s.pause_ms);
        EXPECT_EQ(trace(s.sample), s.change);
        EXPECT_EQ(p->IsCongested(), s.congested);
    }
    EXPECT_EQ(p->m_CongestedRun, 1u);
    EXPECT_EQ(p->GetCongestionEvents(), 2u);
    // The histogram counts by the lower rate: 50.0 and 60.0 give entry 49.
    EXPECT_EQ(p->m_CongestionArray[49].Congested + p->m_CongestionArray[49].Clear, 9u);
    EXPECT_EQ(p->GetMaxCongestedMbps(), 50);
}

TEST_F(Probe, ARepeatedRouterCollapsesTheRoute) {
    // The router of TTL 2 answers again at TTL 3.
    static const char* const addrs[] = {"10.8.0.1", "10.8.0.2", "10.8.0.2",
                                        "10.8.0.3", "10.8.0.4", "10.8.0.5"};
    hop_rtts rtts{{1, 2}, {2, 3}, {3, 2}};
    script_route(&rtts, addrs, 6);
    auto p = aimed_at("10.8.0.5");
    EXPECT_EQ(p->TraceAllIPRouters(0.1, 0.1, true), 0);
    EXPECT_EQ(p->m_HopCount, 2u);
    EXPECT_TRUE(p->m_RouteKnown);
    for (DWORD h = 3; h <= 30; ++h)
        EXPECT_TRUE(p->m_Hops[h].NoReply) << h;
    EXPECT_EQ(p->m_LastTotalRTT, 5u);
    EXPECT_EQ(p->m_MinTotalRTT, 5u);
    EXPECT_EQ(p->m_CongestionThresholdMS, 5u); // 2 hops x 2.67, rounded
    // The next trace stops at the known length.
    unsigned long before = winplat::icmp_test::echoes_sent();
    p->TraceAllIPRouters(0.1, 0.1, true);
    EXPECT_EQ(winplat::icmp_test::echoes_sent() - before, 2u);
    EXPECT_EQ(p->m_StopHop, 3u);
}

TEST_F(Probe, StatusesNameTheHop) {
    struct status_case {
        ULONG status;
        const char* text;
    } cases[] = {{IP_DEST_HOST_UNREACHABLE, "IP_DEST_HOST_UNREACHABLE"},
                 {IP_BAD_ROUTE, "IP_BAD_ROUTE"},
                 {11050, "IP ERROR: 11050"}};
    for (const auto& c : cases) {
        winplat::icmp_test::set_script(
            [&](IPAddr, UCHAR) -> std::optional<winplat::icmp_test::scripted_reply> {
                winplat::icmp_test::scripted_reply r;
                r.status = c.status;
                return r;
            });
        auto p = aimed_at("10.9.0.1");
        EXPECT_EQ(p->AddIP4Router(1), static_cast<int>(c.status));
        EXPECT_EQ(p->m_Hops[1].Text, c.text);
        EXPECT_TRUE(p->m_Hops[1].NoReply);
    }
    auto p = aimed_at("10.9.0.1");
    EXPECT_EQ(p->AddIP4Router(31), -1);
}

TEST(ProbeSetUp, ARefusedRequestBufferLeavesTheProbeClosedUntilItsNextReset) {
    if (geteuid() != 0)
        GTEST_SKIP() << "raw ICMP sockets need root";
    testing::internal::CaptureStdout();
    winplat::test::fail_next("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY);
    CWinICMP p;
    std::string out = testing::internal::GetCapturedStdout();
    winplat::test::clear_failures();
    EXPECT_NE(out.find("\tUnable malloc(64)\n"), std::string::npos) << out;
    EXPECT_EQ(p.m_hIcmp, INVALID_HANDLE_VALUE);
    sockaddr_in t = sock4("10.9.0.9");
    EXPECT_TRUE(p.SetTargetInterface(1, 6, &t, nullptr, nullptr, false));
    EXPECT_EQ(p.TraceAllIPRouters(1.0, 1.0, true), -1);
    p.FactoryReset();
    EXPECT_NE(p.m_hIcmp, INVALID_HANDLE_VALUE);
}

TEST(ProbeAddresses, PrivateRangesAndHistogramSize) {
    // 172.16/12 is private, its neighbours are public; 100.64/10 counts as public.
    struct addr_case {
        const char* addr;
        bool is_public;
    } cases[] = {{"172.31.255.254", false}, {"172.32.0.1", true},   {"100.64.0.1", true},
                 {"10.1.2.3", false},       {"192.168.0.1", false}, {"192.169.0.1", true}};
    if (geteuid() != 0)
        GTEST_SKIP() << "raw ICMP sockets need root";
    for (const auto& c : cases) {
        winplat::icmp_test::set_script(
            [&](IPAddr, UCHAR) -> std::optional<winplat::icmp_test::scripted_reply> {
                winplat::icmp_test::scripted_reply r;
                r.status = IP_TTL_EXPIRED_TRANSIT;
                r.address = v4(c.addr);
                return r;
            });
        CWinICMP p;
        sockaddr_in t = sock4("10.9.0.9");
        p.SetTargetInterface(1, 6, &t, nullptr, nullptr, false);
        p.AddIP4Router(1);
        EXPECT_EQ(p.m_Hops[1].IsPublic, c.is_public) << c.addr;
    }
    winplat::icmp_test::set_script(nullptr);
    ULONGLONG saved = gDefaultDLBW;
    gDefaultDLBW = 100000000;
    CWinICMP small;
    EXPECT_EQ(small.m_CongestionArraySize, 100u);
    gDefaultDLBW = saved;
}

} // namespace
