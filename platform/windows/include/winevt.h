// The event log's reading of publisher metadata: the manifest of an installed publisher
// (the registry names its image under WINEVT\Publishers\{guid}, as an installer puts it
// there), read from the image's "WEVT_TEMPLATE" resource (winplat_resource.h). Publisher
// properties, channel references, opcodes, the events with their templates, and the
// message strings by id.
//
// The stand-in numbers the messages of a manifest when it reads it: the publisher
// 0x90000001, channel references 0x90000002 on, opcodes 0x30000000 + (value << 16) +
// task, events 0xB0000000 + id.
#pragma once

#include <windows.h>

// Both handle types are plain aliases of HANDLE, so the compiler accepts one where the other is
// meant. Which call a handle suits depends on where it came from.
typedef HANDLE EVT_HANDLE, *PEVT_HANDLE;
typedef HANDLE EVT_OBJECT_ARRAY_PROPERTY_HANDLE;

// These numbers are stored in EVT_VARIANT.Type and compared by callers, so they are part of the
// interface. The jumps from 21 to 32 and from 32 to 35 must stay.
typedef enum _EVT_VARIANT_TYPE {
    EvtVarTypeNull = 0,
    EvtVarTypeString = 1,
    EvtVarTypeAnsiString = 2,
    EvtVarTypeSByte = 3,
    EvtVarTypeByte = 4,
    EvtVarTypeInt16 = 5,
    EvtVarTypeUInt16 = 6,
    EvtVarTypeInt32 = 7,
    EvtVarTypeUInt32 = 8,
    EvtVarTypeInt64 = 9,
    EvtVarTypeUInt64 = 10,
    EvtVarTypeSingle = 11,
    EvtVarTypeDouble = 12,
    EvtVarTypeBoolean = 13,
    EvtVarTypeBinary = 14,
    EvtVarTypeGuid = 15,
    EvtVarTypeSizeT = 16,
    EvtVarTypeFileTime = 17,
    EvtVarTypeSysTime = 18,
    EvtVarTypeSid = 19,
    EvtVarTypeHexInt32 = 20,
    EvtVarTypeHexInt64 = 21,
    EvtVarTypeEvtHandle = 32,
    EvtVarTypeEvtXml = 35
} EVT_VARIANT_TYPE;

// The low seven bits of Type hold the element type and bit 128 marks an array. A Type of 129 gives
// 129 & 0x7f = 1, a string, with the array bit set. Comparing Type with an enumerator without
// masking misses arrays.
#define EVT_VARIANT_TYPE_MASK 0x7f
#define EVT_VARIANT_TYPE_ARRAY 128

// The union members share storage, so Type has to be checked before one is read. On Windows,
// strings and GUIDs returned here point into the same buffer, after the variant, and last only as
// long as that buffer.
typedef struct _EVT_VARIANT {
    union {
        BOOL BooleanVal;
        INT8 SByteVal;
        UINT8 ByteVal;
        UINT16 UInt16Val;
        UINT32 UInt32Val;
        UINT64 UInt64Val;
        LPCWSTR StringVal;
        LPCSTR AnsiStringVal;
        GUID* GuidVal;
        EVT_HANDLE EvtHandleVal;
    };
    DWORD Count;
    DWORD Type;
} EVT_VARIANT, *PEVT_VARIANT;

// Values count up from 0, so inserting or reordering an entry renumbers those after it;
// PropertyIdEND comes out as 29 and is a bound, not a property.
typedef enum _EVT_PUBLISHER_METADATA_PROPERTY_ID {
    EvtPublisherMetadataPublisherGuid = 0,
    EvtPublisherMetadataResourceFilePath,
    EvtPublisherMetadataParameterFilePath,
    EvtPublisherMetadataMessageFilePath,
    EvtPublisherMetadataHelpLink,
    EvtPublisherMetadataPublisherMessageID,
    // This asks the publisher for an array handle. The ChannelReference ids that follow are then
    // read per element through EvtGetObjectArrayProperty; levels, tasks, opcodes and keywords
    // follow the same pattern.
    EvtPublisherMetadataChannelReferences,
    EvtPublisherMetadataChannelReferencePath,
    EvtPublisherMetadataChannelReferenceIndex,
    EvtPublisherMetadataChannelReferenceID,
    EvtPublisherMetadataChannelReferenceFlags,
    EvtPublisherMetadataChannelReferenceMessageID,
    EvtPublisherMetadataLevels,
    EvtPublisherMetadataLevelName,
    EvtPublisherMetadataLevelValue,
    EvtPublisherMetadataLevelMessageID,
    EvtPublisherMetadataTasks,
    EvtPublisherMetadataTaskName,
    EvtPublisherMetadataTaskEventGuid,
    EvtPublisherMetadataTaskValue,
    EvtPublisherMetadataTaskMessageID,
    EvtPublisherMetadataOpcodes,
    EvtPublisherMetadataOpcodeName,
    EvtPublisherMetadataOpcodeValue,
    // With the numbering above, opcode 10 of task 3 gets message 0x30000000 + 0xA0000 + 3 =
    // 0x300A0003.
    EvtPublisherMetadataOpcodeMessageID,
    EvtPublisherMetadataKeywords,
    EvtPublisherMetadataKeywordName,
    EvtPublisherMetadataKeywordValue,
    EvtPublisherMetadataKeywordMessageID,
    EvtPublisherMetadataPropertyIdEND
} EVT_PUBLISHER_METADATA_PROPERTY_ID;

