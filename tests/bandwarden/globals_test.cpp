// The process-wide objects as they stand before anything has run.
#include "bandwarden/globals.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/memos.h"
#include "bandwarden/probe_budget.h"
#include "bandwarden/tallyer_client.h"

#include "bw_test_util.h"

#include <gtest/gtest.h>

namespace {

TEST(ProcessGlobals, StartStatesBeforeMain) {
    EXPECT_FALSE(g_pAudioSesstionStateEvent);
    EXPECT_FALSE(g_pGlobalActiveEvent);
    EXPECT_FALSE(g_pIBandwidthControlManager);
    EXPECT_EQ(gComputerName, "unknown");
    EXPECT_EQ(gDefaultDLBW_Mbps, 1500.0);
    EXPECT_EQ(gDefaultDLBW_WholeMbps, 1500u);
    EXPECT_EQ(gProbesPerMonthLimit, 314465u);
    // The state records stay zero until the loop's first set-up resets them.
    for (const auto& c : pIspCtxs) {
        EXPECT_EQ(c.p.GatewayID, 0);
        EXPECT_EQ(c.HardFloorMemo.HardFloor(), 30u);
        EXPECT_EQ(c.WinICMP.m_CongestionArraySize, 1500u);
    }
    EXPECT_EQ(gTelemetryMemo.Items().size(), 1u);
    EXPECT_FALSE(g_MainLoopWaitSemaphore.WaitOnSemaphore(1000));
}

} // namespace
