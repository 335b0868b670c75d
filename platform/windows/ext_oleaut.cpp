// COM class objects, automation texts and arrays, error information and system messages of
// the stand-in layer, with live counts so that tests see leaks.
#include <windows.h>

#include "ext_test.h"
#include "oleauto.h"
#include "winplat_handle.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Implements the parts of COM and OLE Automation that the other objects rest on. Tests register
// class factories, which CoCreateInstance looks up and runs, and queue failures that it and OleRun
// use up. BSTRs and SAFEARRAYs carry hidden data in front of the pointer handed out, so they must
// be allocated and freed by the functions here. Counters of living strings and arrays rise and
// fall with these calls. s_lock guards the class map, the queues and the record of the last
// creation, and is let go before factory code runs.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IErrorInfo = {
    0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_ISupportErrorInfo = {
    0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace {

// Orders by raw bytes, not by numeric value. That is enough for a map key, and GUID has no padding
// that could differ between equal ids.
struct guid_less {
    bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof a) < 0; }
};

std::mutex s_lock;
// Holds one reference per factory.
std::map<GUID, IClassFactory*, guid_less> s_classes;
std::map<std::string, std::vector<HRESULT>> s_failures;
std::atomic<long> s_bstrs{0};
std::atomic<long> s_arrays{0};
DWORD s_last_context = 0;
IID s_last_iid{};
// Per thread, as in COM: an error set on one thread is not seen on another. It owns one reference.
thread_local IErrorInfo* t_error_info = nullptr;

// Takes the oldest queued result for this function. CoCreateInstance and OleRun ask here; strings
// and arrays use take_injected_failure instead.
bool take_failure(const char* fn, HRESULT* hr) {
    std::lock_guard<std::mutex> g(s_lock);
    auto it = s_failures.find(fn);
    if (it == s_failures.end() || it->second.empty())
        return false;
    *hr = it->second.front();
    it->second.erase(it->second.begin());
    return true;
}

// A SAFEARRAY with its element type kept in front of it, as the system keeps it.
struct array_block {
    VARTYPE vt;
    SAFEARRAY sa;
};

// Valid for arrays from SafeArrayCreate alone, since others have no type in front.
array_block* block_of(SAFEARRAY* a) {
    return reinterpret_cast<array_block*>(reinterpret_cast<char*>(a) - offsetof(array_block, sa));
}

// Zero marks a type not supported here, which SafeArrayCreate refuses.
ULONG element_size(VARTYPE vt) {
    switch (vt) {
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
        return 4;
    case VT_R8:
    case VT_I8:
    case VT_UI8:
        return 8;
    case VT_UI1:
        return 1;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return sizeof(void*);
    default:
        return 0;
    }
}

// Zero as soon as one dimension is empty.
ULONG total_elements(SAFEARRAY* a) {
    ULONG n = 1;
    for (USHORT i = 0; i < a->cDims; ++i)
        n *= a->rgsabound[i].cElements;
    return n;
}

// Offset of the element, the first index varying slowest as the system stores it.
bool element_offset(SAFEARRAY* a, const LONG* idx, size_t* out) {
    size_t off = 0;
    for (USHORT d = 0; d < a->cDims; ++d) {
        // rgsabound holds the dimensions from the last to the first.
        const SAFEARRAYBOUND& b = a->rgsabound[a->cDims - 1 - d];
        LONG rel = idx[d] - b.lLbound;
        // A negative value has to be caught before the cast, which would turn it into a large
        // positive one.
        if (rel < 0 || static_cast<ULONG>(rel) >= b.cElements)
            return false;
        off = off * b.cElements + static_cast<size_t>(rel);
    }
    *out = off * a->cbElements;
    return true;
}

struct message {
    DWORD code;
    const char* text;
};
// Searched from the top, and the first match wins. The texts must stay plain ASCII, as
// FormatMessageW widens them byte by byte.
const message k_messages[] = {
    {0x00000000, "The operation completed successfully.\r\n"},
    {0x80004001, "Not implemented\r\n"},
    {0x80004002, "No such interface supported\r\n"},
    {0x80004003, "Invalid pointer\r\n"},
    {0x80004005, "Unspecified error\r\n"},
    {0x8000FFFF, "Catastrophic failure\r\n"},
    {0x8007000E, "Not enough memory resources are available to complete this operation.\r\n"},
    {0x80070057, "The parameter is incorrect.\r\n"},
    {0x80040154, "Class not registered\r\n"},
    {0x800706BA, "The RPC server is unavailable.\r\n"},
    {0x8000000C, "A concurrent or interleaved operation changed the state of the object, "
                 "invalidating this operation.\r\n"},
    {0x80070005, "Access is denied.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {5, "Access is denied.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {1168, "Element not found.\r\n"},
};

} // namespace

