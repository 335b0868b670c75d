// IP Helper over the machine's (the test's network namespace's) routes and interfaces.
#pragma once

#include <windows.h>

#include "icmpapi.h"

#define ERROR_OBJECT_ALREADY_EXISTS 5010L
#ifndef ERROR_INSUFFICIENT_BUFFER
#define ERROR_INSUFFICIENT_BUFFER 122L
#endif

#define MIB_IPPROTO_NETMGMT 3

typedef struct _MIB_IPFORWARDROW {
    DWORD dwForwardDest;
    DWORD dwForwardMask;
    DWORD dwForwardPolicy;
    DWORD dwForwardNextHop;
    DWORD dwForwardIfIndex;
    DWORD dwForwardType;
    DWORD dwForwardProto;
    DWORD dwForwardAge;
    DWORD dwForwardNextHopAS;
    DWORD dwForwardMetric1;
    DWORD dwForwardMetric2;
    DWORD dwForwardMetric3;
    DWORD dwForwardMetric4;
    DWORD dwForwardMetric5;
} MIB_IPFORWARDROW, *PMIB_IPFORWARDROW;

typedef struct _MIB_IPFORWARDTABLE {
    DWORD dwNumEntries;
    MIB_IPFORWARDROW table[1];
} MIB_IPFORWARDTABLE, *PMIB_IPFORWARDTABLE;

typedef struct _MIB_IPINTERFACE_ROW {
    USHORT Family;
    ULONG InterfaceIndex;
    ULONG Metric;
    ULONG NlMtu;
    BOOLEAN Connected;
} MIB_IPINTERFACE_ROW, *PMIB_IPINTERFACE_ROW;

#define HEAP_ZERO_MEMORY 0x00000008

// The interface table: one row per interface of the machine (loopback included), in the
// order of the adapter lists; the name is "\DEVICE\TCPIP_" and the adapter's GUID text,
// the description the adapter's in 8-bit text (dwDescrLen counts its terminator).
#define MAX_INTERFACE_NAME_LEN 256
#define MAXLEN_PHYSADDR 8
#define MAXLEN_IFDESCR 256
#define IF_OPER_STATUS_NON_OPERATIONAL 0
#define IF_OPER_STATUS_OPERATIONAL 5

typedef struct _MIB_IFROW {
    WCHAR wszName[MAX_INTERFACE_NAME_LEN];
    DWORD dwIndex;
    DWORD dwType;
    DWORD dwMtu;
    DWORD dwSpeed;
    DWORD dwPhysAddrLen;
    BYTE bPhysAddr[MAXLEN_PHYSADDR];
    DWORD dwAdminStatus;
    DWORD dwOperStatus;
    DWORD dwLastChange;
    DWORD dwInOctets;
    DWORD dwInUcastPkts;
    DWORD dwInNUcastPkts;
    DWORD dwInDiscards;
    DWORD dwInErrors;
    DWORD dwInUnknownProtos;
    DWORD dwOutOctets;
    DWORD dwOutUcastPkts;
    DWORD dwOutNUcastPkts;
    DWORD dwOutDiscards;
    DWORD dwOutErrors;
    DWORD dwOutQLen;
    DWORD dwDescrLen;
    BYTE bDescr[MAXLEN_IFDESCR];
} MIB_IFROW, *PMIB_IFROW;

typedef struct _MIB_IFTABLE {
    DWORD dwNumEntries;
    MIB_IFROW table[1];
} MIB_IFTABLE, *PMIB_IFTABLE;

WINPLAT_BEGIN_C
// ERROR_INSUFFICIENT_BUFFER with the size asked for when the table does not fit.
WINPLAT_API DWORD WINAPI GetIfTable(PMIB_IFTABLE table, PULONG size, BOOL order);
// Rows in the kernel's order; the size asked for when the buffer is short.
WINPLAT_API DWORD WINAPI GetIpForwardTable(PMIB_IPFORWARDTABLE table, PULONG size, BOOL order);
// A host or network route through the row's next hop and interface, as a real route.
WINPLAT_API DWORD WINAPI CreateIpForwardEntry(PMIB_IPFORWARDROW row);
WINPLAT_API DWORD WINAPI DeleteIpForwardEntry(PMIB_IPFORWARDROW row);
WINPLAT_API void WINAPI InitializeIpInterfaceEntry(PMIB_IPINTERFACE_ROW row);
WINPLAT_API DWORD WINAPI GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row);
WINPLAT_API HANDLE WINAPI GetProcessHeap(void);
WINPLAT_API LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
WINPLAT_API BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID memory);
WINPLAT_END_C
