// The secondary orders of the sync index: one entry per indexed node, kept in
// numbered slots, found by node through an open-addressing table of slot
// numbers, and ordered by seven orders of slot numbers.
//
// The entries are the index's memory per item more than anything else, so
// they are kept in columns: one digest stands for both the local and the
// remote sha256 (they are equal for every item in sync), and the keys that
// are zero for nearly every item (the moved id, the status code, a remote
// sha256 that differs from the local one) live in side tables only where
// they are not. An order is a B-tree of bare slot numbers compared through
// these columns, plus one bit per slot for the entries whose key is the one
// most items share (zero, or no status): those sort as one run at the start
// or the end of the order, in slot order, and take no tree element.
//
// Slots are numbered in the order their entries were inserted, so equal keys
// keep that order; the numbers are closed up once enough holes have built up.
//
// The ordered trees are built only when an order is first read: an index
// filled in one go (a state read, a first listing) sorts every order once
// instead of descending a million-entry tree per item; from then on each
// change updates them in place.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include "core/util/file_status.h"
#include "core/util/hashes.h"
#include "core/util/node_pool.h"
#include "core/util/path.h"
#include "core/util/tree_map.h"

namespace velbox::core {

class trinity_item;

namespace trinity_detail {
struct status_rank_table {
    std::uint8_t rank[32] = {};
    constexpr status_rank_table() {
        constexpr std::uint8_t order[] = {21, 11, 7, 8,  5, 3,  22, 19, 18,
                                          17, 4,  6, 16, 2, 20, 1,  0};
        for (std::uint8_t i = 0; i < sizeof(order); ++i)
            rank[order[i]] = static_cast<std::uint8_t>(i + 1);
    }
};
inline constexpr status_rank_table status_ranks{};

// Four bytes of a digest as a word whose unsigned order is their byte order.
inline std::uint32_t order_word(const unsigned char* p) noexcept {
    std::uint32_t x;
    std::memcpy(&x, p, 4);
    if constexpr (std::endian::native == std::endian::little)
        return __builtin_bswap32(x);
    else
        return x;
}
} // namespace trinity_detail

// Rank of a status code: the worse, the lower (codes not in the table rank 0).
inline std::uint32_t status_rank(std::uint32_t code) {
    return code < 32 ? trinity_detail::status_ranks.rank[code] : 0;
}

using trinity_node = util::_Tree_map_node<util::path, trinity_item, std::less<util::path>>;

// One entry as the index hands it out and takes it in.
struct index_entry {
    util::sha256 local_sha256;
    util::sha256 remote_sha256;
    util::md5 remote_id;
    util::md5 moved_id;
    trinity_node* node = nullptr;
    std::uint32_t status_code = 0;
    util::file_id fid;
    std::int64_t sync_time = 0;

    std::uint32_t rank() const { return status_rank(status_code); }
};

struct by_node {};
struct by_file_id {};
struct by_local_sha256 {};
struct by_status_rank {};
struct by_remote_id {};
struct by_remote_sha256 {};
struct by_moved_id {};
struct by_sync_time {};


namespace trinity_detail {

inline const util::sha256& zero_sha256() {
    static const util::sha256 zero;
    return zero;
}
inline const util::md5& zero_md5() {
    static const util::md5 zero;
    return zero;
}

// Entries by slot number, in columns whose chunks never move: the first
// chunk grows until it is full size, then full-size chunks are added.
class entry_store {
public:
    struct record {
        trinity_node* node;
        util::sha256 digest; // the local sha256, else the remote one, else zero
        util::md5 remote_id;
        std::uint64_t inode; // the device is named by the slot's shape
        std::int64_t sync_time;
    };
    static constexpr std::size_t chunk_entries = (std::size_t(2) << 20) / sizeof(record);
    static constexpr std::uint32_t no_slot = 0xffffffffu;

    entry_store() = default;
    entry_store(const entry_store&) = delete;
    entry_store& operator=(const entry_store&) = delete;
    ~entry_store() { release(); }

    // Slots handed out, holes included.
    std::uint32_t end() const noexcept { return end_; }
    bool live(std::uint32_t s) const noexcept { return (live_[s / 64] >> (s % 64)) & 1u; }

    trinity_node* node(std::uint32_t s) const noexcept { return rec(s).node; }
    const util::sha256& local_sha256(std::uint32_t s) const noexcept {
        return (shape(s) & local_in_digest) ? rec(s).digest : zero_sha256();
    }
    const util::sha256& remote_sha256(std::uint32_t s) const noexcept {
        const std::uint8_t sh = shape(s);
        if (sh & remote_in_digest)
            return rec(s).digest;
        if (sh & remote_apart)
            return remote_apart_.find(s)->second;
        return zero_sha256();
    }
    const util::md5& remote_id(std::uint32_t s) const noexcept { return rec(s).remote_id; }
    const util::md5& moved_id(std::uint32_t s) const noexcept {
        return (shape(s) & moved_apart) ? moved_apart_.find(s)->second : zero_md5();
    }
    std::uint32_t status_code(std::uint32_t s) const noexcept {
        return (shape(s) & status_apart) ? status_apart_.find(s)->second : 0;
    }
    util::file_id fid(std::uint32_t s) const noexcept {
        const unsigned d = shape(s) >> device_shift;
        if (d == device_apart)
            return fid_apart_.find(s)->second;
        return util::file_id(devices_[d], rec(s).inode);
    }
    std::int64_t sync_time(std::uint32_t s) const noexcept { return rec(s).sync_time; }

    index_entry get(std::uint32_t s) const {
        index_entry e;
        e.local_sha256 = local_sha256(s);
        e.remote_sha256 = remote_sha256(s);
        e.remote_id = remote_id(s);
        e.moved_id = moved_id(s);
        e.node = node(s);
        e.status_code = status_code(s);
        e.fid = fid(s);
        e.sync_time = sync_time(s);
        return e;
    }

