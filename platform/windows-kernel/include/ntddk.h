// Kernel-mode surface of the stand-in platform layer: the subset of the Windows kernel
// that the callout driver calls, with the platform's names, types, constants and
// semantics. Runs inside an ordinary process: IRQL is tracked per thread and checked,
// spin locks raise it, DPCs run on per-processor threads, timers and waits follow the
// interrupt-time clock, which a test may step by hand.
#pragma once

#include <windows.h>

#include <immintrin.h>
#include <stdarg.h>
#include <string.h>

// Lets driver code written against the kernel names compile and run as ordinary C++. List links,
// atomics, pool tags and structure setup are defined here as inline code or macros, and the rest
// is declared as exported calls. Many objects live in caller-owned structures that an initialise
// call must prepare before use. Deferred work goes from a timer or a direct insert to a KDPC and
// its routine, which can signal a KEVENT that a thread waits on. Failures come back as an NTSTATUS
// or as a raised seh_exception. Teardown stops the source first, drains its DPCs, then frees the
// memory.
#define KWINPLAT_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Status codes
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
// A WaitAny wait reports the index of the satisfied object as STATUS_SUCCESS plus that index, so
// this value means objects[1].
#define STATUS_WAIT_1 ((NTSTATUS)0x00000001L)
#define STATUS_ALERTED ((NTSTATUS)0x00000101L)
// Positive as a signed number, so NT_SUCCESS accepts it just as it accepts STATUS_PENDING. Code
// that waits with a timeout must compare the result with STATUS_SUCCESS or STATUS_TIMEOUT to tell
// a signalled object from an expired wait.
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_OBJECT_NAME_EXISTS ((NTSTATUS)0x40000000L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_NOT_MAPPED_DATA ((NTSTATUS)0xC0000088L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_FILE_NOT_AVAILABLE ((NTSTATUS)0xC0000467L)
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)0xC000009DL)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
#define STATUS_INVALID_PARAMETER_1 ((NTSTATUS)0xC00000EFL)
#define STATUS_INVALID_PARAMETER_2 ((NTSTATUS)0xC00000F0L)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
// The top bit is set in the 0x8 codes as well as in the 0xC codes, so NT_SUCCESS rejects this one
// and STATUS_BUFFER_OVERFLOW, although the platform ranks them as warnings.
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005L)
#define STATUS_SERVER_DISABLED ((NTSTATUS)0xC0000080L)
#define STATUS_DEVICE_ALREADY_ATTACHED ((NTSTATUS)0xC0000038L)
#define STATUS_INVALID_ADDRESS ((NTSTATUS)0xC0000141L)
#define STATUS_PROTOCOL_NOT_SUPPORTED ((NTSTATUS)0xC000A013L)
#define STATUS_MESSAGE_LOST ((NTSTATUS)0xC0000701L)
#define STATUS_FAIL_CHECK ((NTSTATUS)0xC0000229L)
#define STATUS_TOO_MANY_COMMANDS ((NTSTATUS)0xC00000C1L)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_NDIS_INVALID_PACKET ((NTSTATUS)0xC023000FL)
#define STATUS_NDIS_INVALID_ADDRESS ((NTSTATUS)0xC0230022L)
#define STATUS_FWP_ALREADY_EXISTS ((NTSTATUS)0xC0220009L)
#define STATUS_FWP_NOT_FOUND ((NTSTATUS)0xC0220008L)
#define STATUS_FWP_CALLOUT_NOT_FOUND ((NTSTATUS)0xC0220001L)
#define STATUS_FWP_PROVIDER_NOT_FOUND ((NTSTATUS)0xC0220005L)
#define STATUS_FWP_SUBLAYER_NOT_FOUND ((NTSTATUS)0xC0220007L)
#define STATUS_FWP_IN_USE ((NTSTATUS)0xC022000AL)
#define STATUS_FWP_WRITABLE_DATA_HELD ((NTSTATUS)0xC022003EL)
#define STATUS_FWP_NO_TXN_IN_PROGRESS ((NTSTATUS)0xC022000DL)
#define STATUS_FWP_TXN_IN_PROGRESS ((NTSTATUS)0xC022000EL)
#define STATUS_FWP_TXN_ABORTED ((NTSTATUS)0xC022000FL)
#define STATUS_FWP_INVALID_PARAMETER ((NTSTATUS)0xC0220035L)
#define STATUS_FWP_NULL_POINTER ((NTSTATUS)0xC0220034L)
#define STATUS_FWP_TOO_MANY_CALLOUTS ((NTSTATUS)0xC0220018L)

