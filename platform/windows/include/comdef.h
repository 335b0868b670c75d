// Compiler COM support: the error object thrown for a failed HRESULT and the smart
// interface pointer that holds one reference.
#pragma once

#include "oleauto.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

// The exception of a failed COM call: the HRESULT and, when the object supplied it, its
// error information (one reference, released with the exception).
class _com_error {
public:
    explicit _com_error(HRESULT hr, IErrorInfo* info = nullptr, bool add_ref = false)
        : m_hr(hr), m_info(info) {
        if (m_info && add_ref)
            m_info->AddRef();
    }
    _com_error(const _com_error& o) : m_hr(o.m_hr), m_info(o.m_info) {
        if (m_info)
            m_info->AddRef();
    }
    _com_error& operator=(const _com_error& o) {
        if (this != &o) {
            if (o.m_info)
                o.m_info->AddRef();
            if (m_info)
                m_info->Release();
            m_hr = o.m_hr;
            m_info = o.m_info;
        }
        return *this;
    }
    virtual ~_com_error() {
        if (m_info)
            m_info->Release();
    }
    HRESULT Error() const { return m_hr; }
    IErrorInfo* ErrorInfo() const {
        if (m_info)
            m_info->AddRef();
        return m_info;
    }
    // The system's text for the HRESULT, or "Unknown error 0x%0lX".
    std::u16string ErrorMessage() const {
        WCHAR buf[512] = {};
        DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(m_hr), 0, buf, 512, nullptr);
        if (n > 0) {
            std::u16string s(buf, n);
            while (!s.empty() && (s.back() == u'\n' || s.back() == u'\r'))
                s.pop_back();
            return s;
        }
        char tmp[40];
        snprintf(tmp, sizeof tmp, "Unknown error 0x%0lX", static_cast<unsigned long>(m_hr));
        return std::u16string(tmp, tmp + strlen(tmp));
    }
    std::u16string Description() const {
        std::u16string out;
        BSTR b = nullptr;
        if (m_info && m_info->GetDescription(&b) >= 0 && b) {
            out.assign(b, SysStringLen(b));
            SysFreeString(b);
        }
        return out;
    }

private:
    HRESULT m_hr;
    IErrorInfo* m_info;
};

[[noreturn]] inline void _com_issue_error(HRESULT hr) {
    throw _com_error(hr);
}

// Raises the failure with the object's error information when it says it has some.
[[noreturn]] inline void _com_issue_errorex(HRESULT hr, IUnknown* object, const IID& riid) {
    IErrorInfo* info = nullptr;
    if (object) {
        ISupportErrorInfo* sei = nullptr;
        if (object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&sei)) >= 0 &&
            sei) {
            if (sei->InterfaceSupportsErrorInfo(riid) == S_OK && GetErrorInfo(0, &info) != S_OK)
                info = nullptr;
            sei->Release();
        }
    }
    throw _com_error(hr, info);
}

// Holds null or one reference of an interface. Assigning another interface queries it:
// E_NOINTERFACE leaves the pointer null, any other failure raises.
template <class I, const IID* Iid>
class _com_ptr_t {
public:
    _com_ptr_t() = default;
    _com_ptr_t(std::nullptr_t) {}
    explicit _com_ptr_t(I* p, bool add_ref = true) : m_p(p) {
        if (m_p && add_ref)
            m_p->AddRef();
    }
    _com_ptr_t(const _com_ptr_t& o) : m_p(o.m_p) {
        if (m_p)
            m_p->AddRef();
    }
    _com_ptr_t(_com_ptr_t&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    ~_com_ptr_t() { reset(); }

    _com_ptr_t& operator=(const _com_ptr_t& o) {
        if (o.m_p)
            o.m_p->AddRef();
        reset();
        m_p = o.m_p;
        return *this;
    }
    _com_ptr_t& operator=(_com_ptr_t&& o) noexcept {
        if (this != &o) {
            reset();
            m_p = std::exchange(o.m_p, nullptr);
        }
        return *this;
    }
    _com_ptr_t& operator=(std::nullptr_t) {
        reset();
        return *this;
    }
    // Queries any interface for this one.
    _com_ptr_t& operator=(IUnknown* other) {
        I* q = nullptr;
        HRESULT hr = other ? other->QueryInterface(*Iid, reinterpret_cast<void**>(&q)) : S_OK;
        reset();
        if (hr < 0) {
            if (hr != E_NOINTERFACE)
                _com_issue_error(hr);
            return *this;
        }
        m_p = q;
        return *this;
    }

    // Creates the class: its IUnknown, then runs it for a local server, then this interface.
    HRESULT CreateInstance(const CLSID& clsid, IUnknown* outer = nullptr,
                           DWORD context = CLSCTX_ALL) {
        reset();
        IUnknown* unk = nullptr;
        HRESULT hr =
            CoCreateInstance(clsid, outer, context, IID_IUnknown, reinterpret_cast<void**>(&unk));
        if (hr < 0)
            return hr;
        if (context & CLSCTX_LOCAL_SERVER) {
            hr = OleRun(unk);
            if (hr < 0) {
                unk->Release();
                return hr;
            }
        }
        I* q = nullptr;
        hr = unk->QueryInterface(*Iid, reinterpret_cast<void**>(&q));
        unk->Release();
        if (hr >= 0)
            m_p = q;
        return hr;
    }

    void Release() {
        if (!m_p)
            _com_issue_error(E_POINTER);
        m_p->Release();
        m_p = nullptr;
    }
    void Attach(I* p) {
        reset();
        m_p = p;
    }
    I* Detach() { return std::exchange(m_p, nullptr); }
    I* GetInterfacePtr() const { return m_p; }
    I** operator&() {
        reset();
        return &m_p;
    }
    I* operator->() const {
        if (!m_p)
            _com_issue_error(E_POINTER);
        return m_p;
    }
    explicit operator bool() const { return m_p != nullptr; }
    bool operator==(std::nullptr_t) const { return m_p == nullptr; }
    bool operator!=(std::nullptr_t) const { return m_p != nullptr; }

private:
    void reset() {
        if (m_p)
            std::exchange(m_p, nullptr)->Release();
    }
    I* m_p = nullptr;
};

#define _COM_SMARTPTR_TYPEDEF(Interface, iid) typedef _com_ptr_t<Interface, &iid> Interface##Ptr
