// WFP management of the stand-in layer (kernel-mode engine sessions): providers,
// sublayers, callouts and filters kept by key, dynamic sessions whose objects vanish
// when they close, and transactions that really roll back when aborted.
#pragma once

#include "ntddk.h"

#define RPC_C_AUTHN_WINNT 10
#define FWPM_SESSION_FLAG_DYNAMIC 0x00000001

typedef struct FWP_BYTE_BLOB_ {
    UINT32 size;
    UINT8* data;
} FWP_BYTE_BLOB;

typedef struct FWP_BYTE_ARRAY16_ {
    UINT8 byteArray16[16];
} FWP_BYTE_ARRAY16;

typedef enum FWP_DATA_TYPE_ {
    FWP_EMPTY = 0,
    FWP_UINT8,
    FWP_UINT16,
    FWP_UINT32,
    FWP_UINT64,
    FWP_INT8,
    FWP_INT16,
    FWP_INT32,
    FWP_INT64,
    FWP_FLOAT,
    FWP_DOUBLE,
    FWP_BYTE_ARRAY16_TYPE,
    FWP_BYTE_BLOB_TYPE,
    FWP_SID,
    FWP_SECURITY_DESCRIPTOR_TYPE,
    FWP_TOKEN_INFORMATION_TYPE,
    FWP_TOKEN_ACCESS_INFORMATION_TYPE,
    FWP_UNICODE_STRING_TYPE,
    FWP_BYTE_ARRAY6_TYPE,
} FWP_DATA_TYPE;

typedef struct FWP_VALUE0_ {
    FWP_DATA_TYPE type;
    union {
        UINT8 uint8;
        UINT16 uint16;
        UINT32 uint32;
        UINT64* uint64;
        INT8 int8;
        INT16 int16;
        INT32 int32;
        INT64* int64;
        FWP_BYTE_ARRAY16* byteArray16;
        FWP_BYTE_BLOB* byteBlob;
        void* sd;
    };
} FWP_VALUE0;
typedef FWP_VALUE0 FWP_CONDITION_VALUE0;

typedef enum FWP_MATCH_TYPE_ {
    FWP_MATCH_EQUAL = 0,
    FWP_MATCH_GREATER,
    FWP_MATCH_LESS
} FWP_MATCH_TYPE;

typedef struct FWPM_DISPLAY_DATA0 {
    WCHAR* name;
    WCHAR* description;
} FWPM_DISPLAY_DATA0;

typedef struct FWPM_SESSION0_ {
    GUID sessionKey;
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    UINT32 txnWaitTimeoutInMSec;
    DWORD processId;
    void* sid;
    WCHAR* username;
    BOOL kernelMode;
} FWPM_SESSION0;

typedef struct FWPM_PROVIDER0_ {
    GUID providerKey;
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    FWP_BYTE_BLOB providerData;
    WCHAR* serviceName;
} FWPM_PROVIDER0;

typedef struct FWPM_SUBLAYER0_ {
    GUID subLayerKey;
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    GUID* providerKey;
    FWP_BYTE_BLOB providerData;
    UINT16 weight;
} FWPM_SUBLAYER0;

typedef struct FWPM_CALLOUT0_ {
    GUID calloutKey;
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    GUID* providerKey;
    FWP_BYTE_BLOB providerData;
    GUID applicableLayer;
    UINT32 calloutId;
} FWPM_CALLOUT0;

typedef UINT32 FWP_ACTION_TYPE;
#define FWP_ACTION_FLAG_TERMINATING 0x00001000
#define FWP_ACTION_FLAG_NON_TERMINATING 0x00002000
#define FWP_ACTION_FLAG_CALLOUT 0x00004000
#define FWP_ACTION_BLOCK (0x00000001 | FWP_ACTION_FLAG_TERMINATING)
#define FWP_ACTION_PERMIT (0x00000002 | FWP_ACTION_FLAG_TERMINATING)
#define FWP_ACTION_CALLOUT_TERMINATING                                                             \
    (0x00000003 | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_TERMINATING)
#define FWP_ACTION_CALLOUT_INSPECTION                                                              \
    (0x00000004 | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_NON_TERMINATING)
