// Flow contexts: admission at the flow-established layers, the 64-bit context value,
// the flow table and list, flow messages and the end of a flow.
#include "flowcallout/driver.h"

CfeFlowContext* FlowTable[kFlowTableSize];
LIST_ENTRY FlowList;
volatile LONG FlowCount = 0;
KSPIN_LOCK FlowTableLock;

namespace {

bool IsFlowEstablished(UINT16 layer) {
    return layer == FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4 ||
           layer == FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6;
}

void SetAddress(AddressRecord* r, const FWP_VALUE0& v, USHORT family) {
    memset(r, 0, sizeof *r);
    r->family = family;
    if (family == AF_INET) {
        ULONG a = v.type == FWP_UINT32 ? v.uint32 : 0;
        memcpy(r->address, &a, 4);
    } else if (v.type == FWP_BYTE_ARRAY16_TYPE && v.byteArray16) {
        memcpy(r->address, v.byteArray16->byteArray16, 16);
    }
}

ULONG Ipv4Of(const AddressRecord& r) {
    ULONG v;
    memcpy(&v, r.address, 4);
    return v;
}

// The address in network order: IPv4 records hold a host-order number.
void NetworkOrder(UCHAR* out, const AddressRecord& r) {
    if (r.family == AF_INET) {
        const ULONG v = Ipv4Of(r);
        out[0] = static_cast<UCHAR>(v >> 24);
        out[1] = static_cast<UCHAR>(v >> 16);
        out[2] = static_cast<UCHAR>(v >> 8);
        out[3] = static_cast<UCHAR>(v);
    } else {
        memcpy(out, r.address, 16);
    }
}

// The public resolvers of one provider, never shaped or redirected.
const ULONG kResolversV4[4] = {0x08080808, 0x08080404, 0x01010101, 0x01000001};
const UCHAR kResolversV6[2][16] = {
    {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88},
    {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x44},
};

bool BadIpv4(ULONG a) {
    const ULONG first = a >> 24;
    if ((first >= 224 && first <= 239) || first == 255 || first == 127 || (a & 0xFF) == 255)
        return true;
    for (ULONG r : kResolversV4)
        if (a == r)
            return true;
    return false;
}

bool UnusableIpv6(const UCHAR* a) {
    static const UCHAR zero[16] = {};
    static const UCHAR mapped_loopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                              0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    if (!memcmp(a, zero, 16) || !memcmp(a, mapped_loopback, 16))
        return true;
    for (auto& r : kResolversV6)
        if (!memcmp(a, r, 16))
            return true;
    return false;
}

bool BadIpv6(const UCHAR* a, ULONG flag) {
    if (a[0] == 0xFF)
        return true;
    bool low_zero = true;
    for (int i = 0; i < 14; ++i)
        low_zero = low_zero && a[i] == 0;
    if (low_zero && a[15] == 1)
        return true;
    return flag == 1 && UnusableIpv6(a);
}

void FreeContextMemory(CfeFlowContext* c) {
    TcpStatsFlowGone(c);
    if (c->processPath)
        ExFreePoolWithTag(c->processPath, kTagFlow);
    ExFreePoolWithTag(c, kTagFlow);
}

// Releases what a context holds outside the flow table (after the lock).
void FinishRemovedContext(CfeFlowContext* c, bool announce) {
    if (announce && (ReadNoFence(&c->flags) & 1)) {
        ServiceMessage m;
        FillFlowMessage(&m, c, false);
        PostServiceMessage(&m);
    }
    if (c->fortinetFlow)
        InterlockedDecrement(&FortinetFlowCount);
    if (gHookLayer3 == 1 && c->fiveTupleEntry) {
        FiveTupleRemove(c->fiveTupleEntry, c->fiveTupleBucket);
        c->fiveTupleEntry = nullptr;
    }
    ReleaseFlowHostNameCounts(c);
    ReleaseProcessFlow(c);
    FreeContextMemory(c);
}

void UnlinkFromBucket(CfeFlowContext* c) {
    const ULONG hash = c->flowHash;
    if (hash == 0 || hash >= kFlowTableSize)
        return;
    CfeFlowContext** p = &FlowTable[hash];
    while (*p && *p != c)
        p = &(*p)->next;
    if (*p)
        *p = c->next;
    c->next = nullptr;
}

void ResetFlowStats(ULONG hash, ULONG64 key) {
    SharedAccess shared;
    UCHAR* r4 = shared.r4();
    if (!r4)
        return;
    UCHAR* rec = r4 + static_cast<size_t>(hash) * cfe::kFlowStatsSize;
    memcpy(rec + 4, &key, 8);
    memset(rec + 12, 0, 32);
}

// The device's name from its shared entry (at most 256 UTF-16 characters).
void DeviceName(LONG device, char16_t* out) {
    SharedAccess shared;
    if (!shared || device < 0 || device > 15)
        return;
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&SharedMemoryLock, &h);
    memcpy(out, shared.r1() + cfe::kR1Devices + cfe::kDeviceEntrySize * device + cfe::kDevName,
           256 * sizeof(char16_t));
    KeReleaseInStackQueuedSpinLock(&h);
    out[256] = 0;
}

