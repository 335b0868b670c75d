// Win32 surface of the stand-in platform layer: the subset of the user-mode API that
// the Windows components call, with the platform's names, types, constants and
// semantics. Wide text is UTF-16 (WCHAR is 16 bits) so byte formats match Windows.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "winerror.h"

#ifdef __cplusplus
// C linkage keeps exported names unmangled, so C and C++ callers, and lookups by name, reach the
// same symbol. Functions declared this way cannot be overloaded.
#define WINPLAT_EXTERN_C extern "C"
#define WINPLAT_BEGIN_C extern "C" {
#define WINPLAT_END_C }
#else
#define WINPLAT_EXTERN_C
#define WINPLAT_BEGIN_C
#define WINPLAT_END_C
#endif

// Keeps the symbol exported even when the library is built with hidden visibility by default.
#define WINPLAT_API __attribute__((visibility("default")))

#define WINAPI
#define APIENTRY
#define CALLBACK
#define WINAPIV
#define NTAPI
#define __stdcall
#define __cdecl
#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define VOID void
// Evaluates its argument and discards the value, which silences unused-parameter warnings.
#define UNREFERENCED_PARAMETER(p) ((void)(p))

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// ---------------------------------------------------------------------------
// Basic types (LLP64 widths: LONG and DWORD are 32 bits)
typedef unsigned char BYTE, UCHAR, BOOLEAN, *PBYTE, *LPBYTE, *PUCHAR, *PBOOLEAN;
// Narrow text is plain char, so bytes above 0x7F may be negative. Cast to BYTE before using one as
// an index or widening it.
typedef char CHAR, *PCHAR, *LPSTR, *PSTR;
typedef const char *LPCSTR, *PCSTR;
typedef unsigned short WORD, USHORT, *PWORD, *LPWORD, *PUSHORT;
typedef short SHORT;
// Built on uint32_t because unsigned long is 64 bits on LP64 systems. Using long here would change
// structure layouts, registry data sizes and wraparound.
typedef uint32_t DWORD, ULONG, *PDWORD, *LPDWORD, *PULONG;
// Signed and exactly 32 bits, so a status code with the top bit set becomes negative when stored
// here.
typedef int32_t LONG, *PLONG, *LPLONG;
typedef int INT, *PINT, *LPINT;
typedef unsigned int UINT, *PUINT;
// Any nonzero value means true, so test against FALSE or zero, never for equality with TRUE. It is
// an int, four times the size of BOOLEAN; the two are not interchangeable through pointers.
typedef int BOOL, *PBOOL, *LPBOOL;
typedef float FLOAT;
typedef int64_t LONGLONG, LONG64, INT64;
typedef uint64_t ULONGLONG, DWORD64, ULONG64, UINT64, DWORDLONG, *PULONGLONG, *PDWORD64;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
// Pointer-sized, so a pointer survives a round trip through these. A DWORD would cut off the upper
// half of a 64-bit address.
typedef uintptr_t ULONG_PTR, DWORD_PTR, UINT_PTR, SIZE_T, *PULONG_PTR, *PDWORD_PTR, *PSIZE_T;
typedef intptr_t LONG_PTR, INT_PTR, SSIZE_T;
// A plain void pointer: any object pointer converts to HANDLE without a cast, so the compiler does
// not catch a wrong kind of handle.
typedef void *PVOID, *LPVOID, *HANDLE, **PHANDLE, **LPHANDLE;
typedef const void* LPCVOID;
typedef LONG NTSTATUS;
// The registry functions return their error code directly in this type; GetLastError is not the
// place to look after them.
typedef LONG LSTATUS;
typedef DWORD ACCESS_MASK, *PACCESS_MASK;
typedef DWORD LCID;
typedef WORD LANGID;
typedef ULONG_PTR WPARAM;
typedef LONG_PTR LPARAM, LRESULT;
typedef WORD ATOM;

#ifdef __cplusplus
// In C++ this is a distinct type that matches u"" literals. L"" literals do not fit where wchar_t
// is 32 bits, as on Linux.
typedef char16_t WCHAR;
#else
// C has no built-in char16_t, so the same 16-bit width comes from uint16_t. Binary layouts agree
// between the two languages.
typedef uint16_t WCHAR;
#endif
typedef WCHAR *PWCHAR, *LPWSTR, *PWSTR, *LPWCH, *PWCH;
typedef const WCHAR *LPCWSTR, *PCWSTR, *LPCWCH, *PCWCH;
typedef WCHAR OLECHAR;
// Only an alias of a wide pointer, so the compiler accepts any LPWSTR as a BSTR. A pointer that
// did not come from the Sys allocation functions has no length prefix and must not reach
// SysStringLen or SysFreeString.
typedef OLECHAR* BSTR;

