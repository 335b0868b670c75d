#include "bandwarden/adapters.h"
#include "bandwarden/logger.h"

#include "bw_test_util.h"
#include "support/netns_chain.h"

#include <gtest/gtest.h>
#include <iphlpapi.h>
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
        winplat::test::clear_failures();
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

std::string mac_of(const std::string& ifname) {
    std::ifstream f("/sys/class/net/" + ifname + "/address");
    std::string mac;
    f >> mac;
    return mac;
}

TEST_F(Adapters, SnapshotHoldsBothListsAndARefreshReadsThemAgain) {
    DWORD first = make("vs1", u"Intel Ethernet", true);
    ASSERT_TRUE(bwtest::sh("ip addr add 192.0.2.7/24 dev vs1"));
    CAdaptersAddresses snap;
    snap.Initialize();
    ASSERT_NE(snap.pAddresses, nullptr);
    ASSERT_NE(snap.pAdapterInfo, nullptr);
    std::u16string guid;
    ASSERT_EQ(GetGUIDStrForIfIndex(first, guid), 0u);
    const IP_ADAPTER_INFO* info = snap.pAdapterInfo;
    while (info && info->Index != first)
        info = info->Next;
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::u16string(info->AdapterName, info->AdapterName + strlen(info->AdapterName)),
              guid);
    EXPECT_STREQ(info->Description, "Intel Ethernet");
    EXPECT_STREQ(info->IpAddressList.IpAddress.String, "192.0.2.7");
    EXPECT_STREQ(info->IpAddressList.IpMask.String, "255.255.255.0");
    EXPECT_EQ(info->AddressLength, 6u);

    DWORD second = make("vs2", u"Realtek PCIe GbE", true);
    const void* old_info = snap.pAdapterInfo;
    snap.CountVPNAdapters(true);
    ASSERT_NE(snap.pAdapterInfo, nullptr);
    bool seen = false;
    for (info = snap.pAdapterInfo; info; info = info->Next)
        seen = seen || info->Index == second;
    EXPECT_TRUE(seen) << "the refresh did not read the adapters again (old list " << old_info
                      << ")";
}