void RdpEvent(bool local, USHORT port) {
    EtwWriteTrace("RDP Port Hit", {FAStr("Type Port", local ? " Local" : " Remote"),
                                   FNum(EtwField::U16, "Port", port)});
}

CfeFlowContext* CreateFlowContext(const FWPS_INCOMING_VALUES0*,
                                  const FWPS_INCOMING_METADATA_VALUES0* meta, FlowTuple* tuple,
                                  ULONG localLan, ULONG sequence, PULONG hash_out) {
    *hash_out = 0;
    if (!FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_PROCESS_PATH) ||
        !meta->processPath)
        return nullptr;
    const ULONG64 pid =
        FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_PROCESS_ID) ? meta->processId : 0;
    auto* c = static_cast<CfeFlowContext*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CfeFlowContext), kTagFlow));
    if (!c)
        return nullptr;
    const ULONG path_len = meta->processPath->size;
    c->processPath =
        static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, path_len + 8, kTagFlow));
    if (!c->processPath) {
        ExFreePoolWithTag(c, kTagFlow);
        return nullptr;
    }
    memcpy(c->processPath, meta->processPath->data, path_len);
    c->processPathLength = path_len;
    c->processId = pid;
    c->flags = static_cast<LONG>(0x80101100);
    c->initiatorPort = tuple->initiatorPort;
    c->responderPort = tuple->responderPort;
    c->protocol = tuple->protocol;
    c->establishedDirection = tuple->direction;
    c->trafficClassId[0] = -1;
    c->trafficClassId[1] = -1;
    c->apertureIndex[0] = -1;
    c->apertureIndex[1] = -1;
    c->spare2 = -1;
    c->redirectDeviceId = 255;
    c->spare4 = 255;
    c->overrideDevice = 255;
    c->fiveTupleBucket = -1;
    c->trafficClass = 2048;
    InitializeListHead(&c->ackList[0]);
    InitializeListHead(&c->ackList[1]);
    EtwWriteTrace("FlowProcessInfo",
                  {FWStrN("Name", c->processPath, static_cast<uint16_t>(path_len)),
                   FNum(EtwField::U16, "LocalPort", tuple->initiatorPort),
                   FNum(EtwField::HEX64, "PID", pid)});
    const ULONG agent = ReadAgentFlags();
    c->agentFlagsSnapshot = agent;
    if (agent & 0x20000) {
        if ((agent & 0x2000) && ReadAcquire(&Layer3Active) == 1) {
            LONG prior = InterlockedExchange(&Layer3Active, 0);
            CfeTraceMessage(0, "  Connected PaloAlto VPN Pausing Layer3 PriorState=0x%x", prior);
            EtwWriteNotify("PaloAlto detected",
                           {FNum(EtwField::HEX32, "DevState", agent),
                            FWStr("L3 State", u" Disabled"), FWStr("Type", u" Query")});
        } else if (!(agent & 0x2000) && ReadAcquire(&Layer3Active) == 0 && gHookLayer3 == 1) {
            // Only a hook that is there resumes: without the IP-packet callouts a resumed
            // hook would leave every new flow unverified, never to be marked.
            LONG prior = InterlockedExchange(&Layer3Active, 1);
            CfeTraceMessage(0, "  Disonnected PaloAlto VPN Activating Layer3 PriorState=0x%x",
                            prior);
            EtwWriteNotify("PaloAlto detected",
                           {FNum(EtwField::HEX32, "DevState", agent),
                            FWStr("L3 State", u" Enabled"), FWStr("Type", u" Query")});
        }
    }
    AppClass cls = ClassifyApplicationPath(c);
    if (cls == kAppUnsupported) {
        FinishRemovedContext(c, false);
        return nullptr;
    }
    if (cls == kAppTrackOnly) {
        c->trackOnly = 1;
        EtwWriteNotify("TrackProcessOnly",
                       {FWStrN("Name", c->processPath, static_cast<uint16_t>(path_len)),
                        FNum(EtwField::U16, "LocalPort", tuple->initiatorPort),
                        FNum(EtwField::HEX64, "PID", pid)});
    }
    if (cls == kAppTunnel)
        OrAgentFlags(0xB000);
    bool has_record = false;
    LONG choice = -4, choice_mode = 0;
    if (MultiDeviceRedirectActive() && pid <= 0x21FFF) {
        c->processKeyHash = RedirectEntryHash(c->processPath, path_len);
        has_record = GetProcessRedirectChoice(
            static_cast<ULONG>(pid), c->processPath, path_len, c->processKeyHash,
            static_cast<UCHAR>(tuple->protocol), &choice, &choice_mode);
        if ((!has_record && localLan) ||
            (has_record && (choice == -6 || (choice == -5 && localLan)))) {
            FinishRemovedContext(c, false);
            return nullptr;
        }
        if (has_record && choice_mode == 1) {
            c->processOverride = 1;
            if (choice >= 0 && choice <= 15)
                c->overrideDevice = static_cast<UCHAR>(choice);
            else // the choice names no device: the peer is asked again
                PostFlowRedirectNotification(c, c->processKeyHash);
        }
        if (has_record && cls == kAppTunnel)
            SetProcessNeverRedirected(static_cast<ULONG>(pid), c->processPath, path_len,
                                      c->processKeyHash);
    }
    PortVerdictKind verdict =
        PortVerdict(tuple->responderPort, tuple->initiatorPort, c->processOverride);
    if (verdict == kRdp)
        RdpEvent(tuple->initiatorPort == 3389, 3389);
    if (verdict == kIke || (verdict == kNotTracked && tuple->responderPort != 53)) {
        FinishRemovedContext(c, false);
        return nullptr;
    }
    if (verdict == kNotTracked)
        c->isDns = 1;
    // Which end belongs to one of the devices.
    UCHAR dflags = 2;
    ULONG found_by = 0;
    LONG device = FindDeviceForConnection(&tuple->initiatorAddress, &tuple->responderAddress,
                                          &found_by, &dflags);
    if (GetSharedMemory()) {
        if (device < 0 || !(dflags & 1)) {
            PostDeviceMissingNotice();
            FinishRemovedContext(c, false);
            return nullptr;
        }
    }
    // The application's choice of another device redirects the flow there.
    if (has_record && !c->isDns && choice >= 0 && choice <= 15 && choice != device &&
        ChooseFlowRedirectAddress(found_by == 2 ? &tuple->initiatorAddress
                                                : &tuple->responderAddress,
                                  &c->redirectAddress, choice, tuple->family)) {
        c->redirectMode = 1;
        c->redirectDeviceId = static_cast<UCHAR>(choice);
    }
    if (BwcIsRunning() && device >= 0) {
        if (dflags & 0x10) {
            char16_t name[257] = {};
            DeviceName(device, name);
            EtwWriteNotify("Unsupported Device",
                           {FNum(EtwField::I32, "Device ID", static_cast<ULONG>(device)),
                            FNum(EtwField::HEX32, "Status", dflags), FWStr("Name", name)});
            FinishRemovedContext(c, false);
            return nullptr;
        }
        // The application's record learns the device its connections of this protocol use.
        SetEntrySavedDevice(static_cast<ULONG>(pid), c->processPath, path_len, c->processKeyHash,
                            static_cast<UCHAR>(tuple->protocol), static_cast<UCHAR>(device));
    }
    const ULONG hash =
        FlowKeyHash(tuple->key, &tuple->initiatorAddress, &tuple->responderAddress, sequence);
    c->flowHandle = FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_FLOW_HANDLE)
                        ? meta->flowHandle
                        : 0;
    c->family = static_cast<UCHAR>(tuple->family);
    c->isIpv6 = tuple->family == AF_INET6;
    c->localSide = found_by == 2 ? 2 : 1;
    c->localAddress = c->localSide == 1 ? tuple->initiatorAddress : tuple->responderAddress;
    c->remoteAddress = c->localSide == 1 ? tuple->responderAddress : tuple->initiatorAddress;
    c->deviceId = static_cast<UCHAR>(device < 0 ? 255 : device);
    c->isLocalLan = localLan;
    c->processTrafficClass = localLan ? -1 : ProcessTrafficClass(c);
    c->key = tuple->key;
    c->flowHash = hash;
    c->sequence = sequence;
    c->qosState = (gHookLayer3 == 1 && ReadAcquire(&Layer3Active)) ? 2 : 0x10000001;
    *hash_out = hash;
    // A hash of 0 means "no flow" wherever a value is looked up: such a context could
    // never be found again and would stay until unload.
    if (hash == 0 || hash >= kFlowTableSize) {
        FinishRemovedContext(c, false);
        return nullptr;
    }
    c->outboundValue = MakeFlowValue(hash, sequence, tuple->protocol, tuple->family, 1);
    c->inboundValue = MakeFlowValue(hash, sequence, tuple->protocol, tuple->family, 2);
    bool fresh_bucket = false;
    {
        InStackLock lock(&FlowTableLock);
        if (!ReadAcquire(&DriverActive)) {
            goto inactive;
        }
        CfeFlowContext** p = &FlowTable[hash];
        fresh_bucket = *p == nullptr;
        while (*p)
            p = &(*p)->next;
        *p = c;
        InsertTailList(&FlowList, &c->listEntry);
        InterlockedIncrement(&FlowCount);
    }
    if (fresh_bucket)
        ResetFlowStats(hash, tuple->key);
    return c;