#ifdef UNICODE
typedef WCHAR TCHAR;
typedef LPWSTR LPTSTR;
typedef LPCWSTR LPCTSTR;
#endif

// Never completed: the tag exists only to make HKEY a pointer type of its own. Passing an HWND or
// HINSTANCE where an HKEY is expected then fails to compile.
struct HKEY__;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
struct HINSTANCE__;
typedef struct HINSTANCE__* HINSTANCE;
// The same type as HINSTANCE, so the two can be used interchangeably.
typedef HINSTANCE HMODULE;
struct HWND__;
typedef struct HWND__* HWND;
typedef HANDLE HLOCAL;
typedef HANDLE HGLOBAL;
// Generic function pointer. Cast it to the function's real signature before calling; calling
// through this type with other parameters is undefined.
typedef intptr_t(WINAPI* FARPROC)(void);

// The first argument is the low byte: MAKEWORD(0x34, 0x12) is 0x1234. Each argument is cut to 8
// bits first.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | ((WORD)((BYTE)(b))) << 8))
// The first argument is the low half: MAKELONG(0x5678, 0x1234) is 0x12345678. The high half is
// widened to DWORD before shifting so that its top bit does not shift into a signed int.
#define MAKELONG(a, b) ((LONG)(((WORD)(a)) | ((DWORD)((WORD)(b))) << 16))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l)&0xffff))
// Takes bits 16 to 31: HIWORD(0x12345678) is 0x1234. Anything above bit 31 of a pointer-sized
// argument is dropped by the WORD cast.
#define HIWORD(l) ((WORD)((DWORD_PTR)(l) >> 16))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w)&0xff))
#define HIBYTE(w) ((BYTE)((DWORD_PTR)(w) >> 8))

#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
// All bits set at pointer width, and so different from NULL. The event, mutex, semaphore and
// thread creators below report failure with NULL, so comparing their result with this value misses
// the error.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// The halves overlay QuadPart in little-endian order: 0x100000002 reads as LowPart 2 and HighPart
// 1. Only HighPart is signed, so it carries the sign of the whole value.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// Unsigned counterpart, suited to joining the two halves of a FILETIME for arithmetic.
typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Counts 100-nanosecond ticks since 1 January 1601 UTC, so one second is 10,000,000 ticks. The
// struct needs only 4-byte alignment: copy both halves into a ULARGE_INTEGER instead of casting
// its address to a 64-bit pointer.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    // Runs from 0 for Sunday, while months and days start at 1. SystemTimeToFileTime ignores this
    // field, so it need not be filled in for that conversion.
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

#ifndef GUID_DEFINED
#define GUID_DEFINED
// Fixed-width fields give 4 + 2 + 2 + 8 = 16 bytes with no padding. Data1 to Data3 are stored in
// native byte order and Data4 as plain bytes, so the raw bytes do not read in the order of the
// printed form on little-endian machines.
typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
#endif
typedef GUID *LPGUID, *PGUID;
typedef const GUID* LPCGUID;
// Both are aliases of GUID, so swapping a class id and an interface id in a call compiles without
// complaint.
typedef GUID IID, CLSID;
#ifdef __cplusplus
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
// Compares by value, with the integer fields first so that most mismatches end before the byte
// compare. Identifiers defined in different modules therefore match even though their addresses
// differ.
inline bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) {
    return !(a == b);
}
#define IsEqualGUID(a, b) ((a) == (b))
#else
// C has no references, so C callers pass the address of the GUID where C++ callers pass the object
// itself.
typedef const GUID* REFGUID;
#endif
// Defines a static object, so each source file that uses it gets its own copy and no link conflict
// arises. Compare such identifiers by value, never by address.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                               \
    static const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// Same halves as LARGE_INTEGER, but without a 64-bit member. Both parts must be compared to tell
// two values apart.
typedef struct _LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;

// ---------------------------------------------------------------------------
// Errors
WINPLAT_BEGIN_C
WINPLAT_API DWORD WINAPI GetLastError(void);
// The value belongs to the calling thread. Cleanup calls made after a failure may overwrite it, so
// save it first and restore it here if the caller still needs it.
WINPLAT_API void WINAPI SetLastError(DWORD dwErrCode);
WINPLAT_END_C

// ---------------------------------------------------------------------------
// Access rights
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define SPECIFIC_RIGHTS_ALL 0x0000FFFFL
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#define MAXIMUM_ALLOWED 0x02000000L

#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define MUTANT_QUERY_STATE 0x0001
#define MUTEX_MODIFY_STATE MUTANT_QUERY_STATE
#define MUTEX_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | MUTANT_QUERY_STATE)
#define SEMAPHORE_MODIFY_STATE 0x0002
#define SEMAPHORE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#define FILE_MAP_ALL_ACCESS 0xF001F

