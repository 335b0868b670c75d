// The audio child launch and relay against a real child process: this test program is its
// own child (started with "-m -n <session>"), playing the audio child's part.
#include "bandwarden/audio_endpoint_monitor.h"
#include "bandwarden/audio_launch.h"
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/settings.h"

#include "bw_test_util.h"

#include <ext_test.h>
#include <gtest/gtest.h>
#include <winplat_test.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The child's part: report through standard output, then signal the session's event
// `signals` times, 100 ms apart, and end. Many signals stand for a child that runs until
// the parent ends it (bounded, so that a broken parent leaves nothing behind).
int audio_child_stand_in(const char* session, const char* report, int signals) {
    std::u16string name = u"Global\\QN_AudioDetect_";
    for (const char* p = session; *p; ++p)
        name += static_cast<char16_t>(*p);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    printf("%s", report);
    fflush(stdout);
    for (int i = 0; i < signals; ++i) {
        if (ev)
            SetEvent(ev);
        Sleep(100);
    }
    return 0;
}

// Alive and not yet reaped-and-gone: a zombie counts as ended.
bool process_running(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return false;
    int got_pid = 0;
    char comm[256] = {};
    char state = 0;
    int n = fscanf(f, "%d %255s %c", &got_pid, comm, &state);
    fclose(f);
    return n == 3 && state != 'Z' && state != 'X';
}

pid_t killed_pid() {
    for (const auto& m : bwtest::log_messages()) {
        auto pos = m.find("KILL PID: ");
        if (pos != std::string::npos)
            return static_cast<pid_t>(std::stoul(m.substr(pos + 10)));
    }
    return 0;
}

TEST(AudioRelay, ReadsTheReportOfTheChildAndEndsWhenTheChildHasGone) {
    if (!g_pLogger)
        start_logger("aperture");
    bwtest::enable_log_capture();
    gEnableAudioMonitor = true;
    gAbort = false;
    HANDLE token = winplat::ext_test::make_user_token(getuid(), getgid(), u"tester");
    AudioThreadTracker args;
    std::string last;
    bool result = InvokeSelfFromServiceToMonitorForAudio(last, 0, 5, token, &args);
    EXPECT_TRUE(result) << "the child ended with exit code 0";
    EXPECT_NE(args.CreateProcessAsUserRC.load(), 0u);
    {
        std::lock_guard<std::mutex> g(args.trackerLock);
        EXPECT_EQ(args.AMT_String, "SOF sessions=2 EOF=12");
    }
    EXPECT_EQ(last, "hello from the child AMTx.log:SOF sessions=2 EOF=12 rest");
    EXPECT_TRUE(bwtest::has_message_containing("CommandLine_buffer: \""));
    EXPECT_TRUE(bwtest::has_message_containing("\" -m -n 5"));
    EXPECT_TRUE(bwtest::has_message_containing("GetExitCodeProcess() ret exitCode=0"));
    EXPECT_TRUE(bwtest::has_message_containing("KILL PID: "));
    CloseHandle(token);
}

struct stop_case {
    const char* name;
    void (*stop)();
    bool result; // abort: the creation result; monitoring off: the child had not ended
    const char* line;
};

class AudioRelayStop : public ::testing::TestWithParam<stop_case> {};

TEST_P(AudioRelayStop, EndsTheRelayAndTerminatesTheChild) {
    if (!g_pLogger)
        start_logger("aperture");
    bwtest::enable_log_capture();
    winplat::ext_test::trace_clear();
    gEnableAudioMonitor = true;
    gAbort = false;
    HANDLE token = winplat::ext_test::make_user_token(getuid(), getgid(), u"tester");
    AudioThreadTracker args;
    std::string last;
    std::atomic<bool> relayed{false};
    std::thread stopper([&] {
        // Stop once the child's report has been relayed and its signal seen, however long
        // the start takes.
        for (int i = 0; i < 60000 && !relayed; ++i) {
            {
                std::lock_guard<std::mutex> g(args.trackerLock);
                relayed = !args.AMT_String.empty() &&
                          bwtest::has_message_containing("GOT Child2ParentAudioDetectionEvent");
            }
            if (!relayed)
                Sleep(5);
        }
        GetParam().stop();
    });
    bool result = InvokeSelfFromServiceToMonitorForAudio(last, 0, 6, token, &args);
    stopper.join();
    EXPECT_TRUE(relayed);
    EXPECT_EQ(result, GetParam().result);
    EXPECT_TRUE(bwtest::has_message_containing(GetParam().line)) << GetParam().line;
    pid_t child = killed_pid();
    ASSERT_NE(child, 0);
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; ++i) {
        gone = !process_running(child);
        if (!gone)
            Sleep(10);
    }
    EXPECT_TRUE(gone) << "the child is terminated on the way out";
    gAbort = false;
    gEnableAudioMonitor = true;
    CloseHandle(token);
}

void PrintTo(const stop_case& c, std::ostream* os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, AudioRelayStop,
    ::testing::Values(stop_case{"abort", [] { gAbort = true; }, true, "_EXITING_"},
                      stop_case{"monitoring_off", [] { gEnableAudioMonitor = false; }, false,
                                "__ABORT WAIT FOR RESULT["}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "-m") == 0 && strcmp(argv[2], "-n") == 0)
        return strcmp(argv[3], "6") == 0
                   ? audio_child_stand_in(argv[3], "still here AMTx.log:SOF sessions=1 EOF=34 more",
                                          1200)
                   : audio_child_stand_in(
                         argv[3], "hello from the child AMTx.log:SOF sessions=2 EOF=12 rest", 4);
    // The children started by the tests see this program's named objects.
    setenv("WINPLAT_NAMESPACE", winplat::test::object_namespace().c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
