// The control device's queue: every I/O control code with its lengths, guard fields,
// effect, completion status and information.
#include "flowcallout/driver.h"

volatile LONG BwcState = 0;
WDFREQUEST volatile PendedWaitRequest = nullptr;
volatile LONG64 DebugMessageMask = static_cast<LONG64>(0xC000000402000003ull);
DeviceCounters gDeviceCounters[16];

namespace {

KSPIN_LOCK gMaskLock;
// Attaching and detaching the peer (map, stop, cancel) run one at a time: a new map
// request may arrive while a cancelled peer's teardown still frees the shaper.
KEVENT gPeerLock;

ULONG U32(const UCHAR* b, size_t off) {
    ULONG v;
    memcpy(&v, b + off, 4);
    return v;
}
USHORT U16(const UCHAR* b, size_t off) {
    USHORT v;
    memcpy(&v, b + off, 2);
    return v;
}
void PutU32(UCHAR* b, size_t off, ULONG v) {
    memcpy(b + off, &v, 4);
}

void EngineStateEvent(LONG prior, LONG now) {
    if (gEtwNotifyEvents & 0x40)
        EtwWriteNotify("Start filtering event",
                       {FNum(EtwField::HEX32, "Prior Bwc State", static_cast<ULONG>(prior)),
                        FNum(EtwField::HEX32, "New BWC State", static_cast<ULONG>(now))});
}

struct Buffers {
    UCHAR* in = nullptr;
    UCHAR* out = nullptr;
};

NTSTATUS GetIn(WDFREQUEST r, size_t n, Buffers* b) {
    PVOID p = nullptr;
    NTSTATUS s = WdfRequestRetrieveInputBuffer(r, n, &p, nullptr);
    b->in = static_cast<UCHAR*>(p);
    return s;
}
NTSTATUS GetOut(WDFREQUEST r, size_t n, Buffers* b) {
    PVOID p = nullptr;
    NTSTATUS s = WdfRequestRetrieveOutputBuffer(r, n, &p, nullptr);
    b->out = static_cast<UCHAR*>(p);
    return s;
}

void Complete(WDFREQUEST r, NTSTATUS s, ULONG_PTR info) {
    WdfRequestCompleteWithInformation(r, s, info);
}

// What a request is checked for first: its input length, the fetch of its input and its
// guard word, each failing with the status its code gives (a guard failure with success
// completes it with nothing done).
struct InputRule {
    size_t length;
    NTSTATUS lengthFail, fetchFail;
    size_t guardAt;
    ULONG guard;
    NTSTATUS guardFail;
};
constexpr size_t kNoGuard = ~size_t{0};

// False when the request failed a check and was completed.
bool Accept(WDFREQUEST r, size_t in_len, const InputRule& rule, Buffers* b) {
    if (in_len != rule.length) {
        Complete(r, rule.lengthFail, 0);
        return false;
    }
    if (!NT_SUCCESS(GetIn(r, rule.length, b))) {
        Complete(r, rule.fetchFail, 0);
        return false;
    }
    if (rule.guardAt != kNoGuard && U32(b->in, rule.guardAt) != rule.guard) {
        Complete(r, rule.guardFail, 0);
        return false;
    }
    return true;
}

void ZeroCounters(ULONG device) {
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&DeviceCounterLock, &h);
    gDeviceCounters[device].sent = gDeviceCounters[device].received = 0;
    gDeviceCounters[device].sentUndelivered = gDeviceCounters[device].receivedUndelivered = 0;
    KeReleaseInStackQueuedSpinLock(&h);
}

void StopPeer() {
    // Stop request: detach the peer and return everything to the closed state.
    PassiveLock serial(&gPeerLock);
    CfeUnmapCommRings();
    CfeSetFilteringState(1, 1);
    ShaperShutdown();
    ReleaseCommRegions();
    InterlockedExchange(&InitStatus, 0);
    ResetApertureTable();
    WDFREQUEST late = static_cast<WDFREQUEST>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&PendedWaitRequest), nullptr));
    if (late && NT_SUCCESS(WdfRequestUnmarkCancelable(late)))
        WdfRequestComplete(late, STATUS_SUCCESS);
    ResetFlowContexts(1);
}

