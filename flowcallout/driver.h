// Internals of the callout driver shared between its modules: the registry globals,
// the WFP state, the shared regions, the flow contexts and the entry points each
// module gives the others.
#pragma once

#include <fwpsk.h>
#include <ntstrsafe.h>
#include <wdf.h>

#include "flowcallout/cfe_interface.h"

#include <algorithm>
#include <initializer_list>

extern "C" DRIVER_INITIALIZE DriverEntry;

// An in-stack queued spin lock held for a scope, taken with the at-DPC-level variant
// when the caller already runs at DISPATCH_LEVEL.
class InStackLock {
public:
    explicit InStackLock(PKSPIN_LOCK l) : dpc_(KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        if (dpc_)
            KeAcquireInStackQueuedSpinLockAtDpcLevel(l, &h_);
        else
            KeAcquireInStackQueuedSpinLock(l, &h_);
    }
    ~InStackLock() { release(); }
    InStackLock(const InStackLock&) = delete;
    InStackLock& operator=(const InStackLock&) = delete;
    void release() {
        if (!held_)
            return;
        held_ = false;
        if (dpc_)
            KeReleaseInStackQueuedSpinLockFromDpcLevel(&h_);
        else
            KeReleaseInStackQueuedSpinLock(&h_);
    }

private:
    KLOCK_QUEUE_HANDLE h_;
    bool dpc_;
    bool held_ = true;
};

// A lock for work that waits (PASSIVE_LEVEL): a synchronisation event, initially set,
// that one holder at a time consumes.
class PassiveLock {
public:
    explicit PassiveLock(PKEVENT e) : e_(e) {
        KeWaitForSingleObject(e_, Executive, KernelMode, FALSE, nullptr);
    }
    ~PassiveLock() { KeSetEvent(e_, 0, FALSE); }
    PassiveLock(const PassiveLock&) = delete;
    PassiveLock& operator=(const PassiveLock&) = delete;

private:
    PKEVENT e_;
};

// ---------------------------------------------------------------------------
// Pool tags
constexpr ULONG kTagFlow = PoolTag("CfeC");
constexpr ULONG kTagNdis = PoolTag("NObj");
constexpr ULONG kTagBwc = PoolTag("BwcM");
constexpr ULONG kTagPacket = PoolTag("Pktt");
constexpr ULONG kTagMessage = PoolTag("SMsg");
constexpr ULONG kTagRedirect = PoolTag("Rdir");
constexpr ULONG kTagFiveTuple = PoolTag("TFlw");
constexpr ULONG kTagDnsName = PoolTag("DNam");
constexpr ULONG kTagAnnounce = PoolTag("NotE");
constexpr ULONG kTagWorkHolder = PoolTag("NOTi");

// ---------------------------------------------------------------------------
// Registry parameters and driver-wide words (entry.cpp)
extern volatile LONG DriverActive;
extern volatile LONG DriverRunFlag;
extern ULONG DriverVersion;
extern volatile LONG FlowSequence;
extern UCHAR SelectionSeed;
extern ULONG gBypassLocalLAN, gEnableDPC, gDpcLoopCnt, gRxThreshold, gTxThreshold;
extern ULONG gRxBatchLimit, gRxDpcTimeout, gHookLayer3, gEnableTcpStats, gRegisterWfpFirst;
extern ULONG gWifiLSO, gEtwNotifyEvents, gEtwTraceEnable, gMaxFlowEntries;
extern ULONG64 gFortiTimeout;
extern UCHAR gBypassBwc[6];
extern volatile LONG EnableDscp;
extern volatile LONG DirectionSwitches;
extern UCHAR gDscp[6];         // DSCP of priority 0..5
extern UCHAR gUserPriority[6]; // user priority of priority 0..5
extern HANDLE gInjectTransport, gInjectL2, gInjectStream;
extern PNDIS_GENERIC_OBJECT gNdisObject;
extern WDFDRIVER gDriver;
extern WDFDEVICE gDevice;
extern PDEVICE_OBJECT gWdmDevice;
extern KSPIN_LOCK HostNameLock, DeviceCounterLock, SharedMemoryLock;

