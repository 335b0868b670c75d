// WFP callout run time of the stand-in layer: callout registration, classify data per
// layer, flow contexts, packet injection, clones, pended classification and
// bind/connect redirection. The simulator of winkplat_test.h drives it with packets.
#pragma once

#include "fwpmk.h"
#include "ndis.h"

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23
typedef USHORT ADDRESS_FAMILY;
typedef ULONG COMPARTMENT_ID;
#define UNSPECIFIED_COMPARTMENT_ID 0
typedef ULONG IF_INDEX;
typedef struct _SOCKADDR_STORAGE_LH {
    ADDRESS_FAMILY ss_family;
    char ss_data[126];
} SOCKADDR_STORAGE;
// Socket addresses as the redirect layers carry them (port and address in network order).
typedef struct _SOCKADDR_IN {
    ADDRESS_FAMILY sin_family;
    USHORT sin_port;
    UCHAR sin_addr[4];
    char sin_zero[8];
} SOCKADDR_IN;
typedef struct _SOCKADDR_IN6 {
    ADDRESS_FAMILY sin6_family;
    USHORT sin6_port;
    ULONG sin6_flowinfo;
    UCHAR sin6_addr[16];
    ULONG sin6_scope_id;
} SOCKADDR_IN6;
typedef struct _SCOPE_ID {
    ULONG Value;
} SCOPE_ID;

typedef enum FWPS_BUILTIN_LAYERS_ {
    FWPS_LAYER_INBOUND_IPPACKET_V4 = 0,
    FWPS_LAYER_INBOUND_IPPACKET_V6 = 2,
    FWPS_LAYER_OUTBOUND_IPPACKET_V4 = 4,
    FWPS_LAYER_OUTBOUND_IPPACKET_V6 = 6,
    FWPS_LAYER_INBOUND_TRANSPORT_V4 = 12,
    FWPS_LAYER_INBOUND_TRANSPORT_V6 = 14,
    FWPS_LAYER_OUTBOUND_TRANSPORT_V4 = 16,
    FWPS_LAYER_OUTBOUND_TRANSPORT_V6 = 18,
    FWPS_LAYER_STREAM_V4 = 20,
    FWPS_LAYER_DATAGRAM_DATA_V4 = 24,
    FWPS_LAYER_DATAGRAM_DATA_V6 = 26,
    FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4 = 44,
    FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6 = 46,
    FWPS_LAYER_ALE_AUTH_CONNECT_V4 = 48,
    FWPS_LAYER_ALE_AUTH_CONNECT_V6 = 50,
    FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4 = 52,
    FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6 = 54,
    FWPS_LAYER_ALE_CONNECT_REDIRECT_V4 = 66,
    FWPS_LAYER_ALE_CONNECT_REDIRECT_V6 = 67,
    FWPS_LAYER_ALE_BIND_REDIRECT_V4 = 68,
    FWPS_LAYER_ALE_BIND_REDIRECT_V6 = 69,
    FWPS_LAYER_INBOUND_MAC_FRAME_ETHERNET = 80,
    FWPS_LAYER_OUTBOUND_MAC_FRAME_ETHERNET = 81,
    FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE = 82,
    FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE = 83,
} FWPS_BUILTIN_LAYERS;