// ---------------------------------------------------------------------------
// Security attributes and descriptors (enough to build and check DACLs)
typedef struct _SECURITY_ATTRIBUTES {
    // The caller sets this to sizeof(SECURITY_ATTRIBUTES) before use.
    DWORD nLength;
    // Null asks for default security; it is not the same as a descriptor whose DACL is null. The
    // descriptor must stay valid during the creating call.
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef PVOID PSID;
typedef PVOID PSECURITY_DESCRIPTOR;

typedef struct _SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

#define SID_MAX_SUB_AUTHORITIES 15
typedef struct _SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    // Reserves the maximum, so sizeof(SID) is 8 + 15 * 4 = 68, equal to SECURITY_MAX_SID_SIZE.
    // Only SubAuthorityCount entries are in use: a SID with two of them is 16 bytes long. Copy
    // GetLengthSid bytes, since a SID held in a smaller allocation does not extend to the full
    // struct.
    DWORD SubAuthority[SID_MAX_SUB_AUTHORITIES];
} SID;
#define SECURITY_MAX_SID_SIZE 68

// The outer braces initialize the struct and the inner ones its Value array, so this works as an
// initializer but not as an assigned expression.
#define SECURITY_NULL_SID_AUTHORITY                                                                \
    {                                                                                              \
        { 0, 0, 0, 0, 0, 0 }                                                                       \
    }
#define SECURITY_WORLD_SID_AUTHORITY                                                               \
    {                                                                                              \
        { 0, 0, 0, 0, 0, 1 }                                                                       \
    }
#define SECURITY_NT_AUTHORITY                                                                      \
    {                                                                                              \
        { 0, 0, 0, 0, 0, 5 }                                                                       \
    }
#define SECURITY_WORLD_RID 0x00000000L
// Directly under the NT authority this forms S-1-5-18: 0x12 is 18, the single sub-authority.
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012L
// First of two sub-authorities for the built-in groups. With DOMAIN_ALIAS_RID_ADMINS it forms
// S-1-5-32-544, since 0x20 is 32 and 0x220 is 544, and so needs a sub-authority count of 2.
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020L
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220L
#define DOMAIN_ALIAS_RID_USERS 0x00000221L

// Header of a variable-length block: the entries follow it in the same buffer, and AclSize counts
// the whole buffer, free space included. Copying just this struct loses the entries.
typedef struct _ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
} ACL, *PACL;
#define ACL_REVISION 2

typedef struct _ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
} ACE_HEADER, *PACE_HEADER;
#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1

typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    // First DWORD of the SID, which is stored in place and runs past the struct. An entry
    // therefore takes sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid. For a 12-byte SID
    // that is 12 - 4 + 12 = 20, and an ACL holding this one entry needs 8 + 20 = 28 bytes.
    DWORD SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;

typedef WORD SECURITY_DESCRIPTOR_CONTROL;
typedef struct _SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    // Owner, group and both lists are held as pointers, not copies, so whatever they refer to must
    // outlive the descriptor.
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
} SECURITY_DESCRIPTOR;
#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))
#define SE_DACL_PRESENT 0x0004

WINPLAT_BEGIN_C
WINPLAT_API BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority,
                                                 BYTE nSubAuthorityCount, DWORD nSubAuthority0,
                                                 DWORD nSubAuthority1, DWORD nSubAuthority2,
                                                 DWORD nSubAuthority3, DWORD nSubAuthority4,
                                                 DWORD nSubAuthority5, DWORD nSubAuthority6,
                                                 DWORD nSubAuthority7, PSID* pSid);
// Counterpart of AllocateAndInitializeSid; do not hand those SIDs to LocalFree.
WINPLAT_API PVOID WINAPI FreeSid(PSID pSid);
WINPLAT_API DWORD WINAPI GetLengthSid(PSID pSid);
WINPLAT_API BOOL WINAPI IsValidSid(PSID pSid);
WINPLAT_API BOOL WINAPI EqualSid(PSID a, PSID b);
// Must run before SetSecurityDescriptorDacl, because it resets the descriptor to an empty state
// with no lists.
WINPLAT_API BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                     DWORD dwRevision);
// With bDaclPresent TRUE, a null pDacl grants access to everyone, while an empty list denies
// everyone. A failed list allocation passed on unchecked would therefore open the object rather
// than close it.
WINPLAT_API BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                  BOOL bDaclPresent, PACL pDacl,
                                                  BOOL bDaclDefaulted);
// nAclLength is the whole buffer in bytes, entries included. Size it beforehand, as
// AddAccessAllowedAce fails when no room is left and does not grow the list.
WINPLAT_API BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision);
WINPLAT_API BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask,
                                            PSID pSid);
