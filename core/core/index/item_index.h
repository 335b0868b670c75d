// The secondary orders of the sync index: one entry per indexed node, found
// by node through a hash map and kept in seven ordered B-trees.
//
// A B-tree element carries the leading key bytes as order-preserving words
// and an insertion number, so that a descent compares inside the node it
// reads instead of chasing a pointer per step. Equal keys keep the order in
// which their entries were inserted.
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
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include "core/util/file_status.h"
#include "core/util/hashes.h"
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

// Eight bytes of a digest as a word whose unsigned order is their byte order.
inline std::uint64_t order_word(const unsigned char* p) noexcept {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::little)
        return __builtin_bswap64(x);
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

struct index_slot {
    index_entry e;
    std::uint64_t seq = 0;
};

// What one order keys on: the key as the queries pass it, its leading words,
// and whether bytes beyond them take part (then read from the entry).
template <class Tag>
struct order_traits;

template <std::size_t Words>
struct element {
    std::uint64_t w[Words]; // key words, then the insertion number
    index_slot* s;
};

template <class Digest, Digest index_entry::*Field>
struct digest_order {
    using key_type = Digest;
    static constexpr std::size_t key_words = 2;
    static constexpr bool has_tail = Digest::size() > 16;
    static void words(const key_type& k, std::uint64_t* w) {
        w[0] = order_word(k.data());
        w[1] = order_word(k.data() + 8);
    }
    static const key_type& key(const index_entry& e) { return e.*Field; }
    static void set_key(index_entry& e, const key_type& k) { e.*Field = k; }
    static int tail_compare(const index_entry& a, const index_entry& b) {
        return std::memcmp((a.*Field).data() + 16, (b.*Field).data() + 16, Digest::size() - 16);
    }
};

template <>
struct order_traits<by_file_id> {
    using key_type = util::file_id;
    static constexpr std::size_t key_words = 2;
    static constexpr bool has_tail = false;
    static void words(const key_type& k, std::uint64_t* w) {
        w[0] = k.device;
        w[1] = k.inode;
    }
    static const key_type& key(const index_entry& e) { return e.fid; }
    static int tail_compare(const index_entry&, const index_entry&) { return 0; }
};
template <>
struct order_traits<by_local_sha256> : digest_order<util::sha256, &index_entry::local_sha256> {};
template <>
struct order_traits<by_remote_sha256> : digest_order<util::sha256, &index_entry::remote_sha256> {};
template <>
struct order_traits<by_remote_id> : digest_order<util::md5, &index_entry::remote_id> {};
template <>
struct order_traits<by_moved_id> : digest_order<util::md5, &index_entry::moved_id> {};
template <>
struct order_traits<by_status_rank> {
    using key_type = std::uint32_t;
    static constexpr std::size_t key_words = 1;
    static constexpr bool has_tail = false;
    static void words(const key_type& k, std::uint64_t* w) { w[0] = k; }
    static key_type key(const index_entry& e) { return e.rank(); }
    static int tail_compare(const index_entry&, const index_entry&) { return 0; }
};
template <>
struct order_traits<by_sync_time> {
    using key_type = std::int64_t;
    static constexpr std::size_t key_words = 1;
    static constexpr bool has_tail = false;
    // Latest first: the largest stored value gets the smallest word.
    static void words(const key_type& k, std::uint64_t* w) {
        w[0] = ~(static_cast<std::uint64_t>(k) ^ (std::uint64_t(1) << 63));
    }
    static key_type key(const index_entry& e) { return e.sync_time; }
    static int tail_compare(const index_entry&, const index_entry&) { return 0; }
};

template <class Tag>
struct order_less {
    using tag = Tag;
    using traits = order_traits<Tag>;
    static constexpr std::size_t n = traits::key_words;
    bool operator()(const element<n + 1>& a, const element<n + 1>& b) const noexcept {
        for (std::size_t i = 0; i < n; ++i)
            if (a.w[i] != b.w[i])
                return a.w[i] < b.w[i];
        if constexpr (traits::has_tail) {
            int c = traits::tail_compare(a.s->e, b.s->e);
            if (c)
                return c < 0;
        }
        return a.w[n] < b.w[n];
    }
};

