#include "bandwarden/csv_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct add_case {
    const char16_t* text;
    bool all;
    int result;
    std::vector<std::u16string> items;
};

TEST(CSVHelper, SplitsKeepingNonEmptyItems) {
    const add_case cases[] = {
        {u"a,,b,", true, 2, {u"a", u"b"}}, {u",,p,q", false, 1, {u"p"}}, {u"", false, -1, {}},
        {u",,,", false, -1, {}},           {u"", true, 0, {}},           {u"x", true, 1, {u"x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        CSVHelper csv(u',', 200);
        EXPECT_EQ(c.all ? csv.AddStringAll(c.text) : csv.AddString(c.text), c.result);
        EXPECT_EQ(csv._csvItems, c.items);
    }
}

TEST(CSVHelper, AFullListDropsItsOldestItemWithALine) {
    CSVHelper csv(u'\t', 200);
    std::u16string text;
    for (int i = 0; i < 250; ++i)
        text += u"i" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)) + u"\t";
    testing::internal::CaptureStdout();
    EXPECT_EQ(csv.AddStringAll(text), 250);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(csv._csvItems.size(), 200u);
    size_t lines = 0;
    for (size_t pos = 0; (pos = out.find("CSVHelper::AddStringAll() [_csvItems.size() 200 >= max "
                                         "200] Removing old item= i",
                                         pos)) != std::string::npos;
         ++pos)
        ++lines;
    EXPECT_EQ(lines, 50u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(csv.AddString(u"last"), 1);
    EXPECT_NE(
        testing::internal::GetCapturedStdout().find("CSVHelper::AddString() [_csvItems.size() "
                                                    "200 >= max 200] Removing old item= i0"),
        std::string::npos);
    EXPECT_EQ(csv._csvItems.size(), 200u);
    EXPECT_EQ(csv._csvItems.back(), u"last");
}

TEST(CSVHelper, AMaximumOfZeroStillKeepsTheNewestItem) {
    CSVHelper csv(u',', 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(csv.AddStringAll(u"a,b"), 2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(csv._csvItems, std::vector<std::u16string>{u"b"});
}

} // namespace