void MapRings(WDFREQUEST request, size_t in_len, size_t out_len) {
    InterlockedIncrement(&InitAttempts);
    if (in_len != 80 || out_len != in_len)
        return Complete(request, STATUS_INVALID_HANDLE, 0);
    Buffers b;
    if (!NT_SUCCESS(GetIn(request, 80, &b))) {
        InterlockedExchange(&InitStatus, 2);
        return Complete(request, STATUS_INVALID_HANDLE, 0);
    }
    if (U32(b.in, 36) != cfe::kGuardA)
        return Complete(request, STATUS_INVALID_HANDLE, 0);
    if (ReadAcquire(&InitStatus) & 0x10)
        return Complete(request, STATUS_SUCCESS, 0);
    cfe::RingDescriptor d;
    memcpy(&d, b.in, sizeof d);
    if (d.version[3] != cfe::kPeerMajor || d.version[2] != cfe::kPeerMinor) {
        CfeTraceMessage(1ull << 63, "%s:   StatiicLib Version Mismatch = %02d.%02d.%02d.%02d",
                        "CfeCoEvtDeviceControl", d.version[3], d.version[2], d.version[1],
                        d.version[0]);
        return Complete(request, STATUS_INVALID_HANDLE, 0);
    }
    if (!NT_SUCCESS(GetOut(request, 80, &b))) {
        InterlockedExchange(&InitStatus, 4);
        return Complete(request, STATUS_INVALID_HANDLE, 0);
    }
    ULONG reason = 0;
    ULONG_PTR info = 80;
    NTSTATUS s;
    {
        PassiveLock serial(&gPeerLock);
        ResetDeviceRecords();
        s = CfeMapCommRings(&d, &reason, &info);
    }
    if (reason)
        PutU32(b.out, 0, reason); // the information stays at 80, so the peer reads it
    NTSTATUS done = STATUS_SUCCESS;
    if (NT_SUCCESS(s)) {
        InterlockedExchange(&InitStatus, 0x10);
    } else if (s == STATUS_OBJECT_TYPE_MISMATCH) {
        InterlockedExchange(&InitStatus, 0x40);
    } else if (s == STATUS_INVALID_PARAMETER) {
        InterlockedExchange(&InitStatus, 0x20);
    } else if (s == STATUS_DEVICE_ALREADY_ATTACHED) {
        InterlockedExchange(&InitStatus, 0x10);
    } else if (s == STATUS_FILE_NOT_AVAILABLE) {
        InterlockedOr(&InitStatus, 0x80);
    } else {
        InterlockedOr(&InitStatus, 8);
        done = s;
    }
    Complete(request, done, info);
}

void QueryDevice(WDFREQUEST request, size_t in_len, size_t out_len) {
    if (in_len != 32 || out_len != 1232)
        return Complete(request, STATUS_INVALID_HANDLE, 0);
    Buffers b;
    if (!NT_SUCCESS(GetIn(request, 32, &b)))
        return Complete(request, STATUS_INSUFFICIENT_RESOURCES, 0);
    if (U32(b.in, 8) != cfe::kGuardE)
        return Complete(request, STATUS_INVALID_PARAMETER, 0);
    if (b.in[22] != cfe::kPeerMinor || b.in[23] != cfe::kPeerMajor)
        return Complete(request, STATUS_INVALID_HANDLE, 0);
    const UCHAR device = b.in[0];
    if ((device & 0x80) || device > 15)
        return Complete(request, STATUS_INVALID_PARAMETER, 0);
    if (!NT_SUCCESS(GetOut(request, 1232, &b)))
        return Complete(request, STATUS_INSUFFICIENT_RESOURCES, 0);
    KeSpeculationBarrier();
    UCHAR out[1232] = {};
    SharedAccess shared;
    LONG status;
    if (!PeerAttached())
        status = -4;
    else if (!shared)
        status = -3;
    else if (ReadAcquire(&BwcState) != 1)
        status = -2;
    else
        status = 0;
    if (status < 0) {
        USHORT init = static_cast<USHORT>(ReadAcquire(&InitStatus));
        USHORT attempts = static_cast<USHORT>(ReadAcquire(&InitAttempts));
        memcpy(out + 4, &init, 2);
        memcpy(out + 6, &attempts, 2);
    } else {
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&SharedMemoryLock, &h);
        memcpy(out + 8, shared.r1() + cfe::kR1Devices + cfe::kDeviceEntrySize * device,
               cfe::kDeviceEntrySize);
        KeReleaseInStackQueuedSpinLock(&h);
        const UCHAR* entry = out + 8;
        if (entry[cfe::kDevIndex] != 0xFF) {
            status = 1;
            const UCHAR aperture = entry[cfe::kDevAperture];
            if ((entry[cfe::kDevFlags] & 1) && aperture <= 15) {
                KeSpeculationBarrier();
                memcpy(out + 1168,
                       shared.r1() + cfe::kR1ShapingSlots + cfe::kShapingSlotSize * aperture,
                       cfe::kShapingSlotSize);
                PutU32(out, 4, 1);
            }
        }
    }
    memcpy(out, &status, 4);
    memcpy(b.out, out, sizeof out);
    Complete(request, STATUS_SUCCESS, 1232);
}

