#include "core/util/core_error.h"

#include <gtest/gtest.h>

using velbox::core::core_error_category_instance;
using velbox::core::core_event;
using velbox::core::make_error_code;

TEST(core_error, disk_low_is_seven_in_the_core_category) {
    boost::system::error_code ec = make_error_code(core_event::disk_low);
    EXPECT_TRUE(ec);
    EXPECT_EQ(ec.value(), 7);
    EXPECT_EQ(&ec.category(), &core_error_category_instance());
    EXPECT_STREQ(ec.category().name(), "core_event::error_type");
    EXPECT_EQ(ec.message(), "core_event::error_type error #7");
    EXPECT_NE(ec, boost::system::error_code(7, boost::system::system_category()));
}

TEST(core_error, messages_carry_the_number) {
    const struct {
        int value;
        const char* text;
    } cases[] = {
        {0, "core_event::error_type error #0"},
        {19, "core_event::error_type error #19"},
        {-3, "core_event::error_type error #-3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core_error_category_instance().message(c.value), c.text);
}

TEST(core_error, conditions_compare_within_the_category) {
    const auto& cat = core_error_category_instance();
    boost::system::error_code ec = make_error_code(core_event::error_type(13));
    EXPECT_EQ(ec.default_error_condition(), boost::system::error_condition(13, cat));
    EXPECT_TRUE(cat.equivalent(ec, 13));
    EXPECT_FALSE(cat.equivalent(ec, 12));
    EXPECT_FALSE(make_error_code(core_event::no_error));
}
