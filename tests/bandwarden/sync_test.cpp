// Synchronisation wrappers, the idle worker and the power-notification window.
#include "bandwarden/globals.h"
#include "bandwarden/idle_worker.h"
#include "bandwarden/logger.h"
#include "bandwarden/power_window.h"
#include "bandwarden/sync.h"

#include "bw_test_util.h"

#include <ext_test.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <winplat_test.h>

#include <thread>

namespace {

// Exercises waits, exits and reference counts on single objects, then the threads that react to
// machine-wide events and power messages. Each test gets a private object namespace, and the tests
// create the named Global events themselves. State changed on another thread is read by polling
// with a time limit, and log lines serve both as results and as the sign that a thread has reached
// its wait.
class Wrappers : public ::testing::Test {
protected:
    void SetUp() override {
        winplat::test::use_private_namespace();
        if (!g_pLogger)
            start_logger("aperture");
        bwtest::enable_log_capture();
        winplat::ext_test::trace_clear();
    }
};

TEST_F(Wrappers, EventSignalIsConsumedByOneWaitAndExitEndsTheNext) {
    CSmartPointer<CWinEvent> ev;
    ev.CreateObject();
    EXPECT_EQ(ev->GetRefCount(), 1u);
    ev->SetEvent();
    bool timed_out = true, exited = true;
    EXPECT_TRUE(ev->WaitOnEvent(&timed_out, &exited));
    EXPECT_FALSE(timed_out);
    EXPECT_FALSE(exited);
    ev->SetExitEvent();
    // The two calls count as one: the next wait reports the exit, and the wait after that is ended
    // by the other thread's signal, not by a leftover exit.
    ev->SetExitEvent();
    EXPECT_FALSE(ev->WaitOnEvent(&timed_out, &exited));
    EXPECT_TRUE(exited);
    // A signal from another thread ends a waiting call.
    std::thread t([&] {
        Sleep(20);
        ev->SetEvent();
    });
    EXPECT_TRUE(ev->WaitOnEvent());
    t.join();
    ev.Release();
    EXPECT_FALSE(ev);
}

TEST_F(Wrappers, GlobalWrapperOpensOnlyAndRetriesTheOpen) {
    CSmartPointer<CWinEventGlobal> g;
    g.CreateObject();
    g->_GlobalEventName = u"Global\\QN_TestEvent";
    EXPECT_FALSE(g->OpenGlobalEvent(g->_GlobalEventName.c_str()));
    std::string name = "temporary name";
    g->SetDebugName(name.c_str());
    // Overwrites the text after SetDebugName. The later log line still says temporary name, so the
    // wrapper keeps its own copy and not the pointer.
    name.assign("overwritten");
    // The wait tries to open the event itself and throws when there is none. Once the owner
    // exists, the next wait succeeds without another OpenGlobalEvent call.
    EXPECT_THROW(g->WaitOnEvent(10), Exception);
    EXPECT_TRUE(
        bwtest::has_message("<ERROR>:CWinEventGlobal::WaitOnEvent() ERROR: _event is NULL"));
    // Auto-reset and unsignalled, so the one SetEvent satisfies one wait and the second wait runs
    // into its 10 ms limit.
    HANDLE owner = CreateEventW(nullptr, FALSE, FALSE, u"Global\\QN_TestEvent");
    ASSERT_NE(owner, nullptr);
    SetEvent(owner);
    bool timed_out = false, exited = false;
    EXPECT_TRUE(g->WaitOnEvent(1000, &timed_out, &exited));
    EXPECT_FALSE(g->WaitOnEvent(10, &timed_out, &exited));
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(bwtest::has_message_containing("name=temporary name"));
    CloseHandle(owner);
}

TEST_F(Wrappers, SemaphoreHoldsOneReleaseAndRefCountStopsAtZero) {
    CMySemaphore s;
    s.SetDebugName("sem");
    s.IncReleaseCount();
    // The semaphore holds at most one, so the second release fails with error 298, which is logged
    // and not thrown.
    s.IncReleaseCount();
    EXPECT_TRUE(bwtest::has_message_containing("FAILED [ERROR_TOO_MANY_POSTS] gle=298"));
    EXPECT_TRUE(s.WaitOnSemaphore(0));
    EXPECT_FALSE(s.WaitOnSemaphore(10));
    // Made with new, the object starts at count 0, while CreateObject gives 1. The Release at 0
    // must leave it alive, because AddRef is called on it next.
    auto* obj = new CWinEvent();
    EXPECT_EQ(obj->Release(), 0u) << "a count of 0 stays 0 and deletes nothing";
    obj->AddRef();
    EXPECT_EQ(obj->Release(), 0u);
    std::string long_text(400, 'e');
    Exception e(long_text.c_str());
    EXPECT_EQ(strlen(e.what()), 255u);
    Exception f("SetEvent(0x%p) failed: %i", nullptr, 6);
    EXPECT_STREQ(f.what(), "SetEvent(0x0000000000000000) failed: 6");
    EXPECT_EQ(f.error_number(), 6);
}

// ---------------------------------------------------------------------------
TEST_F(Wrappers, IdleWorkerFollowsTheMachineWideEvents) {
    HANDLE idle = CreateEventW(nullptr, FALSE, FALSE, u"Global\\QN_Idle");
    HANDLE active = CreateEventW(nullptr, FALSE, FALSE, u"Global\\QN_Active");
    ASSERT_TRUE(idle && active);
    CGlobalIdleWorker w;
    EXPECT_TRUE(w.Initialize());
    w.SetStackSize(1048576);
    w.StartThread();
    ASSERT_TRUE(w.IsRunning());
    // Polls up to 2000 times at 5 ms, about 10 seconds, and stops as soon as the condition holds.
    // If time runs out, the last call decides.
    auto wait_for = [](auto cond) {
        for (int i = 0; i < 2000 && !cond(); ++i)
            Sleep(5);
        return cond();
    };
    ASSERT_TRUE(
        wait_for([] { return bwtest::has_message_containing("WAITING on GLOBAL IDLE EVENT"); }));
    SetEvent(idle);
    ASSERT_TRUE(wait_for([&] { return w.m_bGloballyIdle.load(); }));
    EXPECT_TRUE(wait_for([&] { return w.TrackerCount() == 1; }));
    SetEvent(active);
    EXPECT_TRUE(wait_for([&] { return !w.m_bGloballyIdle.load() && w.TrackerCount() == 0; }));
    // Shutdown ends the worker through its exit events; no FAILED line, and it is joined.
    w.Shutdown();
    EXPECT_FALSE(w.IsRunning());
    EXPECT_TRUE(bwtest::has_message_containing("CGlobalIdleWorker::WorkThreadProc: EXITING"));
    EXPECT_FALSE(bwtest::has_message_containing("WaitOnEvent FAILED!"));
    w.AddIdleThreadToTracker(7, u"a");
    // The same thread id replaces its entry: the name becomes b and the count stays 1. The tracker
    // works after the worker thread has ended.
    w.AddIdleThreadToTracker(7, u"b");
    EXPECT_EQ(w.TrackerCount(), 1u);
    EXPECT_TRUE(bwtest::has_message_containing("tid = 7, name = b, total-count = 1"));
    w.RemoveIdleThreadToTracker(8);
    EXPECT_TRUE(bwtest::has_message_containing("RemoveIdleThreadToTracker: tid 8 NOT FOUND"));
    CloseHandle(idle);
    CloseHandle(active);
}

TEST_F(Wrappers, MainThreadParksWhileIdleAndTheAbortPathEndsIt) {
    HANDLE active = CreateEventW(nullptr, TRUE, FALSE, u"Global\\QN_Active");
    g_GlobalIdleWorker.m_bGloballyIdle = true;
    std::thread stopper([] {
        for (int i = 0;
             i < 2000 && !bwtest::has_message_containing("WAITING ON GLOBAL _ACTIVE_ EVENT"); ++i)
            Sleep(5);
        // The active event is never signalled, so this exit is what ends the wait below. Looking
        // for the log line first lets the wait begin before it is aborted.
        g_pGlobalActiveEvent->SetExitEvent();
    });
    WaitWhileGloballyIdle(u"Test Place");
    stopper.join();
    g_GlobalIdleWorker.m_bGloballyIdle = false;
    EXPECT_TRUE(bwtest::has_message_containing("[Main]Test Place ABORT GLOBAL _ACTIVE_ EVENT "
                                               "AwAwAwAwAwAwAwAwAwAwAw [GotTimeout=0][GotExit=1]"));
    EXPECT_TRUE(bwtest::has_message_containing("name = Vantor-Main, total-count = 1"));
    g_pGlobalActiveEvent.Release();
    CloseHandle(active);
}

// ---------------------------------------------------------------------------
TEST_F(Wrappers, PowerWindowTurnsNotificationsIntoFlags) {
    CPowerWindow& pw = CPowerWindow::GetInstance();
    ASSERT_TRUE(pw.Initialize());
    // The registrations may not be in place yet when Initialize returns, so they are polled for; a
    // broadcast sent too early could be lost.
    for (int i = 0; i < 2000 && winplat::ext_test::power_registrations() < 2; ++i)
        Sleep(5);
    ASSERT_EQ(winplat::ext_test::power_registrations(), 2u);
    using winplat::ext_test::power_broadcast;
    CPowerWindow::s_SuspendSignaled = CPowerWindow::s_ResumeSignaled = false;
    power_broadcast(PBT_APMRESUMEAUTOMATIC);
    EXPECT_FALSE(CPowerWindow::s_ResumeSignaled) << "a resume without a suspend counts not";
    power_broadcast(PBT_APMSUSPEND);
    EXPECT_TRUE(CPowerWindow::s_SuspendSignaled.exchange(false));
    // A second suspend with no resume between does not raise the flag again, which the exchange
    // above has just cleared.
    power_broadcast(PBT_APMSUSPEND);
    EXPECT_FALSE(CPowerWindow::s_SuspendSignaled);
    power_broadcast(PBT_APMRESUMEAUTOMATIC);
    power_broadcast(PBT_APMRESUMESUSPEND);
    EXPECT_TRUE(CPowerWindow::s_ResumeSignaled.exchange(false));
    EXPECT_FALSE(CPowerWindow::s_ResumeSignaled);

    using winplat::ext_test::power_setting_change;
    power_setting_change(GUID_CONSOLE_DISPLAY_STATE, {0});
    EXPECT_TRUE(CPowerWindow::s_MonitorPoweredOFF);
    power_setting_change(GUID_CONSOLE_DISPLAY_STATE, {2});
    EXPECT_TRUE(CPowerWindow::s_MonitorPoweredOFF) << "dimmed keeps the state";
    EXPECT_TRUE(bwtest::has_message_containing(
        "[PWRW]POWERBROADCAST_SETTING[pPowBCS->DataLength=1]: 2 (Dimmed) [s_MonitorPoweredOFF=1]"));
    winplat::ext_test::trace_clear();
    // 3 is none of the known display states (0 off, 1 on, 2 dimmed) and passes without a log line.
    power_setting_change(GUID_CONSOLE_DISPLAY_STATE, {3});
    EXPECT_TRUE(bwtest::log_messages().empty());
    power_setting_change(GUID_CONSOLE_DISPLAY_STATE, {1});
    EXPECT_FALSE(CPowerWindow::s_MonitorPoweredOFF);
    // true gives a message with a null lParam, false one whose setting carries no data; both end
    // in an error line.
    winplat::ext_test::power_setting_change_raw(true);
    EXPECT_TRUE(bwtest::has_message_containing("[PWRW]WM_POWERBROADCAST: ERROR! lParam is NULL"));
    winplat::ext_test::power_setting_change_raw(false);
    EXPECT_TRUE(bwtest::has_message_containing("ERROR! pPowBCS->DataLength=0"));

    size_t before = winplat::ext_test::window_count();
    pw.Destroy();
    // The second Destroy does nothing: the window count falls by one, not two.
    pw.Destroy();
    EXPECT_EQ(winplat::ext_test::window_count(), before - 1);
    EXPECT_EQ(winplat::ext_test::power_registrations(), 0u);
}

} // namespace
