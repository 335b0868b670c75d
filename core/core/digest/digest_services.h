// Log helpers of the digest code: how file names and errors appear in the
// "DIGEST " lines of the core log.
#pragma once

#include <ostream>
#include <string>

#include <boost/system/error_code.hpp>

namespace velbox::core {

// " error ", BEL, " (\"", the value, ", ", the message, "\")".
inline std::string error_suffix(const boost::system::error_code& ec) {
    return " error \a (\"" + std::to_string(ec.value()) + ", " + ec.message() + "\")";
}

// A name in double quotes, with "&" before every embedded double quote or "&".
inline std::string quote_path_form(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '&')
            out += '&';
        out += c;
    }
    return out + "\"";
}

// First 8 hexadecimal digits of a digest, "0" for an all-zero value.
template <class Digest>
std::string short_hex(const Digest& d) {
    return d.empty() ? std::string("0") : d.to_hex().substr(0, 8);
}

// Writes one whole line and flushes it.
inline void write_log_line(std::ostream* log, const std::string& line) {
    if (!log)
        return;
    *log << (line + "\n") << std::flush;
}

} // namespace velbox::core