// ---------------------------------------------------------------------------
// Basic kernel types
typedef UCHAR KIRQL, *PKIRQL;
typedef char CCHAR;
typedef LONG KPRIORITY;
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;
typedef ULONG LOGICAL;
typedef LONGLONG* PLONGLONG;
typedef void* PEPROCESS;
typedef const char* PCSZ;
typedef ULONG_PTR KAFFINITY;
typedef ULONG64* PULONG64;
typedef LONG64* PLONG64;

// The levels are ordered numbers and are compared as such. Blocking waits belong below
// DISPATCH_LEVEL, and holding a spin lock puts the thread at that level.
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;
typedef CCHAR KPROCESSOR_MODE;
typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 13 } KWAIT_REASON;
typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;
// A notification event stays signalled until it is cleared and releases all its waiters. A
// synchronization event releases one waiter and resets itself. The choice decides whether a second
// waiter on the same event ever wakes.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
typedef enum _KDPC_IMPORTANCE {
    LowImportance,
    MediumImportance,
    HighImportance,
    MediumHighImportance
} KDPC_IMPORTANCE;
typedef enum _POOL_TYPE { NonPagedPool = 0, NonPagedPoolNx = 512, PagedPool = 1 } POOL_TYPE;
typedef enum _WORK_QUEUE_TYPE {
    CriticalWorkQueue,
    DelayedWorkQueue,
    HyperCriticalWorkQueue
} WORK_QUEUE_TYPE;
typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;
typedef enum _MEMORY_CACHING_TYPE { MmNonCached, MmCached, MmWriteCombined } MEMORY_CACHING_TYPE;
typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;
// A flag that is ORed into the page priority. It lies far above the priority values, so both fit
// in one ULONG: NormalPagePriority (16) with this flag gives 0x40000010.
#define MdlMappingNoExecute 0x40000000

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

typedef struct _UNICODE_STRING {
    // Length and MaximumLength count bytes, not characters, and Length leaves out a terminator.
    // Buffer need not end in a zero, so code must stop at Length instead of searching for one.
    USHORT Length;
    USHORT MaximumLength;
    PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// Needs an array or a literal, because sizeof on a pointer would measure the pointer. With
// two-byte characters, L"ab" takes 6 bytes, which gives Length 4 and MaximumLength 6. The cast
// drops const, so Buffer must not be written through.
#define RTL_CONSTANT_STRING(s)                                                                     \
    { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWCH)(s) }
#define DECLARE_CONST_UNICODE_STRING(name, text)                                                   \
    const UNICODE_STRING name = RTL_CONSTANT_STRING(text)
