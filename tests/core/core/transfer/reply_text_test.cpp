#include "core/core/transfer/reply_text.h"

#include <gtest/gtest.h>

namespace {

using velbox::core::detail::reply_body_says;
using velbox::core::detail::reply_error_code;

struct says_case {
    const char* body;
    const char* phrase;
    bool expected;
};

TEST(ReplyTextTest, BodySaysMatchesPhraseWordsInOrder) {
    const says_case cases[] = {
        {"Error: parent - not found.", "parent not found", true},
        {"not-found parent", "parent not found", false},
        {"Resource already exists", "already exists", true},
        {"RESOURCE ALREADY EXISTS", "already exists", true},
        {"\"already\",'exists'", "already exists", true},
        {"already", "already exists", false},
        {"", "parent not found", false},
        {"anything", "", true},
        {"parent  not found", " parent not found ", true},
        // Upper-case letters beyond ASCII are lowered too.
        {"ÉCHEC total", "échec total", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reply_body_says(c.body, c.phrase), c.expected) << c.body << " / " << c.phrase;
}

TEST(ReplyTextTest, ErrorCodeIsTheOwnersQuotaCodeOnly) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"code":234})", true},
        {R"({"code":234,"description":"owner"})", true},
        {R"({"code":"x"})", false},
        {R"({"code":233})", false},
        {R"({"error":{"code":234}})", false},
        {R"([234])", false},
        {"", false},
        {"not json", false},
        {R"({"code":234.5})", false},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(reply_error_code(body), expected) << body;
}

} // namespace
