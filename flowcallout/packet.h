// The packet record that carries a classified packet through the shaper and back into
// the stack, and the functions of the packet path.
#pragma once

#include "flowcallout/bwc.h"
#include "flowcallout/driver.h"

enum : ULONG {
    kPktRegenIp = 1,
    kPktLso = 2,
    kPktInjected = 4,
    kPktHeaderRegenerated = 8,
    kPktChargeIfRefused = 16,
    kPktUncounted = 32,
    kPktInboundQueued = 64,
    kPktOwnedCopy = 128, // the working copy is our own buffer, not a clone
};

// Record kinds: what a release does with a queued record.
enum : USHORT { kRecordTransport = 0, kRecordMac = 1 };

struct CfePacket {
    BwcPacketHeader hdr; // must come first: the shaper queues records through it
    USHORT kind;         // kRecordTransport; other values are freed without injection
    ULONG64 flowValue;
    NET_BUFFER_LIST* stackNbl; // referenced while the record holds it
    NET_BUFFER_LIST* clone;
    USHORT layerId;
    USHORT family;
    USHORT protocol;
    SHORT trafficClass; // application slot, -1 = 2048
    LONG appSlot;       // application statistics entry, -1 none (never a pointer into region 1)
    BwcObject* object;
    BwcController* controller;
    ULONG direction; // 0 send, 1 receive
    COMPARTMENT_ID compartment;
    UCHAR remoteAddress[16], localAddress[16]; // network order
    USHORT localPort, remotePort;
    ULONG ipHeaderSize, transportHeaderSize;
    IF_INDEX interfaceIndex, subInterfaceIndex;
    UINT64 endpointHandle;
    void* controlData;
    ULONG controlDataLength;
    SCOPE_ID remoteScope;
    ULONG packetLength;
    ULONG shaperLength;
    UCHAR priority, apertureIndex, deviceId, isLocalLan, redirected, dscp;
    ULONG flags;
    ULONG lsoWord;
    USHORT savedTcpChecksum; // large send: the TCP checksum as the stack left it
    ULONG nblCount, nbCount;
    ULONG flowHash;
    UCHAR tcpFlags;
    ULONG tcpSequence, tcpAck;
    PMDL ownedMdl; // an owned working copy: its descriptor and data
    UCHAR* ownedData;
};

constexpr ULONG kTagPacketControl = PoolTag("pClr");
constexpr ULONG kTagCopyBuffer = PoolTag("PBuf");
constexpr ULONG kTagMacPacket = PoolTag("pMac");

// A frame to inject at the MAC layer (kind kRecordMac). It is queued like a packet
// record, so it begins the same way.
struct CfeMacPacket {
    BwcPacketHeader hdr;
    USHORT kind;     // kRecordMac
    ULONG direction; // 0 send, 1 receive
    IF_INDEX interfaceIndex;
    NDIS_PORT_NUMBER ndisPort;
    COMPARTMENT_ID compartment;
    NET_BUFFER_LIST* nbl; // the working list: a clone, or a list over our own copy
    bool owned;
    PMDL ownedMdl;
    UCHAR* ownedData;
    ULONG length;
    UCHAR apertureIndex;
    SHORT trafficClass; // application slot it is shaped in
    BwcObject* object;  // held while queued
    BwcController* controller;
};
static_assert(offsetof(CfePacket, hdr) == 0 && offsetof(CfeMacPacket, hdr) == 0);
static_assert(offsetof(CfePacket, kind) == offsetof(CfeMacPacket, kind));

// The kind of a queued record, read without assuming which record it is.
inline USHORT RecordKind(const BwcPacketHeader* h) {
    USHORT k;
    memcpy(&k, reinterpret_cast<const UCHAR*>(h) + offsetof(CfePacket, kind), sizeof k);
    return k;
}

// A MAC record over a copy of the frame, owned by the record.
CfeMacPacket* CopyMacPacket(const void* frame, ULONG length, ULONG direction, IF_INDEX ifIndex,
                            NDIS_PORT_NUMBER port, COMPARTMENT_ID compartment);
// Injects the frame at the MAC layer (receive or send by its direction); the record is
// gone afterwards (freed at once on failure, by the completion otherwise).
NTSTATUS InjectMacPacket(CfeMacPacket* m);
// Queues a record in the shaper of its aperture for its direction; 0 queued, 1 not
// shaped (the record stays the caller's), 2 refused (its bytes counted, the record freed).
ULONG EnqueueToAperture(BwcPacketHeader* record);