// Classify value indices of the layers the driver reads (IPv4 and IPv6 alike).
enum {
    FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_ALE_APP_ID = 0,
    FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_ALE_USER_ID = 1,
    FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_LOCAL_ADDRESS = 2,
    FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_LOCAL_ADDRESS_TYPE = 3,
    FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_LOCAL_PORT = 4,
    FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_PROTOCOL = 5,
    FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_REMOTE_ADDRESS = 6,
    FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_REMOTE_PORT = 7,
    FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_LOCAL_INTERFACE = 11,
    FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_DIRECTION = 12,
    FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_FLAGS = 15,
    FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_MAX = 20,
};
#define FWPS_FIELD_ALE_FLOW_ESTABLISHED_V6_IP_LOCAL_ADDRESS 2
#define FWPS_FIELD_ALE_FLOW_ESTABLISHED_V6_IP_LOCAL_PORT 4
#define FWPS_FIELD_ALE_FLOW_ESTABLISHED_V6_IP_PROTOCOL 5
#define FWPS_FIELD_ALE_FLOW_ESTABLISHED_V6_IP_REMOTE_ADDRESS 6
#define FWPS_FIELD_ALE_FLOW_ESTABLISHED_V6_IP_REMOTE_PORT 7
#define FWPS_FIELD_ALE_FLOW_ESTABLISHED_V6_DIRECTION 12
enum {
    FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_PROTOCOL = 0,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_LOCAL_ADDRESS = 1,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_REMOTE_ADDRESS = 2,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_LOCAL_ADDRESS_TYPE = 3,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_LOCAL_PORT = 4,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_REMOTE_PORT = 5,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_LOCAL_INTERFACE = 6,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_INTERFACE_INDEX = 7,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_SUB_INTERFACE_INDEX = 8,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_FLAGS = 9,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_INTERFACE_TYPE = 10,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_TUNNEL_TYPE = 11,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_MAX = 36,
};
enum {
    FWPS_FIELD_OUTBOUND_IPPACKET_V4_IP_LOCAL_ADDRESS = 0,
    FWPS_FIELD_OUTBOUND_IPPACKET_V4_IP_LOCAL_ADDRESS_TYPE = 1,
    FWPS_FIELD_OUTBOUND_IPPACKET_V4_IP_REMOTE_ADDRESS = 2,
    FWPS_FIELD_OUTBOUND_IPPACKET_V4_IP_LOCAL_INTERFACE = 3,
    FWPS_FIELD_OUTBOUND_IPPACKET_V4_INTERFACE_INDEX = 4,
    FWPS_FIELD_OUTBOUND_IPPACKET_V4_SUB_INTERFACE_INDEX = 5,
    FWPS_FIELD_OUTBOUND_IPPACKET_V4_FLAGS = 6,
    FWPS_FIELD_OUTBOUND_IPPACKET_V4_INTERFACE_TYPE = 7,
    FWPS_FIELD_OUTBOUND_IPPACKET_V4_TUNNEL_TYPE = 8,
    FWPS_FIELD_OUTBOUND_IPPACKET_V4_MAX = 12,
};
enum {
    FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_ALE_APP_ID = 0,
    FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_IP_LOCAL_ADDRESS = 2,
    FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_IP_LOCAL_PORT = 4,
    FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_IP_PROTOCOL = 5,
    FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_IP_REMOTE_ADDRESS = 6,
    FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_IP_REMOTE_PORT = 8,
    FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_FLAGS = 9,
    FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_MAX = 16,
};
enum {
    FWPS_FIELD_ALE_BIND_REDIRECT_V4_ALE_APP_ID = 0,
    FWPS_FIELD_ALE_BIND_REDIRECT_V4_IP_LOCAL_ADDRESS = 2,
    FWPS_FIELD_ALE_BIND_REDIRECT_V4_IP_LOCAL_PORT = 4,
    FWPS_FIELD_ALE_BIND_REDIRECT_V4_IP_PROTOCOL = 5,
    FWPS_FIELD_ALE_BIND_REDIRECT_V4_FLAGS = 6,
    FWPS_FIELD_ALE_BIND_REDIRECT_V4_MAX = 10,
};
#define FWP_DIRECTION_OUTBOUND 0
#define FWP_DIRECTION_INBOUND 1
#define FWP_CONDITION_FLAG_IS_LOOPBACK 0x00000001
#define FWP_CONDITION_FLAG_IS_IPSEC_SECURED 0x00000002
#define FWP_CONDITION_FLAG_IS_REAUTHORIZE 0x00000004

typedef struct FWPS_INCOMING_VALUE0_ {
    FWP_VALUE0 value;
} FWPS_INCOMING_VALUE0;
typedef struct FWPS_INCOMING_VALUES0_ {
    UINT16 layerId;
    UINT32 valueCount;
    FWPS_INCOMING_VALUE0* incomingValue;
} FWPS_INCOMING_VALUES0;

#define FWPS_METADATA_FIELD_DISCARD_REASON 0x00000001
#define FWPS_METADATA_FIELD_FLOW_HANDLE 0x00000002
#define FWPS_METADATA_FIELD_IP_HEADER_SIZE 0x00000004
#define FWPS_METADATA_FIELD_PROCESS_PATH 0x00000008
#define FWPS_METADATA_FIELD_TOKEN 0x00000010
#define FWPS_METADATA_FIELD_PROCESS_ID 0x00000020
#define FWPS_METADATA_FIELD_SYSTEM_FLAGS 0x00000040
#define FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE 0x00000400
#define FWPS_METADATA_FIELD_COMPARTMENT_ID 0x00000800
#define FWPS_METADATA_FIELD_COMPLETION_HANDLE 0x00004000
#define FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE 0x00008000
#define FWPS_METADATA_FIELD_TRANSPORT_CONTROL_DATA 0x00010000
#define FWPS_METADATA_FIELD_REMOTE_SCOPE_ID 0x00020000
#define FWPS_METADATA_FIELD_PACKET_DIRECTION 0x00040000
#define FWPS_METADATA_FIELD_ALE_CLASSIFY_REQUIRED 0x00400000
#define FWPS_METADATA_FIELD_REDIRECT_RECORD_HANDLE 0x02000000
#define FWPS_IS_METADATA_FIELD_PRESENT(m, f) (((m)->currentMetadataValues & (f)) == (f))

