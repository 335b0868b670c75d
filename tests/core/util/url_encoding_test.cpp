#include "core/util/url_encoding.h"

#include <gtest/gtest.h>

namespace velbox::util {
namespace {

TEST(UrlEncode, KeepsUnreservedAndSafeBytes) {
    EXPECT_EQ(url_encode("a b/c~+", ""), "a%20b%2Fc%7E%2B");
    EXPECT_EQ(url_encode("a b/c~+", "/"), "a%20b/c%7E%2B");
    EXPECT_EQ(url_encode("\xC3\xA9", ""), "%C3%A9");
    EXPECT_EQ(url_encode("AZaz09_.-", ""), "AZaz09_.-");
    EXPECT_EQ(url_encode(std::string("\0\xFF", 2), ""), "%00%FF");
    EXPECT_EQ(url_encode("?#&=", "="), "%3F%23%26=");
    EXPECT_EQ(url_encode("", "/"), "");
    // every byte outside the 65 unreserved characters is encoded
    for (int b = 0; b < 256; ++b) {
        char c = static_cast<char>(b);
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
        EXPECT_EQ(url_encode(std::string(1, c), "").size(), keep ? 1u : 3u) << b;
    }
}

TEST(UrlWithQuery, BuildsFromBasePathAndParameters) {
    query_parameters params;
    params.emplace("q", "x y/z&w");
    params.emplace("flag", std::nullopt);
    params.emplace("n m", "1");
    EXPECT_EQ(url_with_query("https://srv", "/a b/c=d", params),
              "https://srv/a%20b/c=d?flag&n m=1&q=x%20y/z%26w");

    query_parameters query;
    EXPECT_EQ(url_with_query("https://srv", "", query), "https://srv");
    EXPECT_EQ(url_with_query("https://srv", "/a?b#c", query), "https://srv/a%3Fb%23c");
    query.emplace("k", "2");
    query.emplace("k", "1");
    query.emplace("e", "a=b");
    EXPECT_EQ(url_with_query("https://srv", "/a?b#c", query),
              "https://srv/a%3Fb%23c?e=a%3Db&k=2&k=1");
}

TEST(UrlDecode, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"%41%4a%4A", "AJJ"},   {"%zz", "%zz"},
        {"%4", "%4"},           {"abc%", "abc%"},
        {"%%41", "%A"},         {"%41%4", "A%4"},
        {"a+b", "a+b"},         {"%00", std::string(1, '\0')},
        {"%2541", "%41"},       {"", ""},
        {"%C3%A9", "\xC3\xA9"}, {"a%2Fb", "a/b"},
        {"%g1%41", "%g1A"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(url_decode(in), out) << in;
}

TEST(UrlDecode, IsAppliedPerComponentAfterParsing) {
    // An encoded "?" in a path must not start a query: split first, then decode.
    uri u("https://srv/a%3Fb%23c?x=%26y");
    EXPECT_EQ(url_decode(u.path), "/a?b#c");
    auto q = parse_query(u);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(url_decode(*q.begin()->second), "&y");
}

TEST(UrlEscape, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"Docs/a b.txt", "Docs/a%20b.txt"},
        {"~!$()=@\\", "~!$()=@\\"},
        {"100%", "100%25"},
        {" \"#%&'*+,:;<>?[]^`{}|",
         "%20%22%23%25%26%27%2A%2B%2C%3A%3B%3C%3E%3F%5B%5D%5E%60%7B%7D%7C"},
        {std::string("a\x01\x1f\x7f", 4), "a%01%1F\x7f"},
        {"\xC3\xA9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(url_escape(in), out) << in;
}

} // namespace
} // namespace velbox::util
