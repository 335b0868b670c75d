// Connection redirection: the bind- and connect-redirect callouts move an application's
// new sockets to the local address of a device the peer or the policy chooses, at once
// when the application's choice is known, else by pending the request and asking the
// peer, whose answer arrives through the command ring.
#include "flowcallout/redirect.h"
#include "flowcallout/driver.h"
#include "flowcallout/packet.h"

volatile LONG AppliedRedirectCommands = 0;
RedirectEntry* RedirectTable[kRedirectTableSize];
KSPIN_LOCK RedirectLock;

namespace {

const GUID kBindV4 = {0xF10833B8, 0xEC38, 0x4567, {0xA7, 0xC6, 0x62, 0x74, 0x5E, 0x20, 0xCD, 0x1A}};
const GUID kBindV6 = {0x19586F54, 0x4FD5, 0x4834, {0x95, 0xA6, 0x97, 0xAC, 0x0C, 0x32, 0xC3, 0x3F}};
const GUID kConnV4 = {0xD9592FCC, 0x30AA, 0x45D2, {0x80, 0x23, 0x43, 0x6B, 0x2B, 0xD6, 0x79, 0x69}};
const GUID kConnV6 = {0x3F2C1B08, 0x9E98, 0x4AEB, {0x88, 0x53, 0x7A, 0x81, 0xA1, 0x81, 0xB7, 0x1C}};

constexpr ULONG kTagPended = PoolTag("Redr");
constexpr ULONG kTagCandidates = PoolTag("RAry");
constexpr ULONG kTableSize = kRedirectTableSize;
constexpr LONG kChoiceSplit = -2, kChoiceNone = -4, kChoiceNoRedirect = -5, kChoiceRestricted = -6;
// An unanswered request is completed unredirected after this long (100 ns units).
constexpr ULONG64 kPendLimit = 5ull * 1000 * 10000;

UINT32 gBindV4Id = 0, gBindV6Id = 0, gConnV4Id = 0, gConnV6Id = 0;

} // namespace

struct RedirectRequest {
    ULONG pid;
    UCHAR path[256];
    ULONG pathLength;
    bool connect;
    USHORT family;
    UCHAR protocol;
    USHORT localPort, remotePort;
    AddressRecord local, remote;
    ULONG localKind, remoteKind;
    ULONG reasons;
    LONG device;
};

namespace {

// Reason bits of a request (for the traces and the rejection rule).
constexpr ULONG kReasonPorts = 0x1, kReasonLoopback = 0x2, kReasonRemote = 0x4,
                kReasonProtocol = 0x8, kReasonSpecificBind = 0x80, kReasonExcluded = 0x200;

struct PendedRedirect {
    LIST_ENTRY entryLinks, allLinks;
    ULONG state; // 1 listed, 2 pended, 4 created
    UINT64 classifyHandle;
    PVOID layerData;
    HANDLE redirectHandle;
    UINT64 filterId;
    FWPS_CLASSIFY_OUT0 out;
    RedirectRequest request;
    ULONG hash;
    UINT16 layerId;
    ULONG64 pendedAt;
    RedirectEntry* entry;
};

struct Candidate {
    LONG device;
    AddressRecord address;
    UCHAR aperture, onLan, internet, split;
    USHORT signal;
};
struct CandidateList {
    Candidate c[16];
    ULONG count, onLan, internet, inSplit;
    const char* mode;
};

LIST_ENTRY gPendedAll;
bool gRedirectReady = false;
KTIMER gPendTimer;
KDPC gPendDpc;
volatile LONG gPendTimerArmed = 0;

ULONG ProtoIndex(UCHAR protocol) {
    return protocol == 6 ? 0 : 1;
}

const char* ProtoWord(UCHAR protocol) {
    return protocol == 6 ? "TCP" : "UDP";
}

bool NotifyGate() {
    return (gEtwNotifyEvents & 0x40) != 0;
}

// The bytes a request keeps of an image path: the last 255, so the image name stays.
void PathTail(const UCHAR* path, ULONG length, const UCHAR** tail, ULONG* tail_length) {
    if (length > 255) {
        *tail = path + (length - 255);
        *tail_length = 255;
    } else {
        *tail = path;
        *tail_length = length;
    }
}

const char* RequestReason(LONG device, bool asked) {
    switch (device) {
    case -2:
        return " Split Redirection";
    case -3:
        return " BestPath";
    case -4:
        return " Specific Bind";
    case -5:
        return " None Requested";
    case -7:
        return " Invalid address";
    default:
        return asked && device >= 0 && device <= 15 ? " App Requested" : " Unknown";
    }
}

void RequestTrace(const RedirectRequest* r, LONG device, bool asked) {
    if (!NotifyGate())
        return;
    const uint16_t n = static_cast<uint16_t>(r->pathLength);
    if (device == -6) {
        EtwWriteNotify("Reject Request",
                       {FNum(EtwField::U64, "PID", r->pid),
                        FAStr("Protocol", ProtoWord(r->protocol)),
                        n ? FWStrN("App Name", r->path, n) : FWStr("App Name", u" Unknown"),
                        FNum(EtwField::I32, "Redirected DeviceID", static_cast<ULONG>(-6)),
                        FAStr("Reason", " Restricted App")});
        return;
    }
    EtwWriteNotify("Redirection Request",
                   {FNum(EtwField::U64, "PID", r->pid), FAStr("Protocol", ProtoWord(r->protocol)),
                    n ? FWStrN("App Name", r->path, n) : FWStr("App Name", u" Unknown"),
                    FNum(EtwField::I32, "Redir DeviceID", static_cast<ULONG>(device)),
                    FAStr("Reason", RequestReason(device, asked))});
}

const char* ExclusionReason(ULONG code) {
    switch (code) {
    case 1:
        return " Insufficient Connections";
    case 2:
        return " VPN/Virtual Connected";
    case 5:
        return " Invalid Memory Map";
    case 6:
        return " Signal Strength";
    case 7:
        return " Disconnected";
    case 8:
        return "Unsupported";
    case 9:
        return " Not in Split list";
    case 10:
        return "No Internet";
    case 11:
        return "Not Local Lan";
    case 12:
        return "Split list is Empty";
    case 13:
        return " BPath: Not in Split list";
    default:
        return " Unknown";
    }
}

// kind 1: the redirection itself failed; otherwise one device was left out of the choice.
void RedirectFailureTrace(ULONG kind, LONG device, ULONG code) {
    if (!NotifyGate())
        return;
    const char* event = kind != 1      ? "Device Excluded"
                        : device == -2 ? "Redirection Failed Split Requested"
                                       : "Redirection Failed";
    EtwWriteNotify(event, {FNum(EtwField::I32, "DeviceId", static_cast<ULONG>(device)),
                           FAStr("Reason", ExclusionReason(code))});
}

void ExcludedTrace(LONG device, ULONG code) {
    RedirectFailureTrace(0, device, code);
}

bool IsMapped(const UCHAR* a) {
    static const UCHAR prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return memcmp(a, prefix, 12) == 0;
}

bool IsUla(const UCHAR* a) {
    return a[0] == 0xFC || a[0] == 0xFD;
}

// One read of a device entry, under the shared-memory lock.
bool ReadDeviceEntry(const SharedAccess& shared, ULONG i, UCHAR* entry) {
    if (!shared || i > 15)
        return false;
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&SharedMemoryLock, &h);
    memcpy(entry, shared.r1() + cfe::kR1Devices + cfe::kDeviceEntrySize * i, cfe::kDeviceEntrySize);
    KeReleaseInStackQueuedSpinLock(&h);
    return true;
}

