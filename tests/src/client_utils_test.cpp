/*
 * Checks the client's file, path, process and event-loop helpers against the real file system,
 * real shell commands and a real thread. The ClientFiles tests build files, links and folders
 * under home() and read them back, so they verify what is on the disk as well as the return
 * values. Some preset the output string to a marker, because what a helper leaves there on failure
 * is part of its contract. Two tests branch on the effective user: root passes mode bits that stop
 * other users, and giving a folder to another user takes root.
 */
#include "src/client_utils.h"

#include "leaf_test_util.h"
#include "support/eventually.h"
#include "support/run_as.h"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace velbox {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::slurp;
using test::spit;

class ClientFiles : public test::scratch_home {};

TEST_F(ClientFiles, FirstLineOfAFile) {
    const struct {
        const char* bytes;
        bool read;
        const char* line;
    } cases[] = {{"abc", true, "abc"}, {"", false, ""}, {"\nsecond\n", true, ""},
                 {"one\ntwo", true, "one"}};
    // The result tells an empty file from an empty first line: "" gives false, "\nsecond\n" gives
    // true, and both leave an empty string in place of "stale".
    for (const auto& c : cases) {
        spit(home() + "/f", c.bytes);
        std::string out = "stale";
        EXPECT_EQ(read_text_file(home() + "/f", out), c.read) << c.bytes;
        EXPECT_EQ(out, c.line);
    }
    std::string out = "stale";
    EXPECT_FALSE(read_text_file(home() + "/missing", out));
    EXPECT_EQ(out, "");
}

TEST_F(ClientFiles, ReplacingAFileNeverWritesThroughALink) {
    const std::string victim = home() + "/victim";
    spit(victim, "precious");
    fs::create_symlink(victim, home() + "/status");
    ASSERT_TRUE(write_text_file(home() + "/status", "1234\nidle"));
    EXPECT_EQ(slurp(victim), "precious");
    // The link itself is replaced by a regular file, which is why its target keeps "precious".
    EXPECT_FALSE(fs::is_symlink(home() + "/status"));
    EXPECT_EQ(slurp(home() + "/status"), "1234\nidle");
    EXPECT_TRUE(write_text_file(home() + "/token", "secret", 0600));
    EXPECT_EQ(mode_of(home() + "/token"), 0600u);
    // No temporary file stays behind.
    std::size_t entries = 0;
    // The comparison adds 1 for each name that starts with a dot, so a hidden leftover from either
    // write would show here.
    for (const auto& e : fs::directory_iterator(home()))
        entries += e.path().filename().string()[0] == '.';
    EXPECT_EQ(entries, 0u);
}

TEST_F(ClientFiles, AFailedReplaceKeepsTheOldFile) {
    fs::create_directory(home() + "/dir");
    EXPECT_FALSE(write_text_file(home() + "/dir", "x"));
    EXPECT_TRUE(fs::is_directory(home() + "/dir"));
    // Unlike is_readable_writable below, write_text_file does not make the missing parent folder.
    EXPECT_FALSE(write_text_file(home() + "/missing/file", "x"));
    // A folder that takes no new file: the old file stays as it was.
    const std::string ro = home() + "/ro";
    spit(ro + "/kept", "old");
    ::chmod(home().c_str(), 0755);
    ::chmod(ro.c_str(), 0500);
    // Returns 0 when the write is refused, which is the value both branches expect.
    auto attempt = [&] { return write_text_file(ro + "/kept", "new") ? 1 : 0; };
    if (::geteuid() == 0) {
        // Root would write despite mode 0500, so the attempt runs as nobody. Owning the folder,
        // nobody gets its read and search bits but no write bit, and home() at 0755 lets it reach
        // the folder.
        ASSERT_EQ(::chown(ro.c_str(), test::nobody, test::nobody), 0);
        EXPECT_EQ(test::run_as_nobody(attempt), 0);
    } else {
        EXPECT_EQ(attempt(), 0);
    }
    EXPECT_EQ(slurp(ro + "/kept"), "old");
    ::chmod(ro.c_str(), 0700);
}

TEST_F(ClientFiles, OwnerFileDecidesOnlyWhenReadable) {
    const std::string folder = home() + "/sync";
    EXPECT_TRUE(sync_folder_owner_matches(folder, "42")); // no owner file
    spit(folder + "/.sync/~uid", "42");
    EXPECT_TRUE(sync_folder_owner_matches(folder, "42"));
    EXPECT_FALSE(sync_folder_owner_matches(folder, "43"));
    EXPECT_TRUE(sync_folder_owner_matches(folder, "")); // no uid known
    // An empty owner file counts as no owner: 43, refused while the file held 42, now matches.
    spit(folder + "/.sync/~uid", "");
    EXPECT_TRUE(sync_folder_owner_matches(folder, "43"));
}

