// Unicode helpers for names that may not be valid UTF-8: stepping one code
// point at a time with a fixed answer for bad bytes, counting and cutting at
// character boundaries, simple case mapping, and UTF-8 <-> UTF-32 conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velbox::util {

using code_point = std::int32_t;

// Every byte that does not begin a valid sequence reads as this character.
inline constexpr code_point replacement_code_point = U'?';

// Decodes one code point at `offset`. Bad bytes give ("?", 1); at or past the
// end ("?", 0).
std::pair<code_point, std::size_t> utf8_next(const char* text, std::size_t size,
                                             std::size_t offset) noexcept;
inline std::pair<code_point, std::size_t> utf8_next(std::string_view text,
                                                    std::size_t offset) noexcept {
    return utf8_next(text.data(), text.size(), offset);
}
inline std::pair<code_point, std::size_t> utf8_next(const std::string& text,
                                                    std::size_t offset) noexcept {
    return utf8_next(text.data(), text.size(), offset);
}

// A character start: combining class 0, or any value above U+10FFFF.
bool is_starter(code_point c) noexcept;

// Simple lower-case mapping of upper-case letters (category Lu) only.
code_point code_point_lower(code_point c) noexcept;

// Characters (counted as code points) and bytes.
using text_extent = std::pair<std::size_t, std::size_t>;

// The longest prefix within both limits (0 = no limit) that ends before a
// character start, so that no base character loses its combining marks.
text_extent utf8_prefix_limits(std::string_view text, std::size_t char_limit,
                               std::size_t byte_limit) noexcept;
text_extent utf8_length(std::string_view text) noexcept;

std::wstring utf8_to_wide(std::string_view text);
std::string wide_to_utf8(std::wstring_view text);

// Case mapping of whole texts; `exceptions` is sorted and its code points
// are copied unchanged.
std::string utf8_to_lower(std::string_view text, const std::vector<code_point>& exceptions);
std::string utf8_to_lower(std::string_view text);
std::string utf8_to_upper(std::string_view text, const std::vector<code_point>& exceptions);
std::string utf8_to_upper(std::string_view text);

// Puts `replacement` in place of every bad byte; with an empty replacement
// the first bad byte makes the whole result empty.
std::string utf8_sanitize(std::string_view text, std::string_view replacement);
std::string utf8_or_empty(std::string_view text);

} // namespace velbox::util
