// libFuzzer target: URL texts. The input is parsed as a URL (its query split
// into parameters), and percent-encoded and decoded. A parsed host is lower
// case; decoding never lengthens a text, and undoes any encoding.
#include "core/util/uri.h"
#include "core/util/url_encoding.h"
#include "fuzz/fuzz_input.h"

using namespace velbox::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const uri u(text);
    if (!u.empty()) {
        for (char c : u.host)
            FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        for (char c : u.scheme)
            FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        (void)u.host_port();
        (void)u.scheme_authority();
        for (const auto& [name, value] : parse_query(u))
            FUZZ_CHECK(name.size() + (value ? value->size() : 0) <= u.query.size());
        FUZZ_CHECK(uri(text) == u);
    }
    const std::string decoded = url_decode(text);
    FUZZ_CHECK(decoded.size() <= text.size());
    const std::string safe = text.substr(0, std::min<std::size_t>(text.size(), 4));
    FUZZ_CHECK(url_decode(url_encode(text, safe)) == text || safe.find('%') != std::string::npos);
    FUZZ_CHECK(url_decode(url_encode(text, "")) == text);
    return 0;
}