// A failing call leaves its list empty with the call's line; a failing allocation raises
// the snapshot's exception, which the guard reports with its code.
TEST_F(Adapters, FailuresOfTheSnapshotEndInTheirLines) {
    make("vf1", u"Intel Ethernet", true);
    struct fail_case {
        const char* function;
        DWORD error;
        const char* line;
        bool addresses, info;
    } cases[] = {
        {"GetAdaptersInfo", 50,
         "<DEBUG>:CAdaptersAddresses::InitializeAdapterInfo_internal: GetAdaptersInfo failed 50",
         true, false},
        {"GetAdaptersAddresses", 50,
         "<DEBUG>:CAdaptersAddresses::InitializeAddresses_internal: GetAdaptersAddresses "
         "failed 50",
         false, true},
        {"HeapAlloc", 8,
         "<ERROR>:CAdaptersAddresses::Initialize: __EXCEPTION__ - s_LastExceptionCode=0xe06d7363",
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        winplat::ext_test::trace_clear();
        winplat::test::fail_next(c.function, c.error);
        CAdaptersAddresses snap;
        testing::internal::CaptureStdout();
        snap.Initialize();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(bwtest::has_message(c.line));
        EXPECT_EQ(snap.pAddresses != nullptr, c.addresses);
        EXPECT_EQ(snap.pAdapterInfo != nullptr, c.info);
        if (!c.addresses) {
            DWORD total = 7;
            EXPECT_EQ(snap.CountVPNAdapters(false), 0u);
            EXPECT_EQ(snap.CountConnectedAdapters(&total), 0u);
            EXPECT_EQ(total, 0u);
            EXPECT_TRUE(bwtest::has_message(
                "<DEBUG>:CAdaptersAddresses::CountVPNAdapters_internal: not initialized"));
            EXPECT_TRUE(bwtest::has_message(
                "<WARN>:CAdaptersAddresses::GetIPAddressesForInterface: not initialized"));
        }
        if (std::string(c.function) == "HeapAlloc") {
            EXPECT_NE(out.find(">>>>>>>>>>>>>>>>>>>>[[ CAdaptersAddresses::filterException "
                               "0xe06d7363 ]]\n\n"),
                      std::string::npos)
                << out;
            EXPECT_EQ(s_LastExceptionCode, 0xE06D7363u);
        }
    }
    // The second list's allocation failing keeps the first list.
    CAdaptersAddresses snap;
    snap.Initialize();
    HeapFree(GetProcessHeap(), 0, snap.pAdapterInfo);
    snap.pAdapterInfo = nullptr;
    winplat::ext_test::trace_clear();
    winplat::test::fail_next("HeapAlloc", 8);
    testing::internal::CaptureStdout();
    snap.Initialize();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(snap.pAddresses, nullptr);
    EXPECT_EQ(snap.pAdapterInfo, nullptr);
    EXPECT_TRUE(bwtest::has_message_containing("Initialize: __EXCEPTION__"));
}

TEST_F(Adapters, GuidsComeFromTheInterfaceTableOnceAndStayForTheProcess) {
    DWORD index = make("vg1", u"Intel Ethernet", true);
    std::u16string guid;
    ASSERT_EQ(GetGUIDStrForIfIndex(index, guid), 0u);
    ASSERT_FALSE(guid.empty());
    EXPECT_EQ(guid.front(), u'{');
    EXPECT_EQ(guid.back(), u'}');
    // The cached answer needs no table: not even a failing one, nor the row itself.
    bwtest::sh("ip link del vg1");
    made.clear();
    winplat::test::fail_next("GetIfTable", 50);
    std::u16string again;
    EXPECT_EQ(GetGUIDStrForIfIndex(index, again), 0u);
    EXPECT_EQ(again, guid);
    EXPECT_EQ(winplat::test::remaining_failures("GetIfTable"), 1);
    winplat::test::clear_failures();

    // An index not yet cached reads the table, and its failures are reported.
    DWORD other = make("vg2", u"Intel Ethernet", true);
    struct fail_case {
        const char* function;
        DWORD result;
        const char* line;
    } cases[] = {
        {"GetIfTable", 13, "<ERROR>:GetGUIDStrForIfIndex - GetIfTable failed with error: 50"},
        {"HeapAlloc", 8,
         "<ERROR>:GetGUIDStrForIfIndex - no memory needed to call GetIfTable - "
         "sizeof(MIB_IFTABLE)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        winplat::ext_test::trace_clear();
        winplat::test::fail_next(c.function, 50);
        EXPECT_EQ(GetGUIDStrForIfIndex(other, again), c.result);
        EXPECT_TRUE(bwtest::has_message(c.line));
        winplat::test::fail_next(c.function, 50);
        std::u16string d;
        EXPECT_EQ(GetAdapterDescriptionForIfIndex(other, d), c.result);
    }
    EXPECT_EQ(GetGUIDStrForIfIndex(999999, again), 31u);
}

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

TEST_F(Adapters, MacLookupsParseSixHexParts) {
    DWORD index = make("vm1", u"Realtek PCIe GbE", true);
    const std::string mac = mac_of("vm1");
    std::u16string wide(mac.begin(), mac.end());
    DWORD type = 0;
    EXPECT_EQ(GetIfIndexFromMAC(wide, u':', &type), static_cast<LONG>(index));
    EXPECT_EQ(type, 6u);
    std::u16string guid;
    std::string description;
    EXPECT_EQ(GetGUIDStrFromMAC(mac, ':', guid, description), 0);
    EXPECT_EQ(description, "Realtek PCIe GbE");
    // Another count of parts is no MAC: -1 / 31, nothing thrown.
    for (const std::u16string text : {u"aa:bb:cc:dd:ee", u"aa:bb:cc:dd:ee:ff:00", u""}) {
        EXPECT_EQ(GetIfIndexFromMAC(text, u':', &type), -1);
        EXPECT_EQ(type, 1u);
        EXPECT_EQ(GetGUIDStrFromMAC(std::string(text.begin(), text.end()), ':', guid, description),
                  31);
    }
    // A part that is no number raises the parse error to the caller; one too large for an int
    // raises the range error.
    struct throw_case {
        std::string text;
        bool out_of_range;
    } throws[] = {{"zz:bb:cc:dd:ee:ff", false},
                  {"aa:bb::dd:ee:ff", false},
                  {"aa:bb:cc:dd:ee:fffffffff", true}};
    for (const auto& c : throws) {
        SCOPED_TRACE(c.text);
        const std::u16string w(c.text.begin(), c.text.end());
        if (c.out_of_range) {
            EXPECT_THROW(GetIfIndexFromMAC(w, u':', &type), std::out_of_range);
            EXPECT_THROW(GetGUIDStrFromMAC(c.text, ':', guid, description), std::out_of_range);
        } else {
            EXPECT_THROW(GetIfIndexFromMAC(w, u':', &type), std::invalid_argument);
            EXPECT_THROW(GetGUIDStrFromMAC(c.text, ':', guid, description), std::invalid_argument);
        }
    }
    // The parts are read as stoi reads them: a "0x" prefix and a leading blank are taken.
    std::string spaced = mac;
    spaced.insert(0, " ");
    std::string prefixed = "0x" + mac;
    for (const std::string& text : {spaced, prefixed}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(GetIfIndexFromMAC(std::u16string(text.begin(), text.end()), u':', &type),
                  static_cast<LONG>(index));
    }
}

TEST_F(Adapters, MacLookupsReadTheInterfaceTable) {
    DWORD wired = make("vt1", u"Realtek PCIe GbE", true);
    make("vt2", u"Hyper-V Virtual Ethernet Adapter", true);
    const std::string mac = mac_of("vt1");
    const std::string virtual_mac = mac_of("vt2");
    std::u16string guid = u"kept";
    std::string description = "kept";
    // A virtual adapter is never the physical one: the outputs stay.
    EXPECT_EQ(GetGUIDStrFromMAC(virtual_mac, ':', guid, description), 0);
    EXPECT_EQ(guid, u"kept");
    ASSERT_EQ(GetGUIDStrFromMAC(mac, ':', guid, description), 0);
    std::u16string by_index;
    ASSERT_EQ(GetGUIDStrForIfIndex(wired, by_index), 0u);
    EXPECT_EQ(guid, by_index);

    BYTE bytes[9] = {};
    struct bad_args_case {
        ULONG length;
    } bad[] = {{0}, {9}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.length);
        DWORD type = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(GetIfIndexFromPhysicalAddress(bytes, c.length, &type), -1);
        EXPECT_EQ(GetGUIDStrFromPhysicalAddress(bytes, c.length, guid, description), 31);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("GetIfIndexFromMAC - bad args: "), std::string::npos) << out;
        EXPECT_NE(out.find("GetGUIDStrFromMAC - bad args: "), std::string::npos) << out;
        EXPECT_NE(out.find(", " + std::to_string(c.length) + "\n"), std::string::npos) << out;
    }

    const std::u16string wide(mac.begin(), mac.end());
    struct table_case {
        const char* function;
        LONG by_mac, guid;
        const char* index_line;
        const char* guid_line;
    } cases[] = {
        {"GetIfTable", -1, -1, "GetIfIndexFromMAC - GetIfTable failed with error: 50\n",
         "GetGUIDStrFromMAC - GetIfTable failed with error: 50\n"},
        {"HeapAlloc", -1, 31,
         "GetIfIndexFromMAC - no memory needed to call GetIfTable - sizeof(MIB_IFTABLE)\n",
         "GetGUIDStrFromMAC - no memory needed to call GetIfTable - sizeof(MIB_IFTABLE)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        DWORD type = 0;
        testing::internal::CaptureStdout();
        winplat::test::fail_next(c.function, 50);
        EXPECT_EQ(GetIfIndexFromMAC(wide, u':', &type), c.by_mac);
        EXPECT_EQ(type, 1u);
        winplat::test::fail_next(c.function, 50);
        EXPECT_EQ(GetGUIDStrFromMAC(mac, ':', guid, description), c.guid);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.index_line), std::string::npos) << out;
        EXPECT_NE(out.find(c.guid_line), std::string::npos) << out;
    }
}

