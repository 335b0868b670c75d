// The four regions shared with the peer, the message ring the driver writes, the
// command ring it reads, the message queue with its delivery thread, and the lookups
// in the peer's device table.
//
// The peer writes these pages while the driver reads them, and may be hostile or die:
// the driver keeps its own ring indices and the fixed element count, reads every
// peer-written value once into a local, checks it, and only then uses it. Every use of
// a region pointer holds rundown protection; whoever unmaps first withdraws the
// pointers, waits for the rundown and only then unmaps.
#include "flowcallout/driver.h"

volatile LONG RingsMapped = 0;
volatile LONG InitStatus = 0;
volatile LONG InitAttempts = 0;
KEVENT InternalWakeEvent;
PKEVENT volatile PeerEvent1 = nullptr;
PKEVENT volatile PeerEvent2 = nullptr;
KSPIN_LOCK CommandRingLock;
volatile LONG PendingRedirects = 0;

namespace {

SharedRegion gRegions[4];
UCHAR* volatile gPublished[4] = {};
EX_RUNDOWN_REF gRundown;
KEVENT gMapLock; // serialises mapping and release: a synchronisation event used as a lock

KSPIN_LOCK gRingLock;
ULONG gMessageWrite = 0; // the driver's own write index of the message ring

struct MessageNode {
    LIST_ENTRY links;
    ServiceMessage message;
    UCHAR pad[16 - sizeof(LIST_ENTRY) % 16];
};

struct MessageQueue {
    LIST_ENTRY head;
    KSPIN_LOCK lock;
    volatile LONG running;
    KEVENT event;
    PETHREAD thread;
} gQueue;

const char* KindName(UCHAR kind) {
    switch (kind) {
    case cfe::kMsgDevice:
        return " Device Notification";
    case cfe::kMsgFlow:
        return " Port Notification";
    case cfe::kMsgHostName:
        return " Domain Notification";
    case cfe::kMsgRedirect:
        return " Redirection Notification";
    default:
        return " Unknown";
    }
}

void MessagingError(UCHAR kind, const char* reason) {
    EtwWriteNotify("Messaging Error", {FAStr("Msg Type", KindName(kind)), FAStr("Reason", reason)});
}

ULONG ReadU32(const UCHAR* p) {
    ULONG v;
    memcpy(&v, const_cast<const UCHAR*>(p), 4);
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

// One read of a peer-written 32-bit word.
ULONG PeerWord(const UCHAR* base, size_t offset) {
    return __atomic_load_n(reinterpret_cast<const ULONG*>(base + offset), __ATOMIC_RELAXED);
}
UCHAR PeerByte(const UCHAR* base, size_t offset) {
    return __atomic_load_n(base + offset, __ATOMIC_RELAXED);
}

NTSTATUS MapUserBuffer(SharedRegion* r) {
    if (!r || !r->user)
        return STATUS_INVALID_PARAMETER;
    PMDL mdl = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    bool locked = false;
    __try {
        ProbeForWrite(reinterpret_cast<PVOID>(r->user), r->length, 1);
        ProbeForRead(reinterpret_cast<PVOID>(r->user), r->length, 1);
        mdl = IoAllocateMdl(reinterpret_cast<PVOID>(r->user), r->length, FALSE, TRUE, nullptr);
        if (!mdl) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
            locked = true;
        }
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    if (NT_SUCCESS(status)) {
        r->system = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute);
        if (!r->system)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status)) {
        InterlockedExchange(&InitStatus, 0x80);
        if (locked)
            MmUnlockPages(mdl);
        if (mdl)
            IoFreeMdl(mdl);
        r->mdl = nullptr;
        r->system = nullptr;
        return status;
    }
    r->mdl = mdl;
    return STATUS_SUCCESS;
}

void UnmapUserBuffer(SharedRegion* r) {
    PMDL mdl = static_cast<PMDL>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&r->mdl), nullptr));
    if (!mdl)
        return;
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
        MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    r->system = nullptr;
}

PKEVENT ReferenceUserEvent(ULONG64 handle) {
    PVOID obj = nullptr;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(handle), EVENT_MODIFY_STATE,
                                              *ExEventObjectType, UserMode, &obj, nullptr)))
        return nullptr;
    return static_cast<PKEVENT>(obj);
}

