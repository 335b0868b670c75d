/*
 * Checks that shorten_name, which cuts a name down to a byte limit in one call, gives the same
 * text as calling shorten_name_step until the name fits. Each row of the table goes through both,
 * as a file and as a directory and at three limits. The step function thus supplies the expected
 * text, and the rows only need to cover the awkward shapes of names.
 */
#include "core/util/path.h"

#include <gtest/gtest.h>

#include <string>

namespace velbox::util {
namespace {

// One character of the stem at a time, as local names were once shortened:
// the result the one pass must keep.
std::string shortened_step_by_step(std::string name, bool is_directory, std::size_t limit) {
    // Sizes are bytes, not characters: 120 three-byte characters and ".pdf" make 364, which is
    // over 255. A limit of 0 would always end in an empty name here, while shorten_name takes it
    // as no limit, so that case is checked apart from the table.
    while (name.size() > limit) {
        std::string shorter = shorten_name_step(name, is_directory, limit);
        // A step that makes no progress would loop forever, so it ends in an empty result, as does
        // a step that leaves nothing.
        if (shorter.size() >= name.size() || shorter.empty())
            return {};
        name = shorter;
    }
    return name;
}

std::string repeated(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

TEST(ShortenName, GivesWhatOneStepAtATimeGives) {
    const std::string accent = "e\xCC\x81";  // "e" and a combining acute accent
    const std::string wide = "\xE6\x96\x87"; // three bytes, one character
    struct row {
        const char* name;
        std::string text;
    } rows[] = {
        {"short", "report.txt"},
        {"exactly the limit", repeated("a", 251) + ".txt"},
        {"one byte over", repeated("a", 252) + ".txt"},
        {"long with an extension", repeated("a", 300) + ".txt"},
        {"long without one", repeated("b", 300)},
        {"a leading dot only", "." + repeated("c", 300)},
        {"two dots", repeated("d", 150) + "." + repeated("e", 150) + ".tar"},
        {"combining marks", repeated(accent, 120) + ".txt"},
        {"three-byte characters", repeated(wide, 120) + ".pdf"},
        {"an extension longer than the limit", "x." + repeated("y", 300)},
        {"an extension of marks", "x." + repeated("\xCC\x81", 200)},
        {"no character start", repeated("\xCC\x81", 200)},
        {"bad bytes", repeated("\xFF\xC3", 200) + ".bin"},
        {"a stem of marks before a long extension", "\xCC\x81\xCC\x81." + repeated("z", 260)},
        {"thousands of characters", repeated("f", 4000) + ".jpg"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        for (const bool is_directory : {false, true})
            for (const std::size_t limit : {std::size_t(255), std::size_t(8), std::size_t(3)})
                EXPECT_EQ(shorten_name(r.text, is_directory, limit),
                          shortened_step_by_step(r.text, is_directory, limit))
                    << "directory " << is_directory << ", limit " << limit;
    }
    // No limit: unchanged.
    EXPECT_EQ(shorten_name(repeated("g", 300), false, 0), repeated("g", 300));
}

} // namespace
} // namespace velbox::util
