// Text helpers that the index's files share: quoting for log lines, joining
// path texts and numbered names.
#pragma once

#include "core/util/path.h"

#include <cstddef>
#include <string>

namespace velbox::core::trinity_text {

inline std::string q(const std::string& s) {
    return "\"" + s + "\"";
}

inline std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

// The longest local name, in bytes.
constexpr std::size_t max_name_bytes = 255;

inline util::path numbered(const util::path& p, bool is_directory) {
    return util::path(util::numbered_name(p.string(), is_directory, max_name_bytes));
}

} // namespace velbox::core::trinity_text
