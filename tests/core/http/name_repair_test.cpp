/*
 * Checks that UTF-8 repair keeps a valid two-byte character and replaces a stray byte.
 */
#include "core/http/name_repair.h"

#include <gtest/gtest.h>

TEST(NameRepair, InvalidBytesBecomeQuestionMarks) {
    EXPECT_EQ(velbox::core::sanitize_utf8_with_question_mark("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(velbox::core::sanitize_utf8_with_question_mark("a\x80z"), "a?z");
}