inactive:
    FinishRemovedContext(c, false);
    return nullptr;
}

} // namespace

ULONG64 MakeFlowValue(ULONG hash, ULONG sequence, USHORT protocol, USHORT family, ULONG layer) {
    ULONG64 v = hash & 0xFFFFF;
    v |= static_cast<ULONG64>(sequence) << 20;
    v |= protocol == 6 ? (1ull << 52) : (1ull << 53);
    v |= static_cast<ULONG64>(family == AF_INET ? 1 : 2) << 56;
    v |= static_cast<ULONG64>(layer & 0xF) << 60;
    return v;
}

void FlowTableInit() {
    KeInitializeSpinLock(&FlowTableLock);
    memset(FlowTable, 0, sizeof FlowTable);
    InitializeListHead(&FlowList);
    InterlockedExchange(&FlowCount, 0);
}

void LayerToFamily(UINT16 layer, PUSHORT family, PULONG direction) {
    switch (layer) {
    case FWPS_LAYER_INBOUND_TRANSPORT_V4:
    case FWPS_LAYER_INBOUND_IPPACKET_V4:
        *family = AF_INET, *direction = 1;
        break;
    case FWPS_LAYER_INBOUND_TRANSPORT_V6:
    case FWPS_LAYER_INBOUND_IPPACKET_V6:
        *family = AF_INET6, *direction = 1;
        break;
    case FWPS_LAYER_OUTBOUND_TRANSPORT_V4:
    case FWPS_LAYER_OUTBOUND_IPPACKET_V4:
        *family = AF_INET, *direction = 0;
        break;
    case FWPS_LAYER_OUTBOUND_TRANSPORT_V6:
    case FWPS_LAYER_OUTBOUND_IPPACKET_V6:
        *family = AF_INET6, *direction = 0;
        break;
    default:
        *family = 0, *direction = 2;
        break;
    }
}