    std::uint32_t push(const index_entry& e) {
        if (end_ == no_slot - 1)
            throw std::length_error("index slots exhausted");
        if (end_ == capacity_)
            grow();
        const std::uint32_t s = end_;
        shape_at(s) = 0;
        write(s, e);
        ++end_;
        if (live_.size() * 64 < end_)
            live_.push_back(0);
        live_[s / 64] |= std::uint64_t(1) << (s % 64);
        return s;
    }
    // New keys for a live slot.
    void assign(std::uint32_t s, const index_entry& e) { write(s, e); }
    void kill(std::uint32_t s) noexcept {
        drop_apart(s);
        rec(s) = record{};
        shape_at(s) = 0;
        live_[s / 64] &= ~(std::uint64_t(1) << (s % 64));
    }

    // Moves the live entries to the front, in slot order; `renumbered[old]`
    // gets each live entry's new slot. Answers the number of live entries.
    template <class Renumbered>
    std::uint32_t close_up(Renumbered& renumbered) {
        std::uint32_t n = 0;
        for (std::uint32_t s = 0; s < end_; ++s) {
            if (!live(s))
                continue;
            renumbered[s] = n;
            if (n != s) {
                rec(n) = rec(s);
                shape_at(n) = shape_at(s);
            }
            ++n;
        }
        renumber(remote_apart_, renumbered);
        renumber(moved_apart_, renumbered);
        renumber(status_apart_, renumbered);
        renumber(fid_apart_, renumbered);
        std::fill(live_.begin(), live_.end(), 0);
        live_.resize((n + 63) / 64);
        for (std::uint32_t s = 0; s < n; ++s)
            live_[s / 64] |= std::uint64_t(1) << (s % 64);
        end_ = n;
        // Keep one spare chunk at most.
        while (chunks_.size() > 1 && (chunks_.size() - 2) * chunk_entries >= n) {
            free_chunk(chunks_.back(), shapes_.back(), chunk_entries);
            chunks_.pop_back();
            shapes_.pop_back();
            capacity_ -= static_cast<std::uint32_t>(chunk_entries);
        }
        return n;
    }

    void clear() noexcept {
        release();
        live_.clear();
        live_.shrink_to_fit();
        remote_apart_ = decltype(remote_apart_)();
        moved_apart_ = decltype(moved_apart_)();
        status_apart_ = decltype(status_apart_)();
        fid_apart_ = decltype(fid_apart_)();
        devices_.clear();
    }

    void swap(entry_store& o) noexcept {
        chunks_.swap(o.chunks_);
        shapes_.swap(o.shapes_);
        live_.swap(o.live_);
        std::swap(end_, o.end_);
        std::swap(capacity_, o.capacity_);
        remote_apart_.swap(o.remote_apart_);
        moved_apart_.swap(o.moved_apart_);
        status_apart_.swap(o.status_apart_);
        fid_apart_.swap(o.fid_apart_);
        devices_.swap(o.devices_);
    }

private:
    // Where the keys of a slot are.
    static constexpr std::uint8_t local_in_digest = 1;
    static constexpr std::uint8_t remote_in_digest = 2;
    static constexpr std::uint8_t remote_apart = 4;
    static constexpr std::uint8_t moved_apart = 8;
    static constexpr std::uint8_t status_apart = 16;
    // The top bits name the device among the few an index meets; the last
    // code keeps the whole file id in a side table.
    static constexpr unsigned device_shift = 5;
    static constexpr unsigned device_apart = 7;

    record& rec(std::uint32_t s) noexcept { return chunks_[s / chunk_entries][s % chunk_entries]; }
    const record& rec(std::uint32_t s) const noexcept {
        return chunks_[s / chunk_entries][s % chunk_entries];
    }
    std::uint8_t& shape_at(std::uint32_t s) noexcept {
        return shapes_[s / chunk_entries][s % chunk_entries];
    }
    std::uint8_t shape(std::uint32_t s) const noexcept {
        return shapes_[s / chunk_entries][s % chunk_entries];
    }

    void drop_apart(std::uint32_t s) noexcept {
        const std::uint8_t sh = shape(s);
        if (sh & remote_apart)
            remote_apart_.erase(s);
        if (sh & moved_apart)
            moved_apart_.erase(s);
        if (sh & status_apart)
            status_apart_.erase(s);
        if ((sh >> device_shift) == device_apart)
            fid_apart_.erase(s);
    }

    unsigned device_code(std::uint64_t device) {
        for (unsigned i = 0; i < devices_.size(); ++i)
            if (devices_[i] == device)
                return i;
        if (devices_.size() == device_apart)
            return device_apart;
        devices_.push_back(device);
        return static_cast<unsigned>(devices_.size() - 1);
    }