// The entry whose index byte names the device.
bool ReadDeviceByIndex(const SharedAccess& shared, LONG device, UCHAR* entry) {
    for (ULONG i = 0; i < 16; ++i)
        if (ReadDeviceEntry(shared, i, entry) && entry[cfe::kDevFlags] &&
            entry[cfe::kDevIndex] == static_cast<UCHAR>(device))
            return true;
    return false;
}

ULONG ListCount(const UCHAR* entry, size_t offset, ULONG room) {
    ULONG n;
    memcpy(&n, entry + offset, 4);
    return n > room ? room : n;
}

bool HasInternet(const UCHAR* entry) {
    return ((entry[cfe::kDevFlagBytes] | entry[cfe::kDevFlagBytes + 1]) & 0x40) != 0;
}

void MappedForm(const UCHAR* entry, UCHAR* out) {
    memset(out, 0, 16);
    out[10] = out[11] = 0xFF;
    memcpy(out + 12, entry + cfe::kDevIpv4, 4);
}

ULONG HostIpv4(const UCHAR* net) {
    return (ULONG(net[0]) << 24) | (ULONG(net[1]) << 16) | (ULONG(net[2]) << 8) | net[3];
}

void FreeEntryMemory(RedirectEntry* e) {
    e->state = 2;
    ExFreePoolWithTag(e, kTagRedirect);
}

// Takes the pended requests off their lists (lock held); the caller completes them.
void UnlinkPended(PendedRedirect* p) {
    if (p->state & 1) {
        RemoveEntryList(&p->entryLinks);
        RemoveEntryList(&p->allLinks);
        if (p->entry && p->entry->pendCount)
            --p->entry->pendCount;
        p->state &= ~1u;
    }
}

void CompletePendedRedirect(PendedRedirect* p, bool apply);

// Detaches an entry from its slot (lock held): its pended requests move to `done`; the
// memory goes now, or with the last use.
void DetachEntry(RedirectEntry* e, LIST_ENTRY* done) {
    while (!IsListEmpty(&e->pendList)) {
        auto* p = CONTAINING_RECORD(e->pendList.Flink, PendedRedirect, entryLinks);
        UnlinkPended(p);
        p->entry = nullptr;
        InsertTailList(done, &p->allLinks);
    }
    if (RedirectTable[e->pid] == e)
        RedirectTable[e->pid] = nullptr;
    if (e->useCount > 0)
        e->state = 1;
    else
        FreeEntryMemory(e);
}

void CompleteList(LIST_ENTRY* done) {
    while (!IsListEmpty(done)) {
        auto* p = CONTAINING_RECORD(RemoveHeadList(done), PendedRedirect, allLinks);
        CompletePendedRedirect(p, false);
    }
}

void ReleaseEntryLocked(RedirectEntry* e) {
    if (e->useCount > 0)
        --e->useCount;
    if (e->useCount == 0 && e->state == 1)
        FreeEntryMemory(e);
}

// Finds the application's entry (lock held): one per process id; a different path or
// hash in the slot means a new process reuses the id, and the old entry is replaced.
RedirectEntry* FindRedirectEntryLocked(ULONG pid, const UCHAR* path, ULONG length, bool create,
                                       LIST_ENTRY* done) {
    if (pid >= kTableSize)
        return nullptr;
    const UCHAR* tail;
    ULONG n;
    PathTail(path, length, &tail, &n);
    const ULONG hash = RedirectEntryHash(path, length);
    RedirectEntry* e = RedirectTable[pid];
    if (e) {
        const ULONG shorter = std::min(n, e->pathLength);
        if (e->hash == hash && memcmp(e->path, tail, shorter) == 0)
            return e;
        if (!create)
            return nullptr;
        DetachEntry(e, done);
    }
    if (!create)
        return nullptr;
    e = static_cast<RedirectEntry*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(RedirectEntry), kTagRedirect));
    if (!e)
        return nullptr;
    InitializeListHead(&e->pendList);
    e->pid = pid;
    memcpy(e->path, tail, n);
    e->pathLength = n;
    e->hash = hash;
    for (auto& d : e->proto) {
        d.choice = kChoiceNone;
        d.previous = kChoiceNone;
        d.savedDevice = 255;
        d.saved = kChoiceNone;
    }
    e->peerDevice = 255;
    e->trafficClass = 2048;
    RedirectTable[pid] = e;
    return e;
}

void ArmPendTimer() {
    if (InterlockedCompareExchange(&gPendTimerArmed, 1, 0) == 0) {
        LARGE_INTEGER due;
        due.QuadPart = -1000 * 10000ll;
        KeSetTimerEx(&gPendTimer, due, 1000, &gPendDpc);
    }
}

// Completes, unredirected, every request the peer left unanswered for too long.
VOID PendTimerDpc(PKDPC, PVOID, PVOID, PVOID) {
    LIST_ENTRY done;
    InitializeListHead(&done);
    const ULONG64 now = KeQueryInterruptTime();
    bool empty;
    {
        InStackLock lock(&RedirectLock);
        LIST_ENTRY* l = gPendedAll.Flink;
        while (l != &gPendedAll) {
            auto* p = CONTAINING_RECORD(l, PendedRedirect, allLinks);
            l = l->Flink;
            if (now - p->pendedAt >= kPendLimit) {
                UnlinkPended(p);
                InsertTailList(&done, &p->allLinks);
            }
        }
        empty = IsListEmpty(&gPendedAll);
        if (empty) {
            KeCancelTimer(&gPendTimer);
            InterlockedExchange(&gPendTimerArmed, 0);
        }
    }
    CompleteList(&done);
}

void ReleaseHandles(UINT64 classify, PVOID, HANDLE redirect) {
    if (redirect)
        FwpsRedirectHandleDestroy0(redirect);
    if (classify)
        FwpsReleaseClassifyHandle0(classify);
}

ULONG EarlierRedirections(const void* layerData, bool connect) {
    if (!connect)
        return 0;
    ULONG n = 0;
    auto* r = static_cast<const FWPS_CONNECT_REQUEST0*>(layerData)->previousVersion;
    for (; r && n < 64; r = r->previousVersion)
        if (r->modifierFilterId)
            ++n;
    return n;
}

