// Core status, the test that gates network work, and the network switch.
#include "core_test_util.h"

namespace velbox::test {
namespace {

// Sets the core's members directly through core_test_access, lets the core take one step of its
// state handling, and checks the status, error fields, timers or log lines that result. The
// internal states used here are 0 paused, 1 idle, 2 index, 3 busy and 5 error; callers outside see
// the error state as 4. make_working supplies what the core needs before it can work, and the
// index flags must be set as well before a refresh has any effect. log() closes the log files, so
// tests read it after the last step they want to see.
class CoreStatus : public ::testing::Test {
protected:
    CoreStatus() : core_(boost::make_shared<core_impl>()) {
        core_->install_callbacks();
        // A folder apart from the sync root, so that the log files do not turn up among the files
        // to be synced.
        core_->set_log_location(log_dir_.path(), "");
    }
    ~CoreStatus() override { core_->shutdown(); }

    // A started core that can work: root, token and a status.
    void make_working(int status = 2) {
        core_test_access::root(*core_) = root_.path();
        core_test_access::token(*core_) = "t";
        core_test_access::status(*core_) = status;
    }
    std::vector<std::string> log() {
        // Closed before reading, so that lines still held in a buffer are in the file.
        core_test_access::base(*core_).close_logs();
        return log_lines(log_dir_.path() + "/core.log");
    }

