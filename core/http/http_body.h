// Response body framing (RFC 9112): which bodies a response has, and the
// decoders of Content-Length and chunked bodies. The chunked encoder for
// request bodies is core/linux/http_chunked_filter.h.
#pragma once

#include "core/http/http_message.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace velbox::core::http {

// Appends the size line of one chunk ("1C40\r\n"); size 0 gives the last
// chunk and the empty trailer.
void append_chunk_size_line(std::string& text, std::uint64_t size);

struct body_length {
    enum kind_type { none, counted, chunked, until_close };
    kind_type kind = none;
    std::uint64_t count = 0;         // for counted
    boost::system::error_code error; // an invalid Content-Length
};

// HEAD replies and 1xx, 204 and 304 have no body; chunked as the final
// transfer coding wins over Content-Length; any other transfer coding, or no
// framing header at all, is read to the end of the connection.
body_length response_body_length(const header_map& headers, std::int64_t status = 200,
                                 const std::string& method = "GET");

// Decodes one body from the bytes handed to it and writes the content to a
// sink (which returns false when it cannot take more).
class body_decoder {
public:
    using sink_type = std::function<bool(const char*, std::size_t)>;

    body_decoder(body_length length, sink_type sink);

    // Takes bytes; returns how many were part of the body. Bytes after the
    // end of the body are not taken.
    std::size_t write(const char* data, std::size_t n);
    bool complete() const { return complete_; }
    const boost::system::error_code& error() const { return error_; }
    body_length::kind_type kind() const { return length_.kind; }
    std::uint64_t remaining() const { return length_.count; }
    // The connection ended: success only for a body read to the end.
    void finish_at_end();

private:
    std::size_t write_chunked(const char* data, std::size_t n);
    bool parse_line();
    void fail();

    body_length length_;
    sink_type sink_;
    bool complete_ = false;
    boost::system::error_code error_;
    enum { in_size_line, in_data, in_data_end, in_trailer } state_ = in_size_line;
    std::string line_;
    std::uint64_t chunk_left_ = 0;
};

} // namespace velbox::core::http