typedef struct FWPS_INCOMING_METADATA_VALUES0_ {
    UINT32 currentMetadataValues;
    UINT32 flags;
    UINT64 reserved;
    UINT64 flowHandle;
    UINT32 ipHeaderSize;
    UINT32 transportHeaderSize;
    FWP_BYTE_BLOB* processPath;
    UINT64 token;
    UINT64 processId;
    UINT32 sourceInterfaceIndex;
    UINT32 destinationInterfaceIndex;
    ULONG compartmentId;
    UINT64 transportEndpointHandle;
    SCOPE_ID remoteScopeId;
    void* controlData;
    ULONG controlDataLength;
    UINT32 packetDirection;
    void* redirectRecords; // connect-redirect layers: the connection's redirect records
} FWPS_INCOMING_METADATA_VALUES0;

#define FWPS_RIGHT_ACTION_WRITE 0x00000001
#define FWPS_CLASSIFY_OUT_FLAG_ABSORB 0x00000001
#define FWPS_FILTER_FLAG_CLEAR_ACTION_RIGHT 0x00000001

typedef struct FWPS_CLASSIFY_OUT0_ {
    FWP_ACTION_TYPE actionType;
    UINT64 outContext;
    UINT64 filterId;
    UINT32 rights;
    UINT32 flags;
    UINT32 reserved;
} FWPS_CLASSIFY_OUT0;

typedef struct FWPS_ACTION0_ {
    FWP_ACTION_TYPE type;
    UINT32 calloutId;
} FWPS_ACTION0;

typedef struct FWPS_FILTER3_ {
    UINT64 filterId;
    FWP_VALUE0 weight;
    UINT16 subLayerWeight;
    UINT16 flags;
    UINT32 numFilterConditions;
    void* filterCondition;
    FWPS_ACTION0 action;
    UINT64 context;
    void* providerContext;
} FWPS_FILTER3;

typedef enum FWPS_CALLOUT_NOTIFY_TYPE_ {
    FWPS_CALLOUT_NOTIFY_ADD_FILTER,
    FWPS_CALLOUT_NOTIFY_DELETE_FILTER,
    FWPS_CALLOUT_NOTIFY_ADD_FILTER_POST_COMMIT,
} FWPS_CALLOUT_NOTIFY_TYPE;

typedef void (*FWPS_CALLOUT_CLASSIFY_FN3)(const FWPS_INCOMING_VALUES0* inFixedValues,
                                          const FWPS_INCOMING_METADATA_VALUES0* inMetaValues,
                                          void* layerData, const void* classifyContext,
                                          const FWPS_FILTER3* filter, UINT64 flowContext,
                                          FWPS_CLASSIFY_OUT0* classifyOut);
typedef NTSTATUS (*FWPS_CALLOUT_NOTIFY_FN3)(FWPS_CALLOUT_NOTIFY_TYPE notifyType,
                                            const GUID* filterKey, FWPS_FILTER3* filter);
typedef void (*FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0)(UINT16 layerId, UINT32 calloutId,
                                                    UINT64 flowContext);

#define FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW 0x00000001
#define FWP_CALLOUT_FLAG_ALLOW_OFFLOAD 0x00000002
#define FWP_CALLOUT_FLAG_ENABLE_COMMIT_ADD_NOTIFY 0x00000004
#define FWP_CALLOUT_FLAG_ALLOW_RSC 0x00000040
#define FWP_CALLOUT_FLAG_ALLOW_USO 0x00000100

typedef struct FWPS_CALLOUT3_ {
    GUID calloutKey;
    UINT32 flags;
    FWPS_CALLOUT_CLASSIFY_FN3 classifyFn;
    FWPS_CALLOUT_NOTIFY_FN3 notifyFn;
    FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 flowDeleteFn;
} FWPS_CALLOUT3;

KWINPLAT_API NTSTATUS FwpsCalloutRegister3(void* deviceObject, const FWPS_CALLOUT3* callout,
                                           UINT32* calloutId);