extern "C" {

HRESULT WINAPI CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& riid,
                                LPVOID* ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    HRESULT hr;
    // A queued failure comes before the apartment check, so it also works on a thread without COM.
    // It leaves the recorded context and id as they were.
    if (take_failure("CoCreateInstance", &hr))
        return hr;
    if (winplat::ext_test::com_apartment() < 0)
        return CO_E_NOTINITIALIZED;
    IClassFactory* f = nullptr;
    {
        std::lock_guard<std::mutex> g(s_lock);
        // Recorded before the lookup, so a test sees the request even when the class is not
        // registered.
        s_last_context = context;
        s_last_iid = riid;
        auto it = s_classes.find(clsid);
        if (it != s_classes.end()) {
            f = it->second;
            // Keeps the factory alive if its class is unregistered while CreateInstance runs
            // outside the lock.
            f->AddRef();
        }
    }
    if (!f)
        return REGDB_E_CLASSNOTREG;
    hr = f->CreateInstance(outer, riid, ppv);
    f->Release();
    return hr;
}

HRESULT WINAPI OleRun(IUnknown* object) {
    if (!object)
        return E_INVALIDARG;
    HRESULT hr;
    if (take_failure("OleRun", &hr))
        return hr;
    return S_OK;
}

HRESULT WINAPI SetErrorInfo(ULONG, IErrorInfo* info) {
    // The new reference is taken before the old one is dropped, so setting the same object again
    // does not destroy it. Null clears the slot.
    if (info)
        info->AddRef();
    if (t_error_info)
        t_error_info->Release();
    t_error_info = info;
    return S_OK;
}

// Moves the reference to the caller and empties the slot, so a second call gives null and S_FALSE.
HRESULT WINAPI GetErrorInfo(ULONG, IErrorInfo** info) {
    if (!info)
        return E_INVALIDARG;
    *info = t_error_info;
    t_error_info = nullptr;
    return *info ? S_OK : S_FALSE;
}

// Lays out a four-byte length in bytes, the text and a terminator, and returns a pointer to the
// text. "abc" takes 4 + 8 bytes and stores 6. The text may contain zeros; a null text gives length
// zeroed characters.
BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT length) {
    DWORD e;
    // The name covers direct calls of this function too, and the copies that array elements make.
    if (winplat::take_injected_failure("SysAllocString", &e))
        return nullptr;
    auto* block = static_cast<char*>(malloc(sizeof(uint32_t) + (length + 1) * sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    uint32_t bytes = length * sizeof(OLECHAR);
    memcpy(block, &bytes, sizeof bytes);
    auto* s = reinterpret_cast<OLECHAR*>(block + sizeof(uint32_t));
    if (text)
        memcpy(s, text, length * sizeof(OLECHAR));
    else
        memset(s, 0, length * sizeof(OLECHAR));
    s[length] = 0;
    ++s_bstrs;
    return s;
}

// Stops at the first zero, so text with zeros inside needs SysAllocStringLen. Null gives null and
// is not counted.
BSTR WINAPI SysAllocString(const OLECHAR* text) {
    if (!text)
        return nullptr;
    UINT n = 0;
    while (text[n])
        ++n;
    return SysAllocStringLen(text, n);
}

void WINAPI SysFreeString(BSTR text) {
    if (!text)
        return;
    --s_bstrs;
    // The allocation starts at the length in front of the text, so that address has to be freed.
    free(reinterpret_cast<char*>(text) - sizeof(uint32_t));
}

// Reads the stored length rather than searching for a terminator, so zeros inside the text count.
UINT WINAPI SysStringByteLen(BSTR text) {
    if (!text)
        return 0;
    uint32_t bytes;
    memcpy(&bytes, reinterpret_cast<char*>(text) - sizeof(uint32_t), sizeof bytes);
    return bytes;
}

UINT WINAPI SysStringLen(BSTR text) {
    return SysStringByteLen(text) / sizeof(OLECHAR);
}

SAFEARRAY* WINAPI SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
    ULONG size = element_size(vt);
    if (dims == 0 || !bounds || size == 0)
        return nullptr;
    DWORD e;
    if (winplat::take_injected_failure("SafeArrayCreate", &e))
        return nullptr;
    // SAFEARRAY already contains one bound, so three dimensions need room for two more.
    size_t bytes =
        offsetof(array_block, sa) + sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
    auto* b = static_cast<array_block*>(calloc(1, bytes));
    if (!b)
        return nullptr;
    b->vt = vt;
    SAFEARRAY* a = &b->sa;
    a->cDims = static_cast<USHORT>(dims);
    a->cbElements = size;
    a->fFeatures = FADF_HAVEVARTYPE | (vt == VT_BSTR ? FADF_BSTR : 0) |
                   (vt == VT_UNKNOWN || vt == VT_DISPATCH ? FADF_UNKNOWN : 0);
    // The caller lists the dimensions first to last; they are stored last to first.
    for (UINT i = 0; i < dims; ++i)
        a->rgsabound[dims - 1 - i] = bounds[i];
    // An empty array still gets room for one element, since calloc may return null for zero bytes
    // and that would look like a failure. The zero fill matters as well: unset strings and
    // interfaces are null, which destroying and overwriting rely on.
    a->pvData = calloc(total_elements(a) ? total_elements(a) : 1, size);
    if (!a->pvData) {
        free(b);
        return nullptr;
    }
    ++s_arrays;
    return a;
}

SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG count) {
    SAFEARRAYBOUND b{count, lbound};
    return SafeArrayCreate(vt, 1, &b);
}

