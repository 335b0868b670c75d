#include "bandwarden/icmp_targets.h"
#include "bandwarden/logger.h"
#include "bandwarden/monitor.h"
#include "bandwarden/utils.h"

#include "bw_test_util.h"
#include "support/netns_chain.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

class IcmpTargets : public ::testing::Test {
protected:
    IspCtx ctx;

    void SetUp() override {
        // Resolving stays inside the test's own namespace, which has no network.
        if (!bwtest::enter_own_netns())
            GTEST_SKIP() << "needs root and network namespaces";
        if (!g_pLogger)
            start_logger("aperture");
        bwtest::enable_log_capture();
        winplat::ext_test::trace_clear();
        for (int i = 0; i < 3; ++i)
            saved[i] = g_ProbeHosts[i];
        g_ProbeHosts[0] = "192.0.2.10";
        g_ProbeHosts[1] = "192.0.2.11";
        g_ProbeHosts[2] = "192.0.2.12";
        ctx.Reset(0, true);
        ctx.p.GatewayID = 2;
        ctx.p.TargetIfIndex = 1;
        ctx.p.IfType = 6;
        g_VPNFound = false;
        g_VPNDnsServers.clear();
        g_VPNGateways.clear();
    }
    void TearDown() override {
        for (int i = 0; i < 3; ++i)
            g_ProbeHosts[i] = saved[i];
        g_VPNFound = false;
        g_VPNDnsServers.clear();
        g_VPNGateways.clear();
    }
    static std::string text4(DWORD a) {
        char b[INET_ADDRSTRLEN];
        in_addr in{a};
        inet_ntop(AF_INET, &in, b, sizeof b);
        return b;
    }
    std::string saved[3];
};

TEST_F(IcmpTargets, PublicHostsRotate) {
    gInternetHostRotation = 4;
    EXPECT_EQ(SetICMPTargetForInternet(&ctx), S_OK);
    EXPECT_EQ(text4(ctx.WinICMP.m_TargetIPv4), "192.0.2.11");
    EXPECT_EQ(gInternetHostRotation, 5u);
    EXPECT_TRUE(ctx.p.IcmpTargetSet);
    ctx.WinICMP.FactoryReset();
    EXPECT_EQ(SetICMPTargetForInternet(&ctx), S_OK);
    EXPECT_EQ(text4(ctx.WinICMP.m_TargetIPv4), "192.0.2.12");
    // A resolved target stays until the probe's next reset.
    EXPECT_EQ(SetICMPTargetForInternet(&ctx), S_OK);
    EXPECT_EQ(text4(ctx.WinICMP.m_TargetIPv4), "192.0.2.12");
}

TEST_F(IcmpTargets, ThreeFailedHostsAreReported) {
    g_ProbeHosts[0] = g_ProbeHosts[1] = g_ProbeHosts[2] = "";
    gInternetHostRotation = 0;
    EXPECT_EQ(SetICMPTargetForInternet(&ctx), static_cast<HRESULT>(0x800717E6));
    EXPECT_FALSE(ctx.p.IcmpTargetSet);
    EXPECT_EQ(gInternetHostRotation, 1u);
    EXPECT_TRUE(
        bwtest::has_message_containing("SetICMPTargetForInternet: WinICMP.SetTargetInterface("));
}

TEST_F(IcmpTargets, WithAVpnTheDnsServerOrTheInternetHost) {
    g_VPNFound = true;
    VPNAddressEntry dns;
    dns.IPv6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::53", &dns.IPv6.sin6_addr);
    g_VPNDnsServers[1] = dns;
    g_VPNGateways[7] = VPNAddressEntry{}; // not a VPN's
    EXPECT_EQ(SetICMPTargetForISP(&ctx, false), S_OK);
    EXPECT_TRUE(ctx.WinICMP.m_TargetIPv6Valid);
    EXPECT_FALSE(ctx.WinICMP.IsTargetingVPNGateway);
    EXPECT_FALSE(ctx.WinICMP.IsTargetingRegularInternet);
    EXPECT_FALSE(ctx.p.IcmpTargetRenew);
    EXPECT_TRUE(bwtest::has_message_containing("SetICMPTargetForGATEWAY() [g_VPNFound=1]"));
    // An empty DNS entry fails and the internet host is taken.
    ctx.WinICMP.FactoryReset();
    g_VPNDnsServers[1] = VPNAddressEntry{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(SetICMPTargetForISP(&ctx, false), S_OK);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("CWinICMP::SetTargetInterface((nil), (nil)) failed"), std::string::npos)
        << out;
    EXPECT_TRUE(ctx.WinICMP.IsTargetingRegularInternet);
    // A VPN's gateway wins and marks the link for renewal.
    ctx.WinICMP.FactoryReset();
    VPNAddressEntry gw;
    gw.IsVPN = 1;
    gw.IPv4.sin_family = AF_INET;
    inet_pton(AF_INET, "10.8.0.1", &gw.IPv4.sin_addr);
    g_VPNGateways[9] = gw;
    EXPECT_EQ(SetICMPTargetForISP(&ctx, false), S_OK);
    EXPECT_EQ(text4(ctx.WinICMP.m_TargetIPv4), "10.8.0.1");
    EXPECT_TRUE(ctx.WinICMP.IsTargetingVPNGateway);
    EXPECT_TRUE(ctx.p.IcmpTargetRenew);
}

} // namespace
