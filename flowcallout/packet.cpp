// Packet records: building them from a classification, cloning the stack's packet,
// rewriting generated IP headers (DSCP, checksum, large-send lengths), and freeing.
#include "flowcallout/packet.h"

namespace {

USHORT IpChecksum(const UCHAR* h, ULONG len) {
    ULONG sum = 0;
    for (ULONG i = 0; i + 1 < len; i += 2)
        sum += (h[i] << 8) | h[i + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<USHORT>(~sum);
}

void AddressBytes(const FWP_VALUE0& v, USHORT family, UCHAR* out) {
    memset(out, 0, 16);
    if (family == AF_INET) {
        const ULONG a = v.type == FWP_UINT32 ? v.uint32 : 0;
        out[0] = static_cast<UCHAR>(a >> 24);
        out[1] = static_cast<UCHAR>(a >> 16);
        out[2] = static_cast<UCHAR>(a >> 8);
        out[3] = static_cast<UCHAR>(a);
    } else if (v.type == FWP_BYTE_ARRAY16_TYPE && v.byteArray16) {
        memcpy(out, v.byteArray16->byteArray16, 16);
    }
}

// Writes `len` bytes at the net buffer's data start, across MDLs.
void WriteAtStart(PNET_BUFFER nb, const UCHAR* data, ULONG len) {
    ULONG off = nb->DataOffset, written = 0;
    for (PMDL m = nb->MdlChain; m && written < len; m = m->Next) {
        if (off >= m->ByteCount) {
            off -= m->ByteCount;
            continue;
        }
        ULONG n = std::min(m->ByteCount - off, len - written);
        memcpy(static_cast<UCHAR*>(m->MappedSystemVa) + off, data + written, n);
        written += n;
        off = 0;
    }
}

} // namespace

void GetLayerValueIndexes(UINT16 layer, int* ifIndex, int* subIfIndex) {
    switch (layer) {
    case 12:
    case 14:
    case 16:
    case 18:
    case 24:
    case 26:
        *ifIndex = 7, *subIfIndex = 8;
        break;
    case 44:
    case 46:
        *ifIndex = 16, *subIfIndex = 17;
        break;
    case 48:
    case 50:
        *ifIndex = 15, *subIfIndex = 16;
        break;
    default:
        *ifIndex = *subIfIndex = 0;
        break;
    }
}

CfePacket* BuildCfePacket(const FWPS_INCOMING_VALUES0* values,
                          const FWPS_INCOMING_METADATA_VALUES0* meta, NET_BUFFER_LIST* nbl,
                          CfeFlowContext* flow, ULONG direction, bool* refused) {
    *refused = false;
    if (direction > 1) {
        *refused = true;
        return nullptr;
    }
    auto* p = static_cast<CfePacket*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CfePacket), kTagPacket));
    if (!p)
        return nullptr;
    InitializeListHead(&p->hdr.listEntry);
    p->hdr.self = p;
    p->hdr.key1 = flow->flowHash;
    p->hdr.key2 = flow->sequence;
    p->flowHash = flow->flowHash;
    p->flowValue = direction == 0 ? flow->outboundValue : flow->inboundValue;
    p->layerId = values->layerId;
    p->family = flow->family;
    p->protocol = flow->protocol;
    p->direction = direction;
    p->appSlot = -1;
    p->trafficClass = -1;
    p->apertureIndex = 255;
    p->deviceId = flow->deviceId;
    AddressBytes(values->incomingValue[FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_LOCAL_ADDRESS].value,
                 p->family, p->localAddress);
    AddressBytes(values->incomingValue[FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_REMOTE_ADDRESS].value,
                 p->family, p->remoteAddress);
    p->localPort =
        values->incomingValue[FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_LOCAL_PORT].value.uint16;
    p->remotePort =
        values->incomingValue[FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_REMOTE_PORT].value.uint16;
    if (FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_IP_HEADER_SIZE))
        p->ipHeaderSize = meta->ipHeaderSize;
    if (FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE))
        p->transportHeaderSize = meta->transportHeaderSize;
    if (FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_COMPARTMENT_ID))
        p->compartment = meta->compartmentId;
    if (FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE))
        p->endpointHandle = meta->transportEndpointHandle;
    if (FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_REMOTE_SCOPE_ID))
        p->remoteScope = meta->remoteScopeId;
    if (FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_TRANSPORT_CONTROL_DATA) &&
        meta->controlData && meta->controlDataLength) {
        p->controlData =
            ExAllocatePool2(POOL_FLAG_NON_PAGED, meta->controlDataLength, kTagPacketControl);
        if (p->controlData) {
            memcpy(p->controlData, meta->controlData, meta->controlDataLength);
            p->controlDataLength = meta->controlDataLength;
        }
    }
    int ifi, subi;
    GetLayerValueIndexes(values->layerId, &ifi, &subi);
    if (ifi && static_cast<UINT32>(subi) < values->valueCount) {
        p->interfaceIndex = values->incomingValue[ifi].value.uint32;
        p->subInterfaceIndex = values->incomingValue[subi].value.uint32;
    }
    p->stackNbl = nbl;
    FwpsReferenceNetBufferList0(nbl, TRUE);
    ULONG length = 0, nbls = 0, nbs = 0;
    for (NET_BUFFER_LIST* l = nbl; l; l = l->Next, ++nbls)
        for (PNET_BUFFER nb = l->FirstNetBuffer; nb; nb = nb->Next, ++nbs)
            length += nb->DataLength;
    p->packetLength = length;
    p->nblCount = nbls;
    p->nbCount = nbs;
    if (direction == 1) {
        p->flags |= kPktRegenIp; // inbound clones get their IP header rebuilt for reinjection
        // Segments of a connection that now belongs on another device skip the name parsers.
        if (p->protocol == 6 && GetSharedMemory() && CheckPacketRedirect(p, flow, nullptr))
            p->redirected = 1;
    } else if (p->protocol == 6) {
        NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO lso;
        lso.Value = NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo);
        const ULONG word = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(lso.Value));
        if (word & 0xFFFFF) {
            p->lsoWord = word;
            p->flags |= kPktLso;
        }
    } else if (!GetSharedMemory()) {
        FreeCfePacket(p);
        *refused = true;
        return nullptr;
    } else {
        // The peer moved the application: its datagrams leave from the new device.
        UCHAR address[16];
        const LONG device = PeerMovedDevice(p, flow, address);
        if (device >= 0) {
            memcpy(p->localAddress, address, 16);
            __atomic_store_n(&flow->redirectDeviceId, static_cast<UCHAR>(device), __ATOMIC_RELAXED);
            p->redirected = 1;
        }
    }
    if (direction == 0 && flow->redirectMode && !p->redirected)
        RedirectedLocalAddress(flow, p->localAddress);
    return p;
}

