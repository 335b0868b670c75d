#include "core/util/unicode.h"

#include <algorithm>

#include <utf8proc.h>

namespace velbox::util {

namespace {

// The decoder we build on accepts noncharacters; names with them were always
// read as bad bytes here, so keep rejecting them.
bool is_noncharacter(code_point c) noexcept {
    return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

const utf8proc_property_t* property(code_point c) noexcept {
    return utf8proc_get_property(c);
}

void append_code_point(std::string& out, code_point c) {
    // The encoder writes the single bytes FE and FF for U+FFFE and U+FFFF,
    // which are not UTF-8 at all, lone surrogates as ill-formed three-byte
    // sequences, and the other noncharacters as bytes that utf8_next reads
    // as bad ones.
    if (is_noncharacter(c) || (c >= 0xD800 && c <= 0xDFFF)) {
        out.push_back('?');
        return;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(c, buf);
    if (n <= 0)
        out.push_back('?');
    else
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

template <class Map>
std::string map_case(std::string_view text, const std::vector<code_point>& exceptions,
                     utf8proc_category_t category, Map map) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto [c, len] = utf8_next(text.data(), text.size(), i);
        if (c == replacement_code_point && len == 1) {
            out.push_back('?'); // a bad byte, or "?" itself
        } else if (std::binary_search(exceptions.begin(), exceptions.end(), c)) {
            out.append(text.substr(i, len));
        } else if (property(c)->category == category && map(c) != c) {
            append_code_point(out, map(c));
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

} // namespace

std::pair<code_point, std::size_t> utf8_next(const char* text, std::size_t size,
                                             std::size_t offset) noexcept {
    if (offset >= size)
        return {replacement_code_point, 0};
    auto b = static_cast<unsigned char>(text[offset]);
    if (b < 0x80)
        return {b, 1};
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text + offset),
                              static_cast<utf8proc_ssize_t>(size - offset), &c);
    if (n <= 0 || is_noncharacter(c))
        return {replacement_code_point, 1};
    if (c > 0x10FFFF)
        return {replacement_code_point, static_cast<std::size_t>(n)};
    return {c, static_cast<std::size_t>(n)};
}

bool is_starter(code_point c) noexcept {
    return c > 0x10FFFF || property(c)->combining_class == 0;
}

code_point code_point_lower(code_point c) noexcept {
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    if (c > 0x10FFFF)
        return c;
    if (property(c)->category != UTF8PROC_CATEGORY_LU)
        return c;
    return utf8proc_tolower(c);
}

text_extent utf8_prefix_limits(std::string_view text, std::size_t char_limit,
                               std::size_t byte_limit) noexcept {
    if (char_limit == 0)
        char_limit = text.size();
    if (byte_limit == 0)
        byte_limit = text.size();
    text_extent boundary{0, 0};
    std::size_t n = 0, m = 0;
    while (m < text.size()) {
        auto [c, len] = utf8_next(text.data(), text.size(), m);
        if (is_starter(c))
            boundary = {n, m};
        n += 1;
        m += len;
        if (n > char_limit || m > byte_limit)
            return boundary;
    }
    return {n, m};
}

text_extent utf8_length(std::string_view text) noexcept {
    return utf8_prefix_limits(text, 0, 0);
}

std::wstring utf8_to_wide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto [c, len] = utf8_next(text.data(), text.size(), i);
        out.push_back(static_cast<wchar_t>(c));
        i += len;
    }
    return out;
}

std::string wide_to_utf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text)
        append_code_point(out, static_cast<code_point>(w));
    return out;
}

std::string utf8_to_lower(std::string_view text, const std::vector<code_point>& exceptions) {
    return map_case(text, exceptions, UTF8PROC_CATEGORY_LU,
                    [](code_point c) { return utf8proc_tolower(c); });
}

std::string utf8_to_lower(std::string_view text) {
    return utf8_to_lower(text, {});
}

std::string utf8_to_upper(std::string_view text, const std::vector<code_point>& exceptions) {
    return map_case(text, exceptions, UTF8PROC_CATEGORY_LL,
                    [](code_point c) { return utf8proc_toupper(c); });
}

std::string utf8_to_upper(std::string_view text) {
    return utf8_to_upper(text, {});
}

std::string utf8_sanitize(std::string_view text, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto [c, len] = utf8_next(text.data(), text.size(), i);
        if (c == replacement_code_point && len == 1 && text[i] != '?') {
            if (replacement.empty())
                return {};
            out.append(replacement);
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string utf8_or_empty(std::string_view text) {
    return utf8_sanitize(text, {});
}

} // namespace velbox::util
