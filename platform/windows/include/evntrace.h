// Classic event tracing: provider registration with a control callback, enable level
// and flags, and trace messages. Messages go to an in-memory sink (see winplat_test.h).
#pragma once

#include <windows.h>

typedef ULONG64 TRACEHANDLE, *PTRACEHANDLE;
#define INVALID_PROCESSTRACE_HANDLE ((TRACEHANDLE)INVALID_HANDLE_VALUE)

typedef enum tagWMIDPREQUESTCODE {
    WMI_GET_ALL_DATA = 0,
    WMI_GET_SINGLE_INSTANCE = 1,
    WMI_SET_SINGLE_INSTANCE = 2,
    WMI_SET_SINGLE_ITEM = 3,
    WMI_ENABLE_EVENTS = 4,
    WMI_DISABLE_EVENTS = 5,
    WMI_ENABLE_COLLECTION = 6,
    WMI_DISABLE_COLLECTION = 7,
    WMI_REGINFO = 8,
    WMI_EXECUTE_METHOD = 9
} WMIDPREQUESTCODE;

typedef ULONG(WINAPI* WMIDPREQUEST)(WMIDPREQUESTCODE RequestCode, PVOID RequestContext,
                                    ULONG* BufferSize, PVOID Buffer);

typedef struct _TRACE_GUID_REGISTRATION {
    LPCGUID Guid;
    HANDLE RegHandle;
} TRACE_GUID_REGISTRATION, *PTRACE_GUID_REGISTRATION;

typedef struct _WNODE_HEADER {
    ULONG BufferSize;
    ULONG ProviderId;
    union {
        ULONG64 HistoricalContext;
        struct {
            ULONG Version;
            ULONG Linkage;
        } s;
    } u1;
    union {
        HANDLE KernelHandle;
        LARGE_INTEGER TimeStamp;
    } u2;
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
} WNODE_HEADER, *PWNODE_HEADER;

#define TRACE_MESSAGE_SEQUENCE 1
#define TRACE_MESSAGE_GUID 2
#define TRACE_MESSAGE_COMPONENTID 4
#define TRACE_MESSAGE_TIMESTAMP 8
#define TRACE_MESSAGE_PERFORMANCE_TIMESTAMP 16
#define TRACE_MESSAGE_SYSTEMINFO 32

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

WINPLAT_BEGIN_C
WINPLAT_API ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext,
                                             LPCGUID ControlGuid, ULONG GuidCount,
                                             PTRACE_GUID_REGISTRATION TraceGuidReg,
                                             LPCWSTR MofImagePath, LPCWSTR MofResourceName,
                                             PTRACEHANDLE RegistrationHandle);
WINPLAT_API ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE RegistrationHandle);
WINPLAT_API TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID Buffer);
WINPLAT_API UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE TraceHandle);
WINPLAT_API ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE TraceHandle);
// The variable part is pairs of (PVOID data, SIZE_T length), ended by a null pointer.
WINPLAT_API ULONG WINAPIV TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags,
                                       LPCGUID MessageGuid, USHORT MessageNumber, ...);
WINPLAT_API ULONG WINAPI TraceMessageVa(TRACEHANDLE LoggerHandle, ULONG MessageFlags,
                                        LPCGUID MessageGuid, USHORT MessageNumber,
                                        va_list MessageArgList);
WINPLAT_END_C