// Reads the classify values of a bind or connect into a request; 0 when it is a
// candidate for redirection.
ULONG ParseRedirectRequestImpl(const FWPS_INCOMING_VALUES0* values,
                               const FWPS_INCOMING_METADATA_VALUES0* meta, RedirectRequest* r) {
    memset(r, 0, sizeof *r);
    r->device = -1;
    if (!(ReadAcquire(&FilteringState) & 2) || ReadPeerState(nullptr) <= 1 ||
        !(ReadAcquire(&BwcState) & 1))
        return 1;
    const ULONG64 pid =
        FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_PROCESS_ID) ? meta->processId : 0;
    if (pid >= kTableSize)
        return 1;
    r->pid = static_cast<ULONG>(pid);
    if (FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_PROCESS_PATH) &&
        meta->processPath && meta->processPath->data) {
        const UCHAR* tail;
        ULONG n;
        PathTail(meta->processPath->data, meta->processPath->size, &tail, &n);
        memcpy(r->path, tail, n);
        r->pathLength = n;
    }
    if (IsProcessExcluded(r)) {
        r->reasons |= kReasonExcluded;
        return 1;
    }
    const UINT16 layer = values->layerId;
    r->connect =
        layer == FWPS_LAYER_ALE_CONNECT_REDIRECT_V4 || layer == FWPS_LAYER_ALE_CONNECT_REDIRECT_V6;
    r->family =
        (layer == FWPS_LAYER_ALE_CONNECT_REDIRECT_V6 || layer == FWPS_LAYER_ALE_BIND_REDIRECT_V6)
            ? AF_INET6
            : AF_INET;
    const auto& v = values->incomingValue;
    const int local_i = r->connect ? FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_IP_LOCAL_ADDRESS
                                   : FWPS_FIELD_ALE_BIND_REDIRECT_V4_IP_LOCAL_ADDRESS;
    const int port_i = r->connect ? FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_IP_LOCAL_PORT
                                  : FWPS_FIELD_ALE_BIND_REDIRECT_V4_IP_LOCAL_PORT;
    const int proto_i = r->connect ? FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_IP_PROTOCOL
                                   : FWPS_FIELD_ALE_BIND_REDIRECT_V4_IP_PROTOCOL;
    r->protocol = v[proto_i].value.uint8;
    r->localPort = v[port_i].value.uint16;
    r->local.family = r->remote.family = r->family;
    auto read_addr = [&](int i, AddressRecord* a) {
        if (r->family == AF_INET)
            memcpy(a->address, &v[i].value.uint32, 4);
        else if (v[i].value.byteArray16)
            memcpy(a->address, v[i].value.byteArray16->byteArray16, 16);
    };
    read_addr(local_i, &r->local);
    if (r->connect) {
        r->remotePort = v[FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_IP_REMOTE_PORT].value.uint16;
        read_addr(FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_IP_REMOTE_ADDRESS, &r->remote);
    } else if (r->protocol == 6) {
        r->reasons |= kReasonProtocol;
        return 1;
    }
    if (r->protocol != 6 && r->protocol != 17) {
        r->reasons |= kReasonProtocol;
        return 1;
    }
    static const UCHAR zero[16] = {};
    if (r->family == AF_INET) {
        if (memcmp(r->local.address, zero, 4) != 0) {
            r->reasons |= kReasonSpecificBind;
            return 1;
        }
        if (r->connect) {
            if (PortVerdict(r->remotePort, r->localPort, 0) == kNotTracked) {
                r->reasons |= kReasonPorts;
                return 1;
            }
            ULONG remote;
            memcpy(&remote, r->remote.address, 4);
            AddressRecord probe = r->remote;
            AddressRecord other{};
            other.family = AF_INET;
            const ULONG first = remote >> 24;
            if (first == 127) {
                r->reasons |= kReasonLoopback;
                return 1;
            }
            // The resolver, multicast and broadcast tests of the flow admission.
            if (!NT_SUCCESS(ValidateFlowAddresses(&probe, &other, 0))) {
                r->reasons |= kReasonRemote;
                return 1;
            }
        }
        return 0;
    }
    // IPv6
    if (r->connect) {
        if (PortVerdict(r->remotePort, r->localPort, 0) == kNotTracked) {
            r->reasons |= kReasonPorts;
            return 1;
        }
        if (!IsUsableIpv6Address(r->remote.address, &r->remoteKind)) {
            r->reasons |= kReasonRemote;
            return 1;
        }
    }
    if (memcmp(r->local.address, zero, 16) != 0) {
        r->reasons |= kReasonSpecificBind;
        if (IsUsableIpv6Address(r->local.address, &r->localKind))
            r->device = FindDeviceByIpv6(r->local.address, nullptr, nullptr);
        return 1;
    }
    r->remoteKind = 0;
    return 0;
}

// Records a decision in the application's entry for the protocol (lock held).
void RecordDecision(RedirectEntry* e, UCHAR protocol, LONG choice, LONG mode) {
    RedirectDecision& d = e->proto[ProtoIndex(protocol)];
    d.previous = d.choice;
    d.choice = choice;
    d.mode = mode;
    d.decided = 1;
}

// Writes the chosen device's address as the socket's new local address; false when the
// device gives none (the socket is then left alone).
bool WriteRedirectAddress(RedirectRequest* r, LONG device, void* layerData) {
    SharedAccess shared;
    UCHAR entry[cfe::kDeviceEntrySize];
    if (!ReadDeviceByIndex(shared, device, entry))
        return false;
    SOCKADDR_STORAGE* target =
        r->connect ? &static_cast<FWPS_CONNECT_REQUEST0*>(layerData)->localAddressAndPort
                   : &static_cast<FWPS_BIND_REQUEST0*>(layerData)->localAddressAndPort;
    if (r->family == AF_INET) {
        static const UCHAR zero[4] = {};
        if (!memcmp(entry + cfe::kDevIpv4, zero, 4))
            return false;
        auto* in = reinterpret_cast<SOCKADDR_IN*>(target);
        in->sin_family = AF_INET;
        memcpy(in->sin_addr, entry + cfe::kDevIpv4, 4);
        const ULONG host = HostIpv4(entry + cfe::kDevIpv4);
        memcpy(r->local.address, &host, 4);
        return true;
    }
    UCHAR source[16];
    if (!ChooseIpv6Source(entry, source, r->localKind, r->remoteKind))
        return false;
    auto* in6 = reinterpret_cast<SOCKADDR_IN6*>(target);
    in6->sin6_family = AF_INET6;
    memcpy(in6->sin6_addr, source, 16);
    memcpy(r->local.address, source, 16);
    return true;
}

// Redirects a request that needs no answer of the peer: binds it to the device's
// address and permits.
NTSTATUS RedirectNow(RedirectRequest* r, RedirectEntry* e, const void* classifyContext,
                     const FWPS_FILTER3* filter, FWPS_CLASSIFY_OUT0* out, LONG device) {
    UINT64 handle = 0;
    NTSTATUS s = FwpsAcquireClassifyHandle0(const_cast<void*>(classifyContext), 0, &handle);
    if (!NT_SUCCESS(s))
        return s;
    PVOID data = nullptr;
    s = FwpsAcquireWritableLayerDataPointer0(handle, filter->filterId, 0, &data, out);
    if (!NT_SUCCESS(s)) {
        ReleaseHandles(handle, nullptr, nullptr);
        return s;
    }
    HANDLE redirect = nullptr;
    s = FwpsRedirectHandleCreate0(&kProviderKey, 0, &redirect);
    if (NT_SUCCESS(s) && EarlierRedirections(data, r->connect) >= 3)
        s = STATUS_TOO_MANY_COMMANDS;
    if (NT_SUCCESS(s) && !WriteRedirectAddress(r, device, data))
        s = STATUS_NDIS_INVALID_ADDRESS;
    if (NT_SUCCESS(s)) {
        {
            InStackLock lock(&RedirectLock);
            e->proto[ProtoIndex(r->protocol)].used = 1;
        }
        PermitVerdict(filter, out);
        FwpsApplyModifiedLayerData0(handle, data, 0);
    }
    ReleaseHandles(handle, data, redirect);
    return s;
}

bool PortsAllowRedirect(const RedirectRequest* r, const RedirectEntry* e) {
    UCHAR peer_flag;
    {
        InStackLock lock(&RedirectLock);
        peer_flag = e->peerFlag;
    }
    return PortVerdict(r->remotePort, r->localPort, peer_flag) == kTracked &&
           RemoteIsDeviceAddress(&r->remote) == STATUS_SUCCESS;
}

void CompletePendedRedirect(PendedRedirect* p, bool apply) {
    const bool pended = (p->state & 2) != 0;
    p->state &= ~2u;
    if (apply && p->layerData)
        FwpsApplyModifiedLayerData0(p->classifyHandle, p->layerData, 0);
    if (pended) {
        FWPS_CLASSIFY_OUT0 out = p->out;
        out.actionType = FWP_ACTION_PERMIT;
        out.rights &= ~FWPS_RIGHT_ACTION_WRITE;
        out.flags &= ~FWPS_CLASSIFY_OUT_FLAG_ABSORB;
        FwpsCompleteClassify0(p->classifyHandle, 0, &out);
    }
    ReleaseHandles(p->classifyHandle, p->layerData, p->redirectHandle);
    ExFreePoolWithTag(p, kTagPended);
}

