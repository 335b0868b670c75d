// libFuzzer target: path order, path components and the conversions of text.
// Byte 0 names the operation (modulo 4); then items, each a one-byte count
// and what it counts (an item cut by the end is dropped).
// 0: paths: normalised once they stay as they are, and their components
//    put together again give the same path;
// 1: texts ordered as paths: any two whose bytes differ are ordered one way,
//    the order is transitive, and a set of them keeps them all;
// 2: UTF-8 texts: with bad bytes replaced they are valid UTF-8, and valid
//    text comes back the same through wide text and keeps valid through case
//    mapping;
// 3: wide text of 16-bit units, least significant byte first: it converts to
//    valid UTF-8 of as many code points.
#include "core/util/path.h"
#include "core/util/unicode.h"
#include "fuzz/fuzz_input.h"

#include <set>
#include <vector>

using namespace velbox::util;
namespace fuzz = velbox::fuzz;

namespace {

bool valid_utf8(const std::string& s) {
    return s.empty() || utf8_or_empty(s) == s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    const int op = in.byte() % 4;
    const std::size_t unit = op == 3 ? 2 : 1;
    std::vector<std::string> items;
    while (!in.empty() && items.size() < 16) {
        const std::size_t n = in.byte() * unit;
        std::string item = in.bytes(n);
        if (item.size() < n)
            break;
        items.push_back(std::move(item));
    }
    switch (op) {
    case 0:
        for (const auto& text : items) {
            const path p(text, path::normalized);
            path again = p;
            again.normalize();
            FUZZ_CHECK(again == p);
            path joined;
            for (const auto& part : p)
                joined /= path(std::string(part));
            FUZZ_CHECK(joined == p || p.native().ends_with("/"));
            (void)p.parent_path();
            (void)p.filename();
            (void)p.extension();
        }
        break;
    case 1: {
        std::set<path, path_less> set;
        for (const auto& a : items) {
            set.insert(path(a));
            for (const auto& b : items) {
                const int ways = int(path_text_less(a, b)) + int(path_text_less(b, a));
                FUZZ_CHECK(ways == (a == b ? 0 : 1));
                for (const auto& c : items)
                    if (path_text_less(a, b) && path_text_less(b, c))
                        FUZZ_CHECK(path_text_less(a, c));
            }
        }
        FUZZ_CHECK(set.size() == std::set<std::string>(items.begin(), items.end()).size());
        break;
    }
    case 2:
        for (const auto& text : items) {
            FUZZ_CHECK(valid_utf8(utf8_sanitize(text, "?")));
            if (!valid_utf8(text))
                continue;
            FUZZ_CHECK(wide_to_utf8(utf8_to_wide(text)) == text);
            FUZZ_CHECK(valid_utf8(utf8_to_lower(text)));
            FUZZ_CHECK(valid_utf8(utf8_to_upper(text)));
            const auto [chars, bytes] = utf8_prefix_limits(text, 3, 7);
            FUZZ_CHECK(chars <= 3 && bytes <= 7 && bytes <= text.size());
        }
        break;
    case 3:
        for (const auto& item : items) {
            std::wstring wide;
            for (std::size_t i = 0; i < item.size(); i += 2)
                wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(item[i]) |
                                                    static_cast<unsigned char>(item[i + 1]) << 8));
            const std::string text = wide_to_utf8(wide);
            FUZZ_CHECK(utf8_length(text).first == wide.size());
            FUZZ_CHECK(valid_utf8(text));
        }
        break;
    }
    return 0;
}
