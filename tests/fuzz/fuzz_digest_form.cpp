// libFuzzer target: the full byte form of a digest, as buckets store it. The
// input is the file size as 8 bytes, least significant first, then the form.
// A form is refused, or read with the block size and entry count of that
// size; written out again it gives back the bytes it was read from (the
// block size in its shortest varint; no bytes at all stand for an empty
// file), and it
// reads the same whether it comes whole or byte by byte.
#include "core/core/digest/digest.h"
#include "core/core/digest/digest_stream.h"
#include "fuzz/fuzz_input.h"

#include <boost/system/system_error.hpp>

#include <optional>

using namespace velbox::core;
namespace fuzz = velbox::fuzz;

namespace {

// The form written out again, or nothing when it was refused.
std::optional<std::string> read_form(std::uint64_t size, const std::string& form,
                                     std::size_t piece) {
    auto d = std::make_shared<digest>(0, size);
    try {
        digest_stream_sink sink(d);
        for (std::size_t i = 0; i < form.size(); i += piece)
            sink.write(form.data() + i,
                       static_cast<std::streamsize>(std::min(piece, form.size() - i)));
        sink.close();
    } catch (const boost::system::system_error&) {
        return std::nullopt;
    }
    FUZZ_CHECK(d->block_size == digest::block_size_for(size));
    const std::uint64_t blocks = d->block_size ? (size + d->block_size - 1) / d->block_size : 1;
    FUZZ_CHECK(d->frames.size() == blocks);
    digest_stream_source source(d);
    std::string out;
    char buf[4096];
    for (std::streamsize n; (n = source.read(buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in(data, size);
    std::uint64_t file_size = 0;
    for (int i = 0; i < 8; ++i)
        file_size |= std::uint64_t(in.byte()) << (8 * i);
    const std::string form = in.rest();
    const auto whole = read_form(file_size, form, std::max<std::size_t>(form.size(), 1));
    FUZZ_CHECK(read_form(file_size, form, 1) == whole);
    if (whole && !form.empty()) { // no bytes at all stand for an empty file
        // The block size comes back in its shortest varint, the rest as it was.
        auto after_varint = [](const std::string& s) {
            std::size_t i = 0;
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0x80))
                ++i;
            return s.substr(std::min(s.size(), i + 1));
        };
        const std::string rest = after_varint(*whole);
        FUZZ_CHECK(after_varint(form).compare(0, rest.size(), rest) == 0);
    }
    return 0;
}
