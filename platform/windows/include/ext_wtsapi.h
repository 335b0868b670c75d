// Terminal-services sessions: session list, user tokens and session notifications.
#pragma once

#ifndef WINPLAT_API
#include <windows.h>
#endif

// Declares the session calls: list the sessions, get a logged-on user's token, and have a window
// told of session changes. Changes arrive as WM_WTSSESSION_CHANGE, with a code below in wParam and
// the session id in lParam.
#define WTS_CURRENT_SERVER_HANDLE ((HANDLE)NULL)
#define NOTIFY_FOR_THIS_SESSION 0
#define NOTIFY_FOR_ALL_SESSIONS 1
#define WTS_CONSOLE_CONNECT 0x1
#define WTS_CONSOLE_DISCONNECT 0x2
#define WTS_SESSION_LOGON 0x5
#define WTS_SESSION_LOGOFF 0x6
#define WTS_SESSION_LOCK 0x7
#define WTS_SESSION_UNLOCK 0x8

// WTSActive is 0, so a zeroed record reads as an active session.
typedef enum _WTS_CONNECTSTATE_CLASS {
    WTSActive,
    WTSConnected,
    WTSConnectQuery,
    WTSShadow,
    WTSDisconnected,
    WTSIdle,
    WTSListen,
    WTSReset,
    WTSDown,
    WTSInit
} WTS_CONNECTSTATE_CLASS;

typedef struct _WTS_SESSION_INFOW {
    DWORD SessionId;
    LPWSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOW, *PWTS_SESSION_INFOW;

typedef struct _WTS_SESSION_INFOA {
    DWORD SessionId;
    LPSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOA, *PWTS_SESSION_INFOA;

WINPLAT_BEGIN_C
WINPLAT_API BOOL WINAPI WTSRegisterSessionNotification(HWND hWnd, DWORD dwFlags);
WINPLAT_API BOOL WINAPI WTSUnRegisterSessionNotification(HWND hWnd);
// The list is allocated for the caller, who releases it with WTSFreeMemory; Win32 expects Reserved
// 0 and Version 1.
WINPLAT_API BOOL WINAPI WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                                              PWTS_SESSION_INFOW* ppSessionInfo, DWORD* pCount);
WINPLAT_API BOOL WINAPI WTSEnumerateSessionsA(HANDLE hServer, DWORD Reserved, DWORD Version,
                                              PWTS_SESSION_INFOA* ppSessionInfo, DWORD* pCount);
WINPLAT_API void WINAPI WTSFreeMemory(PVOID pMemory);
// The caller owns the token and closes it with CloseHandle.
WINPLAT_API BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken);
// Win32 returns 0xFFFFFFFF when no session is attached to the console, so check before using the
// id.
WINPLAT_API DWORD WINAPI WTSGetActiveConsoleSessionId(void);
WINPLAT_API BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);
WINPLAT_END_C
