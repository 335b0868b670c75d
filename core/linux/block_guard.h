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

protected:
    block_guard() = default;
    block_guard(const block_guard&) = default;
    block_guard& operator=(const block_guard&) = default;
};

} // namespace velbox::core