NTSTATUS ParseFlowValues(const FWPS_INCOMING_VALUES0* values,
                         const FWPS_INCOMING_METADATA_VALUES0* meta, FlowTuple* t) {
    const UINT16 layer = values->layerId;
    USHORT family;
    ULONG direction;
    int li, lp, ri, rp, pi;
    if (IsFlowEstablished(layer)) {
        family = layer == FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4 ? AF_INET : AF_INET6;
        li = FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_LOCAL_ADDRESS;
        lp = FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_LOCAL_PORT;
        ri = FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_REMOTE_ADDRESS;
        rp = FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_REMOTE_PORT;
        pi = FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_PROTOCOL;
        const FWP_VALUE0& d =
            values->incomingValue[FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_DIRECTION].value;
        direction = d.type == FWP_UINT32 ? (d.uint32 == FWP_DIRECTION_INBOUND ? 1 : 0) : 2;
    } else {
        LayerToFamily(layer, &family, &direction);
        if (family == 0 || layer == FWPS_LAYER_OUTBOUND_IPPACKET_V4 ||
            layer == FWPS_LAYER_OUTBOUND_IPPACKET_V6 || layer == FWPS_LAYER_INBOUND_IPPACKET_V4 ||
            layer == FWPS_LAYER_INBOUND_IPPACKET_V6)
            return STATUS_INVALID_PARAMETER;
        li = FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_LOCAL_ADDRESS;
        lp = FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_LOCAL_PORT;
        ri = FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_REMOTE_ADDRESS;
        rp = FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_REMOTE_PORT;
        pi = FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_PROTOCOL;
    }
    if (values->valueCount <= static_cast<UINT32>(std::max({li, lp, ri, rp, pi})))
        return STATUS_INVALID_PARAMETER;
    memset(t, 0, sizeof *t);
    AddressRecord local, remote;
    SetAddress(&local, values->incomingValue[li].value, family);
    SetAddress(&remote, values->incomingValue[ri].value, family);
    const USHORT local_port = values->incomingValue[lp].value.uint16;
    const USHORT remote_port = values->incomingValue[rp].value.uint16;
    t->protocol = values->incomingValue[pi].value.uint8;
    t->family = family;
    t->direction = direction;
    const bool remote_first = IsFlowEstablished(layer) && direction == 1;
    t->initiatorAddress = remote_first ? remote : local;
    t->responderAddress = remote_first ? local : remote;
    t->initiatorPort = remote_first ? remote_port : local_port;
    t->responderPort = remote_first ? local_port : remote_port;
    if (values->valueCount > 30)
        t->layerValue30 = values->incomingValue[30].value.uint32;
    if (values->valueCount > 34)
        t->layerValue34 = values->incomingValue[34].value.uint32;
    if (meta && FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_IP_HEADER_SIZE))
        t->ipHeaderSize = meta->ipHeaderSize;
    else
        t->ipHeaderSize = direction == 1 ? 0 : family == AF_INET ? 20 : 40;
    if (meta && FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE))
        t->transportHeaderSize = meta->transportHeaderSize;
    else
        t->transportHeaderSize = t->protocol == 17 ? 8 : t->protocol == 6 ? 20 : 0;
    t->key = (static_cast<ULONG64>(family) << 48) | (static_cast<ULONG64>(t->protocol) << 32) |
             (static_cast<ULONG64>(t->initiatorPort) << 16) | t->responderPort;
    t->initiatorDevice = t->responderDevice = -1;
    return STATUS_SUCCESS;
}

