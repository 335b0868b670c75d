/*
 * Computes the weak checksum of a byte run, picks block sizes, estimates stored sizes and finds
 * blocks by checksum. The block size drives the rest: stream_size_for derives the block count from
 * it, while stream_size counts the frames a digest really holds. find_frame narrows by md5 through
 * the frame map first and then compares the weak checksum.
 */
#include "core/core/digest/digest.h"

#include <cmath>
#include <cstdlib>

namespace velbox::core {

namespace {

// Adding the remainder test avoids the overflow that a + b - 1 could cause; b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
    return a / b + (a % b != 0);
}

// Seven bits go into each byte, so 0 to 127 take one byte and 300 takes two.
unsigned varint_length(std::uint64_t v) {
    unsigned n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

} // namespace

void rolling_checksum::update(const void* data, std::size_t n) {
    auto p = static_cast<const unsigned char*>(data);
    // The sums are kept modulo 2^16 and unsigned 32-bit arithmetic wraps
    // modulo a multiple of that, so nothing needs masking before the end.
    // A group of g bytes q_j = p_j + 37 adds sum(q_j) to s1 and
    // g * s1 + sum((g - j) * q_j) to s2; with g fixed the compiler turns the
    // weighted sum into vector multiply-adds.
    std::uint32_t s1 = s1_;
    std::uint32_t s2 = s2_;
    length += n;
    constexpr std::uint32_t g = 32;
    while (n >= g) {
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        for (std::uint32_t j = 0; j < g; ++j) {
            a += p[j];
            b += (g - j) * p[j];
        }
        // s2 must be updated before s1, because g * s1 needs the sum from before this group. The
        // tail loop below does the reverse: s2 adds the s1 that already includes the byte.
        s2 += g * s1 + b + 37u * (g * (g + 1) / 2);
        s1 += a + 37u * g;
        p += g;
        n -= g;
    }
    while (n-- > 0) {
        s1 += *p++ + 37u;
        s2 += s1;
    }
    s1_ = static_cast<std::uint16_t>(s1);
    s2_ = static_cast<std::uint16_t>(s2);
    value = rolling_crc((static_cast<std::uint32_t>(s2_) << 16) | s1_);
}

// Entries are compared in insertion order, so equal frames added in another order make the maps
// unequal.
bool operator==(const digest::frame_map& a, const digest::frame_map& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.entries_.size(); ++i) {
        const auto& x = a.entries_[i];
        const auto& y = b.entries_[i];
        if (x.key != y.key || x.value.offset != y.value.offset || x.value.crc != y.value.crc)
            return false;
    }
    return true;
}

bool operator==(const digest& a, const digest& b) {
    return a.block_size == b.block_size && a.size == b.size && a.md5 == b.md5 &&
           a.sha256 == b.sha256 && a.crcs == b.crcs && a.frames == b.frames;
}

void digest::swap(digest& other) noexcept {
    std::swap(block_size, other.block_size);
    std::swap(frames, other.frames);
    std::swap(crcs, other.crcs);
    std::swap(md5, other.md5);
    std::swap(sha256, other.sha256);
    std::swap(size, other.size);
}

void digest::clear() {
    block_size = 0;
    frames.clear();
    crcs.clear();
    md5 = util::md5();
    sha256 = util::sha256();
    size = 0;
}

std::uint32_t digest::block_size_for(std::uint64_t n) {
    if (n <= 2000)
        return static_cast<std::uint32_t>(n);
    if (n <= 4000000) {
        // k is the number of blocks needed to stay within 2000 bytes each: 5000 bytes give k = 3
        // and a block size of 1667. Above 4000000 block size and count grow together with the
        // square root, so 9000000 bytes give 3000 blocks of 3000.
        std::uint64_t k = ceil_div(n, 2000);
        return static_cast<std::uint32_t>(ceil_div(n, k));
    }
    auto k = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
    return static_cast<std::uint32_t>(ceil_div(n, k));
}

std::uint64_t digest::stream_size() const {
    std::uint64_t n = varint_length(block_size);
    if (!frames.empty())
        n += 48 + 20 * static_cast<std::uint64_t>(frames.size());
    return n;
}

std::uint64_t digest::stream_size_for(std::uint64_t file_size) {
    std::uint32_t bs = block_size_for(file_size);
    // An empty file has block size 0 and is counted as one block, which also avoids a division by
    // zero.
    std::uint64_t blocks = bs == 0 ? 1 : ceil_div(file_size, bs);
    return varint_length(bs) + 20 * blocks + 48;
}

std::int64_t digest::find_frame(const util::md5& key, rolling_crc crc,
                                const std::uint64_t* hint) const {
    std::int64_t best = -1;
    std::uint64_t best_distance = 0;
    frames.any_of(key, [&](const frame& f) {
        if (f.crc != crc)
            return false;
        if (!hint) {
            best = static_cast<std::int64_t>(f.offset);
            return true;
        }
        // The smaller offset is subtracted from the larger, since an unsigned difference would
        // wrap otherwise.
        std::uint64_t d = f.offset > *hint ? f.offset - *hint : *hint - f.offset;
        // The strict comparison keeps the frame added first on a tie: with offsets 0 and 4096 and
        // a hint of 2048, the earlier added one stays. Returning false keeps the search going
        // through the whole chain.
        if (best < 0 || d < best_distance) {
            best = static_cast<std::int64_t>(f.offset);
            best_distance = d;
        }
        return false;
    });
    return best;
}

} // namespace velbox::core