bool RedirectedLocalAddress(const CfeFlowContext* flow, UCHAR* out) {
    static const UCHAR zero[16] = {};
    const AddressRecord& a = flow->redirectAddress;
    if (memcmp(a.address, zero, 16) == 0)
        return false;
    if (a.family == AF_INET) {
        // Address records hold IPv4 as a host-order number; packets carry network order.
        ULONG v;
        memcpy(&v, a.address, 4);
        memset(out, 0, 16);
        out[0] = static_cast<UCHAR>(v >> 24);
        out[1] = static_cast<UCHAR>(v >> 16);
        out[2] = static_cast<UCHAR>(v >> 8);
        out[3] = static_cast<UCHAR>(v);
    } else {
        memcpy(out, a.address, 16);
    }
    return true;
}

NTSTATUS RerouteUdpPacket(CfePacket* p, CfeFlowContext* flow, bool* recordGone) {
    *recordGone = false;
    if (p->protocol != 17)
        return static_cast<NTSTATUS>(0xC0290051);
    if (!p->transportHeaderSize)
        return static_cast<NTSTATUS>(0xC0290052);
    if (p->direction != 0 || !flow->redirectMode || !RedirectedLocalAddress(flow, p->localAddress))
        return STATUS_INVALID_ADDRESS;
    p->redirected = 1;
    NTSTATUS s = ClonePacket(p);
    if (!NT_SUCCESS(s))
        return s;
    p->flags |= kPktInjected;
    *recordGone = true; // sent: the completion frees it; refused: freed already
    return InjectTransportSend(p, InlineSendComplete);
}