NTSTATUS CreateControlDevice(WDFDRIVER driver, PWDFDEVICE_INIT init);
void CfeReadRegistryParameters(WDFDRIVER driver);
void ResetDscpFromRegistry();
EVT_WDF_DRIVER_UNLOAD CfeCoEvtDriverUnload;

// ---------------------------------------------------------------------------
// WFP objects (callouts.cpp)
extern HANDLE gEngine;
extern UINT32 FlowEstablishedV4CalloutId, FlowEstablishedV6CalloutId;
extern UINT32 InboundTransportV4CalloutId, InboundTransportV6CalloutId;
extern UINT32 OutboundTransportV4CalloutId, OutboundTransportV6CalloutId;
extern UINT32 IpPacketV4CalloutId, IpPacketV6CalloutId;
extern volatile LONG Layer3Active;
extern volatile LONG WfpReady;
NTSTATUS CfeSetupWfp(PDEVICE_OBJECT device);
NTSTATUS CfeRegisterCallouts(PDEVICE_OBJECT device);
NTSTATUS CfeAddWfpObjects();
NTSTATUS CfeAddFilters();
NTSTATUS CfeAddFiltersV6();
NTSTATUS CfeUnregisterCallouts();
NTSTATUS CfeDeleteWfpObjects();
NTSTATUS CfeNotifyFn(FWPS_CALLOUT_NOTIFY_TYPE type, const GUID* key, FWPS_FILTER3* filter);
extern const GUID kProviderKey;
// A management callout of the driver's provider, and a terminating filter of the
// driver's sublayer that calls one.
struct CalloutDef {
    const GUID* key;
    const GUID* layer;
    const char16_t* name;
    const char16_t* description;
    bool layer3 = false; // only with "HookLayer3" = 1
};
struct FilterDef {
    const GUID* layer;
    const GUID* callout;
    const char16_t* name;
    const char16_t* description;
    bool tcpUdpOnly = false; // conditions: IP protocol 6 or 17
    bool layer3 = false;     // only with "HookLayer3" = 1; its failure is not the set's
};
// In order, in the open session's transaction, up to the first failure. An existing
// callout counts as added.
NTSTATUS CfeAddCalloutObjects(std::initializer_list<CalloutDef> callouts);
NTSTATUS CfeAddCalloutFilters(std::initializer_list<FilterDef> filters);
// Runs `add` in a transaction of the open session: committed when it succeeds, aborted
// otherwise.
template <class F>
NTSTATUS CfeInTransaction(F&& add) {
    if (!gEngine)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS s = FwpmTransactionBegin0(gEngine, 0);
    if (!NT_SUCCESS(s))
        return s;
    s = add();
    if (NT_SUCCESS(s))
        s = FwpmTransactionCommit0(gEngine);
    if (!NT_SUCCESS(s))
        FwpmTransactionAbort0(gEngine);
    return s;
}
// The run-time registration of a callout with the common notify function.
NTSTATUS CfeRegisterCallout(PDEVICE_OBJECT device, FWPS_CALLOUT_CLASSIFY_FN3 classify,
                            const GUID& key, UINT32 flags, UINT32* id);

// Verdicts
void PermitVerdict(const FWPS_FILTER3* filter, FWPS_CLASSIFY_OUT0* out);
void BlockAbsorbVerdict(FWPS_CLASSIFY_OUT0* out);