    void write(std::uint32_t s, const index_entry& e) {
        // The side tables first: they are what can fail, and the slot keeps
        // its old keys until they have room.
        const bool local = !e.local_sha256.empty();
        const bool remote = !e.remote_sha256.empty();
        const bool apart = local && remote && e.remote_sha256 != e.local_sha256;
        const std::uint8_t old = shape(s);
        const unsigned device = device_code(e.fid.device);
        if (device == device_apart)
            fid_apart_[s] = e.fid;
        if (apart)
            remote_apart_[s] = e.remote_sha256;
        if (!e.moved_id.empty())
            moved_apart_[s] = e.moved_id;
        if (e.status_code)
            status_apart_[s] = e.status_code;
        if ((old & remote_apart) && !apart)
            remote_apart_.erase(s);
        if ((old & moved_apart) && e.moved_id.empty())
            moved_apart_.erase(s);
        if ((old & status_apart) && !e.status_code)
            status_apart_.erase(s);
        if ((old >> device_shift) == device_apart && device != device_apart)
            fid_apart_.erase(s);

        std::uint8_t sh = static_cast<std::uint8_t>(device << device_shift);
        record& r = rec(s);
        r.node = e.node;
        r.remote_id = e.remote_id;
        r.inode = e.fid.inode;
        r.sync_time = e.sync_time;
        if (local) {
            r.digest = e.local_sha256;
            sh |= local_in_digest;
            if (apart)
                sh |= remote_apart;
            else if (remote)
                sh |= remote_in_digest;
        } else if (remote) {
            r.digest = e.remote_sha256;
            sh |= remote_in_digest;
        } else {
            r.digest = util::sha256();
        }
        if (!e.moved_id.empty())
            sh |= moved_apart;
        if (e.status_code)
            sh |= status_apart;
        shape_at(s) = sh;
    }

    template <class Map, class Renumbered>
    static void renumber(Map& m, const Renumbered& renumbered) {
        if (m.empty())
            return;
        Map out;
        out.reserve(m.size());
        for (const auto& [s, v] : m)
            out.emplace(renumbered[s], v);
        m.swap(out);
    }

    void grow() {
        if (chunks_.size() == 1 && capacity_ < chunk_entries) {
            // The first chunk doubles: a small index stays small. Past a
            // quarter of a full chunk it becomes one at once: a full chunk
            // is a block the pool has touched ahead, where the sizes between
            // are fresh pages, zeroed by the kernel on the growing thread.
            const std::size_t doubled = capacity_ * std::size_t(2);
            const std::size_t cap = doubled * 4 > chunk_entries ? chunk_entries : doubled;
            const auto [bigger, bigger_shapes] = new_chunk(cap);
            std::copy(chunks_[0], chunks_[0] + end_, bigger);
            std::copy(shapes_[0], shapes_[0] + end_, bigger_shapes);
            free_chunk(chunks_[0], shapes_[0], capacity_);
            chunks_[0] = bigger;
            shapes_[0] = bigger_shapes;
            capacity_ = static_cast<std::uint32_t>(cap);
            return;
        }
        const std::size_t cap = chunks_.empty() ? 64 : chunk_entries;
        chunks_.reserve(chunks_.size() + 1);
        shapes_.reserve(shapes_.size() + 1);
        const auto [c, sh] = new_chunk(cap);
        chunks_.push_back(c);
        shapes_.push_back(sh);
        capacity_ += static_cast<std::uint32_t>(cap);
    }
    // A chunk's records and shapes: both, or neither when one cannot be had.
    static std::pair<record*, std::uint8_t*> new_chunk(std::size_t n) {
        record* c = new_records(n);
        try {
            return {c, new_shapes(n)};
        } catch (...) {
            util::large_allocator<record>().deallocate(c, n);
            throw;
        }
    }
    static record* new_records(std::size_t n) {
        record* c = util::large_allocator<record>().allocate(n);
        std::uninitialized_value_construct_n(c, n);
        return c;
    }
    static std::uint8_t* new_shapes(std::size_t n) {
        std::uint8_t* c = util::large_allocator<std::uint8_t>().allocate(n);
        std::memset(c, 0, n);
        return c;
    }
    static void free_chunk(record* c, std::uint8_t* sh, std::size_t n) noexcept {
        util::large_allocator<record>().deallocate(c, n);
        util::large_allocator<std::uint8_t>().deallocate(sh, n);
    }
    void release() noexcept {
        for (std::size_t i = 0; i < chunks_.size(); ++i)
            free_chunk(chunks_[i], shapes_[i],
                       i == 0 ? std::min<std::size_t>(capacity_, chunk_entries) : chunk_entries);
        chunks_.clear();
        shapes_.clear();
        end_ = capacity_ = 0;
    }

    std::vector<record*> chunks_;
    std::vector<std::uint8_t*> shapes_; // one byte per slot beside each chunk
    std::vector<std::uint64_t> live_;   // one bit per slot
    std::uint32_t end_ = 0;
    std::uint32_t capacity_ = 0;
    absl::flat_hash_map<std::uint32_t, util::sha256> remote_apart_;
    absl::flat_hash_map<std::uint32_t, util::md5> moved_apart_;
    absl::flat_hash_map<std::uint32_t, std::uint32_t> status_apart_;
    absl::flat_hash_map<std::uint32_t, util::file_id> fid_apart_;
    std::vector<std::uint64_t> devices_; // never more than device_apart
};

// Node to slot: open addressing over slot numbers, the node read from the
// entry. Removed cells stay as markers until the next rebuild.
class node_table {
public:
    std::uint32_t find(const void* n, const entry_store& store) const noexcept {
        if (cells_.empty())
            return entry_store::no_slot;
        const std::uint64_t h = hash(n);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const std::uint64_t c = cells_[i];
            if (c == empty)
                return entry_store::no_slot;
            if (matches(c, h, n, store))
                return slot_of(c);
        }
    }
    // Finds the node's slot, or else claims the cell that the slot of a new
    // entry for it is to be written to (one probe for both).
    struct claim {
        std::uint32_t slot;
        std::uint64_t* cell;
        std::uint64_t tag;
    };
    claim find_or_claim(const void* n, const entry_store& store) {
        if ((used_ + 1) * 8 > cells_.size() * 5)
            rebuild(live_ + 1, store);
        const std::uint64_t h = hash(n);
        std::uint64_t* spare = nullptr;
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const std::uint64_t c = cells_[i];
            if (c == empty) {
                if (!spare) {
                    spare = &cells_[i];
                    ++used_;
                }
                ++live_;
                *spare = removed; // held until the slot is known
                return {entry_store::no_slot, spare, tag_of(h)};
            }
            if (c == removed) {
                if (!spare)
                    spare = &cells_[i];
                continue;
            }
            if (matches(c, h, n, store))
                return {slot_of(c), nullptr, 0};
        }
    }
    static void fill(const claim& c, std::uint32_t slot) noexcept { *c.cell = c.tag | slot; }
    void erase(const void* n, const entry_store& store) noexcept {
        if (cells_.empty())
            return;
        const std::uint64_t h = hash(n);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const std::uint64_t c = cells_[i];
            if (c == empty)
                return;
            if (matches(c, h, n, store)) {
                cells_[i] = removed;
                --live_;
                return;
            }
        }
    }
    // Gives a claimed cell up again.
    void abandon(const claim& c) noexcept {
        *c.cell = removed;
        --live_;
    }
    // Room for `n` nodes in all; also drops the markers of removed cells.
    void rebuild(std::size_t n, const entry_store& store) {
        std::size_t cap = 16;
        while (cap * 5 < n * 8 + 8)
            cap *= 2;
        cells_.assign(cap, empty);
        mask_ = cap - 1;
        live_ = used_ = 0;
        for (std::uint32_t s = 0; s < store.end(); ++s)
            if (store.live(s)) {
                place(store.node(s), s);
                ++live_;
                ++used_;
            }
    }
    void clear() noexcept {
        cells_ = decltype(cells_)();
        mask_ = live_ = used_ = 0;
    }
    void swap(node_table& o) noexcept {
        cells_.swap(o.cells_);
        std::swap(mask_, o.mask_);
        std::swap(live_, o.live_);
        std::swap(used_, o.used_);
    }

