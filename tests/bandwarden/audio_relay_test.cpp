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

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The child's part: report through standard output, signal the session's event, end.
int audio_child_stand_in(const char* session) {
    std::u16string name = u"Global\\QN_AudioDetect_";
    for (const char* p = session; *p; ++p)
        name += static_cast<char16_t>(*p);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    printf("hello from the child AMTx.log:SOF sessions=2 EOF=12 rest");
    fflush(stdout);
    if (ev)
        SetEvent(ev);
    Sleep(300);
    return 0;
}

TEST(AudioRelay, ReadsTheReportOfTheChildAndEndsWhenTheChildHasGone) {
    if (!g_pLogger)
        start_logger("aperture");
    bwtest::enable_log_capture();
    gEnableAudioMonitor = true;
    gAbort = false;
    HANDLE token = winplat::ext_test::make_user_token(getuid(), getgid(), u"tester");
    AudioThreadArgs args;
    std::string last;
    bool result = InvokeSelfFromServiceToMonitorForAudio(last, 0, 5, token, &args);
    EXPECT_TRUE(result) << "the child ended with exit code 0";
    EXPECT_TRUE(args.LaunchResult);
    {
        std::lock_guard<std::mutex> g(args.ReportLock);
        EXPECT_EQ(args.AMT_String, "SOF sessions=2 EOF=12");
    }
    EXPECT_EQ(last, "hello from the child AMTx.log:SOF sessions=2 EOF=12 rest");
    EXPECT_TRUE(bwtest::has_message_containing("CommandLine_buffer: \""));
    EXPECT_TRUE(bwtest::has_message_containing("\" -m -n 5"));
    EXPECT_TRUE(bwtest::has_message_containing("GetExitCodeProcess() ret exitCode=0"));
    EXPECT_TRUE(bwtest::has_message_containing("KILL PID: "));
    CloseHandle(token);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "-m") == 0 && strcmp(argv[2], "-n") == 0)
        return audio_child_stand_in(argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