// ---------------------------------------------------------------------------
// Event tracing (tracing.cpp)
extern const GUID BrisantProviderGuid, BrisantTraceProviderGuid;
NTSTATUS CfeRegisterTracing(PDRIVER_OBJECT driver, PCUNICODE_STRING registry_path);
void CfeUnregisterTracing();
ULONG CfeTraceMessage(ULONG64 category, const char* format, ...);
bool NotifyEnabled();
bool TraceEnabled();
// One writer per event; fields are built in order.
struct EtwField {
    enum Kind { I8, U8HEX, U16, I32, U32, HEX32, I64, U64, HEX64, WSTR, ASTR } kind;
    const char* name;
    uint64_t number;
    const void* text; // WSTR: UTF-16, ASTR: bytes
    uint16_t bytes;   // text length in bytes
};
void EtwWriteNotify(const char* event, std::initializer_list<EtwField> fields);
void EtwWriteTrace(const char* event, std::initializer_list<EtwField> fields);
void EtwStateEvent(const char* event, const char* word); // "is " + word
inline EtwField FWStr(const char* n, const char16_t* s) {
    uint16_t len = 0;
    while (s && s[len / 2])
        len = static_cast<uint16_t>(len + 2);
    return {EtwField::WSTR, n, 0, s, len};
}
inline EtwField FWStrN(const char* n, const void* s, uint16_t bytes) {
    return {EtwField::WSTR, n, 0, s, bytes};
}
inline EtwField FAStr(const char* n, const char* s) {
    uint16_t len = 0;
    while (s && s[len])
        ++len;
    return {EtwField::ASTR, n, 0, s, len};
}
inline EtwField FAStrN(const char* n, const void* s, uint16_t bytes) {
    return {EtwField::ASTR, n, 0, s, bytes};
}
inline EtwField FNum(EtwField::Kind k, const char* n, uint64_t v) {
    return {k, n, v, nullptr, 0};
}

// ---------------------------------------------------------------------------
// Shared regions, rings and the message thread (rings.cpp)
struct SharedRegion {
    PMDL mdl;
    PVOID system;
    ULONG64 user;
    ULONG length;
};
extern volatile LONG RingsMapped;
extern volatile LONG InitStatus;
extern volatile LONG InitAttempts;
extern KEVENT InternalWakeEvent;
extern PKEVENT volatile PeerEvent1;
extern PKEVENT volatile PeerEvent2;
extern KSPIN_LOCK CommandRingLock;
extern volatile LONG PendingRedirects;
// Holds the shared regions mapped while alive: every use of a region pointer takes one.
class SharedAccess {
public:
    SharedAccess();
    ~SharedAccess();
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;
    explicit operator bool() const { return held_ && r1_; }
    UCHAR* r1() const { return r1_; }
    UCHAR* r2() const { return r2_; }
    UCHAR* r3() const { return r3_; }
    UCHAR* r4() const { return r4_; }

private:
    bool held_;
    UCHAR *r1_, *r2_, *r3_, *r4_;
};
UCHAR* GetSharedMemory(); // region 1 or null, for tests of mapping only
NTSTATUS CfeMapCommRings(const cfe::RingDescriptor* d, PULONG reason, PULONG_PTR info);
void CfeUnmapCommRings();
void ReleaseCommRegions();
// Stops new users of the per-flow statistics region (the mapping stays until the release).
void WithdrawFlowStatsRegion();
struct ServiceMessage {
    UCHAR bytes[cfe::kMessageSize];
};
NTSTATUS PostServiceMessage(const ServiceMessage* m);
NTSTATUS WriteRingMessage(const ServiceMessage* m, bool lenient);
LONG GetRingFreeSlots();
NTSTATUS StartMessageThread();
void StopMessageThread();
struct CfeFlowContext;
NTSTATUS PostHostNameMessage(CfeFlowContext* flow, const char* name, ULONG length);
NTSTATUS PostRedirectNotification(ULONG pid, ULONG hash);
// The same for a new connection's process record (the low 32 bits of its process id).
NTSTATUS PostFlowRedirectNotification(const CfeFlowContext* flow, ULONG hash);
NTSTATUS PostDeviceMissingNotice();
LONG ReadPeerState(PLONG previous);
ULONG ReadAgentFlags();
void OrAgentFlags(ULONG bits);
UCHAR GetDeviceFlags(LONG device, PULONG shared_flags);
LONG FindDeviceByIpv6(const UCHAR* address, PUCHAR flags, PULONG kind);
LONG FindDeviceForConnection(const struct AddressRecord* local, const struct AddressRecord* remote,
                             PULONG found_by, PUCHAR flags);