// Expands to two declarations, so it cannot be the single statement of an if. The string starts
// empty with its full capacity in bytes: 8 two-byte characters give MaximumLength 16. No extra
// element is reserved for a terminator.
#define DECLARE_UNICODE_STRING_SIZE(name, size)                                                    \
    WCHAR name##_buffer[size];                                                                     \
    UNICODE_STRING name = {0, (USHORT)(size * sizeof(WCHAR)), name##_buffer}

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// offsetof, not a member access through a null pointer, which is undefined.
#define CONTAINING_RECORD(address, type, field)                                                    \
    ((type*)((PCHAR)(address) - offsetof(type, field)))
// Works on true arrays only. A pointer, including an array parameter of a function, compiles but
// yields the pointer size divided by the element size.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define RTL_NUMBER_OF(a) ARRAYSIZE(a)

#define RtlCopyMemory(d, s, n) memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) memmove((d), (s), (n))
#define RtlZeroMemory(d, n) memset((d), 0, (n))
// The count comes before the value, the reverse of memset. Swapping them still compiles, since
// both are integers.
#define RtlFillMemory(d, n, v) memset((d), (v), (n))
// True when the ranges match, the opposite sense of the raw memcmp result, which is zero on
// equality.
#define RtlEqualMemory(a, b, n) (memcmp((a), (b), (n)) == 0)
// Gives the number of leading bytes that match, not an ordering. The ranges are equal when the
// result is n, so testing it like a memcmp result inverts the meaning.
KWINPLAT_API SIZE_T RtlCompareMemory(const VOID* a, const VOID* b, SIZE_T n);
KWINPLAT_API VOID RtlInitUnicodeString(PUNICODE_STRING d, PCWSTR s);

// Speculation barrier between a bound check and the access it guards.
#define KeMemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
// Has to stand after the comparison and before the dependent load. LFENCE holds back later
// instructions until the earlier ones have completed, so the load cannot start on a mispredicted
// branch.
#define KeSpeculationBarrier() _mm_lfence()

// Interlocked operations the user-mode surface lacks.
inline LONG InterlockedOr(LONG volatile* p, LONG v) {
    // The bitwise operations return the value from before the change, unlike the Add functions
    // below. With *p at 4, InterlockedOr(p, 1) returns 4 and leaves 5, so a caller can tell
    // whether it was the one that set the bit.
    return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* p, LONG v) {
    return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedXor(LONG volatile* p, LONG v) {
    return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedAdd64(LONG64 volatile* p, LONG64 v) {
    // Returns the sum after the addition, as InterlockedAdd does. With *p at 4, adding 1 returns
    // 5, so a counter decremented through here has reached zero when the result itself is 0.
    return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAdd(LONG volatile* p, LONG v) {
    return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);
}
inline LONG ReadNoFence(LONG const volatile* p) {
    // Relaxed: the load is atomic but orders nothing around it. It suits statistics and hints, not
    // a flag that announces other data as ready.
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
inline LONG ReadAcquire(LONG const volatile* p) {
    // Reads and writes after this load cannot move before it. When the writer stores the flag with
    // release or stronger ordering, data written before that store is visible once the flag is
    // seen.
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
inline LONG64 ReadNoFence64(LONG64 const volatile* p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
inline PVOID ReadPointerAcquire(PVOID const volatile* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
inline void WriteNoFence(LONG volatile* p, LONG v) {
    // Publishes nothing but the value itself. Earlier writes may become visible to another thread
    // after this one.
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------------------
// Structured exceptions: probes of user memory raise; kernel code catches them with
// __try/__except, which here are C++ exceptions carrying the status.
namespace winkplat {
// The single type that __except catches. Other C++ exceptions pass through such a handler and go
// on unwinding.
struct seh_exception {
    NTSTATUS code;
};
} // namespace winkplat
// clang-format off
#ifndef __try
#define __try try
#endif
// The filter text is discarded, so the handler runs for each seh_exception whatever filter was
// written. The catch variable has a fixed name because GetExceptionCode() reads it, which means
// that macro works only inside the handler's block.
#define __except(filter) catch (const winkplat::seh_exception& winkplat_seh_)
// clang-format on
#define GetExceptionCode() (winkplat_seh_.code)
#define EXCEPTION_EXECUTE_HANDLER 1
KWINPLAT_API VOID ExRaiseStatus(NTSTATUS status);

// Stop the system: the process aborts with a message (tests can expect the death).
KWINPLAT_API void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
KWINPLAT_API void __fastfail(unsigned int code);
#define FAST_FAIL_CORRUPT_LIST_ENTRY 3

// ---------------------------------------------------------------------------
// Checked doubly linked lists: links that do not agree stop the system.
inline VOID InitializeListHead(PLIST_ENTRY h) {
    // An empty list is a head that points at itself both ways. The checks below follow these links
    // without testing for null, so a head that is merely zeroed crashes on the first insert.
    h->Flink = h->Blink = h;
}
inline BOOLEAN IsListEmpty(const LIST_ENTRY* h) {
    return h->Flink == h;
}
inline VOID winkplat_check_entry(PLIST_ENTRY e) {
    // Both neighbours must point back at the entry. The entry has to be linked or self-linked
    // already, because its links are followed before they are compared.
    if (e->Flink->Blink != e || e->Blink->Flink != e)
        __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
}
inline BOOLEAN RemoveEntryList(PLIST_ENTRY e) {
    // Both neighbours are read and checked before a link is changed, so a damaged list is not
    // altered further. The removed entry keeps its old links. Removing it again while the
    // neighbours remain joined fails the check, because f->Blink is then b and not e.
    PLIST_ENTRY f = e->Flink, b = e->Blink;
    if (f->Blink != e || b->Flink != e)
        __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    b->Flink = f;
    f->Blink = b;
    // Equal neighbours mean that just the head is left. With a head and one entry, f and b are
    // both the head and the result is TRUE. With two entries, one of them is the other entry and
    // the result is FALSE.
    return f == b;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY h) {
    // On an empty list e and f are both the head, the check passes and the head itself is
    // returned. Callers must test IsListEmpty first, or CONTAINING_RECORD will produce a pointer
    // to a record that does not exist.
    PLIST_ENTRY e = h->Flink;
    PLIST_ENTRY f = e->Flink;
    if (e->Blink != h || f->Blink != e)
        __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    h->Flink = f;
    f->Blink = h;
    return e;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY h) {
    // The mirror image of RemoveHeadList, with the same rule: an empty list hands back its own
    // head instead of NULL.
    PLIST_ENTRY e = h->Blink;
    PLIST_ENTRY b = e->Blink;
    if (e->Flink != h || b->Flink != e)
        __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    h->Blink = b;
    b->Flink = h;
    return e;
}
inline VOID InsertTailList(PLIST_ENTRY h, PLIST_ENTRY e) {
    // Appending here and taking from RemoveHeadList gives first-in, first-out order. The list has
    // no lock of its own, so callers that share it must hold one across the whole insert.
    PLIST_ENTRY b = h->Blink;
    if (b->Flink != h)
        __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    // The new entry's previous links are overwritten without a check, so it must not be on a list
    // at this point. Its old neighbours would keep pointing at it.
    e->Flink = h;
    e->Blink = b;
    b->Flink = e;
    h->Blink = e;
}
inline VOID InsertHeadList(PLIST_ENTRY h, PLIST_ENTRY e) {
    // Together with RemoveHeadList this gives last-in, first-out order. On an empty list f is the
    // head itself, and the four stores below still leave a correct list of one entry.
    PLIST_ENTRY f = h->Flink;
    if (f->Blink != h)
        __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    e->Flink = f;
    e->Blink = h;
    f->Blink = e;
    h->Flink = e;
}

// ---------------------------------------------------------------------------
// Pool: non-paged allocations counted per four-letter tag.
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
typedef ULONG64 POOL_FLAGS;
// A four-letter pool tag as the platform stores it (first letter in the low byte).
constexpr ULONG PoolTag(const char (&t)[5]) {
    // The array type accepts exactly four letters plus the terminator, so a tag of another length
    // does not compile. UCHAR keeps a negative char from spreading its sign into the higher bytes.
    // PoolTag("abcd") is 0x64636261, which reads "abcd" in little-endian memory.
    return ULONG(UCHAR(t[0])) | (ULONG(UCHAR(t[1])) << 8) | (ULONG(UCHAR(t[2])) << 16) |
           (ULONG(UCHAR(t[3])) << 24);
}
// Memory comes back zeroed unless POOL_FLAG_UNINITIALIZED is given, whereas ExAllocatePoolWithTag
// leaves it uninitialised. Moving a call from this function to the older one therefore needs an
// explicit clear. Check the result for NULL.
KWINPLAT_API PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T size, ULONG tag);
KWINPLAT_API PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag);
// Pass the tag that was used for the allocation, since the per-tag counts depend on the pair
// matching.
KWINPLAT_API VOID ExFreePoolWithTag(PVOID p, ULONG tag);
KWINPLAT_API VOID ExFreePool(PVOID p);

// ---------------------------------------------------------------------------
// IRQL and spin locks
KWINPLAT_API KIRQL KeGetCurrentIrql(void);
// The old level is handed back so that KeLowerIrql can restore it. Lowering to a fixed
// PASSIVE_LEVEL instead would break a caller that was already raised.
KWINPLAT_API VOID KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql);
KWINPLAT_API VOID KeLowerIrql(KIRQL new_irql);
KWINPLAT_API KIRQL KeRaiseIrqlToDpcLevel(void);

typedef struct _KSPIN_LOCK_QUEUE {
    struct _KSPIN_LOCK_QUEUE* volatile Next;
    PKSPIN_LOCK volatile Lock;
} KSPIN_LOCK_QUEUE, *PKSPIN_LOCK_QUEUE;
typedef struct _KLOCK_QUEUE_HANDLE {
    // Usually lives on the acquiring thread's stack, and must stay in place until the release,
    // because other waiters link to it. The release call receives just this handle and finds the
    // lock and the saved IRQL in it, so each acquisition held at the same time needs its own.
    KSPIN_LOCK_QUEUE LockQueue;
    KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

KWINPLAT_API VOID KeInitializeSpinLock(PKSPIN_LOCK lock);
KWINPLAT_API VOID KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql);
KWINPLAT_API VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql);
// For callers already at DISPATCH_LEVEL, such as a DPC routine. No old level is saved, so it pairs
// with KeReleaseSpinLockFromDpcLevel and not with KeReleaseSpinLock.
KWINPLAT_API VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
KWINPLAT_API VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
KWINPLAT_API VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE h);
KWINPLAT_API VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE h);
KWINPLAT_API VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE h);
KWINPLAT_API VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE h);

