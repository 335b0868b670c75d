// The target interface of each link from the service's interface list, over real devices of
// the test's own network namespace whose MAC addresses the list names.
#include "bandwarden/globals.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/monitor.h"
#include "bandwarden/settings.h"
#include "bandwarden/target_interfaces.h"
#include "bandwarden/utils.h"

#include "bound_service.h"
#include "support/netns_chain.h"

#include <gtest/gtest.h>

#include <net/if.h>

namespace {

using bwtest::service_interface;

// Wired and wireless adapters are told apart by the service's type flags only; the devices
// are veth pairs of the test's namespace.
const char* const kDevices[][2] = {{"lan0", "02:00:00:00:00:01"},
                                   {"wlan0", "02:00:00:00:00:02"},
                                   {"wlan1", "02:00:00:00:00:03"},
                                   {"lan9", "02:00:00:00:00:09"}};

class OwnNamespace : public ::testing::Environment {
public:
    void SetUp() override {
        ready = bwtest::enter_own_netns();
        for (const auto& d : kDevices)
            ready = ready &&
                    bwtest::sh(std::string("ip link add ") + d[0] + " address " + d[1] +
                               " type veth peer name " + d[0] + "p") &&
                    bwtest::sh(std::string("ip link set ") + d[0] + " up");
    }
    static inline bool ready = false;
};
[[maybe_unused]] auto* const own_namespace = ::testing::AddGlobalTestEnvironment(new OwnNamespace);

std::u16string mac_of(int device, char16_t separator = u'-') {
    std::u16string m;
    for (const char* p = kDevices[device][1]; *p; ++p)
        m.push_back(*p == ':' ? separator : static_cast<char16_t>(*p));
    return m;
}

LONG index_of(int device) {
    return static_cast<LONG>(if_nametoindex(kDevices[device][0]));
}

class TargetInterfaces : public bwtest::BoundService {
protected:
    void SetUp() override {
        if (!OwnNamespace::ready)
            GTEST_SKIP() << "needs root and network namespaces";
        BoundService::SetUp();
        for (DWORD i = 0; i < IspCtxsCount; ++i)
            pIspCtxs[i].Reset(i, true);
        for (int i = 0; i < 3; ++i)
            g_ProbeHosts[i] = "192.0.2." + std::to_string(10 + i);
        g_VPNFound = false;
        g_DBSDetectedMAC.clear();
        gNumberOfTotalInterfaces = 0;
        gNumberOfTotalInterfaces_changed = false;
        pIspCtxs[0].p.GatewayID = 4;
    }
    void TearDown() override {
        for (DWORD i = 0; i < IspCtxsCount; ++i)
            pIspCtxs[i].Reset(i, true);
        g_DBSDetectedMAC.clear();
        BoundService::TearDown();
    }
    HRESULT pass(DWORD* targets = nullptr) {
        DWORD n = 0;
        HRESULT hr = CheckSetTargetInterfaceForISPs(pIspCtxs, IspCtxsCount, &n);
        if (targets)
            *targets = n;
        return hr;
    }
    static service_interface wired(int device, LONG state = 1, LONG id = 4) {
        return {mac_of(device), u"wired", 10 + device, id, 1, state};
    }
    static service_interface wireless(int device, LONG state = 1, LONG id = 4) {
        return {mac_of(device), u"wireless", 10 + device, id, 0, state};
    }
};

TEST_F(TargetInterfaces, WiredBeforeWirelessConnectedBeforeNot) {
    struct choice_case {
        const char* name;
        std::vector<service_interface> list;
        int target;
        BYTE connected;
    } cases[] = {
        {"wired and wireless, both connected", {wireless(1), wired(0)}, 0, 1},
        {"only wireless: the first connected", {wireless(1, 0), wireless(2), wireless(1)}, 2, 1},
        {"none connected: the last one", {wireless(1, 0), wireless(2, 0)}, 2, 0},
        // The state of the last interface in list order, not of the chosen one.
        {"connected state follows the last", {wired(0), wireless(1, 0)}, 0, 0},
    };
    for (const auto& c : cases) {
        pIspCtxs[0].Reset(0, true);
        pIspCtxs[0].p.GatewayID = 4;
        service.interfaces = c.list;
        DWORD targets = 0;
        EXPECT_EQ(pass(&targets), S_OK) << c.name;
        EXPECT_EQ(pIspCtxs[0].p.TargetIfIndex, index_of(c.target)) << c.name;
        EXPECT_EQ(pIspCtxs[0].TargetAdapterMAC, mac_of(c.target)) << c.name;
        EXPECT_EQ(pIspCtxs[0].p.IfConnected, c.connected) << c.name;
        EXPECT_EQ(pIspCtxs[0].p.IcmpTargetSet, 1) << c.name;
        EXPECT_EQ(targets, 1u) << c.name;
    }
}

TEST_F(TargetInterfaces, AnInterfaceOfTheGatewayIsLoggedStepByStep) {
    service.interfaces = {wired(0)};
    winplat::ext_test::trace_clear();
    ASSERT_EQ(pass(), S_OK);
    const auto lines = bwtest::log_messages();
    auto first = [&](const std::string& part) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(part) != std::string::npos)
                return static_cast<long>(i);
        return -1L;
    };
    const long guid = first("CheckSetTargetInterfaceForISPs: FOUND Adapter MAC 02-00-00-00-00-01");
    const long same = first("GATEWAY IDs [i=0] [count 1] ID=4 == 4, for isp = 0, tallyer mac "
                            "02-00-00-00-00-01, connected=1, type=1");
    const long added = first("ADD-ALL-DEVICES: Add DEVICE ID [i=0] = 10, to isp 0 [G=4]");
    ASSERT_GE(guid, 0);
    ASSERT_GE(same, 0);
    ASSERT_GE(added, 0);
    EXPECT_LT(guid, same);
    EXPECT_LT(same, added);
}

