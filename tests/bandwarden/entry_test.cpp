#include "bandwarden/abort.h"
#include "bandwarden/entry.h"
#include "bandwarden/globals.h"
#include "bandwarden/registry.h"
#include "bandwarden/wformat.h"

#include "bw_test_util.h"

#include <ext_test.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <winplat_test.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string kExe = std::string(VB_BINARY_DIR) + "/bandwarden/bandwarden";

struct run_result {
    std::string out;
    int code;
};

run_result run(const std::string& env, const std::string& args) {
    std::string cmd = env + " " + kExe + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    int st = pclose(p);
    return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

TEST(ProgramModes, EnvironmentDumpDoublesBackslashesWithoutLineFeed) {
    auto r = run("TMP='C:\\Temp\\x\\'", "-u");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{ \"path\":\"C:\\\\Temp\\\\x\\\\\", \"proxy\":\"no\", \"config\":\"\" }");
}

TEST(ProgramModes, FirstModeOptionInTheFixedOrderWins) {
    // The history dump comes before the environment dump, which comes before the audio child.
    auto dump_and_env = run("TMP=/t/", "-u -d");
    EXPECT_EQ(dump_and_env.code, 0);
    EXPECT_THAT(dump_and_env.out, ::testing::StartsWith("-----"));
    EXPECT_THAT(dump_and_env.out, ::testing::Not(::testing::HasSubstr("proxy")));
    auto env_and_audio = run("TMP=/t/", "-m -u");
    EXPECT_EQ(env_and_audio.code, 0);
    EXPECT_EQ(env_and_audio.out, "{ \"path\":\"/t/\", \"proxy\":\"no\", \"config\":\"\" }");
}

TEST(ProgramModes, VersionAndOptionErrorsEndWithTheirCodes) {
    auto v = run("", "--version");
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "bandwarden 1.0\nDynamic Network ISP Aperture detection program\n");
    EXPECT_EQ(run("", "-x").code, 2);
    EXPECT_EQ(run("", "-h").code, 0);
}

TEST(ProgramModes, MissingServicesStopTheMonitoringProcessAtTheFirstCheckpoint) {
    auto r = run("", "");
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out,
                ::testing::HasSubstr("OpenService(Brisant Network Service) Failed , rc=1060"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("Abort! [9]Immediate Abort\n"));
}

std::vector<WCHAR*> wargv(std::vector<std::u16string>& store) {
    std::vector<WCHAR*> v;
    for (auto& s : store)
        v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

int main_result(std::vector<std::u16string> a) {
    auto v = wargv(a);
    return bandwarden_main(static_cast<int>(a.size()), v.data());
}

[[noreturn]] void run_main(std::vector<std::u16string> a) {
    exit(main_result(std::move(a)));
}

TEST(ProgramModes, KeyAtFirstCheckpointExitsOneAndCtrlCBeforeItExitsZero) {
    EXPECT_EXIT(
        {
            winplat::ext_test::scm_set_service(u"Brisant Network Service", SERVICE_RUNNING, 1);
            winplat::ext_test::scm_set_service(u"bandwarden", SERVICE_RUNNING, 1);
            winplat::ext_test::console_set_key_waiting(true);
            run_main({u"bandwarden"});
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            winplat::ext_test::scm_set_service(u"Brisant Network Service", SERVICE_RUNNING, 1);
            winplat::ext_test::scm_set_service(u"bandwarden", SERVICE_RUNNING, 1);
            SignalHandlerWin32(CTRL_C_EVENT);
            run_main({u"bandwarden"});
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ProgramModes, AudioChildWithoutInstanceServesSessionAllBitsSet) {
    EXPECT_EXIT(
        {
            winplat::test::use_private_namespace();
            winplat::ext_test::console_set_key_waiting(false);
            winplat::test::reg_set_dword(HKEY_LOCAL_MACHINE, kBandkeepKey, u"AudioMonitorON", 1);
            std::atomic<bool> done{false};
            std::thread helper([&done] {
                // The child links through the event of its session; then it is told to end.
                // The helper stops once main has returned, before the process exits.
                for (int i = 0; i < 6000 && !done; ++i) {
                    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\QN_AudioDetect_4294967295");
                    if (h) {
                        CloseHandle(h);
                        winplat::test::reg_set_dword(HKEY_LOCAL_MACHINE, kBandkeepKey,
                                                     u"AudioMonitorON", 0);
                        for (int k = 0; k < 1200 && !done; ++k) {
                            SetAudioSesstionStateEvent("test");
                            Sleep(50);
                        }
                        return;
                    }
                    Sleep(10);
                }
                if (!done)
                    _exit(3);
            });
            int rc = main_result({u"bandwarden", u"--audiomonitor"});
            done = true;
            helper.join();
            exit(rc);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