void ReadCounters(WDFREQUEST request, size_t in_len, size_t out_len) {
    if (in_len != 32 || out_len != 40)
        return Complete(request, STATUS_INVALID_HANDLE, 0);
    Buffers b;
    if (!NT_SUCCESS(GetIn(request, 32, &b)))
        return Complete(request, STATUS_INVALID_HANDLE, 0);
    ULONG64 d3;
    memcpy(&d3, b.in + 24, 8);
    if (U32(b.in, 8) != cfe::kGuardD1 || U32(b.in, 16) != cfe::kGuardD2 || d3 != cfe::kGuardD3)
        return Complete(request, STATUS_INVALID_HANDLE, 0);
    const ULONG device = U32(b.in, 0);
    if (device > 15 || U16(b.in, 4) != 32)
        return Complete(request, STATUS_INVALID_HANDLE, 0);
    const USHORT reset = U16(b.in, 12);
    KeSpeculationBarrier();
    {
        SharedAccess shared;
        if (!shared)
            return Complete(request, STATUS_INVALID_HANDLE, 0);
        const UCHAR* entry = shared.r1() + cfe::kR1Devices + cfe::kDeviceEntrySize * device;
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&SharedMemoryLock, &h);
        const UCHAR index = entry[cfe::kDevIndex], flags = entry[cfe::kDevFlags];
        KeReleaseInStackQueuedSpinLock(&h);
        if (index == 0xFF || !(flags & 1))
            return Complete(request, STATUS_INVALID_HANDLE, 0);
    }
    if (!NT_SUCCESS(GetOut(request, 40, &b)))
        return Complete(request, STATUS_INVALID_HANDLE, 0);
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&DeviceCounterLock, &h);
    DeviceCounters& c = gDeviceCounters[device];
    ULONG64 v[4] = {c.sent, c.received, c.sentUndelivered, c.receivedUndelivered};
    if (reset)
        c.sent = c.received = c.sentUndelivered = c.receivedUndelivered = 0;
    KeReleaseInStackQueuedSpinLock(&h);
    memset(b.out, 0, 40);
    memcpy(b.out, v, sizeof v);
    Complete(request, STATUS_SUCCESS, 40);
}

} // namespace

void LockPeerTransitions() {
    KeWaitForSingleObject(&gPeerLock, Executive, KernelMode, FALSE, nullptr);
}
void UnlockPeerTransitions() {
    KeSetEvent(&gPeerLock, 0, FALSE);
}

bool PeerAttached() {
    return ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&PendedWaitRequest)) !=
           nullptr;
}

NTSTATUS CreateDefaultQueue(WDFDEVICE device) {
    KeInitializeSpinLock(&gMaskLock);
    KeInitializeEvent(&gPeerLock, SynchronizationEvent, TRUE);
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = CfeCoEvtDeviceControl;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
}

VOID CfeCoCancelPendingRequest(WDFREQUEST request) {
    PassiveLock serial(&gPeerLock);
    // The flow statistics go first, so the teardown below writes none into them.
    WithdrawFlowStatsRegion();
    {
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&FlowTableLock, &h);
        InterlockedExchange(&BwcState, 0);
        InterlockedExchange(&RingsMapped, 0);
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&PendedWaitRequest),
                                          nullptr, request);
        KeReleaseInStackQueuedSpinLock(&h);
    }
    CancelShaperTimers();
    ShaperShutdown();
    ResetFlowContexts(1);
    CfeSetFilteringState(1, 1);
    InterlockedExchange(&InitStatus, 0);
    ReleaseCommRegions();
    WdfRequestComplete(request, STATUS_CANCELLED);
}

