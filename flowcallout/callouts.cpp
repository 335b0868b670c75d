// The driver's WFP provider, sublayer, management callouts and filters, added in a
// dynamic session, and the run-time callout registrations.
#include "flowcallout/driver.h"

HANDLE gEngine = nullptr;
UINT32 FlowEstablishedV4CalloutId = 0, FlowEstablishedV6CalloutId = 0;
UINT32 InboundTransportV4CalloutId = 0, InboundTransportV6CalloutId = 0;
UINT32 OutboundTransportV4CalloutId = 0, OutboundTransportV6CalloutId = 0;
UINT32 IpPacketV4CalloutId = 0, IpPacketV6CalloutId = 0;
volatile LONG Layer3Active = 0;
volatile LONG WfpReady = 0;

void CfeTransportClassifyFn(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*,
                            void*, const void*, const FWPS_FILTER3*, UINT64, FWPS_CLASSIFY_OUT0*);
void IpPacketClassifyFn(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void*,
                        const void*, const FWPS_FILTER3*, UINT64, FWPS_CLASSIFY_OUT0*);
void IpPacketFlowDeleteFn(UINT16, UINT32, UINT64);

const GUID kProviderKey = {
    0x073B52D1, 0xB315, 0x472B, {0xA0, 0xD6, 0xC5, 0x67, 0x8C, 0x34, 0x75, 0x66}};
const GUID kSublayerKey = {
    0x64D21A79, 0xBDF1, 0x4ADC, {0xA0, 0xD8, 0x28, 0xCE, 0x2C, 0xC5, 0x85, 0xAB}};

