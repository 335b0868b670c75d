// Packet injection of the stand-in and the simulator's packet side: injection handles
// and states, clones, IP headers built for transport packets, injected packets that
// pass the layer again and reach a simulated wire or stack with their completions on
// another thread, and transport and IP-packet classifications made from real bytes.
#include "internal.h"
#include "ndis_internal.h"
#include "winkplat_test.h"

#include "winplat_handle.h"

#include <atomic>
#include <mutex>
#include <vector>

using namespace winkplat::detail;
using winkplat::test::classify_result;
using winkplat::test::delivered_packet;
using winkplat::test::flow_spec;
using winkplat::test::packet_options;

namespace {

// What an injection HANDLE points to. inject_mac and FwpsInjectionHandleDestroy0 compare magic
// before they use the handle, and destroy zeroes it before freeing the memory. type keeps the
// flags passed at creation; inject_mac reads it to refuse a handle without the L2 bit.
struct injection_handle {
    ULONG magic = 0x494E4A48;
    UINT32 type;
};

// Guards g_delivered only. The keep flag and the two counters are atomics, so they are read and
// written without this lock.
std::mutex g_delivered_lock;
std::vector<delivered_packet> g_delivered;
std::atomic<bool> g_keep_delivered{true};
std::atomic<uint64_t> g_delivered_bytes{0}, g_delivered_packets{0};

// Takes a failure armed under the kernel function's name and returns its error value as the
// NTSTATUS. Success is zero, which is why callers can write `if (NTSTATUS s = injected(...))
// return s;`. They call it before they touch their arguments, so an injected failure leaves the
// list and its record unchanged and posts no completion.
NTSTATUS injected(const char* fn) {
    DWORD e;
    return winplat::take_injected_failure(fn, &e) ? static_cast<NTSTATUS>(e) : STATUS_SUCCESS;
}

// Flattens the net buffer's data, from its data start, into one vector. An empty buffer gives an
// empty vector.
std::vector<uint8_t> nb_bytes(PNET_BUFFER nb) {
    std::vector<uint8_t> out(nb->DataLength);
    if (nb->DataLength) {
        // NdisGetDataBuffer returns a pointer into the MDL when the bytes are contiguous and fills
        // the supplied storage only when they span MDLs. Only the first case still needs a copy,
        // hence the pointer comparison below.
        void* p = NdisGetDataBuffer(nb, nb->DataLength, out.data(), 1, 0);
        if (p && p != out.data())
            memcpy(out.data(), p, nb->DataLength);
    }
    return out;
}

// Internet checksum: the complement of the ones' complement sum of big-endian 16-bit words. Bytes
// FF FF 00 02 sum to 0x10001, fold to 0x0002 and return 0xFFFD.
uint16_t checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (p[i] << 8) | p[i + 1];
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n & 1)
        sum += p[n - 1] << 8;
    // One fold can carry again, so this loops: 0x1FFFF becomes 0x10000, and that becomes 0x0001.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The IP header the stack puts in front of a transport packet it sends.
std::vector<uint8_t> stack_header(const flow_spec& f, size_t transport_len, bool outbound) {
    // A flow is stored as local and remote, so the direction decides which end is the source.
    const auto& src = outbound ? f.local : f.remote;
    const auto& dst = outbound ? f.remote : f.local;
    if (f.local.family == AF_INET) {
        std::vector<uint8_t> h(20, 0);
        h[0] = 0x45;
        // The IPv4 length field covers the header too: 100 transport bytes give 120, stored as
        // 0x00 0x78.
        const size_t total = 20 + transport_len;
        h[2] = static_cast<uint8_t>(total >> 8);
        h[3] = static_cast<uint8_t>(total);
        h[8] = 128;
        h[9] = f.protocol;
        memcpy(&h[12], src.bytes, 4);
        memcpy(&h[16], dst.bytes, 4);
        // Must run last and while bytes 10 and 11 are still zero, because the checksum covers its
        // own field.
        uint16_t c = checksum(h.data(), 20);
        h[10] = static_cast<uint8_t>(c >> 8);
        h[11] = static_cast<uint8_t>(c);
        return h;
    }
    std::vector<uint8_t> h(40, 0);
    h[0] = 0x60;
    // The IPv6 length field leaves out the fixed 40-byte header, unlike the IPv4 total above: 100
    // transport bytes are stored as 100. IPv6 has no header checksum to fill.
    h[4] = static_cast<uint8_t>(transport_len >> 8);
    h[5] = static_cast<uint8_t>(transport_len);
    h[6] = f.protocol;
    h[7] = 128;
    memcpy(&h[8], src.bytes, 16);
    memcpy(&h[24], dst.bytes, 16);
    return h;
}