typedef enum _EVT_EVENT_METADATA_PROPERTY_ID {
    EventMetadataEventID = 0,
    EventMetadataEventVersion,
    EventMetadataEventChannel,
    EventMetadataEventLevel,
    EventMetadataEventOpcode,
    EventMetadataEventTask,
    EventMetadataEventKeyword,
    // Event 100 gets message 0xB0000000 + 0x64 = 0xB0000064, which can be passed on to
    // EvtFormatMessage as MessageId.
    EventMetadataEventMessageID,
    EventMetadataEventTemplate,
    EvtEventMetadataPropertyIdEND
} EVT_EVENT_METADATA_PROPERTY_ID;

// Despite the name these are consecutive selectors, not bits: Event | Level is 1 | 2 = 3, which is
// Task. Pass exactly one.
typedef enum _EVT_FORMAT_MESSAGE_FLAGS {
    EvtFormatMessageEvent = 1,
    EvtFormatMessageLevel,
    EvtFormatMessageTask,
    EvtFormatMessageOpcode,
    EvtFormatMessageKeyword,
    EvtFormatMessageChannel,
    EvtFormatMessageProvider,
    EvtFormatMessageId,
    EvtFormatMessageXml
} EVT_FORMAT_MESSAGE_FLAGS;

// A channel reference imported from the system (such as "System").
#define EvtChannelReferenceImported 0x1

// A publisher handle comes first, since the property, enumeration and message calls take it as
// their starting point.
WINPLAT_BEGIN_C
WINPLAT_API EVT_HANDLE WINAPI EvtOpenPublisherMetadata(EVT_HANDLE Session, LPCWSTR PublisherId,
                                                       LPCWSTR LogFilePath, LCID Locale,
                                                       DWORD Flags);
// On Windows the buffer size here is in bytes, and a buffer too small fails with
// ERROR_INSUFFICIENT_BUFFER and reports the size needed, so callers usually call twice.
// EvtFormatMessage counts characters instead.
WINPLAT_API BOOL WINAPI EvtGetPublisherMetadataProperty(
    EVT_HANDLE PublisherMetadata, EVT_PUBLISHER_METADATA_PROPERTY_ID PropertyId, DWORD Flags,
    DWORD PublisherMetadataPropertyBufferSize, PEVT_VARIANT PublisherMetadataPropertyBuffer,
    PDWORD PublisherMetadataPropertyBufferUsed);
WINPLAT_API BOOL WINAPI EvtGetObjectArraySize(EVT_OBJECT_ARRAY_PROPERTY_HANDLE ObjectArray,
                                              PDWORD ObjectArraySize);
// ArrayIndex runs from 0 to one less than the size from EvtGetObjectArraySize. PropertyId is a
// plain DWORD, so the compiler won't catch an id from the wrong enum.
WINPLAT_API BOOL WINAPI EvtGetObjectArrayProperty(EVT_OBJECT_ARRAY_PROPERTY_HANDLE ObjectArray,
                                                  DWORD PropertyId, DWORD ArrayIndex, DWORD Flags,
                                                  DWORD PropertyValueBufferSize,
                                                  PEVT_VARIANT PropertyValueBuffer,
                                                  PDWORD PropertyValueBufferUsed);
WINPLAT_API EVT_HANDLE WINAPI EvtOpenEventMetadataEnum(EVT_HANDLE PublisherMetadata, DWORD Flags);
// Call repeatedly until it returns null. On Windows, GetLastError then separates the end of the
// list, ERROR_NO_MORE_ITEMS, from a failure, and a returned event handle needs its own EvtClose.
WINPLAT_API EVT_HANDLE WINAPI EvtNextEventMetadata(EVT_HANDLE EventMetadataEnum, DWORD Flags);
WINPLAT_API BOOL WINAPI EvtGetEventMetadataProperty(EVT_HANDLE EventMetadata,
                                                    EVT_EVENT_METADATA_PROPERTY_ID PropertyId,
                                                    DWORD Flags,
                                                    DWORD EventMetadataPropertyBufferSize,
                                                    PEVT_VARIANT EventMetadataPropertyBuffer,
                                                    PDWORD EventMetadataPropertyBufferUsed);
// Only EvtFormatMessageId is served: the message of that id, from the publisher's strings.
WINPLAT_API BOOL WINAPI EvtFormatMessage(EVT_HANDLE PublisherMetadata, EVT_HANDLE Event,
                                         DWORD MessageId, DWORD ValueCount, PEVT_VARIANT Values,
                                         DWORD Flags, DWORD BufferSize, LPWSTR Buffer,
                                         PDWORD BufferUsed);
// Array, enumeration and event handles are closed here as well as the publisher's, not with
// CloseHandle.
WINPLAT_API BOOL WINAPI EvtClose(EVT_HANDLE Object);
WINPLAT_END_C