// Holds the classification until the peer answers; false when it could not be held.
bool PendRedirect(const void* classifyContext, const FWPS_INCOMING_METADATA_VALUES0* meta,
                  const FWPS_FILTER3* filter, FWPS_CLASSIFY_OUT0* out, const RedirectRequest* r,
                  ULONG pid, const UCHAR* path, ULONG length, UINT16 layer) {
    auto* p = static_cast<PendedRedirect*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(PendedRedirect), kTagPended));
    if (!p)
        return false;
    p->state = 4;
    p->request = *r;
    p->layerId = layer;
    p->filterId = filter->filterId;
    NTSTATUS s =
        FwpsAcquireClassifyHandle0(const_cast<void*>(classifyContext), 0, &p->classifyHandle);
    if (NT_SUCCESS(s))
        s = FwpsAcquireWritableLayerDataPointer0(p->classifyHandle, filter->filterId, 0,
                                                 &p->layerData, out);
    if (NT_SUCCESS(s) && r->connect)
        s = FwpsRedirectHandleCreate0(&kProviderKey, 0, &p->redirectHandle);
    if (NT_SUCCESS(s) && r->connect &&
        FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_REDIRECT_RECORD_HANDLE)) {
        void* ctx = nullptr;
        const auto state =
            FwpsQueryConnectionRedirectState0(meta->redirectRecords, p->redirectHandle, &ctx);
        if (state == FWPS_CONNECTION_REDIRECTED_BY_SELF ||
            state == FWPS_CONNECTION_PREVIOUSLY_REDIRECTED_BY_SELF ||
            EarlierRedirections(p->layerData, true) > 3)
            s = STATUS_TOO_MANY_COMMANDS;
    }
    if (!NT_SUCCESS(s)) {
        ReleaseHandles(p->classifyHandle, p->layerData, p->redirectHandle);
        ExFreePoolWithTag(p, kTagPended);
        PermitVerdict(filter, out);
        return true; // answered: permitted unchanged
    }
    s = FwpsPendClassify0(p->classifyHandle, filter->filterId, 0, out);
    if (!NT_SUCCESS(s)) {
        ReleaseHandles(p->classifyHandle, p->layerData, p->redirectHandle);
        ExFreePoolWithTag(p, kTagPended);
        out->actionType = FWP_ACTION_PERMIT;
        out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
        return true;
    }
    p->state |= 2;
    p->out = *out;
    BlockAbsorbVerdict(out);
    LIST_ENTRY done;
    InitializeListHead(&done);
    bool listed = false;
    {
        InStackLock lock(&RedirectLock);
        RedirectEntry* e = FindRedirectEntryLocked(pid, path, length, true, &done);
        if (e) {
            p->entry = e;
            p->hash = e->hash;
            p->pendedAt = KeQueryInterruptTime();
            InsertTailList(&e->pendList, &p->entryLinks);
            InsertTailList(&gPendedAll, &p->allLinks);
            ++e->pendCount;
            p->state |= 1;
            listed = true;
        }
    }
    CompleteList(&done);
    if (!listed) {
        CompletePendedRedirect(p, false);
        return true;
    }
    ArmPendTimer();
    // A request the peer never hears of would wait for nothing: complete it now.
    if (const NTSTATUS posted = PostRedirectNotification(r->pid, p->hash); !NT_SUCCESS(posted)) {
        if (gEtwTraceEnable & 0x40)
            EtwWriteTrace("Redirected Socket Notification Failure",
                          {FNum(EtwField::HEX32, "Status", static_cast<ULONG>(posted))});
        bool mine = false;
        {
            InStackLock lock(&RedirectLock);
            if (p->state & 1) {
                UnlinkPended(p);
                mine = true;
            }
        }
        if (mine)
            CompletePendedRedirect(p, false);
    }
    return true;
}

bool PathEnds(const RedirectRequest* r, std::initializer_list<const char*> names) {
    const ImagePath p{r->path, r->pathLength};
    for (const char* n : names)
        if (PathEndsWith(p, n))
            return true;
    return false;
}

void RedirectClassifyFn(const FWPS_INCOMING_VALUES0* values,
                        const FWPS_INCOMING_METADATA_VALUES0* meta, void* layerData,
                        const void* classifyContext, const FWPS_FILTER3* filter, UINT64,
                        FWPS_CLASSIFY_OUT0* out) {
    if (!(out->rights & FWPS_RIGHT_ACTION_WRITE) || !classifyContext || !layerData)
        return;
    {
        SharedAccess shared;
        if (!shared)
            return;
        if (ReadAgentFlags() & 0x2000) {
            BindRedirectionStateEvent(" Disabled-VPN", ReadAcquire(&FilteringState), 8);
            return;
        }
        if (ReadPeerState(nullptr) <= 1 || !BwcIsRunning())
            return;
    }
    RedirectRequest r;
    const ULONG verdict = ParseRedirectRequestImpl(values, meta, &r);
    const bool reauth =
        r.connect && (values->incomingValue[FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_FLAGS].value.uint32 &
                      FWP_CONDITION_FLAG_IS_REAUTHORIZE);
    if (reauth)
        return;
    const UCHAR* path = r.path;
    const ULONG length = r.pathLength;
    LIST_ENTRY done;
    InitializeListHead(&done);
    if (verdict != 0) {
        if ((r.reasons & kReasonSpecificBind) && !(r.reasons & kReasonExcluded) &&
            r.pid < kTableSize) {
            bool stayed = false;
            {
                InStackLock lock(&RedirectLock);
                if (RedirectEntry* e = FindRedirectEntryLocked(r.pid, path, length, true, &done)) {
                    RedirectDecision& d = e->proto[ProtoIndex(r.protocol)];
                    stayed = d.choice == -6;
                    if (!stayed)
                        d.choice = kChoiceNone;
                }
            }
            RequestTrace(&r, stayed ? 250 : 252, false);
        } else {
            RequestTrace(&r, -7, false);
        }
        CompleteList(&done);
        return;
    }
    if (r.connect && !NT_SUCCESS(ValidateFlowAddresses(&r.local, &r.remote, 0))) {
        PermitVerdict(filter, out);
        return;
    }
    RedirectEntry* e;
    {
        InStackLock lock(&RedirectLock);
        e = FindRedirectEntryLocked(r.pid, path, length, true, &done);
        if (e)
            ++e->useCount;
    }
    CompleteList(&done);
    if (!e) {
        PermitVerdict(filter, out);
        return;
    }
    const ImagePath ip{path, length};
    if (PathEnds(&r, {"fortisslvpndaemon.exe", "f5fpclientw.exe", "tunnelserver.exe", "wssad.exe",
                      "zsatunnel.exe"}) ||
        PathContains(ip, "\\ctes") || PathContains(ip, "tunnel")) {
        OrAgentFlags(0xB000);
        RequestTrace(&r, r.connect ? 251 : 249, false);
        PermitVerdict(filter, out);
    } else if (PathEnds(&r, {"lsass.exe", "wmiprvse.exe", "vpnagent.exe", "acumbrellaagent.exe",
                             "dnscrypt-proxy.exe"})) {
        RequestTrace(&r, 250, false);
        PermitVerdict(filter, out);
    } else {
        RedirectDecision d;
        {
            InStackLock lock(&RedirectLock);
            d = e->proto[ProtoIndex(r.protocol)];
        }
        if (d.decided) {
            if (r.connect && d.choice != kChoiceNone && d.choice != kChoiceNoRedirect) {
                const LONG device = DecideRedirectDevice(e, &r);
                if (device >= 0 && device <= 15 && PortsAllowRedirect(&r, e) &&
                    NT_SUCCESS(RedirectNow(&r, e, classifyContext, filter, out, device))) {
                    // redirected
                } else {
                    PermitVerdict(filter, out);
                }
            } else {
                PermitVerdict(filter, out);
            }
        } else {
            PendRedirect(classifyContext, meta, filter, out, &r, r.pid, path, length,
                         values->layerId);
        }
    }
    InStackLock lock(&RedirectLock);
    ReleaseEntryLocked(e);
}

} // namespace

