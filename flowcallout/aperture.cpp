// Per-device aperture shaping: 16 apertures, each with a send and a receive controller,
// 2054 application slots, and two release threads that take packets out as tokens
// allow and inject them back.
#include "flowcallout/packet.h"

volatile LONG ShaperRunning = 0;

namespace {

constexpr ULONG kDefaultRate = 187500000;
constexpr ULONG kRegisteredRate = 1250000000;
constexpr LONG kSlots = 2054;

struct AppSlot {
    BwcObject* send;
    BwcObject* receive;
    LONG inUse;
    LONG sendUsers, receiveUsers;
    LONG flowCount;
    ULONG sendRate, receiveRate;
    UCHAR sendPct, receivePct, cls, dscp;
};

struct ApertureEntry {
    volatile LONG state; // 0 none, 1 registered, 2 shaping
    volatile LONG slotsInUse;
    volatile LONG rxQueued, txQueued;
    volatile LONG hasSlot; // the shaping slot in region 1 serves it (read through SharedAccess)
    KEVENT txEvent, rxEvent;
    PETHREAD txThread, rxThread;
    LONG index;
    ULONG sendRate, receiveRate;
    BwcController* tx;
    BwcController* rx;
    volatile LONG stopThreads;
    ULONG txShortPasses, txEmptyPasses; // the send thread's passes in a row without a packet
    bool txLastFailed;                  // the send thread's last round ended on a failure
    LONG64 classUndelivered[2][6];
    AppSlot slots[kSlots];
};

ApertureEntry gApertures[16];
KSPIN_LOCK gApertureLock, gSlotLock, gShaperCounterLock;
bool gLocksReady = false;
// The peer's configuration requests run in parallel; they change the apertures one at a
// time (a passive-level lock: starting and stopping threads waits).
KEVENT gConfigLock;

struct DirectionState {
    volatile LONG pending;
    KDPC releaseDpc, timerDpc;
    KTIMER timer;
    volatile LONG timerMs;
} gTx, gRx;

bool TxDpcMode() {
    return gEnableDPC == 1 || gEnableDPC == 3;
}
bool RxDpcMode() {
    return gEnableDPC == 2 || gEnableDPC == 3;
}

void ResetSlot(AppSlot& s, LONG index) {
    memset(&s, 0, sizeof s);
    s.sendRate = s.receiveRate = kDefaultRate;
    s.sendPct = s.receivePct = 100;
    if (index < 2048)
        return;
    static const UCHAR cls[6] = {0, 3, 1, 2, 4, 5};
    static const int priority[6] = {-1, -1, 1, 2, 4, 5}; // DSCP of priority n: DSCP_P(n+1)
    s.cls = cls[index - 2048];
    s.dscp = priority[index - 2048] < 0 ? 0 : gDscp[priority[index - 2048]];
}

// Reads one byte of the aperture's shaping slot (a peer-written value, read once).
bool ReadSlot(LONG aperture, UCHAR* out) {
    SharedAccess shared;
    if (!shared || !ReadAcquire(&gApertures[aperture].hasSlot))
        return false;
    memcpy(out, shared.r1() + cfe::kR1ShapingSlots + cfe::kShapingSlotSize * aperture,
           cfe::kShapingSlotSize);
    return true;
}

void WriteSlotState(LONG aperture, USHORT state) {
    SharedAccess shared;
    if (shared)
        memcpy(shared.r1() + cfe::kR1ShapingSlots + cfe::kShapingSlotSize * aperture, &state, 2);
}

void FreeList(PLIST_ENTRY list) {
    while (!IsListEmpty(list)) {
        auto* p = CONTAINING_RECORD(RemoveHeadList(list), CfePacket, hdr.listEntry);
        FreeCfePacket(p);
    }
}

ULONG FlushSide(ApertureEntry& a, BwcObject* o, BwcController* c, bool send, ULONG key1 = ~0u,
                ULONG key2 = ~0u) {
    if (!o || !c)
        return 0;
    LIST_ENTRY list;
    InitializeListHead(&list);
    const ULONG n = BwcRemoveFlowPackets(c, o, &list, key1, key2);
    InterlockedAdd(send ? &a.txQueued : &a.rxQueued, -static_cast<LONG>(n));
    FreeList(&list);
    return n;
}

void DropQueues(LONG index, bool free) {
    ApertureEntry& a = gApertures[index];
    InStackLock sg(&gSlotLock); // the classify path takes slot objects under it
    for (LONG s = 0; s < kSlots; ++s) {
        AppSlot& slot = a.slots[s];
        FlushSide(a, slot.receive, a.rx, false);
        FlushSide(a, slot.send, a.tx, true);
        if (free) {
            if (slot.send)
                BwcFree(a.tx, slot.send);
            if (slot.receive)
                BwcFree(a.rx, slot.receive);
            slot.send = slot.receive = nullptr;
            slot.inUse = 0;
            slot.sendUsers = slot.receiveUsers = slot.flowCount = 0;
        }
    }
    if (free) {
        if (a.tx)
            BwcControllerFree(a.tx);
        if (a.rx)
            BwcControllerFree(a.rx);
        a.tx = a.rx = nullptr;
        InterlockedExchange(&a.state, 0);
        a.slotsInUse = 0;
    }
}

NTSTATUS CreateSlotObjects(ApertureEntry& a, AppSlot& s) {
    const ULONG send = s.sendPct == 100 ? a.sendRate : BwcPercentOf(a.sendRate, s.sendPct);
    const ULONG receive =
        s.receivePct == 100 ? a.receiveRate : BwcPercentOf(a.receiveRate, s.receivePct);
    if (!s.send)
        s.send = BwcAllocate(a.tx, s.cls, send);
    if (!s.receive)
        s.receive = BwcAllocate(a.rx, s.cls, receive);
    if (!s.send || !s.receive) {
        if (s.send)
            BwcFree(a.tx, s.send);
        if (s.receive)
            BwcFree(a.rx, s.receive);
        s.send = s.receive = nullptr;
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateDefaultSlotObjects(ApertureEntry& a) {
    if (!PeerAttached())
        return STATUS_INVALID_DEVICE_STATE;
    InStackLock g(&gSlotLock);
    for (LONG s = 2048; s < kSlots; ++s) {
        AppSlot& slot = a.slots[s];
        if (slot.send && slot.receive)
            continue;
        NTSTATUS st = CreateSlotObjects(a, slot);
        if (!NT_SUCCESS(st))
            return st;
        slot.inUse = 1;
        InterlockedIncrement(&a.slotsInUse);
    }
    return STATUS_SUCCESS;
}

ULONG ReleaseAppSlotSide(ApertureEntry& a, AppSlot& s, ULONG direction) {
    if (ReadAcquire(&a.slotsInUse) > 0)
        InterlockedDecrement(&a.slotsInUse);
    if (s.flowCount > 0)
        --s.flowCount;
    ULONG freed = 0;
    if (direction == 0 || direction == 2) {
        freed += FlushSide(a, s.send, a.tx, true);
        if (s.send)
            BwcFree(a.tx, s.send);
        s.send = nullptr;
    }
    if (direction == 1 || direction == 2) {
        freed += FlushSide(a, s.receive, a.rx, false);
        if (s.receive)
            BwcFree(a.rx, s.receive);
        s.receive = nullptr;
    }
    return freed;
}

// --- Release paths
void WakeRelease(DirectionState& d, ApertureEntry& a, bool send) {
    if (!ReadAcquire(&DriverActive) || !ReadAcquire(&ShaperRunning))
        return;
    const LONG was = InterlockedExchange(&d.pending, 1);
    if ((send ? TxDpcMode() : RxDpcMode()) && !was)
        KeInsertQueueDpc(&d.releaseDpc, &a, nullptr);
    // The release threads wait on their events: in the DPC modes too, or a thread that
    // sleeps without a timeout would never run again.
    KeSetEvent(send ? &a.txEvent : &a.rxEvent, send ? 2 : 8, FALSE);
}

VOID ReleaseDpc(PKDPC, PVOID context, PVOID arg1, PVOID) {
    auto* d = static_cast<DirectionState*>(context);
    InterlockedExchange(&d->pending, 1);
    if (auto* a = static_cast<ApertureEntry*>(arg1))
        KeSetEvent(d == &gTx ? &a->txEvent : &a->rxEvent, 0, FALSE);
}

VOID TimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* d = static_cast<DirectionState*>(context);
    if (!ReadAcquire(&DriverActive))
        return;
    if (d == &gRx && !RxDpcMode())
        return;
    InterlockedExchange(&d->pending, 1);
    for (auto& a : gApertures)
        if (ReadAcquire(&a.state) == 2)
            KeSetEvent(d == &gTx ? &a.txEvent : &a.rxEvent, 0, FALSE);
}

void ReleaseOne(ApertureEntry& a, CfePacket* p, bool send) {
    InterlockedDecrement(send ? &a.txQueued : &a.rxQueued);
    if (const USHORT kind = RecordKind(&p->hdr); kind != kRecordTransport) {
        if (kind == kRecordMac)
            InjectMacPacket(reinterpret_cast<CfeMacPacket*>(p));
        else
            FreeCfePacket(p);
        return;
    }
    if (!p->clone) {
        if (!(p->flags & kPktUncounted)) {
            if (send)
                CountAppBytes(p->appSlot, p->packetLength, p->flowHash, p->trafficClass, a.index,
                              p->deviceId);
            else
                CountPacketBytes(p->flowHash, p->packetLength, p->trafficClass, 0, a.index,
                                 p->deviceId);
        }
        FreeCfePacket(p);
        return;
    }
    if (send) {
        InjectTransportSend(p, QueuedSendComplete);
        return;
    }
    NTSTATUS s = FwpsInjectTransportReceiveAsync0(
        gInjectTransport, nullptr, nullptr, 0, p->family, p->compartment, p->interfaceIndex,
        p->subInterfaceIndex, p->clone, QueuedReceiveComplete, p);
    if (!NT_SUCCESS(s)) {
        CountUndeliveredBytes(p->flowHash, p->packetLength, p->trafficClass, 0, a.index,
                              p->deviceId);
        FreeCfePacket(p);
    }
}

// A release pass that found every queue empty (written every tenth such pass).
void NoPacketsTrace(const char* event, const char* total_name, const ApertureEntry& a, ULONG result,
                    LONG64 aggregate, LONG64 tokens, ULONG loops, LONG queued, ULONG no_data,
                    ULONG total) {
    if (!(gEtwTraceEnable & 0x10))
        return;
    EtwWriteTrace(event, {FNum(EtwField::I32, "ApIDX", static_cast<ULONG>(a.index)),
                          FNum(EtwField::I32, "RC", result),
                          FNum(EtwField::U64, "GlTokens", static_cast<ULONG64>(aggregate)),
                          FNum(EtwField::U64, "Tokens", static_cast<ULONG64>(tokens)),
                          FNum(EtwField::I32, "LoopCnt", loops),
                          FNum(EtwField::U32, "NumQed", static_cast<ULONG>(queued)),
                          FNum(EtwField::U32, "NoDataCnt", no_data),
                          FNum(EtwField::U32, total_name, total)});
}

// Receive pass: batches of at most RxBatchLimit packets.
ULONG RxPass(ApertureEntry& a, ULONG* released, bool* more) {
    *released = 0;
    *more = false;
    if (!ReadAcquire(&DriverActive) || !ReadAcquire(&ShaperRunning) || !a.rx)
        return 0;
    ULONG loops = 0, empty_passes = 0, result = 0;
    for (;;) {
        ++loops;
        LIST_ENTRY list;
        InitializeListHead(&list);
        ULONG n = 0;
        LONG64 agg = 0, obj = 0;
        result = BwcDequeueBatch(a.rx, &list, &n, &agg, &obj, gRxBatchLimit ? gRxBatchLimit : 1);
        while (!IsListEmpty(&list))
            ReleaseOne(a, CONTAINING_RECORD(RemoveHeadList(&list), CfePacket, hdr.listEntry),
                       false);
        *released += n;
        if (*released > gRxThreshold) {
            if (gEtwTraceEnable & 8)
                EtwWriteTrace("RX Threshold Hit",
                              {FNum(EtwField::I32, "Aperture ID", static_cast<ULONG>(a.index)),
                               FNum(EtwField::U32, "NumPackets", *released),
                               FNum(EtwField::I32, "NumQueued",
                                    static_cast<ULONG>(ReadNoFence(&a.rxQueued)))});
            return 7;
        }
        if (result == kBwcFound)
            continue;
        ++empty_passes;
        if (result == kBwcAggregateLow || result == kBwcObjectLow) {
            if ((gEtwTraceEnable & 0x10) && (empty_passes == 1 || empty_passes % 5 == 0))
                EtwWriteTrace(
                    "Inbound",
                    {FNum(EtwField::I32, "BWC_Error-RC", result),
                     FNum(EtwField::I32, "ApID", static_cast<ULONG>(a.index)),
                     FNum(EtwField::I32, "LoopCnt", loops),
                     FNum(EtwField::U32, "NumPackets", *released),
                     FNum(EtwField::U32, "Consec NoData", empty_passes),
                     FNum(EtwField::I64, "GlTokens", static_cast<ULONG64>(agg)),
                     FNum(EtwField::I64, "ClTokens", static_cast<ULONG64>(obj)),
                     FNum(EtwField::I32, "NumQed", static_cast<ULONG>(ReadNoFence(&a.rxQueued)))});
            *more = true;
            break;
        }
        if (empty_passes % 10 == 0)
            NoPacketsTrace("Inbound No Packets", "TotPackets", a, result, agg, obj, loops,
                           ReadNoFence(&a.rxQueued), empty_passes, *released);
        ULONG bytes;
        if (BwcQueueTotals(a.rx, &bytes) == 0 || empty_passes >= 10)
            break;
    }
    InterlockedExchange(&gRx.pending, 0);
    if (*more && ReadAcquire(&ShaperRunning) && RxDpcMode()) {
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(gRxDpcTimeout ? gRxDpcTimeout : 1) * 10000;
        KeSetTimer(&gRx.timer, due, &gRx.timerDpc);
    }
    return result;
}

ULONG TxRound(ApertureEntry& a, ULONG* released, bool* more);

ULONG TxPass(ApertureEntry& a, ULONG* released, bool* more) {
    *released = 0;
    *more = false;
    if (!ReadAcquire(&DriverActive) || !ReadAcquire(&ShaperRunning) || !a.tx ||
        ReadAcquire(&a.state) != 2)
        return 0;
    // After a failed round the controller is left alone for one round.
    if (a.txLastFailed) {
        a.txLastFailed = false;
        return 1;
    }
    const ULONG r = TxRound(a, released, more);
    a.txLastFailed = r != 0 && r != 7;
    return r;
}

ULONG TxRound(ApertureEntry& a, ULONG* released, bool* more) {
    ULONG result = 0;
    for (;;) {
        BwcPacketHeader* h = nullptr;
        ULONG len = 0;
        LONG64 agg = 0, obj = 0;
        result = BwcDequeueOne(a.tx, &h, &len, &agg, &obj);
        if (result != kBwcFound) {
            if (result == kBwcAggregateLow || result == kBwcObjectLow) {
                *more = true;
                a.txEmptyPasses = 0;
                ++a.txShortPasses;
                if ((gEtwTraceEnable & 0x10) && (a.txShortPasses == 1 || a.txShortPasses % 5 == 0))
                    EtwWriteTrace("Outbound",
                                  {FNum(EtwField::I32, "BWC_Error-RC", result),
                                   FNum(EtwField::I32, "ApID", static_cast<ULONG>(a.index)),
                                   FNum(EtwField::I32, "LoopCnt", *released + 1),
                                   FNum(EtwField::U32, "NumPackets", *released),
                                   FNum(EtwField::U32, "ConsecNoData", a.txShortPasses),
                                   FNum(EtwField::I64, "GlTokens", static_cast<ULONG64>(agg)),
                                   FNum(EtwField::I64, "ClTokens", static_cast<ULONG64>(obj)),
                                   FNum(EtwField::I32, "NumQed",
                                        static_cast<ULONG>(ReadNoFence(&a.txQueued)))});
            } else if (*released == 0) {
                a.txShortPasses = 0;
                if (++a.txEmptyPasses % 10 == 0)
                    NoPacketsTrace("Outbound No Packets", "TotPakcets", a, result, agg, obj,
                                   *released + 1, ReadNoFence(&a.txQueued), a.txEmptyPasses,
                                   *released);
            }
            break;
        }
        a.txShortPasses = a.txEmptyPasses = 0;
        ReleaseOne(a, reinterpret_cast<CfePacket*>(h), true);
        if (++*released > gTxThreshold) {
            if (gEtwTraceEnable & 8)
                EtwWriteTrace("TX Threshold Hit",
                              {FNum(EtwField::I32, "Aperture ID", static_cast<ULONG>(a.index)),
                               FNum(EtwField::U32, "NumPackets", *released),
                               FNum(EtwField::I32, "NumQueued",
                                    static_cast<ULONG>(ReadNoFence(&a.txQueued)))});
            return 7;
        }
    }
    InterlockedExchange(&gTx.pending, 0);
    if (*more && ReadAcquire(&ShaperRunning) && TxDpcMode()) {
        LARGE_INTEGER due;
        due.QuadPart = -10000;
        KeSetTimer(&gTx.timer, due, &gTx.timerDpc);
    }
    return result == kBwcEmpty ? 0 : result;
}

void WaitMs(PKEVENT e, LONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    KeWaitForSingleObject(e, Executive, KernelMode, FALSE, ms < 0 ? nullptr : &t);
}

VOID RxThread(PVOID context) {
    auto& a = *static_cast<ApertureEntry*>(context);
    LONG wait = -1, idle = 0, hits = 0;
    for (;;) {
        WaitMs(&a.rxEvent, wait);
        // Cleared before the stop check: a stop set after the clear keeps the event set
        // for the next wait. Cleared after the check, the wake-up of a stop between the
        // two is lost and the thread sleeps on while the stop waits for it.
        KeClearEvent(&a.rxEvent);
        if (ReadAcquire(&a.stopThreads) || !ReadAcquire(&DriverActive) ||
            !ReadAcquire(&ShaperRunning))
            break;
        ULONG released;
        bool more;
        const ULONG r = RxPass(a, &released, &more);
        hits = r >= 6 ? hits + 1 : 0;
        ULONG bytes;
        if ((r == 0 || r == 4) && a.rx && BwcQueueTotals(a.rx, &bytes)) {
            wait = 0;
        } else if (r == 0) {
            wait = released ? 2 : 100;
            idle = released ? 0 : idle + 1;
        } else if (r == 4) {
            // All queues were empty: an idle round unless the pass left packets queued.
            if (more) {
                wait = 4;
            } else {
                wait = 100;
                ++idle;
            }
        } else if (r <= 3) {
            wait = 4;
            idle = released ? 0 : idle + 1;
        } else if (r == 5) {
            wait = 4;
        } else {
            wait = hits > 3 ? 2 : 0;
        }
        if (idle > 10)
            wait = -1;
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID TxThread(PVOID context) {
    auto& a = *static_cast<ApertureEntry*>(context);
    LONG wait = -1, idle = 0;
    for (;;) {
        WaitMs(&a.txEvent, wait);
        KeClearEvent(&a.txEvent); // before the stop check, as in the receive thread
        if (ReadAcquire(&a.stopThreads) || !ReadAcquire(&DriverActive) ||
            !ReadAcquire(&ShaperRunning))
            break;
        ULONG released;
        bool more;
        const ULONG r = TxPass(a, &released, &more);
        ULONG bytes;
        if (r != 0) {
            wait = 4;
        } else if (a.tx && BwcQueueTotals(a.tx, &bytes)) {
            wait = 0;
        } else {
            wait = released ? 4 : 50;
            idle = released ? 0 : idle + 1;
        }
        if (idle > 10)
            wait = -1;
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS StartThread(PKSTART_ROUTINE routine, ApertureEntry& a, PETHREAD* out) {
    if (*out)
        return STATUS_SUCCESS;
    HANDLE h = nullptr;
    NTSTATUS s =
        PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, &a);
    if (!NT_SUCCESS(s))
        return s;
    PVOID obj = nullptr;
    s = ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &obj, nullptr);
    if (NT_SUCCESS(s)) {
        *out = static_cast<PETHREAD>(obj);
        KeSetPriorityThread(*out, 16);
    }
    ZwClose(h);
    return s;
}

void StopThreads(ApertureEntry& a) {
    InterlockedExchange(&a.stopThreads, 1);
    for (PETHREAD* t : {&a.txThread, &a.rxThread}) {
        if (!*t)
            continue;
        KeSetEvent(t == &a.txThread ? &a.txEvent : &a.rxEvent, 0, FALSE);
        KeWaitForSingleObject(*t, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(*t);
        *t = nullptr;
    }
    InterlockedExchange(&a.stopThreads, 0);
}

void ReapplyCeilings(ApertureEntry& a, const UCHAR* slot) {
    for (LONG k = 0; k < 6; ++k) {
        const UCHAR sp = slot[40 + 4 * k], rp = slot[41 + 4 * k];
        if (sp != 100)
            BwcSetClassCeiling(a.tx, k, BwcPercentOf(a.sendRate, sp));
        if (rp != 100)
            BwcSetClassCeiling(a.rx, k, BwcPercentOf(a.receiveRate, rp));
    }
}

} // namespace

void ResetApertureTable() {
    if (!gLocksReady) {
        KeInitializeEvent(&gConfigLock, SynchronizationEvent, TRUE);
        KeInitializeSpinLock(&gApertureLock);
        KeInitializeSpinLock(&gSlotLock);
        KeInitializeSpinLock(&gShaperCounterLock);
        gLocksReady = true;
    }
    // The DSCP values go back to what the registry gave at start: a reset after a stop
    // request must not lose the administrator's settings.
    ResetDscpFromRegistry();
    for (LONG i = 0; i < 16; ++i) {
        ApertureEntry& a = gApertures[i];
        a.state = 0;
        a.hasSlot = 0;
        a.tx = a.rx = nullptr;
        a.sendRate = a.receiveRate = kDefaultRate;
        a.index = i;
        a.rxQueued = 0;
        a.txQueued = 0;
        a.slotsInUse = 0;
        memset(a.classUndelivered, 0, sizeof a.classUndelivered);
        a.txShortPasses = a.txEmptyPasses = 0;
        a.txLastFailed = false;
        for (LONG s = 0; s < kSlots; ++s)
            ResetSlot(a.slots[s], s);
    }
}

NTSTATUS BwcInitDpcs() {
    if (!PeerAttached())
        return STATUS_INVALID_DEVICE_STATE;
    PassiveLock config(&gConfigLock);
    NTSTATUS status = STATUS_SUCCESS;
    for (LONG i = 0; i < 16; ++i) {
        ApertureEntry& a = gApertures[i];
        a.index = i;
        KeInitializeEvent(&a.txEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&a.rxEvent, NotificationEvent, FALSE);
        InterlockedExchange(&a.hasSlot, 1);
        if (!a.tx)
            a.tx = BwcControllerCreate(kRegisteredRate);
        if (!a.rx)
            a.rx = BwcControllerCreate(kRegisteredRate);
        if (!a.tx || !a.rx)
            status = STATUS_NO_MEMORY;
        else if (a.state == 0)
            InterlockedExchange(&a.state, 1);
    }
    KeInitializeDpc(&gTx.releaseDpc, ReleaseDpc, &gTx);
    KeInitializeDpc(&gRx.releaseDpc, ReleaseDpc, &gRx);
    KeInitializeDpc(&gTx.timerDpc, TimerDpc, &gTx);
    KeInitializeDpc(&gRx.timerDpc, TimerDpc, &gRx);
    KeInitializeTimer(&gTx.timer);
    KeInitializeTimer(&gRx.timer);
    InterlockedExchange(&ShaperRunning, 1);
    return status;
}

void CancelShaperTimers() {
    if (!gLocksReady)
        return;
    KeCancelTimer(&gTx.timer);
    KeCancelTimer(&gRx.timer);
}

void ShaperShutdown() {
    PassiveLock config(&gConfigLock);
    InterlockedExchange(&ShaperRunning, 0);
    for (LONG i = 0; i < 16; ++i) {
        ApertureEntry& a = gApertures[i];
        const LONG had = InterlockedExchange(&a.hasSlot, 0);
        StopThreads(a);
        if (had)
            WriteSlotState(i, 1);
        DropQueues(i, true);
    }
    KeFlushQueuedDpcs();
}

void DropAllApertureQueues(bool free) {
    PassiveLock config(&gConfigLock);
    for (LONG i = 0; i < 16; ++i)
        DropQueues(i, free);
}

NTSTATUS SetApertureMode(ULONG index, ULONG mode, ULONG send, ULONG receive) {
    if (index > 15)
        return STATUS_INVALID_DEVICE_REQUEST;
    KeSpeculationBarrier();
    PassiveLock config(&gConfigLock);
    ApertureEntry& a = gApertures[index];
    UCHAR slot[cfe::kShapingSlotSize];
    if (!ReadSlot(index, slot))
        return STATUS_INVALID_DEVICE_STATE;
    switch (mode) {
    case 1: {
        if (ReadAcquire(&a.state) < 1)
            return STATUS_INVALID_DEVICE_STATE;
        const bool changed = a.sendRate != send || a.receiveRate != receive;
        a.sendRate = send;
        a.receiveRate = receive;
        if (!a.tx && !(a.tx = BwcControllerCreate(send)))
            return STATUS_NO_MEMORY;
        if (!a.rx && !(a.rx = BwcControllerCreate(receive))) {
            BwcControllerFree(a.tx);
            a.tx = nullptr;
            return STATUS_NO_MEMORY;
        }
        if (changed || ReadAcquire(&a.state) != 2) {
            BwcControllerSetRate(a.tx, send);
            BwcControllerSetRate(a.rx, receive);
        }
        StartThread(RxThread, a, &a.rxThread);
        StartThread(TxThread, a, &a.txThread);
        InterlockedExchange(&a.state, 2);
        return CreateDefaultSlotObjects(a);
    }
    case 3: {
        if (ReadAcquire(&a.state) != 2)
            return STATUS_INVALID_DEVICE_STATE;
        const bool changed = a.sendRate != send || a.receiveRate != receive;
        a.sendRate = send;
        a.receiveRate = receive;
        if (changed) {
            BwcControllerSetRate(a.tx, send);
            BwcControllerSetRate(a.rx, receive);
            ReapplyCeilings(a, slot);
        }
        return STATUS_SUCCESS;
    }
    case 2: {
        const LONG previous = InterlockedExchange(&a.state, 1);
        USHORT slot_state;
        memcpy(&slot_state, slot, 2);
        if (previous == 2 && slot_state == 2) {
            a.sendRate = a.receiveRate = kDefaultRate;
            if (a.tx)
                BwcControllerSetRate(a.tx, kDefaultRate);
            if (a.rx)
                BwcControllerSetRate(a.rx, kDefaultRate);
            DropQueues(index, false);
            return STATUS_SUCCESS;
        }
        return STATUS_INVALID_DEVICE_STATE;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS SetAppShaping(ULONG slot, ULONG op, ULONG cls, ULONG sendPct, ULONG receivePct) {
    if (!PeerAttached() || !GetSharedMemory())
        return STATUS_INVALID_DEVICE_STATE;
    if (slot > 2048 || cls < 1 || cls > 6)
        return STATUS_INVALID_DEVICE_REQUEST;
    KeSpeculationBarrier();
    PassiveLock config(&gConfigLock);
    for (LONG i = 0; i < 16; ++i) {
        ApertureEntry& a = gApertures[i];
        if (!ReadAcquire(&a.hasSlot))
            continue;
        AppSlot& s = a.slots[slot];
        InStackLock sg(&gSlotLock);
        if (op == 1 || op == 2) {
            if (sendPct > 100 || receivePct > 100)
                return STATUS_INVALID_DEVICE_REQUEST;
            s.cls = static_cast<UCHAR>(cls - 1);
            s.sendPct = static_cast<UCHAR>(sendPct);
            s.receivePct = static_cast<UCHAR>(receivePct);
            s.sendRate = sendPct == 100 ? a.sendRate : BwcPercentOf(a.sendRate, sendPct);
            s.receiveRate =
                receivePct == 100 ? a.receiveRate : BwcPercentOf(a.receiveRate, receivePct);
            if (op == 2) {
                if (s.send)
                    BwcChangeClass(a.tx, s.send, s.cls, s.sendRate);
                if (s.receive)
                    BwcChangeClass(a.rx, s.receive, s.cls, s.receiveRate);
            } else if (a.tx && a.rx && !s.inUse) {
                s.inUse = 1;
                InterlockedIncrement(&a.slotsInUse);
                ++s.flowCount;
            }
        } else if (op == 3) {
            s.inUse = 0;
            ReleaseAppSlotSide(a, s, 2);
        } else {
            return STATUS_INVALID_PARAMETER;
        }
        if (!GetSharedMemory())
            return STATUS_INVALID_DEVICE_STATE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SetClassCeilings(ULONG index, ULONG cls, ULONG sendPct, ULONG receivePct) {
    if (index > 15 || cls < 1 || cls > 6 || sendPct > 100 || receivePct > 100)
        return STATUS_INVALID_DEVICE_REQUEST;
    KeSpeculationBarrier();
    PassiveLock config(&gConfigLock);
    ApertureEntry& a = gApertures[index];
    UCHAR slot[cfe::kShapingSlotSize];
    if (!ReadSlot(index, slot))
        return STATUS_SUCCESS;
    if (ReadAcquire(&a.state) != 2)
        return STATUS_INVALID_DEVICE_STATE;
    BwcSetClassCeiling(a.tx, cls - 1, BwcPercentOf(a.sendRate, sendPct));
    BwcSetClassCeiling(a.rx, cls - 1, BwcPercentOf(a.receiveRate, receivePct));
    SharedAccess shared;
    if (shared) {
        UCHAR* s = shared.r1() + cfe::kR1ShapingSlots + cfe::kShapingSlotSize * index;
        s[40 + 4 * (cls - 1)] = static_cast<UCHAR>(sendPct);
        s[41 + 4 * (cls - 1)] = static_cast<UCHAR>(receivePct);
    }
    return STATUS_SUCCESS;
}

void QueryQueueTotals(ULONG* rx, ULONG* tx, ULONG* rxb, ULONG* txb) {
    *rx = *tx = *rxb = *txb = 0;
    for (auto& a : gApertures) {
        if (ReadAcquire(&a.state) != 2)
            continue;
        ULONG bytes = 0;
        if (a.rx) {
            *rx += BwcQueueTotals(a.rx, &bytes);
            *rxb += bytes;
        }
        if (a.tx) {
            *tx += BwcQueueTotals(a.tx, &bytes);
            *txb += bytes;
        }
    }
}

bool IsApertureShaping(LONG aperture, ULONG direction) {
    if (aperture < 0 || aperture > 15)
        return false;
    const ApertureEntry& a = gApertures[aperture];
    return ReadAcquire(&a.state) == 2 && (direction == 0 ? a.tx : a.rx) != nullptr;
}

bool AnyApertureAttached() {
    for (auto& a : gApertures)
        if (ReadAcquire(&a.hasSlot))
            return true;
    return false;
}

LONG PortClassify(CfeFlowContext* flow, ULONG flowIndex, LONG aperture, ULONG direction) {
    // The peer's classification of the flow, in region 4: read once, checked.
    UCHAR record[cfe::kFlowStatsSize] = {};
    {
        SharedAccess shared;
        UCHAR* r4 = shared.r4();
        if (!r4 || flowIndex >= kFlowTableSize)
            return 2048;
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&SharedMemoryLock, &h);
        memcpy(record, r4 + static_cast<size_t>(flowIndex) * cfe::kFlowStatsSize, 12);
        KeReleaseInStackQueuedSpinLock(&h);
    }
    USHORT id;
    ULONG64 generic;
    memcpy(&id, record + 2, 2);
    memcpy(&generic, record + 4, 8);
    CfeTraceMessage(0,
                    "  PortClassify PortHash(%llu)=0x%x PID=%llu TcId=%d Status=%d "
                    "GenericFlowH=0x%llx FullFlowH=0x%llx DevId=%d apId=%d",
                    static_cast<ULONG64>(flow->initiatorPort), flowIndex, flow->processId, id,
                    record[0], generic, flow->key, flow->deviceId, aperture);
    const ULONG pid = static_cast<ULONG>(flow->processId);
    LONG slot;
    if (id >= 2048) {
        slot = GetEntryTrafficClass(pid, flow->processPath, flow->processPathLength,
                                    flow->processKeyHash);
    } else {
        slot = id;
        const LONG current = ReadAcquire(&flow->trafficClassId[direction & 1]);
        // A slot the peer has not set up yet is not moved to: the flow would lose its object.
        const bool live = aperture >= 0 && aperture <= 15 && gApertures[aperture].slots[slot].inUse;
        if (current != slot && live) {
            if (current >= 0 && flow->shapingObject[direction & 1])
                MoveFlowToSlot(flow, current, slot,
                               ReadAcquire(&flow->apertureIndex[direction & 1]), direction & 1);
            SetEntryTrafficClass(pid, flow->processPath, flow->processPathLength,
                                 flow->processKeyHash, static_cast<SHORT>(slot));
        }
    }
    if (slot < 0 || slot > 2048)
        slot = 2048;
    if (slot != 2048 && (aperture < 0 || aperture > 15 || !gApertures[aperture].slots[slot].inUse))
        slot = 2048;
    return slot;
}

LONG GetTrafficClass(CfeFlowContext* flow, ULONG flowIndex, LONG aperture, ULONG direction,
                     UCHAR* cls, UCHAR* sendPct, UCHAR* receivePct, bool* changed) {
    const LONG slot = PortClassify(flow, flowIndex, aperture, direction);
    // The class comes from the aperture of the flow's own device.
    const UCHAR own =
        flow->deviceId <= 15 ? GetDeviceAperture(flow->deviceId, nullptr, nullptr) : 255;
    const LONG ap = own <= 15 ? own : aperture;
    *cls = 0;
    *sendPct = *receivePct = 100;
    *changed = false;
    if (ap >= 0 && ap <= 15) {
        KeSpeculationBarrier();
        const AppSlot& s = gApertures[ap].slots[slot];
        *cls = s.cls;
        *sendPct = s.sendPct;
        *receivePct = s.receivePct;
    }
    if (flow->trafficClass != slot && slot != 2048) {
        flow->trafficClass = static_cast<SHORT>(slot);
        *changed = true;
    }
    return slot;
}

void MoveFlowToSlot(CfeFlowContext* flow, LONG oldSlot, LONG newSlot, LONG aperture,
                    ULONG direction) {
    if (aperture < 0 || aperture > 15 || oldSlot < 0 || oldSlot >= kSlots || newSlot < 0 ||
        newSlot >= kSlots || direction > 1)
        return;
    ApertureEntry& a = gApertures[aperture];
    BwcObject* next;
    {
        InStackLock g(&gSlotLock);
        AppSlot& s = a.slots[newSlot];
        next = direction == 0 ? s.send : s.receive;
        if (next) {
            BwcReference(next); // the flow's reference
            ++(direction == 0 ? s.sendUsers : s.receiveUsers);
        }
    }
    PVOID previous;
    {
        InStackLock lock(&FlowTableLock);
        previous = flow->shapingObject[direction];
        flow->shapingObject[direction] = next;
        InterlockedExchange(&flow->trafficClassId[direction], next ? newSlot : -1);
        InterlockedExchange(&flow->apertureIndex[direction], next ? aperture : -1);
    }
    {
        InStackLock g(&gSlotLock);
        AppSlot& s = a.slots[oldSlot];
        LONG& users = direction == 0 ? s.sendUsers : s.receiveUsers;
        if (previous && users > 0 && --users == 0)
            ReleaseAppSlotSide(a, s, direction);
    }
    if (previous)
        BwcRelease(static_cast<BwcObject*>(previous));
}

ULONG ReleaseAppSlot(LONG aperture, LONG slot, ULONG direction) {
    if (aperture < 0 || aperture > 15 || slot < 0 || slot >= kSlots || direction > 2)
        return 0;
    InStackLock g(&gSlotLock);
    return ReleaseAppSlotSide(gApertures[aperture], gApertures[aperture].slots[slot], direction);
}

ULONG RemoveConnectionPackets(ULONG key1, ULONG key2, LONG aperture, LONG slot, ULONG direction) {
    if (aperture < 0 || aperture > 15 || slot < 0 || slot >= kSlots || direction > 2)
        return 0;
    ApertureEntry& a = gApertures[aperture];
    InStackLock g(&gSlotLock);
    AppSlot& s = a.slots[slot];
    ULONG freed = 0;
    if (direction != 1)
        freed += FlushSide(a, s.send, a.tx, true, key1, key2);
    if (direction != 0)
        freed += FlushSide(a, s.receive, a.rx, false, key1, key2);
    return freed;
}

BwcObject* AttachFlowObject(CfeFlowContext* flow, ULONG direction, LONG aperture, LONG slot,
                            BwcController** controller) {
    if (aperture < 0 || aperture > 15 || slot < 0 || slot >= kSlots)
        return nullptr;
    ApertureEntry& a = gApertures[aperture];
    InStackLock g(&gSlotLock);
    AppSlot& s = a.slots[slot];
    BwcObject*& o = direction == 0 ? s.send : s.receive;
    BwcController* c = direction == 0 ? a.tx : a.rx;
    if (!c)
        return nullptr;
    if (!o) {
        if (slot >= 2048) {
            CreateSlotObjects(a, s);
            if (o) {
                s.inUse = 1;
                InterlockedIncrement(&a.slotsInUse);
            }
        } else {
            const ULONG base = direction == 0 ? a.sendRate : a.receiveRate;
            const UCHAR pct = direction == 0 ? s.sendPct : s.receivePct;
            o = BwcAllocate(c, s.cls, pct == 100 ? base : BwcPercentOf(base, pct));
        }
    }
    if (!o)
        return nullptr;
    *controller = c;
    // A flow that holds the object keeps its memory alive until it lets go.
    if (flow && !flow->shapingObject[direction]) {
        BwcReference(o);
        flow->shapingObject[direction] = o;
        InterlockedExchange(&flow->trafficClassId[direction], slot);
        InterlockedExchange(&flow->apertureIndex[direction], aperture);
        ++(direction == 0 ? s.sendUsers : s.receiveUsers);
        ++flow->attachCount[direction];
    }
    BwcReference(o); // the packet's reference
    return o;
}

void ApertureFlowLeft(CfeFlowContext*, ULONG direction, PVOID object, LONG slot, LONG aperture) {
    if (aperture >= 0 && aperture <= 15 && slot >= 0 && slot < kSlots) {
        InStackLock g(&gSlotLock);
        AppSlot& s = gApertures[aperture].slots[slot];
        LONG& users = direction == 0 ? s.sendUsers : s.receiveUsers;
        if (users > 0)
            --users;
    }
    if (object)
        BwcRelease(static_cast<BwcObject*>(object));
}

void ApertureCountClassBytes(LONG aperture, LONG slot, ULONG send, ULONG bytes) {
    if (aperture < 0 || aperture > 15 || slot < 0 || slot >= kSlots)
        return;
    InStackLock g(&gShaperCounterLock);
    gApertures[aperture].classUndelivered[send ? 0 : 1][gApertures[aperture].slots[slot].cls % 6] +=
        bytes;
}

SHORT ProcessTrafficClass(CfeFlowContext* flow) {
    return GetEntryTrafficClass(static_cast<ULONG>(flow->processId), flow->processPath,
                                flow->processPathLength, flow->processKeyHash);
}

namespace {

// Queues a record in its object, counted in the aperture's queue of its direction, and
// wakes that direction's release. A refused record is uncounted and its bytes counted as
// undelivered; the caller frees what it must.
bool QueueRecord(LONG aperture, bool send, BwcController* c, BwcObject* o, BwcPacketHeader* h,
                 ULONG length, bool charge, ULONG flowHash, ULONG bytes, LONG slot, LONG device) {
    ApertureEntry& a = gApertures[aperture];
    volatile LONG* queued = send ? &a.txQueued : &a.rxQueued;
    InterlockedIncrement(queued);
    if (!BwcEnqueue(c, o, h, length, nullptr, charge)) {
        InterlockedDecrement(queued);
        CountUndeliveredBytes(flowHash, bytes, slot, send, aperture, device);
        return false;
    }
    WakeRelease(send ? gTx : gRx, a, send);
    return true;
}

bool QueuePacket(CfePacket* p, bool send, bool charge) {
    if (QueueRecord(p->apertureIndex, send, p->controller, p->object, &p->hdr, p->shaperLength,
                    charge, p->flowHash, p->packetLength, p->trafficClass, p->deviceId))
        return true;
    FreePacketClone(p);
    return false;
}

} // namespace

ULONG ShapeOutboundPacket(CfePacket* p, bool bypass) {
    if (!p->object && !bypass)
        return 1;
    NTSTATUS s = ClonePacket(p);
    if (!NT_SUCCESS(s))
        return 1;
    if (bypass) {
        InjectTransportSend(p, QueuedSendComplete);
        return 0;
    }
    return QueuePacket(p, true, (p->flags & kPktChargeIfRefused) != 0) ? 0 : 2;
}

ULONG ShapeInboundPacket(CfePacket* p) {
    if (!p->object)
        return 1;
    if (p->flags & kPktInboundQueued)
        return 1;
    // The clone starts at the IP header, as a receive injection wants it.
    NET_BUFFER* nb = p->stackNbl->FirstNetBuffer;
    const ULONG back = p->ipHeaderSize + p->transportHeaderSize;
    NdisRetreatNetBufferDataStart(nb, back, 0, nullptr);
    NTSTATUS s = ClonePacket(p);
    NdisAdvanceNetBufferDataStart(nb, back, FALSE, nullptr);
    if (!NT_SUCCESS(s))
        return 1;
    p->flags |= kPktInboundQueued;
    return QueuePacket(p, false, false) ? 0 : 2;
}

ULONG EnqueueToAperture(BwcPacketHeader* h) {
    if (!h)
        return 1;
    if (RecordKind(h) == kRecordTransport) {
        auto* p = reinterpret_cast<CfePacket*>(h);
        const ULONG r = p->direction == 0 ? ShapeOutboundPacket(p, false) : ShapeInboundPacket(p);
        if (r == 2)
            FreeCfePacket(p);
        return r;
    }
    if (RecordKind(h) != kRecordMac)
        return 1;
    auto* m = reinterpret_cast<CfeMacPacket*>(h);
    const bool send = m->direction == 0;
    if (!IsApertureShaping(m->apertureIndex, m->direction))
        return 1;
    const LONG slot = m->trafficClass < 0 ? 2048 : m->trafficClass;
    if (!m->object)
        m->object = AttachFlowObject(nullptr, m->direction, m->apertureIndex, slot, &m->controller);
    if (!m->object)
        return 1;
    if (QueueRecord(m->apertureIndex, send, m->controller, m->object, &m->hdr,
                    std::min<ULONG>(m->length, 0xFC00), false, 0xFFFFFFFF, m->length, slot, -1))
        return 0;
    FreeCfePacket(reinterpret_cast<CfePacket*>(m));
    return 2;
}
