// What a guarded read checks a file against: the blocks that the file's
// expected version holds. The block digest of that version provides it.
#pragma once

#include <cstdint>

#include "core/util/hashes.h"

namespace velbox::core {

class block_guard {
public:
    virtual ~block_guard() = default;

    // Block k starts at k times this size; 0 checks nothing.
    virtual std::uint32_t guard_block_size() const = 0;
    // True when a block with this md5 starts at this offset.
    virtual bool has_frame(const util::md5& key, std::uint64_t offset) const = 0;

    // Of `bytes` read from `start` (a block's start), those before the first
    // block that no longer matches: all of them when every block does. The
    // block size must not be 0.
    std::uint64_t matching_bytes(const char* data, std::uint64_t bytes,
                                 std::uint64_t start) const {
        const std::uint64_t b = guard_block_size();
        for (std::uint64_t k = 0; k < bytes; k += b) {
            const std::uint64_t n = bytes - k < b ? bytes - k : b;
            if (!has_frame(util::compute_md5(data + k, static_cast<std::size_t>(n)), start + k))
                return k;
        }
        return bytes;
    }

protected:
    block_guard() = default;
    block_guard(const block_guard&) = default;
    block_guard& operator=(const block_guard&) = default;
};

} // namespace velbox::core