// ---------------------------------------------------------------------------
// Rundown protection
typedef struct _EX_RUNDOWN_REF {
    // Three holders make 6, and 7 once the rundown has begun. Releasing all three then leaves 1:
    // closed and drained. Keeping the flag in the same word lets one atomic operation test it and
    // take a reference.
    volatile LONG64 Count; // references * 2, bit 0 set once the rundown has begun
} EX_RUNDOWN_REF, *PEX_RUNDOWN_REF;
KWINPLAT_API VOID ExInitializeRundownProtection(PEX_RUNDOWN_REF r);
KWINPLAT_API VOID ExReInitializeRundownProtection(PEX_RUNDOWN_REF r);
// FALSE means the rundown has begun and the guarded object must not be touched. Each TRUE needs
// one matching release, or the waiting side never finishes.
KWINPLAT_API BOOLEAN ExAcquireRundownProtection(PEX_RUNDOWN_REF r);
KWINPLAT_API VOID ExReleaseRundownProtection(PEX_RUNDOWN_REF r);
// Blocks until the references are gone, so a caller that still holds one itself would wait
// forever. Free the guarded object after this returns, not before.
KWINPLAT_API VOID ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF r);
KWINPLAT_API VOID ExRundownCompleted(PEX_RUNDOWN_REF r);