// ---------------------------------------------------------------------------
// Registration and management objects

NTSTATUS CfeRegisterRedirectCallouts(PDEVICE_OBJECT device) {
    if (!gRedirectReady) {
        KeInitializeSpinLock(&RedirectLock);
        InitializeListHead(&gPendedAll);
        KeInitializeTimerEx(&gPendTimer, NotificationTimer);
        KeInitializeDpc(&gPendDpc, PendTimerDpc, nullptr);
        gRedirectReady = true;
    }
    struct Reg {
        const GUID* key;
        UINT32* id;
    };
    const Reg regs[] = {{&kBindV4, &gBindV4Id},
                        {&kBindV6, &gBindV6Id},
                        {&kConnV4, &gConnV4Id},
                        {&kConnV6, &gConnV6Id}};
    for (const Reg& r : regs) {
        NTSTATUS s = CfeRegisterCallout(device, RedirectClassifyFn, *r.key, 0, r.id);
        if (!NT_SUCCESS(s) && s != STATUS_FWP_ALREADY_EXISTS)
            return s;
    }
    return STATUS_SUCCESS;
}

void CfeRedirectClassifyFn(const FWPS_INCOMING_VALUES0* values,
                           const FWPS_INCOMING_METADATA_VALUES0* meta, void* layerData,
                           const void* classifyContext, const FWPS_FILTER3* filter,
                           UINT64 flowContext, FWPS_CLASSIFY_OUT0* out) {
    RedirectClassifyFn(values, meta, layerData, classifyContext, filter, flowContext, out);
}

NTSTATUS CfeAddRedirectCallouts() {
    return CfeInTransaction([] {
        return CfeAddCalloutObjects({
            {&kBindV4, &FWPM_LAYER_ALE_BIND_REDIRECT_V4, u"ALE Bind V4 Redirection Callout",
             u"Quillon Filter Callout - IpV4 Bind Redirection!"},
            {&kBindV6, &FWPM_LAYER_ALE_BIND_REDIRECT_V6, u"ALE Bind V6 Redirection Callout",
             u"Quillon Filter Callout - IpV6 Bind Redirection!"},
            {&kConnV4, &FWPM_LAYER_ALE_CONNECT_REDIRECT_V4, u"ALE Connect V4 Redirection Callout",
             u"Quillon Filter Callout - IpV4 Connect Redirection!"},
            {&kConnV6, &FWPM_LAYER_ALE_CONNECT_REDIRECT_V6, u"ALE Connect V6 Redirection Callout",
             u"Quillon Filter Callout - IpV6 Connect Redirection!"},
        });
    });
}

NTSTATUS CfeAddRedirectFilters() {
    return CfeInTransaction([] {
        return CfeAddCalloutFilters({
            {&FWPM_LAYER_ALE_BIND_REDIRECT_V4, &kBindV4, u"CFE IpV4 Bind Redirection filter.",
             u"Redirects IpV4 traffic to alternet Local Ip addresses."},
            {&FWPM_LAYER_ALE_BIND_REDIRECT_V6, &kBindV6, u"CFE IpV6 Bind Redirection filter.",
             u"Redirects IpV6 traffic to alternet Local Ip addresses."},
            {&FWPM_LAYER_ALE_CONNECT_REDIRECT_V4, &kConnV4, u"CFE IpV4 Connect Redirection filter.",
             u"Redirects IpV4 TCP traffic to alternet Local Ip addresses."},
            {&FWPM_LAYER_ALE_CONNECT_REDIRECT_V6, &kConnV6, u"CFE IpV6 CONNECT Redirection filter.",
             u"Redirects TCP IpV6 traffic to alternet Local Ip addresses."},
        });
    });
}

void CfeUnregisterRedirectCallouts() {
    for (UINT32* id : {&gBindV4Id, &gBindV6Id, &gConnV4Id, &gConnV6Id})
        if (*id) {
            FwpsCalloutUnregisterById0(*id);
            *id = 0;
        }
    if (gRedirectReady)
        FreeAllRedirectEntries();
}

void CfeRemoveRedirectCallouts() {
    CfeDeleteRedirectCallouts();
}

void CfeDeleteRedirectCallouts() {
    if (!gEngine)
        return;
    for (const GUID* k : {&kBindV4, &kBindV6, &kConnV4, &kConnV6})
        FwpmCalloutDeleteByKey0(gEngine, k);
}

// ---------------------------------------------------------------------------
// Entries

ULONG RedirectEntryHash(const UCHAR* path, ULONG length) {
    // Both the flow admission and the redirect layers hash the same bytes (the path's
    // tail a request keeps, then eight zero bytes), so long paths find their entry.
    const UCHAR* tail;
    ULONG n;
    PathTail(path, length, &tail, &n);
    UCHAR zeros[8] = {};
    return Crc32(zeros, 8, Crc32(tail, n)) & 0x21FFF;
}

bool IsProcessExcluded(const RedirectRequest* r) {
    return PathEnds(r,
                    {"wudfhost.exe", "f5fpclientw.exe", "tunnelserver.exe", "fortisslvpndaemon.exe",
                     "fortiesnac.exe", "fortitray.exe", "update_task.exe"});
}

ULONG IsUsableIpv6Address(const UCHAR* a, PULONG kind) {
    static const UCHAR zero[16] = {};
    ULONG k;
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80)
        k = 16;
    else if (IsUla(a))
        k = 1;
    else if (a[0] == 0xFF)
        k = 32;
    else if (IsMapped(a))
        k = 8;
    else
        k = 4;
    bool low_zero = true;
    for (int i = 0; i < 15; ++i)
        low_zero = low_zero && a[i] == 0;
    static const UCHAR mapped_loopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                              0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    static const UCHAR resolvers[2][16] = {
        {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88},
        {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x44},
    };
    if (low_zero && a[15] == 1)
        k = 64; // loopback
    if (kind)
        *kind = k;
    if (!memcmp(a, zero, 16) || k == 32 || k == 64 || !memcmp(a, mapped_loopback, 16) ||
        !memcmp(a, resolvers[0], 16) || !memcmp(a, resolvers[1], 16))
        return 0;
    return 1;
}

NTSTATUS RemoteIsDeviceAddress(const AddressRecord* remote) {
    if (remote->family != AF_INET)
        return STATUS_SUCCESS;
    ULONG v;
    memcpy(&v, remote->address, 4);
    return LookupDeviceByIpv4(v, nullptr, nullptr, nullptr) >= 0 ? STATUS_NDIS_INVALID_ADDRESS
                                                                 : STATUS_SUCCESS;
}

bool RedirectSuspended() {
    SharedAccess shared;
    return !shared || ReadPeerState(nullptr) < 2 || (ReadAgentFlags() & 0x2000);
}

bool MultiDeviceRedirectActive() {
    return (ReadAcquire(&FilteringState) & 2) && ReadPeerState(nullptr) > 1;
}

