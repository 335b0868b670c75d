#include "core/http/http_body.h"

#include <boost/asio/error.hpp>

#include <algorithm>

namespace velbox::core::http {

namespace errc = boost::system::errc;

void append_chunk_size_line(std::string& text, std::uint64_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    do {
        hex.insert(hex.begin(), digits[size & 15]);
        size >>= 4;
    } while (size != 0);
    text += hex;
    text += hex == "0" ? "\r\n\r\n" : "\r\n";
}

namespace {

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Splits a list header value at commas; empty elements are dropped.
template <class F>
void for_each_element(const std::string& value, F f) {
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos)
            comma = value.size();
        std::string element = trim(value.substr(start, comma - start));
        if (!element.empty())
            f(element);
        start = comma + 1;
    }
}

} // namespace

body_length response_body_length(const header_map& headers, std::int64_t status,
                                 const std::string& method) {
    body_length r;
    if (method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304)
        return r;
    auto te = headers.equal_range("Transfer-Encoding");
    if (te.first != te.second) {
        std::string last;
        for (auto it = te.first; it != te.second; ++it)
            for_each_element(it->second, [&](const std::string& e) { last = e; });
        r.kind =
            header_name_equals(last, "chunked") ? body_length::chunked : body_length::until_close;
        return r;
    }
    auto cl = headers.equal_range("Content-Length");
    if (cl.first == cl.second) {
        r.kind = body_length::until_close;
        return r;
    }
    bool seen = false;
    bool bad = false;
    std::uint64_t value = 0;
    for (auto it = cl.first; it != cl.second; ++it) {
        std::string v = it->second;
        for_each_element(v, [&](const std::string& e) {
            std::uint64_t n = 0;
            if (e.empty() || e.size() > 19 ||
                e.find_first_not_of("0123456789") != std::string::npos) {
                bad = true;
                return;
            }
            for (char c : e)
                n = n * 10 + std::uint64_t(c - '0');
            if (seen && n != value)
                bad = true;
            seen = true;
            value = n;
        });
    }
    if (bad || !seen) {
        r.kind = body_length::none;
        r.error = system_code(errc::invalid_argument);
        return r;
    }
    r.kind = value == 0 ? body_length::none : body_length::counted;
    r.count = value;
    return r;
}

body_decoder::body_decoder(body_length length, sink_type sink)
    : length_(length), sink_(std::move(sink)) {
    if (length_.error)
        error_ = length_.error;
    if (length_.kind == body_length::none || error_)
        complete_ = true;
}

void body_decoder::fail() {
    error_ = system_code(errc::invalid_argument);
    complete_ = true;
}

void body_decoder::finish_at_end() {
    if (complete_)
        return;
    complete_ = true;
    if (length_.kind != body_length::until_close)
        error_ = boost::asio::error::eof;
}

std::size_t body_decoder::write(const char* data, std::size_t n) {
    if (complete_)
        return 0;
    switch (length_.kind) {
    case body_length::counted: {
        const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, length_.count));
        if (m > 0 && !sink_(data, m)) {
            error_ = system_code(errc::io_error);
            complete_ = true;
            return m;
        }
        length_.count -= m;
        if (length_.count == 0)
            complete_ = true;
        return m;
    }
    case body_length::until_close:
        if (n > 0 && !sink_(data, n)) {
            error_ = system_code(errc::io_error);
            complete_ = true;
        }
        return n;
    case body_length::chunked:
        return write_chunked(data, n);
    default:
        return 0;
    }
}

std::size_t body_decoder::write_chunked(const char* data, std::size_t n) {
    std::size_t taken = 0;
    while (taken < n && !complete_) {
        if (state_ == in_data) {
            const std::size_t m =
                static_cast<std::size_t>(std::min<std::uint64_t>(n - taken, chunk_left_));
            if (!sink_(data + taken, m)) {
                error_ = system_code(errc::io_error);
                complete_ = true;
                return taken + m;
            }
            taken += m;
            chunk_left_ -= m;
            if (chunk_left_ == 0)
                state_ = in_data_end;
            continue;
        }
        line_ += data[taken++];
        if (line_.size() > 4096) { // a size line or trailer field this long is no framing
            fail();
            break;
        }
        if (line_.size() < 2 || line_.compare(line_.size() - 2, 2, "\r\n") != 0)
            continue;
        line_.resize(line_.size() - 2);
        if (state_ == in_data_end) {
            if (!line_.empty()) {
                fail();
                break;
            }
            state_ = in_size_line;
        } else if (state_ == in_size_line) {
            if (!parse_line())
                break;
        } else if (line_.empty()) { // trailer ends at its empty line
            complete_ = true;
        }
        line_.clear();
    }
    return taken;
}

bool body_decoder::parse_line() {
    // Hex digits and nothing else.
    std::size_t i = 0;
    std::uint64_t size = 0;
    for (; i < line_.size(); ++i) {
        const char c = line_[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        if (size > (std::uint64_t(INT64_MAX) >> 4)) {
            fail();
            return false;
        }
        size = size * 16 + std::uint64_t(d);
    }
    if (i == 0) {
        fail();
        return false;
    }
    // Nothing may follow the digits: chunk extensions are refused.
    if (i < line_.size()) {
        fail();
        return false;
    }
    if (size == 0) {
        state_ = in_trailer;
    } else {
        chunk_left_ = size;
        state_ = in_data;
    }
    return true;
}

} // namespace velbox::core::http