// absl::btree_set with nodes of 1 KiB instead of 256 bytes: a million-entry
// order then takes a quarter of the node allocations and fewer levels.
template <class E, class Less, int NodeBytes>
using sized_btree_set =
    absl::container_internal::btree_set_container<absl::container_internal::btree<
        absl::container_internal::set_params<E, Less, std::allocator<E>, NodeBytes, false>>>;

template <class Tag>
using order_set = sized_btree_set<element<order_traits<Tag>::key_words + 1>, order_less<Tag>, 1024>;

template <class Tag>
typename order_set<Tag>::value_type make_element(const typename order_traits<Tag>::key_type& k,
                                                 index_slot* s, std::uint64_t seq) {
    typename order_set<Tag>::value_type el;
    order_traits<Tag>::words(k, el.w);
    el.w[order_traits<Tag>::key_words] = seq;
    el.s = s;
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
        explicit const_iterator(typename set_type::const_iterator it) : it_(it) {}
        reference operator*() const { return it_->s->e; }
        pointer operator->() const { return &it_->s->e; }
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
    };
    using iterator = const_iterator;

    explicit order_view(const set_type& s) : set_(&s) {}
    const_iterator begin() const { return const_iterator(set_->begin()); }
    const_iterator end() const { return const_iterator(set_->end()); }
    bool empty() const { return set_->empty(); }
    std::size_t size() const { return set_->size(); }

    std::pair<const_iterator, const_iterator> equal_range(const key_type& k) const {
        // Probes carry the key in an entry of their own, for the bytes
        // beyond the leading words.
        index_slot probe;
        if constexpr (order_traits<Tag>::has_tail)
            order_traits<Tag>::set_key(probe.e, k);
        auto lo = make_element<Tag>(k, &probe, 0);
        auto hi = make_element<Tag>(k, &probe, ~std::uint64_t(0));
        return {const_iterator(set_->lower_bound(lo)), const_iterator(set_->upper_bound(hi))};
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
    using slot = trinity_detail::index_slot;
    template <class Tag>
    using set = trinity_detail::order_set<Tag>;
    using orders =
        std::tuple<set<by_file_id>, set<by_local_sha256>, set<by_status_rank>, set<by_remote_id>,
                   set<by_remote_sha256>, set<by_moved_id>, set<by_sync_time>>;

public:
    item_index_type() = default;
    item_index_type(const item_index_type&) = delete;
    item_index_type& operator=(const item_index_type&) = delete;

    std::size_t size() const { return by_node_.size(); }
    // Room for this many entries in all without growing the node map.
    void reserve(std::size_t n) { by_node_.reserve(n); }
    bool empty() const { return by_node_.empty(); }

    const index_entry* find(const trinity_node* n) const {
        auto it = by_node_.find(key(n));
        return it == by_node_.end() ? nullptr : &it->second->e;
    }

    // Inserts unless the node has an entry; answers the node's entry.
    std::pair<const index_entry*, bool> insert(const index_entry& e) {
        auto [it, fresh] = by_node_.try_emplace(key(e.node), nullptr);
        if (!fresh)
            return {&it->second->e, false};
        slot* s = allocate();
        s->e = e;
        s->seq = next_seq_++;
        it->second = s;
        if (built_)
            for_each_order([&](auto& o, auto tag) { o.insert(element_of(tag, s)); });
        return {&s->e, true};
    }

    bool erase(const trinity_node* n) {
        auto it = by_node_.find(key(n));
        if (it == by_node_.end())
            return false;
        slot* s = it->second;
        by_node_.erase(it);
        if (built_)
            for_each_order([&](auto& o, auto tag) { o.erase(element_of(tag, s)); });
        release(s);
        return true;
    }

    // New keys for an existing entry; it keeps its place among equal keys.
    void replace(const index_entry* at, const index_entry& e) {
        slot* s = by_node_.find(key(at->node))->second;
        if (!built_) {
            s->e = e;
            return;
        }
        // Out of the orders whose key changes under the old keys, back in
        // under the new ones.
        unsigned moved = 0, bit = 1;
        for_each_order([&](auto& o, auto tag) {
            using traits = trinity_detail::order_traits<decltype(tag)>;
            if (!(traits::key(s->e) == traits::key(e))) {
                o.erase(element_of(tag, s));
                moved |= bit;
            }
            bit <<= 1;
        });
        s->e = e;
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
        return trinity_detail::order_view<Tag>(std::get<set<Tag>>(orders_));
    }

    // Every entry, in no particular order.
    template <class F>
    void for_each(F&& f) const {
        for (const auto& [n, s] : by_node_)
            f(s->e);
    }

    void clear() {
        by_node_.clear();
        orders_ = orders();
        built_ = false;
        pool_.clear();
        free_.clear();
        used_in_last_ = 0;
        next_seq_ = 0;
    }

    void swap(item_index_type& o) noexcept {
        by_node_.swap(o.by_node_);
        orders_.swap(o.orders_);
        std::swap(built_, o.built_);
        pool_.swap(o.pool_);
        free_.swap(o.free_);
        std::swap(used_in_last_, o.used_in_last_);
        std::swap(next_seq_, o.next_seq_);
    }

private:
    static constexpr std::size_t chunk_slots = 4096;

    template <class Tag>
    static auto element_of(Tag, slot* s) {
        return trinity_detail::make_element<Tag>(trinity_detail::order_traits<Tag>::key(s->e), s,
                                                 s->seq);
    }

    template <class F>
    void for_each_order(F&& f) const { // orders_ is mutable: f may change them
        std::apply(
            [&](auto&... o) {
                (f(o, typename std::decay_t<decltype(o)>::key_compare::tag{}), ...);
            },
            orders_);
    }

    // Sorts every order once from the entries held. The orders are
    // independent, so a large index sorts them side by side.
    void build() const {
        if (built_)
            return;
        built_ = true;
        std::vector<const slot*> live = live_slots();
        std::vector<std::function<void()>> jobs;
        for_each_order([&](auto& o, auto tag) {
            jobs.push_back([&o, &live, tag] { o = sorted_order(tag, live); });
        });
        if (live.size() < parallel_build_entries) {
            for (auto& j : jobs)
                j();
            return;
        }
        trinity_detail::run_side_by_side(jobs);
    }

    // Every live slot, read in the order they lie in memory rather than
    // through the hash map's random order.
    std::vector<const slot*> live_slots() const {
        std::vector<const slot*> live;
        live.reserve(by_node_.size());
        for (std::size_t c = 0; c < pool_.size(); ++c) {
            std::size_t used = c + 1 == pool_.size() ? used_in_last_ : chunk_slots;
            for (std::size_t i = 0; i < used; ++i)
                if (pool_[c][i].e.node)
                    live.push_back(&pool_[c][i]);
        }
        // A null node (which the index never stores) would look free: then
        // take the map's word for what is held.
        if (live.size() != by_node_.size()) {
            live.clear();
            for (const auto& [n, s] : by_node_)
                live.push_back(s);
        }
        return live;
    }

    template <class Tag>
    static set<Tag> sorted_order(Tag tag, const std::vector<const slot*>& live) {
        std::vector<typename set<Tag>::value_type> all;
        all.reserve(live.size());
        for (const slot* s : live)
            all.push_back(element_of(tag, const_cast<slot*>(s)));
        std::sort(all.begin(), all.end(), trinity_detail::order_less<Tag>());
        return set<Tag>(all.begin(), all.end());
    }

    // Below this many entries the orders are sorted one after another.
    static constexpr std::size_t parallel_build_entries = 65536;

    slot* allocate() {
        if (!free_.empty()) {
            slot* s = free_.back();
            free_.pop_back();
            return s;
        }
        if (pool_.empty() || used_in_last_ == chunk_slots) {
            pool_.push_back(std::make_unique<slot[]>(chunk_slots));
            used_in_last_ = 0;
        }
        return &pool_.back()[used_in_last_++];
    }
    void release(slot* s) {
        *s = slot();
        free_.push_back(s);
    }

    // Keyed by address alone: a key of the node type makes clang complete the
    // node (and so the item) where this header is read.
    // Keyed by address, and converted before the map sees it: the map's
    // overload checks would otherwise ask for the complete node type, which
    // needs the item this header must not include.
    static const void* key(const trinity_node* n) { return n; }
    absl::flat_hash_map<const void*, slot*> by_node_;
    mutable orders orders_;
    mutable bool built_ = false;
    std::vector<std::unique_ptr<slot[]>> pool_;
    std::size_t used_in_last_ = 0;
    std::vector<slot*> free_;
    std::uint64_t next_seq_ = 0;
};

} // namespace velbox::core
