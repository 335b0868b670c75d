// The filtering state with its thread, which reads the peer's command ring, the work
// item that announces connections that existed before the engine started, and the
// driver's copies of the peer's device records.
#include "flowcallout/driver.h"

volatile LONG FilteringState = 1;
volatile LONG FilteringThreadState = 1;

namespace {

PETHREAD volatile gFilteringThread = nullptr;
KSPIN_LOCK gStateLock;
bool gStateLockReady = false;
ULONG gCommandRead = 0; // the driver's own read index of the command ring
volatile LONG AnnounceRetries = 0;

struct DeviceRecord {
    UCHAR index, flags, aperture, internet;
    UCHAR mac[6];
    ULONG usable;
    USHORT signal;
    WCHAR name[256];
    ULONG nameLength;
    LONG eventState; // the Internet access last reported in the device event, -1 none
};
DeviceRecord gDevices[16];

// "AA-BB-CC" style text of the first n bytes of a MAC address, in UTF-16.
uint16_t MacText(const UCHAR* mac, ULONG n, char16_t* out) {
    static const char digits[] = "0123456789ABCDEF";
    uint16_t k = 0;
    for (ULONG i = 0; i < n; ++i) {
        if (i)
            out[k++] = u'-';
        out[k++] = static_cast<char16_t>(digits[mac[i] >> 4]);
        out[k++] = static_cast<char16_t>(digits[mac[i] & 15]);
    }
    return static_cast<uint16_t>(k * 2);
}

// The device gained Internet access (type 1) or lost it (type 0, clearing the type-1 event).
LONG InternetAccessEvent(ULONG device, const DeviceRecord& d) {
    char16_t oui[8], mac[17];
    const uint16_t oui_bytes = MacText(d.mac, 3, oui), mac_bytes = MacText(d.mac, 6, mac);
    const uint16_t name_bytes = static_cast<uint16_t>(d.nameLength * 2);
    if (d.internet)
        EtwWriteTrace("InternetAccess",
                      {FNum(EtwField::I32, "EventType", 1),
                       FNum(EtwField::I32, "EventCategory", device),
                       FWStrN("DeviceName", d.name, name_bytes), FWStrN("OUI", oui, oui_bytes),
                       FWStrN("MACAddress", mac, mac_bytes)});
    else
        EtwWriteTrace(
            "InternetAccess",
            {FNum(EtwField::I32, "EventType", 0), FNum(EtwField::I32, "EventCategory", device),
             FNum(EtwField::I32, "EventToClear", 1), FWStrN("DeviceName", d.name, name_bytes),
             FWStrN("OUI", oui, oui_bytes), FWStrN("MACAddress", mac, mac_bytes)});
    return d.internet;
}

struct WorkHolder {
    PIO_WORKITEM item;
    LONG stateAtQueue; // the engine state when the announcement was asked for
};

struct AnnounceRecord {
    LIST_ENTRY links;
    LONG device;
    ULONG key1, key2;
    bool pendingA, pendingB;
    ULONG tries;
    ServiceMessage a, b;
};

void StateLock(KLOCK_QUEUE_HANDLE* h) {
    if (!gStateLockReady) {
        KeInitializeSpinLock(&gStateLock);
        gStateLockReady = true;
    }
    KeAcquireInStackQueuedSpinLock(&gStateLock, h);
}

void Sleep20ms() {
    LARGE_INTEGER t;
    t.QuadPart = -20 * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

VOID FilteringThreadProc(PVOID) {
    PKEVENT peer = static_cast<PKEVENT>(
        ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&PeerEvent2)));
    bool has_ring;
    {
        SharedAccess shared;
        has_ring = shared.r3() != nullptr;
    }
    if (!peer || !has_ring)
        PsTerminateSystemThread(STATUS_SUCCESS);
    ObReferenceObject(peer); // kept while this thread waits on it
    for (;;) {
        PVOID waits[2] = {peer, &InternalWakeEvent};
        KeWaitForMultipleObjects(2, waits, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (!ReadAcquire(&ShaperRunning) || ReadAcquire(&FilteringState) != 2)
            break;
        KeClearEvent(peer);
        SharedAccess shared;
        UCHAR* r3 = shared.r3();
        if (!r3)
            break;
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&CommandRingLock, &h);
        const ULONG count = cfe::kRingCount;
        // The peer's write index, read once and checked; the read index is the driver's.
        const ULONG write =
            __atomic_load_n(reinterpret_cast<const ULONG*>(r3 + cfe::kR3Write), __ATOMIC_ACQUIRE);
        if (write < count) {
            while (gCommandRead != write) {
                const UCHAR* e = r3 + static_cast<size_t>(gCommandRead) * cfe::kCommandSize;
                LONG device, flag;
                ULONG pid;
                memcpy(&device, e + 4, 4);
                memcpy(&flag, e + 8, 4);
                memcpy(&pid, e + 12, 4);
                gCommandRead = (gCommandRead + 1) & (count - 1);
                __atomic_store_n(reinterpret_cast<ULONG*>(r3 + cfe::kR3Read), gCommandRead,
                                 __ATOMIC_RELEASE);
                InterlockedDecrement(&PendingRedirects);
                if (pid <= 0x21FFF) {
                    KeReleaseInStackQueuedSpinLock(&h);
                    if (ReadNoFence64(&DebugMessageMask) & 0x200)
                        EtwWriteNotify("Redir Srv Notification",
                                       {FAStr("Type", "Response"), FNum(EtwField::U32, "PID", pid),
                                        FNum(EtwField::U32, "Hash", RedirectEntryHashOf(pid))});
                    ApplyRedirectCommand(pid, device, flag);
                    KeAcquireInStackQueuedSpinLock(&CommandRingLock, &h);
                }
            }
        }
        KeReleaseInStackQueuedSpinLock(&h);
    }
    ObDereferenceObject(peer);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void AnnounceWorkItem(PDEVICE_OBJECT, PVOID context);

NTSTATUS QueueWork(LONG state_at_queue) {
    auto* holder = static_cast<WorkHolder*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(WorkHolder), kTagWorkHolder));
    if (!holder)
        return STATUS_NO_MEMORY;
    holder->item = IoAllocateWorkItem(gWdmDevice);
    if (!holder->item) {
        ExFreePoolWithTag(holder, kTagWorkHolder);
        return STATUS_UNSUCCESSFUL;
    }
    holder->stateAtQueue = state_at_queue;
    IoQueueWorkItem(holder->item, AnnounceWorkItem, DelayedWorkQueue, holder);
    return STATUS_SUCCESS;
}