NTSTATUS ClonePacket(CfePacket* p) {
    if (p->clone)
        return STATUS_NDIS_INVALID_PACKET;
    FwpsReferenceNetBufferList0(p->stackNbl, TRUE);
    NTSTATUS s = FwpsAllocateCloneNetBufferList0(p->stackNbl, nullptr, nullptr, 0, &p->clone);
    FwpsDereferenceNetBufferList0(p->stackNbl, TRUE);
    if (!NT_SUCCESS(s)) {
        p->clone = nullptr;
        EtwWriteNotify("Clone Failed", {FNum(EtwField::I32, "Status", static_cast<ULONG>(s))});
        return s;
    }
    if ((p->flags & kPktLso) && p->protocol == 6) {
        // The TCP header of a large send: its checksum is put back after the IP rewrite.
        ULONG n = 0;
        for (PNET_BUFFER nb = p->clone->FirstNetBuffer; nb && n < 100 && n < p->nbCount;
             nb = nb->Next, ++n) {
            UCHAR storage[20];
            if (auto* t = static_cast<UCHAR*>(NdisGetDataBuffer(nb, 20, storage, 1, 0))) {
                p->savedTcpChecksum = static_cast<USHORT>((t[16] << 8) | t[17]);
                break;
            }
        }
    }
    if (p->direction == 0 && (p->dscp || p->redirected)) {
        // Build the IP header on the clone so that its DSCP or its new source can be written.
        UCHAR src[16], dst[16];
        memcpy(src, p->localAddress, 16);
        memcpy(dst, p->remoteAddress, 16);
        s = FwpsConstructIpHeaderForTransportPacket0(
            p->clone, 0, p->family, src, dst, static_cast<UINT8>(p->protocol), p->endpointHandle,
            p->controlData, p->controlDataLength, 0, nullptr, p->interfaceIndex,
            p->subInterfaceIndex);
        if (!NT_SUCCESS(s)) {
            FreePacketClone(p);
            return s;
        }
        p->flags |= kPktHeaderRegenerated;
        mem_modifyGenedIpHeaders(p);
    }
    return STATUS_SUCCESS;
}