void SignalPeer(PKEVENT volatile* slot) {
    // The event object stays referenced until the regions are released, which happens
    // only after the rundown of every shared access.
    PKEVENT e =
        static_cast<PKEVENT>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(slot)));
    if (e)
        KeSetEvent(e, 0, FALSE);
}

// Withdraws every published pointer and waits until no reader holds one.
void WithdrawAndWait() {
    for (auto& p : gPublished)
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&p), nullptr);
    ExWaitForRundownProtectionRelease(&gRundown);
    ExReInitializeRundownProtection(&gRundown);
}

VOID MessageThreadProc(PVOID);

} // namespace

static void ReleaseCommRegionsLocked();

SharedAccess::SharedAccess() : held_(ExAcquireRundownProtection(&gRundown) != 0) {
    r1_ = r2_ = r3_ = r4_ = nullptr;
    if (!held_)
        return;
    if (ReadAcquire(&RingsMapped))
        r1_ = static_cast<UCHAR*>(
            ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&gPublished[0])));
    r2_ = static_cast<UCHAR*>(
        ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&gPublished[1])));
    r3_ = static_cast<UCHAR*>(
        ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&gPublished[2])));
    r4_ = static_cast<UCHAR*>(
        ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&gPublished[3])));
}

SharedAccess::~SharedAccess() {
    if (held_)
        ExReleaseRundownProtection(&gRundown);
}

UCHAR* GetSharedMemory() {
    if (!ReadAcquire(&RingsMapped))
        return nullptr;
    return static_cast<UCHAR*>(
        ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&gPublished[0])));
}

void RingsInit() {
    ExInitializeRundownProtection(&gRundown);
    KeInitializeEvent(&gMapLock, SynchronizationEvent, TRUE);
    KeInitializeSpinLock(&gRingLock);
    KeInitializeSpinLock(&CommandRingLock);
    KeInitializeEvent(&InternalWakeEvent, SynchronizationEvent, FALSE);
}

NTSTATUS CfeMapCommRings(const cfe::RingDescriptor* d, PULONG reason, PULONG_PTR info) {
    if (!d)
        return STATUS_INVALID_PARAMETER;
    if (!d->region1 || !d->region4) {
        *reason = 4;
        return STATUS_INVALID_PARAMETER;
    }
    PassiveLock serial(&gMapLock);
    if (ReadAcquire(&RingsMapped))
        return STATUS_DEVICE_ALREADY_ATTACHED;
    ReleaseCommRegionsLocked(); // what an earlier, failed mapping left
    if (d->region1Size != cfe::kRegion1Size || d->region2Size != cfe::kRegion2Size ||
        d->region3Size != cfe::kRegion3Size || d->region4Size != cfe::kRegion4Size) {
        *reason = 4;
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG64 users[4] = {d->region1, d->region2, d->region3, d->region4};
    const ULONG sizes[4] = {cfe::kRegion1Size, cfe::kRegion2Size, cfe::kRegion3Size,
                            cfe::kRegion4Size};
    for (int i = 0; i < 4; ++i) {
        gRegions[i].user = users[i];
        gRegions[i].length = sizes[i];
    }
    if (!NT_SUCCESS(MapUserBuffer(&gRegions[0]))) {
        *reason = 5;
        return STATUS_FILE_NOT_AVAILABLE;
    }
    UCHAR* r1 = static_cast<UCHAR*>(gRegions[0].system);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&gPublished[0]), r1);
    const ULONG peer = ReadU32(r1 + cfe::kR1Version);
    const ULONG mine = DriverVersion;
    memcpy(r1 + cfe::kR1Version, &mine, 4);
    if ((peer >> 24) != cfe::kPeerMajor || ((peer >> 16) & 0xFF) != cfe::kPeerMinor) {
        WithdrawAndWait();
        UnmapUserBuffer(&gRegions[0]);
        memset(gRegions, 0, sizeof gRegions);
        *reason = 3;
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    NTSTATUS s = MapUserBuffer(&gRegions[1]);
    if (!NT_SUCCESS(s)) {
        *info = 0;
        return s;
    }
    gMessageWrite = 0;
    {
        // The ring starts empty: the driver's write index is the peer's view of it.
        UCHAR* r2 = static_cast<UCHAR*>(gRegions[1].system);
        memset(r2 + cfe::kR2Write, 0, 4);
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&gPublished[1]), r2);
    }
    PKEVENT e1 = ReferenceUserEvent(d->event1);
    if (!e1) {
        *info = 0;
        return STATUS_SUCCESS;
    }
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&PeerEvent1), e1);
    s = MapUserBuffer(&gRegions[2]);
    if (!NT_SUCCESS(s)) {
        *info = 0;
        return s;
    }
    ResetCommandReader();
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&gPublished[2]),
                               gRegions[2].system);
    if (d->event2 != ~0ull) {
        PKEVENT e2 = ReferenceUserEvent(d->event2);
        if (!e2) {
            *info = 0;
            return STATUS_SUCCESS;
        }
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&PeerEvent2), e2);
    }
    KeInitializeEvent(&InternalWakeEvent, SynchronizationEvent, FALSE);
    s = MapUserBuffer(&gRegions[3]);
    if (!NT_SUCCESS(s)) {
        *info = 0;
        return s;
    }
    {
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&SharedMemoryLock, &h);
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&gPublished[3]),
                                   gRegions[3].system);
        KeReleaseInStackQueuedSpinLock(&h);
    }
    *info = 80;
    {
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&FlowTableLock, &h);
        InterlockedExchange(&RingsMapped, 1);
        KeReleaseInStackQueuedSpinLock(&h);
    }
    return BwcInitDpcs();
}

