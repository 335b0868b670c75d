/*
 * Runs tables of inputs through the text helpers and pins the exact result of each row, edge cases
 * included. Some helpers read process-wide state, namely the environment or the application
 * settings, so their tests set it before the first call. The hash is checked once against the
 * system's sha1sum; later expectations then build on sha1_hex itself.
 */
#include "src/text_utils.h"

#include "src/app_settings.h"
#include "src/user_paths.h"

#include "leaf_test_util.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace velbox {
namespace {

using test::scoped_env;

// Only the row "a/./b" tells the two functions apart: normalize_path puts the working directory in
// front, normalize_path_cstr does not. In "/a /b/.." the ".." drops "b", and the blank this leaves
// at the end goes as well, giving "/a".
TEST(PathText, NormalisationTable) {
    scoped_env home("HOME", "/home/u");
    const std::string cwd = std::filesystem::current_path().string();
    const struct {
        const char* in;
        std::string absolute;
        std::string relative;
    } cases[] = {
        {"  ~/a//b/./c/  ", "/home/u/a/b/c", "/home/u/a/b/c"},
        {"~", "/home/u", "/home/u"},
        {"/a/b/../c", "/a/c", "/a/c"},
        {"/a/..", "/a", "/a"},
        {"/..", "/", "/"},
        {"/", "/", "/"},
        {"///", "/", "/"},
        {"'/q/x'", "/q/x", "/q/x"},
        {"\"/q/y\"", "/q/y", "/q/y"},
        {"a/./b", cwd + "/a/b", "a/b"},
        {"   ", "", ""},
        {"", "", ""},
        // Blanks before a trailing "/" end the text as well.
        {"/h= /", "/h=", "/h="},
        {"'/x '", "/x", "/x"},
        {"/ /", "/", "/"},
        // So do blanks that folding leaves at the end, and the piece they
        // ended is folded again.
        {"/a /.", "/a", "/a"},
        {"/a /b/..", "/a", "/a"},
        {"/a/b/.. /.", "/a", "/a"},
        {"/a/ /.", "/a", "/a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_path(c.in), c.absolute) << c.in;
        EXPECT_EQ(normalize_path_cstr(c.in), c.relative) << c.in;
        // What a client passes on as an option reads the same again.
        EXPECT_EQ(normalize_path(c.absolute), c.absolute) << c.in;
    }
}

// A shared text prefix is not enough ("/sx" is not below "/s"), a folder is not below itself, and
// the base "/" has nothing below it.
TEST(PathText, StrictlyBelow) {
    const struct {
        const char* path;
        const char* base;
        bool below;
        const char* relative;
    } cases[] = {
        {"/s/x", "/s/", true, "x"},
        {"/s/x/y/", "/s", true, "x/y"},
        {"/s", "/s", false, ""},
        {"/sx", "/s", false, ""},
        {"/anything", "/", false, ""},
        // ".." drops a piece only when two are collected: "/s/../t" is "/s/t".
        {"/s/../t", "/s", true, "t"},
    };
    for (const auto& c : cases) {
        // The preset text shows that a refused path leaves the output argument as it was.
        std::string out = "untouched";
        EXPECT_EQ(path_is_below(c.path, c.base, out), c.below) << c.path;
        EXPECT_EQ(out, c.below ? c.relative : "untouched") << c.path;
    }
}

TEST(Fingerprint, Sha1MatchesTheToolAndOrderIsFixed) {
    EXPECT_EQ(sha1_hex("abc"), test::tool_output("printf abc | sha1sum | cut -c1-40"));
    std::string plain, overwrite, ro, other_token;
    options_fingerprint(false, false, "/s", "t", plain);
    options_fingerprint(true, false, "/s", "t", overwrite);
    options_fingerprint(false, true, "/s", "t", ro);
    options_fingerprint(false, false, "/s", "t2", other_token);
    // The hashed text is "dir" + "/s" + "token" + "t" without separators, with the names of the
    // set flags in front.
    EXPECT_EQ(plain, sha1_hex("dir/stokent"));
    EXPECT_EQ(overwrite, sha1_hex("overwritedir/stokent"));
    EXPECT_EQ(ro, sha1_hex("read-onlydir/stokent"));
    EXPECT_NE(other_token, plain);
    std::string both;
    options_fingerprint(true, true, "/s", "t", both);
    EXPECT_EQ(both, sha1_hex("overwriteread-onlydir/stokent"));
}

TEST(SmallTexts, Logins) {
    app_settings s;
    s.mail_domain = "mail.test";
    // normalise_login takes no domain argument, so the domain has to be in the global settings
    // before the loop.
    set_settings(s);
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"anna", "anna@mail.test"},  {"anna@x.org", "anna@x.org"},
        {"anna@", "anna@mail.test"}, {"a@b@c", "a@b"},
        {"@x", "@x"},                {"", ""},
        {"a@@b", "a@b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalise_login(c.in), c.out) << c.in;
    // Puts default settings back, or later tests in this process would still see "mail.test".
    set_settings(app_settings());
}

TEST(SmallTexts, NumbersAndVersions) {
    // "x" and 2147483648, one past the 32-bit maximum, are skipped, and the second 3 collapses in
    // the set. The minimum is written as a subtraction because 2147483648 does not fit an int
    // literal.
    EXPECT_EQ(parse_int_set("3  1 x   3 -2 +7 2147483648 -2147483648"),
              (std::set<std::int32_t>{-2147483647 - 1, -2, 1, 3, 7}));
    const struct {
        const char* text;
        std::uint32_t major, minor;
    } versions[] = {{"10.04", 10, 4}, {"12", 12, 0}, {"3.x", 3, 0},
                    {"release 7", 7, 0}, {"", 0, 0}, {"none", 0, 0}};
    for (const auto& v : versions) {
        // Starting from 9 proves that both outputs are written even when the text holds no number.
        std::uint32_t major = 9, minor = 9;
        parse_version_pair(v.text, major, minor);
        EXPECT_EQ(major, v.major) << v.text;
        EXPECT_EQ(minor, v.minor) << v.text;
    }
}

TEST(SmallTexts, EpochSeconds) {
    using boost::posix_time::time_from_string;
    // The fraction is cut off, not rounded: 05.9 seconds count as 05.
    EXPECT_EQ(ptime_to_epoch_seconds(time_from_string("2021-01-02 03:04:05.9")), "1609556645");
    EXPECT_EQ(ptime_from_epoch_seconds("1609556645 trailing"),
              time_from_string("2021-01-02 03:04:05"));
    EXPECT_EQ(ptime_from_epoch_seconds("none"), time_from_string("1970-01-01 00:00:00"));
    EXPECT_EQ(current_uid_text(), std::to_string(::getuid()));
}

TEST(Locations, DaemonNamesDeriveFromTheFolder) {
    scoped_env tmp("TMPDIR", "/tmp/");
    const std::string digest = sha1_hex("/home/u/Velbox");
    EXPECT_EQ(daemon_temp_dir("/home/u/Velbox"), "/tmp/velbox-" + digest + "s");
    // The leading NUL byte marks a Linux abstract socket address, which has no entry in the file
    // system. It is built separately because a literal starting with "\0" would convert to an
    // empty string.
    EXPECT_EQ(daemon_socket_name("/home/u/Velbox"),
              std::string(1, '\0') + "/tmp/velbox-" + digest + "s/daemon");
    EXPECT_EQ(daemon_params_path("/home/u/Velbox"), "/tmp/velbox-" + digest + "s/params");
    // An empty TMPDIR counts as unset, so temp_root goes on to TMP.
    scoped_env empty("TMPDIR", "");
    scoped_env tmp2("TMP", "/var/tmp");
    EXPECT_EQ(temp_root(), "/var/tmp");
    EXPECT_EQ(cli_stop_info_path("/s"), "/s/.sync/cli_stop_info");
}

} // namespace
} // namespace velbox