TEST_F(TargetInterfaces, TheFirstPassRecordsTheCountAndLaterChangesAreFlagged) {
    service.interfaces = {wired(0)};
    EXPECT_EQ(pass(), S_OK);
    EXPECT_EQ(gNumberOfTotalInterfaces, 1u);
    EXPECT_FALSE(gNumberOfTotalInterfaces_changed);
    EXPECT_EQ(pass(), S_OK);
    EXPECT_FALSE(gNumberOfTotalInterfaces_changed);
    service.interfaces.push_back(wireless(1, 1, 7));
    EXPECT_EQ(pass(), S_OK);
    EXPECT_TRUE(gNumberOfTotalInterfaces_changed);
    EXPECT_EQ(gNumberOfTotalInterfaces, 2u);
    EXPECT_TRUE(bwtest::has_message_containing(
        "[interfaces 1 --> 2] SET gNumberOfTotalInterfaces_changed = true"));
}

TEST_F(TargetInterfaces, AGatewayWithoutInterfacesKeepsItsTarget) {
    service.interfaces = {wired(0)};
    ASSERT_EQ(pass(), S_OK);
    const LONG before = pIspCtxs[0].p.TargetIfIndex;
    service.interfaces = {wired(0, 1, 9)};
    DWORD targets = 5;
    EXPECT_EQ(pass(&targets), S_OK);
    EXPECT_EQ(pIspCtxs[0].p.TargetIfIndex, before);
    EXPECT_EQ(targets, 0u);
}

TEST_F(TargetInterfaces, ColonSeparatedMacsAreFoundOnTheSecondTry) {
    service.interfaces = {{mac_of(0, u':'), u"wired", 10, 4, 1, 1}};
    EXPECT_EQ(pass(), S_OK);
    EXPECT_EQ(pIspCtxs[0].p.TargetIfIndex, index_of(0));
    EXPECT_EQ(pIspCtxs[0].VectIFIndexIDsOnMyGateway, (std::vector<LONG>{index_of(0)}));
    EXPECT_EQ(pIspCtxs[0].VectAdapterGUIDsOnMyGateway.size(), 1u);
    EXPECT_NE(pIspCtxs[0].TargetAdapterGUID, u"UNKNOWN");
}

TEST_F(TargetInterfaces, UnknownMacsAreCountedButChangeNoTarget) {
    service.interfaces = {{u"0e-0e-0e-0e-0e-0e", u"gone", 3, 4, 1, 1}};
    EXPECT_EQ(pass(), S_OK);
    EXPECT_EQ(pIspCtxs[0].p.TargetIfIndex, -1);
    EXPECT_EQ(pIspCtxs[0].VectDeviceIDsOnMyGateway, (std::vector<LONG>{3}));
    EXPECT_TRUE(pIspCtxs[0].VectIFIndexIDsOnMyGateway.empty());
    EXPECT_TRUE(bwtest::has_message_containing("GUID NOT FOUND FOR Adapter MAC 0e-0e-0e-0e-0e-0e"));
    EXPECT_TRUE(bwtest::has_message_containing("_FAILED_ to find IfIndex for this MAC!"));
}

