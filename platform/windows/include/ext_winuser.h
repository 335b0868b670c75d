// Windows and messages: hidden windows, per-thread message queues, sent and posted
// messages, and the power notifications that reach windows.
#pragma once

#ifndef WINPLAT_API
#include <windows.h>
#endif

// Declares the window and message calls a program needs to receive system notifications without
// showing anything. A class registered with a WNDPROC gives its windows their handler; the thread
// that creates a window then loops over GetMessageW and DispatchMessageW to run it. Posted
// messages wait in a thread's queue, while a sent message returns the handler's result to the
// sender. Power notifications reach the same handler as WM_POWERBROADCAST.
typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef HANDLE HICON;
typedef HANDLE HCURSOR;
typedef HANDLE HBRUSH;
typedef HANDLE HMENU;
typedef PVOID HPOWERNOTIFY;
typedef DWORD COLORREF;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *PMSG, *LPMSG;

typedef struct tagWNDCLASSEXW {
    // Set to sizeof(WNDCLASSEXW) before registering; Win32 uses it to recognise the structure.
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
} WNDCLASSEXW;

// Variable-length record: Data is the first of DataLength bytes. Data starts at offset 20, yet
// sizeof is 24 because of padding, so an 8-byte value needs 28 bytes in all.
typedef struct {
    GUID PowerSetting;
    DWORD DataLength;
    UCHAR Data[1];
} POWERBROADCAST_SETTING, *PPOWERBROADCAST_SETTING;

#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_TIMECHANGE 0x001E
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_POWERBROADCAST 0x0218
#define WM_WTSSESSION_CHANGE 0x02B1
// Private messages of a window class start here, for example WM_USER + 1 = 0x0401, clear of the
// system's own numbers.
#define WM_USER 0x0400

#define PBT_APMQUERYSUSPEND 0x0000
#define PBT_APMSUSPEND 0x0004
#define PBT_APMRESUMECRITICAL 0x0006
#define PBT_APMRESUMESUSPEND 0x0007
#define PBT_APMRESUMESTANDBY 0x0008
#define PBT_APMPOWERSTATUSCHANGE 0x000A
#define PBT_APMRESUMEAUTOMATIC 0x0012
// With this event lParam points to a POWERBROADCAST_SETTING. The pointer can be null or the
// setting empty, so check both before reading Data.
#define PBT_POWERSETTINGCHANGE 0x8013

#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001

#define WS_POPUP 0x80000000L
#define WS_OVERLAPPEDWINDOW 0x00CF0000L
#define CW_USEDEFAULT ((int)0x80000000)
#define SW_HIDE 0
#define SW_SHOW 5
// A small integer carried in a pointer, not text, so it must not be read as a string. IDC_ARROW
// has the same value; only the loading function tells them apart.
#define IDI_APPLICATION ((LPCWSTR)(ULONG_PTR)32512)
#define IDC_ARROW ((LPCWSTR)(ULONG_PTR)32512)
// Given as the parent, this creates a message-only window, which is never visible.
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)

// {6FE69556-704A-47A0-8F24-C28D936FDA47}
static const GUID GUID_CONSOLE_DISPLAY_STATE = {
    0x6FE69556, 0x704A, 0x47A0, {0x8F, 0x24, 0xC2, 0x8D, 0x93, 0x6F, 0xDA, 0x47}};

WINPLAT_BEGIN_C
WINPLAT_API ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* wc);
WINPLAT_API BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
WINPLAT_API HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName,
                                        DWORD dwStyle, int X, int Y, int nWidth, int nHeight,
                                        HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                                        LPVOID lpParam);
WINPLAT_API BOOL WINAPI DestroyWindow(HWND hWnd);
WINPLAT_API BOOL WINAPI IsWindow(HWND hWnd);
WINPLAT_API BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow);
WINPLAT_API BOOL WINAPI UpdateWindow(HWND hWnd);
WINPLAT_API LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// BOOL in name only: Win32 returns 0 for WM_QUIT and -1 on error, so loops should test for > 0.
WINPLAT_API BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
WINPLAT_API BOOL WINAPI TranslateMessage(const MSG* lpMsg);
WINPLAT_API LRESULT WINAPI DispatchMessageW(const MSG* lpMsg);
WINPLAT_API BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Such a message has a null hwnd, so DispatchMessageW finds no window procedure for it; the loop
// must handle it itself.
WINPLAT_API BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
WINPLAT_API LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
WINPLAT_API void WINAPI PostQuitMessage(int nExitCode);
WINPLAT_API HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
WINPLAT_API HCURSOR WINAPI LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName);
WINPLAT_API HBRUSH WINAPI CreateSolidBrush(COLORREF color);
// hRecipient is a plain HANDLE because Flags decides whether it is a window or a service handle.
// Release the result with the matching unregister call; both kinds share one type, so a mix-up
// compiles.
WINPLAT_API HPOWERNOTIFY WINAPI RegisterPowerSettingNotification(HANDLE hRecipient,
                                                                 LPCGUID PowerSettingGuid,
                                                                 DWORD Flags);
WINPLAT_API BOOL WINAPI UnregisterPowerSettingNotification(HPOWERNOTIFY Handle);
WINPLAT_API HPOWERNOTIFY WINAPI RegisterSuspendResumeNotification(HANDLE hRecipient, DWORD Flags);
WINPLAT_API BOOL WINAPI UnregisterSuspendResumeNotification(HPOWERNOTIFY Handle);
WINPLAT_END_C
