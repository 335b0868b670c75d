#include "core/util/path.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/util/name_text.h"
#include "core/util/unicode.h"

namespace velbox::util {

namespace {

// One code point at `i`, without a call for ASCII: this runs under every
// index lookup.
inline std::pair<code_point, std::size_t> next_at(std::string_view s, std::size_t i) noexcept {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80)
        return {b, 1};
    return utf8_next(s.data(), s.size(), i);
}

// The count of equal leading bytes in the first `size` bytes of both, taken
// eight bytes at a time: in the word that differs, the first differing byte
// is the lowest differing one in memory order.
inline std::size_t common_prefix_size(const char* a, const char* b, std::size_t size) noexcept {
    std::size_t k = 0;
    for (; k + 8 <= size; k += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        if (x != y) {
            const std::uint64_t d = x ^ y;
            if constexpr (std::endian::native == std::endian::little)
                return k + static_cast<std::size_t>(std::countr_zero(d)) / 8;
            else
                return k + static_cast<std::size_t>(std::countl_zero(d)) / 8;
        }
    }
    while (k < size && a[k] == b[k])
        ++k;
    return k;
}

inline code_point lower_of(code_point c) noexcept {
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    return code_point_lower(c);
}

// Start of the file name in the first `end` bytes (Boost.Filesystem, POSIX).
std::size_t filename_pos(std::string_view s, std::size_t end) noexcept {
    if (end == 2 && s[0] == '/' && s[1] == '/')
        return 0;
    if (end && s[end - 1] == '/')
        return end - 1;
    std::size_t pos = end ? s.find_last_of('/', end - 1) : std::string_view::npos;
    return (pos == std::string_view::npos || (pos == 1 && s[0] == '/')) ? 0 : pos + 1;
}

std::size_t root_directory_start(std::string_view s, std::size_t size) noexcept {
    if (size == 2 && s[0] == '/' && s[1] == '/')
        return std::string_view::npos;
    if (size > 3 && s[0] == '/' && s[1] == '/' && s[2] != '/') {
        std::size_t pos = s.find_first_of('/', 2);
        return pos < size ? pos : std::string_view::npos;
    }
    if (size > 0 && s[0] == '/')
        return 0;
    return std::string_view::npos;
}

bool is_root_separator(std::string_view s, std::size_t pos) noexcept {
    while (pos > 0 && s[pos - 1] == '/')
        --pos;
    if (pos == 0)
        return true;
    if (pos < 3 || s[0] != '/' || s[1] != '/')
        return false;
    return s.find_first_of('/', 2) == pos;
}

// Length of the parent path, or npos when there is none.
std::size_t parent_path_end(std::string_view s) noexcept {
    std::size_t end_pos = filename_pos(s, s.size());
    bool filename_was_separator = !s.empty() && s[end_pos] == '/';
    std::size_t root_dir_pos = root_directory_start(s, end_pos);
    for (; end_pos > 0 && (end_pos - 1) != root_dir_pos && s[end_pos - 1] == '/'; --end_pos) {
    }
    return (end_pos == 1 && root_dir_pos == 0 && filename_was_separator) ? std::string_view::npos
                                                                         : end_pos;
}

std::string_view parent_of(std::string_view s) noexcept {
    std::size_t end = parent_path_end(s);
    return end == std::string_view::npos ? std::string_view() : s.substr(0, end);
}

std::string_view filename_of(std::string_view s) noexcept {
    std::size_t pos = filename_pos(s, s.size());
    if (!s.empty() && pos && s[pos] == '/' && !is_root_separator(s, pos))
        return ".";
    return s.substr(pos);
}

bool same_object(const char* a, const char* b) noexcept {
    struct stat sa, sb;
    if (::stat(a, &sa) != 0 || ::stat(b, &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

path::path(const wchar_t* text) : text_(wide_to_utf8(text)) {}
path::path(const std::wstring& text) : text_(wide_to_utf8(text)) {}

path& path::operator=(const wchar_t* text) {
    text_ = wide_to_utf8(text);
    return *this;
}

path& path::operator=(const std::wstring& text) {
    text_ = wide_to_utf8(text);
    return *this;
}

// The output never runs ahead of the input, so the text is rewritten in
// place: [base, w) holds the kept components, each followed by "/", except a
// last component that had no "/" after it.
void path::normalize() {
    std::string& s = text_;
    const std::size_t n = s.size();
    std::size_t r = 0, w = 0;
    if (n && s[0] == '/')
        r = w = 1;
    const std::size_t base = w;
    while (r < n) {
        std::size_t e = s.find('/', r);
        if (e == std::string::npos)
            e = n;
        const std::size_t len = e - r;
        const bool slash = e < n;
        if (len == 0 || (len == 1 && s[r] == '.')) {
            // empty or "." component: dropped with the "/" after it
        } else if (len == 2 && s[r] == '.' && s[r + 1] == '.') {
            bool removed = false;
            if (w > base) {
                // The previous kept component ends with the "/" at w - 1.
                std::size_t p = w - 1;
                while (p > base && s[p - 1] != '/')
                    --p;
                if (!(w - 1 - p == 2 && s[p] == '.' && s[p + 1] == '.')) {
                    w = p;
                    removed = true;
                }
            }
            if (!removed) {
                s[w++] = '.';
                s[w++] = '.';
                if (slash)
                    s[w++] = '/';
            }
        } else {
            if (w != r)
                std::memmove(&s[w], &s[r], len);
            w += len;
            if (slash)
                s[w++] = '/';
        }
        r = e + 1;
    }
    s.resize(w);
}

bool path::is_inside(const path& ancestor, bool case_insensitive) const noexcept {
    const std::string_view p = text_, a = ancestor.text_;
    std::size_t i = 0;
    while (i < a.size()) {
        if (i >= p.size())
            return false;
        if (p[i] == '/' && a[i] == '/') {
            ++i;
            continue;
        }
        auto [x, xl] = next_at(p, i);
        auto [y, yl] = next_at(a, i);
        if (xl != yl)
            return false;
        if (case_insensitive ? lower_of(x) != lower_of(y) : x != y)
            return false;
        i += xl;
    }
    std::size_t k = (i > 0 && p[i - 1] == '/') ? i - 1 : i;
    return k < p.size() && p[k] == '/' && k + 1 < p.size();
}

path path::parent_path() const {
    return path(std::string(parent_of(text_)));
}

path path::filename() const {
    return path(std::string(filename_of(text_)));
}

path path::extension() const {
    std::string_view name = filename_of(text_);
    if (name == "." || name == "..")
        return path();
    std::size_t pos = name.rfind('.');
    return pos == std::string_view::npos ? path() : path(std::string(name.substr(pos)));
}

path& path::operator/=(const path& other) {
    if (other.text_.empty())
        return *this;
    if (other.text_[0] != '/' && !text_.empty() && text_.back() != '/')
        text_.push_back('/');
    text_ += other.text_;
    return *this;
}

path path::with_numbered_name(bool is_directory, std::size_t byte_limit) const {
    std::string name = numbered_name(std::string(filename_of(text_)), is_directory, byte_limit);
    // An empty variant must not turn into the parent folder itself.
    if (name.empty())
        return path();
    return parent_path() / path(std::move(name));
}

path::const_iterator::const_iterator(std::string_view text, std::size_t pos) noexcept
    : text_(text), pos_(pos) {
    load();
}

void path::const_iterator::load() noexcept {
    if (pos_ >= text_.size()) {
        pos_ = text_.size();
        element_ = {};
    } else if (text_[pos_] == '/') {
        element_ = text_.substr(pos_, 1);
    } else {
        std::size_t e = text_.find('/', pos_);
        element_ = text_.substr(pos_, e == std::string_view::npos ? e : e - pos_);
    }
}

path::const_iterator& path::const_iterator::operator++() noexcept {
    const std::size_t size = text_.size();
    if (pos_ >= size)
        return *this;
    if (text_[pos_] == '/') {
        if (pos_ == 0) {
            std::size_t q = text_.find_first_not_of('/');
            pos_ = q == std::string_view::npos ? size : q;
            load();
        } else {
            pos_ = size; // past the "." of a trailing "/"
            element_ = {};
        }
        return *this;
    }
    std::size_t p = pos_ + element_.size();
    std::size_t q = p < size ? text_.find_first_not_of('/', p) : std::string_view::npos;
    if (p >= size) {
        pos_ = size;
        element_ = {};
    } else if (q == std::string_view::npos) {
        pos_ = size - 1;
        element_ = ".";
    } else {
        pos_ = q;
        load();
    }
    return *this;
}

bool path_text_less(std::string_view a, std::string_view b) noexcept {
    // Identical leading bytes decide nothing, so they are skipped at once. The
    // walk restarts after the last ASCII byte of the common part: an ASCII
    // byte always stands alone as one code point, so the step boundaries of
    // both texts meet there.
    const std::size_t common = std::min(a.size(), b.size());
    const std::size_t k = common_prefix_size(a.data(), b.data(), common);
    if (k == a.size() && k == b.size())
        return false;
    std::size_t start = k;
    while (start > 0 && static_cast<unsigned char>(a[start - 1]) >= 0x80)
        --start;

    bool raw_less = false, raw_greater = false;
    std::size_t i = start, j = start;
    for (;;) {
        if (i >= a.size()) {
            if (j < b.size())
                return true;
            // Texts that read as the same characters (bad bytes read as "?")
            // are told apart by their bytes, so that no two names collide.
            return raw_less || (!raw_greater && a.substr(start) < b.substr(start));
        }
        if (j >= b.size())
            return false;
        auto [x, xl] = next_at(a, i);
        auto [y, yl] = next_at(b, j);
        if (x == '/') {
            if (y != '/')
                return true;
        } else if (y == '/') {
            return false;
        } else if (x == ' ') {
            if (y != ' ')
                return false;
        } else if (y == ' ') {
            return true;
        } else {
            code_point lx = lower_of(x), ly = lower_of(y);
            if (lx != ly)
                return lx < ly;
            if (!raw_less && !raw_greater) {
                raw_less = y > x;
                raw_greater = y < x;
            }
        }
        i += xl;
        j += yl;
    }
}

bool is_within_by_identity(const boost::filesystem::path& p,
                           const boost::filesystem::path& directory) {
    std::string current = p.native();
    const std::string& dir = directory.native();
    while (!current.empty()) {
        if (same_object(current.c_str(), dir.c_str()))
            return true;
        std::string_view parent = parent_of(current);
        if (parent.size() >= current.size())
            break;
        current.resize(parent.size());
    }
    return false;
}

std::string make_next_numbered_name(const std::string& name, std::size_t char_limit,
                                    std::size_t byte_limit, std::size_t extension_length) {
    if (extension_length >= name.size())
        return {};
    const std::string_view extension =
        std::string_view(name).substr(name.size() - extension_length);
    std::string_view stem = std::string_view(name).substr(0, name.size() - extension_length);
    const std::size_t extension_chars = utf8_length(extension).first;

    std::uint64_t number = 2;
    if (stem.size() > 3 && stem.back() == ')') {
        std::size_t p = stem.size() - 1;
        while (p > 0 && stem[p - 1] >= '0' && stem[p - 1] <= '9')
            --p;
        // p is the first digit; the "(" must stand before it, after a blank.
        if (p >= 2 && stem[p - 1] == '(' && stem[p - 2] == ' ') {
            std::string_view digits = stem.substr(p, stem.size() - 1 - p);
            std::uint64_t old = 0;
            auto res = std::from_chars(digits.data(), digits.data() + digits.size(), old);
            if (!digits.empty() && res.ec == std::errc() &&
                res.ptr == digits.data() + digits.size()) {
                number = old + 1;
                stem = stem.substr(0, p - 2);
            }
        }
    }
    const std::string suffix = " (" + std::to_string(number) + ")";

    std::size_t char_budget = 0, byte_budget = 0;
    if (char_limit) {
        if (char_limit < suffix.size() + extension_chars + 1)
            return {};
        char_budget = char_limit - suffix.size() - extension_chars;
    }
    if (byte_limit) {
        if (byte_limit < extension_length + suffix.size() + 1)
            return {};
        byte_budget = std::min(byte_limit - extension_length - suffix.size(), stem.size());
    }
    const std::size_t keep = utf8_prefix_limits(stem, char_budget, byte_budget).second;
    if (keep == 0)
        return {};
    std::string out;
    out.reserve(keep + suffix.size() + extension.size());
    out.append(stem.substr(0, keep));
    out.append(suffix);
    out.append(extension);
    return out;
}

std::string numbered_name(const std::string& name, bool is_directory, std::size_t byte_limit) {
    return make_next_numbered_name(name, 0, byte_limit, extension_length(name, is_directory));
}

std::string next_numbered_file_name(const std::string& name, bool keep_extension) {
    constexpr std::size_t max_chars = 255;
    std::size_t dot = name.rfind('.');
    if (keep_extension && dot != std::string::npos && dot != 0) {
        std::string_view extension = std::string_view(name).substr(dot);
        auto [chars, bytes] = utf8_prefix_limits(extension, max_chars, 0);
        extension = extension.substr(0, bytes);
        if (chars <= max_chars - 1) {
            std::string stem =
                make_next_numbered_name(name.substr(0, dot), max_chars - chars, 0, 0);
            if (!stem.empty())
                return stem.append(extension);
        }
    }
    return make_next_numbered_name(name, max_chars, 0, 0);
}

std::string shorten_name_step(const std::string& name, bool is_directory, std::size_t byte_limit) {
    if (byte_limit == 0 || name.size() <= byte_limit)
        return name;
    const std::size_t stem_end = name.size() - extension_length(name, is_directory);
    // A stem without any character start loses all of it, like a prefix
    // that cannot end before its first character.
    std::size_t last_start = 0;
    for (std::size_t i = 0; i < stem_end;) {
        auto [c, len] = utf8_next(name.data(), stem_end, i);
        if (is_starter(c))
            last_start = i;
        i += len;
    }
    return name.substr(0, last_start) + name.substr(stem_end);
}

std::string shorten_name_step(const std::wstring& name, bool is_directory, std::size_t byte_limit) {
    return shorten_name_step(wide_to_utf8(name), is_directory, byte_limit);
}

std::string shorten_name(const std::string& name, bool is_directory, std::size_t byte_limit) {
    if (byte_limit == 0 || name.size() <= byte_limit)
        return name;
    const std::size_t extension = extension_length(name, is_directory);
    const std::size_t stem_end = name.size() - extension;
    if (extension > byte_limit) {
        // Every step takes from the stem until none is left; the extension
        // then stands alone, and a name that starts with its dot has none.
        return shorten_name(name.substr(stem_end), true, byte_limit);
    }
    // Each step cuts the stem at its last character start, so the first stem
    // that fits ends at the last start within the room the extension leaves.
    const std::size_t room = byte_limit - extension;
    std::size_t keep = 0;
    for (std::size_t i = 0; i < stem_end && i <= room;) {
        auto [c, len] = utf8_next(name.data(), stem_end, i);
        if (is_starter(c))
            keep = i;
        i += len;
    }
    if (keep == 0 && extension == 0)
        return {};
    return name.substr(0, keep) + name.substr(stem_end);
}

} // namespace velbox::util
