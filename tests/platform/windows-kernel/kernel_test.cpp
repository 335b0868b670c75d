// The kernel stand-in's own rules that the driver relies on: checked IRQL and lists,
// pool counted per tag, stepped timers and DPCs, rundown protection, transactions
// that roll back, dynamic sessions, and a device opened from another process.
#include "fwpmk.h"
#include "winkplat_test.h"
#include "winplat_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(KernelStandIn, WaitAtDispatchLevelStopsTheSystem) {
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KLOCK_QUEUE_HANDLE h;
            KeAcquireInStackQueuedSpinLock(&lock, &h);
            KEVENT e;
            KeInitializeEvent(&e, NotificationEvent, FALSE);
            LARGE_INTEGER t;
            t.QuadPart = -10000;
            KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
        },
        "wait at raised IRQL");
}

TEST(KernelStandIn, CorruptListLinksFastFail) {
    auto corrupt = [] {
        LIST_ENTRY head, a, b;
        InitializeListHead(&head);
        InsertTailList(&head, &a);
        InsertTailList(&head, &b);
        a.Flink = &a; // damaged link
        RemoveEntryList(&b);
        RemoveEntryList(&a);
    };
    EXPECT_DEATH(corrupt(), "fast fail");
}

TEST(KernelStandIn, PoolIsCountedPerTagAndFreedWithItsTag) {
    void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 40, PoolTag("Test"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(p)[39], 0);
    EXPECT_EQ(winkplat::test::pool_count("Test"), 1u);
    winplat::test::fail_next("ExAllocatePool2:Test", static_cast<DWORD>(STATUS_NO_MEMORY));
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, PoolTag("Test")), nullptr);
    ExFreePoolWithTag(p, PoolTag("Test"));
    EXPECT_EQ(winkplat::test::pool_count("Test"), 0u);
    EXPECT_DEATH(
        {
            void* q = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, PoolTag("AAAA"));
            ExFreePoolWithTag(q, PoolTag("BBBB"));
        },
        "another tag");
}

std::atomic<int> g_dpc_runs{0};
std::atomic<int> g_dpc_irql{-1};
VOID count_dpc(PKDPC, PVOID, PVOID, PVOID) {
    g_dpc_irql = KeGetCurrentIrql();
    ++g_dpc_runs;
}

TEST(KernelStandIn, SteppedTimersQueueTheirDpcsOnlyWhenDue) {
    winkplat::test::use_stepped_clock();
    KDPC dpc;
    KeInitializeDpc(&dpc, count_dpc, nullptr);
    KTIMER timer;
    KeInitializeTimer(&timer);
    g_dpc_runs = 0;
    LARGE_INTEGER due;
    due.QuadPart = -2 * 10000; // 2 ms
    KeSetTimerEx(&timer, due, 2, &dpc);
    winkplat::test::advance_ms(1);
    KeFlushQueuedDpcs();
    EXPECT_EQ(g_dpc_runs, 0);
    winkplat::test::advance_ms(1);
    KeFlushQueuedDpcs();
    EXPECT_EQ(g_dpc_runs, 1);
    EXPECT_EQ(g_dpc_irql, DISPATCH_LEVEL);
    winkplat::test::hold_dpcs(true);
    winkplat::test::advance_ms(2);
    EXPECT_EQ(winkplat::test::held_dpcs(), 1u);
    EXPECT_EQ(winkplat::test::run_held_dpcs(), 1u);
    winkplat::test::hold_dpcs(false);
    EXPECT_EQ(g_dpc_runs, 2);
    EXPECT_TRUE(KeCancelTimer(&timer));
}

TEST(KernelStandIn, TimedWaitEndsWhenTheSteppedClockPassesItsDeadline) {
    winkplat::test::use_stepped_clock();
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread t([&] {
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, FALSE);
        LARGE_INTEGER timeout;
        timeout.QuadPart = -20 * 10000;
        result = KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout);
    });
    ASSERT_TRUE(winkplat::test::wait_for_kernel_waiters(1));
    winkplat::test::advance_ms(19);
    EXPECT_EQ(result.load(), STATUS_PENDING);
    winkplat::test::advance_ms(1);
    t.join();
    EXPECT_EQ(result.load(), STATUS_TIMEOUT);
}

TEST(KernelStandIn, RundownWaitsForEveryHolder) {
    EX_RUNDOWN_REF r;
    ExInitializeRundownProtection(&r);
    ASSERT_TRUE(ExAcquireRundownProtection(&r));
    std::atomic<bool> done{false};
    std::thread t([&] {
        ExWaitForRundownProtectionRelease(&r);
        done = true;
    });
    ASSERT_TRUE(winkplat::test::wait_for_kernel_waiters(1));
    EXPECT_FALSE(ExAcquireRundownProtection(&r));
    EXPECT_FALSE(done);
    ExReleaseRundownProtection(&r);
    t.join();
    EXPECT_TRUE(done);
}

TEST(KernelStandIn, AbortedTransactionsAndClosedDynamicSessionsLeaveNothing) {
    static const GUID provider = {0x1234, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    FWPM_SESSION0 session{};
    session.flags = FWPM_SESSION_FLAG_DYNAMIC;
    HANDLE engine = nullptr;
    ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine), 0);
    FWPM_PROVIDER0 p{};
    p.providerKey = provider;
    ASSERT_EQ(FwpmTransactionBegin0(engine, 0), 0);
    ASSERT_EQ(FwpmProviderAdd0(engine, &p, nullptr), 0);
    EXPECT_EQ(winkplat::test::wfp_objects("provider").size(), 1u);
    ASSERT_EQ(FwpmTransactionAbort0(engine), 0);
    EXPECT_TRUE(winkplat::test::wfp_objects("provider").empty());
    ASSERT_EQ(FwpmProviderAdd0(engine, &p, nullptr), 0);
    EXPECT_EQ(FwpmProviderAdd0(engine, &p, nullptr), STATUS_FWP_ALREADY_EXISTS);
    ASSERT_EQ(FwpmEngineClose0(engine), 0);
    EXPECT_TRUE(winkplat::test::wfp_objects("provider").empty());
}

} // namespace
