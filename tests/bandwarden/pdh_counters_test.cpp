// A link's receive counters over real veth devices in the test's own network namespace:
// frames injected at the far end are counted at the near end, the test clock gives the rate.
#include "bandwarden/adapters.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/logger.h"
#include "bandwarden/pdh_counters.h"

#include "bw_test_util.h"
#include "support/netns_chain.h"

#include <ext_clock.h>
#include <gtest/gtest.h>
#include <iptypes.h>
#include <pdh.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class PdhCounters : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bwtest::enter_own_netns())
            GTEST_SKIP() << "needs root and network namespaces";
        if (!g_pLogger)
            start_logger("aperture");
        bwtest::enable_log_capture();
        winplat::ext_test::trace_clear();
        winplat::adapter_test::clear();
        ctx.Reset(0, true);
        ctx.p.GatewayID = 4;
    }
    void TearDown() override {
        CloseAdapterPDHHandles(&ctx);
        EXPECT_EQ(winplat::pdh_test::live_queries(), 0);
        EXPECT_EQ(winplat::pdh_test::live_counters(), 0);
        for (auto& n : made)
            bwtest::sh("ip link del " + n);
        winplat::adapter_test::clear();
    }

    // A veth pair, both ends up without addresses (no traffic of their own); the near end
    // carries the description.
    LONG make(const std::string& name, const std::u16string& description) {
        EXPECT_TRUE(bwtest::sh("ip link add " + name + " type veth peer name " + name + "p"));
        made.push_back(name);
        bwtest::sh("sysctl -w net.ipv6.conf." + name + ".disable_ipv6=1");
        bwtest::sh("sysctl -w net.ipv6.conf." + name + "p.disable_ipv6=1");
        EXPECT_TRUE(bwtest::veth_up(name, name + "p"));
        winplat::adapter_test::set_description(name, description);
        return static_cast<LONG>(if_nametoindex(name.c_str()));
    }

    // Sends frames of 1000 bytes from the far end: the near end receives them.
    static void inject(const std::string& name, int frames) {
        int s = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        ASSERT_GE(s, 0);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(if_nametoindex((name + "p").c_str()));
        to.sll_halen = 6;
        memset(to.sll_addr, 0xff, 6);
        unsigned char frame[1000] = {};
        memset(frame, 0xff, 6);
        frame[12] = 0x88;
        frame[13] = 0xb5; // local experimental ethertype
        for (int i = 0; i < frames; ++i)
            ASSERT_EQ(
                sendto(s, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(sizeof frame));
        close(s);
    }

    IspCtx ctx;
    std::vector<std::string> made;
};

TEST_F(PdhCounters, ThreeAdaptersAreOpenedOnceAndSummed) {
    ctx.VectIFIndexIDsOnMyGateway = {make("pa", u"Wi-Fi 6 (AX201) #2"), make("pb", u"Eth B"),
                                     make("pc", u"Eth C")};
    ctx.VectAdapterGUIDsOnMyGatewayA = {"A", "B", "C"};
    GetPDHDownloadStats(ctx);
    ASSERT_NE(ctx.p.NetworkAdapterQuery, nullptr);
    EXPECT_EQ(winplat::pdh_test::live_counters(), 3);
    EXPECT_TRUE(bwtest::has_message_containing("[CounterIndex 0] SKIP PdhCollectQueryData()"));
    EXPECT_TRUE(bwtest::has_message_containing("[CounterIndex 1] SKIP PdhCollectQueryData()"));
    EXPECT_TRUE(bwtest::has_message_containing(
        "[CounterIndex 2] 1st PdhCollectQueryData() __successful__"));

    GetPDHDownloadStats(ctx); // the baseline sample
    // Over a minute of the test clock, so that the real time the test itself takes (a second
    // on a loaded machine) hardly changes the rates.
    inject("pa", 15000); // 2 mbps
    inject("pb", 7500);  // 1 mbps
    inject("pc", 7500);
    winplat::clock_test::advance(60000);
    GetPDHDownloadStats(ctx);
    EXPECT_NEAR(ctx.p.mbps_PDH, 4.0, 0.15);
    EXPECT_NEAR(ctx.p.mbps_PDH_max, 4.0, 0.15);
    EXPECT_TRUE(bwtest::has_message_containing("GetPDHDownloadStats: PDH Rcv: Total 3.") ||
                bwtest::has_message_containing("GetPDHDownloadStats: PDH Rcv: Total 4.0"));
    EXPECT_TRUE(bwtest::has_message_containing("[Counter 2] PDH Rcv: "));
    EXPECT_EQ(winplat::pdh_test::live_counters(), 3); // not opened again

    // A quiet round: the rate falls, the maximum stays, the idle line is written.
    winplat::clock_test::advance(60000);
    GetPDHDownloadStats(ctx);
    EXPECT_LT(ctx.p.mbps_PDH, 0.1);
    EXPECT_NEAR(ctx.p.mbps_PDH_max, 4.0, 0.15);
    EXPECT_TRUE(bwtest::has_message_containing("GetPDHDownloadStats:[PDH-CTR] mbps_PDH 0.0"));
}

