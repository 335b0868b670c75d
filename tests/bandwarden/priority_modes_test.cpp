// Games, real-time audio and priority-1 applications on a link, with the audio session
// cache the decisions read, against the stand-in network service.
#include "bandwarden/aperture.h"
#include "bandwarden/audio_endpoint_monitor.h"
#include "bandwarden/globals.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/priority_apps.h"
#include "bandwarden/priority_modes.h"
#include "bandwarden/settings.h"

#include "bound_service.h"

#include <gtest/gtest.h>

namespace {

class PriorityModes : public bwtest::BoundService {
protected:
    void SetUp() override {
        winplat::test::reg_clear();
        BoundService::SetUp();
        g_sMapExeToPriority1.clear();
        g_NRMode = 0;
        g_ICMMode = 1;
        g_GameStatusSignaledTrue = false;
        gEnableAudioMonitor = true;
        gSETRTAudioAppsAsP1 = true;
        // The flag is global and outlives the test, so its value is kept and put back in TearDown.
        saved_ngm = gNewGamingMode;
        gNewGamingMode = false;
        ctx.Reset(0, true);
        ctx.p.GatewayID = 2;
        ctx.GatewayMAC = u"aa-aa-aa-aa-aa-02";
        g_pAudioMonitor = new CAudioEndpointMonitor();
    }
    void TearDown() override {
        // The monitor is released and its pointer cleared before the base fixture ends, so nothing
        // later can reach a released object.
        g_pAudioMonitor->Release();
        g_pAudioMonitor = nullptr;
        g_sMapExeToPriority1.clear();
        gNewGamingMode = saved_ngm;
        g_ICMMode = 0;
        ctx.Reset(0, true);
        BoundService::TearDown();
    }
    // One session of the executable on endpoint 0 in the given state.
    void session(const std::u16string& exe, LONG state, DWORD endpoint = 0) {
        // The cache is changed under the monitor's own lock. State 1 counts as an active session
        // and state 0 does not; sessions go to endpoint 0 unless another is given.
        std::lock_guard<std::recursive_mutex> g(g_pAudioMonitor->m_lock);
        g_pAudioMonitor->AddSession(endpoint, exe, state, 100, 0);
    }
    // The mode values in the order of the calls, which lets a test compare a whole sequence of
    // switches at once.
    std::vector<LONG> modes() {
        std::vector<LONG> out;
        for (const auto& m : service.mode_calls())
            out.push_back(m.mode);
        return out;
    }
    IspCtx ctx;
    bool saved_ngm = false;
};

// Four sessions are added, but the one in state 0 does not count, which leaves three. Names
// compare with their letter case, so Call.exe is not found, yet the name ending in _Service.exe is
// answered by the session of its companion program.
TEST_F(PriorityModes, TheSessionCacheCountsActiveSessionsByExecutable) {
    session(u"chrome.exe", 1);
    session(u"call.exe", 0, 1);
    session(u"call.exe", 1, 2);
    session(u"TeamViewer.exe", 1);
    EXPECT_EQ(g_pAudioMonitor->GetActiveAudioSessionCount(), 3u);
    EXPECT_EQ(g_pAudioMonitor->GetActiveBrowserSessionCount(), 1u);
    EXPECT_TRUE(HasActiveAudioSessionForExe(u"call.exe"));
    EXPECT_TRUE(HasActiveAudioSessionForExe(u"TeamViewer_Service.exe"));
    EXPECT_FALSE(HasActiveAudioSessionForExe(u"Call.exe"));
    g_pAudioMonitor->ClearSessionCache();
    EXPECT_EQ(g_pAudioMonitor->GetActiveAudioSessionCount(), 0u);
    EXPECT_FALSE(HasActiveAudioSessionForExe(u"call.exe"));
}

TEST_F(PriorityModes, PresenceComesFromGamesOrRealTimeAudio) {
    // `out` becomes 1 only for audio without a game, while the latch follows the audio with or
    // without one. `made_p1` is the number of applications entered in the priority map: two with
    // set_p1, none without it for the same two sessions.
    struct presence_case {
        const char* name;
        bool game;
        std::vector<std::u16string> active;
        bool set_p1;
        bool result;
        BYTE out;
        size_t made_p1;
    } cases[] = {
        {"nothing", false, {}, true, false, 0, 0},
        {"a game alone", true, {}, true, true, 0, 0},
        {"audio, made p1", false, {u"a.exe", u"b.exe"}, true, true, 1, 2},
        {"audio, only reported", false, {u"a.exe", u"b.exe"}, false, true, 1, 0},
        {"game and audio: the out flag stays clear", true, {u"a.exe"}, true, true, 0, 1},
    };
    for (const auto& c : cases) {
        // The calls leave the latch, the sessions and the priority map changed, so all three start
        // afresh for each case.
        ctx.Reset(0, true);
        ctx.p.GatewayID = 2;
        g_pAudioMonitor->ClearSessionCache();
        g_sMapExeToPriority1.clear();
        ctx.map_tlists[u"Games"] = c.game ? 1 : 0;
        ctx.map_rtapps = {{u"a.exe", 1}, {u"b.exe", 1}};
        for (const auto& exe : c.active)
            session(exe, 1);
        // A value that is neither 0 nor 1 shows that the function writes the flag in every case.
        BYTE out = 7;
        EXPECT_EQ(IsGameOrP1OrRTAudioPresent_internal(&ctx, &out, c.set_p1), c.result) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_EQ(ctx.p.GamePresent, c.game ? 1 : 0) << c.name;
        EXPECT_EQ(ctx.p.PriorityAppLatch, c.active.empty() ? 0 : 1) << c.name;
        EXPECT_EQ(g_sMapExeToPriority1.size(), c.made_p1) << c.name;
    }
}

TEST_F(PriorityModes, TheLatchSwitchesTheMultiInterfaceModeWithRealTimeAudioOnly) {
    ctx.map_rtapps = {{u"call.exe", 1}};
    ctx.map_tlists[u"Games"] = 1;
    // A null pointer for the out flag is accepted.
    IsGameOrP1OrRTAudioPresent_internal(&ctx, nullptr, false);
    EXPECT_TRUE(modes().empty()); // a game alone does not switch it
    session(u"call.exe", 1);
    // The first call with the session sets the latch and sends mode 1. The second finds it set and
    // sends nothing, and the call after the cache is cleared sends mode 0, hence {1, 0}.
    IsGameOrP1OrRTAudioPresent_internal(&ctx, nullptr, false);
    IsGameOrP1OrRTAudioPresent_internal(&ctx, nullptr, false);
    g_pAudioMonitor->ClearSessionCache();
    IsGameOrP1OrRTAudioPresent_internal(&ctx, nullptr, false);
    EXPECT_EQ(modes(), (std::vector<LONG>{1, 0}));
    EXPECT_TRUE(bwtest::has_message_containing(
        "IspCtx.p.PriorityAppLatch = true [Secondary-sync = unknown]"));
    // Without the monitor a set latch turns off at the next call.
    session(u"call.exe", 1);
    IsGameOrP1OrRTAudioPresent_internal(&ctx, nullptr, false);
    // The pointer is only set aside and then put back, because TearDown releases the monitor
    // through it.
    CAudioEndpointMonitor* m = g_pAudioMonitor;
    g_pAudioMonitor = nullptr;
    IsGameOrP1OrRTAudioPresent_internal(&ctx, nullptr, false);
    g_pAudioMonitor = m;
    // The record was not cleared in between, so the second pair follows the first.
    EXPECT_EQ(modes(), (std::vector<LONG>{1, 0, 1, 0}));
}

TEST_F(PriorityModes, EndedSessionsEndTheirPriority) {
    // One application without a session, one with an active session and one already ended. Only
    // call.exe changes, from 1 to 0.
    g_sMapExeToPriority1 = {{u"call.exe", 1}, {u"music.exe", 1}, {u"old.exe", 0}};
    session(u"music.exe", 1);
    EXPECT_EQ(RefreshRTAudioP1Apps(), 1u);
    EXPECT_EQ(g_sMapExeToPriority1[u"call.exe"], 0);
    EXPECT_EQ(g_sMapExeToPriority1[u"music.exe"], 1);
    // With the monitor switched off the function returns 0 and leaves the map alone, so music.exe
    // keeps its 1.
    gEnableAudioMonitor = false;
    EXPECT_EQ(RefreshRTAudioP1Apps(), 0u);
    EXPECT_EQ(g_sMapExeToPriority1[u"music.exe"], 1);
}

TEST_F(PriorityModes, TheEndOfTheActivityRestoresOnlyInTheNewGamingMode) {
    service.gateways = {{ctx.GatewayMAC, u"A", 2, u"", 10000000, 20000000}};
    // Without the new gaming mode no limits are sent. With it there is one call, which carries the
    // initial raw download value of 50000000; for an initial value of 0 the call is still made,
    // and the -1 only tells the loop not to compare its amount.
    struct end_case {
        bool ngm;
        ULONGLONG initial_raw;
        size_t limit_calls;
        LONGLONG download;
    } cases[] = {{false, 50000000, 0, 0}, {true, 50000000, 1, 50000000}, {true, 0, 1, -1}};
    for (const auto& c : cases) {
        // Empties the record of the service, so that limit_calls() counts the calls of this case
        // alone.
        service.clear_record();
        gNewGamingMode = c.ngm;
        ctx.p.NumberOfAutoBWSets = 3;
        ctx.p.P1VisibleLatch = 1;
        ctx.p.DownloadBW_Initial_RAW = c.initial_raw;
        ctx.p.UploadBW_Initial_RAW = 10000000;
        ctx.p.DownloadBW = 20;
        // Set against what the new gaming mode should leave, so the change of `gAutoBWActiveArmed`
        // to 1 is the work of the call.
        gAutoBWActiveSignaled = 1;
        gAutoBWActiveArmed = 0;
        winplat::ext_test::trace_clear();
        ctx.WinICMP.m_MAX_PUB_HOPS = 0; // a probe that would count as not operational
        ClearP1StateForNewGamingMode(&ctx, "test");
        EXPECT_EQ(ctx.p.NumberOfAutoBWSets, 0u);
        EXPECT_EQ(ctx.p.P1VisibleLatch, 0);
        // The probe is asked, and answers that it still works.
        EXPECT_TRUE(bwtest::has_message_containing(
            "CWinICMP::NonOperationalState:m_targetIF=-1, gFEATURE_NewBrisantGameModes = true, "
            "_FORCING_ result to false"));
        EXPECT_EQ(gAutoBWActiveArmed, c.ngm ? 1 : 0);
        // An ASSERT, because the next check reads element 0 and needs it to exist.
        ASSERT_EQ(service.limit_calls().size(), c.limit_calls) << c.ngm << c.initial_raw;
        if (c.limit_calls && c.download > 0)
            EXPECT_EQ(service.limit_calls()[0].download_bps, c.download);
    }
    // Something still present: nothing is cleared.
    ctx.map_tlists[u"Games"] = 1;
    ctx.p.NumberOfAutoBWSets = 2;
    ClearP1StateForNewGamingMode(&ctx, "test");
    EXPECT_EQ(ctx.p.NumberOfAutoBWSets, 2u);
}

} // namespace
