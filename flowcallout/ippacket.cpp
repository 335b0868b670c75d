// IP-packet callouts: outgoing IP packets of tracked flows tell whether the application
// or the system already marks DSCP, which decides whether the driver may mark the flow.
#include "flowcallout/driver.h"

namespace {

struct IpHeaderRecord {
    USHORT family;
    ULONG ipHeaderLength, transportHeaderLength;
    UCHAR protocol;
    UCHAR dscp;
    USHORT sourcePort, destinationPort;
    UCHAR source[16], destination[16];
};

NTSTATUS ParseIpHeader(IpHeaderRecord* r, NET_BUFFER* nb) {
    if (!nb)
        return STATUS_INVALID_PARAMETER;
    const ULONG need = r->ipHeaderLength + 4;
    if (need > 120 || nb->DataLength < need)
        return STATUS_INVALID_PARAMETER;
    UCHAR storage[128];
    auto* h = static_cast<UCHAR*>(NdisGetDataBuffer(nb, need, storage, 1, 0));
    if (!h)
        return STATUS_NO_MEMORY;
    if (r->family == AF_INET) {
        if ((h[0] >> 4) != 4)
            return STATUS_INVALID_PARAMETER;
        r->protocol = h[9];
        r->dscp = h[1] >> 2;
        memcpy(r->source, h + 12, 4);
        memcpy(r->destination, h + 16, 4);
    } else {
        if ((h[0] >> 4) != 6)
            return STATUS_INVALID_PARAMETER;
        r->protocol = h[6];
        r->dscp = static_cast<UCHAR>((((h[0] & 0x0F) << 4) | (h[1] >> 4)) >> 2);
        memcpy(r->source, h + 8, 16);
        memcpy(r->destination, h + 24, 16);
    }
    if (r->protocol != 6 && r->protocol != 17)
        return STATUS_PROTOCOL_NOT_SUPPORTED;
    const UCHAR* t = h + r->ipHeaderLength;
    r->sourcePort = static_cast<USHORT>((t[0] << 8) | t[1]);
    r->destinationPort = static_cast<USHORT>((t[2] << 8) | t[3]);
    return STATUS_SUCCESS;
}

void ToRecordOrder(USHORT family, const UCHAR* net, UCHAR* out) {
    memset(out, 0, 16);
    if (family == AF_INET) {
        const ULONG v =
            (ULONG(net[0]) << 24) | (ULONG(net[1]) << 16) | (ULONG(net[2]) << 8) | net[3];
        memcpy(out, &v, 4);
    } else {
        memcpy(out, net, 16);
    }
}

} // namespace

void IpPacketClassifyFn(const FWPS_INCOMING_VALUES0* values,
                        const FWPS_INCOMING_METADATA_VALUES0* meta, void* layerData, const void*,
                        const FWPS_FILTER3* filter, UINT64, FWPS_CLASSIFY_OUT0* out) {
    if (!(out->rights & FWPS_RIGHT_ACTION_WRITE))
        return;
    auto* nbl = static_cast<NET_BUFFER_LIST*>(layerData);
    do {
        if (ReadAcquire(&BwcState) != 1 || !(ReadAcquire(&Layer3Active) & 1) || !nbl)
            break;
        const FWPS_PACKET_INJECTION_STATE inj =
            FwpsQueryPacketInjectionState0(gInjectTransport, nbl, nullptr);
        if (inj == FWPS_PACKET_INJECTED_BY_OTHER ||
            inj == FWPS_PACKET_PREVIOUSLY_INJECTED_BY_SELF) {
            EtwWriteNotify("Injected by Other",
                           {FAStr("Injected by ",
                                  inj == FWPS_PACKET_INJECTED_BY_OTHER ? " Other" : " Prior Self"),
                            FAStr("at Filtering", " Layer3"),
                            FNum(EtwField::U64, "NBL", reinterpret_cast<ULONG_PTR>(nbl))});
            break;
        }
        if (!GetSharedMemory())
            break;
        IpHeaderRecord r{};
        if (values->layerId == FWPS_LAYER_OUTBOUND_IPPACKET_V4) {
            r.family = AF_INET;
            r.ipHeaderLength = 20;
        } else if (values->layerId == FWPS_LAYER_OUTBOUND_IPPACKET_V6) {
            r.family = AF_INET6;
            r.ipHeaderLength = 40;
        } else {
            break;
        }
        if (FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_IP_HEADER_SIZE) &&
            meta->ipHeaderSize)
            r.ipHeaderLength = meta->ipHeaderSize;
        if (FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE))
            r.transportHeaderLength = meta->transportHeaderSize;
        const ULONG flags =
            values->incomingValue[FWPS_FIELD_OUTBOUND_IPPACKET_V4_FLAGS].value.uint32;
        const ULONG tunnel =
            values->incomingValue[FWPS_FIELD_OUTBOUND_IPPACKET_V4_TUNNEL_TYPE].value.uint32;
        if ((flags & (FWP_CONDITION_FLAG_IS_LOOPBACK | FWP_CONDITION_FLAG_IS_IPSEC_SECURED)) ||
            tunnel)
            break;
        if (!NT_SUCCESS(ParseIpHeader(&r, nbl->FirstNetBuffer)))
            break;
        FiveTupleKey key{};
        key.family = static_cast<UCHAR>(r.family);
        key.protocol = r.protocol;
        key.port1 = r.sourcePort;
        key.port2 = r.destinationPort;
        ToRecordOrder(r.family, r.source, key.address1);
        ToRecordOrder(r.family, r.destination, key.address2);
        const ULONG64 value = FiveTupleLookup(&key);
        if ((value & 0xFFFFF) == 0)
            break;
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&FlowTableLock, &h);
        CfeFlowContext* c =
            FlowTableLookup(value, ValueSequence(value), static_cast<ULONG>(ValueHash(value)));
        if (c) {
            if (r.dscp) {
                const LONG q = ReadAcquire(&c->qosState);
                CfeTraceMessage(
                    0, "%s:  DSCP Bits (0x%02x) are set in the IP Hdr SrcPort=%d QOS_VAL=0x%08x",
                    "IpPacketClassifyFn", r.dscp, r.sourcePort, q);
                if (!(q & 0x10000001)) {
                    InterlockedExchange(&c->qosState, 0x10000002);
                    CfeTraceMessage(0,
                                    "%s:  Looks Like App/OS Set DSCP. Resetting Prior "
                                    "QOS_Val=0x%08x New QOS_Val=0x%08x",
                                    "IpPacketClassifyFn", q, 0x10000002);
                }
            } else {
                const LONG count = InterlockedIncrement(&c->qosFilterCount);
                if (count >= 10 && !(ReadAcquire(&c->qosState) & 0x10000000))
                    InterlockedExchange(&c->qosState, 0x10000001);
            }
        }
        KeReleaseInStackQueuedSpinLock(&h);
    } while (false);
    PermitVerdict(filter, out);
}

void IpPacketFlowDeleteFn(UINT16, UINT32, UINT64 value) {
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&FlowTableLock, &h);
    FlowTableLookup(value, ValueSequence(value), static_cast<ULONG>(ValueHash(value)));
    KeReleaseInStackQueuedSpinLock(&h);
}
