// The small text rules the index uses when it derives names: path text
// conversions, the extension of a name, the next candidate of a sequence of
// free names, and the code points that upper-casing leaves alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/path.h"
#include "core/util/unicode.h"

namespace velbox::util {

// The bytes of a name from its last "." on; 0 for a name without one after
// its first character, and always 0 when `no_extension` is set.
std::size_t extension_length(std::string_view name, bool no_extension) noexcept;

// The path's text as a plain copy, and a path from UTF-8 text whose bad bytes
// become "?".
std::string path_text(const path& p);
path path_from_text(std::string_view text);

// The candidate after `candidate` in the sequence of free names for `name`:
// the first one (the shortened name itself) gives the shortened first
// numbered variant, every later one its own next numbered variant.
path next_name_candidate(const path& candidate, const std::string& name, bool no_extension,
                         std::size_t byte_limit);

// The code points that names keep as they are when the index upper-cases
// them (the dotted and the dotless I), sorted for utf8_to_upper.
std::vector<code_point> upper_case_exceptions();

} // namespace velbox::util