void AnnounceWorkItem(PDEVICE_OBJECT, PVOID context) {
    auto* holder = static_cast<WorkHolder*>(context);
    const LONG queued_state = holder->stateAtQueue;
    IoFreeWorkItem(holder->item);
    ExFreePoolWithTag(holder, kTagWorkHolder);
    if (!GetSharedMemory())
        return;
    const NTSTATUS s = AnnounceExistingFlows(true);
    if (s == static_cast<NTSTATUS>(0x211) || s == STATUS_DEVICE_NOT_CONNECTED) {
        InterlockedIncrement(&AnnounceRetries);
        QueueWork(queued_state);
    }
    // Back to "started" only from the state the start request left: a pause or stop
    // that came meanwhile stays.
    InterlockedCompareExchange(&BwcState, 1, queued_state);
}

LONG DeviceOf(const AnnounceRecord* r, const CfeFlowContext* c) {
    if (c->family == AF_INET) {
        ULONG a;
        memcpy(&a, c->localAddress.address, 4);
        return LookupDeviceByIpv4(a, nullptr, nullptr, nullptr);
    }
    (void)r;
    return FindDeviceByIpv6(c->localAddress.address, nullptr, nullptr);
}

} // namespace

void ResetCommandReader() {
    gCommandRead = 0;
}

NTSTATUS CfeSetFilteringState(ULONG state, ULONG mode) {
    LONG old;
    {
        KLOCK_QUEUE_HANDLE h;
        StateLock(&h);
        old = (mode & 1) ? InterlockedExchange(&FilteringState, static_cast<LONG>(state))
                         : ReadAcquire(&FilteringState);
        KeReleaseInStackQueuedSpinLock(&h);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (state == 2 && (mode & 1)) {
        if (!ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&gFilteringThread))) {
            HANDLE t = nullptr;
            status = PsCreateSystemThread(&t, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                          FilteringThreadProc, nullptr);
            PVOID obj = nullptr;
            if (NT_SUCCESS(status))
                status = ObReferenceObjectByHandle(t, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                                   &obj, nullptr);
            if (t)
                ZwClose(t);
            if (NT_SUCCESS(status)) {
                InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&gFilteringThread),
                                           obj);
                InterlockedExchange(&FilteringThreadState, 2);
            } else {
                InterlockedExchange(&FilteringState, old);
                InterlockedExchange(&FilteringThreadState, -1);
            }
        }
    } else if (state == 1 && (mode & 1) && ReadAcquire(&FilteringThreadState) == 2) {
        InterlockedExchange(&FilteringState, 1);
        KeSetEvent(&InternalWakeEvent, 0, FALSE);
        if (PVOID t = InterlockedExchangePointer(
                reinterpret_cast<PVOID volatile*>(&gFilteringThread), nullptr)) {
            KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(t);
        }
        InterlockedExchange(&FilteringThreadState, 1);
        FreeAllRedirectEntries();
    }
    if (mode & 1)
        BindRedirectionStateEvent(state == 1           ? " Disabled"
                                  : NT_SUCCESS(status) ? " Enabled"
                                                       : " Failed",
                                  static_cast<ULONG>(ReadAcquire(&FilteringState)), mode);
    if (gEtwNotifyEvents & 0x40) {
        if (state == 2)
            EtwWriteNotify("Start filtering event",
                           {FNum(EtwField::HEX32, "Prior Bwc State", static_cast<ULONG>(old)),
                            FNum(EtwField::HEX32, "New BWC State", state)});
        else
            EtwWriteNotify("Stop filtering event", {FNum(EtwField::HEX32, "Bwc State", state)});
    }
    return state == 1 ? STATUS_SUCCESS : status;
}

