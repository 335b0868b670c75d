/*
 * Drives core_wrapper through its callbacks, its resume after sleep and its start of work. The
 * first tests feed it client statuses and error codes and compare what the callbacks, or the log
 * in their absence, received. The resume tests give it a clock that can jump and a short monitor
 * period, then follow its progress through the log, because the restart happens on the monitor's
 * thread. The last test uses the local service and asks the core whether it can work.
 */
#include "src/core_wrapper.h"

#include "src/app_settings.h"

#include "channel_test_util.h"
#include "daemon_fixture.h"
#include "leaf_test_util.h"
#include "suspend_clock.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

namespace velbox {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::slurp;

// Overrides nothing: start needs a receiver, but these tests look at none of its events.
class quiet_receiver : public basic_event_demux {};

class Wrapper : public test::scratch_home {
protected:
    void SetUp() override {
        scratch_home::SetUp();
        // Has to be set before the instance is taken, because the log opens its file and writes
        // its first line at that moment.
        daemon_log_path = home() + "/cli.log";
        log_ = daemon_log::instance();
    }
    void TearDown() override {
        // Given up before the scratch home is torn down, so that the log's closing line is written
        // while its folder is still there.
        log_.reset();
        scratch_home::TearDown();
    }
    std::string log_text() { return slurp(home() + "/cli.log"); }
    // The machine sleeps before the monitor's next tick; the monitor's own
    // callback may still be finishing the last resume.
    void suspend(boost::posix_time::time_duration d) { clock_.suspend(d); }

    boost::shared_ptr<daemon_log> log_;
    test::suspend_clock clock_;
};

TEST_F(Wrapper, ClientStatusTable) {
    core_wrapper w;
    std::vector<std::string> calls;
    w.set_error_callback([&](const std::string& t, int s) {
        calls.push_back("error " + std::to_string(s) + " " + t);
    });
    w.set_warning_callback([&](const std::string& t) { calls.push_back("warning " + t); });
    w.set_success_callback([&] { calls.push_back("success"); });
    // The status is compared exactly: "Banned" is as unknown as "other" and ends as a connection
    // error, while an empty status means success.
    for (const char* status : {"deprecated", "disabled", "banned", "", "Banned", "other"})
        w.check_client_status(status);
    // Six statuses, four codes and the login error make eleven calls but only nine entries,
    // because two of the codes report nothing.
    for (int code : {2, 3, 4, 5})
        w.on_userinfo_error(code);
    w.on_login_error();
    const std::string blocked =
        "Your account has been blocked. Details at: " + settings().blocked_account_page;
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "warning The client version is outdated, please update.",
                         "error 2 The current version of Velbox is not supported. Please update.",
                         "error 3 " + blocked,
                         "success",
                         "error 4 Connection error",
                         "error 4 Connection error",
                         "error 3 " + blocked,
                         "error 4 Connection error",
                         "error 1 Login error",
                     }));
}

TEST_F(Wrapper, EmptyCallbacksLeaveANote) {
    // No callback is set, so each report must end as a note in the log instead of a call through
    // an empty function. The number in a note tells which place in the code left it.
    core_wrapper w;
    w.set_log(log_);
    for (const char* status : {"deprecated", "disabled", "banned", "", "other"})
        w.check_client_status(status);
    w.on_userinfo_error(5);
    w.on_userinfo_error(4);
    w.on_login_error();
    const std::string text = log_text();
    for (const char* note :
         {"ERROR: warning_callback_ is empty (3)", "ERROR: error_callback_ is empty (1)",
          "ERROR: error_callback_ is empty (2)", "ERROR: success_callback_ is empty (1)",
          "ERROR: error_callback_ is empty (3)", "ERROR: error_callback_ is empty (4)",
          "ERROR: error_callback_ is empty (5)", "ERROR: error_callback_ is empty (7)"})
        EXPECT_NE(text.find(note), std::string::npos) << note;
}

// How often the log holds the text.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search goes on one character after the last hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        ++n;
    return n;
}