private:
    // A cell holds the slot in its low half and the high half of the node's
    // hash above it, so that a probe reads an entry only where both match.
    // No live cell is all ones: slots stay below no_slot.
    static constexpr std::uint64_t empty = ~std::uint64_t(0);
    static constexpr std::uint64_t removed = empty - 1;

    static std::uint64_t hash(const void* n) noexcept {
        auto x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(n));
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ull;
        x ^= x >> 33;
        return x;
    }
    static std::uint64_t tag_of(std::uint64_t h) noexcept { return h & 0xffffffff00000000ull; }
    static std::uint32_t slot_of(std::uint64_t c) noexcept { return static_cast<std::uint32_t>(c); }
    static bool matches(std::uint64_t c, std::uint64_t h, const void* n,
                        const entry_store& store) noexcept {
        return c != removed && (c & 0xffffffff00000000ull) == tag_of(h) &&
               store.node(slot_of(c)) == n;
    }
    void place(const void* n, std::uint32_t slot) noexcept {
        const std::uint64_t h = hash(n);
        std::size_t i = h & mask_;
        while (cells_[i] != empty)
            i = (i + 1) & mask_;
        cells_[i] = tag_of(h) | slot;
    }

    std::vector<std::uint64_t, util::large_allocator<std::uint64_t>> cells_;
    std::size_t mask_ = 0;
    std::size_t live_ = 0;
    std::size_t used_ = 0; // live and removed cells
};

// One bit per slot: the entries of an order whose key is the common one.
class slot_bits {
public:
    static constexpr std::uint32_t none = entry_store::no_slot;

    std::size_t count() const noexcept { return count_; }
    bool test(std::uint32_t s) const noexcept {
        return s / 64 < bits_.size() && ((bits_[s / 64] >> (s % 64)) & 1u);
    }
    void set(std::uint32_t s) {
        if (s / 64 >= bits_.size())
            bits_.resize(std::max<std::size_t>(s / 64 + 1, bits_.size() * 2), 0);
        std::uint64_t& w = bits_[s / 64];
        const std::uint64_t b = std::uint64_t(1) << (s % 64);
        count_ += (w & b) ? 0 : 1;
        w |= b;
    }
    void reset(std::uint32_t s) noexcept {
        if (s / 64 >= bits_.size())
            return;
        std::uint64_t& w = bits_[s / 64];
        const std::uint64_t b = std::uint64_t(1) << (s % 64);
        count_ -= (w & b) ? 1 : 0;
        w &= ~b;
    }
    // The first set slot at or after `s`, else none.
    std::uint32_t next(std::uint32_t s) const noexcept {
        if (count_ == 0 || s == none)
            return none;
        std::size_t i = s / 64;
        if (i >= bits_.size())
            return none;
        std::uint64_t w = bits_[i] & (~std::uint64_t(0) << (s % 64));
        for (;;) {
            if (w)
                return static_cast<std::uint32_t>(i * 64 + std::countr_zero(w));
            if (++i == bits_.size())
                return none;
            w = bits_[i];
        }
    }
    // The last set slot before `s` (none: before the end), else none.
    std::uint32_t prev(std::uint32_t s) const noexcept {
        if (count_ == 0)
            return none;
        std::size_t i;
        std::uint64_t w;
        if (s == none || s / 64 >= bits_.size()) {
            i = bits_.size() - 1;
            w = bits_[i];
        } else {
            i = s / 64;
            w = bits_[i] & ((std::uint64_t(1) << (s % 64)) - 1);
        }
        for (;;) {
            if (w)
                return static_cast<std::uint32_t>(i * 64 + 63 - std::countl_zero(w));
            if (i-- == 0)
                return none;
            w = bits_[i];
        }
    }
    void clear() noexcept {
        bits_ = decltype(bits_)();
        count_ = 0;
    }
    // After the entries were closed up: each set slot moves to its new number.
    template <class Renumbered>
    void renumber(const Renumbered& renumbered, std::uint32_t old_end) {
        if (count_ == 0)
            return;
        decltype(bits_) out;
        for (std::uint32_t s = next(0); s != none && s < old_end; s = next(s + 1)) {
            const std::uint32_t n = renumbered[s];
            if (n / 64 >= out.size())
                out.resize(n / 64 + 1, 0);
            out[n / 64] |= std::uint64_t(1) << (n % 64);
        }
        bits_.swap(out);
    }

private:
    std::vector<std::uint64_t> bits_;
    std::size_t count_ = 0;
};