void CfeUnmapCommRings() {
    WDFREQUEST pended;
    {
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&FlowTableLock, &h);
        InterlockedExchange(&RingsMapped, 0);
        InterlockedExchange(&BwcState, 0);
        pended = static_cast<WDFREQUEST>(InterlockedExchangePointer(
            reinterpret_cast<PVOID volatile*>(&PendedWaitRequest), nullptr));
        KeReleaseInStackQueuedSpinLock(&h);
    }
    if (pended && NT_SUCCESS(WdfRequestUnmarkCancelable(pended)))
        WdfRequestComplete(pended, STATUS_SUCCESS);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&gPublished[0]), nullptr);
}

void WithdrawFlowStatsRegion() {
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&SharedMemoryLock, &h);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&gPublished[3]), nullptr);
    KeReleaseInStackQueuedSpinLock(&h);
}

void ReleaseCommRegions() {
    PassiveLock serial(&gMapLock);
    ReleaseCommRegionsLocked();
}

static void ReleaseCommRegionsLocked() {
    WithdrawAndWait();
    UnmapUserBuffer(&gRegions[0]);
    UnmapUserBuffer(&gRegions[1]);
    if (PVOID e =
            InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&PeerEvent1), nullptr))
        ObDereferenceObject(e);
    UnmapUserBuffer(&gRegions[2]);
    if (PVOID e =
            InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&PeerEvent2), nullptr))
        ObDereferenceObject(e);
    UnmapUserBuffer(&gRegions[3]);
}

NTSTATUS WriteRingMessage(const ServiceMessage* m, bool lenient) {
    const LONG state = ReadAcquire(&BwcState);
    if (lenient ? !(state & 1) : state != 1) {
        MessagingError(m->bytes[0], " BWC Engine is stopped");
        return lenient ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
    }
    SharedAccess shared;
    UCHAR* r2 = shared.r2();
    if (!r2) {
        MessagingError(m->bytes[0], " Comm Rings are not mapped");
        return STATUS_NOT_MAPPED_DATA;
    }
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&gRingLock, &h);
    const ULONG count = cfe::kRingCount;
    const ULONG write = gMessageWrite;
    const ULONG read = PeerWord(r2, cfe::kR2Read);
    ULONG free_slots;
    if (read >= count)
        free_slots = 1; // a read index outside the ring: treat the ring as full
    else
        free_slots = write == read ? count : write > read ? count - (write - read) : read - write;
    if (free_slots <= 1) {
        KeReleaseInStackQueuedSpinLock(&h);
        SignalPeer(&PeerEvent1);
        MessagingError(m->bytes[0], " Comm Ring is full");
        return static_cast<NTSTATUS>(0x211);
    }
    KeSpeculationBarrier();
    UCHAR* element = r2 + static_cast<size_t>(write) * cfe::kMessageSize;
    element[0] = m->bytes[0];
    memcpy(element + 8, m->bytes + 8, cfe::kMessageSize - 8);
    gMessageWrite = (write + 1) & (count - 1);
    __atomic_store_n(reinterpret_cast<ULONG*>(r2 + cfe::kR2Write), gMessageWrite, __ATOMIC_RELEASE);
    KeReleaseInStackQueuedSpinLock(&h);
    SignalPeer(&PeerEvent1);
    return STATUS_SUCCESS;
}