NTSTATUS ValidateFlowAddresses(const AddressRecord* a, const AddressRecord* b, ULONG flag) {
    if (a->family == AF_INET) {
        const ULONG x = Ipv4Of(*a), y = Ipv4Of(*b);
        if (x == y || BadIpv4(x) || BadIpv4(y))
            return STATUS_INVALID_ADDRESS;
        return STATUS_SUCCESS;
    }
    if (!memcmp(a->address, b->address, 16) || BadIpv6(a->address, flag) ||
        BadIpv6(b->address, flag))
        return STATUS_INVALID_ADDRESS;
    return STATUS_SUCCESS;
}

PortVerdictKind PortVerdict(USHORT responder, USHORT initiator, ULONG processOverride) {
    switch (initiator) {
    case 500:
    case 4500:
        return kIke;
    case 3389:
        return kRdp;
    case 1194:
    case 1701:
    case 1723:
    case 1900:
    case 3544:
    case 5355:
        return kNotTracked;
    default:
        break;
    }
    switch (responder) {
    case 53:
    case 67:
    case 68:
    case 123:
    case 389:
    case 546:
    case 547:
    case 1194:
    case 1701:
    case 1723:
    case 1900:
    case 3544:
    case 5353:
    case 5355:
    case 5357:
    case 5358:
        return kNotTracked;
    case 137:
    case 138:
    case 139:
    case 445:
        return processOverride == 1 ? kTracked : kNotTracked;
    case 500:
    case 4500:
        return kIke;
    case 3389:
        return kRdp;
    default:
        return kTracked;
    }
}

LONG LookupDeviceByIpv4(ULONG address, PUCHAR flags, PULONG mask, PUCHAR aperture) {
    if (flags)
        *flags = 2;
    if (aperture)
        *aperture = 255;
    SharedAccess shared;
    if (!shared)
        return -1;
    // Entries hold the address in network order; the argument is a host-order number.
    const UCHAR net[4] = {static_cast<UCHAR>(address >> 24), static_cast<UCHAR>(address >> 16),
                          static_cast<UCHAR>(address >> 8), static_cast<UCHAR>(address)};
    for (int i = 0; i < 16; ++i) {
        const UCHAR* e = shared.r1() + cfe::kR1Devices + cfe::kDeviceEntrySize * i;
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&SharedMemoryLock, &h);
        const UCHAR index = e[cfe::kDevIndex], f = e[cfe::kDevFlags], ap = e[cfe::kDevAperture];
        UCHAR addr[4], m[4];
        memcpy(addr, e + cfe::kDevIpv4, 4);
        memcpy(m, e + cfe::kDevMask, 4);
        KeReleaseInStackQueuedSpinLock(&h);
        if (f && !memcmp(addr, net, 4)) {
            if (flags)
                *flags = f;
            if (mask)
                *mask = (ULONG(m[0]) << 24) | (ULONG(m[1]) << 16) | (ULONG(m[2]) << 8) | m[3];
            if (aperture)
                *aperture = ap;
            return index <= 15 ? static_cast<LONG>(index) : -1;
        }
    }
    return -1;
}