void mem_modifyGenedIpHeaders(CfePacket* p) {
    if (!p->clone)
        return;
    ULONG sum = 0, buffer = 0, firstHeader = p->family == AF_INET ? 20 : 40;
    for (PNET_BUFFER nb = p->clone->FirstNetBuffer; nb && buffer < 100; nb = nb->Next, ++buffer) {
        ULONG hlen;
        if (p->family == AF_INET) {
            // The fixed part first, then the whole header with its options.
            UCHAR storage[60];
            auto* h = static_cast<UCHAR*>(NdisGetDataBuffer(nb, 20, storage, 1, 0));
            if (!h)
                return;
            hlen = (h[0] & 15) * 4;
            if (hlen < 20)
                hlen = 20; // no header is shorter than its fixed part
            if (hlen > 20 && !(h = static_cast<UCHAR*>(NdisGetDataBuffer(nb, hlen, storage, 1, 0))))
                return;
            UCHAR hdr[60];
            memcpy(hdr, h, hlen);
            sum += (hdr[2] << 8) | hdr[3];
            if (p->dscp) {
                CfeTraceMessage(0,
                                "%s: NetBufNo=%lu setting dscp In Ipv4 Header to 0x%x Total "
                                "PktLen=%d ChainLen=%d",
                                "mem_modifyGenedIpHeaders", buffer, p->dscp, p->packetLength, sum);
                hdr[1] = static_cast<UCHAR>((hdr[1] & 3) | (p->dscp << 2));
                hdr[10] = hdr[11] = 0;
                const USHORT c = IpChecksum(hdr, hlen);
                hdr[10] = static_cast<UCHAR>(c >> 8);
                hdr[11] = static_cast<UCHAR>(c);
                WriteAtStart(nb, hdr, hlen);
                EtwWriteNotify("DSCP Set", {FNum(EtwField::U8HEX, "HexDSCP Value", p->dscp),
                                            FAStr("Family", " IpV4"),
                                            FNum(EtwField::U16, "LocalPort", p->localPort),
                                            FNum(EtwField::U16, "RemotePort", p->remotePort)});
            }
        } else if (p->family == AF_INET6) {
            UCHAR storage[40];
            auto* h = static_cast<UCHAR*>(NdisGetDataBuffer(nb, 40, storage, 1, 0));
            if (!h)
                return;
            UCHAR hdr[40];
            memcpy(hdr, h, 40);
            hlen = 40;
            sum += (hdr[4] << 8) | hdr[5];
            if (p->dscp) {
                ULONG w =
                    (ULONG(hdr[0]) << 24) | (ULONG(hdr[1]) << 16) | (ULONG(hdr[2]) << 8) | hdr[3];
                w = (w & 0x3FFFFF) | (((static_cast<ULONG>(p->dscp) & 0x3F) | 0x180) << 22);
                hdr[0] = static_cast<UCHAR>(w >> 24);
                hdr[1] = static_cast<UCHAR>(w >> 16);
                hdr[2] = static_cast<UCHAR>(w >> 8);
                hdr[3] = static_cast<UCHAR>(w);
                WriteAtStart(nb, hdr, 4);
                EtwWriteNotify("DSCP Set", {FNum(EtwField::U8HEX, "HexDSCP Value", p->dscp),
                                            FAStr("Family", " ipV6"),
                                            FNum(EtwField::U16, "LocalPort", p->localPort),
                                            FNum(EtwField::U16, "RemotePort", p->remotePort)});
            }
        } else {
            return;
        }
        if (buffer == 0)
            firstHeader = hlen;
    }
    p->ipHeaderSize = firstHeader;
    if ((p->flags & kPktLso) && p->protocol == 6) {
        // The TCP header behind the IP header: its offset goes into the large-send word, and
        // a checksum the header construction zeroed is put back.
        PNET_BUFFER nb = p->clone->FirstNetBuffer;
        UCHAR storage[80];
        const ULONG n = firstHeader + 20;
        if (auto* h = nb ? static_cast<UCHAR*>(NdisGetDataBuffer(nb, n, storage, 1, 0)) : nullptr) {
            p->lsoWord = (p->lsoWord & ~(0x3FFu << 20)) | ((firstHeader & 0x3FF) << 20);
            UCHAR* tcp = h + firstHeader;
            if (tcp[16] == 0 && tcp[17] == 0 && p->savedTcpChecksum) {
                UCHAR bytes[80];
                memcpy(bytes, h, n);
                bytes[firstHeader + 16] = static_cast<UCHAR>(p->savedTcpChecksum >> 8);
                bytes[firstHeader + 17] = static_cast<UCHAR>(p->savedTcpChecksum);
                WriteAtStart(nb, bytes, n);
            }
            NET_BUFFER_LIST_INFO(p->clone, TcpLargeSendNetBufferListInfo) =
                reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(p->lsoWord));
        }
    }
    if ((p->flags & kPktLso) && p->protocol == 6 && sum != p->packetLength) {
        ULONG length = p->packetLength - p->transportHeaderSize;
        if (length > 1514)
            length += (p->ipHeaderSize + p->transportHeaderSize) *
                      (((length % 1500) != 0) + length / 1460);
        p->packetLength = length;
        if (length < 0xFC00)
            p->shaperLength = length;
    }
}

void FreePacketClone(CfePacket* p) {
    if (p->clone && (p->flags & kPktOwnedCopy)) {
        NdisFreeNetBufferList(p->clone);
        IoFreeMdl(p->ownedMdl);
        ExFreePoolWithTag(p->ownedData, kTagCopyBuffer);
        p->ownedMdl = nullptr;
        p->ownedData = nullptr;
        p->flags &= ~kPktOwnedCopy;
        p->clone = nullptr;
    } else if (p->clone) {
        FwpsFreeCloneNetBufferList0(p->clone, 0);
        p->clone = nullptr;
    }
}