// Owns the storage behind one classify call. in.incomingValue points into values, and IPv6 address
// values point at local6 and remote6, so a filled block must stay where it is, with its vector
// unresized, until run_layer_by_id returns.
struct values_block {
    std::vector<FWPS_INCOMING_VALUE0> values;
    FWP_BYTE_ARRAY16 local6{}, remote6{};
    FWPS_INCOMING_VALUES0 in{};
    FWPS_INCOMING_METADATA_VALUES0 meta{};

    void addr(int i, const winkplat::test::address& a, FWP_BYTE_ARRAY16* store) {
        if (a.family == AF_INET) {
            values[i].value.type = FWP_UINT32;
            values[i].value.uint32 = (UINT32(a.bytes[0]) << 24) | (UINT32(a.bytes[1]) << 16) |
                                     (UINT32(a.bytes[2]) << 8) | a.bytes[3];
        } else {
            memcpy(store->byteArray16, a.bytes, 16);
            values[i].value.type = FWP_BYTE_ARRAY16_TYPE;
            values[i].value.byteArray16 = store;
        }
    }
    void u8(int i, UINT8 v) {
        values[i].value.type = FWP_UINT8;
        values[i].value.uint8 = v;
    }
    void u16(int i, UINT16 v) {
        values[i].value.type = FWP_UINT16;
        values[i].value.uint16 = v;
    }
    void u32(int i, UINT32 v) {
        values[i].value.type = FWP_UINT32;
        values[i].value.uint32 = v;
    }
};

// Fills values and metadata for one of the four transport layers, chosen by direction and by the
// family of the flow's local address. The inbound V4 field indexes address the values for
// whichever layer is chosen. Called for a fresh packet by classify_transport and for an injected
// one by reclassify_and_deliver.
void fill_transport(values_block* vb, const flow_spec& f, bool outbound, const packet_options& o,
                    ULONG ip_len, ULONG transport_len) {
    vb->values.assign(FWPS_FIELD_INBOUND_TRANSPORT_V4_MAX, FWPS_INCOMING_VALUE0{});
    vb->u8(FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_PROTOCOL, f.protocol);
    vb->addr(FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_LOCAL_ADDRESS, f.local, &vb->local6);
    vb->addr(FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_REMOTE_ADDRESS, f.remote, &vb->remote6);
    vb->u16(FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_LOCAL_PORT, f.local_port);
    vb->u16(FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_REMOTE_PORT, f.remote_port);
    vb->u32(FWPS_FIELD_INBOUND_TRANSPORT_V4_INTERFACE_INDEX, o.interface_index);
    vb->u32(FWPS_FIELD_INBOUND_TRANSPORT_V4_SUB_INTERFACE_INDEX, o.sub_interface_index);
    vb->u32(FWPS_FIELD_INBOUND_TRANSPORT_V4_FLAGS, o.loopback ? FWP_CONDITION_FLAG_IS_LOOPBACK : 0);
    vb->u32(FWPS_FIELD_INBOUND_TRANSPORT_V4_TUNNEL_TYPE, 0);
    const bool v6 = f.local.family == AF_INET6;
    vb->in.layerId =
        outbound ? (v6 ? FWPS_LAYER_OUTBOUND_TRANSPORT_V6 : FWPS_LAYER_OUTBOUND_TRANSPORT_V4)
                 : (v6 ? FWPS_LAYER_INBOUND_TRANSPORT_V6 : FWPS_LAYER_INBOUND_TRANSPORT_V4);
    // Count and pointer are taken after assign has sized the vector; another assign or a resize
    // could leave the pointer dangling.
    vb->in.valueCount = static_cast<UINT32>(vb->values.size());
    vb->in.incomingValue = vb->values.data();
    // The mask tells a callout which metadata members are valid, so a member filled below without
    // its bit counts as absent.
    vb->meta.currentMetadataValues =
        FWPS_METADATA_FIELD_IP_HEADER_SIZE | FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE |
        FWPS_METADATA_FIELD_FLOW_HANDLE | FWPS_METADATA_FIELD_COMPARTMENT_ID |
        FWPS_METADATA_FIELD_PACKET_DIRECTION;
    // The endpoint handle value is filled in for both directions, but only an outbound packet
    // announces it.
    if (outbound)
        vb->meta.currentMetadataValues |= FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE;
    if (o.ale_classify_required)
        vb->meta.currentMetadataValues |= FWPS_METADATA_FIELD_ALE_CLASSIFY_REQUIRED;
    vb->meta.ipHeaderSize = ip_len;
    vb->meta.transportHeaderSize = transport_len;
    vb->meta.transportEndpointHandle = o.endpoint_handle;
    vb->meta.compartmentId = 1;
    vb->meta.packetDirection = outbound ? FWP_DIRECTION_OUTBOUND : FWP_DIRECTION_INBOUND;
    vb->meta.processId = f.process_id;
}

