// The kernel stand-in's own rules that the driver relies on: checked IRQL and lists,
// pool counted per tag, stepped timers and DPCs, a held event clear, rundown protection,
// transactions that roll back, dynamic sessions, and a device opened from another process.
#include "fwpmk.h"
#include "fwpsk.h"
#include "winkplat_test.h"
#include "winplat_test.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Taking the in-stack queued spin lock raises the thread to DISPATCH_LEVEL, where a wait that may
// block is not allowed. The event is not set and the timeout is -10000 units of 100 ns, a relative
// 1 ms, so this wait would have to block. EXPECT_DEATH runs the block in a child process, so the
// lock left held there does not reach later tests.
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
    // The body is a lambda because the commas in the LIST_ENTRY declaration would split the
    // arguments of the EXPECT_DEATH macro.
    auto corrupt = [] {
        LIST_ENTRY head, a, b;
        InitializeListHead(&head);
        InsertTailList(&head, &a);
        InsertTailList(&head, &b);
        a.Flink = &a; // damaged link
        // Removal checks that both neighbours still point at the entry. Here b.Blink is a, but
        // a.Flink is now a instead of b, so this first removal already ends the process and the
        // next one is not reached.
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
    // The failure is set for this one tag. The refused allocation must not count: after the single
    // free below, the count has to be back at 0.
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
    // The level is stored before the count goes up, so whoever sees the new count also sees the
    // level of that run.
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
    // A negative due time is relative, and the third argument is a period in milliseconds: the
    // timer is due at 2 ms and then at 4 ms of stepped time, which the steps 1 + 1 + 2 below
    // reach.
    KeSetTimerEx(&timer, due, 2, &dpc);
    winkplat::test::advance_ms(1);
    KeFlushQueuedDpcs();
    EXPECT_EQ(g_dpc_runs, 0);
    winkplat::test::advance_ms(1);
    KeFlushQueuedDpcs();
    EXPECT_EQ(g_dpc_runs, 1);
    EXPECT_EQ(g_dpc_irql, DISPATCH_LEVEL);
    // With DPCs held, the expiry at 4 ms queues the routine without running it, until
    // run_held_dpcs() runs it and reports one.
    winkplat::test::hold_dpcs(true);
    winkplat::test::advance_ms(2);
    EXPECT_EQ(winkplat::test::held_dpcs(), 1u);
    EXPECT_EQ(winkplat::test::run_held_dpcs(), 1u);
    winkplat::test::hold_dpcs(false);
    EXPECT_EQ(g_dpc_runs, 2);
    // A periodic timer is still set after it has fired, so cancelling it returns TRUE.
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
    // The timeout is relative, counted from the clock when the wait begins. Stepping before the
    // thread waits would move its deadline past 20 ms, and the join would then hang because
    // nothing else moves the clock.
    ASSERT_TRUE(winkplat::test::wait_for_kernel_waiters(1));
    winkplat::test::advance_ms(19);
    EXPECT_EQ(result.load(), STATUS_PENDING);
    winkplat::test::advance_ms(1);
    t.join();
    EXPECT_EQ(result.load(), STATUS_TIMEOUT);
}

// A test sets an event between a thread's wake-up and its clear: the first clear after
// the hold parks before the event changes; other clears go on.
TEST(KernelStandIn, HeldClearParksOnlyTheFirstClearerUntilReleased) {
    KEVENT first, second;
    KeInitializeEvent(&first, NotificationEvent, TRUE);
    KeInitializeEvent(&second, SynchronizationEvent, TRUE);
    winkplat::test::hold_next_event_clear();
    std::thread t([&] { KeClearEvent(&first); });
    ASSERT_TRUE(
        velbox::test::eventually([&] { return winkplat::test::held_event_clear() == &first; }));
    // The result is the state before the reset. That the call returns at all shows that it was not
    // parked like the other clear.
    EXPECT_EQ(KeResetEvent(&second), 1);
    EXPECT_EQ(KeReadStateEvent(&first), 1);
    winkplat::test::release_event_clear();
    t.join();
    EXPECT_EQ(KeReadStateEvent(&first), 0);
    EXPECT_EQ(winkplat::test::held_event_clear(), nullptr);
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
    // The wait must be under way before the next acquire is tried, since it is the start of the
    // wait that makes new acquires fail. The hold taken earlier keeps the waiter blocked until its
    // release.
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
    // This add succeeds only if the abort also gave the key back. It belongs to no explicit
    // transaction, so it stands at once, and the same key is refused a second time.
    ASSERT_EQ(FwpmProviderAdd0(engine, &p, nullptr), 0);
    EXPECT_EQ(FwpmProviderAdd0(engine, &p, nullptr), STATUS_FWP_ALREADY_EXISTS);
    ASSERT_EQ(FwpmEngineClose0(engine), 0);
    EXPECT_TRUE(winkplat::test::wfp_objects("provider").empty());
}