namespace {

// A list over `n` bytes of our own buffer, described by a new lock descriptor.
NET_BUFFER_LIST* ListOverOwned(UCHAR* data, ULONG n, PMDL* mdl) {
    *mdl = IoAllocateMdl(data, n, FALSE, FALSE, nullptr);
    if (!*mdl)
        return nullptr;
    MmBuildMdlForNonPagedPool(*mdl);
    NET_BUFFER_LIST* list =
        NdisAllocateNetBufferAndNetBufferList(PacketListPool(), 0, 0, *mdl, 0, n);
    if (!list) {
        IoFreeMdl(*mdl);
        *mdl = nullptr;
    }
    return list;
}

void FreeMacPacket(CfeMacPacket* m) {
    if (m->nbl) {
        if (m->owned)
            NdisFreeNetBufferList(m->nbl);
        else
            FwpsFreeCloneNetBufferList0(m->nbl, 0);
    }
    if (m->ownedMdl)
        IoFreeMdl(m->ownedMdl);
    if (m->ownedData)
        ExFreePoolWithTag(m->ownedData, kTagCopyBuffer);
    if (m->object)
        BwcRelease(m->object);
    ExFreePoolWithTag(m, kTagMacPacket);
}

void MacInjectComplete(void* context, NET_BUFFER_LIST*, BOOLEAN) {
    FreeMacPacket(static_cast<CfeMacPacket*>(context));
}

} // namespace

NTSTATUS DeepCopyPacket(CfePacket* p) {
    if (p->clone)
        return STATUS_NDIS_INVALID_PACKET;
    NET_BUFFER* nb = p->stackNbl ? p->stackNbl->FirstNetBuffer : nullptr;
    if (!nb || !nb->DataLength)
        return STATUS_INVALID_PARAMETER;
    const ULONG n = nb->DataLength;
    auto* data = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, n, kTagCopyBuffer));
    if (!data)
        return STATUS_NO_MEMORY;
    auto* got = static_cast<UCHAR*>(NdisGetDataBuffer(nb, n, data, 1, 0));
    if (!got) {
        ExFreePoolWithTag(data, kTagCopyBuffer);
        return STATUS_NO_MEMORY;
    }
    if (got != data)
        memcpy(data, got, n);
    PMDL mdl;
    NET_BUFFER_LIST* copy = ListOverOwned(data, n, &mdl);
    if (!copy) {
        ExFreePoolWithTag(data, kTagCopyBuffer);
        return STATUS_NO_MEMORY;
    }
    NET_BUFFER_LIST_INFO(copy, TcpLargeSendNetBufferListInfo) =
        NET_BUFFER_LIST_INFO(p->stackNbl, TcpLargeSendNetBufferListInfo);
    p->clone = copy;
    p->ownedMdl = mdl;
    p->ownedData = data;
    p->flags |= kPktOwnedCopy;
    p->nblCount = p->nbCount = 1;
    return STATUS_SUCCESS;
}

CfeMacPacket* CopyMacPacket(const void* frame, ULONG length, ULONG direction, IF_INDEX ifIndex,
                            NDIS_PORT_NUMBER port, COMPARTMENT_ID compartment) {
    if (!frame || !length || direction > 1)
        return nullptr;
    auto* m = static_cast<CfeMacPacket*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CfeMacPacket), kTagMacPacket));
    if (!m)
        return nullptr;
    m->hdr.self = m;
    InitializeListHead(&m->hdr.listEntry);
    m->kind = kRecordMac;
    m->direction = direction;
    m->interfaceIndex = ifIndex;
    m->ndisPort = port;
    m->compartment = compartment;
    m->length = length;
    m->apertureIndex = 255;
    m->trafficClass = 2048;
    m->ownedData =
        static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, length, kTagCopyBuffer));
    if (m->ownedData) {
        memcpy(m->ownedData, frame, length);
        m->nbl = ListOverOwned(m->ownedData, length, &m->ownedMdl);
    }
    if (!m->nbl) {
        FreeMacPacket(m);
        return nullptr;
    }
    m->owned = true;
    return m;
}

NTSTATUS InjectMacPacket(CfeMacPacket* m) {
    if (!m)
        return STATUS_INVALID_PARAMETER_1;
    NTSTATUS s = STATUS_INVALID_HANDLE;
    if (gInjectL2 && m->nbl) {
        s = m->direction
                ? FwpsInjectMacReceiveAsync0(
                      gInjectL2, nullptr, 0, FWPS_LAYER_INBOUND_MAC_FRAME_ETHERNET,
                      m->interfaceIndex, m->ndisPort, m->nbl, MacInjectComplete, m)
                : FwpsInjectMacSendAsync0(gInjectL2, nullptr, 0,
                                          FWPS_LAYER_OUTBOUND_MAC_FRAME_ETHERNET, m->interfaceIndex,
                                          m->ndisPort, m->nbl, MacInjectComplete, m);
    }
    if (!NT_SUCCESS(s))
        FreeMacPacket(m);
    return s;
}

