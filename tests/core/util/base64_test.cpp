#include "core/util/base64.h"

#include <gtest/gtest.h>

namespace velbox::util {
namespace {

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"user:pa ss", "dXNlcjpwYSBzcw=="},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(base64_encode(in), out) << in;
}

TEST(Base64, UsesPlusSlashAndNoLineBreaks) {
    EXPECT_EQ(base64_encode(std::string("\xFB\xFF\xBF", 3)), "+/+/");
    EXPECT_EQ(base64_encode(std::string(1, '\0')), "AA==");
    std::string long_input(1000, 'x');
    std::string out = base64_encode(long_input);
    EXPECT_EQ(out.size(), (1000 + 2) / 3 * 4);
    EXPECT_EQ(out.find('\n'), std::string::npos);
}

} // namespace
} // namespace velbox::util
