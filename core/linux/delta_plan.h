// The plans of delta transfers that the file streams follow: the patch source
// sends a digest_diff, the patch copier builds a file by a digest_patch. The
// block digests make them (core/core/digest).
#pragma once

#include <cstdint>
#include <vector>

namespace velbox::core {

// Plan of a delta upload: ranges that tile the new data in order. A range
// with offset all-ones (-1) is literal; any other offset says that the same
// length of bytes stands at that offset in the old file.
struct digest_diff {
    struct range {
        std::uint64_t length = 0;
        std::uint64_t offset = 0;

        static constexpr std::uint64_t literal = ~std::uint64_t(0);
        bool is_literal() const { return offset == literal; }
        friend bool operator==(const range&, const range&) = default;
    };

    std::vector<range> ranges;

    static bool is_delta(const digest_diff& diff, std::uint64_t new_size);
};

// Plan of a delta download: parts that tile the new version in order; a
// local part copies bytes of the old copy from offset, a remote part stands
// for the new version's bytes at offset, which must be fetched.
struct digest_patch {
    struct part {
        std::uint64_t length = 0;
        std::uint64_t offset = 0;
        unsigned char remote = 0;
        friend bool operator==(const part&, const part&) = default;
    };

    std::vector<part> parts;

    static bool needs_request(const digest_patch& patch, std::uint64_t target_size);
};

} // namespace velbox::core
