#include "src/options.h"

#include "leaf_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace velbox {
namespace {

std::list<std::string> list_of(std::initializer_list<const char*> items) {
    return std::list<std::string>(items.begin(), items.end());
}

// Parses the arguments; the error text when parsing throws.
std::string parse(std::initializer_list<const char*> args, options& opts,
                  std::list<std::string>* positional = nullptr) {
    argument_list list("/bin/velbox", list_of(args));
    try {
        parse_command_line(list, option_table, opts);
    } catch (const std::exception& e) {
        return e.what();
    }
    if (positional)
        *positional = list.arguments();
    return {};
}

std::string value(const options& opts, const std::string& name) {
    std::string v = "<absent>";
    opts.get(name, v);
    return v;
}

TEST(CommandLine, OptionFormsAndTheirValues) {
    const struct {
        std::initializer_list<const char*> args;
        const char* name;
        const char* value;
    } cases[] = {
        {{"--dir=/a", "--dir=/b"}, "dir", "/b"},
        {{"--dir", "=", "=", "/data"}, "dir", "/data"},
        {{"-d", "/x//y/"}, "dir", "/x/y"},
        {{"-dir=/data"}, "dir", "/data"},
        {{"--d", "/data"}, "dir", "/data"},
        {{"--proxy=\"\""}, "proxy", ""},
        {{"--proxy=\"a\""}, "proxy", "a"},
        {{"--proxy=\""}, "proxy", ""},
        {{"--proxy=\"ab\"c\""}, "proxy", "ab\"c"},
        {{"--exclude-dirs", "a,b"}, "exclude-dirs", "a,b"},
        {{"--read-only=yes"}, "read-only", ""},
        {{"-D"}, "no-daemon", ""},
        {{}, "proxy", "auto"},
        {{}, "dir", "<absent>"},
    };
    for (const auto& c : cases) {
        options opts;
        EXPECT_EQ(parse(c.args, opts), "") << c.name;
        EXPECT_EQ(value(opts, c.name), c.value) << c.name;
    }
}

TEST(CommandLine, ErrorsNameWhatWasTyped) {
    const struct {
        std::initializer_list<const char*> args;
        const char* error;
    } cases[] = {
        {{"--dir=\"\""}, "the parameter 'dir' requires a value"},
        {{"start", "-d"}, "the parameter 'd' requires a value"},
        {{"--auth", "="}, "the parameter 'auth' requires a value"},
        {{"--"}, "unknown option: '--'"},
        {{"--verbose"}, "unknown option: '--verbose'"},
    };
    for (const auto& c : cases) {
        options opts;
        EXPECT_EQ(parse(c.args, opts), c.error);
    }
}

TEST(CommandLine, PositionalArgumentsKeepTheirOrder) {
    options opts;
    std::list<std::string> rest;
    ASSERT_EQ(parse({"start", "--dir", "/data", "-", "-hv", "extra"}, opts, &rest), "");
    EXPECT_EQ(rest, list_of({"start", "-", "-hv", "extra"}));
    EXPECT_EQ(value(opts, "dir"), "/data");
    EXPECT_EQ(opts.daemon_tags(), (std::set<launch_tag>{1, 8}));
}

TEST(CommandLine, TagsOfOptionsAndOfTheConfiguration) {
    options opts;
    ASSERT_EQ(parse({"--tag=3 4 x +5 99999999999", "--proxy=no"}, opts), "");
    EXPECT_FALSE(opts.set("proxy", "auto", false, true)); // kept, but tagged as configured
    opts.set("read-only", "", false, true);
    opts.store_tags();
    EXPECT_EQ(value(opts, "tag"), "3 4 5 12 13 19 20");
    EXPECT_EQ(value(opts, "proxy"), "no");
    opts.set("temporary", "", true, false);
    opts.add_tag(1);
    EXPECT_EQ(opts.daemon_tags().count(1), 0u);
}

TEST(CommandLine, RequireAndTheDefaultProxy) {
    options opts;
    EXPECT_EQ(opts.require("proxy"), "auto");
    try {
        opts.require("dir");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "option 'dir' is missing");
    }
}

TEST(CommandLine, OptionsTravelToADaemonUnchanged) {
    options opts;
    opts.set("dir", "/x", true, false);
    opts.set("read-only", "", true, false);
    opts.set("exclude-dirs", "a \"quoted\" dir,b\\", true, false);
    std::list<std::string> args;
    options_to_arguments(opts.values(), args);
    EXPECT_EQ(args.front(), "--dir=\"/x\"");
    EXPECT_EQ(args.back(), "--read-only=\"\"");
    options back;
    argument_list list("/bin/velbox", args);
    parse_command_line(list, option_table, back);
    EXPECT_EQ(back.values(), opts.values());
    EXPECT_EQ(list.count(), 0u);
}

TEST(CommandLine, DirIsResolvedThroughLinks) {
    std::string tmpl = "/tmp/vb-opt-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string real = tmpl + "/real";
    std::filesystem::create_directory(real);
    std::filesystem::create_directory_symlink(real, tmpl + "/link");
    options opts;
    opts.set("dir", tmpl + "/link/", true, false);
    EXPECT_EQ(value(opts, "dir"), real);
    opts.set("dir", tmpl + "/missing/../absent", true, false);
    EXPECT_EQ(value(opts, "dir"), tmpl + "/absent");
    std::filesystem::remove_all(tmpl);
}

TEST(CommandLine, ArgvEndsWithANullPointer) {
    argument_list list("/bin/velbox", list_of({"a", "b"}));
    const auto argv = list.to_argv();
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_STREQ(argv[0], "/bin/velbox");
    EXPECT_STREQ(argv[2], "b");
    EXPECT_EQ(argv[3], nullptr);
    const char* raw[] = {"velbox", "x"};
    argument_list from_main(2, raw);
    EXPECT_EQ(from_main.program().front(), '/'); // the program's own real path
    EXPECT_EQ(from_main.arguments(), list_of({"x"}));
}

} // namespace
} // namespace velbox
