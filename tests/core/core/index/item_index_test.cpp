// The index's orders are sorted in bulk when first read and kept up to date
// afterwards: both ways must give the same orders, with equal keys in the
// order their entries were inserted.
#include "core/core/index/item_index.h"
#include "core/core/index/trinity.h" // the node type complete, for printing

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace velbox;
using core::index_entry;
using core::item_index_type;
using core::trinity_node;

// Node pointers the container only compares and hashes.
trinity_node* fake_node(std::size_t i) {
    alignas(16) static char storage[4096 * 16];
    return reinterpret_cast<trinity_node*>(&storage[i * 16]);
}

struct reference_entry {
    index_entry e;
    std::uint64_t inserted;
};

// Keys from small sets, so that ties are frequent; the hashes also differ
// only past their first 16 bytes, and use bytes above 0x7f.
index_entry random_keys(std::mt19937& rng, trinity_node* n) {
    auto pick = [&](int k) { return static_cast<int>(rng() % k); };
    index_entry e;
    e.node = n;
    auto digest = [&](auto& d) {
        int v = pick(4);
        if (v == 0)
            return;
        d.data()[0] = static_cast<unsigned char>(v == 3 ? 0x90 : 0x10);
        d.data()[d.size() - 1] = static_cast<unsigned char>(pick(3) * 0x70);
    };
    digest(e.local_sha256);
    digest(e.remote_sha256);
    digest(e.remote_id);
    digest(e.moved_id);
    const std::uint32_t codes[] = {0, 21, 9, 3, 40};
    e.status_code = codes[pick(5)];
    e.fid = util::file_id(static_cast<std::uint64_t>(pick(2)), static_cast<std::uint64_t>(pick(4)));
    const std::int64_t times[] = {-2, -1, 0, 1000, INT64_MAX};
    e.sync_time = times[pick(5)];
    return e;
}

template <class Tag, class Less>
void expect_order(const item_index_type& index, std::vector<reference_entry> ref, Less less,
                  const char* name, bool check_ranges = true) {
    std::stable_sort(
        ref.begin(), ref.end(),
        [&](const reference_entry& a, const reference_entry& b) { return less(a.e, b.e); });
    std::vector<trinity_node*> want, got;
    for (const auto& r : ref)
        want.push_back(r.e.node);
    for (const index_entry& e : index.get<Tag>())
        got.push_back(e.node);
    EXPECT_EQ(got, want) << name;
    if (!check_ranges)
        return;
    // Every key's range holds exactly the entries with that key.
    for (const auto& r : ref) {
        auto key = [&](const index_entry& e) { return !less(e, r.e) && !less(r.e, e); };
        std::size_t n = static_cast<std::size_t>(std::count_if(
            ref.begin(), ref.end(), [&](const reference_entry& x) { return key(x.e); }));
        std::size_t found = 0;
        auto range =
            index.get<Tag>().equal_range(core::trinity_detail::order_traits<Tag>::key(r.e));
        for (auto it = range.first; it != range.second; ++it, ++found)
            EXPECT_TRUE(key(*it)) << name;
        EXPECT_EQ(found, n) << name;
    }
}

void expect_orders(const item_index_type& index, const std::vector<reference_entry>& ref,
                   bool check_ranges = true) {
    ASSERT_EQ(index.size(), ref.size());
    auto bytes = [](const auto& a, const auto& b) {
        return std::memcmp(a.data(), b.data(), a.size()) < 0;
    };
    expect_order<core::by_file_id>(
        index, ref, [](const index_entry& a, const index_entry& b) { return a.fid < b.fid; },
        "file id", check_ranges);
    expect_order<core::by_local_sha256>(
        index, ref,
        [&](const index_entry& a, const index_entry& b) {
            return bytes(a.local_sha256, b.local_sha256);
        },
        "local sha256", check_ranges);
    expect_order<core::by_status_rank>(
        index, ref, [](const index_entry& a, const index_entry& b) { return a.rank() < b.rank(); },
        "status rank", check_ranges);
    expect_order<core::by_remote_id>(
        index, ref,
        [&](const index_entry& a, const index_entry& b) { return bytes(a.remote_id, b.remote_id); },
        "remote id", check_ranges);
    expect_order<core::by_remote_sha256>(
        index, ref,
        [&](const index_entry& a, const index_entry& b) {
            return bytes(a.remote_sha256, b.remote_sha256);
        },
        "remote sha256", check_ranges);
    expect_order<core::by_moved_id>(
        index, ref,
        [&](const index_entry& a, const index_entry& b) { return bytes(a.moved_id, b.moved_id); },
        "moved id", check_ranges);
    expect_order<core::by_sync_time>(
        index, ref,
        [](const index_entry& a, const index_entry& b) { return a.sync_time > b.sync_time; },
        "sync time", check_ranges);
}