bool GetProcessRedirectChoice(ULONG pid, const UCHAR* path, ULONG length, ULONG hash,
                              UCHAR protocol, LONG* choice, LONG* mode) {
    if (pid >= kTableSize || !gRedirectReady)
        return false;
    InStackLock lock(&RedirectLock);
    RedirectEntry* e = RedirectTable[pid];
    if (!e || e->hash != hash)
        return false;
    const UCHAR* tail;
    ULONG n;
    PathTail(path, length, &tail, &n);
    if (memcmp(e->path, tail, std::min(n, e->pathLength)) != 0)
        return false;
    const RedirectDecision& d = e->proto[ProtoIndex(protocol)];
    *choice = d.choice;
    *mode = d.mode;
    return true;
}

namespace {

// The live entry of a process record (lock held): same hash, same path over the shorter.
RedirectEntry* MatchingEntryLocked(ULONG pid, const UCHAR* path, ULONG length, ULONG hash) {
    if (pid >= kTableSize || !gRedirectReady)
        return nullptr;
    RedirectEntry* e = RedirectTable[pid];
    if (!e || e->hash != hash || e->state != 0)
        return nullptr;
    const UCHAR* tail;
    ULONG n;
    PathTail(path, length, &tail, &n);
    if (memcmp(e->path, tail, std::min(n, e->pathLength)) != 0)
        return nullptr;
    return e;
}

} // namespace

void SetProcessNeverRedirected(ULONG pid, const UCHAR* path, ULONG length, ULONG hash) {
    InStackLock lock(&RedirectLock);
    if (RedirectEntry* e = MatchingEntryLocked(pid, path, length, hash))
        for (RedirectDecision& d : e->proto)
            d.choice = kChoiceNoRedirect;
}

LONG GetEntryDecision(const RedirectEntry* e, UCHAR protocol, PULONG kind, PULONG word) {
    *kind = 0;
    *word = 0;
    if (!e)
        return -5;
    const LONG choice = e->proto[ProtoIndex(protocol)].choice;
    if (choice == -5 || choice == -4) {
        *kind = 0x10000;
        return choice;
    }
    if (choice == -2) {
        *kind = 8192;
        return choice;
    }
    if (choice < 0 || choice > 15) {
        *kind = 2;
        return -5;
    }
    UCHAR entry[cfe::kDeviceEntrySize];
    SharedAccess shared;
    if (ReadDeviceEntry(shared, static_cast<ULONG>(choice), entry))
        *kind = entry[cfe::kDevFlags];
    *word = static_cast<ULONG>(choice);
    return choice;
}

SHORT GetEntryTrafficClass(ULONG pid, const UCHAR* path, ULONG length, ULONG hash) {
    InStackLock lock(&RedirectLock);
    const RedirectEntry* e = MatchingEntryLocked(pid, path, length, hash);
    return e && e->trafficClass >= 0 ? e->trafficClass : 2048;
}

void SetEntryTrafficClass(ULONG pid, const UCHAR* path, ULONG length, ULONG hash, SHORT slot) {
    InStackLock lock(&RedirectLock);
    if (RedirectEntry* e = MatchingEntryLocked(pid, path, length, hash))
        e->trafficClass = slot;
}

UCHAR GetEntrySavedDevice(ULONG pid, const UCHAR* path, ULONG length, ULONG hash, UCHAR protocol) {
    InStackLock lock(&RedirectLock);
    const RedirectEntry* e = MatchingEntryLocked(pid, path, length, hash);
    return e ? e->proto[ProtoIndex(protocol)].savedDevice : 255;
}

UCHAR SetEntrySavedDevice(ULONG pid, const UCHAR* path, ULONG length, ULONG hash, UCHAR protocol,
                          UCHAR device) {
    InStackLock lock(&RedirectLock);
    RedirectEntry* e = MatchingEntryLocked(pid, path, length, hash);
    if (!e)
        return 255;
    UCHAR& saved = e->proto[ProtoIndex(protocol)].savedDevice;
    if (saved == 255 || saved != device)
        saved = device;
    return saved;
}

LONG AcquireEntryUse(ULONG pid, const UCHAR* path, ULONG length, ULONG hash) {
    InStackLock lock(&RedirectLock);
    RedirectEntry* e = MatchingEntryLocked(pid, path, length, hash);
    return e ? ++e->useCount : 0;
}

LONG ReleaseEntryUse(ULONG pid, const UCHAR* path, ULONG length, ULONG hash) {
    InStackLock lock(&RedirectLock);
    RedirectEntry* e = MatchingEntryLocked(pid, path, length, hash);
    if (!e)
        return 0;
    const LONG left = e->useCount > 0 ? e->useCount - 1 : 0;
    ReleaseEntryLocked(e);
    return left;
}

namespace {

bool PacketOnOtherDevice(const CfePacket* p, const CfeFlowContext* flow, const RedirectEntry* e) {
    const RedirectDecision& d = e->proto[ProtoIndex(static_cast<UCHAR>(p->protocol))];
    if (!d.decided || d.choice < 0 || d.choice > 15)
        return false;
    const LONG current = flow->redirectMode ? flow->redirectDeviceId : flow->deviceId;
    return d.choice != current;
}

} // namespace

bool CheckPacketRedirect(const CfePacket* p, const CfeFlowContext* flow,
                         const RedirectEntry* entry) {
    if (entry)
        return PacketOnOtherDevice(p, flow, entry);
    if (!gRedirectReady || flow->processId >= kTableSize)
        return false;
    InStackLock lock(&RedirectLock);
    const RedirectEntry* e =
        MatchingEntryLocked(static_cast<ULONG>(flow->processId), flow->processPath,
                            flow->processPathLength, flow->processKeyHash);
    return e && PacketOnOtherDevice(p, flow, e);
}

LONG PeerMovedDevice(const CfePacket* p, const CfeFlowContext* flow, UCHAR* address) {
    if (!gRedirectReady || flow->processId >= kTableSize)
        return -1;
    LONG device;
    {
        InStackLock lock(&RedirectLock);
        const RedirectEntry* e =
            MatchingEntryLocked(static_cast<ULONG>(flow->processId), flow->processPath,
                                flow->processPathLength, flow->processKeyHash);
        if (!e || e->peerFlag != 1 || e->peerDevice > 15 || !PacketOnOtherDevice(p, flow, e))
            return -1;
        device = e->peerDevice;
    }
    SharedAccess shared;
    UCHAR entry[cfe::kDeviceEntrySize];
    if (!ReadDeviceByIndex(shared, device, entry))
        return -1; // no address to send from
    memset(address, 0, 16);
    if (p->family == AF_INET)
        memcpy(address, entry + cfe::kDevIpv4, 4);
    else
        memcpy(address, entry + cfe::kDevLinkLocal, 16);
    return device;
}

bool CountProcessFlow(CfeFlowContext* flow, bool first, SHORT* trafficClass, LONG* choice,
                      UCHAR* savedDevice) {
    if (!gRedirectReady || flow->processId >= kTableSize)
        return false;
    InStackLock lock(&RedirectLock);
    RedirectEntry* e = MatchingEntryLocked(static_cast<ULONG>(flow->processId), flow->processPath,
                                           flow->processPathLength, flow->processKeyHash);
    if (!e)
        return false;
    // The flow holds the entry by its use count, so its memory outlives a stop.
    if (first && (!flow->processEntry || flow->processEntry == e) && flow->processEntryUses < 2) {
        flow->processEntry = e;
        ++e->useCount;
        ++flow->processEntryUses;
    }
    *trafficClass = e->trafficClass < 0 ? 2048 : e->trafficClass;
    const RedirectDecision& d = e->proto[ProtoIndex(static_cast<UCHAR>(flow->protocol))];
    *choice = d.choice;
    *savedDevice = d.savedDevice;
    return true;
}

