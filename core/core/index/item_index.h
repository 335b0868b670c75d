// The secondary orders of the sync index: one entry per indexed node, kept in
// numbered slots, found by node through an open-addressing table of slot
// numbers, and ordered by seven B-trees of small elements.
//
// An element holds the leading key bytes as order-preserving words and the
// entry's slot number, so that a descent compares inside the node it reads;
// only keys equal in those words compare the rest of the key in the entries.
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

// Entries by slot number, in chunks that never move: the first chunk grows
// until it is full size, then full-size chunks are added.
class entry_store {
public:
    static constexpr std::size_t chunk_entries = (std::size_t(2) << 20) / sizeof(index_entry);
    static constexpr std::uint32_t no_slot = 0xffffffffu;

    entry_store() = default;
    entry_store(const entry_store&) = delete;
    entry_store& operator=(const entry_store&) = delete;
    ~entry_store() { release(); }

    index_entry& at(std::uint32_t s) noexcept { return chunks_[s / chunk_entries][s % chunk_entries]; }
    const index_entry& at(std::uint32_t s) const noexcept {
        return chunks_[s / chunk_entries][s % chunk_entries];
    }
    // Slots handed out, holes included.
    std::uint32_t end() const noexcept { return end_; }
    bool live(std::uint32_t s) const noexcept { return (live_[s / 64] >> (s % 64)) & 1u; }

    std::uint32_t push(const index_entry& e) {
        if (end_ == no_slot - 1)
            throw std::length_error("index slots exhausted");
        if (end_ == capacity_)
            grow();
        const std::uint32_t s = end_++;
        at(s) = e;
        if (live_.size() * 64 < end_)
            live_.push_back(0);
        live_[s / 64] |= std::uint64_t(1) << (s % 64);
        return s;
    }
    void kill(std::uint32_t s) noexcept {
        at(s) = index_entry();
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
            if (n != s)
                at(n) = at(s);
            ++n;
        }
        std::fill(live_.begin(), live_.end(), 0);
        live_.resize((n + 63) / 64);
        for (std::uint32_t s = 0; s < n; ++s)
            live_[s / 64] |= std::uint64_t(1) << (s % 64);
        end_ = n;
        // Keep one spare chunk at most.
        while (chunks_.size() > 1 && (chunks_.size() - 2) * chunk_entries >= n) {
            free_chunk(chunks_.back(), chunk_entries);
            chunks_.pop_back();
            capacity_ -= static_cast<std::uint32_t>(chunk_entries);
        }
        return n;
    }

    void clear() noexcept {
        release();
        live_.clear();
        live_.shrink_to_fit();
    }

    void swap(entry_store& o) noexcept {
        chunks_.swap(o.chunks_);
        live_.swap(o.live_);
        std::swap(end_, o.end_);
        std::swap(capacity_, o.capacity_);
    }

private:
    void grow() {
        if (chunks_.size() == 1 && capacity_ < chunk_entries) {
            // The first chunk doubles: a small index stays small.
            const std::size_t cap = std::min<std::size_t>(capacity_ * 2, chunk_entries);
            index_entry* bigger = new_chunk(cap);
            std::copy(chunks_[0], chunks_[0] + end_, bigger);
            free_chunk(chunks_[0], capacity_);
            chunks_[0] = bigger;
            capacity_ = static_cast<std::uint32_t>(cap);
            return;
        }
        const std::size_t cap = chunks_.empty() ? 64 : chunk_entries;
        chunks_.push_back(nullptr);
        chunks_.back() = new_chunk(cap);
        capacity_ += static_cast<std::uint32_t>(cap);
    }
    static index_entry* new_chunk(std::size_t n) {
        index_entry* c = util::large_allocator<index_entry>().allocate(n);
        std::uninitialized_default_construct_n(c, n);
        return c;
    }
    static void free_chunk(index_entry* c, std::size_t n) noexcept {
        util::large_allocator<index_entry>().deallocate(c, n);
    }
    void release() noexcept {
        for (std::size_t i = 0; i < chunks_.size(); ++i)
            free_chunk(chunks_[i], i == 0 ? std::min<std::size_t>(capacity_, chunk_entries)
                                          : chunk_entries);
        chunks_.clear();
        end_ = capacity_ = 0;
    }

    std::vector<index_entry*> chunks_;
    std::vector<std::uint64_t> live_; // one bit per slot
    std::uint32_t end_ = 0;
    std::uint32_t capacity_ = 0;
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
                place(store.at(s).node, s);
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
               store.at(slot_of(c)).node == n;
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

