#include "bandwarden/adapters.h"
#include "bandwarden/logger.h"

#include "bw_test_util.h"
#include "support/netns_chain.h"

#include <gtest/gtest.h>
#include <iptypes.h>

#include <arpa/inet.h>
#include <fstream>
#include <net/if.h>

namespace {

class Adapters : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bwtest::enter_own_netns())
            GTEST_SKIP() << "needs root and network namespaces";
        if (!g_pLogger)
            start_logger("aperture");
        bwtest::enable_log_capture();
        winplat::ext_test::trace_clear();
        winplat::adapter_test::clear();
    }
    void TearDown() override {
        for (auto& n : made)
            bwtest::sh("ip link del " + n);
        winplat::adapter_test::clear();
    }
    // A veth pair whose first end carries the description; up or down.
    DWORD make(const std::string& name, const std::u16string& description, bool up) {
        EXPECT_TRUE(bwtest::sh("ip link add " + name + " type veth peer name " + name + "p"));
        made.push_back(name);
        if (up)
            EXPECT_TRUE(bwtest::veth_up(name, name + "p"));
        winplat::adapter_test::set_description(name, description);
        return if_nametoindex(name.c_str());
    }
    std::vector<std::string> made;
};

TEST_F(Adapters, VpnAdaptersByDescriptionTypeAndState) {
    struct vpn_case {
        const char* name;
        std::u16string description;
        bool up;
        bool vpn;
    } cases[] = {
        {"va1", u"TAP-Windows Adapter V9", true, true},
        {"va2", u"TAP-Windows Adapter V9 #2", false, false},
        {"va3", u"tap", true, false},
        {"va4", u"my-tap", true, true},
        {"va5", u"tap-x", true, true},
        {"va6", u"Teredo Tunneling Pseudo-Interface VPN", true, false},
        {"va7", u"Intel Ethernet", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD index = make(c.name, c.description, c.up);
        winplat::adapter_test::set_dns_servers(c.name, {"192.0.2.53", "2001:db8::53"});
        CAdaptersAddresses snap;
        snap.Initialize();
        EXPECT_EQ(snap.CountVPNAdapters(false), c.vpn ? 1u : 0u);
        auto dns = snap.VPNDnsServers.find(index);
        if (c.up && !std::u16string(c.description).starts_with(u"Teredo")) {
            ASSERT_NE(dns, snap.VPNDnsServers.end());
            EXPECT_EQ(dns->second.IsVPN, c.vpn ? 1 : 0);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &dns->second.IPv4.sin_addr, text, sizeof text);
            EXPECT_STREQ(text, "192.0.2.53");
            EXPECT_EQ(dns->second.IPv6.sin6_family, AF_INET6);
        } else {
            EXPECT_EQ(dns, snap.VPNDnsServers.end());
        }
        bwtest::sh(std::string("ip link del ") + c.name);
        made.clear();
    }
}

TEST_F(Adapters, DescriptionsAreMungedAndNumbered) {
    DWORD first = make("vd1", u"Net/Card", true);
    DWORD second = make("vd2", u"Net/Card", true);
    std::u16string d;
    ASSERT_EQ(GetAdapterDescriptionForIfIndex(first, d), 0u);
    EXPECT_EQ(d, u"Net_Card");
    ASSERT_EQ(GetAdapterDescriptionForIfIndex(second, d), 0u);
    EXPECT_EQ(d, u"Net_Card#1");
    EXPECT_EQ(GetAdapterDescriptionForIfIndex(999999, d), 31u);
    std::u16string guid;
    ASSERT_EQ(GetGUIDStrForIfIndex(first, guid), 0u);
    EXPECT_EQ(guid.front(), u'{');
    std::u16string again;
    GetGUIDStrForIfIndex(first, again);
    EXPECT_EQ(guid, again); // stable
}

TEST_F(Adapters, MacLookupsSkipMalformedTexts) {
    DWORD index = make("vm1", u"Realtek PCIe GbE", true);
    std::ifstream f("/sys/class/net/vm1/address");
    std::string mac;
    f >> mac;
    std::u16string wide(mac.begin(), mac.end());
    DWORD type = 0;
    EXPECT_EQ(GetIfIndexFromMAC(wide, u':', &type), static_cast<LONG>(index));
    EXPECT_EQ(type, 6u);
    std::u16string guid;
    std::string description;
    EXPECT_EQ(GetGUIDStrFromMAC(mac, ':', guid, description), 0);
    EXPECT_EQ(description, "Realtek PCIe GbE");
    struct bad_case {
        std::u16string text;
    } cases[] = {{u"aa:bb:cc:dd:ee"}, {u"zz:bb:cc:dd:ee:ff"}, {u"aa:bb:cc:dd:ee:ff:00"}, {u""}};
    for (const auto& c : cases) {
        winplat::ext_test::trace_clear();
        EXPECT_EQ(GetIfIndexFromMAC(c.text, u':', &type), -1);
        EXPECT_EQ(type, 1u);
        EXPECT_TRUE(bwtest::has_message_containing("MAC text is malformed, entry skipped"));
    }
    EXPECT_EQ(GetGUIDStrFromMAC("aa-bb", '-', guid, description), 31);
}

TEST_F(Adapters, Ipv6SourceAddressesAreGlobalOnes) {
    DWORD index = make("v6a", u"Wired", true);
    bwtest::sh("ip -6 addr add 2001:db8:5::2/64 nodad dev v6a");
    BYTE addr[16];
    ASSERT_TRUE(GetIpv6Address(static_cast<LONG>(index), addr));
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, addr, text, sizeof text);
    EXPECT_STREQ(text, "2001:db8:5::2");
}

} // namespace
