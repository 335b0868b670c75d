#include "core/core/base/form_escape.h"

namespace velbox::core::detail {

std::string form_escape(const std::string& text) {
    static const std::string delimiters = " \"#%&'*+,:;<>?[]^`{|}";
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x80 || delimiters.find(char(c)) != std::string::npos) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

} // namespace velbox::core::detail