TEST_F(PdhCounters, MoreInterfacesThanSlotsAreAllAskedForAndRefusedPastTheTenth) {
    const LONG a = make("pm", u"Many A");
    const LONG b = make("pn", u"Many B");
    for (int i = 0; i < 11; ++i)
        ctx.VectIFIndexIDsOnMyGateway.push_back(i % 2 ? b : a);
    GetPDHDownloadStats(ctx);
    // Ten slots are filled without a first sample; the eleventh, which would take it, is refused.
    ASSERT_NE(ctx.p.NetworkAdapterQuery, nullptr);
    EXPECT_EQ(winplat::pdh_test::live_counters(), 10);
    EXPECT_TRUE(bwtest::has_message_containing("[CounterIndex 9] SKIP PdhCollectQueryData()"));
    EXPECT_FALSE(bwtest::has_message_containing("1st PdhCollectQueryData()"));
    EXPECT_TRUE(
        bwtest::has_message("<ERROR>:[G 4] SetSingleAdapterPDHHandle: invalid CounterIndex 10"));
    // The sample reads every listed slot; the eleventh is refused again and adds nothing.
    EXPECT_TRUE(bwtest::has_message(
        "<ERROR>:[G 4] GetPDHDownloadFormattedCounterValue: invalid CounterIndex 10"));
    // Without the first sample the rates come only from the next round's collection.
    EXPECT_FALSE(bwtest::has_message_containing("[Counter 9] PDH Rcv: "));
    winplat::clock_test::advance(1000);
    GetPDHDownloadStats(ctx);
    EXPECT_TRUE(bwtest::has_message_containing("[Counter 9] PDH Rcv: "));
}

TEST_F(PdhCounters, OneIndexUsesTheTargetInterfaceAndNoneOpensNothing) {
    const LONG listed = make("pl", u"Listed");
    const LONG target = make("pt", u"Target (x) #1");
    ctx.VectIFIndexIDsOnMyGateway = {listed};
    GetPDHDownloadStats(ctx);
    EXPECT_EQ(ctx.p.NetworkAdapterQuery, nullptr);
    ctx.p.TargetIfIndex = target;
    GetPDHDownloadStats(ctx);
    ASSERT_NE(ctx.p.NetworkAdapterQuery, nullptr);
    EXPECT_EQ(winplat::pdh_test::live_counters(), 1);
    EXPECT_TRUE(bwtest::has_message_containing(
        "] SetAdapterPDHHandles: [Ifidx " + std::to_string(target) +
        "][CounterIndex 0] 1st PdhCollectQueryData() __successful__"));
    // Opening the same slot again only says so.
    SetAdapterPDHHandles(ctx, static_cast<DWORD>(target), 0, true);
    EXPECT_TRUE(bwtest::has_message_containing("ALREADY-SET (do nothing)"));
    EXPECT_EQ(winplat::pdh_test::live_counters(), 1);
}

TEST_F(PdhCounters, SlotBoundsAndFailuresCloseEverything) {
    const LONG a = make("pf", u"Fail A");
    const LONG b = make("pg", u"Fail B");
    PDH_FMT_COUNTERVALUE v{};
    EXPECT_EQ(GetPDHDownloadFormattedCounterValue(ctx, 10, &v), 87u);
    EXPECT_EQ(GetPDHDownloadFormattedCounterValue(ctx, 0, &v), 6u);
    SetAdapterPDHHandles(ctx, static_cast<DWORD>(a), 10, true);
    EXPECT_TRUE(
        bwtest::has_message_containing("SetSingleAdapterPDHHandle: invalid CounterIndex 10"));
    EXPECT_EQ(ctx.p.NetworkAdapterQuery, nullptr);

    // The second add fails: the first counter and the query go with it.
    ctx.VectIFIndexIDsOnMyGateway = {a, b};
    SetAdapterPDHHandles(ctx, static_cast<DWORD>(a), 0, false);
    winplat::test::fail_next("PdhAddCounterW", static_cast<DWORD>(PDH_CSTATUS_NO_INSTANCE));
    SetAdapterPDHHandles(ctx, static_cast<DWORD>(b), 1, true);
    EXPECT_EQ(ctx.p.NetworkAdapterQuery, nullptr);
    EXPECT_EQ(winplat::pdh_test::live_counters(), 0);
    EXPECT_TRUE(bwtest::has_message_containing("PdhAddCounter(\\Network Adapter(Fail B)"));

    // A failed collection keeps the last rate.
    GetPDHDownloadStats(ctx);
    ASSERT_NE(ctx.p.NetworkAdapterQuery, nullptr);
    ctx.p.mbps_PDH = 3.5;
    winplat::test::fail_next("PdhCollectQueryData", static_cast<DWORD>(PDH_NO_DATA));
    GetPDHDownloadStats(ctx);
    EXPECT_EQ(ctx.p.mbps_PDH, 3.5);
    EXPECT_TRUE(bwtest::has_message_containing(
        "GetPDHDownloadStats: PdhCollectQueryData failed - 0x800007d5 [PDH_NO_DATA]"));
}

} // namespace