    // Declared before core_ and so destroyed after it: the core is shut down and released while
    // its root and log folders still exist.
    scratch_root root_, log_dir_;
    boost::shared_ptr<core_impl> core_;
};

// A photo status other than 0 wins, so internal 3 with photo 6 gives 6. With photo 0, states 1 to
// 3 keep their number, 5 becomes 4, and the remaining values of the table, -1 among them, become
// 0.
TEST_F(CoreStatus, PublicStatusMapping) {
    const int cases[][3] = {
        // internal, photo, public
        {0, 0, 0}, {1, 0, 1}, {2, 0, 2},  {3, 0, 3}, {4, 0, 0},
        {5, 0, 4}, {6, 0, 0}, {-1, 0, 0}, {3, 6, 6}, {1, 7, 7},
    };
    for (const auto& c : cases) {
        core_test_access::status(*core_) = c[0];
        core_test_access::photo_status(*core_) = c[1];
        EXPECT_EQ(core_->current_status(), c[2]) << c[0] << " " << c[1];
    }
}

// A root, a status other than 0 and either a token or a login are needed; one credential is
// enough. State 5 with a token still counts as able to work.
TEST_F(CoreStatus, CanWorkNeedsRootStatusAndCredentials) {
    const struct {
        const char* root;
        int status;
        const char* token;
        const char* login;
        bool expected;
    } cases[] = {
        {"/r", 2, "t", "", true}, {"/r", 2, "", "l", true}, {"/r", 0, "t", "", false},
        {"", 2, "t", "", false},  {"/r", 2, "", "", false}, {"/r", 5, "t", "", true},
    };
    for (const auto& c : cases) {
        core_test_access::root(*core_) = c.root;
        core_test_access::status(*core_) = c.status;
        core_test_access::token(*core_) = c.token;
        core_test_access::login(*core_) = c.login;
        EXPECT_EQ(core_test_access::can_work(*core_), c.expected)
            << c.root << " " << c.status << " " << c.token << " " << c.login;
    }
}

TEST_F(CoreStatus, GetStatusReportsTheErrorOnlyInTheErrorState) {
    make_working(2);
    core_test_access::error_code(*core_) = 19;
    core_test_access::error_path(*core_) = "old";
    // Starting from -1 means that the 0 expected for the code can only have been written by
    // get_status.
    int status = -1, code = -1;
    core::typed_path p;
    core_->get_status(&status, &code, &p);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(p.path.empty());
    ::mkdir((root_.path() + "/dir").c_str(), 0700);
    core_test_access::status(*core_) = 5;
    core_test_access::error_path(*core_) = "dir";
    core_->get_status(&status, &code, &p);
    EXPECT_EQ(status, 4);
    EXPECT_EQ(code, 19);
    EXPECT_EQ(p.path.string(), "dir");
    // The error path is relative: "dir" is recognised as a directory because it was made below the
    // sync root.
    EXPECT_TRUE(p.is_directory);
    // Each output may be null, even all three at once; the call only has to return.
    core_->get_status(nullptr, nullptr, nullptr);
}

TEST_F(CoreStatus, ErrorStateArmsTheRecheckOnlyForRetriedCodes) {
    const struct {
        int code;
        bool armed;
    } cases[] = {{19, true}, {3, true}, {22, true}, {8, false}, {10, false}};
    for (const auto& c : cases) {
        // A fresh core for each code, since state 5 and an armed timer would otherwise carry over
        // into the next case.
        auto core = boost::make_shared<core_impl>();
        core->install_callbacks();
        core_test_access::root(*core) = root_.path();
        core_test_access::token(*core) = "t";
        core_test_access::status(*core) = 2;
        core_test_access::index_ready(*core) = true;
        core_test_access::remote_index_ready(*core) = true;
        core_test_access::pending_error_code(*core) = c.code;
        core_test_access::pending_error_path(*core) = "a/b";
        // Moves the pending code and path into the error fields and enters state 5. The recheck
        // timer is a separate decision, made by the code: 19, 3 and 22 arm it, 8 and 10 do not.
        core_test_access::refresh_state(*core, false);
        EXPECT_EQ(core_test_access::status(*core), 5) << c.code;
        EXPECT_EQ(core_test_access::error_code(*core), c.code);
        EXPECT_EQ(core_test_access::error_path(*core).string(), "a/b");
        EXPECT_EQ(core_test_access::error_recheck_armed(*core), c.armed) << c.code;
        core->shutdown();
    }
}

TEST_F(CoreStatus, RefreshWaitsForTheIndexAndLocalChanges) {
    // Not ready: nothing changes.
    make_working(2);
    core_test_access::refresh_state(*core_, false);
    EXPECT_EQ(core_test_access::status(*core_), 2);

    core_test_access::index_ready(*core_) = true;
    core_test_access::remote_index_ready(*core_) = true;
    // A pending local change holds the refresh (noted and refreshed under one
    // hold of the mutex, so that the pending-change pass cannot take it first).
    core_test_access::note_change_and_refresh(*core_, "x");
    // Without the pending change the same flags would let the core go idle, as the next test
    // shows.
    EXPECT_EQ(core_test_access::status(*core_), 2);
}

// Takes two refreshes: the first uses up the rescan request and stays in state 2, the second finds
// nothing left to do and goes to 1.
TEST_F(CoreStatus, RefreshRescanAndIdle) {
    make_working(2);
    core_test_access::index_ready(*core_) = true;
    core_test_access::remote_index_ready(*core_) = true;
    core_test_access::rescan_needed(*core_) = true;
    core_test_access::refresh_state(*core_, false);
    EXPECT_FALSE(core_test_access::rescan_needed(*core_));
    EXPECT_EQ(core_test_access::status(*core_), 2);
    core_test_access::refresh_state(*core_, false);
    EXPECT_EQ(core_test_access::status(*core_), 1);
    EXPECT_TRUE(has_line(log(), "Core IDLE"));
}

TEST_F(CoreStatus, QuotaErrorWithRecheckAsksForTheQuotaAgain) {
    make_working(2);
    core_test_access::index_ready(*core_) = true;
    core_test_access::remote_index_ready(*core_) = true;
    core_test_access::quota_known(*core_) = true;
    core_test_access::pending_error_code(*core_) = 8;
    // With the recheck flag, code 8 makes the core forget the quota it knew and stay in state 2;
    // without the flag the same code leads to the error state, as in the test of the retried
    // codes.
    core_test_access::refresh_state(*core_, true);
    EXPECT_FALSE(core_test_access::quota_known(*core_));
    EXPECT_EQ(core_test_access::status(*core_), 2);
}

TEST_F(CoreStatus, EnterErrorStateClearsCredentials) {
    make_working(3);
    core_test_access::login(*core_) = "l";
    core_test_access::enter_error_state(*core_, 10);
    EXPECT_EQ(core_test_access::status(*core_), 5);
    EXPECT_EQ(core_test_access::error_code(*core_), 10);
    EXPECT_TRUE(core_test_access::token(*core_).empty());
    EXPECT_TRUE(core_test_access::login(*core_).empty());
    // A core that cannot work ignores it.
    core_test_access::enter_error_state(*core_, 11);
    EXPECT_EQ(core_test_access::error_code(*core_), 10);
}

TEST_F(CoreStatus, StatusLogLines) {
    make_working(2);
    const struct {
        int state;
        const char* line;
    } cases[] = {{1, "Core IDLE"}, {3, "Core BUSY"}, {0, "Core PAUSED"}, {2, "Core INDEX"}};
    for (const auto& c : cases)
        core_test_access::set_engine_state(*core_, c.state);
    const auto lines = log();
    for (const auto& c : cases)
        EXPECT_TRUE(has_line(lines, c.line)) << c.line;
}

TEST_F(CoreStatus, OnlyTheErrorStateKeepsAPendingRecheck) {
    make_working(5);
    // State 5 comes first and leaves its timer running, so the second pass also arms a recheck
    // that is already armed.
    for (const int state : {5, 0, 1, 2, 3}) {
        core_test_access::arm_error_recheck(*core_);
        ASSERT_TRUE(core_test_access::error_recheck_armed(*core_));
        core_test_access::set_engine_state(*core_, state);
        EXPECT_EQ(core_test_access::error_recheck_armed(*core_), state == 5) << state;
    }
}

TEST_F(CoreStatus, NetworkTransitionsAreLoggedOnce) {
    core_->set_network_enabled(true); // already enabled: nothing
    core_->set_network_enabled(false);
    core_->set_network_enabled(false);
    core_->set_network_enabled(true);
    core_->set_network_enabled(true);
    const auto lines = log();
    // Counted rather than looked up, since has_line would not notice a repeated line. Five calls
    // contain two real changes.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Network disabled"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Network enabled"), 1);
}

TEST_F(CoreStatus, BeginWorkAsksForTheUserInformation) {
    // Nothing listens on the port: the probe fails, which it reports to no one.
    core_test_access::root(*core_) = root_.path();
    core_test_access::disk_url(*core_) = "https://127.0.0.1:1";
    core_->begin_work();
    EXPECT_EQ(core_test_access::status(*core_), 2); // enters the index state
    core_->begin_work(); // status 2 already: nothing more
    // Lets the failed probe finish before the log is closed and read.
    core_->stop_userinfo_and_wait();
    const auto lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "User info GET"), 1);
}

TEST_F(CoreStatus, ARestartOfAWorkingCoreAsksForTheAccountAgainAndReentersTheIndexState) {
    core_test_access::root(*core_) = root_.path();
    core_test_access::token(*core_) = "t";
    core_test_access::disk_url(*core_) = "https://127.0.0.1:1";
    core_->restart_sync(); // cannot work yet: nothing
    EXPECT_EQ(core_test_access::status(*core_), 0);
    core_->begin_work();
    core_->stop_userinfo_and_wait();
    // Set to idle by hand, so that the 2 seen afterwards must come from restart_sync.
    core_test_access::set_engine_state(*core_, 1);
    ASSERT_EQ(core_test_access::status(*core_), 1);
    core_->restart_sync();
    EXPECT_EQ(core_test_access::status(*core_), 2);
    core_->stop_userinfo_and_wait();
    const auto lines = log();
    // One request from begin_work and one from the second restart; the first restart, without a
    // status, sent none.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "User info GET"), 2);
}

} // namespace
} // namespace velbox::test