// What one order keys on: the key as the queries pass it, its leading words,
// and whether bytes beyond them take part (then read from the entry).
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
    static constexpr std::size_t key_words = Words;
    static constexpr std::size_t prefix = Words * 4;
    static constexpr bool has_tail = Digest::size() > prefix;
    static void words(const key_type& k, std::uint32_t* w) {
        for (std::size_t i = 0; i < Words; ++i)
            w[i] = order_word(k.data() + 4 * i);
    }
    static const key_type& key(const index_entry& e) { return e.*Field; }
    static int tail_compare(const key_type& a, const key_type& b) {
        return std::memcmp(a.data() + prefix, b.data() + prefix, Digest::size() - prefix);
    }
};

template <>
struct order_traits<by_file_id> {
    using key_type = util::file_id;
    static constexpr std::size_t key_words = 4;
    static constexpr bool has_tail = false;
    static void words(const key_type& k, std::uint32_t* w) {
        w[0] = static_cast<std::uint32_t>(k.device >> 32);
        w[1] = static_cast<std::uint32_t>(k.device);
        w[2] = static_cast<std::uint32_t>(k.inode >> 32);
        w[3] = static_cast<std::uint32_t>(k.inode);
    }
    static const key_type& key(const index_entry& e) { return e.fid; }
    static int tail_compare(const key_type&, const key_type&) { return 0; }
};
// Two sha256 values rarely share their first eight bytes unless they are
// equal (or both zero), so eight bytes go into the element; the md5 keys are
// zero for most items, and go in whole.
template <>
struct order_traits<by_local_sha256> : digest_order<util::sha256, &index_entry::local_sha256, 2> {};
template <>
struct order_traits<by_remote_sha256>
    : digest_order<util::sha256, &index_entry::remote_sha256, 2> {};
template <>
struct order_traits<by_remote_id> : digest_order<util::md5, &index_entry::remote_id, 4> {};
template <>
struct order_traits<by_moved_id> : digest_order<util::md5, &index_entry::moved_id, 4> {};
template <>
struct order_traits<by_status_rank> {
    using key_type = std::uint32_t;
    static constexpr std::size_t key_words = 1;
    static constexpr bool has_tail = false;
    static void words(const key_type& k, std::uint32_t* w) { w[0] = k; }
    static key_type key(const index_entry& e) { return e.rank(); }
    static int tail_compare(const key_type&, const key_type&) { return 0; }
};
template <>
struct order_traits<by_sync_time> {
    using key_type = std::int64_t;
    static constexpr std::size_t key_words = 2;
    static constexpr bool has_tail = false;
    // Latest first: the largest stored value gets the smallest words.
    static void words(const key_type& k, std::uint32_t* w) {
        const std::uint64_t x = ~(static_cast<std::uint64_t>(k) ^ (std::uint64_t(1) << 63));
        w[0] = static_cast<std::uint32_t>(x >> 32);
        w[1] = static_cast<std::uint32_t>(x);
    }
    static key_type key(const index_entry& e) { return e.sync_time; }
    static int tail_compare(const key_type&, const key_type&) { return 0; }
};

template <class Tag>
using element_of_order = element<order_traits<Tag>::key_words>;

// A key looked up in an order: below (slot 0) or above (no_slot) every
// element with that key.
template <class Tag>
struct order_probe {
    element_of_order<Tag> words;
    const typename order_traits<Tag>::key_type* key;
};

template <class Tag>
struct order_less {
    using tag = Tag;
    using traits = order_traits<Tag>;
    using E = element_of_order<Tag>;
    using P = order_probe<Tag>;
    using is_transparent = void;
    static constexpr std::size_t n = traits::key_words;

    const entry_store* store = nullptr;

    // Word order, then the bytes beyond the words, then the slot.
    static int words_compare(const E& a, const E& b) noexcept {
        for (std::size_t i = 0; i < n; ++i)
            if (a.w[i] != b.w[i])
                return a.w[i] < b.w[i] ? -1 : 1;
        return 0;
    }
    int tail(std::uint32_t a, const typename traits::key_type& b) const {
        return traits::tail_compare(traits::key(store->at(a)), b);
    }
    bool operator()(const E& a, const E& b) const {
        if (int c = words_compare(a, b))
            return c < 0;
        if constexpr (traits::has_tail)
            if (a.slot != b.slot)
                if (int c = traits::tail_compare(traits::key(store->at(a.slot)),
                                                 traits::key(store->at(b.slot))))
                    return c < 0;
        return a.slot < b.slot;
    }
    bool operator()(const E& a, const P& p) const {
        if (int c = words_compare(a, p.words))
            return c < 0;
        if constexpr (traits::has_tail)
            if (int c = tail(a.slot, *p.key))
                return c < 0;
        return a.slot < p.words.slot;
    }
    bool operator()(const P& p, const E& a) const {
        if (int c = words_compare(p.words, a))
            return c < 0;
        if constexpr (traits::has_tail)
            if (int c = tail(a.slot, *p.key))
                return c > 0;
        return p.words.slot < a.slot;
    }
};