// ---------------------------------------------------------------------------
// Engine state (bwc.cpp) and control device (control.cpp)
extern volatile LONG BwcState;
inline bool BwcIsRunning() {
    return ReadAcquire(&BwcState) == 1;
}
extern WDFREQUEST volatile PendedWaitRequest;
extern volatile LONG64 DebugMessageMask;
struct DeviceCounters {
    ULONG64 sent, received, sentUndelivered, receivedUndelivered, spare;
};
extern DeviceCounters gDeviceCounters[16];
NTSTATUS CreateDefaultQueue(WDFDEVICE device);
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL CfeCoEvtDeviceControl;
EVT_WDF_REQUEST_CANCEL CfeCoCancelPendingRequest;
bool PeerAttached();
void LockPeerTransitions();
void UnlockPeerTransitions();

// ---------------------------------------------------------------------------
// Flow contexts (flows.cpp)
struct AddressRecord {
    UCHAR address[16]; // IPv4 in the first four bytes, host order
    USHORT family;     // 2 or 23
    USHORT pad;
};
static_assert(sizeof(AddressRecord) == 20);

struct FlowTuple {
    ULONG64 key;
    AddressRecord responderAddress, initiatorAddress;
    ULONG layerValue30, layerValue34;
    ULONG direction; // 0 outbound, 1 inbound, 2 not given
    ULONG ipHeaderSize, transportHeaderSize;
    USHORT initiatorPort, responderPort, protocol, family;
    LONG initiatorDevice, responderDevice;
};

struct CfeFlowContext {
    PVOID shapingObject[3];
    volatile LONG flags;
    volatile LONG useCount;
    volatile LONG hostNameProbeCount;
    volatile LONG hostNameFlags;
    ULONG spare0;
    volatile LONG qosState;
    volatile LONG qosFilterCount;
    ULONG agentFlagsSnapshot;
    LONG attachCount[2];
    LONG spare1;
    volatile LONG trafficClassId[2];
    volatile LONG apertureIndex[2];
    LONG spare2;
    LIST_ENTRY listEntry;
    UINT64 flowHandle;
    ULONG64 key;
    ULONG64 outboundValue, inboundValue;
    ULONG64 firstSeen[2];
    CfeFlowContext* next;
    AddressRecord localAddress, remoteAddress, redirectAddress;
    ULONG64 processId;
    ULONG processPathLength;
    UCHAR* processPath;
    ULONG processKeyHash;
    ULONG flowHash, sequence;
    ULONG spare3[2];
    ULONG establishedDirection;
    USHORT initiatorPort, responderPort, protocol;
    SHORT processTrafficClass;
    SHORT trafficClass;
    UCHAR family, deviceId, redirectDeviceId, spare4, localSide, spare5;
    ULONG isLocalLan;
    ULONG trackOnly;
    UCHAR isIpv6, deleted, hostNameCounted, processOverride, overrideDevice, isDns, isTunnel;
    UCHAR exemptFlow;
    UCHAR fortinetFlow;
    PVOID fiveTupleEntry;
    PVOID processEntry; // the application's redirect entry while the flow is counted in it
    ULONG processEntryUses;
    LONG fiveTupleBucket;
    LIST_ENTRY ackList[2];
    ULONG tcpCounters[4];
    ULONG hostNameLength;
    char hostName[512];
    ULONG tcpSequence[2];
    ULONG redirectMode;
    USHORT dnsQueryIds[8]; // outstanding queries of a DNS flow: only their answers are parsed
    ULONG dnsQueryCount;
};

constexpr ULONG kFlowTableSize = 1u << 20;
extern CfeFlowContext* FlowTable[kFlowTableSize];
extern LIST_ENTRY FlowList;
extern volatile LONG FlowCount;
extern KSPIN_LOCK FlowTableLock;