#define FWP_ACTION_CONTINUE (0x00000006 | FWP_ACTION_FLAG_NON_TERMINATING)
#define FWP_ACTION_NONE 0x00000007

typedef struct FWPM_ACTION0_ {
    FWP_ACTION_TYPE type;
    union {
        GUID filterType;
        GUID calloutKey;
    };
} FWPM_ACTION0;

typedef struct FWPM_FILTER_CONDITION0_ {
    GUID fieldKey;
    FWP_MATCH_TYPE matchType;
    FWP_CONDITION_VALUE0 conditionValue;
} FWPM_FILTER_CONDITION0;

typedef struct FWPM_FILTER0_ {
    GUID filterKey;
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    GUID* providerKey;
    FWP_BYTE_BLOB providerData;
    GUID layerKey;
    GUID subLayerKey;
    FWP_VALUE0 weight;
    UINT32 numFilterConditions;
    FWPM_FILTER_CONDITION0* filterCondition;
    FWPM_ACTION0 action;
    UINT64 rawContext;
    GUID* reserved;
    UINT64 filterId;
    FWP_VALUE0 effectiveWeight;
} FWPM_FILTER0;

KWINPLAT_API NTSTATUS FwpmEngineOpen0(const WCHAR* server, UINT32 authn, void* identity,
                                      const FWPM_SESSION0* session, HANDLE* engine);
KWINPLAT_API NTSTATUS FwpmEngineClose0(HANDLE engine);
KWINPLAT_API NTSTATUS FwpmTransactionBegin0(HANDLE engine, UINT32 flags);
KWINPLAT_API NTSTATUS FwpmTransactionCommit0(HANDLE engine);
KWINPLAT_API NTSTATUS FwpmTransactionAbort0(HANDLE engine);
KWINPLAT_API NTSTATUS FwpmProviderAdd0(HANDLE engine, const FWPM_PROVIDER0* provider, void* sd);
KWINPLAT_API NTSTATUS FwpmSubLayerAdd0(HANDLE engine, const FWPM_SUBLAYER0* sublayer, void* sd);
KWINPLAT_API NTSTATUS FwpmCalloutAdd0(HANDLE engine, const FWPM_CALLOUT0* callout, void* sd,
                                      UINT32* id);
KWINPLAT_API NTSTATUS FwpmFilterAdd0(HANDLE engine, const FWPM_FILTER0* filter, void* sd,
                                     UINT64* id);
KWINPLAT_API NTSTATUS FwpmCalloutDeleteByKey0(HANDLE engine, const GUID* key);
KWINPLAT_API NTSTATUS FwpmSubLayerDeleteByKey0(HANDLE engine, const GUID* key);
KWINPLAT_API NTSTATUS FwpmProviderDeleteByKey0(HANDLE engine, const GUID* key);
KWINPLAT_API NTSTATUS FwpmFilterDeleteById0(HANDLE engine, UINT64 id);

// Published layer and condition keys used by the driver.
KWINPLAT_API extern const GUID FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4;
KWINPLAT_API extern const GUID FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6;
KWINPLAT_API extern const GUID FWPM_LAYER_OUTBOUND_IPPACKET_V4;
KWINPLAT_API extern const GUID FWPM_LAYER_OUTBOUND_IPPACKET_V6;
KWINPLAT_API extern const GUID FWPM_LAYER_INBOUND_TRANSPORT_V4;
KWINPLAT_API extern const GUID FWPM_LAYER_INBOUND_TRANSPORT_V6;
KWINPLAT_API extern const GUID FWPM_LAYER_OUTBOUND_TRANSPORT_V4;
KWINPLAT_API extern const GUID FWPM_LAYER_OUTBOUND_TRANSPORT_V6;
KWINPLAT_API extern const GUID FWPM_LAYER_ALE_BIND_REDIRECT_V4;
KWINPLAT_API extern const GUID FWPM_LAYER_ALE_BIND_REDIRECT_V6;
KWINPLAT_API extern const GUID FWPM_LAYER_ALE_CONNECT_REDIRECT_V4;
KWINPLAT_API extern const GUID FWPM_LAYER_ALE_CONNECT_REDIRECT_V6;
KWINPLAT_API extern const GUID FWPM_CONDITION_IP_PROTOCOL;