// Frees the contents along with the array: strings are freed and interfaces released. While an
// access is open it changes nothing and returns DISP_E_ARRAYISLOCKED.
HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* a) {
    if (!a)
        return S_OK;
    if (a->cLocks > 0)
        return DISP_E_ARRAYISLOCKED;
    ULONG n = total_elements(a);
    if (a->fFeatures & FADF_BSTR)
        for (ULONG i = 0; i < n; ++i)
            SysFreeString(static_cast<BSTR*>(a->pvData)[i]);
    if (a->fFeatures & FADF_UNKNOWN)
        for (ULONG i = 0; i < n; ++i)
            if (auto* u = static_cast<IUnknown**>(a->pvData)[i])
                u->Release();
    free(a->pvData);
    // calloc returned the start of the block, not the SAFEARRAY inside it.
    free(block_of(a));
    --s_arrays;
    return S_OK;
}

UINT WINAPI SafeArrayGetDim(SAFEARRAY* a) {
    return a ? a->cDims : 0;
}

UINT WINAPI SafeArrayGetElemsize(SAFEARRAY* a) {
    return a ? a->cbElements : 0;
}

HRESULT WINAPI SafeArrayGetVartype(SAFEARRAY* a, VARTYPE* vt) {
    if (!a || !vt)
        return E_INVALIDARG;
    *vt = block_of(a)->vt;
    return S_OK;
}

// Dimensions count from 1 in the caller's order. With two of them, dimension 1 is rgsabound[1],
// where SafeArrayCreate put bounds[0].
HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* a, UINT dim, LONG* bound) {
    if (!a || !bound)
        return E_INVALIDARG;
    if (dim < 1 || dim > a->cDims)
        return DISP_E_BADINDEX;
    *bound = a->rgsabound[a->cDims - dim].lLbound;
    return S_OK;
}

HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* a, UINT dim, LONG* bound) {
    if (!a || !bound)
        return E_INVALIDARG;
    if (dim < 1 || dim > a->cDims)
        return DISP_E_BADINDEX;
    // The upper bound is inclusive: 5 elements from 0 give 4. An empty dimension gives one less
    // than its lower bound, so a loop from lower to upper runs zero times.
    const SAFEARRAYBOUND& b = a->rgsabound[a->cDims - dim];
    *bound = b.lLbound + static_cast<LONG>(b.cElements) - 1;
    return S_OK;
}

HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* a, void** data) {
    if (!a || !data)
        return E_INVALIDARG;
    // Needs a matching SafeArrayUnaccessData, or the array can no longer be destroyed.
    ++a->cLocks;
    *data = a->pvData;
    return S_OK;
}

HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* a) {
    if (!a)
        return E_INVALIDARG;
    if (a->cLocks == 0)
        return E_UNEXPECTED;
    --a->cLocks;
    return S_OK;
}

// The caller owns what it gets: a new copy of a string, or an interface with a reference added. An
// unset element comes out as null.
HRESULT WINAPI SafeArrayGetElement(SAFEARRAY* a, LONG* idx, void* value) {
    if (!a || !idx || !value)
        return E_INVALIDARG;
    size_t off;
    if (!element_offset(a, idx, &off))
        return DISP_E_BADINDEX;
    char* src = static_cast<char*>(a->pvData) + off;
    if (a->fFeatures & FADF_BSTR) {
        BSTR s = *reinterpret_cast<BSTR*>(src);
        BSTR copy = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
        if (s && !copy)
            return E_OUTOFMEMORY;
        *static_cast<BSTR*>(value) = copy;
    } else if (a->fFeatures & FADF_UNKNOWN) {
        IUnknown* u = *reinterpret_cast<IUnknown**>(src);
        if (u)
            u->AddRef();
        *static_cast<IUnknown**>(value) = u;
    } else {
        memcpy(value, src, a->cbElements);
    }
    return S_OK;
}

