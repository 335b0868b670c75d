// Text tests on the bodies of upload and WebDAV replies: the server words its
// refusals for people, so they are matched word by word, loosely.
#pragma once

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace velbox::core::detail {

// True when the words of `phrase` (lower case) appear in `body` in order,
// other words allowed between them. Words are split at blank, comma, full
// stop, colon, hyphen, double quote and apostrophe; body words are compared
// lower-cased.
bool reply_body_says(std::string_view body, std::string_view phrase);

// True when the body is a JSON object whose top-level "code" is 234: the
// refusal that names the shared folder owner's storage, not the user's.
bool reply_error_code(std::string_view body);

// An output buffer that keeps at most `limit` bytes and then fails with
// "file too large", so that a hostile body cannot grow without bound.
class capped_text_buffer : public std::streambuf {
public:
    capped_text_buffer(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const std::size_t room = limit_ - out_.size();
        const std::size_t k = std::min<std::size_t>(room, static_cast<std::size_t>(n));
        out_.append(s, k);
        if (k < static_cast<std::size_t>(n))
            throw boost::system::system_error(
                boost::system::errc::make_error_code(boost::system::errc::file_too_large));
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }

private:
    std::string& out_;
    std::size_t limit_;
};

struct capped_body {
    explicit capped_body(std::size_t limit) : buffer(text, limit), stream(&buffer) {
        stream.exceptions(std::ios::badbit);
    }
    std::string text;
    capped_text_buffer buffer;
    std::ostream stream;
};

} // namespace velbox::core::detail