void BindRedirectionStateEvent(const char* word, ULONG value, ULONG type) {
    EtwWriteNotify(
        "Set Bind Redirection State",
        {FAStr("is ", word), FNum(EtwField::HEX32, "Value=", value),
         FNum(EtwField::HEX32, "RedirType", type),
         FNum(EtwField::HEX32, "num_virt=", static_cast<ULONG>(ReadPeerState(nullptr)))});
}

NTSTATUS QueueAnnounceWorkItem() {
    return QueueWork(ReadAcquire(&BwcState));
}

NTSTATUS AnnounceExistingFlows(bool lenient) {
    const LONG state = ReadAcquire(&BwcState);
    if (lenient ? !(state & 1) : state != 1)
        return STATUS_SUCCESS;
    LIST_ENTRY work, later;
    InitializeListHead(&work);
    InitializeListHead(&later);
    NTSTATUS result = STATUS_SUCCESS;
    ULONG made = 0;
    {
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&FlowTableLock, &h);
        for (PLIST_ENTRY e = FlowList.Flink; e != &FlowList; e = e->Flink) {
            auto* c = CONTAINING_RECORD(e, CfeFlowContext, listEntry);
            if (ReadNoFence(&c->flags) & 1)
                continue;
            if (made > 499) {
                result = static_cast<NTSTATUS>(0x211);
                break;
            }
            auto* r = static_cast<AnnounceRecord*>(
                ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(AnnounceRecord), kTagAnnounce));
            if (!r)
                break;
            FillFlowMessage(&r->a, c, true);
            memset(r->a.bytes + 44, 0, 18); // the remote address stays zero here
            r->a.bytes[16] = c->deviceId;
            r->device = c->deviceId <= 15 ? c->deviceId : -1;
            r->key1 = c->flowHash;
            r->key2 = c->sequence;
            r->pendingA = true;
            if (c->hostNameLength) {
                r->b.bytes[0] = cfe::kMsgHostName;
                const USHORT n =
                    static_cast<USHORT>(c->hostNameLength > 1024 ? 1024 : c->hostNameLength);
                memcpy(r->b.bytes + 8, &n, 2);
                memcpy(r->b.bytes + 10, c->hostName, n);
                const ULONG64 id = c->outboundValue & 0x0FFFFFFFFFFFFFFFull;
                memcpy(r->b.bytes + 1040, &id, 8);
                memcpy(r->b.bytes + 1048, &c->processId, 8);
                LONG dev = c->deviceId;
                memcpy(r->b.bytes + 1056, &dev, 4);
                r->pendingB = true;
            }
            InterlockedOr(&c->flags, 1);
            InsertTailList(&work, &r->links);
            ++made;
        }
        KeReleaseInStackQueuedSpinLock(&h);
    }
    bool wait_first = false;
    while (!IsListEmpty(&work)) {
        auto* r = CONTAINING_RECORD(RemoveHeadList(&work), AnnounceRecord, links);
        LONG free_slots = GetRingFreeSlots();
        if (free_slots >= 0 && (free_slots < 25 || wait_first)) {
            if (KeGetCurrentIrql() < DISPATCH_LEVEL)
                Sleep20ms();
            free_slots = GetRingFreeSlots();
            wait_first = false;
        }
        if (free_slots == -1) {
            ExFreePoolWithTag(r, kTagAnnounce);
            continue;
        }
        if (r->device < 0) {
            KLOCK_QUEUE_HANDLE h;
            KeAcquireInStackQueuedSpinLock(&FlowTableLock, &h);
            CfeFlowContext* c = nullptr;
            for (CfeFlowContext* x = r->key1 < kFlowTableSize ? FlowTable[r->key1] : nullptr; x;
                 x = x->next)
                if (x->sequence == r->key2)
                    c = x;
            AnnounceRecord copy = *r;
            KeReleaseInStackQueuedSpinLock(&h);
            r->device = c ? DeviceOf(&copy, c) : -1;
            if (r->device < 0 || (GetDeviceFlags(r->device, nullptr) & 0x10)) {
                r->device = -1;
                if (++r->tries <= 5)
                    InsertHeadList(&work, &r->links);
                else
                    InsertTailList(&later, &r->links);
                continue;
            }
            r->a.bytes[16] = static_cast<UCHAR>(r->device);
        }
        NTSTATUS s = WriteRingMessage(&r->a, true);
        if (s != STATUS_SUCCESS) {
            if (result == STATUS_SUCCESS || s != static_cast<NTSTATUS>(0x211))
                result = s;
            InsertTailList(&later, &r->links);
            wait_first = true;
            continue;
        }
        if (r->pendingB) {
            s = WriteRingMessage(&r->b, true);
            if (s != STATUS_SUCCESS) {
                // As for A: the connection is announced again by a later pass.
                result = s;
                InsertTailList(&later, &r->links);
                wait_first = true;
                continue;
            }
        }
        ExFreePoolWithTag(r, kTagAnnounce);
    }
    while (!IsListEmpty(&later)) {
        auto* r = CONTAINING_RECORD(RemoveHeadList(&later), AnnounceRecord, links);
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&FlowTableLock, &h);
        for (CfeFlowContext* x = r->key1 < kFlowTableSize ? FlowTable[r->key1] : nullptr; x;
             x = x->next)
            if (x->sequence == r->key2)
                InterlockedAnd(&x->flags, ~1); // a later pass announces it
        KeReleaseInStackQueuedSpinLock(&h);
        ExFreePoolWithTag(r, kTagAnnounce);
    }
    return result;
}