// ---------------------------------------------------------------------------
// Dispatcher objects: events, timers, threads. All state changes go through one
// dispatcher lock, as in the real kernel.
typedef struct _DISPATCHER_HEADER {
    LONG Type;
    volatile LONG SignalState;
    PVOID Extension; // user-mode event behind a referenced handle
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    // The header is the first member here and in KTIMER, so a pointer to either object is also a
    // pointer to its header. That fits the wait calls, which take untyped PVOID objects.
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

struct _KDPC;
// DeferredContext is fixed by KeInitializeDpc, while the two system arguments come from the
// KeInsertQueueDpc call that queued the DPC. The routine runs at DISPATCH_LEVEL, so it must not
// block.
typedef VOID KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef struct _KDPC {
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile LONG Inserted;
    UCHAR Importance;
    // The links are part of the object, so a DPC can be queued once at a time and its memory must
    // stay valid while it is queued.
    LIST_ENTRY DpcListEntry;
} KDPC, *PKDPC, *PRKDPC;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    // Not in the same unit as Period: one millisecond is 10,000 units, so a Period of 5
    // corresponds to steps of 50,000 here.
    ULONGLONG DueTime; // interrupt time, 100 ns units
    LONG Period;       // milliseconds, 0 for one shot
    volatile LONG Inserted;
    PKDPC Dpc;
    LIST_ENTRY TimerListEntry;
} KTIMER, *PKTIMER;

struct _KTHREAD;
typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PETHREAD;
typedef PVOID POBJECT_TYPE;
// Holds a pointer to the type, so ObReferenceObjectByHandle is given *ExEventObjectType, not the
// variable itself. The same goes for PsThreadType.
KWINPLAT_API extern POBJECT_TYPE* ExEventObjectType;
KWINPLAT_API extern POBJECT_TYPE* PsThreadType;

KWINPLAT_API VOID KeInitializeEvent(PRKEVENT e, EVENT_TYPE type, BOOLEAN state);
KWINPLAT_API LONG KeSetEvent(PRKEVENT e, KPRIORITY increment, BOOLEAN wait);
KWINPLAT_API VOID KeClearEvent(PRKEVENT e);
KWINPLAT_API LONG KeResetEvent(PRKEVENT e);
KWINPLAT_API LONG KeReadStateEvent(PRKEVENT e);
// A NULL timeout waits without limit, a pointer to zero polls and returns at once, and a negative
// value is relative to now.
KWINPLAT_API NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                            BOOLEAN alertable, PLARGE_INTEGER timeout);
KWINPLAT_API NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type,
                                               KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                               BOOLEAN alertable, PLARGE_INTEGER timeout,
                                               PVOID wait_blocks);