void ReleaseProcessFlow(CfeFlowContext* flow) {
    if (!flow->processEntry)
        return;
    InStackLock lock(&RedirectLock);
    auto* e = static_cast<RedirectEntry*>(flow->processEntry);
    for (; flow->processEntryUses; --flow->processEntryUses)
        ReleaseEntryLocked(e);
    flow->processEntry = nullptr;
}

void FreeAllRedirectEntries() {
    if (!gRedirectReady)
        return;
    KeCancelTimer(&gPendTimer);
    KeFlushQueuedDpcs();
    InterlockedExchange(&gPendTimerArmed, 0);
    LIST_ENTRY done;
    InitializeListHead(&done);
    {
        InStackLock lock(&RedirectLock);
        for (ULONG pid = 0; pid < kTableSize; ++pid)
            if (RedirectEntry* e = RedirectTable[pid])
                DetachEntry(e, &done);
        while (!IsListEmpty(&gPendedAll)) {
            auto* p = CONTAINING_RECORD(gPendedAll.Flink, PendedRedirect, allLinks);
            UnlinkPended(p);
            InsertTailList(&done, &p->allLinks);
        }
    }
    CompleteList(&done);
}

// ---------------------------------------------------------------------------
// Device choice

ULONG BuildCandidates(const SharedAccess& shared, CandidateList* list, LONG mode, LONG excluded,
                      const RedirectRequest* r) {
    memset(list, 0, sizeof *list);
    list->mode = " Unknown";
    const bool split = mode == -2 || mode == -3;
    Candidate all[16];
    ULONG n = 0;
    for (ULONG i = 0; i < 16; ++i) {
        UCHAR entry[cfe::kDeviceEntrySize];
        if (!ReadDeviceEntry(shared, i, entry))
            return 0;
        const UCHAR flags = entry[cfe::kDevFlags];
        const LONG device = entry[cfe::kDevIndex];
        if (device > 15 || device == excluded)
            continue;
        if (flags & 0x10) {
            ULONG word;
            memcpy(&word, entry + cfe::kDevUnsupported, 4);
            if (!(word & 0x8000))
                __atomic_fetch_or(reinterpret_cast<ULONG*>(shared.r1() + cfe::kR1Devices +
                                                           cfe::kDeviceEntrySize * i +
                                                           cfe::kDevUnsupported),
                                  0x8000u, __ATOMIC_SEQ_CST);
            ExcludedTrace(device, 8);
            continue;
        }
        if (!(flags & 1)) {
            ExcludedTrace(device, 7);
            continue;
        }
        ULONG split_word, flags_word;
        memcpy(&split_word, entry + cfe::kDevSplit, 4);
        memcpy(&flags_word, entry + cfe::kDevFlagsWord, 4);
        USHORT signal;
        memcpy(&signal, entry + cfe::kDevSignal, 2);
        if (split && split_word == 0) {
            ExcludedTrace(device, mode == -3 ? 13 : 9);
            continue;
        }
        if (!split && (flags_word & 2) && signal >= 1 && signal <= 49) {
            ExcludedTrace(device, 6);
            continue;
        }
        Candidate& c = all[n++];
        memset(&c, 0, sizeof c);
        c.device = device;
        c.aperture = entry[cfe::kDevAperture];
        c.internet = HasInternet(entry);
        c.split = split_word != 0;
        c.signal = signal;
        if (r->family == AF_INET) {
            c.address.family = AF_INET;
            const ULONG host = HostIpv4(entry + cfe::kDevIpv4);
            memcpy(c.address.address, &host, 4);
            const ULONG mask = HostIpv4(entry + cfe::kDevMask);
            ULONG remote;
            memcpy(&remote, r->remote.address, 4);
            c.onLan = (host & mask) == (remote & mask);
        } else {
            c.address.family = AF_INET6;
            memcpy(c.address.address, entry + cfe::kDevIpv6Primary, 16);
            const UCHAR* remote = r->remote.address;
            bool lan = (remote[0] == 0xFE && (remote[1] & 0xC0) == 0x80) || IsUla(remote) ||
                       !memcmp(entry + cfe::kDevIpv6Primary, remote, 16) ||
                       !memcmp(entry + cfe::kDevLinkLocal, remote, 16);
            const ULONG count = ListCount(entry, cfe::kDevIpv6Count, 10);
            for (ULONG j = 0; !lan && j < count; ++j)
                lan = !memcmp(entry + cfe::kDevIpv6List + 16 * j, remote, 16);
            c.onLan = lan;
        }
    }
    ULONG on_lan = 0, without_internet = 0;
    for (ULONG i = 0; i < n; ++i) {
        on_lan += all[i].onLan;
        without_internet += !all[i].internet;
    }
    for (ULONG i = 0; i < n; ++i) {
        const Candidate& c = all[i];
        if (on_lan == 0 && without_internet && !c.internet) {
            list->mode = " InterNet Only";
            ExcludedTrace(c.device, 10);
            continue;
        }
        if (on_lan && !c.onLan) {
            list->mode = " LAN Only";
            ExcludedTrace(c.device, 11);
            continue;
        }
        list->c[list->count++] = c;
        list->onLan += c.onLan;
        list->internet += c.internet;
        list->inSplit += c.split;
    }
    if (on_lan)
        list->mode = " LAN Only";
    else if (without_internet)
        list->mode = " InterNet Only";
    if (split && list->count == 0)
        ExcludedTrace(-2, 12);
    return list->count;
}

LONG ChooseRedirectDevice(ULONG pid, const RedirectRequest*, const CandidateList* list,
                          LONG requested, const char** reason) {
    LONG device = kChoiceNoRedirect;
    *reason = " Unknown";
    if (list->count) {
        bool found = false;
        for (ULONG i = 0; i < list->count; ++i)
            found = found || list->c[i].device == requested;
        if (found) {
            device = requested;
            *reason = " App Selected";
        } else if (list->count == 1) {
            device = list->c[0].device;
            *reason = requested >= 0 && requested <= 15 ? " App Choice Overridden"
                                                        : "Single Eligible device";
        } else {
            UCHAR s;
            {
                InStackLock lock(&RedirectLock);
                s = SelectionSeed;
                SelectionSeed = static_cast<UCHAR>((s * 7u) % 101u);
            }
            LONG slots[16];
            for (ULONG i = 0; i < 16; ++i)
                slots[i] = list->c[i % list->count].device;
            device = slots[s & 15];
            *reason =
                requested >= 0 && requested <= 15 ? " App Choice Overridden" : " Random Selection";
        }
    }
    if (NotifyGate())
        EtwWriteNotify("Best Route Set",
                       {FNum(EtwField::I32, "BestRoute", static_cast<ULONG>(device)),
                        FNum(EtwField::U64, "PID", pid),
                        FNum(EtwField::I32, "AppRequested", static_cast<ULONG>(requested)),
                        FAStr("Reason", *reason), FNum(EtwField::U32, "NumDevices", list->count),
                        FNum(EtwField::U32, "NumLocalCons", list->onLan),
                        FNum(EtwField::U32, "NunInetCons", list->internet)});
    return device;
}