inline ULONG64 ValueHash(ULONG64 v) {
    return v & 0xFFFFF;
}
inline ULONG ValueSequence(ULONG64 v) {
    return static_cast<ULONG>((v >> 20) & 0xFFFFFFFF);
}
ULONG64 MakeFlowValue(ULONG hash, ULONG sequence, USHORT protocol, USHORT family, ULONG layer);

void FlowTableInit();
void FlowEstablishedClassifyFn(const FWPS_INCOMING_VALUES0* values,
                               const FWPS_INCOMING_METADATA_VALUES0* meta, void* layerData,
                               const void* classifyContext, const FWPS_FILTER3* filter,
                               UINT64 flowContext, FWPS_CLASSIFY_OUT0* out);
NTSTATUS ParseFlowValues(const FWPS_INCOMING_VALUES0* values,
                         const FWPS_INCOMING_METADATA_VALUES0* meta, FlowTuple* tuple);
CfeFlowContext* FlowTableLookup(ULONG64 value, ULONG sequence, ULONG hash);
void CfeTransportFlowDeleteFn(UINT16 layerId, UINT32 calloutId, UINT64 flowContext);
void RemoveAllFlowContexts();
void ResetFlowContexts(ULONG flag);
void LayerToFamily(UINT16 layer, PUSHORT family, PULONG direction);
NTSTATUS ValidateFlowAddresses(const AddressRecord* a, const AddressRecord* b, ULONG flag);
enum PortVerdictKind { kTracked, kNotTracked, kIke, kRdp };
PortVerdictKind PortVerdict(USHORT responder, USHORT initiator, ULONG processOverride);
bool is_flowLocalLan(FlowTuple* tuple);
LONG LookupDeviceByIpv4(ULONG address, PUCHAR flags, PULONG mask, PUCHAR aperture);
UCHAR GetDeviceAperture(LONG device, PULONG flags24, PULONG word28);
void FillFlowMessage(ServiceMessage* m, const CfeFlowContext* flow, bool created);
void ClassifyInit();

// ---------------------------------------------------------------------------
// Application classes (appclass.cpp)
extern volatile LONG FortinetFlowCount;
enum AppClass : ULONG {
    kAppOrdinary = 0,
    kAppBulk = 1,
    kAppUnsupported = 2,
    kAppTrackOnly = 3,
    kAppTunnel = 4
};
AppClass ClassifyApplicationPath(CfeFlowContext* flow);
// Byte-for-byte (case-sensitive) matches of a UTF-16 image path against a lower-case name.
struct ImagePath {
    const UCHAR* bytes;
    ULONG length; // bytes, terminating zero included
};
bool PathEndsWith(const ImagePath& p, const char* name);
bool PathContains(const ImagePath& p, const char* name);

// ---------------------------------------------------------------------------
// Packet helpers and the 5-tuple table (packets.cpp)
ULONG Crc32(const void* data, size_t length, ULONG crc = 0);
USHORT Crc16Ccitt(const void* data, size_t length);
ULONG FlowKeyHash(ULONG64 value, const AddressRecord* first, const AddressRecord* second,
                  ULONG word);
struct FiveTupleKey {
    UCHAR family;
    UCHAR pad0[3];
    USHORT protocol;
    USHORT port1, port2;
    UCHAR pad1[2];
    UCHAR address1[16];
    UCHAR pad2[4];
    UCHAR address2[16];
    UCHAR pad3[4];
};
static_assert(sizeof(FiveTupleKey) == 52);
void FiveTupleInit();
void FiveTupleFree();
PVOID FiveTupleInsert(const FiveTupleKey* key, PLONG bucket, ULONG64 value);
void FiveTupleRemove(PVOID entry, LONG bucket);
ULONG64 FiveTupleLookup(const FiveTupleKey* key);
NTSTATUS AllocatePacketPools();
void FreePacketPools();