namespace {

const GUID kFlowV4 = {0x135A866E, 0xD6D1, 0x4759, {0xA8, 0x12, 0x5D, 0x35, 0x97, 0x52, 0xDB, 0xB0}};
const GUID kFlowV6 = {0x5A67CE38, 0xA002, 0x4750, {0x9D, 0x9E, 0x8A, 0x4A, 0xD0, 0xA1, 0xB6, 0x66}};
const GUID kIpV4 = {0x2F9E02C0, 0x3C13, 0x48BD, {0x81, 0x77, 0x8D, 0x6C, 0x22, 0x3C, 0x20, 0xCA}};
const GUID kIpV6 = {0x46FF0B9A, 0xB72E, 0x4B30, {0x9E, 0xB1, 0xB6, 0xEE, 0x52, 0x6C, 0xA3, 0x8E}};
const GUID kInV4 = {0x3F6C8C66, 0x0154, 0x40AB, {0x96, 0x4C, 0x99, 0x47, 0xBB, 0x6F, 0x5A, 0x48}};
const GUID kInV6 = {0xD54E025C, 0xEA42, 0x48A2, {0x9C, 0x97, 0xA2, 0xC3, 0x25, 0x6B, 0xB6, 0x82}};
const GUID kOutV4 = {0x835EE3B4, 0x4F32, 0x4C03, {0xAD, 0x5E, 0xDB, 0x1E, 0xC7, 0xF8, 0xA5, 0x8D}};
const GUID kOutV6 = {0xE1115751, 0x4C82, 0x4BF7, {0xB2, 0x38, 0x43, 0x9A, 0x52, 0x86, 0xF7, 0x76}};

const char16_t kDescription[] = u"Quillon Callout Filter Engine, version 6.1.0.1";

WCHAR* W(const char16_t* s) {
    return const_cast<WCHAR*>(s);
}

NTSTATUS AddCallout(const CalloutDef& d) {
    FWPM_CALLOUT0 c{};
    c.calloutKey = *d.key;
    c.displayData.name = W(d.name);
    c.displayData.description = W(d.description);
    c.flags = 0;
    c.providerKey = const_cast<GUID*>(&kProviderKey);
    c.applicableLayer = *d.layer;
    NTSTATUS s = FwpmCalloutAdd0(gEngine, &c, nullptr, nullptr);
    return s == STATUS_FWP_ALREADY_EXISTS ? STATUS_SUCCESS : s;
}

NTSTATUS AddFilter(const FilterDef& d) {
    FWPM_FILTER_CONDITION0 cond[2]{};
    for (int i = 0; i < 2; ++i) {
        cond[i].fieldKey = FWPM_CONDITION_IP_PROTOCOL;
        cond[i].matchType = FWP_MATCH_EQUAL;
        cond[i].conditionValue.type = FWP_UINT8;
        cond[i].conditionValue.uint8 = i == 0 ? 6 : 17;
    }
    FWPM_FILTER0 f{};
    f.displayData.name = W(d.name);
    f.displayData.description = W(d.description);
    f.flags = 0;
    f.providerKey = const_cast<GUID*>(&kProviderKey);
    f.layerKey = *d.layer;
    f.subLayerKey = kSublayerKey;
    f.weight.type = FWP_EMPTY;
    f.numFilterConditions = d.tcpUdpOnly ? 2 : 0;
    f.filterCondition = d.tcpUdpOnly ? cond : nullptr;
    f.action.type = FWP_ACTION_CALLOUT_TERMINATING;
    f.action.calloutKey = *d.callout;
    return FwpmFilterAdd0(gEngine, &f, nullptr, nullptr);
}

void CloseEngine() {
    FwpmEngineClose0(gEngine);
    gEngine = nullptr;
}

NTSTATUS CfeCalloutRegister(PDEVICE_OBJECT device, FWPS_CALLOUT_CLASSIFY_FN3 classify,
                            FWPS_CALLOUT_NOTIFY_FN3 notify,
                            FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 flow_delete, const GUID& key,
                            UINT32 flags, UINT32* id) {
    FWPS_CALLOUT3 c{};
    c.calloutKey = key;
    c.flags = flags;
    c.classifyFn = classify;
    c.notifyFn = notify;
    c.flowDeleteFn = flow_delete;
    return FwpsCalloutRegister3(device, &c, id);
}

void UnregisterId(UINT32* id) {
    if (*id) {
        FwpsCalloutUnregisterById0(*id);
        *id = 0;
    }
}

// A failing filter set closes the session: the set-up then unregisters what it registered.
NTSTATUS AddFamilyFilters(std::initializer_list<FilterDef> filters) {
    if (!gEngine)
        return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS s = CfeInTransaction([&] { return CfeAddCalloutFilters(filters); });
    if (!NT_SUCCESS(s))
        CloseEngine();
    return s;
}

} // namespace

NTSTATUS CfeAddCalloutObjects(std::initializer_list<CalloutDef> callouts) {
    NTSTATUS s = STATUS_SUCCESS;
    for (const CalloutDef& d : callouts) {
        if (d.layer3 && gHookLayer3 != 1)
            continue;
        s = AddCallout(d);
        if (!NT_SUCCESS(s))
            break;
    }
    return s;
}