// What one order keys on: the key as the queries pass it and as the columns
// give it, its three-way comparison, where the common key sorts (`shared`:
// 0 no such key, 1 first, 2 last), and its leading words for the bulk sort.
template <class Tag>
struct order_traits;

template <std::size_t Words>
struct element {
    std::uint32_t w[Words]; // key words
    std::uint32_t slot;     // the entry; also its place among equal keys
};

template <class Digest, Digest index_entry::*Field, std::size_t Words>
struct digest_order {
    using key_type = Digest;
    static constexpr int shared = 1; // zero, the smallest key
    static constexpr std::size_t key_words = Words;
    static constexpr bool has_tail = Digest::size() > Words * 4;
    static const key_type& key(const index_entry& e) { return e.*Field; }
    static int compare(const key_type& a, const key_type& b) {
        return std::memcmp(a.data(), b.data(), Digest::size());
    }
    static bool is_shared(const key_type& k) { return k.empty(); }
    static void words(const key_type& k, std::uint32_t* w) {
        for (std::size_t i = 0; i < Words; ++i)
            w[i] = order_word(k.data() + 4 * i);
    }
};

template <>
struct order_traits<by_file_id> {
    using key_type = util::file_id;
    static constexpr int shared = 1;
    static constexpr std::size_t key_words = 4;
    static constexpr bool has_tail = false;
    static const key_type& key(const index_entry& e) { return e.fid; }
    static key_type stored(const entry_store& s, std::uint32_t slot) { return s.fid(slot); }
    static int compare(const key_type& a, const key_type& b) {
        if (a.device != b.device)
            return a.device < b.device ? -1 : 1;
        if (a.inode != b.inode)
            return a.inode < b.inode ? -1 : 1;
        return 0;
    }
    static bool is_shared(const key_type& k) { return k.device == 0 && k.inode == 0; }
    static void words(const key_type& k, std::uint32_t* w) {
        w[0] = static_cast<std::uint32_t>(k.device >> 32);
        w[1] = static_cast<std::uint32_t>(k.device);
        w[2] = static_cast<std::uint32_t>(k.inode >> 32);
        w[3] = static_cast<std::uint32_t>(k.inode);
    }
};
// Two sha256 values rarely share their first eight bytes unless they are
// equal (or both zero), so eight bytes are enough to sort by first.
template <>
struct order_traits<by_local_sha256> : digest_order<util::sha256, &index_entry::local_sha256, 2> {
    static const key_type& stored(const entry_store& s, std::uint32_t slot) {
        return s.local_sha256(slot);
    }
};
template <>
struct order_traits<by_remote_sha256> : digest_order<util::sha256, &index_entry::remote_sha256, 2> {
    static const key_type& stored(const entry_store& s, std::uint32_t slot) {
        return s.remote_sha256(slot);
    }
};
template <>
struct order_traits<by_remote_id> : digest_order<util::md5, &index_entry::remote_id, 4> {
    static const key_type& stored(const entry_store& s, std::uint32_t slot) {
        return s.remote_id(slot);
    }
};
template <>
struct order_traits<by_moved_id> : digest_order<util::md5, &index_entry::moved_id, 4> {
    static const key_type& stored(const entry_store& s, std::uint32_t slot) {
        return s.moved_id(slot);
    }
};
template <>
struct order_traits<by_status_rank> {
    using key_type = std::uint32_t;
    static constexpr int shared = 2; // no status: the highest rank, and the only one there
    static constexpr std::size_t key_words = 1;
    static constexpr bool has_tail = false;
    static key_type key(const index_entry& e) { return e.rank(); }
    static key_type stored(const entry_store& s, std::uint32_t slot) {
        return status_rank(s.status_code(slot));
    }
    static int compare(key_type a, key_type b) { return a < b ? -1 : a > b ? 1 : 0; }
    static bool is_shared(key_type k) { return k == status_rank(0); }
    static void words(const key_type& k, std::uint32_t* w) { w[0] = k; }
};
template <>
struct order_traits<by_sync_time> {
    using key_type = std::int64_t;
    static constexpr int shared = 0;
    static constexpr std::size_t key_words = 2;
    static constexpr bool has_tail = false;
    static key_type key(const index_entry& e) { return e.sync_time; }
    static key_type stored(const entry_store& s, std::uint32_t slot) { return s.sync_time(slot); }
    // Latest first.
    static int compare(key_type a, key_type b) { return a > b ? -1 : a < b ? 1 : 0; }
    static bool is_shared(key_type) { return false; }
    // The largest stored value gets the smallest words.
    static void words(const key_type& k, std::uint32_t* w) {
        const std::uint64_t x = ~(static_cast<std::uint64_t>(k) ^ (std::uint64_t(1) << 63));
        w[0] = static_cast<std::uint32_t>(x >> 32);
        w[1] = static_cast<std::uint32_t>(x);
    }
};

template <class Tag>
using element_of_order = element<order_traits<Tag>::key_words>;

// A key looked up in an order: below (slot 0) or above (no_slot) every
// entry with that key.
template <class Tag>
struct order_probe {
    const typename order_traits<Tag>::key_type* key;
    std::uint32_t slot;
};

// Key, then slot.
template <class Tag>
struct order_less {
    using tag = Tag;
    using traits = order_traits<Tag>;
    using P = order_probe<Tag>;
    using is_transparent = void;

    const entry_store* store = nullptr;