CfePacket* BuildCfePacket(const FWPS_INCOMING_VALUES0* values,
                          const FWPS_INCOMING_METADATA_VALUES0* meta, NET_BUFFER_LIST* nbl,
                          CfeFlowContext* flow, ULONG direction, bool* refused);
NTSTATUS ClonePacket(CfePacket* p);
NDIS_HANDLE PacketListPool(); // the driver's net buffer list pool
// A working copy in a buffer of our own (the first buffer's data).
NTSTATUS DeepCopyPacket(CfePacket* p);
// A new record with the addressing of `p`, holding no packet.
CfePacket* CopyCfePacket(const CfePacket* p);
// A reset of the packet's connection, delivered to the local stack.
NTSTATUS SendTcpReset(CfePacket* p, CfeFlowContext* flow);
// True when the packet's connection now belongs on another device than its own; with no
// entry given the application's entry is found (under the redirect lock).
bool CheckPacketRedirect(const CfePacket* p, const CfeFlowContext* flow,
                         const struct RedirectEntry* entry);
// The device the peer moved the application to (its peer flag 1 and a device 0..15), when
// the packet's connection now belongs there: -1 otherwise. `address` gets that device's
// IPv4 address (network order) or, for IPv6, its link-local address.
LONG PeerMovedDevice(const CfePacket* p, const CfeFlowContext* flow, UCHAR* address);
// The redirected flow's local address in packet form (IPv4 in network order).
bool RedirectedLocalAddress(const CfeFlowContext* flow, UCHAR* out);
// Sends an outbound datagram of a redirected flow from the redirect device's address;
// on success the original is to be dropped. recordGone: the record is no longer the
// caller's (sent, or freed by a refused send).
NTSTATUS RerouteUdpPacket(CfePacket* p, CfeFlowContext* flow, bool* recordGone);
void mem_modifyGenedIpHeaders(CfePacket* p);
void FreePacketClone(CfePacket* p);
void FreeCfePacket(CfePacket* p);
// 1 pass, 2 a pure acknowledgement, 0 otherwise; runs the TCP analytics on the segment.
ULONG ClassifyTcpSegment(CfePacket* p, const CfeFlowContext* flow, ULONG* payload);
// TCP analytics (while "EnableTcpStats" is 1) of one segment of a connection, counted in
// its application's slot.
void TcpSegmentStats(const CfePacket* p, const CfeFlowContext* flow, const UCHAR* header,
                     ULONG headerLength, ULONG payload);
void GetLayerValueIndexes(UINT16 layer, int* ifIndex, int* subIfIndex);

// Counting and injection (classify.cpp)
void CountPacketBytes(ULONG flowHash, ULONG bytes, LONG trafficClass, ULONG send, LONG aperture,
                      LONG device);
void CountAppBytes(LONG appSlot, ULONG bytes, ULONG flowHash, LONG trafficClass, LONG aperture,
                   LONG device);
void CountUndeliveredBytes(ULONG flowHash, ULONG bytes, LONG trafficClass, ULONG send,
                           LONG aperture, LONG device);
NTSTATUS InjectTransportSend(CfePacket* p, FWPS_INJECT_COMPLETE0 completion);
void InlineSendComplete(void* context, NET_BUFFER_LIST* nbl, BOOLEAN dispatch);
void QueuedSendComplete(void* context, NET_BUFFER_LIST* nbl, BOOLEAN dispatch);
void QueuedReceiveComplete(void* context, NET_BUFFER_LIST* nbl, BOOLEAN dispatch);

// Shaping (aperture.cpp)
ULONG ShapeOutboundPacket(CfePacket* p, bool bypass);
ULONG ShapeInboundPacket(CfePacket* p);
LONG GetTrafficClass(CfeFlowContext* flow, ULONG flowIndex, LONG aperture, ULONG direction,
                     UCHAR* cls, UCHAR* sendPct, UCHAR* receivePct, bool* changed);
BwcObject* AttachFlowObject(CfeFlowContext* flow, ULONG direction, LONG aperture, LONG slot,
                            BwcController** controller);
bool IsApertureShaping(LONG aperture, ULONG direction);
bool AnyApertureAttached();
void ApertureCountClassBytes(LONG aperture, LONG slot, ULONG send, ULONG bytes);
