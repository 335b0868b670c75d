// COM objects and automation: IUnknown, IDispatch, class objects, BSTR, SAFEARRAY and the
// per-thread error information.
#pragma once

#include <windows.h>

#include "ext_com.h"

#ifndef E_NOTIMPL
// Guarded because another header may already define it. The cast matters: with a 64-bit long,
// 0x80004001L is positive, and only the conversion to a 32-bit HRESULT makes it negative, which is
// how failures are recognized.
#define E_NOTIMPL ((HRESULT)0x80004001L)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG ((HRESULT)0x80070057L)
#endif
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define DISP_E_BADINDEX ((HRESULT)0x8002000BL)
#define DISP_E_ARRAYISLOCKED ((HRESULT)0x8002000DL)

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
// Union of the four contexts above: 0x1 | 0x2 | 0x4 | 0x10 = 0x17.
#define CLSCTX_ALL 0x17

typedef OLECHAR* LPOLESTR;
typedef unsigned short VARTYPE;
typedef LONG DISPID;
typedef LONG SCODE;
// A 16-bit boolean whose true value is -1, not TRUE (1). Test it against zero; a comparison with
// TRUE fails for a true value.
typedef short VARIANT_BOOL;
// The fixed unsigned short base gives the enumerators the same width as VARTYPE, so they convert
// to it without loss.
enum VARENUM : unsigned short {
    VT_EMPTY = 0,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23
};

#define FADF_BSTR 0x100
#define FADF_UNKNOWN 0x200
#define FADF_HAVEVARTYPE 0x80

typedef struct tagSAFEARRAYBOUND {
    ULONG cElements;
    // The upper bound is inclusive: lLbound + cElements - 1. Three elements from bound 1 end at 3;
    // an empty dimension from 0 ends at -1.
    LONG lLbound;
} SAFEARRAYBOUND, *LPSAFEARRAYBOUND;

typedef struct tagSAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    // Counts outstanding accesses. The array must not be destroyed or resized while this is above
    // zero.
    ULONG cLocks;
    PVOID pvData;
    // Declared with one entry, but an array has cDims of them stored in sequence, so
    // sizeof(SAFEARRAY) covers one dimension only. Copying the struct by value loses the rest.
    SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY, *LPSAFEARRAY;

WINPLAT_API extern const IID IID_IUnknown;
WINPLAT_API extern const IID IID_IDispatch;
WINPLAT_API extern const IID IID_IClassFactory;
WINPLAT_API extern const IID IID_IErrorInfo;
WINPLAT_API extern const IID IID_ISupportErrorInfo;
WINPLAT_API extern const IID IID_NULL;

#ifndef IsEqualIID
// Expands to the GUID operator== from windows.h, so it takes objects rather than pointers and
// works in C++ only.
#define IsEqualIID(a, b) ((a) == (b))
#endif

struct IUnknown {
    // On success the pointer written to ppv already carries a reference that the caller must
    // Release. Every other COM interface here inherits these three slots first, so their order
    // cannot change.
    virtual HRESULT WINAPI QueryInterface(const IID& riid, void** ppv) = 0;
    virtual ULONG WINAPI AddRef() = 0;
    // The returned count is for diagnostics. After the call the pointer must be treated as gone,
    // since this may have been the last reference.
    virtual ULONG WINAPI Release() = 0;

protected:
    ~IUnknown() = default;
};

// Forward declarations are enough because IDispatch mentions these types only as pointers. Code
// that creates a DISPPARAMS or VARIANT needs their full definitions.
struct ITypeInfo;
struct DISPPARAMS;
struct VARIANT;
struct EXCEPINFO;

struct IDispatch : IUnknown {
    virtual HRESULT WINAPI GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT WINAPI GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT WINAPI GetIDsOfNames(const IID& riid, LPOLESTR* names, UINT count, LCID lcid,
                                         DISPID* ids) = 0;
    virtual HRESULT WINAPI Invoke(DISPID id, const IID& riid, LCID lcid, WORD flags,
                                  DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                                  UINT* arg_err) = 0;

protected:
    ~IDispatch() = default;
};