// Builds a net buffer list over a copy of `bytes`, split into MDLs as asked, with the
// data starting at `offset`.
PNET_BUFFER_LIST build_nbl(const std::vector<uint8_t>& bytes, const std::vector<ULONG>& split,
                           ULONG offset) {
    PNET_BUFFER_LIST nbl = new_nbl(PoolTag("NblS"));
    nbl_rec* r = rec_of(nbl);
    PMDL head = nullptr, *tail = &head;
    size_t pos = 0;
    // Sizes come from split in order, clipped to what is left, and the first MDL past the end of
    // split takes the remainder. For 60 bytes and a split of {20, 10} the MDLs hold 20, 10 and 30
    // bytes.
    for (size_t i = 0; pos < bytes.size(); ++i) {
        size_t n =
            i < split.size() ? std::min<size_t>(split[i], bytes.size() - pos) : bytes.size() - pos;
        // The list's record owns both the MDL and its memory, so they live as long as the record
        // does.
        PMDL m = make_kernel_mdl(n, &r->owned_data);
        memcpy(m->MappedSystemVa, bytes.data() + pos, n);
        r->owned_mdls.push_back(m);
        *tail = m;
        tail = &m->Next;
        pos += n;
    }
    // The data length is what follows offset, and the subtraction is unsigned, so offset must not
    // exceed the size of bytes. The bytes before offset stay in the chain, where a later retreat
    // can reach them.
    nbl->FirstNetBuffer = new_nb(head, offset, static_cast<ULONG>(bytes.size() - offset));
    return nbl;
}

// Reads header lengths from the packet itself. IPv6 counts as a fixed 40 bytes; otherwise the low
// nibble of the first byte counts 4-byte words, so 0x45 gives 20. For TCP the high nibble of
// transport byte 12 does the same, so 0x50 gives 20, and UDP is 8. Other protocols, and TCP too
// short to hold that byte, give a transport size of 0.
void header_sizes(const std::vector<uint8_t>& b, UINT8 protocol, ULONG* ip, ULONG* tr) {
    *ip = b.empty() ? 0 : (b[0] >> 4) == 6 ? 40 : (b[0] & 15) * 4;
    *tr = protocol == 6 && b.size() > *ip + 12 ? (b[*ip + 12] >> 4) * 4 : protocol == 17 ? 8 : 0;
}

