// Makes item names safe as UTF-8. Numbered variants of names come from
// core/util/path.h (make_next_numbered_name).
#pragma once

#include "core/util/unicode.h"

#include <string>

namespace velbox::core {

// Every byte that does not begin a valid UTF-8 sequence becomes "?"; the
// flag is kept for callers and has no effect.
inline std::string sanitize_utf8_with_question_mark(const std::string& text, bool flag = true) {
    (void)flag;
    return util::utf8_sanitize(text, "?");
}

} // namespace velbox::core