TEST_F(TargetInterfaces, TheProbeIsAimedAgainOnlyWhenTheTargetChanges) {
    service.interfaces = {wireless(1)};
    ASSERT_EQ(pass(), S_OK);
    const DWORD first_target = pIspCtxs[0].WinICMP.m_TargetIPv4;
    ASSERT_NE(first_target, 0xFFFFFFFFu);
    // Unchanged and aimed: no new target.
    const int aimed = bwtest::count_messages_containing("SetICMPTargetForInternet");
    ASSERT_EQ(pass(), S_OK);
    EXPECT_EQ(bwtest::count_messages_containing("SetICMPTargetForInternet"), aimed);
    // A wired adapter appears: the probe is reset with the configured thresholds and aimed.
    const DWORD saved = gICMP_CThreshold;
    gICMP_CThreshold = 7;
    pIspCtxs[0].WinICMP.m_ICThreshold = 1;
    service.interfaces.push_back(wired(0));
    EXPECT_EQ(pass(), S_OK);
    gICMP_CThreshold = saved;
    EXPECT_EQ(pIspCtxs[0].p.TargetIfIndex, index_of(0));
    EXPECT_EQ(pIspCtxs[0].WinICMP.m_ICThreshold, 7u);
    EXPECT_EQ(bwtest::count_messages_containing("SetICMPTargetForInternet"), aimed + 1);
}

TEST_F(TargetInterfaces, AChangedDeviceSetReplacesTheVectorsAnUnchangedOneGrows) {
    service.interfaces = {wired(0), wireless(1)};
    ASSERT_EQ(pass(), S_OK);
    auto& c = pIspCtxs[0];
    EXPECT_EQ(c.VectDeviceIDsOnMyGateway, (std::vector<LONG>{10, 11}));
    EXPECT_EQ(c.VectIFIndexIDsOnMyGateway, (std::vector<LONG>{index_of(0), index_of(1)}));
    // Same devices, one of them now on another adapter: the index vector only grows.
    service.interfaces[1].mac = mac_of(2);
    ASSERT_EQ(pass(), S_OK);
    EXPECT_EQ(c.VectIFIndexIDsOnMyGateway,
              (std::vector<LONG>{index_of(0), index_of(1), index_of(2)}));
    // Another device set: both vectors are replaced and the counters closed.
    service.interfaces = {wired(0)};
    ASSERT_EQ(pass(), S_OK);
    EXPECT_EQ(c.VectDeviceIDsOnMyGateway, (std::vector<LONG>{10}));
    EXPECT_EQ(c.VectIFIndexIDsOnMyGateway, (std::vector<LONG>{index_of(0)}));
    EXPECT_TRUE(bwtest::has_message_containing("calling CloseAdapterPDHHandles(pIspCtxs[0])"));
    EXPECT_EQ(c.VectAdapterGUIDsOnMyGateway.size(), 3u); // never emptied here
}

TEST_F(TargetInterfaces, OnlyALowerCaseDbsMacMatches) {
    service.interfaces = {{u"02-00-00-00-00-0A", u"x", 1, 4, 1, 1}};
    g_DBSDetectedMAC = u"02-00-00-00-00-0A";
    ASSERT_EQ(pass(), S_OK);
    EXPECT_EQ(pIspCtxs[0].p.DBSPrimarySeen, 0);
    g_DBSDetectedMAC = u"02-00-00-00-00-0a";
    ASSERT_EQ(pass(), S_OK);
    EXPECT_EQ(pIspCtxs[0].p.DBSPrimarySeen, 1);
}

TEST_F(TargetInterfaces, FailuresEndThePass) {
    service.interfaces = {wired(0)};
    service.result["GetNetworkInterfaceList"] = E_ACCESSDENIED;
    EXPECT_EQ(pass(), E_ACCESSDENIED);
    service.result.clear();
    for (int index : {0, 3, 5}) {
        service.interface_override = {{index, bwtest::brisant_service::numbers(VT_I8, {1})}};
        EXPECT_EQ(pass(), E_FAIL) << index;
    }
    // A short array: the index beyond it fails the pass.
    service.interface_override = {{0, bwtest::brisant_service::texts({})}};
    EXPECT_EQ(pass(), E_FAIL);
    EXPECT_EQ(pIspCtxs[0].p.TargetIfIndex, -1);
    service.interface_override.clear();
    INetworkManagerPtr kept = g_pINetworkManager;
    g_pINetworkManager = nullptr;
    EXPECT_EQ(pass(), E_POINTER);
    g_pINetworkManager = kept;
}

} // namespace