WINPLAT_API BOOL WINAPI AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags,
                                              DWORD AccessMask, PSID pSid);
WINPLAT_API HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Returns NULL on success and the original handle on failure, the reverse of what a success check
// usually expects.
WINPLAT_API HLOCAL WINAPI LocalFree(HLOCAL hMem);
WINPLAT_END_C
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// ---------------------------------------------------------------------------
// Handles and waits
#define STATUS_WAIT_0 ((DWORD)0x00000000L)
#define STATUS_ABANDONED_WAIT_0 ((DWORD)0x00000080L)
#define WAIT_OBJECT_0 ((STATUS_WAIT_0) + 0)
#define WAIT_ABANDONED ((STATUS_ABANDONED_WAIT_0) + 0)
#define WAIT_ABANDONED_0 ((STATUS_ABANDONED_WAIT_0) + 0)
#define WAIT_IO_COMPLETION 0x000000C0L
#define WAIT_TIMEOUT 258L
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#define MAXIMUM_WAIT_OBJECTS 64
#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002
#define HANDLE_FLAG_INHERIT 0x00000001

WINPLAT_BEGIN_C
WINPLAT_API BOOL WINAPI CloseHandle(HANDLE hObject);
// The new handle refers to the same object but has its own lifetime, so both must be closed. With
// DUPLICATE_SAME_ACCESS the desired access is ignored; with DUPLICATE_CLOSE_SOURCE the source
// handle is closed even if the call fails.
WINPLAT_API BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                                        HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                                        DWORD dwDesiredAccess, BOOL bInheritHandle,
                                        DWORD dwOptions);
// A timeout of 0 polls without blocking. WAIT_ABANDONED on a mutex still grants ownership, so the
// caller must release it and should distrust the data it protected.
WINPLAT_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
WINPLAT_API DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds,
                                               BOOL bAlertable);
// nCount may not exceed MAXIMUM_WAIT_OBJECTS. When waiting for any object, the result minus
// WAIT_OBJECT_0 is the lowest signaled index: 2 means lpHandles[2]. Handles later in the array can
// starve if an earlier one stays signaled.
WINPLAT_API DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles,
                                                BOOL bWaitAll, DWORD dwMilliseconds);
// An alertable wait may end early with WAIT_IO_COMPLETION, so a loop has to work out the remaining
// time before waiting again.
WINPLAT_API DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles,
                                                  BOOL bWaitAll, DWORD dwMilliseconds,
                                                  BOOL bAlertable);

// Events, mutexes and semaphores. A name in the "Global\" or "Local\" namespace (or
// without a prefix) is shared by every process of this machine.
#define CREATE_EVENT_MANUAL_RESET 0x00000001
#define CREATE_EVENT_INITIAL_SET 0x00000002
#define CREATE_MUTEX_INITIAL_OWNER 0x00000001
// When the name already exists, this returns a handle to the existing object and ignores the reset
// mode and initial state. GetLastError then gives ERROR_ALREADY_EXISTS, the only sign that the
// arguments had no effect.
WINPLAT_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                       BOOL bInitialState, LPCWSTR lpName);
// Folds the two booleans of CreateEventW into dwFlags: manual reset and initially set is 0x1 | 0x2
// = 0x3. The name also moves ahead of the flags.
WINPLAT_API HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName,
                                         DWORD dwFlags, DWORD dwDesiredAccess);
WINPLAT_API HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
WINPLAT_API BOOL WINAPI SetEvent(HANDLE hEvent);
// Matters for manual-reset events, which stay signaled until this call. An auto-reset event clears
// itself on releasing one waiter.
WINPLAT_API BOOL WINAPI ResetEvent(HANDLE hEvent);
WINPLAT_API BOOL WINAPI PulseEvent(HANDLE hEvent);
// bInitialOwner has no effect when the named mutex already exists. Check for ERROR_ALREADY_EXISTS
// before assuming ownership, otherwise wait on the handle.
WINPLAT_API HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                       LPCWSTR lpName);
WINPLAT_API HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName,
                                         DWORD dwFlags, DWORD dwDesiredAccess);
WINPLAT_API HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// Only the owning thread may release, once for each successful wait, because ownership is
// recursive.
WINPLAT_API BOOL WINAPI ReleaseMutex(HANDLE hMutex);
WINPLAT_API HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes,
                                           LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName);
WINPLAT_API HANDLE WINAPI CreateSemaphoreExW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes,
                                             LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName,
                                             DWORD dwFlags, DWORD dwDesiredAccess);
WINPLAT_API HANDLE WINAPI OpenSemaphoreW(DWORD dwDesiredAccess, BOOL bInheritHandle,
                                         LPCWSTR lpName);
