// libFuzzer target: the chunked transfer coding. Byte 0: bit 0 frames the
// rest with the request body encoder (chunks of byte 1 plus one bytes) and
// decodes the result, which must give back the very bytes, completely;
// otherwise the rest is decoded as a chunked response body, fed in pieces of
// byte 1 plus one bytes, and gives no more bytes than it took.
#include "core/http/http_body.h"
#include "core/linux/http_chunked_filter.h"
#include "fuzz/fuzz_input.h"

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filtering_stream.hpp>

using namespace velbox::core::http;
namespace fuzz = velbox::fuzz;

namespace {

struct decoded {
    std::string content;
    std::size_t taken = 0;
    bool complete = false;
    boost::system::error_code error;
};

decoded decode(const std::string& body, std::size_t piece) {
    decoded r;
    body_length length;
    length.kind = body_length::chunked;
    body_decoder decoder(length, [&](const char* p, std::size_t n) {
        r.content.append(p, n);
        return true;
    });
    for (std::size_t i = 0; i < body.size() && !decoder.complete(); i += piece) {
        const std::size_t n = std::min(piece, body.size() - i);
        const std::size_t k = decoder.write(body.data() + i, n);
        FUZZ_CHECK(k <= n);
        r.taken += k;
        if (k < n)
            FUZZ_CHECK(decoder.complete());
    }
    r.complete = decoder.complete();
    r.error = decoder.error();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    const std::uint8_t control = in.byte();
    const std::size_t piece = in.byte() + 1u;
    const std::string rest = in.rest();
    if (control & 1) {
        boost::iostreams::filtering_istream framed;
        framed.push(http_chunked_filter(piece));
        framed.push(boost::iostreams::array_source(rest.data(), rest.size()));
        const std::string body((std::istreambuf_iterator<char>(framed)),
                               std::istreambuf_iterator<char>());
        const decoded back = decode(body, piece);
        FUZZ_CHECK(back.complete && !back.error);
        FUZZ_CHECK(back.taken == body.size());
        FUZZ_CHECK(back.content == rest);
    } else {
        const decoded back = decode(rest, piece);
        FUZZ_CHECK(back.content.size() <= back.taken);
    }
    return 0;
}