// Strings and interfaces are passed as the pointer itself, other types as a pointer to the value.
// The array keeps its own copy or reference, and null clears a string or interface.
HRESULT WINAPI SafeArrayPutElement(SAFEARRAY* a, LONG* idx, void* value) {
    if (!a || !idx)
        return E_INVALIDARG;
    size_t off;
    if (!element_offset(a, idx, &off))
        return DISP_E_BADINDEX;
    char* dst = static_cast<char*>(a->pvData) + off;
    if (a->fFeatures & FADF_BSTR) {
        BSTR s = static_cast<BSTR>(value);
        BSTR copy = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
        if (s && !copy)
            return E_OUTOFMEMORY;
        // Freed after the copy is made, so an element can be stored onto itself and a failed
        // allocation leaves the old text in place.
        SysFreeString(*reinterpret_cast<BSTR*>(dst));
        *reinterpret_cast<BSTR*>(dst) = copy;
    } else if (a->fFeatures & FADF_UNKNOWN) {
        auto* u = static_cast<IUnknown*>(value);
        if (u)
            u->AddRef();
        // Released after the AddRef above, as old and new may be the same object with one
        // reference left.
        if (auto* old = *reinterpret_cast<IUnknown**>(dst))
            old->Release();
        *reinterpret_cast<IUnknown**>(dst) = u;
    } else {
        memcpy(dst, value, a->cbElements);
    }
    return S_OK;
}

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID, DWORD id, DWORD, LPWSTR buffer, DWORD size,
                            void*) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) ||
        !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Win32 errors wrapped as HRESULTs (0x8007xxxx) read as the error itself.
    DWORD code = id;
    for (const auto& m : k_messages) {
        // 0x80070490 is not listed itself, but its low half 0x490 is 1168, so it reads "Element
        // not found." The test for zero keeps 0x80070000 from reading as success.
        bool match = m.code == code || ((code & 0xFFFF0000u) == 0x80070000u && m.code < 0x10000 &&
                                        m.code == (code & 0xFFFF) && m.code != 0);
        if (!match)
            continue;
        size_t n = strlen(m.text);
        // size counts characters with the terminator, the result leaves it out: the 19 characters
        // of "Access is denied." with its line end need a size of 20 and return 19.
        if (n + 1 > size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        for (size_t i = 0; i < n; ++i)
            buffer[i] = static_cast<WCHAR>(m.text[i]);
        buffer[n] = 0;
        return static_cast<DWORD>(n);
    }
    SetLastError(317); // ERROR_MR_MID_NOT_FOUND
    return 0;
}

} // extern "C"

namespace winplat::com_test {

// Replaces the factory of a class, or removes it when factory is null.
void register_class_object(const CLSID& clsid, IClassFactory* factory) {
    IClassFactory* old = nullptr;
    {
        std::lock_guard<std::mutex> g(s_lock);
        auto it = s_classes.find(clsid);
        if (it != s_classes.end()) {
            old = it->second;
            s_classes.erase(it);
        }
        if (factory) {
            factory->AddRef();
            s_classes[clsid] = factory;
        }
    }
    // Done outside the lock because Release runs the factory's code, and after the new AddRef, so
    // registering the same factory again keeps it alive.
    if (old)
        old->Release();
}

// Also drops queued failures, so none reaches the next test.
void clear_class_objects() {
    std::map<GUID, IClassFactory*, guid_less> old;
    {
        std::lock_guard<std::mutex> g(s_lock);
        old.swap(s_classes);
        s_failures.clear();
    }
    for (auto& [k, f] : old)
        f->Release();
}

// Adds to what is queued already. After a count of 2 for "OleRun", two calls fail and the third
// succeeds, if the queue was empty before.
void fail_next(const char* function, HRESULT hr, int count) {
    std::lock_guard<std::mutex> g(s_lock);
    for (int i = 0; i < count; ++i)
        s_failures[function].push_back(hr);
}

long live_bstrs() {
    return s_bstrs.load();
}
long live_arrays() {
    return s_arrays.load();
}
DWORD last_create_context() {
    std::lock_guard<std::mutex> g(s_lock);
    return s_last_context;
}
IID last_create_iid() {
    std::lock_guard<std::mutex> g(s_lock);
    return s_last_iid;
}

} // namespace winplat::com_test
