// Shared between the layer's extension modules.
#pragma once

#include <windows.h>

#include "oleauto.h"

#include <atomic>
#include <string>

namespace winplat::ext {

// The file descriptor behind a pipe or file handle of the extensions, -1 for others.
int handle_fd(HANDLE h);
// uid, gid and user name behind a user token; false for another handle.
bool token_identity(HANDLE h, uint32_t* uid, uint32_t* gid, std::u16string* user);
// A process handle for a child just created.
HANDLE make_child_process_handle(int pid);
// "\\.\Name" of a kernel device's symbolic link, and opening it.
bool device_link_of(LPCWSTR path, std::u16string* link);
HANDLE open_device(const std::u16string& link, DWORD access);

// The one class object of a COM class of the layer: it lives as long as the process and
// makes a new T (which starts with one reference) for each CreateInstance.
template <class T>
class static_factory : public IClassFactory {
public:
    HRESULT WINAPI QueryInterface(const IID& riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG WINAPI AddRef() override { return 2; }
    ULONG WINAPI Release() override { return 1; }
    HRESULT WINAPI CreateInstance(IUnknown* outer, const IID& riid, void** ppv) override {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* object = new T;
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT WINAPI LockServer(BOOL) override { return S_OK; }
};

// The reference count of the layer's COM objects. Live counts the objects of one kind
// (one module's) still alive, which tests read to see that nothing leaks.
template <class I, std::atomic<long>& Live>
class counted : public I {
public:
    counted() { ++Live; }
    virtual ~counted() { --Live; }
    ULONG WINAPI AddRef() override { return ++m_refs; }
    ULONG WINAPI Release() override {
        ULONG n = --m_refs;
        if (n == 0)
            delete this;
        return n;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

} // namespace winplat::ext
