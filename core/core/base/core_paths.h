// Small text and path operations of the core: joins of URL paths, the
// metadata folder's name and relative paths below a base.
#pragma once

#include "core/util/path.h"

#include <string>

namespace velbox::core::detail {

// The name of the core's metadata folder in the sync root: ".sync".
const std::string& sync_meta_dir_name();

// a and b joined with exactly one "/" at the seam; an empty side gives the
// other (b without a leading "/" when a is empty).
std::string join_paths(const std::string& a, const std::string& b);
void append_path_text(std::string& a, const std::string& b);

std::string path_string(const util::path& p);
// The text of the path built from `text` with "." and ".." folded.
std::string normalize_slash_path(const std::string& text);
// p lies strictly below base at a "/" boundary.
bool is_subpath(const util::path& p, const util::path& base, bool case_insensitive);
bool contains_slash(const std::string& text);
// The part of p below base; empty when base is not a leading part of p or
// equals it. Components compare by their lower-case forms when asked.
util::path relative_path_below(const util::path& p, const util::path& base, bool case_insensitive);

} // namespace velbox::core::detail