UCHAR GetDeviceAperture(LONG device, PULONG flags24, PULONG word28) {
    SharedAccess shared;
    if (device < 0 || device > 15 || !shared)
        return 255;
    KeSpeculationBarrier();
    const UCHAR* e = shared.r1() + cfe::kR1Devices + cfe::kDeviceEntrySize * device;
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&SharedMemoryLock, &h);
    const UCHAR ap = e[cfe::kDevAperture];
    ULONG f24, w28;
    memcpy(&f24, e + cfe::kDevFlagsWord, 4);
    memcpy(&w28, e + cfe::kDevWord28, 4);
    KeReleaseInStackQueuedSpinLock(&h);
    if (flags24)
        *flags24 = f24;
    if (word28)
        *word28 = w28;
    return ap <= 15 ? ap : 255;
}

bool is_flowLocalLan(FlowTuple* t) {
    if (gBypassLocalLAN != 1) {
        CfeTraceMessage(0, "%s: Global LAN Exceptions are disabled %lu!", "is_flowLocalLan",
                        gBypassLocalLAN);
        return false;
    }
    if (t->family == AF_INET) {
        const ULONG init = Ipv4Of(t->initiatorAddress), resp = Ipv4Of(t->responderAddress);
        ULONG mask = 0;
        UCHAR f;
        t->initiatorDevice = LookupDeviceByIpv4(init, &f, &mask, nullptr);
        t->responderDevice = LookupDeviceByIpv4(resp, nullptr, nullptr, nullptr);
        if (t->initiatorDevice < 0) {
            if ((init >> 8) == (resp >> 8))
                return true;
            return false; // a 172.16/12 pair is recognised but still not local
        }
        if (t->responderDevice >= 0)
            return true;
        return (init & mask) == (resp & mask);
    }
    if (t->family == AF_INET6)
        return memcmp(t->initiatorAddress.address, t->responderAddress.address, 8) == 0;
    return false;
}

void FillFlowMessage(ServiceMessage* m, const CfeFlowContext* c, bool created) {
    memset(m, 0, sizeof *m);
    m->bytes[0] = cfe::kMsgFlow;
    const ULONG64 id = c->outboundValue & 0x0FFFFFFFFFFFFFFFull;
    memcpy(m->bytes + 8, &id, 8);
    m->bytes[16] = created && c->redirectMode ? c->redirectDeviceId : c->deviceId;
    m->bytes[17] = created ? 1 : 0;
    const ULONG pid = static_cast<ULONG>(c->processId);
    memcpy(m->bytes + 20, &pid, 4);
    if (created) {
        NetworkOrder(m->bytes + 24, c->localAddress);
        memcpy(m->bytes + 40, &c->localAddress.family, 2);
        NetworkOrder(m->bytes + 44, c->remoteAddress);
        memcpy(m->bytes + 60, &c->remoteAddress.family, 2);
    }
}

