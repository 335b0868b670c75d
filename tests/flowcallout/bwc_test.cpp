// Token buckets, controller rates, borrowing, the dequeue codes, queue limits and the
// objects' lifetime, on the stepped interrupt-time clock; and many threads enqueueing
// and dequeueing at once.
#include "flowcallout/bwc.h"
#include "flowcallout/driver.h"

#include "winkplat_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class BwcTest : public ::testing::Test {
protected:
    void SetUp() override { winkplat::test::use_stepped_clock(); }
    void TearDown() override {
        EXPECT_EQ(winkplat::test::pool_count("BwcM"), 0u);
        winkplat::test::use_real_clock();
    }
    static BwcBucket bucket(ULONG rate) {
        BwcBucket b{};
        KeInitializeSpinLock(&b.lock);
        b.multiplier = 1;
        BwcSetRate(&b, rate);
        return b;
    }
    struct Packet {
        BwcPacketHeader header{};
    };
};

TEST_F(BwcTest, BurstAndRefillFollowTheRate) {
    struct Case {
        ULONG rate;
        LONG64 burst, per_ms;
    } cases[] = {{100000, 65535, 100},
                 {10000000, 2000000, 10000},
                 {327999, 65535, 327},
                 {1250000000, 250000000, 1250000}};
    for (const Case& c : cases) {
        BwcBucket b = bucket(c.rate);
        EXPECT_EQ(b.burst, c.burst) << c.rate;
        EXPECT_EQ(b.refillPerMs, c.per_ms) << c.rate;
        EXPECT_EQ(b.tokens, c.per_ms) << c.rate;
    }
}

TEST_F(BwcTest, ConsumeGrantsStrictlyMoreThanAskedOrWhatIsLeft) {
    BwcBucket b = bucket(100000);               // 100 tokens now
    EXPECT_EQ(BwcConsume(&b, 100, false), 100); // equal: only the tokens, then 0
    EXPECT_EQ(b.tokens, 0);
    EXPECT_EQ(BwcConsume(&b, 10, false), 0);
    winkplat::test::advance_ms(5);
    EXPECT_EQ(BwcConsume(&b, 200, false), 200 - 0 > 500 ? 200 : 200);
    EXPECT_EQ(b.tokens, 300);
    EXPECT_EQ(BwcConsume(&b, 1000, true), 1000);
    EXPECT_EQ(b.tokens, -700);
    EXPECT_EQ(b.total, 100 + 200 + 1000);
    winkplat::test::advance_ms(1000);
    BwcConsume(&b, 0, false);
    EXPECT_EQ(b.tokens, 65535); // clamped to the burst
}

// The product of idle time and refill rate is taken in 64 bits: 3436 ms at 10 Gbit/s is
// just past 2^32 bytes, which a 32-bit product turns into 32704.
TEST_F(BwcTest, LongIdleRefillsToTheBurstWithoutWrapping) {
    BwcBucket b = bucket(1250000000);
    b.tokens = 0;
    winkplat::test::advance_ms(3436);
    {
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&b.lock, &h);
        EXPECT_EQ(BwcRefill(&b), b.burst);
        KeReleaseInStackQueuedSpinLock(&h);
    }
    b.tokens = 0;
    winkplat::test::advance_ms(1000);
    BwcConsume(&b, 0, false);
    EXPECT_EQ(b.tokens, 250000000);
}

TEST_F(BwcTest, ControllerRatesSplitIntoClasses) {
    BwcController* c = BwcControllerCreate(1000000);
    EXPECT_EQ(c->guaranteed[0].rate, 1000000u - 5 * 10000);
    for (int k = 1; k < 6; ++k)
        EXPECT_EQ(c->guaranteed[k].rate, 10000u);
    EXPECT_EQ(c->ceiling[3].rate, 1000000u);
    LONG64 sum = 0;
    for (auto& g : c->guaranteed)
        sum += g.refillPerMs;
    EXPECT_EQ(c->aggregate.refillPerMs, sum);
    EXPECT_EQ(c->aggregate.burst, 200000);
    BwcControllerFree(c);
    c = BwcControllerCreate(99);
    EXPECT_EQ(c->guaranteed[0].rate, 99u);
    EXPECT_EQ(c->guaranteed[5].rate, 0u);
    BwcControllerFree(c);
    EXPECT_EQ(BwcPercentOf(1250000000, 50), 625000000u); // 64-bit product
}

