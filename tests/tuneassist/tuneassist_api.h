// Loads tuneassist the way an application does, after the test chose its object
// namespace, and resolves its exports.
#pragma once

#include "tuneassist/tuneassist.h"

#include <winplat_handle.h>
#include <winplat_test.h>

#include <stdexcept>
#include <string>

// Holds the library's exports as plain function pointers, so that tests call through a table
// filled by name at run time; load_tuneassist fills it on first use and hands later callers the
// same table.
struct tuneassist_api {
    bool (*IsInitialized)();
    bool (*AcquireRevlaneLock)();
    bool (*ReleaseRevlaneLock)();
    bool (*QueryMutexAcquired)();
    bool (*RegisterMutexAcquiredCallback)(MutexAcquiredCallback);
    void (*UnregisterMutexAcquiredCallback)(MutexAcquiredCallback);
    DWORD (*ZemCore_SetAppDir)(LPCWSTR, LPCWSTR);
    DWORD (*ZemCore_SetAppDirEx)(LPCWSTR, LPCWSTR, int, DWORD);
    void (*ZemCore_SetAppDirEx_Cancel)();
};

template <class F>
inline void resolve(HMODULE m, const char* name, F& f) {
    // The address takes the type of the field passed in and nothing compares the two: a field
    // declared with the wrong signature still resolves and goes wrong when it is called.
    f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    if (!f)
        throw std::runtime_error(std::string("missing export ") + name);
}

// Loaded once per process; the library stays loaded until the process ends.
inline const tuneassist_api& load_tuneassist() {
    // The language runs this initialiser once even when several threads arrive together. If it
    // throws, the table counts as not built and the next call tries the load again.
    static tuneassist_api api = [] {
        HMODULE m = LoadLibraryW(winplat::to_utf16(TUNEASSIST_PATH).c_str());
        if (!m)
            throw std::runtime_error("cannot load " TUNEASSIST_PATH);
        tuneassist_api a{};
        resolve(m, "IsInitialized", a.IsInitialized);
        resolve(m, "AcquireRevlaneLock", a.AcquireRevlaneLock);
        resolve(m, "ReleaseRevlaneLock", a.ReleaseRevlaneLock);
        resolve(m, "QueryMutexAcquired", a.QueryMutexAcquired);
        resolve(m, "RegisterMutexAcquiredCallback", a.RegisterMutexAcquiredCallback);
        resolve(m, "UnregisterMutexAcquiredCallback", a.UnregisterMutexAcquiredCallback);
        resolve(m, "ZemCore_SetAppDir", a.ZemCore_SetAppDir);
        resolve(m, "ZemCore_SetAppDirEx", a.ZemCore_SetAppDirEx);
        resolve(m, "ZemCore_SetAppDirEx_Cancel", a.ZemCore_SetAppDirEx_Cancel);
        return a;
    }();
    return api;
}