// absl::btree_set with nodes of 1 KiB instead of 256 bytes: a million-entry
// order then takes a quarter of the node allocations and fewer levels.
template <class E, class Less, int NodeBytes>
using sized_btree_set =
    absl::container_internal::btree_set_container<absl::container_internal::btree<
        absl::container_internal::set_params<E, Less, util::pool_allocator<E>, NodeBytes, false>>>;

template <class Tag>
using order_set = sized_btree_set<element_of_order<Tag>, order_less<Tag>, 1024>;

template <class Tag>
element_of_order<Tag> make_element(const typename order_traits<Tag>::key_type& k,
                                   std::uint32_t slot) {
    element_of_order<Tag> el;
    order_traits<Tag>::words(k, el.w);
    el.slot = slot;
    return el;
}

// An order as a read-only range of entries.
template <class Tag>
class order_view {
public:
    using set_type = order_set<Tag>;
    using key_type = typename order_traits<Tag>::key_type;

    class const_iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = index_entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const index_entry*;
        using reference = const index_entry&;

        const_iterator() = default;
        const_iterator(typename set_type::const_iterator it, const entry_store* s)
            : it_(it), store_(s) {}
        reference operator*() const { return store_->at(it_->slot); }
        pointer operator->() const { return &store_->at(it_->slot); }
        const_iterator& operator++() {
            ++it_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator t = *this;
            ++it_;
            return t;
        }
        const_iterator& operator--() {
            --it_;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return it_ == o.it_; }
        bool operator!=(const const_iterator& o) const { return it_ != o.it_; }

