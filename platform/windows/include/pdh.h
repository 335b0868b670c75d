// Performance counters: "\Network Adapter(<instance>)\Bytes Received/sec" from the
// interfaces' received-byte counters, the rate taken between the last two collections.
#pragma once

#include <windows.h>

// Received-byte rates are sampled through queries that group counters. A caller opens a query,
// adds counters by path, collects, then reads each counter in a chosen format. A rate needs two
// collections, because the first leaves no interval to divide by. Failures are returned directly
// as PDH_STATUS instead of through GetLastError.
typedef LONG PDH_STATUS;
typedef void* PDH_HQUERY;
typedef void* PDH_HCOUNTER;

#define ERROR_SUCCESS_PDH 0
#define PDH_CSTATUS_VALID_DATA 0x00000000L
// The cast makes this negative. Without it, 0x800007D1L is a positive 64-bit long and would never
// equal a returned 32-bit status.
#define PDH_CSTATUS_NO_INSTANCE ((PDH_STATUS)0x800007D1L)
#define PDH_NO_DATA ((PDH_STATUS)0x800007D5L)
#define PDH_CSTATUS_NO_OBJECT ((PDH_STATUS)0xC0000BB8L)
#define PDH_CSTATUS_NO_COUNTER ((PDH_STATUS)0xC0000BB9L)
#define PDH_INVALID_HANDLE ((PDH_STATUS)0xC0000BBCL)
#define PDH_INVALID_ARGUMENT ((PDH_STATUS)0xC0000BBDL)
#define PDH_INVALID_DATA ((PDH_STATUS)0xC0000BC6L)
#define PDH_CSTATUS_BAD_COUNTERNAME ((PDH_STATUS)0xC0000BC0L)
#define PDH_FMT_LONG 0x00000100
#define PDH_FMT_DOUBLE 0x00000200
#define PDH_FMT_LARGE 0x00000400
#define PDH_FMT_NOSCALE 0x00001000

typedef struct _PDH_FMT_COUNTERVALUE {
    DWORD CStatus;
    // The members share one storage area. Read the one matching the requested format, such as
    // doubleValue for PDH_FMT_DOUBLE, and only once CStatus shows valid data.
    union {
        LONG longValue;
        double doubleValue;
        LONGLONG largeValue;
    };
} PDH_FMT_COUNTERVALUE, *PPDH_FMT_COUNTERVALUE;

WINPLAT_BEGIN_C
WINPLAT_API PDH_STATUS WINAPI PdhOpenQueryW(LPCWSTR data_source, DWORD_PTR user_data,
                                            PDH_HQUERY* query);
WINPLAT_API PDH_STATUS WINAPI PdhAddCounterW(PDH_HQUERY query, LPCWSTR path, DWORD_PTR user_data,
                                             PDH_HCOUNTER* counter);
WINPLAT_API PDH_STATUS WINAPI PdhCollectQueryData(PDH_HQUERY query);
WINPLAT_API PDH_STATUS WINAPI PdhGetFormattedCounterValue(PDH_HCOUNTER counter, DWORD format,
                                                          LPDWORD type,
                                                          PPDH_FMT_COUNTERVALUE value);
WINPLAT_API PDH_STATUS WINAPI PdhRemoveCounter(PDH_HCOUNTER counter);
WINPLAT_API PDH_STATUS WINAPI PdhCloseQuery(PDH_HQUERY query);
WINPLAT_END_C

namespace winplat::pdh_test {
// Open queries and counters, so that tests see leaks.
WINPLAT_API long live_queries();
WINPLAT_API long live_counters();
} // namespace winplat::pdh_test
