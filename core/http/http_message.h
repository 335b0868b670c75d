// The vocabulary of an HTTP/1.1 message head: the header map, the request
// head text, the response head parser and the handler interfaces through
// which socket operations report.
#pragma once

#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <istream>
#include <list>
#include <map>
#include <string>
#include <utility>

namespace velbox::core::http {

// Orders header names without regard to ASCII case. The global locale is not
// consulted: a Turkish or other locale must not change which names are equal.
struct headers_less {
    static char fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
    bool operator()(const std::string& a, const std::string& b) const {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            const signed char x = static_cast<signed char>(fold(a[i]));
            const signed char y = static_cast<signed char>(fold(b[i]));
            if (x != y)
                return x < y;
        }
        return a.size() < b.size();
    }
};

using header_map = std::multimap<std::string, std::string, headers_less>;

bool header_name_equals(const std::string& a, const std::string& b);

// A host as an authority (Host header, request target, CONNECT target)
// writes it: an IPv6 literal goes inside brackets.
std::string authority_host(const std::string& host);

// The subsystem's own errors are of the system category, as the socket layer's
// are; callers compare them through conditions (errc), never exact codes.
inline boost::system::error_code system_code(boost::system::errc::errc_t e) {
    return boost::system::error_code(e, boost::system::system_category());
}

// Limits of a response head; a larger head is an error.
constexpr std::size_t max_head_bytes = 64 * 1024;
constexpr std::size_t max_head_lines = 256;

struct http_message {
    std::string text;
};

// True when the text holds CR, LF or NUL, which would let a value end its
// line and start another one on the wire.
bool has_line_break(const std::string& text);

// Checks what goes into a request head: method and target without blanks or
// line breaks, header names non-empty tokens, values without line breaks.
boost::system::error_code check_request_head(const std::string& method, const std::string& target,
                                             const std::string& host, const header_map& headers);
template <class Headers>
boost::system::error_code check_header_fields(const Headers& headers);

// Writes the request line, the headers in iteration order, and "Host" unless
// the headers hold one.
template <class Headers>
void make_request_head(std::string& out, const std::string& method, const std::string& target,
                       const std::string& host, const Headers& headers) {
    out.clear();
    out += method;
    out += ' ';
    out += target;
    out += " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [name, value] : headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
        if (!has_host && name.size() == 4 && header_name_equals(name, "Host"))
            has_host = true;
    }
    if (!has_host) {
        out += "Host: ";
        out += host;
        out += "\r\n";
    }
    out += "\r\n";
}

bool read_head_line(std::istream& in, std::string& line);
bool parse_status_line(std::int64_t& status, const std::string& line);
bool split_header_line(std::string& name, std::string& value, const std::string& line);

namespace http_socket_impl {

class request_handler {
public:
    virtual ~request_handler() = default;
    virtual void complete(const boost::system::error_code& ec) = 0;
};

class response_handler {
public:
    virtual ~response_handler() = default;
    virtual void header(const std::string& name, const std::string& value) = 0;
    virtual void complete(const boost::system::error_code& ec, std::int64_t status) = 0;
};

class read_handler {
public:
    virtual ~read_handler() = default;
    virtual std::uint64_t condition(const boost::system::error_code& ec,
                                    std::uint64_t transferred) = 0;
    virtual void complete(const boost::system::error_code& ec, std::uint64_t transferred) = 0;
};

template <class Completion>
class basic_request_handler : public request_handler {
public:
    explicit basic_request_handler(Completion c) : completion_(std::move(c)) {}
    void complete(const boost::system::error_code& ec) override { completion_(ec); }

private:
    Completion completion_;
};

// Collects headers into a header map (appended after equal names) or into a
// list of pairs.
template <class Target>
struct header_sink {
    static void add(Target& t, const std::string& n, const std::string& v) { t.emplace_back(n, v); }
};
template <>
struct header_sink<header_map> {
    static void add(header_map& t, const std::string& n, const std::string& v) {
        t.emplace_hint(t.end(), n, v);
    }
};

template <class Target, class Completion>
class basic_response_handler : public response_handler {
public:
    basic_response_handler(Target* target, Completion c)
        : target_(target), completion_(std::move(c)) {}
    void header(const std::string& name, const std::string& value) override {
        header_sink<Target>::add(*target_, name, value);
    }
    void complete(const boost::system::error_code& ec, std::int64_t status) override {
        completion_(ec, status);
    }

private:
    Target* target_;
    Completion completion_;
};

template <class Condition, class Completion>
class basic_read_handler : public read_handler {
public:
    basic_read_handler(Condition cond, Completion c, std::uint64_t buffered)
        : condition_(std::move(cond)), completion_(std::move(c)), buffered_(buffered) {}
    std::uint64_t condition(const boost::system::error_code& ec, std::uint64_t n) override {
        return condition_(ec, n == 0 ? 0 : n + buffered_);
    }
    void complete(const boost::system::error_code& ec, std::uint64_t n) override {
        completion_(ec, n + buffered_);
    }

private:
    Condition condition_;
    Completion completion_;
    std::uint64_t buffered_;
};

} // namespace http_socket_impl

// The completion of a read-until "\r\n\r\n": parses the status line and the
// header lines from the front of the buffer and reports them to the handler.
void parse_response_head(const boost::system::error_code& ec, boost::asio::streambuf& buffer,
                         http_socket_impl::response_handler& handler);

template <class Headers>
boost::system::error_code check_header_fields(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || has_line_break(name) || has_line_break(value) ||
            name.find_first_of(" \t:") != std::string::npos)
            return system_code(boost::system::errc::invalid_argument);
    }
    return {};
}

} // namespace velbox::core::http