// ---------------------------------------------------------------------------
// Host names (hostnames.cpp)
void HostNameCacheInit();
void HostNameCacheFree();
// Copies the cached name of the flow's remote address (at most 512 bytes).
bool LookupDnsName(CfeFlowContext* flow, char* name, ULONG* length);
bool StoreDnsName(USHORT family, const UCHAR* address, const char* name, ULONG length);
void NoteDnsQuery(CfeFlowContext* flow, NET_BUFFER* nb, ULONG transportHeaderSize);
ULONG DnsCacheCount();
bool IsSpeedTestName(const char* name, ULONG length);
extern volatile LONG SpeedTestFlowCount, MediaHostFlowCount;
extern const char kSpeedTestHostName[18];
void ReleaseFlowHostNameCounts(CfeFlowContext* flow);
struct CfePacket;
void ParseHostNameFromPacket(CfeFlowContext* flow, CfePacket* packet, NET_BUFFER_LIST* nbl);
void ParseWebSocketOrigin(CfeFlowContext* flow, CfePacket* packet, NET_BUFFER_LIST* nbl);
void DetectMediaHost(CfeFlowContext* flow, CfePacket* packet, NET_BUFFER_LIST* nbl);
void ParseDnsAnswer(CfeFlowContext* flow, NET_BUFFER* nb);
void ParseHttpHost(CfeFlowContext* flow, CfePacket* packet, NET_BUFFER_LIST* nbl);
void ParseTlsName(CfeFlowContext* flow, CfePacket* packet, NET_BUFFER_LIST* nbl);
// 0 name found or none to find, 1 no "CHLO", 2 no "--" run, 3 no "SNI" tag.
ULONG ParseQuicName(CfeFlowContext* flow, CfePacket* packet, NET_BUFFER_LIST* nbl);

// ---------------------------------------------------------------------------
// Shaping (aperture.cpp), filtering state (filtering.cpp), redirection (redirect.cpp)
void ResetApertureTable();
NTSTATUS BwcInitDpcs();
void ShaperShutdown();
void CancelShaperTimers();
void DropAllApertureQueues(bool free);
NTSTATUS SetApertureMode(ULONG aperture, ULONG mode, ULONG send, ULONG receive);
NTSTATUS SetAppShaping(ULONG slot, ULONG op, ULONG cls, ULONG sendPct, ULONG receivePct);
NTSTATUS SetClassCeilings(ULONG aperture, ULONG cls, ULONG sendPct, ULONG receivePct);
void QueryQueueTotals(ULONG* rxPackets, ULONG* txPackets, ULONG* rxBytes, ULONG* txBytes);
bool ApertureHasSlot(UCHAR aperture, UCHAR* slotCopy /*64 bytes*/);
void ApertureFlowLeft(CfeFlowContext* flow, ULONG direction, PVOID object, LONG trafficClass,
                      LONG aperture);
extern volatile LONG ShaperRunning;
SHORT ProcessTrafficClass(CfeFlowContext* flow);
// Shaper slots of applications and flows.
LONG PortClassify(CfeFlowContext* flow, ULONG flowIndex, LONG aperture, ULONG direction);
void MoveFlowToSlot(CfeFlowContext* flow, LONG oldSlot, LONG newSlot, LONG aperture,
                    ULONG direction);
ULONG ReleaseAppSlot(LONG aperture, LONG slot, ULONG direction);
ULONG RemoveConnectionPackets(ULONG key1, ULONG key2, LONG aperture, LONG slot, ULONG direction);

extern volatile LONG FilteringState;
NTSTATUS CfeSetFilteringState(ULONG state, ULONG mode);
// "Set Bind Redirection State": word " Enabled", " Disabled", " Disabled-VPN" or " Failed".
void BindRedirectionStateEvent(const char* word, ULONG value, ULONG type);
NTSTATUS QueueAnnounceWorkItem();
void ResetDeviceRecords();
NTSTATUS RefreshDeviceRecord(ULONG device, ULONG op);