LONG GetRingFreeSlots() {
    SharedAccess shared;
    UCHAR* r2 = shared.r2();
    if (!r2)
        return -1;
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&gRingLock, &h);
    const ULONG count = cfe::kRingCount, write = gMessageWrite, read = PeerWord(r2, cfe::kR2Read);
    KeReleaseInStackQueuedSpinLock(&h);
    if (read >= count)
        return 0;
    ULONG free_slots = write == read ? count : write > read ? count - (write - read) : read - write;
    return static_cast<LONG>(free_slots) - 1;
}

NTSTATUS PostServiceMessage(const ServiceMessage* m) {
    if (!BwcIsRunning()) {
        MessagingError(m->bytes[0], " BWC Engine is stopped");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!ReadAcquire(&gQueue.running)) {
        MessagingError(m->bytes[0], " Service Msg Queue is stopped");
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto* node = static_cast<MessageNode*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(MessageNode), kTagMessage));
    if (!node) {
        MessagingError(m->bytes[0], " Msg Element Alloc Failed");
        return STATUS_NO_MEMORY;
    }
    memcpy(&node->message, m, sizeof *m);
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&gQueue.lock, &h);
    InsertTailList(&gQueue.head, &node->links);
    KeReleaseInStackQueuedSpinLock(&h);
    KeSetEvent(&gQueue.event, 0, FALSE);
    if (m->bytes[0] == cfe::kMsgRedirect && (ReadNoFence64(&DebugMessageMask) & 0x200)) {
        ULONG pid, hash;
        memcpy(&pid, m->bytes + 8, 4);
        memcpy(&hash, m->bytes + 12, 4);
        EtwWriteNotify("Redir Srv Notification",
                       {FAStr("Type", "Request"), FNum(EtwField::U32, "PID", pid),
                        FNum(EtwField::U32, "Hash", hash)});
    }
    return STATUS_SUCCESS;
}