TEST_F(Adapters, Ipv6SourceAddressesAreGlobalOnes) {
    DWORD index = make("v6a", u"Wired", true);
    bwtest::sh("ip -6 addr add 2001:db8:5::2/64 nodad dev v6a");
    BYTE addr[16];
    ASSERT_TRUE(GetIpv6Address(static_cast<LONG>(index), addr));
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, addr, text, sizeof text);
    EXPECT_STREQ(text, "2001:db8:5::2");

    struct fail_case {
        const char* function;
        DWORD error;
        std::vector<std::string> lines;
    } cases[] = {
        {"HeapAlloc", 8, {"Memory allocation failed for IP_ADAPTER_ADDRESSES struct\n"}},
        {"GetAdaptersAddresses",
         232,
         {"Call to GetAdaptersAddresses failed with error: 232\n",
          "\tNo addresses were found for the requested parameters\n"}},
        {"GetAdaptersAddresses",
         87,
         {"Call to GetAdaptersAddresses failed with error: 87\n",
          "\tError: The parameter is incorrect.\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        winplat::test::fail_next(c.function, c.error);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(GetIpv6Address(static_cast<LONG>(index), addr));
        const std::string out = testing::internal::GetCapturedStdout();
        for (const auto& l : c.lines)
            EXPECT_NE(out.find(l), std::string::npos) << out;
    }
}

} // namespace