void ResetDeviceRecords() {
    for (auto& d : gDevices) {
        memset(&d, 0, sizeof d);
        d.index = 255;
        d.aperture = 255;
        d.signal = 100;
        d.eventState = -1;
    }
}

NTSTATUS RefreshDeviceRecord(ULONG device, ULONG op) {
    if (device > 15)
        return STATUS_INVALID_PARAMETER;
    SharedAccess shared;
    if (!shared)
        return STATUS_NO_MEMORY;
    UCHAR* e = shared.r1() + cfe::kR1Devices + cfe::kDeviceEntrySize * device;
    UCHAR entry[cfe::kDeviceEntrySize];
    {
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&SharedMemoryLock, &h);
        memcpy(entry, e, sizeof entry);
        KeReleaseInStackQueuedSpinLock(&h);
    }
    const ULONG one = 1;
    if (entry[cfe::kDevFlags] & 0x10) {
        memcpy(e + cfe::kDevAck, &one, 4);
        return STATUS_INVALID_DEVICE_STATE;
    }
    DeviceRecord& d = gDevices[device];
    if (op == 512 || entry[cfe::kDevIndex] != d.index) {
        d.index = entry[cfe::kDevIndex];
        memcpy(d.mac, entry + cfe::kDevMac, 6);
        memcpy(&d.signal, entry + cfe::kDevSignal, 2);
        if (!d.signal)
            d.signal = 100;
        memcpy(d.name, entry + cfe::kDevName, sizeof d.name);
        d.name[255] = 0; // a peer-written name ends inside the record
        d.nameLength = 0;
        while (d.nameLength < 255 && d.name[d.nameLength])
            ++d.nameLength;
    }
    d.flags = entry[cfe::kDevFlags];
    const UCHAR had_internet = d.internet;
    d.internet = ((entry[22] | entry[23]) & 0x40) ? 1 : 0;
    if (d.internet != had_internet && (ReadNoFence64(&DebugMessageMask) & 0x40))
        d.eventState = InternetAccessEvent(device, d);
    if (d.flags & 1) {
        d.aperture = entry[cfe::kDevAperture] <= 15 ? entry[cfe::kDevAperture] : 255;
        d.usable = 1;
    } else {
        d.aperture = 255;
        d.usable = 0;
    }
    memcpy(e + cfe::kDevAck, &one, 4);
    return STATUS_SUCCESS;
}