TEST_F(BwcTest, ChargeBorrowsFromLowerClassesInOrder) {
    BwcController* c = BwcControllerCreate(10000000); // P = 100000: 100 tokens per ms
    BwcObject* o = BwcAllocate(c, 3, 10000000);
    for (auto& g : c->guaranteed)
        g.tokens = 1000;
    EXPECT_EQ(BwcChargeHierarchy(c, o, 2500), 2500);
    EXPECT_EQ(c->guaranteed[3].tokens, 0);
    EXPECT_EQ(c->guaranteed[2].tokens, 0);
    EXPECT_EQ(c->guaranteed[1].tokens, 500);
    EXPECT_EQ(c->guaranteed[0].tokens, 1000);
    EXPECT_EQ(c->guaranteed[4].tokens, 1000);
    // Not enough anywhere: the rest is forced onto the object's class.
    EXPECT_EQ(BwcChargeHierarchy(c, o, 2000), 1500);
    EXPECT_EQ(c->guaranteed[3].tokens, -500);
    BwcFree(c, o);
    BwcControllerFree(c);
}

TEST_F(BwcTest, EnqueueClampsLengthsAndRespectsTheByteLimit) {
    BwcController* c = BwcControllerCreate(1000000);
    BwcObject* o = BwcAllocate(c, 0, 100000); // limit 65535
    EXPECT_EQ(o->byteLimit, 65535u);
    Packet big, small, more;
    LONG count = 0;
    EXPECT_TRUE(BwcEnqueue(c, o, &big.header, 70000, &count, false));
    EXPECT_EQ(big.header.length, 65535u);
    EXPECT_EQ(count, 1);
    const LONG64 before = c->aggregate.total;
    EXPECT_FALSE(BwcEnqueue(c, o, &small.header, 100, &count, true));
    EXPECT_EQ(c->aggregate.total, before + 100); // charged although refused
    EXPECT_FALSE(BwcEnqueue(c, o, &more.header, 100, &count, false));
    EXPECT_EQ(c->aggregate.total, before + 100);
    LIST_ENTRY list;
    InitializeListHead(&list);
    EXPECT_EQ(BwcFlushObject(c, o, &list), 1u);
    EXPECT_EQ(o->queuedBytes, 0u);
    BwcObject* off = BwcAllocate(c, 0, 0);
    EXPECT_FALSE(BwcEnqueue(c, off, &small.header, 100, &count, false));
    BwcControllerSetRate(c, 2000000);
    EXPECT_EQ(off->rate, 0u); // stays off
    EXPECT_EQ(o->rate, 2000000u);
    BwcFree(c, off);
    BwcFree(c, o);
    BwcControllerFree(c);
}

TEST_F(BwcTest, DequeueCodes) {
    BwcController* c = BwcControllerCreate(1000000);
    BwcObject* o = BwcAllocate(c, 2, 1000000);
    BwcPacketHeader* p;
    ULONG len;
    LONG64 agg = 0, obj = 0;
    c->aggregate.tokens = 1513;
    const LONG64 object_tokens = o->bucket.tokens;
    EXPECT_EQ(BwcDequeueOne(c, &p, &len, &agg, &obj), kBwcAggregateLow);
    EXPECT_EQ(o->bucket.tokens, object_tokens); // no object touched
    c->aggregate.tokens = 100000;
    EXPECT_EQ(BwcDequeueOne(c, &p, &len, &agg, &obj), kBwcObjectLow); // 1000 tokens: too few
    {
        LIST_ENTRY none;
        InitializeListHead(&none);
        ULONG moved = 0;
        EXPECT_EQ(BwcDequeueBatch(c, &none, &moved, &agg, &obj, 10), kBwcObjectLow); // the same
        EXPECT_EQ(moved, 0u);
    }
    winkplat::test::advance_ms(5);
    EXPECT_EQ(BwcDequeueOne(c, &p, &len, &agg, &obj), kBwcEmpty);
    Packet a, b;
    a.header.key1 = 1;
    b.header.key1 = 2;
    BwcEnqueue(c, o, &a.header, 1000, nullptr, false);
    BwcEnqueue(c, o, &b.header, 1000, nullptr, false);
    o->bucket.tokens = 1514; // not more than 1514: no packet
    EXPECT_EQ(BwcDequeueOne(c, &p, &len, &agg, &obj), kBwcObjectLow);
    winkplat::test::advance_ms(10);
    ASSERT_EQ(BwcDequeueOne(c, &p, &len, &agg, &obj), kBwcFound);
    EXPECT_EQ(p, &a.header);
    EXPECT_EQ(len, 1000u);
    LIST_ENTRY list;
    InitializeListHead(&list);
    ULONG n = 0;
    winkplat::test::advance_ms(10);
    EXPECT_EQ(BwcDequeueBatch(c, &list, &n, &agg, &obj, 10), kBwcFound);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(CONTAINING_RECORD(list.Flink, BwcPacketHeader, listEntry), &b.header);
    BwcFree(c, o);
    BwcControllerFree(c);
}