// Fails and leaves the count unchanged if the addition would pass the maximum: at 3 of 4,
// releasing 2 adds nothing.
WINPLAT_API BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount,
                                         LPLONG lpPreviousCount);
WINPLAT_END_C

// ---------------------------------------------------------------------------
// Threads, processes (identity only here), time
typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;
#define CREATE_SUSPENDED 0x00000004
// A thread that really returns 259 looks as if it were still running. Wait on the thread handle to
// learn whether it has ended, then read the exit code.
#define STILL_ACTIVE 259
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_TIME_CRITICAL 15

WINPLAT_BEGIN_C
WINPLAT_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                       LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                       DWORD dwCreationFlags, LPDWORD lpThreadId);
// Returns the previous suspend count: 1 for a thread created with CREATE_SUSPENDED that now starts
// to run, and (DWORD)-1 on failure.
WINPLAT_API DWORD WINAPI ResumeThread(HANDLE hThread);
WINPLAT_API BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
WINPLAT_API BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);
WINPLAT_API DWORD WINAPI GetThreadId(HANDLE Thread);
WINPLAT_API DWORD WINAPI GetCurrentThreadId(void);
WINPLAT_API DWORD WINAPI GetCurrentProcessId(void);
// A pseudo-handle that means whichever thread uses it. To let another thread refer to this one,
// turn it into a real handle with DuplicateHandle.
WINPLAT_API HANDLE WINAPI GetCurrentThread(void);
WINPLAT_API HANDLE WINAPI GetCurrentProcess(void);
WINPLAT_API void WINAPI Sleep(DWORD dwMilliseconds);
WINPLAT_API DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
WINPLAT_API BOOL WINAPI SwitchToThread(void);
// Wraps to 0 after 2^32 milliseconds, about 49.7 days. Unsigned subtraction still gives the right
// interval: from 0xFFFFFFFB to 5 is 10 ms. Comparing two tick values with < does not survive the
// wrap; use GetTickCount64 for deadlines.
WINPLAT_API DWORD WINAPI GetTickCount(void);
WINPLAT_API ULONGLONG WINAPI GetTickCount64(void);
// Ticks have no fixed unit; divide by QueryPerformanceFrequency. Split off whole seconds before
// scaling a large count, as multiplying it first can overflow 64 bits.
WINPLAT_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
WINPLAT_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
WINPLAT_API void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
WINPLAT_API void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
WINPLAT_API void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
WINPLAT_API BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
WINPLAT_API BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
WINPLAT_END_C

// ---------------------------------------------------------------------------
// Critical sections, slim reader/writer locks, condition variables, one-time init
typedef struct _RTL_CRITICAL_SECTION {
    // Storage only: the layer keeps its own lock state in these bytes, so that state must fit in
    // 64 bytes at 16-byte alignment. Do not copy or move an initialized section, and delete it
    // before its memory goes away.
    alignas(16) unsigned char Opaque[64];
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

typedef struct _RTL_SRWLOCK {
    PVOID Ptr;
} SRWLOCK, *PSRWLOCK;
// All zero means unlocked, so this initializer needs no InitializeSRWLock call and there is no
// delete step.
#define SRWLOCK_INIT                                                                               \
    { 0 }
#define CONDITION_VARIABLE_LOCKMODE_SHARED 0x1

typedef struct _RTL_CONDITION_VARIABLE {
    PVOID Ptr;
} CONDITION_VARIABLE, *PCONDITION_VARIABLE;
#define CONDITION_VARIABLE_INIT                                                                    \
    { 0 }

WINPLAT_BEGIN_C
WINPLAT_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINPLAT_API BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                                              DWORD dwSpinCount);
WINPLAT_API BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection,
                                                    DWORD dwSpinCount, DWORD Flags);
// The owning thread may enter again, and must then leave as many times before another thread gets
// in.
WINPLAT_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINPLAT_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINPLAT_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINPLAT_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

WINPLAT_API void WINAPI InitializeSRWLock(PSRWLOCK SRWLock);
// Not recursive: a thread that acquires the same lock again deadlocks, and a shared holder cannot
// upgrade to exclusive.
WINPLAT_API void WINAPI AcquireSRWLockExclusive(PSRWLOCK SRWLock);
WINPLAT_API void WINAPI AcquireSRWLockShared(PSRWLOCK SRWLock);
WINPLAT_API void WINAPI ReleaseSRWLockExclusive(PSRWLOCK SRWLock);
// The release must match the mode in which the lock was taken.
WINPLAT_API void WINAPI ReleaseSRWLockShared(PSRWLOCK SRWLock);
WINPLAT_API BOOLEAN WINAPI TryAcquireSRWLockExclusive(PSRWLOCK SRWLock);
WINPLAT_API BOOLEAN WINAPI TryAcquireSRWLockShared(PSRWLOCK SRWLock);

