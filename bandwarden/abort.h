// Abort flag handling and the stop checkpoints.
#pragma once

#include <windows.h>

// Caller holds the abort lock. True when this call set the flag.
bool SetAbortTrue();
int IsAbortFalse();
void SignalHandler(int signal_number);
BOOL WINAPI SignalHandlerWin32(DWORD control_type);
void CheckSetAbortFromSCMServiceStopStatus(const char* checkpoint);
DWORD SCM_getServiceStatus(const WCHAR* service_name, bool quiet_when_running);
bool Check_kbhit_gAbort_DoApertureMonitor_cleanup(const char* checkpoint, DWORD* key_stop);
void SetAudioSesstionStateEvent(const char* reason);
void SetAudioSesstionStateEXITEvent();
void SetAudioSesstionStateEventDebugName();

// A key waiting in the console input buffer (never true without a console).
bool KeyWaiting();

struct AbortLockGuard {
    AbortLockGuard();
    ~AbortLockGuard();
};
