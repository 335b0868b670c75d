// Small system queries: computer and user names, temporary folder, environment, time
// zone, power throttling, runtime-library thread starts and Winsock start-up.
#pragma once

#ifndef WINPLAT_API
#include <windows.h>
#endif

typedef struct _TIME_ZONE_INFORMATION {
    LONG Bias;
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
} TIME_ZONE_INFORMATION, *PTIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;
#define TIME_ZONE_ID_UNKNOWN 0
#define TIME_ZONE_ID_STANDARD 1
#define TIME_ZONE_ID_DAYLIGHT 2
#define TIME_ZONE_ID_INVALID ((DWORD)0xFFFFFFFF)

typedef enum _PROCESS_INFORMATION_CLASS {
    ProcessMemoryPriority = 0,
    ProcessMemoryExhaustionInfo = 1,
    ProcessAppMemoryInfo = 2,
    ProcessInPrivateInfo = 3,
    ProcessPowerThrottling = 4,
} PROCESS_INFORMATION_CLASS;
typedef enum _THREAD_INFORMATION_CLASS {
    ThreadMemoryPriority = 0,
    ThreadAbsoluteCpuPriority = 1,
    ThreadDynamicCodePolicy = 2,
    ThreadPowerThrottling = 3,
} THREAD_INFORMATION_CLASS;

#define PROCESS_POWER_THROTTLING_CURRENT_VERSION 1
#define PROCESS_POWER_THROTTLING_EXECUTION_SPEED 0x1
#define THREAD_POWER_THROTTLING_CURRENT_VERSION 1
#define THREAD_POWER_THROTTLING_EXECUTION_SPEED 0x1
typedef struct _PROCESS_POWER_THROTTLING_STATE {
    ULONG Version;
    ULONG ControlMask;
    ULONG StateMask;
} PROCESS_POWER_THROTTLING_STATE;
typedef struct _THREAD_POWER_THROTTLING_STATE {
    ULONG Version;
    ULONG ControlMask;
    ULONG StateMask;
} THREAD_POWER_THROTTLING_STATE;

#define MAX_COMPUTERNAME_LENGTH 15
#define UNLEN 256

WINPLAT_BEGIN_C
WINPLAT_API BOOL WINAPI GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize);
WINPLAT_API BOOL WINAPI GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize);
WINPLAT_API BOOL WINAPI GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer);
WINPLAT_API DWORD WINAPI GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);
WINPLAT_API DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
WINPLAT_API DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
WINPLAT_API DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
WINPLAT_API DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation);
WINPLAT_API BOOL WINAPI SetProcessInformation(HANDLE hProcess,
                                              PROCESS_INFORMATION_CLASS ProcessInformationClass,
                                              LPVOID ProcessInformation,
                                              DWORD ProcessInformationSize);
WINPLAT_API BOOL WINAPI SetThreadInformation(HANDLE hThread,
                                             THREAD_INFORMATION_CLASS ThreadInformationClass,
                                             LPVOID ThreadInformation, DWORD ThreadInformationSize);
WINPLAT_API uintptr_t _beginthread(void(__cdecl* start_address)(void*), unsigned stack_size,
                                   void* arglist);
WINPLAT_API uintptr_t _beginthreadex(void* security, unsigned stack_size,
                                     unsigned(__stdcall* start_address)(void*), void* arglist,
                                     unsigned initflag, unsigned* thrdaddr);
WINPLAT_END_C

typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
} WSADATA, *LPWSADATA;
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

WINPLAT_BEGIN_C
WINPLAT_API int WINAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
WINPLAT_API int WINAPI WSACleanup(void);
WINPLAT_END_C