WINPLAT_API void WINAPI InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
// Releases the section and sleeps as one step, then takes the section back before returning, also
// on timeout. Wakeups can be spurious, so test the condition in a loop. Enter the section just
// once beforehand, since a recursive hold is not fully released.
WINPLAT_API BOOL WINAPI SleepConditionVariableCS(PCONDITION_VARIABLE ConditionVariable,
                                                 PCRITICAL_SECTION CriticalSection,
                                                 DWORD dwMilliseconds);
// Flags must describe how the lock is held: 0 for exclusive, CONDITION_VARIABLE_LOCKMODE_SHARED
// for shared.
WINPLAT_API BOOL WINAPI SleepConditionVariableSRW(PCONDITION_VARIABLE ConditionVariable,
                                                  PSRWLOCK SRWLock, DWORD dwMilliseconds,
                                                  ULONG Flags);
WINPLAT_API void WINAPI WakeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
WINPLAT_API void WINAPI WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable);
WINPLAT_END_C

// Interlocked operations on 32- and 64-bit words.
#ifdef __cplusplus
inline LONG InterlockedIncrement(LONG volatile* p) {
    // Returns the new value, unlike InterlockedExchangeAdd. The 5 is the compiler's
    // __ATOMIC_SEQ_CST order, so each of these operations is also a full ordering point. Overflow
    // wraps without undefined behavior.
    return __atomic_add_fetch(p, 1, 5);
}
inline LONG InterlockedDecrement(LONG volatile* p) {
    // The new value lets a reference count act on the result: just one caller sees 0. Reading the
    // variable again afterwards would race.
    return __atomic_sub_fetch(p, 1, 5);
}
inline LONG InterlockedExchange(LONG volatile* p, LONG v) {
    return __atomic_exchange_n(p, v, 5);
}
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) {
    // Returns the value from before the addition: adding 3 to 7 stores 10 and returns 7.
    return __atomic_fetch_add(p, v, 5);
}
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    // A strong exchange, so it does not fail spuriously. On a mismatch the builtin writes the
    // current value into the local comparand; on a match comparand already equals the old value.
    // Returning it thus gives the old value either way. With *p at 4, comparand 4 and exchange 9
    // store 9 and return 4; comparand 5 stores nothing and also returns 4.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, 5, 5);
    return comparand;
}
inline LONG64 InterlockedIncrement64(LONG64 volatile* p) {
    return __atomic_add_fetch(p, 1, 5);
}
inline LONG64 InterlockedDecrement64(LONG64 volatile* p) {
    return __atomic_sub_fetch(p, 1, 5);
}
inline LONG64 InterlockedExchange64(LONG64 volatile* p, LONG64 v) {
    return __atomic_exchange_n(p, v, 5);
}
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* p, LONG64 v) {
    return __atomic_fetch_add(p, v, 5);
}
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* p, LONG64 exchange, LONG64 comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, 5, 5);
    // Success shows as a result equal to the comparand that was passed in; there is no separate
    // flag.
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
    return __atomic_exchange_n(p, v, 5);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    // Compares the address alone. A pointer freed and allocated again at the same address still
    // matches, so lock-free lists need more than this.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, 5, 5);
    return comparand;
}
#endif

// ---------------------------------------------------------------------------
// Registry
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
// The detour through LONG sign-extends the value: on 64-bit builds it becomes 0xFFFFFFFF80000001,
// not 0x80000001. Predefined keys are constants, not opened handles, so compare against the
// macros.
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))
#define HKEY_CURRENT_CONFIG ((HKEY)(ULONG_PTR)((LONG)0x80000005))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
// A run of null-terminated strings closed by one more null, so an empty string cannot be an
// element.
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
// Selects the 64-bit registry view, and the next flag the 32-bit one. Use the same choice for
// creating, opening and deleting a key, or the calls may reach different keys.
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
// Works out to 0x20000 | 0x1 | 0x8 | 0x10 = 0x20019.
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY))
// Works out to 0x20000 | 0x2 | 0x4 = 0x20006. It does not include reading values, so combine it
// with KEY_READ for read-modify-write.
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY))
#define KEY_EXECUTE KEY_READ
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_RESERVED 0x00000000L
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