namespace {

void Sleep20ms() {
    LARGE_INTEGER t;
    t.QuadPart = -20 * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

bool RegionsUnmapped() {
    SharedAccess shared;
    return shared.r2() == nullptr;
}

VOID MessageThreadProc(PVOID) {
    for (;;) {
        KeWaitForSingleObject(&gQueue.event, Executive, KernelMode, FALSE, nullptr);
        KeClearEvent(&gQueue.event);
        if (!ReadAcquire(&gQueue.running))
            break;
        LONG free_slots = GetRingFreeSlots();
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&gQueue.lock, &h);
        PLIST_ENTRY e = gQueue.head.Flink;
        while (e != &gQueue.head) {
            auto* node = CONTAINING_RECORD(e, MessageNode, links);
            PLIST_ENTRY next = e->Flink;
            const char* drop = nullptr;
            if (!BwcIsRunning())
                drop = " BWC Engine is stopped";
            else if (RegionsUnmapped() || free_slots == -1)
                drop = " Comm Rings are not mapped";
            if (drop) {
                RemoveEntryList(e);
                MessagingError(node->message.bytes[0], drop);
                ExFreePoolWithTag(node, kTagMessage);
                e = next;
                continue;
            }
            KeReleaseInStackQueuedSpinLock(&h);
            if (free_slots <= 24) {
                Sleep20ms();
                free_slots = GetRingFreeSlots();
            }
            NTSTATUS s = WriteRingMessage(&node->message, false);
            for (int retry = 0; s == static_cast<NTSTATUS>(0x211) && retry < 5; ++retry) {
                Sleep20ms();
                s = WriteRingMessage(&node->message, false);
                if (s == static_cast<NTSTATUS>(0x211))
                    Sleep20ms();
            }
            free_slots = GetRingFreeSlots();
            KeAcquireInStackQueuedSpinLock(&gQueue.lock, &h);
            next = e->Flink;
            if (s == STATUS_SUCCESS) {
                RemoveEntryList(e);
                ExFreePoolWithTag(node, kTagMessage);
            }
            e = next;
        }
        KeReleaseInStackQueuedSpinLock(&h);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace

NTSTATUS StartMessageThread() {
    RingsInit();
    InitializeListHead(&gQueue.head);
    KeInitializeSpinLock(&gQueue.lock);
    KeInitializeEvent(&gQueue.event, NotificationEvent, FALSE);
    HANDLE thread = nullptr;
    NTSTATUS s = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                      MessageThreadProc, nullptr);
    if (!NT_SUCCESS(s))
        return s;
    PVOID obj = nullptr;
    s = ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &obj,
                                  nullptr);
    if (NT_SUCCESS(s)) {
        gQueue.thread = static_cast<PETHREAD>(obj);
        InterlockedExchange(&gQueue.running, 1);
    }
    ZwClose(thread);
    return s;
}

void StopMessageThread() {
    if (!InterlockedExchange(&gQueue.running, 0))
        return;
    KeSetEvent(&gQueue.event, 0, FALSE);
    if (gQueue.thread) {
        KeWaitForSingleObject(gQueue.thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(gQueue.thread);
        gQueue.thread = nullptr;
    }
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&gQueue.lock, &h);
    while (!IsListEmpty(&gQueue.head)) {
        PLIST_ENTRY e = RemoveHeadList(&gQueue.head);
        ExFreePoolWithTag(CONTAINING_RECORD(e, MessageNode, links), kTagMessage);
    }
    KeReleaseInStackQueuedSpinLock(&h);
}

// ---------------------------------------------------------------------------
NTSTATUS PostHostNameMessage(CfeFlowContext* flow, const char* name, ULONG length) {
    ServiceMessage m{};
    m.bytes[0] = cfe::kMsgHostName;
    ULONG skip = length > 1024 ? length - 1024 : 0;
    USHORT n = static_cast<USHORT>(length - skip);
    memcpy(m.bytes + 8, &n, 2);
    memcpy(m.bytes + 10, name + skip, n);
    ULONG64 id = flow->outboundValue & 0x0FFFFFFFFFFFFFFFull;
    memcpy(m.bytes + 1040, &id, 8);
    memcpy(m.bytes + 1048, &flow->processId, 8);
    LONG device = flow->deviceId;
    memcpy(m.bytes + 1056, &device, 4);
    NTSTATUS s = PostServiceMessage(&m);
    if (NT_SUCCESS(s)) {
        InterlockedOr(&flow->hostNameFlags, 16);
        EtwWriteNotify("Domain Notification",
                       {FAStrN("Name", name + skip, n),
                        FNum(EtwField::HEX64, "PID", flow->processId),
                        FNum(EtwField::U16, "LocalPort",
                             flow->localSide == 1 ? flow->initiatorPort : flow->responderPort),
                        FNum(EtwField::U16, "RemotePort",
                             flow->localSide == 1 ? flow->responderPort : flow->initiatorPort),
                        FNum(EtwField::HEX64, "FlowH", id)});
    }
    return s;
}

NTSTATUS PostRedirectNotification(ULONG pid, ULONG hash) {
    ServiceMessage m{};
    m.bytes[0] = cfe::kMsgRedirect;
    memcpy(m.bytes + 8, &pid, 4);
    memcpy(m.bytes + 12, &hash, 4);
    return PostServiceMessage(&m);
}

NTSTATUS PostFlowRedirectNotification(const CfeFlowContext* flow, ULONG hash) {
    return PostRedirectNotification(static_cast<ULONG>(flow->processId), hash);
}

NTSTATUS PostDeviceMissingNotice() {
    if (!GetSharedMemory())
        return STATUS_FAIL_CHECK;
    ServiceMessage m{};
    m.bytes[0] = cfe::kMsgDeviceMissing;
    return NT_SUCCESS(PostServiceMessage(&m)) ? STATUS_SUCCESS : STATUS_MESSAGE_LOST;
}

LONG ReadPeerState(PLONG previous) {
    static volatile LONG remembered = 0;
    SharedAccess shared;
    LONG v = shared ? static_cast<LONG>(PeerWord(shared.r1(), cfe::kR1PeerState)) : 0;
    LONG old = InterlockedExchange(&remembered, v);
    if (previous)
        *previous = old;
    return v;
}

ULONG ReadAgentFlags() {
    SharedAccess shared;
    return shared ? PeerWord(shared.r1(), cfe::kR1AgentFlags) : 0;
}

void OrAgentFlags(ULONG bits) {
    SharedAccess shared;
    if (shared)
        __atomic_fetch_or(reinterpret_cast<ULONG*>(shared.r1() + cfe::kR1AgentFlags), bits,
                          __ATOMIC_SEQ_CST);
}

UCHAR GetDeviceFlags(LONG device, PULONG shared_flags) {
    SharedAccess shared;
    if (device < 0 || device > 15 || !shared) {
        if (shared_flags)
            *shared_flags = 0;
        return 2;
    }
    KeSpeculationBarrier();
    const UCHAR* entry = shared.r1() + cfe::kR1Devices + cfe::kDeviceEntrySize * device;
    if (shared_flags)
        *shared_flags = PeerWord(shared.r1(), cfe::kR1AgentFlags);
    return PeerByte(entry, cfe::kDevFlags);
}

namespace {

bool IsIpv4Mapped(const UCHAR* a) {
    static const UCHAR prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return memcmp(a, prefix, 12) == 0;
}

// Copies n 16-byte addresses of a list whose peer-written count is read once and
// clamped to what the entry holds.
ULONG PeerListCount(const UCHAR* entry, size_t offset, ULONG room) {
    ULONG n = PeerWord(entry, offset);
    return n > room ? room : n;
}

} // namespace

LONG FindDeviceByIpv6(const UCHAR* address, PUCHAR flags, PULONG kind) {
    const USHORT first = static_cast<USHORT>((address[0] << 8) | address[1]);
    ULONG k;
    if (first == 0xFE80)
        k = 16;
    else if (address[0] == 0xFD || address[0] == 0xFC)
        k = 1;
    else if (address[0] == 0xFF)
        k = 32;
    else if (IsIpv4Mapped(address))
        k = 8;
    else
        k = 4;
    if (kind)
        *kind = k;
    if (flags)
        *flags = 2;
    if (k == 32)
        return -1;
    SharedAccess shared;
    if (!shared) {
        if (flags)
            *flags = 16;
        return -1;
    }
    for (int i = 0; i < 16; ++i) {
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&SharedMemoryLock, &h);
        const UCHAR* e = shared.r1() + cfe::kR1Devices + cfe::kDeviceEntrySize * i;
        UCHAR entry[cfe::kDeviceEntrySize];
        memcpy(entry, e, sizeof entry); // one read of the whole entry
        KeReleaseInStackQueuedSpinLock(&h);
        const UCHAR dflags = entry[cfe::kDevFlags];
        if (!(dflags & 1))
            continue;
        bool hit = false;
        ULONG hit_kind = k;
        if (k == 16) {
            hit = memcmp(entry + cfe::kDevLinkLocal, address, 16) == 0;
        } else if (k == 1) {
            hit = memcmp(entry + cfe::kDevUlaPrimary, address, 16) == 0;
            // The count covers the primary unique-local address and the list together.
            ULONG n = PeerListCount(entry, cfe::kDevUlaCount, 11);
            for (ULONG j = 0; !hit && j + 1 < n; ++j)
                hit = memcmp(entry + cfe::kDevUlaList + 16 * j, address, 16) == 0;
        } else if (k == 8) {
            hit = memcmp(entry + cfe::kDevIpv4, address + 12, 4) == 0;
        } else {
            if (memcmp(entry + cfe::kDevIpv6Primary, address, 16) == 0) {
                hit = true;
                hit_kind = 4;
            } else {
                ULONG n = PeerListCount(entry, cfe::kDevIpv6Count, 10);
                for (ULONG j = 0; !hit && j < n; ++j)
                    if (memcmp(entry + cfe::kDevIpv6List + 16 * j, address, 16) == 0) {
                        hit = true;
                        hit_kind = 2;
                    }
            }
        }
        if (hit) {
            if (flags)
                *flags = dflags;
            if (kind)
                *kind = hit_kind;
            const UCHAR index = entry[cfe::kDevIndex];
            return index <= 15 ? index : -1;
        }
    }
    return -1;
}

LONG FindDeviceForConnection(const AddressRecord* local, const AddressRecord* remote,
                             PULONG found_by, PUCHAR flags) {
    if (found_by)
        *found_by = 0;
    for (int side = 0; side < 2; ++side) {
        const AddressRecord* a = side == 0 ? local : remote;
        LONG d;
        if (a->family == AF_INET) {
            ULONG v;
            memcpy(&v, a->address, 4);
            d = LookupDeviceByIpv4(v, flags, nullptr, nullptr);
        } else {
            d = FindDeviceByIpv6(a->address, flags, nullptr);
        }
        if (d >= 0) {
            if (found_by)
                *found_by = side + 1;
            return d;
        }
    }
    return -1;
}
