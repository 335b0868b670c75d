// Public interface of tuneassist: a machine-wide tuning lock with change callbacks,
// and a helper that stores a directory under the tuning device's hardware key.
#pragma once

#include <windows.h>

#if defined(_WIN32)
#define TUNEASSIST_API __declspec(dllexport)
#else
#define TUNEASSIST_API __attribute__((visibility("default")))
#endif

// Called on a thread of its own after some process took the lock: true when this
// process took it, false when another one did.
typedef void (*MutexAcquiredCallback)(bool acquiredByThisProcess);

extern "C" {
TUNEASSIST_API bool IsInitialized();
TUNEASSIST_API bool AcquireRevlaneLock();
TUNEASSIST_API bool ReleaseRevlaneLock();
TUNEASSIST_API bool QueryMutexAcquired();
TUNEASSIST_API bool RegisterMutexAcquiredCallback(MutexAcquiredCallback callback);
TUNEASSIST_API void UnregisterMutexAcquiredCallback(MutexAcquiredCallback callback);

TUNEASSIST_API DWORD ZemCore_SetAppDir(LPCWSTR valueName, LPCWSTR directory);
TUNEASSIST_API DWORD ZemCore_SetAppDirEx(LPCWSTR valueName, LPCWSTR directory, int retryCount,
                                         DWORD delayMs);
TUNEASSIST_API void ZemCore_SetAppDirEx_Cancel();
}
