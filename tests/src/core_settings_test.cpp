/*
 * Builds core_settings from options and checks the record, the errors and their order, and what
 * reaches a core. The fixture writes an encrypted token file into a scratch home and fills a set
 * of good options; each test copies or changes these and constructs the record again. Since the
 * constructor reads the token file, the installation id and the sync folder from disk, the tests
 * also damage or lock those files between constructions.
 */
#include "src/core_settings.h"

#include "src/app_settings.h"

#include "src/core_wrapper.h"
#include "src/user_paths.h"

#include "core/core/facade/core_impl.h"

#include "leaf_test_util.h"
#include "support/run_as.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace velbox {
namespace {

namespace fs = std::filesystem;
using test::spit;

class Settings : public test::scratch_home {
protected:
    void SetUp() override {
        scratch_home::SetUp();
        token_ = home() + "/token";
        ASSERT_TRUE(write_token_file(token_, "the-token"));
        // This folder is only named here, not made: the first test needs it to be absent until the
        // constructor creates it.
        opts_.set("dir", home() + "/sync", true, false);
        opts_.set("auth", token_, true, false);
        opts_.set("proxy", "no", true, false);
    }
    // An empty result means that the constructor succeeded, so a test that expects a message also
    // fails when no error comes.
    std::string error_of(const options& o) {
        try {
            core_settings s(o);
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }
    std::string token_;
    options opts_;
};

TEST_F(Settings, ChecksComeInTheirOrder) {
    options o = opts_;
    o.set("auth", home() + "/none", true, false);
    EXPECT_EQ(error_of(o), "file with OAuth token hasn't been found.\nUse 'token' command to "
                           "authenticate and create this file");
    EXPECT_FALSE(fs::exists(home() + "/sync")); // no folder made before the token file is there
    // The token file is good here, so the missing "dir" is the first thing left to complain about.
    options no_dir;
    no_dir.set("auth", token_, true, false);
    EXPECT_EQ(error_of(no_dir), "option 'dir' is missing");
    spit(home() + "/empty", "");
    o.set("auth", home() + "/empty", true, false);
    // An empty token file passes the test for existence and fails only when it is read, which
    // comes after the sync folder was made.
    EXPECT_EQ(error_of(o), "failed to read OAuth token from file '" + home() + "/empty'");
    EXPECT_TRUE(fs::is_directory(home() + "/sync")); // made on the way
}

// A token line read under another key (a damaged installation id file
// gives another key) or a damaged line is no error: it gives another text
// of the same length, which the service then refuses.
TEST_F(Settings, AnotherKeyOrADamagedLineGivesAnotherToken) {
    const std::string iid = home() + "/.config/velbox/iid";
    ASSERT_TRUE(fs::is_regular_file(iid)); // made for the token's key
    const std::string id = test::slurp(iid);
    const std::string line = test::slurp(token_);
    const struct {
        const char* name;
        std::function<void()> damage;
    } cases[] = {
        {"id overwritten", [&] { spit(iid, "\x13\x07 no id at all"); }},
        {"id emptied", [&] { spit(iid, ""); }},
        {"id unreadable", [&] { fs::remove(iid), fs::create_directory(iid); }},
        {"token line damaged", [&] { spit(token_, "g" + line.substr(1)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have left a directory at this path, as "id unreadable" does, and a
        // file could not be written over it. Removing whatever is there lets every case start from
        // the same good pair of files.
        fs::remove_all(iid);
        spit(iid, id);
        spit(token_, line);
        // Proves that the restored files work again, so that a changed token below comes from this
        // case's damage alone.
        ASSERT_EQ(core_settings(opts_).token, "the-token");
        c.damage();
        std::string token;
        EXPECT_NO_THROW(token = core_settings(opts_).token);
        EXPECT_EQ(token.size(), std::string("the-token").size());
        EXPECT_NE(token, "the-token");
    }
}

TEST_F(Settings, TheRecordFromGoodOptions) {
    fs::create_directories(home() + "/real");
    fs::create_directory_symlink(home() + "/real", home() + "/link");
    options o = opts_;
    o.set("dir", home() + "/link", true, false);
    // The list is split at each comma and only spaces are trimmed: " a " becomes "a", the tab
    // before "c" stays, and the two commas in a row leave an empty entry.
    o.set("exclude-dirs", " a , b,\tc,,d", true, false);
    o.set("read-only", "", true, false);
    o.set("overwrite", "", true, false);
    o.set("temporary", "", true, false);
    o.add_tag(1);
    const core_settings s(o);
    EXPECT_EQ(s.token, "the-token");
    // The option named the link; the record holds the real folder behind it.
    EXPECT_EQ(s.sync_dir, fs::canonical(home() + "/real").string());
    EXPECT_EQ(s.exclude_dirs, (std::list<std::string>{"a", "b", "\tc", "", "d"}));
    EXPECT_TRUE(s.read_only && s.overwrite && s.temporary);
    EXPECT_EQ(s.launch_tags.count(1), 0u);
    EXPECT_TRUE(s.proxy_host.empty());
    EXPECT_EQ(s.conflict_mode(), 5);
    std::set<std::string> set;
    core_settings twice;
    // The list may hold a name twice; collecting it into a set leaves "x" and "y".
    twice.exclude_dirs = {"x", "y", "x"};
    twice.collect_exclude_dirs(set);
    EXPECT_EQ(set, (std::set<std::string>{"x", "y"}));
}

// Overwrite counts only together with read_only: alone it gives 0, the same as neither flag, while
// read_only gives 1 and both give 5.
TEST(SettingsModes, ConflictModeTable) {
    const struct {
        bool read_only, overwrite;
        int mode;
    } cases[] = {{false, false, 0}, {false, true, 0}, {true, false, 1}, {true, true, 5}};
    for (const auto& c : cases) {
        core_settings s;
        s.read_only = c.read_only;
        s.overwrite = c.overwrite;
        EXPECT_EQ(s.conflict_mode(), c.mode);
    }
}

TEST_F(Settings, AFolderThatCannotBeWrittenIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to check as another user";
    // Root owns this folder, and mode 0755 lets others enter and list it but not write, so the
    // refusal comes from the missing write permission and not from an unreachable path.
    const std::string locked = home() + "/locked";
    fs::create_directories(locked);
    ::chmod(home().c_str(), 0755);
    ::chmod(locked.c_str(), 0755);
    ::chmod(token_.c_str(), 0644);
    options o = opts_;
    o.set("dir", locked, true, false);
    // The token file cannot be decrypted by another user: the access test
    // comes first.
    const int r = test::run_as_nobody([&] {
        // The verdict goes back as a number, 0 for the expected message, and is checked by the
        // test itself below.
        return error_of(o) == "no permission to access dir path: " + locked ? 0 : 1;
    });
    EXPECT_EQ(r, 0);
}

TEST_F(Settings, AppliedToACore) {
    core_settings s(opts_);
    core_wrapper w;
    s.apply_to_core(w.core());
    auto& core = *w.core();
    // Held for all the reads below, since they look into the core's own state.
    boost::mutex::scoped_lock lock(core.core_mutex());
    EXPECT_EQ(core.remote_root(), velbox::settings().storage_url + "/disk");
    // The options name no folder to exclude, so these two paths are ignored by default, while an
    // ordinary file is not.
    EXPECT_TRUE(core.is_ignored(util::path(".sync/core.log"), false));
    EXPECT_TRUE(core.is_ignored(util::path(".directory"), false));
    EXPECT_FALSE(core.is_ignored(util::path("a.txt"), false));
}

} // namespace
} // namespace velbox