    private:
        typename set_type::const_iterator it_;
        const entry_store* store_ = nullptr;
    };
    using iterator = const_iterator;

    order_view(const set_type& s, const entry_store& store) : set_(&s), store_(&store) {}
    const_iterator begin() const { return const_iterator(set_->begin(), store_); }
    const_iterator end() const { return const_iterator(set_->end(), store_); }
    bool empty() const { return set_->empty(); }
    std::size_t size() const { return set_->size(); }

    std::pair<const_iterator, const_iterator> equal_range(const key_type& k) const {
        order_probe<Tag> lo{make_element<Tag>(k, 0), &k};
        order_probe<Tag> hi{make_element<Tag>(k, entry_store::no_slot), &k};
        return {const_iterator(set_->lower_bound(lo), store_),
                const_iterator(set_->upper_bound(hi), store_)};
    }
    std::size_t count(const key_type& k) const {
        auto r = equal_range(k);
        return static_cast<std::size_t>(std::distance(r.first, r.second));
    }
    bool contains(const key_type& k) const {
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

class item_index_type {
    using store_type = trinity_detail::entry_store;
    template <class Tag>
    using set = trinity_detail::order_set<Tag>;
    using orders =
        std::tuple<set<by_file_id>, set<by_local_sha256>, set<by_status_rank>, set<by_remote_id>,
                   set<by_remote_sha256>, set<by_moved_id>, set<by_sync_time>>;

public:
    item_index_type() : store_(std::make_unique<store_type>()), orders_(empty_orders(*store_)) {}
    item_index_type(const item_index_type&) = delete;
    item_index_type& operator=(const item_index_type&) = delete;

    std::size_t size() const { return size_; }
    // Room for this many entries in all without growing the node table.
    void reserve(std::size_t n) {
        if (n > size_)
            table_.rebuild(n, *store_);
    }
    bool empty() const { return size_ == 0; }

    const index_entry* find(const trinity_node* n) const {
        const std::uint32_t s = table_.find(n, *store_);
        return s == store_type::no_slot ? nullptr : &store_->at(s);
    }

    // Inserts unless the node has an entry; answers the node's entry.
    std::pair<const index_entry*, bool> insert(const index_entry& e) {
        close_up_if_sparse();
        const auto c = table_.find_or_claim(e.node, *store_);
        if (c.slot != store_type::no_slot)
            return {&store_->at(c.slot), false};
        std::uint32_t s;
        try {
            s = store_->push(e);
        } catch (...) {
            table_.abandon(c);
            throw;
        }
        trinity_detail::node_table::fill(c, s);
        ++size_;
        if (built_)
            for_each_order([&](auto& o, auto tag) { o.insert(element_of(tag, s)); });
        return {&store_->at(s), true};
    }

    bool erase(const trinity_node* n) {
        const std::uint32_t s = table_.find(n, *store_);
        if (s == store_type::no_slot)
            return false;
        if (built_)
            for_each_order([&](auto& o, auto tag) { o.erase(element_of(tag, s)); });
        table_.erase(n, *store_);
        store_->kill(s);
        --size_;
        return true;
    }

    // New keys for an existing entry; it keeps its place among equal keys.
    void replace(const index_entry* at, const index_entry& e) {
        const std::uint32_t s = table_.find(at->node, *store_);
        index_entry& stored = store_->at(s);
        if (!built_) {
            stored = e;
            return;
        }
        // Out of the orders whose key changes under the old keys, back in
        // under the new ones.
        unsigned moved = 0, bit = 1;
        for_each_order([&](auto& o, auto tag) {
            using traits = trinity_detail::order_traits<decltype(tag)>;
            if (!(traits::key(stored) == traits::key(e))) {
                o.erase(element_of(tag, s));
                moved |= bit;
            }
            bit <<= 1;
        });
        stored = e;
        bit = 1;
        for_each_order([&](auto& o, auto tag) {
            if (moved & bit)
                o.insert(element_of(tag, s));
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
                f(store_->at(s));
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
    }

private:
    template <class Tag>
    auto element_of(Tag, std::uint32_t s) const {
        return trinity_detail::make_element<Tag>(
            trinity_detail::order_traits<Tag>::key(store_->at(s)), s);
    }

    static orders empty_orders(const store_type& s) {
        auto one = [&](auto tag) {
            using Tag = decltype(tag);
            return set<Tag>(trinity_detail::order_less<Tag>{&s});
        };
        return orders(one(by_file_id{}), one(by_local_sha256{}), one(by_status_rank{}),
                      one(by_remote_id{}), one(by_remote_sha256{}), one(by_moved_id{}),
                      one(by_sync_time{}));
    }

    template <class F>
    void for_each_order(F&& f) const { // orders_ is mutable: f may change them
        std::apply(
            [&](auto&... o) {
                (f(o, typename std::decay_t<decltype(o)>::key_compare::tag{}), ...);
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
        std::vector<std::uint32_t, util::large_allocator<std::uint32_t>> renumbered(
            store_->end(), store_type::no_slot);
        store_->close_up(renumbered);
        table_.rebuild(size_ + 1, *store_);
        if (built_)
            for_each_order([&](auto& o, auto) {
                for (const auto& el : o)
                    const_cast<std::uint32_t&>(el.slot) = renumbered[el.slot];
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
    void sort(Tag tag, set<Tag>& out) const {
        using traits = trinity_detail::order_traits<Tag>;
        using E = trinity_detail::element_of_order<Tag>;
        using less = trinity_detail::order_less<Tag>;
        std::vector<E, util::large_allocator<E>> all;
        all.reserve(size_);
        for (std::uint32_t s = 0; s < store_->end(); ++s)
            if (store_->live(s))
                all.push_back(element_of(tag, s));
        // By the words and the slot first: the entries are read only where
        // the words tie, and then in slot order.
        auto by_words = [](const E& a, const E& b) {
            if (int c = less::words_compare(a, b))
                return c < 0;
            return a.slot < b.slot;
        };
        if (!std::is_sorted(all.begin(), all.end(), by_words))
            std::sort(all.begin(), all.end(), by_words);
        const less full{store_.get()};
        if constexpr (traits::has_tail) {
            for (auto run = all.begin(); run != all.end();) {
                auto stop = run + 1;
                bool same_tail = true;
                while (stop != all.end() && less::words_compare(*run, *stop) == 0) {
                    same_tail = same_tail && traits::tail_compare(traits::key(store_->at(run->slot)),
                                                                  traits::key(store_->at(stop->slot))) == 0;
                    ++stop;
                }
                if (!same_tail)
                    std::sort(run, stop, full);
                run = stop;
            }
        }
        out = set<Tag>(all.begin(), all.end(), full);
    }

    // Below this many entries the orders are sorted one after another.
    static constexpr std::size_t parallel_build_entries = 65536;
    // Fewer holes than this are never closed up.
    static constexpr std::size_t min_holes = 4096;

    // Keyed by address alone: the node type is not complete where this
    // header is read.
    std::unique_ptr<store_type> store_;
    trinity_detail::node_table table_;
    mutable orders orders_;
    mutable bool built_ = false;
    std::size_t size_ = 0;
};

} // namespace velbox::core
