/*
 * Checks how the user's files are found, read and written: the configuration, its default text and
 * the token file. The tests that touch files work in a scratch home folder, and the others use
 * tables or a made-up HOME. Together they fix which input is skipped, which is refused by a false
 * result, and which throws.
 */
#include "src/user_paths.h"

#include "src/install_id.h"

#include "leaf_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace velbox {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::slurp;
using test::spit;

// The scratch home is also what config_file_path resolves against, so the tests never write to the
// real user's configuration.
class UserFiles : public test::scratch_home {};

// A "#" starts a comment only in the first column; after a blank it becomes part of the name. The
// first "=" splits the line, and one pair of quotes is removed, so "\"'no'\"" keeps its inner
// quotes.
TEST(ConfigLines, Table) {
    const struct {
        const char* line;
        bool taken;
        const char* name;
        const char* value;
    } cases[] = {
        {"   dir  =  '/data/sync'  ", true, "dir", "/data/sync"},
        {"#dir=/x", false, "", ""},
        {" #dir=/x", true, "#dir", "/x"},
        {"proxy=", true, "proxy", ""},
        {"proxy = \"'no'\"", true, "proxy", "'no'"},
        {"nothing here", false, "", ""},
        {"   ", false, "", ""},
        {"a=b=c\r", true, "a", "b=c"},
    };
    for (const auto& c : cases) {
        std::string name, value;
        EXPECT_EQ(parse_config_line(c.line, name, value), c.taken) << c.line;
        if (c.taken) {
            EXPECT_EQ(name, c.name) << c.line;
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

TEST_F(UserFiles, TheConfigurationNeverOverridesTheCommandLine) {
    spit(home() + "/c.cfg", "dir = '/data/sync/'\nproxy=\nunknown=1\n #dir=/no\nread-only\n"
                            "exclude-dirs=a,b\n");
    options opts;
    // Set before the file is read, as the command line would be, so the file's "a,b" must lose to
    // "cmd".
    opts.set("exclude-dirs", "cmd", true, false);
    read_config_file(home() + "/c.cfg", option_table, opts);
    // The path value has lost its trailing "/", and an empty proxy is kept as a value. The unknown
    // name, "#dir" and the line without "=" leave no entry.
    EXPECT_EQ(opts.values(), (std::map<std::string, std::string>{
                                 {"dir", "/data/sync"}, {"exclude-dirs", "cmd"}, {"proxy", ""}}));
    EXPECT_EQ(opts.daemon_tags(), (std::set<launch_tag>{8, 11, 12, 15, 18, 19}));
    // Unlike an empty proxy, an empty auth is an error.
    spit(home() + "/bad.cfg", "auth=\n");
    EXPECT_THROW(read_config_file(home() + "/bad.cfg", option_table, opts), std::runtime_error);
    // A missing file is no error and sets nothing; a fresh object is needed to see that.
    options untouched;
    read_config_file(home() + "/missing.cfg", option_table, untouched);
    EXPECT_TRUE(untouched.values().empty());
}

TEST_F(UserFiles, DefaultConfigurationIsWrittenOnlyWhereNothingIs) {
    const std::string path = config_file_path();
    write_default_config(path);
    const std::string text = slurp(path);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(text.rfind("# Path to authentication data file. File must be prepared using token "
                         "command.\nauth=" +
                             home() + "/.config/velbox/passwd\n\n# Velbox directory.\n",
                         0),
              0u);
    const std::string tail =
        "# Don't use proxy server:\n#proxy=no\n# Use system proxy settings (default):\n"
        "#proxy=auto\n";
    // Without this check a shorter text would make the unsigned subtraction below wrap around, and
    // substr would throw.
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(mode_of(path), 0600u);
    // Neither an existing file nor a link planted at the name is written.
    spit(path, "");
    write_default_config(path);
    EXPECT_EQ(slurp(path), "");
    // The name has to be free first, since create_symlink fails on an existing one.
    fs::remove(path);
    spit(home() + "/victim", "precious");
    fs::create_symlink(home() + "/victim", path);
    write_default_config(path);
    EXPECT_EQ(slurp(home() + "/victim"), "precious");
}

TEST_F(UserFiles, TokenFileRoundTripAndDamage) {
    const std::string path = home() + "/passwd";
    ASSERT_TRUE(write_token_file(path, "y0_secret-token"));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(slurp(path), encrypt_token("y0_secret-token") + "\n");
    std::string token;
    EXPECT_TRUE(read_token_file(path, token));
    EXPECT_EQ(token, "y0_secret-token");
    // A file without a line gives no token; a line of other digits gives
    // another text of half its length.
    spit(path, "");
    EXPECT_FALSE(read_token_file(path, token));
    for (const char* damaged : {"zz\n", "0g\n"}) {
        spit(path, damaged);
        // True means only that a line was read, not that its digits were valid: two characters
        // give one byte, whatever they are.
        EXPECT_TRUE(read_token_file(path, token)) << damaged;
        EXPECT_EQ(token.size(), 1u) << damaged;
    }
    EXPECT_FALSE(read_token_file(home() + "/none", token));
    // The writer does not create a missing parent folder; it returns false.
    EXPECT_FALSE(write_token_file(home() + "/missing/passwd", "t"));
}

TEST(Locations, HomeAndItsFiles) {
    test::scoped_env home("HOME", "/h");
    EXPECT_EQ(config_file_path(), "/h/.config/velbox/config.cfg");
    EXPECT_EQ(token_file_path(), "/h/.config/velbox/passwd");
    EXPECT_EQ(user_iid_path(), "/h/.config/velbox/iid");
    EXPECT_EQ(crash_report_path(), "/h/.config/velbox/crash.txt");
    EXPECT_EQ(default_sync_dir(), "/h/Velbox");
    EXPECT_EQ(system_iid_path(), "/etc/velbox/iid");
    // With HOME removed, the lookup has to fall back to another source.
    test::scoped_env none("HOME", std::nullopt);
    EXPECT_FALSE(home_directory().empty()); // the password entry's
}

} // namespace
} // namespace velbox