NTSTATUS CfeAddCalloutFilters(std::initializer_list<FilterDef> filters) {
    for (const FilterDef& d : filters) {
        if (d.layer3) {
            if (gHookLayer3 == 1)
                AddFilter(d);
            continue;
        }
        if (NTSTATUS s = AddFilter(d); !NT_SUCCESS(s))
            return s;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CfeRegisterCallout(PDEVICE_OBJECT device, FWPS_CALLOUT_CLASSIFY_FN3 classify,
                            const GUID& key, UINT32 flags, UINT32* id) {
    return CfeCalloutRegister(device, classify, CfeNotifyFn, nullptr, key, flags, id);
}

void PermitVerdict(const FWPS_FILTER3* filter, FWPS_CLASSIFY_OUT0* out) {
    out->actionType = FWP_ACTION_PERMIT;
    if (filter && (filter->flags & FWPS_FILTER_FLAG_CLEAR_ACTION_RIGHT))
        out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
}

void BlockAbsorbVerdict(FWPS_CLASSIFY_OUT0* out) {
    out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
    out->flags |= FWPS_CLASSIFY_OUT_FLAG_ABSORB;
    out->actionType = FWP_ACTION_BLOCK;
}

NTSTATUS CfeNotifyFn(FWPS_CALLOUT_NOTIFY_TYPE, const GUID*, FWPS_FILTER3*) {
    return STATUS_SUCCESS;
}

NTSTATUS CfeAddWfpObjects() {
    FWPM_SESSION0 session{};
    session.displayData.name = W(u"CFE CO Filtering Session");
    session.displayData.description = W(u"Adding Callout Session");
    session.flags = FWPM_SESSION_FLAG_DYNAMIC;
    NTSTATUS s = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &gEngine);
    if (!NT_SUCCESS(s)) {
        gEngine = nullptr;
        return s;
    }
    s = FwpmTransactionBegin0(gEngine, 0);
    if (NT_SUCCESS(s)) {
        FWPM_PROVIDER0 p{};
        p.providerKey = kProviderKey;
        p.displayData.name = W(u"Quillon Networks, LLC");
        p.displayData.description = W(kDescription);
        p.serviceName = W(u"CorvaneFilterEngine");
        s = FwpmProviderAdd0(gEngine, &p, nullptr);
        if (s == STATUS_FWP_ALREADY_EXISTS)
            s = STATUS_SUCCESS;
    }
    if (NT_SUCCESS(s)) {
        FWPM_SUBLAYER0 l{};
        l.subLayerKey = kSublayerKey;
        l.displayData.name = W(u"Quillon Filtering Engine Sub-Layer");
        l.displayData.description = W(kDescription);
        l.providerKey = const_cast<GUID*>(&kProviderKey);
        l.weight = 0;
        s = FwpmSubLayerAdd0(gEngine, &l, nullptr);
    }
    if (NT_SUCCESS(s))
        s = CfeAddCalloutObjects({
            {&kFlowV4, &FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, u"IPv4 Flow Established Callout",
             u"Quillon Filter Callout - IPv4 Flow Established Callout"},
            {&kFlowV6, &FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, u"IPv6 Flow Established Callout",
             u"Quillon Filter Callout - IPv6 Flow Established Callout"},
            {&kIpV4, &FWPM_LAYER_OUTBOUND_IPPACKET_V4, u"IpV4 Ingress Network Outbound Callout",
             u"Quillon Filter Callout - IpV4 Ingress Network Callout", true},
            {&kIpV6, &FWPM_LAYER_OUTBOUND_IPPACKET_V6, u"IpV6 Ingress Network Outbound Callout",
             u"Quillon Filter Callout - IpV6 Ingress Network Callout", true},
            {&kInV4, &FWPM_LAYER_INBOUND_TRANSPORT_V4, u"IpV4 Ingress Transport Callout",
             u"Quillon Filter Callout - IpV4 Ingress Transport Callout"},
            {&kInV6, &FWPM_LAYER_INBOUND_TRANSPORT_V6, u"IpV6 Ingress Transport Callout",
             u"Quillon Filter Callout - IpV6 Ingress Transport Callout"},
            {&kOutV4, &FWPM_LAYER_OUTBOUND_TRANSPORT_V4, u"IpV4 Egress Transport Callout",
             u"Quillon Filter Callout - IpV4 Egress Transport Callout"},
            {&kOutV6, &FWPM_LAYER_OUTBOUND_TRANSPORT_V6, u"IpV6 Egress Transport Callout",
             u"Quillon Filter Callout - IpV6 Egress Transport Callout"},
        });
    if (NT_SUCCESS(s))
        s = FwpmTransactionCommit0(gEngine);
    if (!NT_SUCCESS(s)) {
        FwpmTransactionAbort0(gEngine);
        CloseEngine();
    }
    return s;
}

NTSTATUS CfeAddFilters() {
    return AddFamilyFilters({
        {&FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, &kFlowV4, u"CFE Flow established filter.",
         u"Sets up flow for traffic that we are interested in.", true},
        {&FWPM_LAYER_OUTBOUND_IPPACKET_V4, &kIpV4,
         u"Quillon IpPacket V4 IpPacket Outbound Filtering Layer",
         u"Inspects Outbound IpPacket V4 Network IPPacket & TCP & UDP traffic.", false, true},
        {&FWPM_LAYER_INBOUND_TRANSPORT_V4, &kInV4,
         u"Quillon IpV4 Inbound Transport Filtering Layer",
         u"Inspects Inbound IpV4 Transport TCP & UDP traffic."},
        {&FWPM_LAYER_OUTBOUND_TRANSPORT_V4, &kOutV4,
         u"Quillon IpV4 Outbound Transport Filtering Layer",
         u"Inspects Outbound IpV4 Transport TCP & UDP traffic."},
    });
}

NTSTATUS CfeAddFiltersV6() {
    return AddFamilyFilters({
        {&FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, &kFlowV6, u"CFE IpV6 Flow established filter.",
         u"Sets up flow for traffic that we are interested in.", true},
        {&FWPM_LAYER_OUTBOUND_IPPACKET_V6, &kIpV6,
         u"Quillon IpPacket V6 Network Outbound Filtering Layer",
         u"Inspects Outbound IpV6 Network IPPacket for TCP & UDP traffic.", false, true},
        {&FWPM_LAYER_INBOUND_TRANSPORT_V6, &kInV6,
         u"Quillon IpV6 Inbound Transport Filtering Layer",
         u"Inspects Inbound Transport IpV6 TCP & UDP traffic."},
        {&FWPM_LAYER_OUTBOUND_TRANSPORT_V6, &kOutV6,
         u"Quillon IpV6 Outbound Transport Filtering Layer",
         u"Inspects Outbound IpV6 TCP & UDP traffic."},
    });
}

NTSTATUS CfeRegisterCallouts(PDEVICE_OBJECT device) {
    struct Reg {
        FWPS_CALLOUT_CLASSIFY_FN3 classify;
        FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 del;
        const GUID* key;
        UINT32 flags;
        UINT32* id;
        bool layer3;
    };
    const Reg regs[] = {
        {FlowEstablishedClassifyFn, nullptr, &kFlowV4, 0x100, &FlowEstablishedV4CalloutId, false},
        {FlowEstablishedClassifyFn, nullptr, &kFlowV6, 0x100, &FlowEstablishedV6CalloutId, false},
        {CfeTransportClassifyFn, CfeTransportFlowDeleteFn, &kInV4, 0x41,
         &InboundTransportV4CalloutId, false},
        {CfeTransportClassifyFn, CfeTransportFlowDeleteFn, &kInV6, 0x41,
         &InboundTransportV6CalloutId, false},
        {CfeTransportClassifyFn, CfeTransportFlowDeleteFn, &kOutV4, 0x143,
         &OutboundTransportV4CalloutId, false},
        {CfeTransportClassifyFn, CfeTransportFlowDeleteFn, &kOutV6, 0x143,
         &OutboundTransportV6CalloutId, false},
        {IpPacketClassifyFn, IpPacketFlowDeleteFn, &kIpV4, 0x146, &IpPacketV4CalloutId, true},
        {IpPacketClassifyFn, IpPacketFlowDeleteFn, &kIpV6, 0x146, &IpPacketV6CalloutId, true},
    };
    for (const Reg& r : regs) {
        if (r.layer3 && gHookLayer3 != 1)
            continue;
        NTSTATUS s =
            CfeCalloutRegister(device, r.classify, CfeNotifyFn, r.del, *r.key, r.flags, r.id);
        if (!NT_SUCCESS(s) && s != STATUS_FWP_ALREADY_EXISTS)
            return s;
        if (NT_SUCCESS(s) && r.layer3)
            InterlockedExchange(&Layer3Active, 1);
    }
    return CfeRegisterRedirectCallouts(device);
}

// Callouts are registered before any filter refers to them: a terminating filter whose
// callout has no registration blocks every packet of its layer, so adding the filters
// first (as the registry switch "RegisterWfpFirst" = 0 would) cuts the machine off the
// network until the registrations follow. The switch is still read and kept.
NTSTATUS CfeSetupWfp(PDEVICE_OBJECT device) {
    ClassifyInit();
    HostNameCacheInit();
    ClearFlowStateTable();
    NTSTATUS s = CfeRegisterCallouts(device);
    if (NT_SUCCESS(s))
        s = CfeAddWfpObjects();
    if (NT_SUCCESS(s))
        s = CfeAddFilters();
    if (NT_SUCCESS(s))
        s = CfeAddFiltersV6();
    if (NT_SUCCESS(s))
        s = CfeAddRedirectCallouts();
    if (NT_SUCCESS(s))
        s = CfeAddRedirectFilters();
    if (NT_SUCCESS(s)) {
        InterlockedExchange(&WfpReady, 1);
        return STATUS_SUCCESS;
    }
    if (gEngine)
        CloseEngine();
    for (UINT32* id : {&FlowEstablishedV4CalloutId, &FlowEstablishedV6CalloutId,
                       &InboundTransportV4CalloutId, &InboundTransportV6CalloutId,
                       &OutboundTransportV4CalloutId, &OutboundTransportV6CalloutId})
        UnregisterId(id);
    if (gHookLayer3 == 1) {
        UnregisterId(&IpPacketV4CalloutId);
        UnregisterId(&IpPacketV6CalloutId);
        InterlockedExchange(&Layer3Active, 0);
    }
    CfeUnregisterRedirectCallouts();
    return s;
}

NTSTATUS CfeUnregisterCallouts() {
    if (gEngine)
        CloseEngine();
    NTSTATUS last = STATUS_SUCCESS;
    auto unreg = [&](UINT32* id) {
        if (*id) {
            last = FwpsCalloutUnregisterById0(*id);
            *id = 0;
        }
    };
    unreg(&InboundTransportV6CalloutId);
    unreg(&OutboundTransportV6CalloutId);
    unreg(&InboundTransportV4CalloutId);
    unreg(&OutboundTransportV4CalloutId);
    if (gHookLayer3 == 1) {
        unreg(&IpPacketV4CalloutId);
        unreg(&IpPacketV6CalloutId);
        InterlockedExchange(&Layer3Active, 0);
    }
    unreg(&FlowEstablishedV6CalloutId);
    unreg(&FlowEstablishedV4CalloutId);
    CfeUnregisterRedirectCallouts();
    return last;
}

NTSTATUS CfeDeleteWfpObjects() {
    FWPM_SESSION0 session{};
    session.displayData.name = W(u"CFE CO Filtering Session");
    session.displayData.description = W(u"Deleting Callouts By Key");
    HANDLE engine = nullptr;
    NTSTATUS s = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
    if (!NT_SUCCESS(s))
        return s;
    s = FwpmTransactionBegin0(engine, 0);
    if (NT_SUCCESS(s)) {
        HANDLE saved = gEngine;
        gEngine = engine;
        CfeDeleteRedirectCallouts();
        gEngine = saved;
        for (const GUID* k : {&kFlowV4, &kFlowV6, &kInV4, &kOutV4, &kInV6, &kOutV6})
            FwpmCalloutDeleteByKey0(engine, k);
        FwpmSubLayerDeleteByKey0(engine, &kSublayerKey);
        FwpmProviderDeleteByKey0(engine, &kProviderKey);
        s = FwpmTransactionCommit0(engine);
        if (!NT_SUCCESS(s))
            FwpmTransactionAbort0(engine);
    }
    FwpmEngineClose0(engine);
    return s;
}