KWINPLAT_API NTSTATUS FwpsCalloutUnregisterById0(UINT32 calloutId);
KWINPLAT_API NTSTATUS FwpsFlowAssociateContext0(UINT64 flowId, UINT16 layerId, UINT32 calloutId,
                                                UINT64 flowContext);
KWINPLAT_API NTSTATUS FwpsFlowRemoveContext0(UINT64 flowId, UINT16 layerId, UINT32 calloutId);

// Injection
typedef UINT32 FWPS_INJECTION_TYPE;
#define FWPS_INJECTION_TYPE_STREAM 0x00000001
#define FWPS_INJECTION_TYPE_TRANSPORT 0x00000002
#define FWPS_INJECTION_TYPE_NETWORK 0x00000004
#define FWPS_INJECTION_TYPE_FORWARD 0x00000008
#define FWPS_INJECTION_TYPE_L2 0x00000010
typedef enum FWPS_PACKET_INJECTION_STATE_ {
    FWPS_PACKET_NOT_INJECTED,
    FWPS_PACKET_INJECTED_BY_SELF,
    FWPS_PACKET_INJECTED_BY_OTHER,
    FWPS_PACKET_PREVIOUSLY_INJECTED_BY_SELF,
    FWPS_PACKET_INJECTION_STATE_MAX
} FWPS_PACKET_INJECTION_STATE;

typedef struct FWPS_TRANSPORT_SEND_PARAMS1_ {
    UCHAR* remoteAddress;
    SCOPE_ID remoteScopeId;
    void* controlData;
    ULONG controlDataLength;
    UCHAR* headerIncludeHeader;
    ULONG headerIncludeHeaderLength;
} FWPS_TRANSPORT_SEND_PARAMS1;

typedef void (*FWPS_INJECT_COMPLETE0)(void* context, NET_BUFFER_LIST* netBufferList,
                                      BOOLEAN dispatchLevel);
KWINPLAT_API NTSTATUS FwpsInjectionHandleCreate0(ADDRESS_FAMILY family, UINT32 flags,
                                                 HANDLE* injectionHandle);
KWINPLAT_API NTSTATUS FwpsInjectionHandleDestroy0(HANDLE injectionHandle);
KWINPLAT_API FWPS_PACKET_INJECTION_STATE FwpsQueryPacketInjectionState0(HANDLE injectionHandle,
                                                                        const NET_BUFFER_LIST* nbl,
                                                                        HANDLE* injectionContext);
KWINPLAT_API NTSTATUS FwpsInjectTransportSendAsync1(
    HANDLE injectionHandle, HANDLE injectionContext, UINT64 endpointHandle, UINT32 flags,
    FWPS_TRANSPORT_SEND_PARAMS1* sendArgs, ADDRESS_FAMILY family, COMPARTMENT_ID compartmentId,
    NET_BUFFER_LIST* nbl, FWPS_INJECT_COMPLETE0 completionFn, HANDLE completionContext);
KWINPLAT_API NTSTATUS FwpsInjectTransportReceiveAsync0(
    HANDLE injectionHandle, HANDLE injectionContext, void* reserved, UINT32 flags,
    ADDRESS_FAMILY family, COMPARTMENT_ID compartmentId, IF_INDEX interfaceIndex,
    IF_INDEX subInterfaceIndex, NET_BUFFER_LIST* nbl, FWPS_INJECT_COMPLETE0 completionFn,
    HANDLE completionContext);
// Security information of a packet list: the first word's bits tell how it was
// protected (bit 2: IPsec-protected, bit 5: in tunnel mode); the rest is not used here.
typedef struct FWPS_PACKET_LIST_INFORMATION0_ {
    UINT32 securityFlags;
    UINT32 reserved[7];
} FWPS_PACKET_LIST_INFORMATION0;
KWINPLAT_API NTSTATUS FwpsGetPacketListSecurityInformation0(NET_BUFFER_LIST* nbl, UINT32 queryFlags,
                                                            FWPS_PACKET_LIST_INFORMATION0* info);

// MAC-layer injection (an injection handle of type L2): the frame from the data start,
// received on or sent out of the interface's NDIS port.
KWINPLAT_API NTSTATUS FwpsInjectMacReceiveAsync0(
    HANDLE injectionHandle, HANDLE injectionContext, UINT32 flags, UINT16 layerId,
    IF_INDEX interfaceIndex, NDIS_PORT_NUMBER ndisPortNumber, NET_BUFFER_LIST* nbl,
    FWPS_INJECT_COMPLETE0 completionFn, HANDLE completionContext);