// Counts what reached the wire or the stack, and keeps it when the test asks to.
void record_delivery(delivered_packet p, std::vector<uint8_t> data) {
    // Counted before the keep flag is checked, so the totals still grow while packets are not
    // kept.
    g_delivered_bytes += data.size();
    ++g_delivered_packets;
    if (!g_keep_delivered)
        return;
    p.bytes = std::move(data);
    // The bytes are moved into p beforehand, so the lock covers only the append.
    std::lock_guard<std::mutex> g(g_delivered_lock);
    g_delivered.push_back(std::move(p));
}

// Second half of a transport injection, run from a posted completion. The list passes the
// transport layer again, so callouts meet their own injected packet; then its net buffers are
// recorded as separate packets, and last the completion callback runs. The verdict of the second
// pass does not affect delivery.
void reclassify_and_deliver(HANDLE h, PNET_BUFFER_LIST nbl, bool to_wire, FWPS_INJECT_COMPLETE0 fn,
                            HANDLE ctx, UINT16 family) {
    nbl_rec* r = rec_of(nbl);
    flow_spec f;
    // A list without a flow id, or whose flow can no longer be found, skips the classification but
    // is still delivered and completed.
    if (r->flow_id && flow_spec_of(r->flow_id, &f)) {
        values_block vb;
        packet_options o;
        // Default options and zero header sizes are used here: nothing of the original packet's
        // options carries over to the second pass.
        fill_transport(&vb, f, to_wire, o, 0, 0);
        run_layer_by_id(vb.in.layerId, &vb.in, &vb.meta, nbl, nullptr, r->flow_id);
    }
    for (PNET_BUFFER nb = nbl->FirstNetBuffer; nb; nb = nb->Next) {
        delivered_packet p;
        p.to_wire = to_wire;
        p.family = family;
        p.interrupt_time = KeQueryInterruptTime();
        std::vector<uint8_t> data = nb_bytes(nb);
        // A sent transport packet gets the IP header that the stack would add, unless
        // FwpsConstructIpHeaderForTransportPacket0 has already put one in the data; without that
        // test it would be recorded with two. Received packets are recorded from their data start
        // as they are.
        if (to_wire && !r->ip_header_built && r->flow_id && flow_spec_of(r->flow_id, &f)) {
            std::vector<uint8_t> hdr = stack_header(f, data.size(), true);
            data.insert(data.begin(), hdr.begin(), hdr.end());
        }
        record_delivery(std::move(p), std::move(data));
    }
    (void)h;
    // Status is set before the callback, which may read it. The callback may also free the list,
    // so nothing touches nbl afterwards.
    nbl->Status = STATUS_SUCCESS;
    if (fn)
        fn(ctx, nbl, TRUE);
}

// A range test: it relies on the MAC layer ids lying together between these two constants.
bool is_mac_layer(UINT16 layer) {
    return layer >= FWPS_LAYER_INBOUND_MAC_FRAME_ETHERNET &&
           layer <= FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE;
}

