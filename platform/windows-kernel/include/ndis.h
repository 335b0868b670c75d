// NDIS net buffers of the stand-in layer: net buffer lists, net buffers over chains of
// memory descriptor lists, pools, and the data-start moves the callout driver uses.
#pragma once

#include "ntddk.h"

typedef int NDIS_STATUS;
typedef PVOID NDIS_HANDLE;
typedef ULONG NDIS_PORT_NUMBER;
#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)STATUS_SUCCESS)
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)STATUS_INSUFFICIENT_RESOURCES)
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)STATUS_UNSUCCESSFUL)

typedef struct _NET_BUFFER NET_BUFFER, *PNET_BUFFER;
typedef struct _NET_BUFFER_LIST NET_BUFFER_LIST, *PNET_BUFFER_LIST;

struct _NET_BUFFER {
    PNET_BUFFER Next;
    PMDL CurrentMdl;
    ULONG CurrentMdlOffset;
    ULONG DataLength;
    PMDL MdlChain;
    ULONG DataOffset;
    PVOID Private; // the stand-in's record (pool, owned back-fill space)
};

typedef enum _NDIS_NET_BUFFER_LIST_INFO {
    TcpIpChecksumNetBufferListInfo,
    TcpLargeSendNetBufferListInfo,
    IPsecOffloadV1NetBufferListInfo,
    ClassificationHandleNetBufferListInfo,
    Ieee8021QNetBufferListInfo,
    NetBufferListCancelId,
    MediaSpecificInformation,
    NetBufferListFrameType,
    NetBufferListProtocolId,
    NetBufferListHashValue,
    NetBufferListHashInfo,
    WfpNetBufferListInfo,
    MaxNetBufferListInfo = 20
} NDIS_NET_BUFFER_LIST_INFO;

struct _NET_BUFFER_LIST {
    PNET_BUFFER_LIST Next;
    PNET_BUFFER FirstNetBuffer;
    PNET_BUFFER_LIST ParentNetBufferList;
    NDIS_HANDLE SourceHandle;
    volatile LONG ChildRefCount;
    ULONG Flags;
    NDIS_STATUS Status;
    PVOID NetBufferListInfo[MaxNetBufferListInfo];
    PVOID Private; // the stand-in's record (pool, injection mark, owner)
};

#define NET_BUFFER_NEXT_NB(nb) ((nb)->Next)
#define NET_BUFFER_FIRST_MDL(nb) ((nb)->MdlChain)
#define NET_BUFFER_DATA_LENGTH(nb) ((nb)->DataLength)
#define NET_BUFFER_DATA_OFFSET(nb) ((nb)->DataOffset)
#define NET_BUFFER_CURRENT_MDL(nb) ((nb)->CurrentMdl)
#define NET_BUFFER_CURRENT_MDL_OFFSET(nb) ((nb)->CurrentMdlOffset)
#define NET_BUFFER_LIST_NEXT_NBL(nbl) ((nbl)->Next)
#define NET_BUFFER_LIST_FIRST_NB(nbl) ((nbl)->FirstNetBuffer)
#define NET_BUFFER_LIST_STATUS(nbl) ((nbl)->Status)
#define NET_BUFFER_LIST_INFO(nbl, id) ((nbl)->NetBufferListInfo[(id)])
#define NDIS_MDL_LINKAGE(m) ((m)->Next)
#define NdisGetNextMdl(m, next) (*(next) = (m)->Next)

typedef struct _NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO {
    union {
        struct {
            ULONG Unused : 30;
            ULONG Type : 1;
            ULONG Reserved2 : 1;
        } Transmit;
        struct {
            ULONG MSS : 20;
            ULONG TcpHeaderOffset : 10;
            ULONG Type : 1;
            ULONG Reserved2 : 1;
        } LsoV1Transmit;
        PVOID Value;
    };
} NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO;