// Inserts, erases and key changes, first while the orders have not been read
// (then sorted in one go), then while they are kept up to date.
TEST(ItemIndex, BulkSortedAndUpdatedOrdersAgree) {
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        item_index_type index;
        std::vector<reference_entry> ref;
        std::uint64_t inserted = 0;
        std::size_t next_node = 0;
        auto step = [&]() {
            unsigned op = rng() % 10;
            if (op < 5 || ref.empty()) {
                index_entry e = random_keys(rng, fake_node(next_node++));
                auto [at, fresh] = index.insert(e);
                ASSERT_TRUE(fresh);
                EXPECT_EQ(at->node, e.node);
                EXPECT_FALSE(index.insert(e).second); // one entry per node
                ref.push_back({e, inserted++});
            } else if (op < 7) {
                std::size_t i = rng() % ref.size();
                EXPECT_TRUE(index.erase(ref[i].e.node));
                EXPECT_FALSE(index.erase(ref[i].e.node));
                ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                // A changed entry keeps its place among equal keys.
                std::size_t i = rng() % ref.size();
                index_entry e = random_keys(rng, ref[i].e.node);
                index.replace(index.find(e.node), e);
                ref[i].e = e;
            }
        };
        for (int i = 0; i < 600; ++i)
            step();
        expect_orders(index, ref); // sorted in bulk
        for (int i = 0; i < 600; ++i)
            step();
        expect_orders(index, ref); // kept up to date
        for (const auto& r : ref) {
            const index_entry* e = index.find(r.e.node);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->remote_id, r.e.remote_id);
        }
        index.clear();
        EXPECT_TRUE(index.get<core::by_remote_id>().empty());
        EXPECT_EQ(index.find(fake_node(0)), nullptr);
    }
}

// An index large enough to sort its orders side by side, with holes left by
// erased entries among its slots: the orders must match one sorted alone.
TEST(ItemIndex, LargeIndexSortsEveryOrderSideBySide) {
    constexpr std::size_t n = 70000;
    static std::vector<std::uint64_t> storage(n + n / 10);
    auto node = [&](std::size_t i) { return reinterpret_cast<trinity_node*>(&storage[i]); };
    std::mt19937 rng(7);
    item_index_type index;
    std::vector<reference_entry> ref;
    for (std::size_t i = 0; i < n + n / 10; ++i) {
        index_entry e = random_keys(rng, node(i));
        ASSERT_TRUE(index.insert(e).second);
        ref.push_back({e, i});
    }
    for (std::size_t i = 0; i < n / 10; ++i) {
        std::size_t at = (i * 7919) % ref.size();
        ASSERT_TRUE(index.erase(ref[at].e.node));
        ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(at));
    }
    expect_orders(index, ref, false);
    // Kept up to date from here on, like any other index.
    index_entry e = random_keys(rng, ref.front().e.node);
    index.replace(index.find(e.node), e);
    ref.front().e = e;
    expect_orders(index, ref, false);
}

// Many entries erased and others inserted: once a quarter of the slots are
// holes they are closed up. The orders, the lookups by node and the order of
// equal keys must come through, whether the orders were kept up to date or
// are sorted afterwards.
TEST(ItemIndex, ClosingUpHolesKeepsOrdersAndLookups) {
    constexpr std::size_t first = 12000, later = 3000;
    static std::vector<std::uint64_t> storage(first + later);
    auto node = [&](std::size_t i) { return reinterpret_cast<trinity_node*>(&storage[i]); };
    for (bool kept : {false, true}) {
        std::mt19937 rng(kept ? 11 : 12);
        item_index_type index;
        std::vector<reference_entry> ref;
        for (std::size_t i = 0; i < first; ++i) {
            index_entry e = random_keys(rng, node(i));
            ASSERT_TRUE(index.insert(e).second);
            ref.push_back({e, i});
        }
        if (kept)
            EXPECT_EQ(index.get<core::by_file_id>().size(), first);
        std::vector<trinity_node*> gone;
        std::vector<reference_entry> left;
        for (const auto& r : ref) {
            if (r.inserted % 4 == 0) {
                left.push_back(r);
            } else {
                ASSERT_TRUE(index.erase(r.e.node));
                gone.push_back(r.e.node);
            }
        }
        ref = left;
        for (std::size_t i = first; i < first + later; ++i) {
            index_entry e = random_keys(rng, node(i));
            ASSERT_TRUE(index.insert(e).second);
            ref.push_back({e, i});
            if (i % 3 == 0) { // an older entry changes its keys meanwhile
                std::size_t at = (i * 31) % ref.size();
                index_entry changed = random_keys(rng, ref[at].e.node);
                index.replace(index.find(changed.node), changed);
                ref[at].e = changed;
            }
        }
        expect_orders(index, ref, false);
        for (const auto& r : ref) {
            const index_entry* e = index.find(r.e.node);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->node, r.e.node);
            EXPECT_EQ(e->moved_id, r.e.moved_id);
        }
        for (trinity_node* n : gone)
            EXPECT_EQ(index.find(n), nullptr);
        EXPECT_FALSE(index.insert(ref.front().e).second);
    }
}

// File ids on more devices than the entries name in their own bits: those
// keep the whole id beside the entry, and must order and change like the
// others.
TEST(ItemIndex, FileIdsOnManyDevicesKeepTheirOrder) {
    for (bool kept : {false, true}) {
        std::mt19937 rng(kept ? 21 : 22);
        item_index_type index;
        std::vector<reference_entry> ref;
        auto keys = [&](trinity_node* n) {
            index_entry e = random_keys(rng, n);
            e.fid = util::file_id(rng() % 20, rng() % 5);
            return e;
        };
        for (std::size_t i = 0; i < 400; ++i) {
            index_entry e = keys(fake_node(i));
            ASSERT_TRUE(index.insert(e).second);
            ref.push_back({e, i});
        }
        if (kept)
            EXPECT_EQ(index.get<core::by_file_id>().size(), ref.size());
        for (std::size_t i = 0; i < 200; ++i) {
            std::size_t at = rng() % ref.size();
            if (i % 4 == 0) {
                ASSERT_TRUE(index.erase(ref[at].e.node));
                ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(at));
                continue;
            }
            index_entry e = keys(ref[at].e.node);
            index.replace(index.find(e.node), e);
            ref[at].e = e;
        }
        expect_orders(index, ref);
        for (const auto& r : ref)
            EXPECT_EQ(index.find(r.e.node)->fid, r.e.fid);
    }
}

} // namespace