void FlowEstablishedClassifyFn(const FWPS_INCOMING_VALUES0* values,
                               const FWPS_INCOMING_METADATA_VALUES0* meta, void*, const void*,
                               const FWPS_FILTER3* filter, UINT64, FWPS_CLASSIFY_OUT0* out) {
    FlowTuple tuple{};
    NTSTATUS result = STATUS_SUCCESS;
    do {
        if (!ReadAcquire(&DriverActive) || !GetSharedMemory())
            break;
        if (!NT_SUCCESS(ParseFlowValues(values, meta, &tuple)))
            break;
        if (!NT_SUCCESS(ValidateFlowAddresses(&tuple.initiatorAddress, &tuple.responderAddress, 1)))
            break;
        const ULONG localLan = is_flowLocalLan(&tuple) ? 1 : 0;
        if (gBypassLocalLAN == 1 && localLan) {
            LONG peer_state = 0;
            {
                SharedAccess shared;
                if (shared)
                    peer_state = static_cast<LONG>(__atomic_load_n(
                        reinterpret_cast<const ULONG*>(shared.r1() + cfe::kR1PeerState),
                        __ATOMIC_RELAXED));
            }
            if ((ReadAcquire(&FilteringState) & 2) && peer_state > 1) {
                if (tuple.initiatorDevice >= 0 && tuple.initiatorDevice <= 15 &&
                    tuple.responderDevice >= 0 && tuple.responderDevice <= 15)
                    break;
            } else {
                LONG d = tuple.initiatorDevice;
                if (tuple.family == AF_INET6)
                    d = FindDeviceByIpv6(tuple.initiatorAddress.address, nullptr, nullptr);
                if (d < 0 || d > 15)
                    break;
                SharedAccess shared;
                if (!shared)
                    break;
                KLOCK_QUEUE_HANDLE h;
                KeAcquireInStackQueuedSpinLock(&SharedMemoryLock, &h);
                ULONG w28;
                memcpy(&w28,
                       shared.r1() + cfe::kR1Devices + cfe::kDeviceEntrySize * d + cfe::kDevWord28,
                       4);
                KeReleaseInStackQueuedSpinLock(&h);
                if (w28 != 5)
                    break;
            }
        }
        ULONG sequence;
        {
            InStackLock lock(&FlowTableLock);
            sequence = static_cast<ULONG>(InterlockedIncrement(&FlowSequence));
        }
        ULONG hash = 0;
        CfeFlowContext* c = CreateFlowContext(values, meta, &tuple, localLan, sequence, &hash);
        if (!c)
            break;
        c->isLocalLan = localLan;
        const UINT32 in_id =
            tuple.family == AF_INET ? InboundTransportV4CalloutId : InboundTransportV6CalloutId;
        const UINT32 out_id =
            tuple.family == AF_INET ? OutboundTransportV4CalloutId : OutboundTransportV6CalloutId;
        const UINT16 in_layer = tuple.family == AF_INET ? FWPS_LAYER_INBOUND_TRANSPORT_V4
                                                        : FWPS_LAYER_INBOUND_TRANSPORT_V6;
        const UINT16 out_layer = tuple.family == AF_INET ? FWPS_LAYER_OUTBOUND_TRANSPORT_V4
                                                         : FWPS_LAYER_OUTBOUND_TRANSPORT_V6;
        FwpsFlowAssociateContext0(c->flowHandle, in_layer, in_id, c->inboundValue);
        result = FwpsFlowAssociateContext0(c->flowHandle, out_layer, out_id, c->outboundValue);
        if (!NT_SUCCESS(result))
            break;
        if (gHookLayer3 == 1) {
            FiveTupleKey key{};
            key.family = static_cast<UCHAR>(tuple.family);
            key.protocol = tuple.protocol;
            const bool init_local = c->localSide == 1;
            key.port1 = init_local ? tuple.initiatorPort : tuple.responderPort;
            key.port2 = init_local ? tuple.responderPort : tuple.initiatorPort;
            memcpy(key.address1, c->localAddress.address, 16);
            memcpy(key.address2, c->remoteAddress.address, 16);
            LONG bucket = -1;
            PVOID entry = FiveTupleInsert(&key, &bucket, c->outboundValue);
            InStackLock lock(&FlowTableLock);
            c->fiveTupleEntry = entry;
            c->fiveTupleBucket = bucket;
        }
        if (ReadAcquire(&BwcState) & 1) {
            ServiceMessage m;
            FillFlowMessage(&m, c, true);
            if (NT_SUCCESS(PostServiceMessage(&m))) {
                InterlockedOr(&c->flags, 1);
                if (!c->isDns) {
                    char copy[512];
                    ULONG len = 0;
                    if (LookupDnsName(c, copy, &len)) {
                        if (IsSpeedTestName(copy, len)) {
                            InterlockedIncrement(&SpeedTestFlowCount);
                            c->hostNameCounted |= 2; // lowered again at the flow's end
                            c->exemptFlow = 1;
                            memcpy(copy, kSpeedTestHostName, sizeof kSpeedTestHostName);
                            len = sizeof kSpeedTestHostName;
                        }
                        memcpy(c->hostName, copy, len);
                        c->hostNameLength = len;
                        InterlockedExchange(&c->hostNameProbeCount, 20);
                        InterlockedExchange(&c->hostNameFlags, 8);
                        PostHostNameMessage(c, c->hostName, len);
                    }
                }
            }
        }
    } while (false);
    (void)result;
    PermitVerdict(filter, out);
}

CfeFlowContext* FlowTableLookup(ULONG64 value, ULONG sequence, ULONG hash) {
    if (hash == 0 || hash >= kFlowTableSize)
        return nullptr;
    // Only a context whose sequence and value match: a bucket holds unrelated flows, and
    // a stale value must not find whichever context now heads the bucket.
    for (CfeFlowContext* c = FlowTable[hash]; c; c = c->next)
        if (c->sequence == sequence &&
            (value == 0 || c->outboundValue == value || c->inboundValue == value))
            return c;
    return nullptr;
}