#define RRF_RT_REG_NONE 0x00000001
#define RRF_RT_REG_SZ 0x00000002
#define RRF_RT_REG_EXPAND_SZ 0x00000004
#define RRF_RT_REG_BINARY 0x00000008
#define RRF_RT_REG_DWORD 0x00000010
#define RRF_RT_REG_MULTI_SZ 0x00000020
#define RRF_RT_REG_QWORD 0x00000040
// Accepts REG_BINARY as well as REG_DWORD (0x8 | 0x10 = 0x18), with the data size checked against
// 4 bytes. Use RRF_RT_REG_DWORD to insist on the type.
#define RRF_RT_DWORD (RRF_RT_REG_BINARY | RRF_RT_REG_DWORD)
#define RRF_RT_QWORD (RRF_RT_REG_BINARY | RRF_RT_REG_QWORD)
#define RRF_RT_ANY 0x0000ffff
#define RRF_NOEXPAND 0x10000000
#define RRF_ZEROONFAILURE 0x20000000

typedef ACCESS_MASK REGSAM;

WINPLAT_BEGIN_C
WINPLAT_API LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions,
                                         REGSAM samDesired, PHKEY phkResult);
// Opens the key if it exists and creates it otherwise; lpdwDisposition tells which. Options such
// as volatility apply only to a newly created key.
WINPLAT_API LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved,
                                           LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                                           const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                           PHKEY phkResult, LPDWORD lpdwDisposition);
WINPLAT_API LSTATUS WINAPI RegCloseKey(HKEY hKey);
// lpcbData holds the buffer size in bytes on entry and the data size on return. Stored strings may
// lack a terminator, so reserve room for one and add it. The value can grow between a size query
// and the read, so handle ERROR_MORE_DATA by retrying.
WINPLAT_API LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                            LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// cbData is in bytes and, for strings, includes the terminator: u"ab" takes (2 + 1) * 2 = 6.
WINPLAT_API LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved,
                                          DWORD dwType, const BYTE* lpData, DWORD cbData);
// Checks the type against dwFlags and terminates returned strings, which RegQueryValueExW leaves
// to the caller.
WINPLAT_API LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags,
                                        LPDWORD pdwType, PVOID pvData, LPDWORD pcbData);
WINPLAT_API LSTATUS WINAPI RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName,
                                           DWORD dwType, LPCVOID lpData, DWORD cbData);
WINPLAT_API LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
WINPLAT_API LSTATUS WINAPI RegDeleteKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName);
// Fails if the key still has subkeys; RegDeleteTreeW removes them too.
WINPLAT_API LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
WINPLAT_API LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired,
                                           DWORD Reserved);
WINPLAT_API LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
// lpcchValueName is in characters and is overwritten with the returned length, so reset it to the
// buffer size before every call. Deleting values while counting upwards shifts the later indexes
// and skips entries.
WINPLAT_API LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName,
                                         LPDWORD lpcchValueName, LPDWORD lpReserved, LPDWORD lpType,
                                         LPBYTE lpData, LPDWORD lpcbData);
WINPLAT_API LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                                         LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                                         PFILETIME lpftLastWriteTime);
// The reported name and class lengths are in characters without the terminator, so add one when
// sizing buffers. The longest value length is in bytes.
WINPLAT_API LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass,
                                            LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                            LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                            LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                                            LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                            PFILETIME lpftLastWriteTime);
WINPLAT_END_C

// ---------------------------------------------------------------------------
// Dynamic libraries over the platform's own loader
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

WINPLAT_BEGIN_C
WINPLAT_API HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
WINPLAT_API HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
// Each successful load adds a reference that needs one call here. Function pointers from
// GetProcAddress dangle once the last reference is gone.
WINPLAT_API BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// The name is narrow, unlike the rest of this group, and is matched with case.
WINPLAT_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// A result equal to nSize means the path was cut off, so retry with a larger buffer; 0 means
// failure.
WINPLAT_API DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// Adds no reference, so its result must not be passed to FreeLibrary.
WINPLAT_API HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
WINPLAT_API BOOL WINAPI SetDefaultDllDirectories(DWORD DirectoryFlags);
WINPLAT_API BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule);
WINPLAT_END_C

// Resources of a loaded image (their stand-in form: winplat_resource.h).
struct HRSRC__;
typedef struct HRSRC__* HRSRC;
// Resource names may be integers carried in the pointer itself. Everything above bit 15 is zero
// for those, and such a pointer must not be dereferenced: MAKEINTRESOURCEW(11) tests true.
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define RT_MESSAGETABLE MAKEINTRESOURCEW(11)
WINPLAT_BEGIN_C
WINPLAT_API HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
WINPLAT_API HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
// Gives a pointer into the loaded image, so there is nothing to unlock or free, but it is valid
// only while the module stays loaded.
WINPLAT_API LPVOID WINAPI LockResource(HGLOBAL hResData);
WINPLAT_API DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
WINPLAT_END_C

// ---------------------------------------------------------------------------
// Text: conversions, wide-string helpers with Windows semantics, formatting.
#define CP_ACP 0
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080
#define _TRUNCATE ((size_t)-1)
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)