struct IClassFactory : IUnknown {
    // A non-null outer asks for aggregation; a class that does not support it answers
    // CLASS_E_NOAGGREGATION.
    virtual HRESULT WINAPI CreateInstance(IUnknown* outer, const IID& riid, void** ppv) = 0;
    virtual HRESULT WINAPI LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

struct IErrorInfo : IUnknown {
    virtual HRESULT WINAPI GetGUID(GUID* guid) = 0;
    virtual HRESULT WINAPI GetSource(BSTR* source) = 0;
    virtual HRESULT WINAPI GetDescription(BSTR* description) = 0;
    virtual HRESULT WINAPI GetHelpFile(BSTR* file) = 0;
    virtual HRESULT WINAPI GetHelpContext(DWORD* context) = 0;

protected:
    ~IErrorInfo() = default;
};

struct ISupportErrorInfo : IUnknown {
    virtual HRESULT WINAPI InterfaceSupportsErrorInfo(const IID& riid) = 0;

protected:
    ~ISupportErrorInfo() = default;
};

WINPLAT_BEGIN_C
WINPLAT_API HRESULT WINAPI CoCreateInstance(const CLSID& rclsid, IUnknown* outer, DWORD context,
                                            const IID& riid, LPVOID* ppv);
WINPLAT_API HRESULT WINAPI OleRun(IUnknown* object);
WINPLAT_API HRESULT WINAPI SetErrorInfo(ULONG reserved, IErrorInfo* info);
// Fetching transfers the thread's error object to the caller and clears it, so a second call finds
// nothing. Read it right after the failing call, before another COM call replaces it.
WINPLAT_API HRESULT WINAPI GetErrorInfo(ULONG reserved, IErrorInfo** info);

WINPLAT_API BSTR WINAPI SysAllocString(const OLECHAR* text);
// Takes an explicit length, so the text may contain embedded nulls. A BSTR carries its length in
// front of the characters, which is why it must be freed with SysFreeString and not with a general
// allocator.
WINPLAT_API BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT length);
WINPLAT_API void WINAPI SysFreeString(BSTR text);
WINPLAT_API UINT WINAPI SysStringLen(BSTR text);
// Bytes rather than characters: a three-character BSTR gives 6 here and 3 from SysStringLen.
WINPLAT_API UINT WINAPI SysStringByteLen(BSTR text);

WINPLAT_API SAFEARRAY* WINAPI SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
WINPLAT_API SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG count);
WINPLAT_API HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* array);
WINPLAT_API UINT WINAPI SafeArrayGetDim(SAFEARRAY* array);
WINPLAT_API UINT WINAPI SafeArrayGetElemsize(SAFEARRAY* array);
WINPLAT_API HRESULT WINAPI SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
// Dimensions are numbered from 1, unlike the zero-based rgsabound entries.
WINPLAT_API HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
WINPLAT_API HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
// Locks the array and exposes its storage. Pair each success with SafeArrayUnaccessData; until
// then SafeArrayDestroy answers DISP_E_ARRAYISLOCKED.
WINPLAT_API HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* array, void** data);
WINPLAT_API HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* array);
// Element copies: a BSTR element is copied out as a new BSTR, an interface gets a reference.
WINPLAT_API HRESULT WINAPI SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value);
WINPLAT_API HRESULT WINAPI SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value);

// With this flag FormatMessageW allocates the text itself, and the buffer argument is really the
// address of an LPWSTR cast to LPWSTR. Release the result with LocalFree.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
// The system's text of an error or HRESULT; 0 (ERROR_MR_MID_NOT_FOUND) for an unknown one.
WINPLAT_API DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id,
                                        DWORD language_id, LPWSTR buffer, DWORD size,
                                        void* arguments);
WINPLAT_END_C

namespace winplat::com_test {
// A class object that CoCreateInstance finds for the CLSID (a reference is taken); null
// removes it.
WINPLAT_API void register_class_object(const CLSID& clsid, IClassFactory* factory);
// Also drops the network list manager's class object, so its set_networks has to run again
// afterwards.
WINPLAT_API void clear_class_objects();
// The next calls of the function ("CoCreateInstance", "OleRun") answer this HRESULT.
WINPLAT_API void fail_next(const char* function, HRESULT hr, int count = 1);
// Live automation objects: BSTRs and arrays not yet freed.
WINPLAT_API long live_bstrs();
WINPLAT_API long live_arrays();
// The class context and interface of the last CoCreateInstance.
WINPLAT_API DWORD last_create_context();
WINPLAT_API IID last_create_iid();
} // namespace winplat::com_test