TEST(KernelStandIn, MacFramesReachTheWireOrStackOnlyThroughAnL2Handle) {
    NET_BUFFER_LIST_POOL_PARAMETERS lp{};
    lp.fAllocateNetBuffer = TRUE;
    lp.PoolTag = PoolTag("MacT");
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(nullptr, &lp);
    ASSERT_NE(pool, nullptr);
    std::vector<UCHAR> frame(60);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<UCHAR>(i * 3);
    // The MDL describes the vector's own memory, so the frame must keep its size and outlive the
    // list built on it.
    PMDL mdl = IoAllocateMdl(frame.data(), static_cast<ULONG>(frame.size()), FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, frame.size());
    ASSERT_NE(nbl, nullptr);
    HANDLE l2 = nullptr, transport = nullptr;
    ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_L2, &l2), 0);
    ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_TRANSPORT, &transport), 0);
    // Each of the two refused calls has one mismatch: first a MAC layer with a transport handle,
    // then an L2 handle with a transport layer.
    EXPECT_EQ(FwpsInjectMacSendAsync0(transport, nullptr, 0, FWPS_LAYER_OUTBOUND_MAC_FRAME_ETHERNET,
                                      7, 0, nbl, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FwpsInjectMacSendAsync0(l2, nullptr, 0, FWPS_LAYER_OUTBOUND_TRANSPORT_V4, 7, 0, nbl,
                                      nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    winplat::test::fail_next("FwpsInjectMacReceiveAsync0", static_cast<DWORD>(STATUS_NO_MEMORY));
    EXPECT_EQ(FwpsInjectMacReceiveAsync0(l2, nullptr, 0, FWPS_LAYER_INBOUND_MAC_FRAME_ETHERNET, 7,
                                         2, nbl, nullptr, nullptr),
              STATUS_NO_MEMORY);
    winkplat::test::clear_delivered();
    // Only a lambda without captures converts to the completion's function pointer, so the counter
    // is static; it is set to 0 again for repeated runs in one process.
    static std::atomic<int> completions{0};
    completions = 0;
    auto done = [](void* ctx, NET_BUFFER_LIST* n, BOOLEAN) {
        EXPECT_EQ(n->Status, STATUS_SUCCESS);
        EXPECT_EQ(ctx, reinterpret_cast<void*>(0x51));
        ++completions;
    };
    ASSERT_EQ(FwpsInjectMacReceiveAsync0(l2, nullptr, 0, FWPS_LAYER_INBOUND_MAC_FRAME_ETHERNET, 7,
                                         2, nbl, done, reinterpret_cast<HANDLE>(0x51)),
              STATUS_SUCCESS);
    winkplat::test::drain();
    EXPECT_EQ(completions.load(), 1);
    // The injection state depends on the handle that asks: the same list is its own for l2 and
    // foreign for transport.
    EXPECT_EQ(FwpsQueryPacketInjectionState0(l2, nbl, nullptr), FWPS_PACKET_INJECTED_BY_SELF);
    EXPECT_EQ(FwpsQueryPacketInjectionState0(transport, nbl, nullptr),
              FWPS_PACKET_INJECTED_BY_OTHER);
    const auto got = winkplat::test::delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].mac_layer);
    EXPECT_FALSE(got[0].to_wire);
    EXPECT_EQ(got[0].interface_index, 7u);
    EXPECT_EQ(got[0].ndis_port, 2u);
    EXPECT_EQ(std::vector<UCHAR>(got[0].bytes.begin(), got[0].bytes.end()), frame);
    winkplat::test::clear_delivered();
    // The list goes first because it refers to the MDL and belongs to the pool; the pool goes
    // last.
    NdisFreeNetBufferList(nbl);
    IoFreeMdl(mdl);
    FwpsInjectionHandleDestroy0(l2);
    FwpsInjectionHandleDestroy0(transport);
    NdisFreeNetBufferListPool(pool);
}

} // namespace
