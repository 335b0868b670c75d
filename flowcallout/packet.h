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

struct CfePacket {
    BwcPacketHeader hdr; // must come first: the shaper queues records through it
    ULONG64 flowValue;
    NET_BUFFER_LIST* stackNbl; // referenced while the record holds it
    NET_BUFFER_LIST* clone;
    USHORT kind; // 0 transport packet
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
    ULONG nblCount, nbCount;
    ULONG flowHash;
    UCHAR tcpFlags;
    ULONG tcpSequence, tcpAck;
    PMDL ownedMdl; // an owned working copy: its descriptor and data
    UCHAR* ownedData;
};

constexpr ULONG kTagPacketControl = PoolTag("pClr");
constexpr ULONG kTagCopyBuffer = PoolTag("PBuf");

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
// The redirected flow's local address in packet form (IPv4 in network order).
bool RedirectedLocalAddress(const CfeFlowContext* flow, UCHAR* out);
// Sends an outbound datagram of a redirected flow from the redirect device's address;
// on success the original is to be dropped. recordGone: the record is no longer the
// caller's (sent, or freed by a refused send).
NTSTATUS RerouteUdpPacket(CfePacket* p, CfeFlowContext* flow, bool* recordGone);
void mem_modifyGenedIpHeaders(CfePacket* p);
void FreePacketClone(CfePacket* p);
void FreeCfePacket(CfePacket* p);
ULONG ClassifyTcpSegment(CfePacket* p, ULONG* payload);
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
