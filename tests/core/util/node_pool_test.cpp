// The pool must never hand out memory that a live object holds, must take
// freed objects back for later ones, and must stay sound when threads take
// blocks at once (past the point where its helper thread prepares blocks).
#include "core/util/node_pool.h"
#include "support/sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>


namespace {

using namespace velbox;

struct pool_object {
    void* p;
    std::size_t size;
    unsigned char mark;
};

void stamp_object(const pool_object& o) {
    std::memset(o.p, o.mark, o.size);
}

bool object_intact(const pool_object& o) {
    const auto* b = static_cast<const unsigned char*>(o.p);
    return std::all_of(b, b + o.size, [&](unsigned char c) { return c == o.mark; });
}

TEST(NodePool, LiveObjectsNeverShareMemoryAndFreedOnesComeBack) {
    const std::size_t sizes[] = {1, 8, 24, 48, 136, 152, 1000, util::pool_max_object,
                                 util::pool_max_object + 1};
    std::vector<pool_object> live;
    for (int round = 0; round < 3; ++round)
        for (std::size_t size : sizes)
            for (int i = 0; i < 200; ++i) {
                pool_object o{util::pool_allocate(size), size,
                              static_cast<unsigned char>(live.size() * 7 + 1)};
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(o.p) % 8, 0u) << size;
                stamp_object(o);
                live.push_back(o);
            }
    for (const auto& o : live)
        ASSERT_TRUE(object_intact(o)) << o.size;

    // Every other object goes back; new ones of the same sizes fill in.
    std::vector<pool_object> kept;
    std::set<void*> freed;
    for (std::size_t i = 0; i < live.size(); ++i) {
        if (i % 2) {
            util::pool_free(live[i].p, live[i].size);
            freed.insert(live[i].p);
        } else {
            kept.push_back(live[i]);
        }
    }
    std::size_t reused = 0;
    for (std::size_t i = 1; i < live.size(); i += 2) {
        pool_object o{util::pool_allocate(live[i].size), live[i].size, 0xa5};
        reused += freed.count(o.p);
        stamp_object(o);
        kept.push_back(o);
    }
#ifndef VELBOX_TEST_UNDER_ASAN // under AddressSanitizer the heap serves every object
    EXPECT_GT(reused, 0u);
#endif
    for (const auto& o : kept)
        ASSERT_TRUE(object_intact(o)) << o.size;
    for (const auto& o : kept)
        util::pool_free(o.p, o.size);
}

TEST(NodePool, ThreadsTakingBlocksTogetherGetDistinctMemory) {
    // Enough objects for several dozen blocks in all.
    constexpr int threads = 4, per_thread = 200000;
    constexpr std::size_t size = 56;
    std::vector<std::vector<pool_object>> taken(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                pool_object o{util::pool_allocate(size), size,
                              static_cast<unsigned char>(t * 50 + i % 50 + 1)};
                stamp_object(o);
                taken[t].push_back(o);
                if (i % 5 == 4) { // some go back at once; the rest go back from this thread
                    util::pool_free(taken[t][i - 2].p, size);
                    taken[t][i - 2].p = nullptr;
                }
            }
        });
    for (auto& w : workers)
        w.join();
    std::set<void*> seen;
    for (const auto& list : taken)
        for (const auto& o : list) {
            if (!o.p)
                continue;
            ASSERT_TRUE(seen.insert(o.p).second);
            ASSERT_TRUE(object_intact(o));
        }
    for (const auto& list : taken)
        for (const auto& o : list)
            util::pool_free(o.p, o.size);
}

TEST(NodePool, LargeBuffersAreAlignedAndWholeToTheirLastByte) {
    const std::size_t sizes[] = {100, std::size_t(1) << 20, std::size_t(2) << 20,
                                 (std::size_t(5) << 20) + 3};
    for (std::size_t size : sizes) {
        auto* p = static_cast<unsigned char*>(util::large_allocate(size));
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u) << size;
        p[0] = 1;
        p[size / 2] = 2;
        p[size - 1] = 3;
        EXPECT_EQ(p[0] + p[size / 2] + p[size - 1], 6);
        util::large_free(p, size);
    }
    std::vector<std::uint64_t, util::large_allocator<std::uint64_t>> v(300000, 7);
    EXPECT_EQ(v.back(), 7u);
}

} // namespace
