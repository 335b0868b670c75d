#include "core/http/http_message.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/error.hpp>

namespace velbox::core::http {

namespace errc = boost::system::errc;

bool header_name_equals(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (headers_less::fold(a[i]) != headers_less::fold(b[i]))
            return false;
    return true;
}

std::string authority_host(const std::string& host) {
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

bool has_line_break(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

boost::system::error_code check_request_head(const std::string& method, const std::string& target,
                                             const std::string& host, const header_map& headers) {
    if (method.empty() || has_line_break(method) ||
        method.find_first_of(" \t") != std::string::npos || has_line_break(target) ||
        target.find_first_of(" \t") != std::string::npos || has_line_break(host))
        return system_code(errc::invalid_argument);
    return check_header_fields(headers);
}

bool read_head_line(std::istream& in, std::string& line) {
    std::getline(in, line);
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    return !line.empty();
}

bool parse_status_line(std::int64_t& status, const std::string& line) {
    const std::size_t sp = line.find(' ');
    if (sp == std::string::npos || sp != 8)
        return false;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (line.compare(0, 5, "HTTP/") != 0 || !digit(line[5]) || line[6] != '.' || !digit(line[7]))
        return false;
    const std::size_t end = line.find(' ', sp + 1);
    const std::string code =
        line.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
    // An optional sign and decimal digits, read as a signed 64-bit number;
    // anything else, or a number out of range, rejects the line.
    const std::size_t sign = !code.empty() && (code[0] == '+' || code[0] == '-') ? 1 : 0;
    if (code.size() == sign || !std::all_of(code.begin() + sign, code.end(), digit))
        return false;
    std::int64_t value = 0;
    const char* begin = code.data() + (code[0] == '+' ? 1 : 0); // from_chars takes no '+'
    const char* end_of_code = code.data() + code.size();
    const auto [at, error] = std::from_chars(begin, end_of_code, value);
    if (error != std::errc() || at != end_of_code)
        return false;
    status = value;
    return true;
}

bool split_header_line(std::string& name, std::string& value, const std::string& line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
        return false;
    name = line.substr(0, colon);
    std::size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ')
        ++start;
    std::size_t end = line.find('\0', start);
    value = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

void parse_response_head(const boost::system::error_code& ec, boost::asio::streambuf& buffer,
                         http_socket_impl::response_handler& handler) {
    if (ec) {
        // A full buffer means the head did not end within its limit.
        if (ec == boost::asio::error::not_found)
            handler.complete(system_code(errc::message_size), 0);
        else
            handler.complete(ec, 0);
        return;
    }
    std::istream in(&buffer);
    std::string line;
    std::int64_t status = 0;
    if (!read_head_line(in, line) || !parse_status_line(status, line)) {
        handler.complete(system_code(errc::invalid_argument), 0);
        return;
    }
    std::size_t lines = 1;
    std::string name, value;
    while (read_head_line(in, line)) {
        if (++lines > max_head_lines) {
            handler.complete(system_code(errc::message_size), 0);
            return;
        }
        if (split_header_line(name, value, line))
            handler.header(name, value);
    }
    handler.complete({}, status);
}

} // namespace velbox::core::http