VOID CfeCoEvtDeviceControl(WDFQUEUE, WDFREQUEST request, size_t out_len, size_t in_len,
                           ULONG code) {
    Buffers b;
    switch (code) {
    case cfe::IOCTL_CFE_MAP_COMM_RINGS:
        return MapRings(request, in_len, out_len);

    case cfe::IOCTL_CFE_UNMAP_COMM_RINGS:
        if (!Accept(request, in_len,
                    {12, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, 4, cfe::kGuardA,
                     STATUS_SUCCESS},
                    &b))
            return;
        StopPeer();
        return Complete(request, STATUS_SUCCESS, 12);

    case cfe::IOCTL_CFE_WAIT_PEER: {
        if (!Accept(request, in_len,
                    {12, STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES, 4, cfe::kGuardA,
                     STATUS_SUCCESS},
                    &b))
            return;
        NTSTATUS s = WdfRequestMarkCancelableEx(request, CfeCoCancelPendingRequest);
        if (!NT_SUCCESS(s))
            return Complete(request, s, 0);
        // One pended wait at a time: a second one replaces nothing and completes at once.
        if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&PendedWaitRequest),
                                              request, nullptr) != nullptr) {
            if (NT_SUCCESS(WdfRequestUnmarkCancelable(request)))
                Complete(request, STATUS_SUCCESS, 0);
        }
        return;
    }

    case cfe::IOCTL_CFE_PAUSE_BWC: {
        if (!Accept(request, in_len,
                    {12, STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES, 4, cfe::kGuardB,
                     STATUS_SUCCESS},
                    &b))
            return;
        if (!ReadAcquire(&RingsMapped))
            return Complete(request, STATUS_INVALID_DEVICE_STATE, 0);
        LONG old = InterlockedOr(&BwcState, 2);
        if ((old & 1) && !(old & 2)) {
            DropAllApertureQueues(false);
            EngineStateEvent(old, old | 2);
            return Complete(request, STATUS_SUCCESS, 12);
        }
        if (!(old & 2))
            InterlockedAnd(&BwcState, ~2);
        return Complete(request, STATUS_INVALID_DEVICE_STATE, 0);
    }

    case cfe::IOCTL_CFE_START_BWC: {
        if (!Accept(request, in_len,
                    {12, STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES, 4, cfe::kGuardA,
                     STATUS_SUCCESS},
                    &b))
            return;
        LONG old = InterlockedExchange(&BwcState, 1);
        EngineStateEvent(old, old);
        EngineStateEvent(old, 1);
        QueueAnnounceWorkItem();
        return Complete(request, STATUS_SUCCESS, 12);
    }

    case cfe::IOCTL_CFE_SET_APERTURE_MODE:
    case cfe::IOCTL_CFE_SET_APP_SHAPING:
    case cfe::IOCTL_CFE_SET_CLASS_CEILING: {
        if (out_len != 4)
            return Complete(request, STATUS_INVALID_HANDLE, 0);
        if (!Accept(request, in_len,
                    {28, STATUS_INVALID_HANDLE, STATUS_INVALID_HANDLE, 12, cfe::kGuardA,
                     STATUS_INVALID_HANDLE},
                    &b))
            return;
        if (U32(b.in, 24) != 28)
            return Complete(request, STATUS_INVALID_HANDLE, 0);
        UCHAR in[28];
        memcpy(in, b.in, sizeof in);
        if (!NT_SUCCESS(GetOut(request, 4, &b)))
            return Complete(request, STATUS_INVALID_HANDLE, 0);
        b.out[0] = 1;
        const ULONG a0 = U32(in, 0), a4 = U32(in, 4), a8 = U32(in, 8), a16 = U32(in, 16),
                    a20 = U32(in, 20);
        if (code == cfe::IOCTL_CFE_SET_APERTURE_MODE) {
            if (a0 > 15)
                return Complete(request, STATUS_INVALID_DEVICE_REQUEST, 0);
            KeSpeculationBarrier();
            SetApertureMode(a0, a4, a16, a20);
        } else if (code == cfe::IOCTL_CFE_SET_APP_SHAPING) {
            SetAppShaping(a0, a4, a8, a16, a20);
        } else {
            SetClassCeilings(a0, a8, a16, a20);
        }
        PVOID again = nullptr;
        NTSTATUS s = WdfRequestRetrieveOutputBuffer(request, 4, &again, nullptr);
        return Complete(request, s, 4);
    }

    case cfe::IOCTL_CFE_START_FILTERING:
    case cfe::IOCTL_CFE_STOP_FILTERING: {
        const bool start = code == cfe::IOCTL_CFE_START_FILTERING;
        const NTSTATUS fetch = start ? STATUS_INVALID_HANDLE : STATUS_INVALID_PARAMETER;
        const NTSTATUS guard = start ? STATUS_INVALID_HANDLE : STATUS_SUCCESS;
        if (!Accept(request, in_len, {16, STATUS_INVALID_PARAMETER, fetch, 8, cfe::kGuardA, guard},
                    &b))
            return;
        CfeSetFilteringState(start ? 2 : 1, U32(b.in, 4));
        return Complete(request, STATUS_SUCCESS, 16);
    }

    case cfe::IOCTL_CFE_PING:
        if (!Accept(request, in_len,
                    {16, STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES, 0, cfe::kGuardA,
                     STATUS_SUCCESS},
                    &b))
            return;
        return Complete(request, STATUS_SUCCESS, 16);

    case cfe::IOCTL_CFE_NOP:
        return Complete(request, STATUS_SUCCESS, 0);

    case cfe::IOCTL_CFE_SET_DEFAULT_APP_SHAPING: {
        if (!Accept(request, in_len,
                    {16, STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES, 0, cfe::kGuardA,
                     STATUS_INVALID_PARAMETER_1},
                    &b))
            return;
        NTSTATUS s = SetAppShaping(2049, 2, U32(b.in, 4), U32(b.in, 8), U32(b.in, 12));
        return Complete(request, s, 16);
    }

    case cfe::IOCTL_CFE_QUERY_DEVICE:
        return QueryDevice(request, in_len, out_len);

    case cfe::IOCTL_CFE_READ_DEVICE_COUNTERS:
        return ReadCounters(request, in_len, out_len);

    case cfe::IOCTL_CFE_DEVICE_OP: {
        if (!Accept(request, in_len,
                    {16, STATUS_INVALID_HANDLE, STATUS_INVALID_HANDLE, 8, cfe::kGuardC,
                     STATUS_INVALID_HANDLE},
                    &b))
            return;
        const UCHAR device = b.in[0];
        const ULONG op = U32(b.in, 4);
        if (device > 15)
            return Complete(request, STATUS_INVALID_PARAMETER, 0);
        KeSpeculationBarrier();
        if (op == 1 || op == 2)
            ZeroCounters(device);
        else if (op == 256 || op == 512)
            RefreshDeviceRecord(device, op);
        return Complete(request, STATUS_SUCCESS, 16);
    }

    case cfe::IOCTL_CFE_SET_GLOBAL_MASK: {
        if (!Accept(request, in_len,
                    {16, STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES, 8, cfe::kGuardB,
                     STATUS_SUCCESS},
                    &b))
            return;
        ULONG64 value;
        memcpy(&value, b.in, 8);
        const ULONG op = U32(b.in, 12);
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&gMaskLock, &h);
        if (op == 1)
            InterlockedExchange64(&DebugMessageMask, DebugMessageMask | static_cast<LONG64>(value));
        else if (op == 2)
            InterlockedExchange64(&DebugMessageMask,
                                  DebugMessageMask & ~static_cast<LONG64>(value));
        else if (op == 3)
            InterlockedExchange(&EnableDscp, 1);
        else if (op == 4)
            InterlockedExchange(&EnableDscp, 0);
        KeReleaseInStackQueuedSpinLock(&h);
        return Complete(request, STATUS_SUCCESS, 16);
    }

    case cfe::IOCTL_CFE_QUERY_QUEUE_TOTALS: {
        if (out_len != in_len)
            return Complete(request, STATUS_INVALID_PARAMETER, 0);
        if (!Accept(request, in_len,
                    {24, STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES, 12, cfe::kGuardB,
                     STATUS_INVALID_PARAMETER_1},
                    &b))
            return;
        if (!NT_SUCCESS(GetOut(request, 24, &b)))
            return Complete(request, STATUS_INVALID_PARAMETER_2, 0);
        ULONG rx = 0, tx = 0, rxb = 0, txb = 0;
        QueryQueueTotals(&rx, &tx, &rxb, &txb);
        PutU32(b.out, 4, rx);
        PutU32(b.out, 8, tx);
        PutU32(b.out, 16, rxb);
        PutU32(b.out, 20, txb);
        return Complete(request, STATUS_SUCCESS, 24);
    }

    case cfe::IOCTL_CFE_SET_FLAGS: {
        if (!Accept(request, in_len,
                    {12, STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES, 4, cfe::kGuardB,
                     STATUS_SUCCESS},
                    &b))
            return;
        const ULONG value = U32(b.in, 0), selector = U32(b.in, 8);
        if (selector == 1 || selector == 2) {
            if (value == 1)
                InterlockedOr(&DirectionSwitches, static_cast<LONG>(selector));
            else
                InterlockedAnd(&DirectionSwitches, ~static_cast<LONG>(selector));
        }
        return Complete(request, STATUS_SUCCESS, 12);
    }

    case cfe::IOCTL_CFE_GET_STATUS:
        if (!Accept(request, in_len,
                    {8, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, kNoGuard, 0, 0}, &b))
            return;
        PutU32(b.in, 0, 0);
        return Complete(request, STATUS_SUCCESS, 8);

    default:
        return Complete(request, STATUS_INVALID_PARAMETER, 0);
    }
}
