// Block digest of one file version: fixed-length blocks, each with a strong
// (md5) and a weak (rolling) checksum, plus the whole-file md5 and sha256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/linux/block_guard.h"
#include "core/linux/delta_plan.h"
#include "core/util/hashes.h"

namespace velbox::core {

// Weak checksum of a run of bytes: s2 in the upper half, s1 in the lower.
struct rolling_crc {
    std::uint32_t value = 0;

    rolling_crc() = default;
    explicit constexpr rolling_crc(std::uint32_t v) : value(v) {}

    constexpr std::uint16_t s1() const { return static_cast<std::uint16_t>(value & 0xffff); }
    constexpr std::uint16_t s2() const { return static_cast<std::uint16_t>(value >> 16); }

    friend constexpr bool operator==(rolling_crc a, rolling_crc b) { return a.value == b.value; }
    friend constexpr bool operator!=(rolling_crc a, rolling_crc b) { return a.value != b.value; }

    struct hash {
        std::size_t operator()(rolling_crc c) const noexcept {
            // Both halves are sums; mix so that nearby values spread over buckets.
            std::uint64_t x = c.value * 0x9e3779b97f4a7c15ull;
            return static_cast<std::size_t>(x ^ (x >> 29));
        }
    };
};

// Calculator of a rolling_crc over a window of bytes.
class rolling_checksum {
public:
    std::uint64_t length = 0;
    rolling_crc value;

    rolling_checksum() = default;
    rolling_checksum(const void* data, std::size_t n) { update(data, n); }

    void reset() {
        length = 0;
        s1_ = s2_ = 0;
        value = rolling_crc();
    }

    void update(const void* data, std::size_t n);

    // Takes the outgoing byte off the front of the window and appends the
    // incoming byte at its end; either may be absent (null).
    void roll(const unsigned char* in, const unsigned char* out) {
        if (out && length > 0) {
            std::uint32_t q = *out + 37u;
            s1_ = static_cast<std::uint16_t>(s1_ - q);
            s2_ = static_cast<std::uint16_t>(s2_ - q * static_cast<std::uint32_t>(length));
            --length;
        }
        if (in) {
            ++length;
            s1_ = static_cast<std::uint16_t>(s1_ + *in + 37u);
            s2_ = static_cast<std::uint16_t>(s2_ + s1_);
        }
        value = rolling_crc((static_cast<std::uint32_t>(s2_) << 16) | s1_);
    }

    // The two sums, for loops that roll them in registers.
    std::uint16_t sum1() const { return s1_; }
    std::uint16_t sum2() const { return s2_; }
    void assign(std::uint64_t window_length, std::uint16_t s1, std::uint16_t s2) {
        length = window_length;
        s1_ = s1;
        s2_ = s2;
        value = rolling_crc((static_cast<std::uint32_t>(s2) << 16) | s1);
    }

    static rolling_crc of_block(const void* data, std::size_t n) {
        return rolling_checksum(data, n).value;
    }

private:
    std::uint16_t s1_ = 0;
    std::uint16_t s2_ = 0;
};

// A digest is also what a guarded file read checks the file against.
class digest : public block_guard {
public:
    struct frame {
        std::uint64_t offset = 0;
        rolling_crc crc;
    };

    // Multimap from a block's md5 to its frames. Frames that share a key are
    // kept in the order they were added (a chain through the entry vector),
    // because the look-ups prefer the earliest of equally near frames.
    class frame_map {
    public:
        struct entry {
            util::md5 key;
            frame value;
            std::uint32_t next; // index of the next entry with the same key, or npos
        };
        static constexpr std::uint32_t npos = 0xffffffffu;

        std::size_t size() const { return entries_.size(); }
        bool empty() const { return entries_.empty(); }
        void clear() {
            entries_.clear();
            heads_.clear();
        }
        void reserve(std::size_t n) {
            entries_.reserve(n);
            heads_.reserve(n);
        }

        void insert(const util::md5& key, const frame& f) {
            auto index = static_cast<std::uint32_t>(entries_.size());
            entries_.push_back(entry{key, f, npos});
            auto [it, fresh] = heads_.try_emplace(key, chain{index, index, true});
            if (!fresh) {
                if (f.offset < entries_[it->second.last].value.offset)
                    it->second.ascending = false;
                entries_[it->second.last].next = index;
                it->second.last = index;
            }
        }

        // Index of the first entry with this key, or npos.
        std::uint32_t first(const util::md5& key) const {
            auto it = heads_.find(key);
            return it == heads_.end() ? npos : it->second.first;
        }
        const entry& at(std::uint32_t index) const { return entries_[index]; }
        // True when the frames under the key were added in ascending offset order.
        bool ascending(const util::md5& key) const {
            auto it = heads_.find(key);
            return it == heads_.end() || it->second.ascending;
        }

        // Calls f(frame) for every frame under the key, oldest first; stops
        // when f returns true and then returns true itself.
        template <class F>
        bool any_of(const util::md5& key, F&& f) const {
            for (auto i = first(key); i != npos; i = entries_[i].next)
                if (f(entries_[i].value))
                    return true;
            return false;
        }

        std::size_t count(const util::md5& key) const {
            std::size_t n = 0;
            any_of(key, [&n](const frame&) {
                ++n;
                return false;
            });
            return n;
        }

        // All entries in insertion order.
        using const_iterator = std::vector<entry>::const_iterator;
        const_iterator begin() const { return entries_.begin(); }
        const_iterator end() const { return entries_.end(); }

        friend bool operator==(const frame_map& a, const frame_map& b);

    private:
        struct chain {
            std::uint32_t first;
            std::uint32_t last;
            bool ascending;
        };
        std::vector<entry> entries_;
        std::unordered_map<util::md5, chain, util::md5::hash> heads_;
    };

    using crc_set = std::unordered_set<rolling_crc, rolling_crc::hash>;

    std::uint32_t block_size = 0;
    frame_map frames;
    crc_set crcs;
    util::md5 md5;
    util::sha256 sha256;
    std::uint64_t size = 0;

    digest() = default;
    digest(std::uint32_t block_size, std::uint64_t size) : block_size(block_size), size(size) {}
    // A digest that carries only the whole-file sha256.
    digest(const util::sha256& sha, std::uint64_t size) : sha256(sha), size(size) {}

    void swap(digest& other) noexcept;
    void clear();
    void set_size(std::uint64_t n) { size = n; }
    void set_sha256(const util::sha256& s) { sha256 = s; }

    static std::uint32_t block_size_for(std::uint64_t file_size);
    std::uint64_t stream_size() const;
    static std::uint64_t stream_size_for(std::uint64_t file_size);

    std::uint32_t guard_block_size() const override { return block_size; }

    // True when a frame with this md5 starts at this offset.
    bool has_frame(const util::md5& key, std::uint64_t offset) const override {
        return frames.any_of(key, [offset](const frame& f) { return f.offset == offset; });
    }

    // Offset of a frame with this md5 and crc (nearest to the hint when one is
    // given, the earlier on a tie), or -1.
    std::int64_t find_frame(const util::md5& key, rolling_crc crc,
                            const std::uint64_t* hint = nullptr) const;

    friend bool operator==(const digest& a, const digest& b);
};

inline void swap(digest& a, digest& b) noexcept {
    a.swap(b);
}

using digest_ptr = std::shared_ptr<digest>;

} // namespace velbox::core