void CfeTransportFlowDeleteFn(UINT16 layerId, UINT32, UINT64 value) {
    ULONG dir;
    switch (layerId) {
    case FWPS_LAYER_INBOUND_IPPACKET_V4:
    case FWPS_LAYER_INBOUND_IPPACKET_V6:
    case FWPS_LAYER_INBOUND_TRANSPORT_V4:
    case FWPS_LAYER_INBOUND_TRANSPORT_V6:
        dir = 1;
        break;
    case FWPS_LAYER_OUTBOUND_IPPACKET_V4:
    case FWPS_LAYER_OUTBOUND_IPPACKET_V6:
    case FWPS_LAYER_OUTBOUND_TRANSPORT_V4:
    case FWPS_LAYER_OUTBOUND_TRANSPORT_V6:
        dir = 0;
        break;
    default:
        dir = static_cast<ULONG>((value >> 60) - 1) == 1 ? 1 : 0;
        break;
    }
    CfeFlowContext* gone = nullptr;
    PVOID object = nullptr;
    LONG tc = -1, ap = -1;
    bool deleted = false;
    {
        InStackLock lock(&FlowTableLock);
        CfeFlowContext* c =
            FlowTableLookup(value, ValueSequence(value), static_cast<ULONG>(ValueHash(value)));
        if (!c)
            return;
        object = c->shapingObject[dir];
        c->shapingObject[dir] = nullptr;
        tc = InterlockedExchange(&c->trafficClassId[dir], -1);
        ap = InterlockedExchange(&c->apertureIndex[dir], -1);
        deleted = c->deleted != 0;
        ULONG64& dir_value = dir == 0 ? c->outboundValue : c->inboundValue;
        if (c->firstSeen[dir] == value) {
            c->firstSeen[dir] = 0;
            dir_value = 0;
            InterlockedDecrement(&c->useCount);
        } else {
            dir_value = 0;
        }
        if (ReadAcquire(&c->useCount) <= 0 && c->outboundValue == 0 && c->inboundValue == 0) {
            RemoveEntryList(&c->listEntry);
            InterlockedDecrement(&FlowCount);
            UnlinkFromBucket(c);
            gone = c;
        }
    }
    if (!deleted && (object || (ap >= 0 && ap <= 15)))
        ApertureFlowLeft(gone, dir, object, tc, ap);
    if (gone) {
        // The ended message needs the outbound value back for its connection id.
        gone->outboundValue =
            MakeFlowValue(gone->flowHash, gone->sequence, gone->protocol, gone->family, 1);
        FinishRemovedContext(gone, true);
    }
}

void RemoveAllFlowContexts() {
    LIST_ENTRY mine;
    InitializeListHead(&mine);
    {
        InStackLock lock(&FlowTableLock);
        while (!IsListEmpty(&FlowList)) {
            PLIST_ENTRY e = RemoveHeadList(&FlowList);
            auto* c = CONTAINING_RECORD(e, CfeFlowContext, listEntry);
            c->deleted = 1;
            InterlockedExchange(&c->trafficClassId[0], 2048);
            InterlockedExchange(&c->trafficClassId[1], 2048);
            UnlinkFromBucket(c);
            InterlockedDecrement(&FlowCount);
            InsertTailList(&mine, e);
        }
    }
    while (!IsListEmpty(&mine)) {
        auto* c = CONTAINING_RECORD(RemoveHeadList(&mine), CfeFlowContext, listEntry);
        for (ULONG dir = 0; dir < 2; ++dir)
            if (c->shapingObject[dir])
                ApertureFlowLeft(c, dir, c->shapingObject[dir], c->trafficClassId[dir],
                                 c->apertureIndex[dir]);
        if (c->flowHandle) {
            if (gHookLayer3 == 1) {
                FwpsFlowRemoveContext0(c->flowHandle,
                                       c->family == AF_INET ? FWPS_LAYER_OUTBOUND_IPPACKET_V4
                                                            : FWPS_LAYER_OUTBOUND_IPPACKET_V6,
                                       c->family == AF_INET ? IpPacketV4CalloutId
                                                            : IpPacketV6CalloutId);
            }
            FwpsFlowRemoveContext0(c->flowHandle,
                                   c->family == AF_INET ? FWPS_LAYER_INBOUND_TRANSPORT_V4
                                                        : FWPS_LAYER_INBOUND_TRANSPORT_V6,
                                   c->family == AF_INET ? InboundTransportV4CalloutId
                                                        : InboundTransportV6CalloutId);
            FwpsFlowRemoveContext0(c->flowHandle,
                                   c->family == AF_INET ? FWPS_LAYER_OUTBOUND_TRANSPORT_V4
                                                        : FWPS_LAYER_OUTBOUND_TRANSPORT_V6,
                                   c->family == AF_INET ? OutboundTransportV4CalloutId
                                                        : OutboundTransportV6CalloutId);
        }
        FinishRemovedContext(c, false);
    }
}

void ResetFlowContexts(ULONG flag) {
    InStackLock lock(&FlowTableLock);
    for (PLIST_ENTRY e = FlowList.Flink; e != &FlowList; e = e->Flink) {
        auto* c = CONTAINING_RECORD(e, CfeFlowContext, listEntry);
        InterlockedAnd(&c->flags, ~1);
        if (flag == 0) {
            InterlockedExchange(&c->trafficClassId[0], 2048);
            InterlockedExchange(&c->trafficClassId[1], 2048);
        }
    }
}