TEST_F(Wrapper, AResumeRestartsTheCoreUnlessItWasStopped) {
    // Declared before the wrapper and so destroyed after it: the wrapper is given its address.
    quiet_receiver receiver;
    const std::string sync = home() + "/parent/sync";
    fs::create_directories(sync);
    // The monitor ticks every 5 ms on the test's clock, so a jump of 8 seconds looks like a sleep
    // without the test having to wait that long.
    core_wrapper w([this] { return clock_.now(); }, boost::posix_time::milliseconds(5));
    w.set_log(log_);
    std::vector<std::string> warnings;
    std::mutex m;
    w.set_warning_callback([&](const std::string& t) {
        // The callback runs on the monitor's thread while the test reads the list on its own.
        std::lock_guard<std::mutex> lock(m);
        warnings.push_back(t);
    });
    w.start(sync, &receiver, 0);
    w.add_exclude_dir("skip", true);
    suspend(boost::posix_time::seconds(8));
    // The resume reopens the log, which writes "Restart log"; counting that line tells how many
    // resumes got as far as a restart.
    ASSERT_TRUE(eventually([&] { return count_of(log_text(), "Restart log") == 1; }));
    EXPECT_EQ(count_of(log_text(), "Power monitoring resume"), 1u);

    // Deleted while asleep: made again, one level.
    fs::remove_all(sync);
    suspend(boost::posix_time::seconds(8));
    ASSERT_TRUE(eventually([&] { return count_of(log_text(), "Restart log") == 2; }));
    EXPECT_TRUE(fs::is_directory(sync));

    // Its parent gone too: a warning, and the core stays stopped.
    fs::remove_all(home() + "/parent");
    suspend(boost::posix_time::seconds(8));
    ASSERT_TRUE(eventually([&] { return log_text().find("Fail create sync dir") != std::string::npos; }));
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], "cannot create sync directory at " + sync);
    }
    // The third resume failed at the folder, so the count stays where the second left it.
    EXPECT_EQ(count_of(log_text(), "Restart log"), 2u);

    // After a stop a resume only leaves its note.
    fs::create_directories(sync);
    w.stop();
    suspend(boost::posix_time::seconds(8));
    // Four sleeps leave four resume notes, against two restarts.
    ASSERT_TRUE(eventually([&] { return count_of(log_text(), "Power monitoring resume") == 4; }));
    EXPECT_EQ(count_of(log_text(), "Restart log"), 2u);
}

// The daemon adds folders to exclude on its strand while a resume replays
// them on the power monitor's thread: the list is never read and written at
// once (a race that the thread sanitizer reports).
TEST_F(Wrapper, FoldersExcludedWhileAResumeReplaysThemAreKept) {
    quiet_receiver receiver;
    const std::string sync = home() + "/sync";
    fs::create_directories(sync);
    core_wrapper w([this] { return clock_.now(); }, boost::posix_time::milliseconds(5));
    w.set_log(log_);
    w.start(sync, &receiver, 0);
    std::atomic<bool> restarted{false};
    std::thread adder([&] {
        // The limit ends the loop even if no restart comes, and the yield gives the monitor's
        // thread its turn between two folders.
        for (int i = 0; i < 20000 && !restarted; ++i) {
            w.add_exclude_dir("skip" + std::to_string(i), true);
            std::this_thread::yield();
        }
    });
    suspend(boost::posix_time::seconds(8));
    // Kept in a variable and checked after the join: leaving the test with the thread still
    // joinable would end the whole program.
    const bool seen =
        eventually([&] { return count_of(log_text(), "Restart log") == 1; });
    // Set even when the restart was not seen, so that the join need not wait for all the remaining
    // rounds.
    restarted = true;
    adder.join();
    EXPECT_TRUE(seen);
}

// After a start the core waits for its work to begin. The daemon's restart of
// synchronisation (after its first listing) begins it; on a core that works,
// it compares the folder again.
class WrapperOnTheService : public test::daemon_fixture {};

TEST_F(WrapperOnTheService, RestartSyncBeginsTheWorkOfAStartedCore) {
    quiet_receiver receiver;
    core_wrapper w;
    w.set_token(service_.account().token);
    w.start(sync_dir(), &receiver, 0);
    auto can_work = [&] {
        // The lock lasts only for this one question and is released on return, before restart_sync
        // is called.
        boost::mutex::scoped_lock lock(w.core()->core_mutex());
        return w.core()->can_work();
    };
    EXPECT_FALSE(can_work());
    w.restart_sync();
    EXPECT_TRUE(can_work());
    // On a core that already works a second call must not take it back to waiting.
    w.restart_sync();
    EXPECT_TRUE(can_work());
    w.stop();
}

} // namespace
} // namespace velbox
