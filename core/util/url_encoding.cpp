#include "core/util/url_encoding.h"

#include <algorithm>
#include <string_view>

namespace velbox::util {

namespace {

// Sorted, for the binary search of every byte.
constexpr std::string_view unreserved =
    "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
static_assert(unreserved.size() == 65);

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

template <class Parameters>
std::string build_url(const std::string& base, const std::string& path,
                      const Parameters& parameters) {
    std::string out = base + url_encode(path, "/=");
    if (parameters.empty())
        return out;
    out.push_back('?');
    bool first = true;
    for (const auto& [name, value] : parameters) {
        if (!first)
            out.push_back('&');
        first = false;
        out += name;
        if (value) {
            out.push_back('=');
            out += url_encode(*value, "/");
        }
    }
    return out;
}

} // namespace

std::string url_encode(const std::string& text, const std::string& safe) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (std::binary_search(unreserved.begin(), unreserved.end(), c) ||
            safe.find(c) != std::string::npos) {
            out.push_back(c);
        } else {
            auto b = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 0x0f]);
        }
    }
    return out;
}

std::string url_with_query(const std::string& base, const std::string& path,
                           const query_parameters& parameters) {
    return build_url(base, path, parameters);
}

std::string url_decode(const std::string& text) {
    std::string out;
    std::size_t search = 0, copy = 0;
    for (;;) {
        std::size_t pct = text.find('%', search);
        if (pct == std::string::npos || text.size() - pct < 3)
            break;
        int hi = hex_value(text[pct + 1]);
        int lo = hex_value(text[pct + 2]);
        if (hi < 0 || lo < 0) {
            search = pct + 1;
            continue;
        }
        out.append(text, copy, pct - copy);
        out.push_back(static_cast<char>(hi * 16 + lo));
        search = copy = pct + 3;
    }
    out.append(text, copy, std::string::npos);
    return out;
}

std::string url_escape(const std::string& text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    static constexpr std::string_view escaped = " \"#%&'*+,:;<>?[]^`{}|";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x80 || escaped.find(c) != std::string_view::npos) {
            out.push_back('%');
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 0x0f]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace velbox::util