LONG DecideRedirectDevice(RedirectEntry* e, RedirectRequest* r) {
    SharedAccess shared;
    RedirectDecision d;
    {
        InStackLock lock(&RedirectLock);
        d = e->proto[ProtoIndex(r->protocol)];
    }
    if (!shared || ReadPeerState(nullptr) <= 1 || (ReadAgentFlags() & 0x2000)) {
        RedirectFailureTrace(1, d.choice, !shared ? 5 : (ReadAgentFlags() & 0x2000) ? 2 : 1);
        return kChoiceNoRedirect;
    }
    const LONG mode = d.mode == 2 ? kChoiceSplit : d.choice;
    auto* list = static_cast<CandidateList*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CandidateList), kTagCandidates));
    if (!list)
        return kChoiceNoRedirect;
    if (BuildCandidates(shared, list, mode, -1, r) == 0)
        RedirectFailureTrace(1, d.choice, 1);
    const char* reason;
    const LONG device = ChooseRedirectDevice(r->pid, r, list, d.choice, &reason);
    ExFreePoolWithTag(list, kTagCandidates);
    if (device >= 0 && device <= 15) {
        r->device = device;
        InStackLock lock(&RedirectLock);
        RedirectDecision& rd = e->proto[ProtoIndex(r->protocol)];
        if (rd.choice != device) {
            rd.previous = rd.choice;
            rd.choice = device;
        }
        e->reason = reason;
    }
    return device;
}

bool ChooseIpv6Source(const UCHAR* entry, UCHAR* out, ULONG first_kind, ULONG second_kind) {
    UCHAR mapped[16];
    MappedForm(entry, mapped);
    static const UCHAR zero4[4] = {};
    // The mapped form stands for an address only when the device has an IPv4 address.
    const bool mapped_ok = memcmp(entry + cfe::kDevIpv4, zero4, 4) != 0;
    auto give_mapped = [&] {
        if (!mapped_ok)
            return false;
        memcpy(out, mapped, 16);
        return true;
    };
    const UCHAR* primary = entry + cfe::kDevIpv6Primary;
    ULONG pk;
    const bool primary_usable = IsUsableIpv6Address(primary, &pk) != 0;
    if (second_kind & 8)
        return give_mapped();
    if (first_kind & 4) {
        if (primary_usable) {
            memcpy(out, primary, 16);
            return true;
        }
        if (IsMapped(primary))
            return false;
    }
    const ULONG count = ListCount(entry, cfe::kDevIpv6Count, 10);
    for (ULONG j = 0; j < count; ++j) {
        const UCHAR* a = entry + cfe::kDevIpv6List + 16 * j;
        if (IsUla(a))
            break;
        if (IsUsableIpv6Address(a, nullptr)) {
            memcpy(out, a, 16);
            return true;
        }
    }
    if (primary_usable) {
        if (!IsUla(primary)) {
            memcpy(out, primary, 16);
            return true;
        }
        return give_mapped();
    }
    if ((second_kind & 16) && IsUsableIpv6Address(entry + cfe::kDevLinkLocal, nullptr)) {
        memcpy(out, entry + cfe::kDevLinkLocal, 16);
        return true;
    }
    return give_mapped();
}

bool ChooseFlowRedirectAddress(const AddressRecord* remote, AddressRecord* out, LONG device,
                               USHORT family) {
    SharedAccess shared;
    UCHAR entry[cfe::kDeviceEntrySize];
    if (!ReadDeviceByIndex(shared, device, entry))
        return false;
    memset(out, 0, sizeof *out);
    if (family == AF_INET) {
        out->family = AF_INET;
        const ULONG host = HostIpv4(entry + cfe::kDevIpv4);
        memcpy(out->address, &host, 4);
        return true;
    }
    out->family = AF_INET6;
    ULONG kind = 0;
    IsUsableIpv6Address(remote->address, &kind);
    if (kind == 16) {
        memcpy(out->address, entry + cfe::kDevLinkLocal, 16);
        return true;
    }
    const ULONG count = ListCount(entry, cfe::kDevIpv6Count, 10);
    const UCHAR* last = nullptr;
    bool usable_met = false, ended_on_ula = false;
    for (ULONG j = 0; j < count; ++j) {
        const UCHAR* a = entry + cfe::kDevIpv6List + 16 * j;
        last = a;
        if (IsUla(a)) {
            ended_on_ula = true;
            break;
        }
        if (IsUsableIpv6Address(a, nullptr))
            usable_met = true;
    }
    if (usable_met && last) {
        memcpy(out->address, last, 16);
        return true;
    }
    const UCHAR* primary = entry + cfe::kDevIpv6Primary;
    const bool primary_usable = IsUsableIpv6Address(primary, nullptr) != 0;
    if (primary_usable && !IsUla(primary)) {
        memcpy(out->address, primary, 16);
        return true;
    }
    if ((primary_usable && IsUla(primary)) || (!primary_usable && ended_on_ula) ||
        HasInternet(entry)) {
        MappedForm(entry, out->address);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The peer's answers

ULONG RedirectEntryHashOf(ULONG pid) {
    if (pid >= kTableSize || !gRedirectReady)
        return 0;
    InStackLock lock(&RedirectLock);
    const RedirectEntry* e = RedirectTable[pid];
    return e ? e->hash : 0;
}

NTSTATUS ApplyRedirectCommand(ULONG pid, LONG device, LONG flag) {
    InterlockedIncrement(&AppliedRedirectCommands);
    if (pid >= kTableSize || !gRedirectReady)
        return STATUS_INVALID_PARAMETER;
    LONG choice, mode;
    if (device == kChoiceSplit) {
        choice = kChoiceSplit;
        mode = 2;
    } else if (device >= 0 && device <= 15) {
        choice = device;
        mode = 1;
    } else if (device == kChoiceRestricted) {
        choice = kChoiceRestricted; // kept: the application's flows get no context
        mode = 0;
    } else {
        choice = kChoiceNoRedirect; // 0xDEAD0BAD, -3 and every other value
        mode = 0;
    }
    LIST_ENTRY work;
    InitializeListHead(&work);
    RedirectEntry* e;
    {
        InStackLock lock(&RedirectLock);
        e = RedirectTable[pid];
        if (!e)
            return STATUS_NOT_FOUND;
        ++e->useCount;
        while (!IsListEmpty(&e->pendList)) {
            auto* p = CONTAINING_RECORD(e->pendList.Flink, PendedRedirect, entryLinks);
            UnlinkPended(p);
            RecordDecision(e, p->request.protocol, choice, mode);
            InsertTailList(&work, &p->allLinks);
        }
        e->peerFlag = static_cast<UCHAR>(flag);
        e->peerDevice = static_cast<UCHAR>(device);
    }
    const bool unsolicited = IsListEmpty(&work);
    while (!IsListEmpty(&work)) {
        auto* p = CONTAINING_RECORD(RemoveHeadList(&work), PendedRedirect, allLinks);
        RedirectRequest* r = &p->request;
        RequestTrace(r, choice, mode == 1);
        bool apply = false;
        if (r->connect && (mode == 1 || mode == 2)) {
            const LONG chosen = DecideRedirectDevice(e, r);
            if (chosen >= 0 && chosen <= 15 && PortsAllowRedirect(r, e) &&
                EarlierRedirections(p->layerData, true) < 3 &&
                WriteRedirectAddress(r, chosen, p->layerData)) {
                apply = true;
                InStackLock lock(&RedirectLock);
                e->proto[ProtoIndex(r->protocol)].used = 1;
            }
        }
        CompletePendedRedirect(p, apply);
    }
    if (unsolicited && NotifyGate())
        EtwWriteNotify("Unsolicited Redirection Request",
                       {FNum(EtwField::U32, "PID", pid),
                        FNum(EtwField::HEX32, "Device", static_cast<ULONG>(device)),
                        FNum(EtwField::I32, "Routable Setting", static_cast<ULONG>(flag))});
    InStackLock lock(&RedirectLock);
    ReleaseEntryLocked(e);
    return STATUS_SUCCESS;
}