KWINPLAT_API NTSTATUS FwpsInjectMacSendAsync0(HANDLE injectionHandle, HANDLE injectionContext,
                                              UINT32 flags, UINT16 layerId, IF_INDEX interfaceIndex,
                                              NDIS_PORT_NUMBER ndisPortNumber, NET_BUFFER_LIST* nbl,
                                              FWPS_INJECT_COMPLETE0 completionFn,
                                              HANDLE completionContext);
KWINPLAT_API NTSTATUS FwpsAllocateCloneNetBufferList0(NET_BUFFER_LIST* original,
                                                      NDIS_HANDLE nblPool, NDIS_HANDLE nbPool,
                                                      ULONG flags, NET_BUFFER_LIST** clone);
KWINPLAT_API void FwpsFreeCloneNetBufferList0(NET_BUFFER_LIST* clone, ULONG flags);
KWINPLAT_API void FwpsReferenceNetBufferList0(NET_BUFFER_LIST* nbl, BOOLEAN intendToModify);
KWINPLAT_API void FwpsDereferenceNetBufferList0(NET_BUFFER_LIST* nbl, BOOLEAN dispatchLevel);
KWINPLAT_API NTSTATUS FwpsConstructIpHeaderForTransportPacket0(
    NET_BUFFER_LIST* nbl, ULONG headerIncludeHeaderLength, ADDRESS_FAMILY family,
    const UCHAR* sourceAddress, const UCHAR* remoteAddress, UINT8 nextProtocol,
    UINT64 endpointHandle, const void* controlData, ULONG controlDataLength, UINT32 flags,
    void* reserved, IF_INDEX interfaceIndex, IF_INDEX subInterfaceIndex);

// Pended classification and redirection
KWINPLAT_API NTSTATUS FwpsAcquireClassifyHandle0(void* classifyContext, UINT32 reserved,
                                                 UINT64* classifyHandle);
KWINPLAT_API void FwpsReleaseClassifyHandle0(UINT64 classifyHandle);
KWINPLAT_API NTSTATUS FwpsPendClassify0(UINT64 classifyHandle, UINT64 filterId, UINT32 flags,
                                        FWPS_CLASSIFY_OUT0* classifyOut);
KWINPLAT_API void FwpsCompleteClassify0(UINT64 classifyHandle, UINT32 flags,
                                        const FWPS_CLASSIFY_OUT0* classifyOut);
typedef struct FWPS_BIND_REQUEST0_ {
    SOCKADDR_STORAGE localAddressAndPort;
    void* portReservationToken;
    struct FWPS_BIND_REQUEST0_* previousVersion;
    UINT64 modifierFilterId;
} FWPS_BIND_REQUEST0;
typedef struct FWPS_CONNECT_REQUEST0_ {
    SOCKADDR_STORAGE localAddressAndPort;
    SOCKADDR_STORAGE remoteAddressAndPort;
    UINT64 portReservationToken;
    DWORD localRedirectTargetPID;
    struct FWPS_CONNECT_REQUEST0_* previousVersion;
    UINT64 modifierFilterId;
    HANDLE localRedirectHandle;
    void* localRedirectContext;
    SIZE_T localRedirectContextSize;
} FWPS_CONNECT_REQUEST0;
KWINPLAT_API NTSTATUS FwpsAcquireWritableLayerDataPointer0(UINT64 classifyHandle, UINT64 filterId,
                                                           UINT32 flags, PVOID* writableLayerData,
                                                           FWPS_CLASSIFY_OUT0* classifyOut);
KWINPLAT_API void FwpsApplyModifiedLayerData0(UINT64 classifyHandle, PVOID modifiedLayerData,
                                              UINT32 flags);
typedef enum FWPS_CONNECTION_REDIRECT_STATE_ {
    FWPS_CONNECTION_NOT_REDIRECTED,
    FWPS_CONNECTION_REDIRECTED_BY_SELF,
    FWPS_CONNECTION_REDIRECTED_BY_OTHER,
    FWPS_CONNECTION_PREVIOUSLY_REDIRECTED_BY_SELF,
} FWPS_CONNECTION_REDIRECT_STATE;
KWINPLAT_API NTSTATUS FwpsRedirectHandleCreate0(const GUID* providerGuid, UINT32 flags,
                                                HANDLE* redirectHandle);
KWINPLAT_API void FwpsRedirectHandleDestroy0(HANDLE redirectHandle);
KWINPLAT_API FWPS_CONNECTION_REDIRECT_STATE FwpsQueryConnectionRedirectState0(
    void* redirectRecords, HANDLE redirectHandle, void** redirectContext);