    bool operator()(std::uint32_t a, std::uint32_t b) const {
        if (a == b)
            return false;
        if (int c = traits::compare(traits::stored(*store, a), traits::stored(*store, b)))
            return c < 0;
        return a < b;
    }
    bool operator()(std::uint32_t a, const P& p) const {
        if (int c = traits::compare(traits::stored(*store, a), *p.key))
            return c < 0;
        return a < p.slot;
    }
    bool operator()(const P& p, std::uint32_t a) const {
        if (int c = traits::compare(*p.key, traits::stored(*store, a)))
            return c < 0;
        return p.slot < a;
    }
};

// absl::btree_set with nodes of 1 KiB instead of 256 bytes: a million-entry
// order then takes a quarter of the node allocations and fewer levels.
template <class E, class Less, int NodeBytes>
using sized_btree_set =
    absl::container_internal::btree_set_container<absl::container_internal::btree<
        absl::container_internal::set_params<E, Less, util::pool_allocator<E>, NodeBytes, false>>>;

// One order: the entries with the common key as bits, the others in a tree.
template <class Tag>
struct order_set {
    using traits = order_traits<Tag>;
    using tree_type = sized_btree_set<std::uint32_t, order_less<Tag>, 1024>;

    explicit order_set(const entry_store& s) : tree(order_less<Tag>{&s}) {}

    tree_type tree;
    slot_bits common;

    std::size_t size() const { return tree.size() + common.count(); }
    void add(std::uint32_t slot, const entry_store& s) {
        if (traits::is_shared(traits::stored(s, slot)))
            common.set(slot);
        else
            tree.insert(slot);
    }
    // Reads the keys the slot holds now: call before they change.
    void remove(std::uint32_t slot, const entry_store& s) {
        if (traits::is_shared(traits::stored(s, slot)))
            common.reset(slot);
        else
            tree.erase(slot);
    }
};

// An order as a read-only range of entries: the common-key run and the tree
// one after the other.
template <class Tag>
class order_view {
public:
    using traits = order_traits<Tag>;
    using set_type = order_set<Tag>;
    using key_type = typename traits::key_type;
    using tree_iterator = typename set_type::tree_type::const_iterator;
    static constexpr bool common_first = traits::shared == 1;
    static constexpr std::uint32_t none = slot_bits::none;

    class const_iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = index_entry;
        using difference_type = std::ptrdiff_t;
        using reference = index_entry;
        // The entry is made from the columns, so `->` holds a copy.
        struct pointer {
            index_entry e;
            const index_entry* operator->() const { return &e; }
        };

        const_iterator() = default;
        reference operator*() const { return store_->get(slot()); }
        pointer operator->() const { return pointer{store_->get(slot())}; }
        const_iterator& operator++() {
            if (in_common())
                pos_ = set_->common.next(pos_ + 1);
            else
                ++it_;
            settle();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator t = *this;
            ++*this;
            return t;
        }
        const_iterator& operator--() {
            if (part_ == 1 && at_start()) {
                part_ = 0;
                if (in_common())
                    pos_ = none;
                else
                    it_ = set_->tree.end();
            }
            if (in_common())
                pos_ = set_->common.prev(pos_);
            else
                --it_;
            return *this;
        }
        bool operator==(const const_iterator& o) const {
            if (part_ != o.part_)
                return false;
            return in_common() ? pos_ == o.pos_ : it_ == o.it_;
        }
        bool operator!=(const const_iterator& o) const { return !(*this == o); }

    private:
        friend class order_view;
        // part 0 and 1: the common run first or last, the tree in the other.
        const_iterator(const set_type* set, const entry_store* s, int part, std::uint32_t pos,
                       tree_iterator it)
            : set_(set), store_(s), part_(part), pos_(pos), it_(it) {
            settle();
        }
        bool in_common() const { return (part_ == 0) == common_first; }
        std::uint32_t slot() const { return in_common() ? pos_ : *it_; }
        bool at_start() const {
            return in_common() ? pos_ == set_->common.next(0) : it_ == set_->tree.begin();
        }
        // The end of the first part is the start of the second.
        void settle() {
            if (part_ != 0)
                return;
            if (in_common() ? pos_ != none : it_ != set_->tree.end())
                return;
            part_ = 1;
            if (in_common())
                pos_ = set_->common.next(0);
            else
                it_ = set_->tree.begin();
        }

        const set_type* set_ = nullptr;
        const entry_store* store_ = nullptr;
        int part_ = 1;
        std::uint32_t pos_ = none;
        tree_iterator it_{};
    };
    using iterator = const_iterator;

    order_view(const set_type& s, const entry_store& store) : set_(&s), store_(&store) {}
    const_iterator begin() const {
        return const_iterator(set_, store_, 0, set_->common.next(0), set_->tree.begin());
    }
    const_iterator end() const { return const_iterator(set_, store_, 1, none, set_->tree.end()); }
    bool empty() const { return set_->size() == 0; }
    std::size_t size() const { return set_->size(); }

    std::pair<const_iterator, const_iterator> equal_range(const key_type& k) const {
        const int part = traits::is_shared(k) == common_first ? 0 : 1;
        if (traits::is_shared(k))
            return {const_iterator(set_, store_, part, set_->common.next(0), set_->tree.end()),
                    const_iterator(set_, store_, part, none, set_->tree.end())};
        order_probe<Tag> lo{&k, 0};
        order_probe<Tag> hi{&k, entry_store::no_slot};
        return {const_iterator(set_, store_, part, none, set_->tree.lower_bound(lo)),
                const_iterator(set_, store_, part, none, set_->tree.upper_bound(hi))};
    }
    std::size_t count(const key_type& k) const {
        if (traits::is_shared(k))
            return set_->common.count();
        auto r = equal_range(k);
        return static_cast<std::size_t>(std::distance(r.first, r.second));
    }
    bool contains(const key_type& k) const {
        if (traits::is_shared(k))
            return set_->common.count() != 0;
        auto r = equal_range(k);
        return r.first != r.second;
    }

