#include "src/sync_folder_checks.h"

#include "src/user_paths.h"

#include "channel_test_util.h"
#include "leaf_test_util.h"
#include "support/run_as.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace velbox {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// Answers "work" on the daemon socket of a folder, as a daemon of this user.
class answering_socket {
public:
    explicit answering_socket(const std::string& folder)
        : fd_(test::raw_listen(daemon_socket_name(folder))), thread_([this] { serve(); }) {}
    ~answering_socket() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }

private:
    void serve() {
        while (true) {
            const int peer = ::accept(fd_, nullptr, nullptr);
            if (peer < 0)
                return;
            if (!test::raw_read(peer, 1, nullptr, 2000).empty())
                test::raw_send(peer, test::frame(R"({"method":"work","result":null})"));
            ::close(peer);
        }
    }
    int fd_;
    std::thread thread_;
};

class FolderChecks : public test::scratch_home {
protected:
    void SetUp() override {
        scratch_home::SetUp();
        tmp_.emplace("TMPDIR", home());
        folder_ = home() + "/sync";
        fs::create_directories(folder_);
    }
    std::string problem_of(const std::string& folder, const std::string& uid = "") {
        std::string problem;
        EXPECT_FALSE(check_sync_folder(folder, uid, problem));
        return problem;
    }
    std::optional<test::scoped_env> tmp_;
    std::string folder_;
};

TEST_F(FolderChecks, AGoodFolderHasNoProblem) {
    std::string problem;
    EXPECT_TRUE(check_sync_folder(folder_, "42", problem));
    EXPECT_EQ(problem, "");
}

TEST_F(FolderChecks, ProblemsInWords) {
    spit(home() + "/file", "");
    EXPECT_EQ(problem_of(home() + "/file"), "path " + home() + "/file is not a directory ");
    spit(folder_ + "/.sync/~uid", "7");
    EXPECT_EQ(problem_of(folder_, "8"), "directory path is being used by another user: " + folder_);
    fs::remove(folder_ + "/.sync/~uid");
    {
        answering_socket daemon(folder_);
        EXPECT_EQ(problem_of(folder_), "Daemon is already running");
    }
    fs::create_directories(folder_ + "/Music");
    {
        answering_socket daemon(folder_ + "/Music");
        EXPECT_EQ(problem_of(folder_),
                  "Daemon is already running in sub directory: " + folder_ + "/Music");
    }
    {
        answering_socket daemon(home());
        EXPECT_EQ(problem_of(folder_), "Daemon is already running in parent directory:" + home());
    }
    spit(home() + "/.sync/~uid", "9");
    EXPECT_EQ(problem_of(folder_, "8"), "parent directory path is being used by another user: " +
                                            home());
}

TEST_F(FolderChecks, PermissionComesBeforeOwnerAndDaemon) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to check as another user";
    ::chmod(home().c_str(), 0755);
    spit(folder_ + "/.sync/~uid", "7");
    const int r = test::run_as_nobody([&] {
        std::string problem;
        return !check_sync_folder(folder_, "8", problem) &&
                       problem == "no permission to access dir path: " + folder_
                   ? 0
                   : 1;
    });
    EXPECT_EQ(r, 0);
}

TEST_F(FolderChecks, CopiesIntoAFolder) {
    spit(home() + "/out/report.txt", "new");
    spit(folder_ + "/report.txt", "old");
    try {
        copy_into_directory(home() + "/out/report.txt", folder_, false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "path " + folder_ + "/report.txt already exists");
    }
    EXPECT_EQ(slurp(folder_ + "/report.txt"), "old");
    EXPECT_EQ(copy_into_directory(home() + "/out/report.txt", folder_, true),
              folder_ + "/report.txt");
    EXPECT_EQ(slurp(folder_ + "/report.txt"), "new");

    spit(home() + "/tree/a.txt", "a2");
    spit(home() + "/tree/sub/b.txt", "b");
    spit(folder_ + "/tree/a.txt", "a1");
    spit(folder_ + "/tree/keep.txt", "k");
    EXPECT_EQ(copy_into_directory(home() + "/tree/", folder_, true), folder_ + "/tree");
    EXPECT_EQ(slurp(folder_ + "/tree/a.txt"), "a2");
    EXPECT_EQ(slurp(folder_ + "/tree/keep.txt"), "k");
    EXPECT_EQ(slurp(folder_ + "/tree/sub/b.txt"), "b");
    try {
        copy_directory_tree(home() + "/out/report.txt", home() + "/x");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "source directory " + home() + "/out/report.txt not found.");
    }
}

TEST_F(FolderChecks, ALinkLoopAndACopyIntoItselfEnd) {
    spit(home() + "/loop/a.txt", "a");
    fs::create_directory_symlink(home() + "/loop", home() + "/loop/again");
    EXPECT_THROW(copy_directory_tree(home() + "/loop", folder_ + "/loop"), std::runtime_error);
    spit(home() + "/self/a.txt", "a");
    copy_directory_tree(home() + "/self", home() + "/self/copy");
    EXPECT_EQ(slurp(home() + "/self/copy/a.txt"), "a");
    EXPECT_FALSE(fs::exists(home() + "/self/copy/copy"));
}

TEST_F(FolderChecks, AFileThatCannotBeCopiedIsAnError) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to copy as another user";
    spit(home() + "/src/secret.txt", "s");
    ::chmod((home() + "/src/secret.txt").c_str(), 0600);
    ::chmod(home().c_str(), 0777);
    ::chmod((home() + "/src").c_str(), 0755);
    const int r = test::run_as_nobody([&] {
        try {
            copy_directory_tree(home() + "/src", home() + "/dst");
        } catch (const std::exception&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(r, 0);
}

TEST(ErrorLine, PrintsTheMessage) {
    ::testing::internal::CaptureStdout();
    print_error(std::runtime_error("something broke"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: something broke\n");
}

} // namespace
} // namespace velbox
