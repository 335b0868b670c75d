#include "core/util/name_text.h"
#include "core/util/unicode.h"

#include <gtest/gtest.h>

namespace velbox::util {
namespace {

struct next_case {
    std::string text;
    code_point cp;
    std::size_t len;
};

TEST(Utf8Next, DecodesOrReadsBadBytesAsQuestionMark) {
    const next_case cases[] = {
        {"\xC3", '?', 1},                 // lead byte without continuation
        {"\xC3\xA9", 0xE9, 2},            // é
        {"\xED\xA0\x80", '?', 1},         // surrogate
        {"\xEF\xB7\x90", '?', 1},         // U+FDD0, a noncharacter
        {"\xEF\xBF\xBE", '?', 1},         // U+FFFE
        {"\xF4\x8F\xBF\xBF", '?', 1},     // U+10FFFF
        {"\xF0\x9F\x98\x80", 0x1F600, 4}, // emoji
        {"\xC0\x80", '?', 1},             // overlong NUL
        {"\xF4\x90\x80\x80", '?', 1},     // above U+10FFFF
        {"\x80", '?', 1},                 // lone continuation
        {"a", 'a', 1},
        {"", '?', 0},
    };
    for (const auto& c : cases) {
        auto [cp, len] = utf8_next(c.text, 0);
        EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.text);
        EXPECT_EQ(len, c.len) << testing::PrintToString(c.text);
    }
    EXPECT_EQ(utf8_next(std::string("ab"), 5), (std::pair<code_point, std::size_t>('?', 0)));
}

TEST(CodePointLower, MapsOnlyUpperCaseLettersWithAMapping) {
    EXPECT_EQ(code_point_lower('A'), 'a');
    EXPECT_EQ(code_point_lower('a'), 'a');
    EXPECT_EQ(code_point_lower(0x130), 'i');
    EXPECT_EQ(code_point_lower(0xC4), 0xE4);
    EXPECT_EQ(code_point_lower(0x2102), 0x2102); // Lu without a lower-case mapping
    EXPECT_EQ(code_point_lower(0x2160), 0x2160); // a letter number, not Lu
    EXPECT_EQ(code_point_lower(0x110000), 0x110000);
    EXPECT_EQ(code_point_lower(-5), -5);
}

TEST(IsStarter, CombiningMarksAreNotStarters) {
    EXPECT_TRUE(is_starter('e'));
    EXPECT_FALSE(is_starter(0x301));
    EXPECT_TRUE(is_starter(0x110000));
}

TEST(Utf8PrefixLimits, NeverSplitsABaseFromItsMarks) {
    const std::string text = "e\xCC\x81x"; // e, U+0301, x
    EXPECT_EQ(utf8_prefix_limits(text, 1, 0), text_extent(0, 0));
    EXPECT_EQ(utf8_prefix_limits(text, 2, 0), text_extent(2, 3));
    EXPECT_EQ(utf8_prefix_limits(text, 0, 2), text_extent(0, 0));
    EXPECT_EQ(utf8_prefix_limits(text, 0, 3), text_extent(2, 3));
    EXPECT_EQ(utf8_prefix_limits(text, 0, 0), text_extent(3, 4));
    EXPECT_EQ(utf8_prefix_limits("abc", 0, 0), text_extent(3, 3));
    EXPECT_EQ(utf8_prefix_limits("abc", 2, 0), text_extent(2, 2));
    EXPECT_EQ(utf8_prefix_limits("", 0, 0), text_extent(0, 0));
    // a bad byte counts as one character of one byte
    EXPECT_EQ(utf8_length("a\xFF"), text_extent(2, 2));
}

TEST(Utf8Sanitize, ReplacesOrEmptiesOnBadBytes) {
    EXPECT_EQ(utf8_sanitize("a\xFF"
                            "b",
                            "?"),
              "a?b");
    EXPECT_EQ(utf8_sanitize("a\xFF"
                            "b",
                            "<bad>"),
              "a<bad>b");
    EXPECT_EQ(utf8_or_empty("a\xFF"
                            "b"),
              "");
    EXPECT_EQ(utf8_or_empty("ab"), "ab");
    EXPECT_EQ(utf8_or_empty("a?b"), "a?b"); // a real "?" is not a bad byte
    EXPECT_EQ(utf8_or_empty("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8Case, MapsLettersAndKeepsExceptions) {
    EXPECT_EQ(utf8_to_lower("\xC3\x84"
                            "BC\xFF"),
              "\xC3\xA4"
              "bc?");
    EXPECT_EQ(utf8_to_upper("\xC3\xA4"
                            "bc"),
              "\xC3\x84"
              "BC");
    EXPECT_EQ(utf8_to_lower("ABC", {'B'}), "aBc");
    EXPECT_EQ(utf8_to_upper("abc", {'a', 'c'}), "aBc");
    EXPECT_EQ(utf8_to_lower("\xE2\x84\x82"), "\xE2\x84\x82"); // U+2102 stays
}

TEST(Utf8Case, UpperCaseExceptionsKeepTheTurkishIs) {
    const std::vector<code_point> list = upper_case_exceptions();
    EXPECT_EQ(list, (std::vector<code_point>{0x130, 0x131}));
    // The dotless i would become a plain "I" and meet the name of another file.
    EXPECT_EQ(utf8_to_upper("\xC4\xB1x"), "IX");
    EXPECT_EQ(utf8_to_upper("\xC4\xB1x", list), "\xC4\xB1X");
    EXPECT_EQ(utf8_to_upper("\xC4\xB0i", list), "\xC4\xB0I");
}

TEST(WideConversion, RoundTripsAndReplacesBadUnits) {
    EXPECT_EQ(utf8_to_wide("a\xFF"), std::wstring(L"a?"));
    EXPECT_EQ(utf8_to_wide("\xC3\xA9\xF0\x9F\x98\x80"),
              std::wstring({wchar_t(0xE9), wchar_t(0x1F600)}));
    EXPECT_EQ(wide_to_utf8(std::wstring(1, wchar_t(0x110000))), "?");
    EXPECT_EQ(wide_to_utf8(std::wstring(1, wchar_t(-1))), "?");
    EXPECT_EQ(wide_to_utf8(std::wstring(1, wchar_t(0xFFFF))), "?");
    // Surrogates are no characters on their own: "?" too, never the bytes ED A0 80.
    for (wchar_t w : {wchar_t(0xD800), wchar_t(0xDBFF), wchar_t(0xDC00), wchar_t(0xDFFF)})
        EXPECT_EQ(wide_to_utf8(std::wstring({wchar_t('a'), w, wchar_t('b')})), "a?b") << int(w);
    // So are the other noncharacters, which the reader takes for bad bytes.
    for (wchar_t w : {wchar_t(0xFDD0), wchar_t(0xFDEF), wchar_t(0x1FFFE), wchar_t(0x10FFFF)})
        EXPECT_EQ(wide_to_utf8(std::wstring({wchar_t('a'), w, wchar_t('b')})), "a?b") << int(w);
    EXPECT_EQ(wide_to_utf8(std::wstring({wchar_t(0xE9), wchar_t(0x1F600)})),
              "\xC3\xA9\xF0\x9F\x98\x80");
}

} // namespace
} // namespace velbox::util