private:
    const set_type* set_;
    const entry_store* store_;
};

// Runs each job on a thread of its own (the first on the caller's) and
// waits for all; a job's exception is raised again once every job is done.
// Without threads to be had, the jobs run one after another.
inline void run_side_by_side(std::vector<std::function<void()>>& jobs) {
    std::vector<std::exception_ptr> failed(jobs.size());
    auto guarded = [&](std::size_t i) {
        try {
            jobs[i]();
        } catch (...) {
            failed[i] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    std::size_t started = 1;
    try {
        for (; started < jobs.size(); ++started)
            threads.emplace_back(guarded, started);
    } catch (const std::system_error&) {
    }
    guarded(0);
    for (std::size_t i = started; i < jobs.size(); ++i)
        guarded(i);
    for (auto& t : threads)
        t.join();
    for (auto& f : failed)
        if (f)
            std::rethrow_exception(f);
}

} // namespace trinity_detail

// Where a node keeps the slot number of its entry, for an index of real
// nodes: the index then needs no node table. Whatever a node holds is
// checked against the entry at that slot, so a number left behind (by an
// index cleared or swapped away) only ever means "no entry".
struct node_slot_hook {
    std::uint32_t (*read)(const trinity_node*) noexcept = nullptr;
    void (*write)(const trinity_node*, std::uint32_t) noexcept = nullptr;
};

class item_index_type {
    using store_type = trinity_detail::entry_store;
    template <class Tag>
    using set = trinity_detail::order_set<Tag>;
    using orders =
        std::tuple<set<by_file_id>, set<by_local_sha256>, set<by_status_rank>, set<by_remote_id>,
                   set<by_remote_sha256>, set<by_moved_id>, set<by_sync_time>>;

public:
    item_index_type() : store_(std::make_unique<store_type>()), orders_(empty_orders(*store_)) {}
    explicit item_index_type(node_slot_hook hook) : item_index_type() { hook_ = hook; }
    item_index_type(const item_index_type&) = delete;
    item_index_type& operator=(const item_index_type&) = delete;

    std::size_t size() const { return size_; }
    // Room for this many entries in all without growing the node table.
    void reserve(std::size_t n) {
        if (n > size_ && !hook_.read)
            table_.rebuild(n, *store_);
    }
    bool empty() const { return size_ == 0; }

    // The entries are made from the columns: a returned entry stays valid
    // until the next call on this index.
    const index_entry* find(const trinity_node* n) const {
        const std::uint32_t s = slot_of(n);
        if (s == store_type::no_slot)
            return nullptr;
        found_ = store_->get(s);
        return &found_;
    }

    bool contains(const trinity_node* n) const { return slot_of(n) != store_type::no_slot; }

    // Inserts unless the node has an entry; answers the node's entry.
    std::pair<const index_entry*, bool> insert(const index_entry& e) {
        close_up_if_sparse();
        if (hook_.read) {
            if (const std::uint32_t held = slot_of(e.node); held != store_type::no_slot) {
                found_ = store_->get(held);
                return {&found_, false};
            }
            const std::uint32_t s = store_->push(e);
            hook_.write(e.node, s);
            return inserted(s);
        }
        const auto c = table_.find_or_claim(e.node, *store_);
        if (c.slot != store_type::no_slot) {
            found_ = store_->get(c.slot);
            return {&found_, false};
        }
        std::uint32_t s;
        try {
            s = store_->push(e);
        } catch (...) {
            table_.abandon(c);
            throw;
        }
        trinity_detail::node_table::fill(c, s);
        return inserted(s);
    }

    bool erase(const trinity_node* n) {
        const std::uint32_t s = slot_of(n);
        if (s == store_type::no_slot)
            return false;
        if (built_)
            for_each_order([&](auto& o, auto) { o.remove(s, *store_); });
        if (hook_.write)
            hook_.write(n, store_type::no_slot);
        else
            table_.erase(n, *store_);
        store_->kill(s);
        --size_;
        return true;
    }

    // New keys for an existing entry; it keeps its place among equal keys.
    void replace(const index_entry* at, const index_entry& e) {
        const std::uint32_t s = slot_of(at->node);
        if (!built_) {
            store_->assign(s, e);
            return;
        }
        // Out of the orders whose key changes under the old keys, back in
        // under the new ones.
        const index_entry old = store_->get(s);
        unsigned moved = 0, bit = 1;
        for_each_order([&](auto& o, auto tag) {
            using traits = trinity_detail::order_traits<decltype(tag)>;
            if (!(traits::key(old) == traits::key(e))) {
                o.remove(s, *store_);
                moved |= bit;
            }
            bit <<= 1;
        });
        store_->assign(s, e);
        bit = 1;
        for_each_order([&](auto& o, auto) {
            if (moved & bit)
                o.add(s, *store_);
            bit <<= 1;
        });
    }

    template <class Tag>
    trinity_detail::order_view<Tag> get() const {
        build();
        return trinity_detail::order_view<Tag>(std::get<set<Tag>>(orders_), *store_);
    }

    // Every entry, in no particular order.
    template <class F>
    void for_each(F&& f) const {
        for (std::uint32_t s = 0; s < store_->end(); ++s)
            if (store_->live(s))
                f(store_->get(s));
    }

    void clear() {
        orders_ = empty_orders(*store_);
        built_ = false;
        table_.clear();
        store_->clear();
        size_ = 0;
    }

    // The orders' comparators point at the entry store, which moves along.
    void swap(item_index_type& o) noexcept {
        store_.swap(o.store_);
        orders_.swap(o.orders_);
        table_.swap(o.table_);
        std::swap(built_, o.built_);
        std::swap(size_, o.size_);
        std::swap(hook_, o.hook_);
    }

private:
    std::uint32_t slot_of(const trinity_node* n) const {
        if (!hook_.read)
            return table_.find(n, *store_);
        const std::uint32_t s = hook_.read(n);
        return s < store_->end() && store_->live(s) && store_->node(s) == n ? s
                                                                            : store_type::no_slot;
    }

    std::pair<const index_entry*, bool> inserted(std::uint32_t s) {
        ++size_;
        if (built_)
            for_each_order([&](auto& o, auto) { o.add(s, *store_); });
        found_ = store_->get(s);
        return {&found_, true};
    }

    static orders empty_orders(const store_type& s) {
        return orders(set<by_file_id>(s), set<by_local_sha256>(s), set<by_status_rank>(s),
                      set<by_remote_id>(s), set<by_remote_sha256>(s), set<by_moved_id>(s),
                      set<by_sync_time>(s));
    }

    template <class F>
    void for_each_order(F&& f) const { // orders_ is mutable: f may change them
        std::apply(
            [&](auto&... o) {
                (f(o, typename std::decay_t<decltype(o)>::tree_type::key_compare::tag{}), ...);
            },
            orders_);
    }

    // Once a quarter of the slots are holes, the live entries move to the
    // front and every element takes its entry's new number. The numbers keep
    // their order, so no order changes.
    void close_up_if_sparse() {
        const std::size_t holes = store_->end() - size_;
        if (holes < std::max<std::size_t>(size_ / 4, min_holes) &&
            store_->end() < store_type::no_slot - 1)
            return;
        const std::uint32_t old_end = store_->end();
        std::vector<std::uint32_t, util::large_allocator<std::uint32_t>> renumbered(
            old_end, store_type::no_slot);
        store_->close_up(renumbered);
        if (hook_.write)
            for (std::uint32_t s = 0; s < store_->end(); ++s)
                hook_.write(store_->node(s), s);
        else
            table_.rebuild(size_ + 1, *store_);
        if (built_)
            for_each_order([&](auto& o, auto) {
                for (const std::uint32_t& slot : o.tree)
                    const_cast<std::uint32_t&>(slot) = renumbered[slot];
                o.common.renumber(renumbered, old_end);
            });
    }

    // Sorts every order once from the entries held. The orders are
    // independent, so a large index sorts them side by side.
    void build() const {
        if (built_)
            return;
        built_ = true;
        std::vector<std::function<void()>> jobs;
        for_each_order([&](auto& o, auto tag) { jobs.push_back([&o, this, tag] { sort(tag, o); }); });
        if (size_ < parallel_build_entries) {
            for (auto& j : jobs)
                j();
            return;
        }
        trinity_detail::run_side_by_side(jobs);
    }

    template <class Tag>
    void sort(Tag, set<Tag>& out) const {
        using traits = trinity_detail::order_traits<Tag>;
        using E = trinity_detail::element_of_order<Tag>;
        using less = trinity_detail::order_less<Tag>;
        const store_type& st = *store_;
        auto words_compare = [](const E& a, const E& b) {
            for (std::size_t i = 0; i < traits::key_words; ++i)
                if (a.w[i] != b.w[i])
                    return a.w[i] < b.w[i] ? -1 : 1;
            return 0;
        };
        out.common.clear();
        std::vector<E, util::large_allocator<E>> all;
        all.reserve(size_);
        for (std::uint32_t s = 0; s < st.end(); ++s) {
            if (!st.live(s))
                continue;
            const auto& k = traits::stored(st, s);
            if (traits::is_shared(k)) {
                out.common.set(s);
                continue;
            }
            E el;
            traits::words(k, el.w);
            el.slot = s;
            all.push_back(el);
        }
        // By the leading words and the slot first: the columns are read only
        // where the words tie, and then in slot order.
        auto by_words = [&](const E& a, const E& b) {
            if (int c = words_compare(a, b))
                return c < 0;
            return a.slot < b.slot;
        };
        if (!std::is_sorted(all.begin(), all.end(), by_words))
            std::sort(all.begin(), all.end(), by_words);
        const less full{&st};
        if constexpr (traits::has_tail) {
            for (auto run = all.begin(); run != all.end();) {
                auto stop = run + 1;
                bool same_key = true;
                while (stop != all.end() && words_compare(*run, *stop) == 0) {
                    same_key = same_key && traits::compare(traits::stored(st, run->slot),
                                                           traits::stored(st, stop->slot)) == 0;
                    ++stop;
                }
                if (!same_key)
                    std::sort(run, stop,
                              [&](const E& a, const E& b) { return full(a.slot, b.slot); });
                run = stop;
            }
        }
        std::vector<std::uint32_t, util::large_allocator<std::uint32_t>> slots;
        slots.reserve(all.size());
        for (const E& el : all)
            slots.push_back(el.slot);
        decltype(all)().swap(all);
        out.tree = typename set<Tag>::tree_type(slots.begin(), slots.end(), full);
    }

    // Below this many entries the orders are sorted one after another.
    static constexpr std::size_t parallel_build_entries = 65536;
    // Fewer holes than this are never closed up.
    static constexpr std::size_t min_holes = 4096;

    // Keyed by address alone unless the nodes hold their slots: the node
    // type is not complete where this header is read.
    std::unique_ptr<store_type> store_;
    trinity_detail::node_table table_;
    node_slot_hook hook_;
    mutable orders orders_;
    mutable bool built_ = false;
    std::size_t size_ = 0;
    mutable index_entry found_;
};

} // namespace velbox::core
