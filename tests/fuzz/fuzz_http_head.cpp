// libFuzzer target: a response as the HTTP client reads it. Byte 0: bit 0
// answers a HEAD request; the rest of the byte is the size of the pieces the
// body comes in (plus one). The other bytes are the response: the head up to
// its empty line goes through the head parser, the bytes after it through the
// decoder of the framing the head announces. A decoder takes no byte past the
// body's end and never hands on more than a counted body holds.
#include "core/http/http_body.h"
#include "core/http/http_message.h"
#include "fuzz/fuzz_input.h"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/streambuf.hpp>

#include <istream>
#include <optional>

using namespace velbox::core::http;
namespace fuzz = velbox::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    const std::uint8_t control = in.byte();
    const std::string method = control & 1 ? "HEAD" : "GET";
    const std::size_t piece = (control >> 1) + 1u;
    const std::string response = in.rest();
    // What a read until the head's end leaves in the buffer: the head and
    // whatever came with it.
    const std::size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos || end + 4 > max_head_bytes)
        return 0;
    boost::asio::streambuf buffer(max_head_bytes);
    std::ostream(&buffer) << response.substr(0, max_head_bytes);

    header_map headers;
    std::optional<std::pair<boost::system::error_code, std::int64_t>> result;
    auto complete = [&](const boost::system::error_code& ec, std::int64_t status) {
        FUZZ_CHECK(!result);
        result.emplace(ec, status);
    };
    http_socket_impl::basic_response_handler<header_map, decltype(complete)> handler(&headers,
                                                                                     complete);
    parse_response_head({}, buffer, handler);
    FUZZ_CHECK(result.has_value());
    if (result->first)
        return 0;
    FUZZ_CHECK(headers.size() < max_head_lines);

    const body_length length = response_body_length(headers, result->second, method);
    std::uint64_t delivered = 0;
    body_decoder decoder(length, [&](const char*, std::size_t n) {
        delivered += n;
        return true;
    });
    std::string body(boost::asio::buffers_begin(buffer.data()),
                     boost::asio::buffers_end(buffer.data()));
    body += response.substr(std::min(response.size(), max_head_bytes));
    std::size_t taken = 0;
    for (std::size_t i = 0; i < body.size() && !decoder.complete(); i += piece) {
        const std::size_t n = std::min(piece, body.size() - i);
        const std::size_t k = decoder.write(body.data() + i, n);
        FUZZ_CHECK(k <= n);
        taken += k;
        if (k < n)
            FUZZ_CHECK(decoder.complete());
    }
    if (decoder.complete())
        FUZZ_CHECK(decoder.write("x", 1) == 0);
    decoder.finish_at_end();
    FUZZ_CHECK(decoder.complete());
    FUZZ_CHECK(delivered <= taken);
    if (length.kind == body_length::counted) {
        FUZZ_CHECK(delivered <= length.count);
        FUZZ_CHECK(!decoder.error() == (delivered == length.count));
    }
    if (length.kind == body_length::none)
        FUZZ_CHECK(delivered == 0);
    return 0;
}