WINPLAT_BEGIN_C
WINPLAT_API int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                                           int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar);
// A length of -1 reads up to the terminator and counts it in the result; an explicit length writes
// no terminator unless the input includes it. A destination size of 0 only returns the size
// needed. For CP_UTF8 both default-character arguments must be null.
WINPLAT_API int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                                           int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                           LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);
WINPLAT_API int WINAPI lstrlenW(LPCWSTR lpString);
WINPLAT_API int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
WINPLAT_API int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
// Writes 38 characters, braces included, plus the terminator, so cchMax must be at least 39; a
// smaller buffer returns 0.
WINPLAT_API int WINAPI StringFromGUID2(REFGUID rguid, LPWSTR lpsz, int cchMax);
WINPLAT_END_C

#ifdef __cplusplus
// Wide C-runtime helpers over 16-bit text. Printf-style functions follow the
// Microsoft runtime: "l" is 32 bits, "ll"/"I64" 64 bits, "I" pointer-sized, "%ws"/"%ls"
// always wide, "%hs" always narrow, and "%s"/"%S" are the own/other width.
WINPLAT_API size_t wcslen(const WCHAR* s);
WINPLAT_API size_t wcsnlen(const WCHAR* s, size_t n);
// These have C++ linkage, so they overload the standard wchar_t versions by parameter type instead
// of clashing with them.
WINPLAT_API int wcscmp(const WCHAR* a, const WCHAR* b);
WINPLAT_API int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n);
WINPLAT_API int _wcsicmp(const WCHAR* a, const WCHAR* b);
WINPLAT_API int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n);
WINPLAT_API const WCHAR* wcschr(const WCHAR* s, WCHAR c);
WINPLAT_API const WCHAR* wcsrchr(const WCHAR* s, WCHAR c);
WINPLAT_API const WCHAR* wcsstr(const WCHAR* s, const WCHAR* sub);
inline WCHAR* wcschr(WCHAR* s, WCHAR c) {
    // The cast to const selects the exported overload above; without it this function would call
    // itself without end. Casting const away again is valid because the caller passed writable
    // text.
    return const_cast<WCHAR*>(wcschr((const WCHAR*)s, c));
}
inline WCHAR* wcsrchr(WCHAR* s, WCHAR c) {
    return const_cast<WCHAR*>(wcsrchr((const WCHAR*)s, c));
}
inline WCHAR* wcsstr(WCHAR* s, const WCHAR* sub) {
    return const_cast<WCHAR*>(wcsstr((const WCHAR*)s, sub));
}
// destsz counts characters, not bytes: pass the array length, since sizeof of a WCHAR buffer is
// twice too large.
WINPLAT_API int wcscpy_s(WCHAR* dest, size_t destsz, const WCHAR* src);
WINPLAT_API int wcsncpy_s(WCHAR* dest, size_t destsz, const WCHAR* src, size_t count);
WINPLAT_API int wcscat_s(WCHAR* dest, size_t destsz, const WCHAR* src);
// destsz is the whole destination, including the text already in it, not the space left. _TRUNCATE
// as count appends what fits.
WINPLAT_API int wcsncat_s(WCHAR* dest, size_t destsz, const WCHAR* src, size_t count);
WINPLAT_API int _wtoi(const WCHAR* s);
WINPLAT_API double _wtof(const WCHAR* s);

// With _TRUNCATE as count, output that does not fit is cut, terminated and reported as -1, so a
// negative result does not by itself mean an empty buffer.
WINPLAT_API int _vsnprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format,
                             va_list argptr);
WINPLAT_API int _snprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format,
                            ...);
WINPLAT_API int vsprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, va_list argptr);
WINPLAT_API int sprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, ...);
// The size is in characters. A plain "%s" means wide text here but narrow text in the char
// versions, so "%ls" and "%hs" are clearer in shared format strings.
WINPLAT_API int _vsnwprintf_s(WCHAR* buffer, size_t sizeOfBuffer, size_t count, const WCHAR* format,
                              va_list argptr);
WINPLAT_API int _snwprintf_s(WCHAR* buffer, size_t sizeOfBuffer, size_t count, const WCHAR* format,
                             ...);
WINPLAT_API int vswprintf_s(WCHAR* buffer, size_t numberOfElements, const WCHAR* format,
                            va_list argptr);
WINPLAT_API int swprintf_s(WCHAR* buffer, size_t sizeOfBuffer, const WCHAR* format, ...);
// Gives the length without the terminator, so allocate one character more. The va_list is used up
// by the call: take a va_copy first if the same arguments are then formatted.
WINPLAT_API int _vscwprintf(const WCHAR* format, va_list argptr);
WINPLAT_API int _vscprintf(const char* format, va_list argptr);
#endif

#if __has_include("ext_all.h")
#include "ext_all.h"
#endif
