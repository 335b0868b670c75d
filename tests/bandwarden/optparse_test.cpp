#include "bandwarden/optparse.h"
#include "bandwarden/wformat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The program's own option set, as main declares it.
optparse::OptionParser program_parser() {
    optparse::OptionParser p = optparse::OptionParser().description(L"d").epilog(L"epilog");
    p.usage(L"usage: %prog [OPTIONS]");
    p.version(L"%prog 1.0\nDynamic Network ISP Aperture detection program");
    p.add_option(L"-u", L"--userenv").action(L"store_const").dest(L"userenv").set_const(L"1");
    p.add_option(L"-d", L"--dumpnethistory")
        .action(L"store_const")
        .dest(L"dumpnethistory")
        .set_const(L"1");
    p.add_option(L"-m", L"--audiomonitor")
        .action(L"store_const")
        .dest(L"audiomonitor")
        .set_const(L"1");
    p.add_option(L"-n", L"--instancenumber").type(L"long").set_default(L"0").metavar(L"INSTANCE");
    p.add_option(L"-z", L"--debugrtaudio")
        .action(L"store_const")
        .dest(L"debugrtaudio")
        .set_const(L"1");
    return p;
}

std::vector<std::wstring> args(std::initializer_list<const wchar_t*> a) {
    std::vector<std::wstring> v{L"./bandwarden"};
    for (auto* s : a)
        v.emplace_back(s);
    return v;
}

TEST(OptionParser, NoArgumentsGiveOnlyDefaults) {
    auto p = program_parser();
    auto& v = p.parse(args({}));
    EXPECT_EQ(v.get(L"instancenumber").text(), L"0");
    EXPECT_TRUE(v.get(L"instancenumber").found());
    EXPECT_FALSE(v.is_set(L"instancenumber"));
    EXPECT_FALSE(v.is_set(L"userenv"));
    EXPECT_TRUE(p.positional_args().empty());
    EXPECT_EQ(p.get_prog(), L"bandwarden");
}

TEST(OptionParser, EveryFormOfAValueStoresIt) {
    const std::vector<std::vector<std::wstring>> forms = {{L"-n", L"5"},
                                                          {L"-n5"},
                                                          {L"--instancenumber", L"5"},
                                                          {L"--instancenumber=5"},
                                                          {L"--inst=5"}};
    for (const auto& f : forms) {
        auto p = program_parser();
        std::vector<std::wstring> a{L"bandwarden"};
        a.insert(a.end(), f.begin(), f.end());
        auto& v = p.parse(a);
        EXPECT_TRUE(v.is_set(L"instancenumber")) << f[0];
        EXPECT_EQ(v.get(L"instancenumber").as_int(), 5) << f[0];
    }
}

TEST(OptionParser, NextArgumentIsTheValueEvenWithADash) {
    auto p = program_parser();
    auto& v = p.parse(args({L"-n", L"-5"}));
    EXPECT_EQ(v.get(L"instancenumber").text(), L"-5");
    EXPECT_EQ(v.get(L"instancenumber").as_int(), -5);
}

TEST(OptionParser, ClustersAndPositionals) {
    auto p = program_parser();
    auto& v = p.parse(args({L"a", L"-um", L"b", L"--", L"-d"}));
    EXPECT_TRUE(v.is_set(L"userenv"));
    EXPECT_TRUE(v.is_set(L"audiomonitor"));
    EXPECT_FALSE(v.is_set(L"dumpnethistory"));
    std::vector<std::wstring> pos(p.positional_args().begin(), p.positional_args().end());
    EXPECT_EQ(pos, (std::vector<std::wstring>{L"a", L"b", L"-d"}));
}

TEST(OptionParser, InterspersedOffStopsAtFirstPositional) {
    auto p = program_parser();
    p.disable_interspersed_args();
    auto& v = p.parse(args({L"a", L"-u", L"b"}));
    EXPECT_FALSE(v.is_set(L"userenv"));
    std::vector<std::wstring> pos(p.positional_args().begin(), p.positional_args().end());
    EXPECT_EQ(pos, (std::vector<std::wstring>{L"a", L"-u", L"b"}));
}

TEST(OptionParser, IntegerCheckKeepsTheTextAndCountCounts) {
    auto p = program_parser();
    p.add_option(L"-c").action(L"count").dest(L"c");
    auto& v = p.parse(args({L"-n", L"12abc", L"-c", L"-c", L"-c"}));
    EXPECT_EQ(v.get(L"instancenumber").text(), L"12abc");
    EXPECT_EQ(v.get(L"c").text(), L"3");
}

TEST(OptionParser, ProgramNameTakesOnlySlashes) {
    auto p = program_parser();
    p.parse(std::vector<std::wstring>{L"D:\\dir\\bandwarden.exe"});
    EXPECT_EQ(p.get_prog(), L"D:\\dir\\bandwarden.exe");
    auto q = program_parser();
    q.parse(std::vector<std::wstring>{L"///"});
    EXPECT_EQ(q.get_prog(), L"/");
}

