/*
 * Builds free-name candidates from the shortening and numbering helpers, which themselves call
 * extension_length to split stem from extension.
 */
#include "core/util/name_text.h"

namespace velbox::util {

std::size_t extension_length(std::string_view name, bool no_extension) noexcept {
    if (no_extension)
        return 0;
    const std::size_t dot = name.rfind('.');
    // A leading dot starts no extension: ".profile" gives 0, "a.tar.gz" gives 3.
    if (dot == std::string_view::npos || dot == 0)
        return 0;
    return name.size() - dot;
}

std::string path_text(const path& p) {
    return p.string();
}

path path_from_text(std::string_view text) {
    return path(utf8_to_wide(text));
}

path next_name_candidate(const path& candidate, const std::string& name, bool no_extension,
                         std::size_t byte_limit) {
    const std::string first = shorten_name_step(name, no_extension, byte_limit);
    if (candidate.native() != first)
        return candidate.with_numbered_name(no_extension, byte_limit);
    // Numbers the uncut name, so the stem keeps all that the limit allows: "a.txt" gives "a
    // (2).txt", then the branch above gives "a (3).txt".
    return path(shorten_name_step(
        make_next_numbered_name(name, 0, byte_limit, extension_length(name, no_extension)),
        no_extension, byte_limit));
}

std::vector<code_point> upper_case_exceptions() {
    static const std::vector<code_point> list = {0x130, 0x131};
    return list;
}

} // namespace velbox::util