KWINPLAT_API NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable,
                                             PLARGE_INTEGER interval);

// Interrupt time in 100 ns units since start (or as the test set it).
KWINPLAT_API ULONGLONG KeQueryInterruptTime(void);
KWINPLAT_API ULONGLONG KeQueryInterruptTimePrecise(PULONG64 qpc);
KWINPLAT_API VOID KeQuerySystemTime(PLARGE_INTEGER t);

// DPCs
KWINPLAT_API VOID KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
// FALSE means the DPC was already queued. The new arguments are then dropped, so data that must
// not be lost belongs in a queue the routine drains, not in a1 and a2.
KWINPLAT_API BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID a1, PVOID a2);
KWINPLAT_API BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
KWINPLAT_API VOID KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance);
// Waits for DPCs that are already queued. In teardown it comes after KeCancelTimer and before the
// memory of the DPC and its context is freed.
KWINPLAT_API VOID KeFlushQueuedDpcs(void);
KWINPLAT_API ULONG KeGetCurrentProcessorNumberEx(PVOID number);
#define ALL_PROCESSOR_GROUPS 0xffff
KWINPLAT_API ULONG KeQueryActiveProcessorCountEx(USHORT group);

// Timers
KWINPLAT_API VOID KeInitializeTimer(PKTIMER t);
KWINPLAT_API VOID KeInitializeTimerEx(PKTIMER t, TIMER_TYPE type);
// A negative due time is relative, in 100 ns units: -10,000 means 1 ms from now. Setting a timer
// that is already pending replaces its earlier due time.
KWINPLAT_API BOOLEAN KeSetTimer(PKTIMER t, LARGE_INTEGER due, PKDPC dpc);
KWINPLAT_API BOOLEAN KeSetTimerEx(PKTIMER t, LARGE_INTEGER due, LONG period_ms, PKDPC dpc);
// Stops a pending expiry, but not a DPC that the timer has already queued. That routine may still
// be waiting to run or running when this returns.
KWINPLAT_API BOOLEAN KeCancelTimer(PKTIMER t);

// ---------------------------------------------------------------------------
// Objects, threads, work items
typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
#define OBJ_KERNEL_HANDLE 0x00000200L
// Fills all six fields, so the structure needs no clearing beforehand. The arguments are name,
// attributes, root, security, which is not the field order. p is evaluated once per field and
// should have no side effects.
#define InitializeObjectAttributes(p, n, a, r, s)                                                  \
    do {                                                                                           \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                   \
        (p)->RootDirectory = r;                                                                    \
        (p)->Attributes = a;                                                                       \
        (p)->ObjectName = n;                                                                       \
        (p)->SecurityDescriptor = s;                                                               \
        (p)->SecurityQualityOfService = NULL;                                                      \
    } while (0)

typedef VOID KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;
typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

// The result is a handle, while the wait calls take an object. To join the thread later, turn the
// handle into an object with ObReferenceObjectByHandle, close the handle, wait on the object, then
// drop the reference.
KWINPLAT_API NTSTATUS PsCreateSystemThread(PHANDLE handle, ULONG access, POBJECT_ATTRIBUTES attrs,
                                           HANDLE process, PCLIENT_ID client,
                                           PKSTART_ROUTINE routine, PVOID context);
KWINPLAT_API NTSTATUS PsTerminateSystemThread(NTSTATUS status);
KWINPLAT_API PETHREAD PsGetCurrentThread(void);
KWINPLAT_API HANDLE PsGetCurrentProcessId(void);
KWINPLAT_API KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KWINPLAT_API NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access,
                                                POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                                PVOID* object, PVOID info);
KWINPLAT_API VOID ObfReferenceObject(PVOID object);
KWINPLAT_API VOID ObfDereferenceObject(PVOID object);
#define ObReferenceObject(o) ObfReferenceObject(o)
#define ObDereferenceObject(o) ObfDereferenceObject(o)
KWINPLAT_API NTSTATUS ZwClose(HANDLE handle);

typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _DEVICE_OBJECT {
    PDRIVER_OBJECT DriverObject;
    PVOID DeviceExtension;
    ULONG DeviceType;
    ULONG Characteristics;
} DEVICE_OBJECT, *PDEVICE_OBJECT;
struct _DRIVER_OBJECT {
    PDEVICE_OBJECT DeviceObject;
    UNICODE_STRING DriverName;
    PVOID DriverExtension;
};

typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef VOID IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
// Moves work from a DPC to a thread at PASSIVE_LEVEL, where blocking is allowed. The result can be
// NULL, and the item must not be freed while it is still queued.
KWINPLAT_API PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device);
KWINPLAT_API VOID IoFreeWorkItem(PIO_WORKITEM item);
KWINPLAT_API VOID IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine,
                                  WORK_QUEUE_TYPE queue, PVOID context);

// ---------------------------------------------------------------------------
// Memory descriptor lists over user buffers (another process's memory).
typedef struct _MDL {
    struct _MDL* Next;
    SHORT Size;
    SHORT MdlFlags;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
    PVOID Private; // the stand-in's record of locked pages
} MDL, *PMDL;
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
// Covers this one descriptor. The length of a chain is the sum over the Next links.
#define MmGetMdlByteCount(m) ((m)->ByteCount)
#define MmGetMdlVirtualAddress(m) ((PVOID)((PCHAR)((m)->StartVa) + (m)->ByteOffset))
// Reuses the stored address when the MDL is mapped already or describes non-paged pool, and
// otherwise makes a new mapping, for which the pages must be locked first. The FALSE argument asks
// for NULL on failure instead of stopping the system, so callers must test the result. m is
// evaluated more than once.
#define MmGetSystemAddressForMdlSafe(m, prio)                                                      \
    (((m)->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))                     \
         ? (m)->MappedSystemVa                                                                     \
         : MmMapLockedPagesSpecifyCache((m), KernelMode, MmCached, NULL, FALSE, (prio)))

typedef struct _IRP* PIRP;
// Describes the range but does not lock it. For user memory the order is allocate,
// MmProbeAndLockPages, map, use, then MmUnlockPages and IoFreeMdl.
KWINPLAT_API PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN secondary, BOOLEAN charge_quota,
                                PIRP irp);
KWINPLAT_API VOID IoFreeMdl(PMDL mdl);
KWINPLAT_API VOID MmBuildMdlForNonPagedPool(PMDL mdl);
// Returns no status: a bad range is reported by raising, so the call belongs inside __try. When it
// raises, the pages are not locked and the handler frees the MDL without unlocking it.
KWINPLAT_API VOID MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION op);
KWINPLAT_API VOID MmUnlockPages(PMDL mdl);
KWINPLAT_API PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode,
                                                MEMORY_CACHING_TYPE cache, PVOID base,
                                                ULONG bugcheck, ULONG priority);
KWINPLAT_API VOID MmUnmapLockedPages(PVOID base, PMDL mdl);
// Checks the range at this moment only. The owner can unmap the memory afterwards, so the later
// accesses need to be inside __try as well.
KWINPLAT_API VOID ProbeForRead(const volatile VOID* address, SIZE_T length, ULONG alignment);
KWINPLAT_API VOID ProbeForWrite(volatile VOID* address, SIZE_T length, ULONG alignment);

// ---------------------------------------------------------------------------
// Event tracing for kernel providers (self-describing events); the events reach the
// same trace session as the user-mode layer's providers.
typedef VOID ETWENABLECALLBACK(LPCGUID SourceId, ULONG ControlCode, UCHAR Level,
                               ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword,
                               PEVENT_FILTER_DESCRIPTOR FilterData, PVOID CallbackContext);
typedef ETWENABLECALLBACK* PETWENABLECALLBACK;
KWINPLAT_API NTSTATUS EtwRegister(LPCGUID provider, PETWENABLECALLBACK callback, PVOID context,
                                  PREGHANDLE handle);
KWINPLAT_API NTSTATUS EtwUnregister(REGHANDLE handle);
KWINPLAT_API NTSTATUS EtwSetInformation(REGHANDLE handle, EVENT_INFO_CLASS cls, PVOID info,
                                        ULONG length);
KWINPLAT_API NTSTATUS EtwWriteTransfer(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor,
                                       LPCGUID activity, LPCGUID related, ULONG count,
                                       PEVENT_DATA_DESCRIPTOR data);

// ---------------------------------------------------------------------------
// Debug output
#define DPFLTR_IHVNETWORK_ID 79
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_INFO_LEVEL 3
KWINPLAT_API ULONG DbgPrintEx(ULONG component, ULONG level, PCSTR format, ...);