// Frames injected at the MAC layer reach the wire or the stack as they are: no callout
// of ours sits at the MAC layers, so nothing classifies them again.
NTSTATUS inject_mac(const char* fn, HANDLE handle, UINT16 layer, IF_INDEX ifindex,
                    NDIS_PORT_NUMBER port, NET_BUFFER_LIST* nbl, bool to_wire,
                    FWPS_INJECT_COMPLETE0 completion, HANDLE ctx) {
    // On an error return no completion is posted, so the callback never runs and the list stays
    // with the caller.
    if (NTSTATUS s = injected(fn))
        return s;
    auto* h = static_cast<injection_handle*>(handle);
    if (!nbl || !h || h->magic != 0x494E4A48 || !(h->type & FWPS_INJECTION_TYPE_L2) ||
        !is_mac_layer(layer))
        return STATUS_INVALID_PARAMETER;
    // Set before posting, so that the mark is in place by the time the completion thread handles
    // the list.
    rec_of(nbl)->injected_by = handle;
    // The lambda copies pointers, not the list, so the list must stay allocated until the
    // completion callback. STATUS_SUCCESS from this function means only that the work was queued;
    // the outcome is reported in nbl->Status.
    post_completion([=] {
        for (PNET_BUFFER nb = nbl->FirstNetBuffer; nb; nb = nb->Next) {
            delivered_packet p;
            p.to_wire = to_wire;
            p.mac_layer = true;
            p.interface_index = ifindex;
            p.ndis_port = port;
            // The bytes are a whole frame, so no IP family is given and no IP header is added.
            p.family = AF_UNSPEC;
            p.interrupt_time = KeQueryInterruptTime();
            record_delivery(std::move(p), nb_bytes(nb));
        }
        nbl->Status = STATUS_SUCCESS;
        if (completion)
            completion(ctx, nbl, TRUE);
    });
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS FwpsInjectMacReceiveAsync0(HANDLE handle, HANDLE, UINT32, UINT16 layer, IF_INDEX ifindex,
                                    NDIS_PORT_NUMBER port, NET_BUFFER_LIST* nbl,
                                    FWPS_INJECT_COMPLETE0 fn, HANDLE ctx) {
    return inject_mac("FwpsInjectMacReceiveAsync0", handle, layer, ifindex, port, nbl, false, fn,
                      ctx);
}

NTSTATUS FwpsInjectMacSendAsync0(HANDLE handle, HANDLE, UINT32, UINT16 layer, IF_INDEX ifindex,
                                 NDIS_PORT_NUMBER port, NET_BUFFER_LIST* nbl,
                                 FWPS_INJECT_COMPLETE0 fn, HANDLE ctx) {
    return inject_mac("FwpsInjectMacSendAsync0", handle, layer, ifindex, port, nbl, true, fn, ctx);
}

// The address family is ignored, so one handle serves IPv4 and IPv6. The handle is written only on
// success.
NTSTATUS FwpsInjectionHandleCreate0(ADDRESS_FAMILY, UINT32 flags, HANDLE* handle) {
    if (NTSTATUS s = injected("FwpsInjectionHandleCreate0"))
        return s;
    *handle = new injection_handle{0x494E4A48, flags};
    return STATUS_SUCCESS;
}

NTSTATUS FwpsInjectionHandleDestroy0(HANDLE handle) {
    auto* h = static_cast<injection_handle*>(handle);
    if (!h || h->magic != 0x494E4A48)
        return STATUS_INVALID_HANDLE;
    winkplat::test::drain(); // completions of this handle finish first
    h->magic = 0;
    delete h;
    return STATUS_SUCCESS;
}

// Derives the state from the list's record. With a current injector the answer depends on whether
// it is this handle. Without one, the previously_injected mark decides between "previously by
// self" and "not injected"; a list with no record counts as not injected.
FWPS_PACKET_INJECTION_STATE FwpsQueryPacketInjectionState0(HANDLE handle,
                                                           const NET_BUFFER_LIST* nbl, HANDLE*) {
    nbl_rec* r = rec_of(nbl);
    if (!r || !r->injected_by)
        return r && r->previously_injected ? FWPS_PACKET_PREVIOUSLY_INJECTED_BY_SELF
                                           : FWPS_PACKET_NOT_INJECTED;
    return r->injected_by == handle ? FWPS_PACKET_INJECTED_BY_SELF : FWPS_PACKET_INJECTED_BY_OTHER;
}

NTSTATUS FwpsInjectTransportSendAsync1(HANDLE handle, HANDLE, UINT64, UINT32,
                                       FWPS_TRANSPORT_SEND_PARAMS1*, ADDRESS_FAMILY family,
                                       COMPARTMENT_ID, NET_BUFFER_LIST* nbl,
                                       FWPS_INJECT_COMPLETE0 fn, HANDLE ctx) {
    if (NTSTATUS s = injected("FwpsInjectTransportSendAsync1"))
        return s;
    if (!nbl || !handle)
        return STATUS_INVALID_PARAMETER;
    // This mark is what FwpsQueryPacketInjectionState0 reports when the list passes the layer
    // again. Without it a callout could not recognise its own packet and could inject it over and
    // over.
    rec_of(nbl)->injected_by = handle;
    post_completion([=] { reclassify_and_deliver(handle, nbl, true, fn, ctx, family); });
    return STATUS_SUCCESS;
}

// Takes the same path as the send with to_wire false: the second pass uses the inbound layer and
// no IP header is added to the record.
NTSTATUS FwpsInjectTransportReceiveAsync0(HANDLE handle, HANDLE, void*, UINT32,
                                          ADDRESS_FAMILY family, COMPARTMENT_ID, IF_INDEX, IF_INDEX,
                                          NET_BUFFER_LIST* nbl, FWPS_INJECT_COMPLETE0 fn,
                                          HANDLE ctx) {
    if (NTSTATUS s = injected("FwpsInjectTransportReceiveAsync0"))
        return s;
    if (!nbl || !handle)
        return STATUS_INVALID_PARAMETER;
    rec_of(nbl)->injected_by = handle;
    post_completion([=] { reclassify_and_deliver(handle, nbl, false, fn, ctx, family); });
    return STATUS_SUCCESS;
}

NTSTATUS FwpsGetPacketListSecurityInformation0(NET_BUFFER_LIST* nbl, UINT32,
                                               FWPS_PACKET_LIST_INFORMATION0* info) {
    if (NTSTATUS s = injected("FwpsGetPacketListSecurityInformation0"))
        return s;
    if (!nbl || !info)
        return STATUS_INVALID_PARAMETER;
    *info = {};
    info->securityFlags = rec_of(nbl)->security_flags;
    return STATUS_SUCCESS;
}

// Makes new net buffers over the parent's MDL chain. No packet bytes are copied, so a write
// through the clone also changes the original.
NTSTATUS FwpsAllocateCloneNetBufferList0(NET_BUFFER_LIST* original, NDIS_HANDLE, NDIS_HANDLE, ULONG,
                                         NET_BUFFER_LIST** clone) {
    if (NTSTATUS s = injected("FwpsAllocateCloneNetBufferList0"))
        return s;
    PNET_BUFFER_LIST c = new_nbl(PoolTag("NblC"));
    nbl_rec* pr = rec_of(original);
    nbl_rec* cr = rec_of(c);
    // The flow id lets reclassify_and_deliver find the flow once the clone is injected. The
    // injected_by mark is not carried over.
    cr->flow_id = pr->flow_id;
    cr->outbound = pr->outbound;
    PNET_BUFFER* tail = &c->FirstNetBuffer;
    for (PNET_BUFFER nb = original->FirstNetBuffer; nb; nb = nb->Next) {
        *tail = new_nb(nb->MdlChain, nb->DataOffset, nb->DataLength);
        tail = &(*tail)->Next;
    }
    // Carries over the per-list information, such as the large-send word that classify_transport
    // stores.
    memcpy(c->NetBufferListInfo, original->NetBufferListInfo, sizeof c->NetBufferListInfo);
    c->ParentNetBufferList = original;
    // The reference is needed because the clone's net buffers point into the parent's MDLs, which
    // must outlive them. ChildRefCount is the separate count that a driver can see in the list.
    ++pr->refs;
    InterlockedIncrement(&original->ChildRefCount);
    *clone = c;
    return STATUS_SUCCESS;
}

void FwpsFreeCloneNetBufferList0(NET_BUFFER_LIST* clone, ULONG) {
    // Done before the release, because the parent pointer is read from the clone, which the
    // release may free.
    if (clone->ParentNetBufferList)
        InterlockedDecrement(&clone->ParentNetBufferList->ChildRefCount);
    release_nbl(clone);
}

// Pairs with FwpsDereferenceNetBufferList0, which goes through the same release_nbl as the
// simulator's own release.
void FwpsReferenceNetBufferList0(NET_BUFFER_LIST* nbl, BOOLEAN) {
    ++rec_of(nbl)->refs;
}

void FwpsDereferenceNetBufferList0(NET_BUFFER_LIST* nbl, BOOLEAN) {
    release_nbl(nbl);
}

// Puts an IP header in front of the data of every net buffer in the list, each with its own
// length. Addresses are expected in network order, since they are copied as they come.
NTSTATUS FwpsConstructIpHeaderForTransportPacket0(NET_BUFFER_LIST* nbl, ULONG,
                                                  ADDRESS_FAMILY family, const UCHAR* src,
                                                  const UCHAR* dst, UINT8 protocol, UINT64,
                                                  const void*, ULONG, UINT32, void*, IF_INDEX,
                                                  IF_INDEX) {
    if (NTSTATUS s = injected("FwpsConstructIpHeaderForTransportPacket0"))
        return s;
    const ULONG len = family == AF_INET ? 20 : 40;
    for (PNET_BUFFER nb = nbl->FirstNetBuffer; nb; nb = nb->Next) {
        // Read before the retreat, which adds the header's 20 or 40 bytes to DataLength.
        const ULONG transport_len = nb->DataLength;
        // When DataOffset leaves enough room, the data start just moves back within the existing
        // chain. The header then overwrites what was there, such as the old IP header of an
        // outbound packet, and for a clone those bytes belong to the parent as well.
        NdisRetreatNetBufferDataStart(nb, len, 0, nullptr);
        uint8_t h[40] = {};
        if (family == AF_INET) {
            h[0] = 0x45;
            h[2] = static_cast<uint8_t>((transport_len + 20) >> 8);
            h[3] = static_cast<uint8_t>(transport_len + 20);
            h[8] = 128;
            h[9] = protocol;
            memcpy(h + 12, src, 4);
            memcpy(h + 16, dst, 4);
            // The checksum bytes are still zero here, as the calculation requires.
            uint16_t c = checksum(h, 20);
            h[10] = static_cast<uint8_t>(c >> 8);
            h[11] = static_cast<uint8_t>(c);
        } else {
            h[0] = 0x60;
            h[4] = static_cast<uint8_t>(transport_len >> 8);
            h[5] = static_cast<uint8_t>(transport_len);
            h[6] = protocol;
            h[7] = 128;
            memcpy(h + 8, src, 16);
            memcpy(h + 24, dst, 16);
        }
        // Write through the MDL chain (the header may span MDLs).
        ULONG off = nb->DataOffset, written = 0;
        // With the data starting at offset 10 of a 16-byte MDL, a 20-byte header puts 6 bytes
        // there and 14 at the start of the next MDL.
        for (PMDL m = nb->MdlChain; m && written < len; m = m->Next) {
            // Skips MDLs that end before the data start: offset 30 past a 20-byte MDL becomes
            // offset 10 in the next one.
            if (off >= m->ByteCount) {
                off -= m->ByteCount;
                continue;
            }
            ULONG n = std::min(m->ByteCount - off, len - written);
            memcpy(static_cast<uint8_t*>(m->MappedSystemVa) + off, h + written, n);
            written += n;
            off = 0;
        }
    }
    // Tells reclassify_and_deliver not to add a second header on the way to the wire.
    rec_of(nbl)->ip_header_built = true;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
namespace winkplat::test {

// Builds a list from the packet's bytes, marks its record with the flow and options, and runs the
// transport layer on it. An unknown flow gives a default result: no action and classified false.
classify_result classify_transport(UINT64 flow_id, const std::vector<uint8_t>& bytes,
                                   const packet_options& o) {
    flow_spec f;
    if (!flow_spec_of(flow_id, &f))
        return {};
    ULONG ip = 0, tr = 0;
    header_sizes(bytes, f.protocol, &ip, &tr);
    // With 20-byte IP and TCP headers, outbound data starts at 20 and inbound at 40. The inbound
    // offset is clamped so that a truncated packet yields empty data instead of a start past its
    // end.
    const ULONG offset =
        o.outbound ? ip : std::min<ULONG>(ip + tr, static_cast<ULONG>(bytes.size()));
    PNET_BUFFER_LIST nbl = build_nbl(bytes, o.mdl_split, offset);
    rec_of(nbl)->flow_id = flow_id;
    rec_of(nbl)->outbound = o.outbound;
    // A placeholder value that differs from the handle a driver created, so the state query
    // answers "injected by other".
    if (o.injected_by_other)
        rec_of(nbl)->injected_by = reinterpret_cast<HANDLE>(0x1);
    rec_of(nbl)->security_flags = o.security_flags;
    NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo) =
        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(o.large_send));
    values_block vb;
    fill_transport(&vb, f, o.outbound, o, ip, tr);
    // fill_transport announces the flow handle in the mask but does not know its value, so it is
    // added here.
    vb.meta.flowHandle = flow_id;
    classify_result r = run_layer_by_id(vb.in.layerId, &vb.in, &vb.meta, nbl, nullptr, flow_id);
    // Drops only the simulator's own reference. A callout that cloned or referenced the list keeps
    // it alive until it releases it.
    release_nbl(nbl);
    return r;
}

// Like classify_transport, but the data starts at the IP header and the layer is the outbound
// IP-packet one whatever options.outbound says. The V4 field indexes serve both families.
classify_result classify_ip_packet(UINT64 flow_id, const std::vector<uint8_t>& bytes,
                                   const packet_options& o) {
    flow_spec f;
    if (!flow_spec_of(flow_id, &f))
        return {};
    ULONG ip = 0, tr = 0;
    header_sizes(bytes, f.protocol, &ip, &tr);
    PNET_BUFFER_LIST nbl = build_nbl(bytes, o.mdl_split, 0);
    rec_of(nbl)->flow_id = flow_id;
    values_block vb;
    vb.values.assign(FWPS_FIELD_OUTBOUND_IPPACKET_V4_MAX, FWPS_INCOMING_VALUE0{});
    vb.addr(FWPS_FIELD_OUTBOUND_IPPACKET_V4_IP_LOCAL_ADDRESS, f.local, &vb.local6);
    vb.addr(FWPS_FIELD_OUTBOUND_IPPACKET_V4_IP_REMOTE_ADDRESS, f.remote, &vb.remote6);
    vb.u32(FWPS_FIELD_OUTBOUND_IPPACKET_V4_INTERFACE_INDEX, o.interface_index);
    vb.u32(FWPS_FIELD_OUTBOUND_IPPACKET_V4_SUB_INTERFACE_INDEX, o.sub_interface_index);
    vb.u32(FWPS_FIELD_OUTBOUND_IPPACKET_V4_FLAGS, o.loopback ? FWP_CONDITION_FLAG_IS_LOOPBACK : 0);
    vb.u32(FWPS_FIELD_OUTBOUND_IPPACKET_V4_TUNNEL_TYPE, 0);
    vb.in.layerId = f.local.family == AF_INET6 ? FWPS_LAYER_OUTBOUND_IPPACKET_V6
                                               : FWPS_LAYER_OUTBOUND_IPPACKET_V4;
    vb.in.valueCount = static_cast<UINT32>(vb.values.size());
    vb.in.incomingValue = vb.values.data();
    // The mask announces only the two header sizes. The flow id goes to the layer run as an
    // argument, not as metadata.
    vb.meta.currentMetadataValues =
        FWPS_METADATA_FIELD_IP_HEADER_SIZE | FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE;
    vb.meta.ipHeaderSize = ip;
    vb.meta.transportHeaderSize = tr;
    classify_result r = run_layer_by_id(vb.in.layerId, &vb.in, &vb.meta, nbl, nullptr, flow_id);
    release_nbl(nbl);
    return r;
}

// Returns a copy made under the lock, so a test can walk it while completions append more.
std::vector<delivered_packet> delivered() {
    std::lock_guard<std::mutex> g(g_delivered_lock);
    return g_delivered;
}

// Turning this off affects later deliveries only; packets already kept stay until clear_delivered.
void keep_delivered(bool keep) {
    g_keep_delivered = keep;
}
uint64_t delivered_bytes() {
    return g_delivered_bytes;
}
uint64_t delivered_packets() {
    return g_delivered_packets;
}

// Empties the kept packets and leaves the byte and packet counters running, so a test that needs a
// count for one phase must take the difference.
void clear_delivered() {
    std::lock_guard<std::mutex> g(g_delivered_lock);
    g_delivered.clear();
}

} // namespace winkplat::test