CfePacket* CopyCfePacket(const CfePacket* p) {
    auto* c = static_cast<CfePacket*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CfePacket), kTagPacket));
    if (!c)
        return nullptr;
    memcpy(c, p, sizeof *c);
    // The addressing only: no packet, queue place, object or control data of the original.
    InitializeListHead(&c->hdr.listEntry);
    c->hdr.self = c;
    c->hdr.node = {};
    c->stackNbl = c->clone = nullptr;
    c->ownedMdl = nullptr;
    c->ownedData = nullptr;
    c->object = nullptr;
    c->controller = nullptr;
    c->controlData = nullptr;
    c->controlDataLength = 0;
    c->flags &= ~(kPktOwnedCopy | kPktInjected | kPktInboundQueued);
    if (c->trafficClass == -1)
        c->trafficClass = 2048;
    return c;
}

void FreeCfePacket(CfePacket* p) {
    if (!p)
        return;
    if (RecordKind(&p->hdr) == kRecordMac)
        return FreeMacPacket(reinterpret_cast<CfeMacPacket*>(p));
    FreePacketClone(p);
    if (p->controlData)
        ExFreePoolWithTag(p->controlData, kTagPacketControl);
    if (p->stackNbl)
        FwpsDereferenceNetBufferList0(p->stackNbl, TRUE);
    if (p->object)
        BwcRelease(p->object);
    ExFreePoolWithTag(p, kTagPacket);
}

namespace {
struct TcpSegment {
    UCHAR header[60];
    ULONG headerLength; // 0: not read
};
} // namespace

// 1: pass; 2: a pure acknowledgement. The whole TCP header feeds the analytics (inbound
// packets start at the payload: their header is read only while the analytics want it).
ULONG ClassifyTcpSegment(CfePacket* p, const CfeFlowContext* flow, ULONG* payload) {
    *payload = 0;
    TcpSegment segment{};
    TcpSegment* seg = &segment;
    NET_BUFFER* nb = p->stackNbl->FirstNetBuffer;
    if (!nb)
        return 1;
    if (p->direction == 0) {
        UCHAR storage[20];
        auto* t = static_cast<UCHAR*>(NdisGetDataBuffer(nb, 20, storage, 1, 0));
        if (!t)
            return 1;
        const ULONG hlen = (t[12] >> 4) * 4;
        p->tcpFlags = t[13];
        p->tcpSequence = (ULONG(t[4]) << 24) | (ULONG(t[5]) << 16) | (ULONG(t[6]) << 8) | t[7];
        p->tcpAck = (ULONG(t[8]) << 24) | (ULONG(t[9]) << 16) | (ULONG(t[10]) << 8) | t[11];
        *payload = nb->DataLength > hlen ? nb->DataLength - hlen : 0;
        if (hlen >= 20 && hlen <= nb->DataLength) {
            if (const auto* h =
                    static_cast<UCHAR*>(NdisGetDataBuffer(nb, hlen, seg->header, 1, 0))) {
                if (h != seg->header)
                    memcpy(seg->header, h, hlen);
                seg->headerLength = hlen;
            }
        }
    } else {
        *payload = nb->DataLength;
        const ULONG hlen = p->transportHeaderSize;
        if (gEnableTcpStats == 1 && hlen >= 20 && hlen <= sizeof seg->header &&
            NdisRetreatNetBufferDataStart(nb, hlen, 0, nullptr) == NDIS_STATUS_SUCCESS) {
            if (const auto* h =
                    static_cast<UCHAR*>(NdisGetDataBuffer(nb, hlen, seg->header, 1, 0))) {
                if (h != seg->header)
                    memcpy(seg->header, h, hlen);
                seg->headerLength = hlen;
            }
            NdisAdvanceNetBufferDataStart(nb, hlen, FALSE, nullptr);
        }
    }
    if (seg->headerLength)
        TcpSegmentStats(p, flow, seg->header, seg->headerLength, *payload);
    if (p->direction == 0 && *payload == 0 && (p->tcpFlags & 0x17) == 0x10 && p->nbCount == 1)
        return 2;
    return 0;
}