TEST_F(BwcTest, RemoveFlowPacketsKeepsTheOthersInOrder) {
    BwcController* c = BwcControllerCreate(10000000);
    BwcObject* o = BwcAllocate(c, 0, 10000000);
    Packet p[5];
    for (int i = 0; i < 5; ++i) {
        p[i].header.key1 = i % 2;
        p[i].header.key2 = 9;
        BwcEnqueue(c, o, &p[i].header, 100, nullptr, false);
    }
    LIST_ENTRY list;
    InitializeListHead(&list);
    EXPECT_EQ(BwcRemoveFlowPackets(c, o, &list, 1, 9), 2u);
    EXPECT_EQ(o->queued, 3);
    EXPECT_EQ(o->queuedBytes, 300u);
    ULONG bytes = 0;
    EXPECT_EQ(BwcQueueTotals(c, &bytes), 3u);
    EXPECT_EQ(bytes, 300u);
    InitializeListHead(&list);
    EXPECT_EQ(BwcFlushObject(c, o, &list), 3u);
    std::vector<BwcPacketHeader*> order;
    for (PLIST_ENTRY e = list.Flink; e != &list; e = e->Flink)
        order.push_back(CONTAINING_RECORD(e, BwcPacketHeader, listEntry));
    EXPECT_EQ(order, (std::vector<BwcPacketHeader*>{&p[0].header, &p[2].header, &p[4].header}));
    BwcFree(c, o);
    BwcControllerFree(c);
}

TEST_F(BwcTest, ChangeClassMovesTheObjectAndFreedObjectsStayWhileReferenced) {
    BwcController* c = BwcControllerCreate(1000000);
    BwcObject* o = BwcAllocate(c, 1, 1000000);
    EXPECT_EQ(BwcChangeClass(c, o, 4, 500000), 0u);
    EXPECT_EQ(c->classes[1].count, 0);
    EXPECT_EQ(c->classes[4].count, 1);
    EXPECT_EQ(o->byteLimit, 100000u);
    BwcReference(o); // a flow still holds it
    BwcFree(c, o);
    EXPECT_EQ(c->classes[4].count, 0);
    EXPECT_EQ(winkplat::test::pool_count("BwcM"), 2u); // the controller and the object
    EXPECT_EQ(BwcChangeClass(c, o, 2, 1), 3u);         // gone for every operation
    Packet p;
    EXPECT_FALSE(BwcEnqueue(c, o, &p.header, 10, nullptr, false));
    BwcRelease(o);
    BwcControllerFree(c);
}

// Classify paths enqueue from many processors while release threads dequeue.
TEST_F(BwcTest, ManyThreadsEnqueueAndDequeue) {
    winkplat::test::use_real_clock();
    BwcController* c = BwcControllerCreate(1250000000);
    std::vector<BwcObject*> objects;
    for (int i = 0; i < 4; ++i)
        objects.push_back(BwcAllocate(c, i, 1250000000));
    constexpr int kPerThread = 3000;
    std::vector<std::vector<Packet>> packets(6, std::vector<Packet>(kPerThread));
    std::atomic<int> queued{0}, taken{0}, producers{6};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                if (BwcEnqueue(c, objects[(t + i) % 4], &packets[t][i].header, 1500, nullptr,
                               false))
                    ++queued;
                KeLowerIrql(old);
            }
            --producers;
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (;;) {
                LIST_ENTRY list;
                InitializeListHead(&list);
                ULONG n = 0;
                LONG64 a, o;
                if (t == 0) {
                    BwcPacketHeader* p;
                    ULONG len;
                    if (BwcDequeueOne(c, &p, &len, &a, &o) == kBwcFound)
                        ++taken;
                } else {
                    BwcDequeueBatch(c, &list, &n, &a, &o, 50);
                    taken += static_cast<int>(n);
                }
                ULONG bytes;
                if (producers == 0 && BwcQueueTotals(c, &bytes) == 0)
                    return;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(taken.load(), queued.load());
    for (BwcObject* o : objects)
        BwcFree(c, o);
    BwcControllerFree(c);
}

} // namespace