// Pools and generic objects
typedef struct _NDIS_OBJECT_HEADER {
    UCHAR Type;
    UCHAR Revision;
    USHORT Size;
} NDIS_OBJECT_HEADER;
#define NDIS_OBJECT_TYPE_DEFAULT 0x80
#define NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 1
#define NET_BUFFER_POOL_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1                                     \
    sizeof(NET_BUFFER_LIST_POOL_PARAMETERS)
#define NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1 sizeof(NET_BUFFER_POOL_PARAMETERS)
typedef struct _NET_BUFFER_LIST_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    UCHAR ProtocolId;
    BOOLEAN fAllocateNetBuffer;
    USHORT ContextSize;
    ULONG PoolTag;
    ULONG DataSize;
} NET_BUFFER_LIST_POOL_PARAMETERS, *PNET_BUFFER_LIST_POOL_PARAMETERS;
typedef struct _NET_BUFFER_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG PoolTag;
    ULONG DataSize;
} NET_BUFFER_POOL_PARAMETERS, *PNET_BUFFER_POOL_PARAMETERS;
#define NDIS_PROTOCOL_ID_DEFAULT 0x00

typedef struct _NDIS_GENERIC_OBJECT {
    NDIS_OBJECT_HEADER Header;
    PVOID Caller;
    PVOID CallersCaller;
    PDRIVER_OBJECT DriverObject;
} NDIS_GENERIC_OBJECT, *PNDIS_GENERIC_OBJECT;

KWINPLAT_API PNDIS_GENERIC_OBJECT NdisAllocateGenericObject(PDRIVER_OBJECT driver, ULONG tag,
                                                            USHORT size);
KWINPLAT_API VOID NdisFreeGenericObject(PNDIS_GENERIC_OBJECT object);
KWINPLAT_API NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE handle,
                                                       PNET_BUFFER_LIST_POOL_PARAMETERS params);
KWINPLAT_API VOID NdisFreeNetBufferListPool(NDIS_HANDLE pool);
KWINPLAT_API NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE handle,
                                                   PNET_BUFFER_POOL_PARAMETERS params);
KWINPLAT_API VOID NdisFreeNetBufferPool(NDIS_HANDLE pool);
KWINPLAT_API PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(
    NDIS_HANDLE pool, USHORT context_size, USHORT context_backfill, PMDL mdl_chain,
    ULONG data_offset, SIZE_T data_length);
KWINPLAT_API PNET_BUFFER_LIST NdisAllocateNetBufferList(NDIS_HANDLE pool, USHORT context_size,
                                                        USHORT context_backfill);
KWINPLAT_API PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE pool, PMDL mdl_chain, ULONG data_offset,
                                               SIZE_T data_length);
KWINPLAT_API VOID NdisFreeNetBuffer(PNET_BUFFER nb);
KWINPLAT_API VOID NdisFreeNetBufferList(PNET_BUFFER_LIST nbl);

// Data access
KWINPLAT_API PVOID NdisGetDataBuffer(PNET_BUFFER nb, ULONG bytes_needed, PVOID storage,
                                     UINT align_multiple, UINT align_offset);
KWINPLAT_API VOID NdisAdvanceNetBufferDataStart(PNET_BUFFER nb, ULONG offset, BOOLEAN free_mdl,
                                                PVOID free_mdl_handler);
KWINPLAT_API NDIS_STATUS NdisRetreatNetBufferDataStart(PNET_BUFFER nb, ULONG offset,
                                                       ULONG data_backfill,
                                                       PVOID allocate_mdl_handler);
KWINPLAT_API VOID NdisQueryMdl(PMDL mdl, PVOID* va, PULONG length, ULONG priority);
#define NdisQueryMdl(m, va, len, prio)                                                             \
    do {                                                                                           \
        *(va) = (m)->MappedSystemVa;                                                               \
        *(len) = (m)->ByteCount;                                                                   \
    } while (0)
