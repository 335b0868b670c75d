#include "bandwarden/adapters.h"
#include "bandwarden/icmp_targets.h"
#include "bandwarden/logger.h"
#include "bandwarden/monitor.h"
#include "bandwarden/utils.h"

#include "bw_test_util.h"
#include "support/netns_chain.h"

#include <gtest/gtest.h>
#include <netlistmgr.h>
#include <winplat_seh.h>

#include <net/if.h>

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
    // A resolved target stays until the probe's next reset; an interface without an IPv6
    // address leaves the probe without an IPv6 source.
    ctx.p.TargetIfIndex = 999;
    EXPECT_EQ(SetICMPTargetForInternet(&ctx), S_OK);
    EXPECT_EQ(text4(ctx.WinICMP.m_TargetIPv4), "192.0.2.12");
    EXPECT_TRUE(bwtest::has_message(
        "<WARN>:CWinICMP::SetTargetInterface(192.0.2.10) - GetIpv6Address(999,...) failed!"));
}

TEST_F(IcmpTargets, ThreeFailedHostsAreReported) {
    g_ProbeHosts[0] = g_ProbeHosts[1] = g_ProbeHosts[2] = "";
    gInternetHostRotation = 0;
    EXPECT_EQ(SetICMPTargetForInternet(&ctx), static_cast<HRESULT>(0x800717E6));
    EXPECT_FALSE(ctx.p.IcmpTargetSet);
    EXPECT_EQ(gInternetHostRotation, 1u);
    EXPECT_TRUE(bwtest::has_message(
        "<ERROR>:CWinICMP::SetTargetHost() - ResolveAddress(,...) failed! m_targetIF=1"));
    EXPECT_TRUE(bwtest::has_message("<ERROR>:[G 2][idx=0] SetICMPTargetForInternet: "
                                    "WinICMP.SetTargetInterface(1, 6, ) failed! g_VPNFound=0"));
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

// The Network List Manager pass over scripted networks whose connections name real adapters
// of the test's namespace.
TEST_F(IcmpTargets, NetworkListMarksTheLinksOfConnectedNetworks) {
    ASSERT_TRUE(bwtest::sh("ip link add nl1 type veth peer name nl1p"));
    const DWORD veth = if_nametoindex("nl1");
    auto guid_of = [](DWORD index) {
        std::u16string text;
        EXPECT_EQ(GetGUIDStrForIfIndex(index, text), 0u);
        GUID g{};
        EXPECT_EQ(CLSIDFromString(text.c_str(), &g), S_OK);
        return g;
    };
    const GUID lo = guid_of(1), nl1 = guid_of(veth);
    const GUID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    for (DWORD i = 0; i < IspCtxsCount; ++i)
        pIspCtxs[i].Reset(i, true);
    pIspCtxs[3].p.TargetIfIndex = 1;
    pIspCtxs[5].p.TargetIfIndex = static_cast<LONG>(veth);
    pIspCtxs[5].p.NlmConnected = 1;
    pIspCtxs[6].p.TargetIfIndex = static_cast<LONG>(veth); // only the first match is marked
    winplat::nlm_test::set_networks({
        {u"home", true, true, {unknown, lo}},
        {u"office", true, false, {nl1}},
        {u"gone", false, true, {nl1}},
    });
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD count = 99;
    EXPECT_EQ(CheckNetworkCategoryStatusForISPs(0, 0, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(pIspCtxs[3].p.NlmConnected, 1);
    EXPECT_EQ(pIspCtxs[5].p.NlmConnected, 0);
    EXPECT_EQ(pIspCtxs[6].p.NlmConnected, 0);

    // A failing fetch ends the pass without a count; the manager is kept.
    winplat::nlm_test::fail_next_fetch(E_FAIL);
    EXPECT_EQ(CheckNetworkCategoryStatusForISPs(0, 0, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(winplat::nlm_test::live_objects(), 1);
    // A fault inside the manager is caught, reported once with its code, and fails the pass.
    winplat::nlm_test::fault_next_fetch(EXCEPTION_ACCESS_VIOLATION);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckNetworkCategoryStatusForISPs(0, 0, &count), E_FAIL);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "CheckNetworkCategoryStatusForISPs: EXCEPTION 0xc0000005\n");
    EXPECT_TRUE(
        bwtest::has_message("<ERROR>:CheckNetworkCategoryStatusForISPs: EXCEPTION 0xc0000005"));
    EXPECT_EQ(winplat::nlm_test::live_objects(), 1);
    ReleaseNetworkListManager();
    EXPECT_EQ(winplat::nlm_test::live_objects(), 0);

    // Without the manager the pass logs the creation failure and answers 0.
    winplat::com_test::register_class_object(CLSID_NetworkListManager, nullptr);
    EXPECT_EQ(CheckNetworkCategoryStatusForISPs(0, 0, &count), 0);
    EXPECT_TRUE(bwtest::has_message_containing(
        "CoCreateInstance(CLSID_NetworkListManager,...) FAILED -2147221164"));
    CoUninitialize();
    for (DWORD i = 0; i < IspCtxsCount; ++i)
        pIspCtxs[i].Reset(i, true);
    bwtest::sh("ip link del nl1");
}

} // namespace