NTSTATUS CfeAddRedirectCallouts();
NTSTATUS CfeAddRedirectFilters();
NTSTATUS CfeRegisterRedirectCallouts(PDEVICE_OBJECT device);
void CfeUnregisterRedirectCallouts();
void CfeDeleteRedirectCallouts();
void FreeAllRedirectEntries();
NTSTATUS ApplyRedirectCommand(ULONG pid, LONG device, LONG flag);
// The TCP analytics' connection state table: cleared at start and unload; a connection's
// record goes with its flow.
void ClearFlowStateTable();
void TcpStatsFlowGone(const CfeFlowContext* flow);
// The path hash of the application's redirect entry (0 when it has none).
ULONG RedirectEntryHashOf(ULONG pid);
extern volatile LONG AppliedRedirectCommands;
extern volatile LONG FilteringThreadState;
NTSTATUS AnnounceExistingFlows(bool lenient);
void ResetCommandReader();
struct RedirectEntry;
struct RedirectRequest;
ULONG RedirectEntryHash(const UCHAR* path, ULONG length);
bool MultiDeviceRedirectActive();
// The application's redirection choice for a protocol (6 TCP, else UDP), when its entry
// (process id, path and hash) exists.
// Accessors of an application's redirect entry, by its process record and path hash.
struct RedirectEntry;
LONG GetEntryDecision(const RedirectEntry* entry, UCHAR protocol, PULONG kind, PULONG word);
SHORT GetEntryTrafficClass(ULONG pid, const UCHAR* path, ULONG length, ULONG hash);
void SetEntryTrafficClass(ULONG pid, const UCHAR* path, ULONG length, ULONG hash, SHORT slot);
UCHAR GetEntrySavedDevice(ULONG pid, const UCHAR* path, ULONG length, ULONG hash, UCHAR protocol);
UCHAR SetEntrySavedDevice(ULONG pid, const UCHAR* path, ULONG length, ULONG hash, UCHAR protocol,
                          UCHAR device);
LONG AcquireEntryUse(ULONG pid, const UCHAR* path, ULONG length, ULONG hash);
LONG ReleaseEntryUse(ULONG pid, const UCHAR* path, ULONG length, ULONG hash);
// The flow's application record: counts the flow in it on the first packet of a
// direction; gives the application's traffic class and protocol choice.
bool CountProcessFlow(CfeFlowContext* flow, bool firstOfDirection, SHORT* trafficClass,
                      LONG* choice, UCHAR* savedDevice);
void ReleaseProcessFlow(CfeFlowContext* flow);
bool GetProcessRedirectChoice(ULONG pid, const UCHAR* path, ULONG length, ULONG hash,
                              UCHAR protocol, LONG* choice, LONG* mode);
// A tunnel client's connections are never redirected: both protocol choices become -5.
void SetProcessNeverRedirected(ULONG pid, const UCHAR* path, ULONG length, ULONG hash);
void CfeRedirectClassifyFn(const FWPS_INCOMING_VALUES0* values,
                           const FWPS_INCOMING_METADATA_VALUES0* meta, void* layerData,
                           const void* classifyContext, const FWPS_FILTER3* filter,
                           UINT64 flowContext, FWPS_CLASSIFY_OUT0* out);
void CfeRemoveRedirectCallouts();
bool IsProcessExcluded(const RedirectRequest* request);
ULONG IsUsableIpv6Address(const UCHAR* address, PULONG kind);
NTSTATUS RemoteIsDeviceAddress(const AddressRecord* remote);
bool RedirectSuspended();
LONG DecideRedirectDevice(RedirectEntry* entry, RedirectRequest* request);
// entry: a copy of the device's shared entry.
bool ChooseIpv6Source(const UCHAR* entry, UCHAR* out, ULONG firstKind, ULONG secondKind);
bool ChooseFlowRedirectAddress(const AddressRecord* remote, AddressRecord* out, LONG device,
                               USHORT family);