struct error_case {
    std::vector<std::wstring> argv;
    std::string expected_stderr;
};

// Readable case names in test listings instead of a byte dump.
std::string case_text(const error_case& c) {
    std::string out;
    for (const auto& a : c.argv) {
        if (!out.empty())
            out += ' ';
        for (wchar_t ch : a)
            out += static_cast<char>(ch);
    }
    return out;
}

void PrintTo(const error_case& c, std::ostream* os) {
    *os << case_text(c);
}

class OptionParserErrors : public ::testing::TestWithParam<error_case> {};

TEST_P(OptionParserErrors, PrintUsageThenErrorAndExitTwo) {
    const auto& c = GetParam();
    EXPECT_EXIT(
        {
            auto p = program_parser();
            std::vector<std::wstring> a{L"bandwarden"};
            a.insert(a.end(), c.argv.begin(), c.argv.end());
            p.parse(a);
        },
        ::testing::ExitedWithCode(2),
        ::testing::StrEq("Usage: bandwarden [OPTIONS]\n\nbandwarden: error: " + c.expected_stderr +
                         "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionParserErrors,
    ::testing::Values(
        error_case{{L"-q"}, "no such option: -q"},
        error_case{{L"--nope"}, "no such option: --nope"},
        error_case{{L"-ux"}, "no such option: -x"},
        error_case{{L"-n"}, "-n option requires an argument"},
        error_case{{L"--instancenumber="}, "--instancenumber option requires an argument"},
        error_case{{L"--instancenumber", L"x"},
                   "option --instancenumber: invalid integer value: 'x'"},
        error_case{{L"-n", L"99999999999"}, "option -n: invalid integer value: '99999999999'"},
        error_case{{L"--d"}, "ambiguous option: --d (debugrtaudio, dumpnethistory?)"}),
    [](const auto& info) {
        std::string n;
        for (char ch : case_text(info.param))
            n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n + "_" + std::to_string(info.index);
    });

TEST(OptionParser, HelpExitsZeroSilently) {
    EXPECT_EXIT(
        {
            auto p = program_parser();
            p.parse(args({L"--help"}));
        },
        ::testing::ExitedWithCode(0), ::testing::StrEq(""));
}

TEST(OptionParser, VersionWithoutTextIsUnknownAndSuppressedUsageHidesUsage) {
    EXPECT_EXIT(
        {
            optparse::OptionParser p;
            p.usage(L"SUPPRESSUSAGE");
            p.parse(std::vector<std::wstring>{L"x", L"--version"});
        },
        ::testing::ExitedWithCode(2), ::testing::StrEq("x: error: no such option: --version\n"));
}

TEST(OptionParser, ChoicesAndFloatsAreChecked) {
    EXPECT_EXIT(
        {
            optparse::OptionParser p;
            p.add_option(L"--mode").type(L"choice").choices({L"a", L"b"});
            p.parse(std::vector<std::wstring>{L"x", L"--mode=c"});
        },
        ::testing::ExitedWithCode(2),
        ::testing::HasSubstr("option --mode: invalid choice: 'c' (choose from 'a', 'b')\n"));
    const struct {
        const wchar_t* type;
        const wchar_t* value;
        const char* line;
    } bad[] = {{L"float", L"x1", "option --v: invalid floating-point value: 'x1'\n"},
               {L"complex", L"(1,", "option --v: invalid complex value: '(1,'\n"},
               {L"int", L"abc", "option --v: invalid integer value: 'abc'\n"}};
    for (const auto& b : bad) {
        EXPECT_EXIT(
            {
                optparse::OptionParser p;
                p.add_option(L"--v").type(b.type);
                p.parse(std::vector<std::wstring>{L"x", L"--v", b.value});
            },
            ::testing::ExitedWithCode(2), ::testing::HasSubstr(b.line));
    }
    optparse::OptionParser ok;
    ok.add_option(L"--f").type(L"double");
    ok.add_option(L"--z").type(L"complex");
    auto& v = ok.parse(std::vector<std::wstring>{L"x", L"--f", L" 1.5x", L"--z", L"(1,2)"});
    EXPECT_EQ(v.get(L"f").text(), L" 1.5x");
    EXPECT_EQ(v.get(L"z").text(), L"(1,2)");
}

} // namespace

// Console text goes out as UTF-8, and arguments come in from it.
TEST(ConsoleText, Utf16AndUtf8) {
    EXPECT_EQ(bw::to_utf8(u"a\u00e9\u20ac\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(bw::to_utf8(std::u16string(1, char16_t(0xDC00)) + u"x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(bw::from_utf8("a\xC3\xA9\xF0\x9F\x98\x80"), u"a\u00e9\U0001F600");
    EXPECT_EQ(bw::to_utf8(u""), "");
    EXPECT_EQ(bw::from_utf8(""), u"");
}
