/*
 * Checks that a real-time audio application is announced when it first gets priority 1 and not
 * again while it holds it. SetP1Application records each executable in the global map
 * g_sMapExeToPriority1, and the tests read both that map and the log, where an announcement leaves
 * a line. The map is shared state, so the fixture empties it before and after each test.
 */
#include "bandwarden/isp_context.h"
#include "bandwarden/logger.h"
#include "bandwarden/priority_apps.h"
#include "bandwarden/service_client.h"
#include "bandwarden/settings.h"

#include "bound_service.h"

#include <gtest/gtest.h>

namespace {

class PriorityApps : public bwtest::BoundService {
protected:
    void SetUp() override {
        BoundService::SetUp();
        g_sMapExeToPriority1.clear();
        g_NRMode = 0;
        g_ICMMode = 1; // no pipe client: the announcement shows in its first line
        ctx.Reset(0, true);
        // These two values come back in the announcement as "12 mbps, 30.00 dlbw", the text that
        // announcements() looks for.
        ctx.p.mbps = 12.0;
        ctx.p.DownloadBW = 30;
    }
    void TearDown() override {
        g_sMapExeToPriority1.clear();
        g_ICMMode = 0;
        BoundService::TearDown();
    }
    int announcements(const std::string& exe) {
        int n = 0;
        for (auto& m : bwtest::log_messages())
            if (m.find("SendRTAudioEventNotification: g_pPipeClient=") != std::string::npos &&
                m.find(", " + exe + ", sessionStart=1, 12 mbps, 30.00 dlbw") != std::string::npos)
                ++n;
        return n;
    }
    IspCtx ctx;
};

TEST_F(PriorityApps, EachApplicationIsAnnouncedOnceUntilItsEnd) {
    EXPECT_EQ(SetP1Application(ctx, u"call.exe"), S_OK);
    EXPECT_EQ(SetP1Application(ctx, u"call.exe"), S_FALSE);
    EXPECT_EQ(announcements("call.exe"), 1);
    EXPECT_TRUE(bwtest::has_message_containing(
        "SetP1Application: exe call.exe is already in g_sMapExeToPriority1, do nothing..., "
        "return S_FALSE"));
    // Another letter case is another name; an ended one is announced again.
    EXPECT_EQ(SetP1Application(ctx, u"Call.exe"), S_OK);
    // A zero marks the application as ended but leaves its entry, so the next call sets it to 1
    // again and the map still holds two names.
    g_sMapExeToPriority1[u"call.exe"] = 0;
    EXPECT_EQ(SetP1Application(ctx, u"call.exe"), S_OK);
    EXPECT_EQ(announcements("call.exe"), 2);
    EXPECT_EQ(g_sMapExeToPriority1[u"call.exe"], 1);
    EXPECT_EQ(g_sMapExeToPriority1.size(), 2u);
}

TEST_F(PriorityApps, WithoutTheRulesManagerNothingChanges) {
    // Drops the bound service pointers, so the call must fail before it touches the map or
    // announces.
    DeInitTallyerHelper_internal();
    EXPECT_EQ(SetP1Application(ctx, u"call.exe"), E_FAIL);
    EXPECT_TRUE(g_sMapExeToPriority1.empty());
    EXPECT_EQ(announcements("call.exe"), 0);
}

} // namespace
