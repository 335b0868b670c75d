// The instance rule. This test program holds this one test only, so that no other test
// process shares its image while it counts and ends the processes of its name.
#include "bandwarden/entry.h"

#include "bw_test_util.h"

#include <ext_test.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Children of this test program carry its image path; a copy elsewhere has only its name.
TEST(InstanceRule, CountsByNameAndEndsOnlyCopiesOfThisImage) {
    std::vector<pid_t> own;
    for (int i = 0; i < 2; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            for (;;)
                pause();
        }
        own.push_back(pid);
    }
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::filesystem::path me(self);
    auto dir = std::filesystem::temp_directory_path() / ("bw-inst-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto copy = dir / me.filename();
    std::filesystem::copy_file("/bin/sleep", copy,
                               std::filesystem::copy_options::overwrite_existing);
    pid_t stranger = fork();
    if (stranger == 0) {
        execl(copy.c_str(), copy.c_str(), "60", nullptr);
        _exit(127);
    }
    // Wait until the copy runs under its name.
    for (int i = 0; i < 500; ++i) {
        char buf[4096] = {};
        if (readlink(("/proc/" + std::to_string(stranger) + "/exe").c_str(), buf, sizeof buf - 1) >
                0 &&
            std::string(buf) == copy.string())
            break;
        usleep(10000);
    }

    EXPECT_EQ(CountMyProcessRunning(), 4u);
    EXPECT_EQ(KillOtherProcessesWithMyName(), 3);
    EXPECT_EQ(winplat::ext_test::last_open_process_access(),
              static_cast<DWORD>(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION));
    for (pid_t p : own) {
        // Ended (and reaped by the layer, whose child it is).
        int st = 0;
        pid_t r = waitpid(p, &st, 0);
        EXPECT_TRUE(r == -1 || (r == p && WIFSIGNALED(st)));
        EXPECT_NE(kill(p, 0), 0);
    }
    EXPECT_EQ(kill(stranger, 0), 0) << "a program that only shares the name must survive";
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
    std::filesystem::remove_all(dir);
}

} // namespace