TEST_F(ClientFiles, PrivateDirectoryMeansOwnRealAndClosed) {
    const std::string d = home() + "/private";
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    EXPECT_TRUE(is_private_directory(d));
    ::chmod(d.c_str(), 0750);
    EXPECT_FALSE(is_private_directory(d));
    ::chmod(d.c_str(), 0700);
    // The mode is back at 0700 by now, so being a link is the one reason left for a refusal.
    fs::create_directory_symlink(d, home() + "/link");
    EXPECT_FALSE(is_private_directory(home() + "/link"));
    spit(home() + "/file", "");
    EXPECT_FALSE(is_private_directory(home() + "/file"));
    if (::geteuid() == 0) {
        const std::string foreign = home() + "/foreign";
        ::mkdir(foreign.c_str(), 0700);
        ASSERT_EQ(::chown(foreign.c_str(), test::nobody, test::nobody), 0);
        // Mode 0700 is right here; the foreign owner alone causes the refusal.
        EXPECT_FALSE(is_private_directory(foreign));
    }
}

TEST_F(ClientFiles, MissingFoldersAreMadeBeforeTheAccessTest) {
    const std::string d = home() + "/a/b/c";
    EXPECT_TRUE(is_readable_writable(d));
    EXPECT_TRUE(fs::is_directory(d));
}

TEST(ClientPaths, RelativePaths) {
    const struct {
        const char* base;
        const char* target;
        const char* out;
    } cases[] = {
        {"/a/b/", "/a/b/c/d", "c/d"},   {"/a/b", "/a/x", "../x"},
        {"/a/b", "rel/path/", "rel/path"}, {"/a/b", "/a/b", ""},
        {"/home/u/Velbox", "/home/u/Velbox/Photos", "Photos"},
        {"/", "/x", "x"},
    };
    // From "/a/b" to "/a/x" the shared part is "/a", so one step up gives "../x". A relative
    // target ignores the base and just loses its trailing slash.
    for (const auto& c : cases)
        EXPECT_EQ(make_relative_path(c.base, c.target), c.out) << c.base << " " << c.target;
    // Repeated calls climb from "/a" to "/" and then to "", so a loop towards the root can stop on
    // the empty string.
    EXPECT_EQ(parent_directory("/"), "");
    EXPECT_EQ(parent_directory("/a"), "/");
    EXPECT_EQ(parent_directory("a"), "");
    EXPECT_EQ(join_path_components({}), "");
    EXPECT_EQ(join_path_components({"a", "b"}), "a/b");
}

TEST_F(ClientFiles, LinksResolve) {
    fs::create_directory(home() + "/real");
    fs::create_directory_symlink(home() + "/real", home() + "/link");
    std::string out = "untouched";
    EXPECT_TRUE(resolve_path(home() + "/link", out));
    EXPECT_EQ(out, fs::canonical(home() + "/real").string());
    out = "untouched";
    // False also means that the path was already resolved, not just that it is missing; in both
    // cases the output stays untouched, so callers must keep their own path.
    EXPECT_FALSE(resolve_path(fs::canonical(home() + "/real").string(), out));
    EXPECT_EQ(out, "untouched");
    EXPECT_FALSE(resolve_path(home() + "/nothing", out));
    EXPECT_EQ(resolve_existing_path(home() + "/nothing"), home() + "/nothing");
}

TEST(ClientProcesses, ShellOutputAndWidths) {
    std::string out;
    // Standard error is captured too, and the output is filled even though exit status 3 makes the
    // call fail.
    EXPECT_FALSE(run_shell_command("sh -c 'echo oops >&2; exit 3'", out));
    EXPECT_EQ(out, "oops\n");
    out.clear();
    EXPECT_TRUE(run_shell_command("echo fine", out));
    EXPECT_EQ(out, "fine\n");
    EXPECT_EQ(fit_to_width(std::string(40, 'x'), 32), std::string(32, 'x'));
    // Short text is padded with spaces: 30 characters become 32.
    EXPECT_EQ(fit_to_width(std::string(30, 'y'), 32), std::string(30, 'y') + "  ");
    EXPECT_EQ(executable_path(), fs::canonical("/proc/self/exe").string());
}

// Polling or sleeping, the thread runs what is posted to it from another
// thread and what its reactor completes, and returns once the work is gone.
TEST(ChannelThreads, PollingRunServesLikeRun) {
    for (const bool awake : {true, false}) {
        boost::asio::io_service io;
        // The work object keeps the loop from returning while nothing is queued.
        auto work = std::make_unique<boost::asio::io_service::work>(io);
        std::atomic<bool> returned{false};
        std::thread runner([&] {
            run_polling_while(io, [awake] { return awake; });
            returned = true;
        });
        std::atomic<int> posted{0};
        for (int i = 0; i < 3; ++i) {
            io.post([&] { ++posted; });
            // Waiting for each handler before posting the next makes the thread pick up work after
            // running out of it, not just drain a queue. The checks in this loop are EXPECT, since
            // an early return would destroy a joinable thread and end the program.
            EXPECT_TRUE(test::eventually([&] { return posted == i + 1; })) << awake;
        }
        std::atomic<bool> fired{false};
        boost::asio::steady_timer timer(io, std::chrono::milliseconds(1));
        timer.async_wait([&](const boost::system::error_code& ec) { fired = !ec; });
        EXPECT_TRUE(test::eventually([&] { return fired.load(); })) << awake;
        // Must come before the join: with the work object still held, the runner would not return.
        work.reset();
        EXPECT_TRUE(test::eventually([&] { return returned.load(); })) << awake;
        runner.join();
    }
}

} // namespace
} // namespace velbox
