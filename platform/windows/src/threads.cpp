// Threads, time, critical sections, slim reader/writer locks and condition variables.
#include "ext_clock.h"
#include <windows.h>

#include "winplat_handle.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

class thread_object : public winplat::kernel_object {
public:
    const char* kind() const override { return "thread"; }
    bool waitable() const override { return true; }
    // Polls without blocking. It takes m, so a caller that gets WAIT_OBJECT_0 also finds exit_code
    // stored, because thread_main writes both fields under one lock.
    DWORD try_wait() override {
        std::lock_guard<std::mutex> g(m);
        return done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }

    std::mutex m;
    // Signals that tid was set or suspended was cleared. The end of the thread is announced
    // through notify_state_change instead.
    std::condition_variable cv;
    bool done = false;
    bool suspended = false;
    DWORD exit_code = STILL_ACTIVE;
    // Stays 0 until the new thread has run its first lines in thread_main, so 0 means "not known
    // yet" and GetThreadId waits for it to change.
    DWORD tid = 0;
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID param = nullptr;
};

// Carries a shared_ptr through the single void* that pthread_create passes on. CreateThread
// allocates it; thread_main owns it once the thread exists, and CreateThread frees it if creation
// fails.
struct launch {
    std::shared_ptr<thread_object> self;
};

void* thread_main(void* p) {
    std::unique_ptr<launch> l(static_cast<launch*>(p));
    // This reference keeps the object alive for the whole run, even if the creator's handle is
    // gone before the thread ends.
    auto t = l->self;
    {
        std::unique_lock<std::mutex> g(t->m);
        // Published before the suspended wait below. Otherwise CreateThread with CREATE_SUSPENDED
        // and a thread id pointer would wait for a tid that only ResumeThread could bring about.
        t->tid = static_cast<DWORD>(syscall(SYS_gettid));
        t->cv.notify_all();
        // The predicate is tested before sleeping, so a ResumeThread that ran before this point is
        // not lost.
        t->cv.wait(g, [&] { return !t->suspended; });
    }
    // Runs without m held, so other threads can query the exit code, id or wait state while the
    // start routine works.
    DWORD code = t->start(t->param);
    {
        std::lock_guard<std::mutex> g(t->m);
        t->exit_code = code;
        t->done = true;
    }
    // Called after m is released, since waiters look at the result through try_wait, which takes m
    // itself.
    winplat::notify_state_change();
    return nullptr;
}

long futex(uint32_t* addr, int op, uint32_t val, const timespec* ts) {
    return syscall(SYS_futex, addr, op, val, ts, nullptr, 0);
}

// Splits milliseconds so that tv_nsec stays below one second: 1500 becomes 1 s and 500000000 ns.
timespec relative(DWORD ms) {
    timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return ts;
}

// FILETIME counts 100 ns intervals since 1601-01-01.
constexpr uint64_t epoch_delta_100ns = 116444736000000000ull;

// struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. Weekdays
// start at Sunday = 0 on both sides and need no shift.
void to_systemtime(const struct tm& t, WORD ms, LPSYSTEMTIME st) {
    st->wYear = static_cast<WORD>(t.tm_year + 1900);
    st->wMonth = static_cast<WORD>(t.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
    st->wDay = static_cast<WORD>(t.tm_mday);
    st->wHour = static_cast<WORD>(t.tm_hour);
    st->wMinute = static_cast<WORD>(t.tm_min);
    st->wSecond = static_cast<WORD>(t.tm_sec);
    st->wMilliseconds = ms;
}

// The pthread mutex lives inside the caller's CRITICAL_SECTION, with no separate allocation. The
// assertion stops the build if it would not fit in Opaque.
pthread_mutex_t* cs_mutex(LPCRITICAL_SECTION cs) {
    static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::Opaque));
    return reinterpret_cast<pthread_mutex_t*>(cs->Opaque);
}

// SRW lock word: the low 32 bits of the pointer-sized lock.
constexpr uint32_t srw_writer = 0x80000000u;
// Set when a thread is about to sleep on the word, so that a release with no sleepers can skip the
// futex call.
constexpr uint32_t srw_waiters = 0x40000000u;
// Mask for the number of shared holders. A word of 0x40000002 means two readers hold the lock and
// someone is waiting.
constexpr uint32_t srw_readers = 0x3FFFFFFFu;

uint32_t* srw_word(PSRWLOCK l) {
    return reinterpret_cast<uint32_t*>(&l->Ptr);
}
// For a condition variable the word is a wake counter, not a pointer; cv_sleep compares it to
// notice wakes.
uint32_t* cv_word(PCONDITION_VARIABLE c) {
    return reinterpret_cast<uint32_t*>(&c->Ptr);
}

// Sleeps until the word differs from what srw_try saw, and may also return early. It promises
// nothing about the lock, so srw_acquire tries again after each return.
void srw_wait(uint32_t* w, uint32_t seen) {
    if (!(seen & srw_waiters)) {
        // The waiters bit must be in place before sleeping, or the release would not know to wake
        // anyone. If the word changed meanwhile, the lock may be free, so the function returns for
        // another try.
        if (!__atomic_compare_exchange_n(w, &seen, seen | srw_waiters, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_RELAXED))
            return;
        seen |= srw_waiters;
    }
    // The kernel compares the word with seen before sleeping. A release between the exchange and
    // this call has changed the word, so the call returns at once and the wake is not missed.
    futex(w, FUTEX_WAIT_PRIVATE, seen, nullptr);
}

// Wakes all sleepers because the releasing thread has cleared the one waiters bit they share. Any
// that lose the race set it again in srw_wait.
void srw_wake(uint32_t* w) {
    futex(w, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

// Takes the lock word without blocking. A writer needs it free; a reader only needs no writer.
// On failure *seen is the word that stood in the way, for srw_wait.
bool srw_try(uint32_t* w, bool exclusive, uint32_t* seen) {
    // The waiters bit is not among the blockers, so a word of 0x40000000 is free to take. A writer
    // turns it into 0xC0000000, keeping the bit so that its release wakes the sleepers.
    const uint32_t blocked_by = exclusive ? srw_writer | srw_readers : srw_writer;
    uint32_t s = __atomic_load_n(w, __ATOMIC_RELAXED);
    // A failed exchange reloads s, so the loop tests the fresh word. With two readers the word is
    // 2: a third reader makes it 3, while a writer fails with *seen = 2.
    while (!(s & blocked_by))
        if (__atomic_compare_exchange_n(w, &s, exclusive ? s | srw_writer : s + 1, false,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return true;
    *seen = s;
    return false;
}

void srw_acquire(uint32_t* w, bool exclusive) {
    uint32_t seen;
    while (!srw_try(w, exclusive, &seen))
        srw_wait(w, seen);
}

} // namespace

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE start,
                           LPVOID param, DWORD flags, LPDWORD lpThreadId) {
    if (winplat::take_injected_failure("CreateThread", nullptr))
        return nullptr;
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto t = std::make_shared<thread_object>();
    t->start = start;
    t->param = param;
    t->suspended = (flags & CREATE_SUSPENDED) != 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Sizes under the pthread minimum, including 0 for "default", leave the attribute's default
    // stack size in place.
    if (dwStackSize >= static_cast<SIZE_T>(PTHREAD_STACK_MIN))
        pthread_attr_setstacksize(&attr, dwStackSize);
    pthread_t id;
    auto* l = new launch{t};
    int r = pthread_create(&id, &attr, thread_main, l);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        // No thread ran, so thread_main never took ownership of the launch block.
        delete l;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpThreadId) {
        std::unique_lock<std::mutex> g(t->m);
        // The id comes from the new thread itself, so the creator has to wait for it. A suspended
        // thread still gets this far.
        t->cv.wait(g, [&] { return t->tid != 0; });
        *lpThreadId = t->tid;
    }
    return winplat::handle_insert(t);
}

// Suspension is a flag, not a count: the first call on a suspended thread returns 1 and lets it
// run, later calls return 0 and change nothing. A bad handle gives (DWORD)-1.
DWORD WINAPI ResumeThread(HANDLE hThread) {
    auto t = winplat::handle_get_as<thread_object>(hThread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    std::lock_guard<std::mutex> g(t->m);
    DWORD previous = t->suspended ? 1 : 0;
    t->suspended = false;
    t->cv.notify_all();
    return previous;
}

// Yields STILL_ACTIVE until thread_main has stored the start routine's result, and this holds for
// a suspended thread too.
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    auto t = winplat::handle_get_as<thread_object>(hThread);
    if (!t || !lpExitCode) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(t->m);
    *lpExitCode = t->exit_code;
    return TRUE;
}

// The priority is ignored; only the handle is checked, so success does not mean that scheduling
// changed.
BOOL WINAPI SetThreadPriority(HANDLE hThread, int) {
    if (hThread == GetCurrentThread())
        return TRUE;
    if (!winplat::handle_get_as<thread_object>(hThread)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// Stops nothing and returns FALSE in each case. The last error tells a real thread handle
// (ERROR_NOT_SUPPORTED) from a bad one (ERROR_INVALID_HANDLE).
BOOL WINAPI TerminateThread(HANDLE hThread, DWORD) {
    SetLastError(winplat::handle_get_as<thread_object>(hThread) ? ERROR_NOT_SUPPORTED
                                                                : ERROR_INVALID_HANDLE);
    return FALSE;
}

DWORD WINAPI GetThreadId(HANDLE hThread) {
    if (hThread == GetCurrentThread())
        return GetCurrentThreadId();
    auto t = winplat::handle_get_as<thread_object>(hThread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::unique_lock<std::mutex> g(t->m);
    // Blocks briefly if the thread was only just created; 0 is returned only for a bad handle.
    t->cv.wait(g, [&] { return t->tid != 0; });
    return t->tid;
}

// Uses the same kernel thread id that thread_main stores, so it agrees with GetThreadId and with
// the id CreateThread hands out.
DWORD WINAPI GetCurrentThreadId(void) {
    return static_cast<DWORD>(syscall(SYS_gettid));
}
DWORD WINAPI GetCurrentProcessId(void) {
    return static_cast<DWORD>(getpid());
}
// A fixed pseudo-handle meaning "the calling thread". GetThreadId and SetThreadPriority compare
// against it before they look up a handle.
HANDLE WINAPI GetCurrentThread(void) {
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}
HANDLE WINAPI GetCurrentProcess(void) {
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}

void WINAPI Sleep(DWORD ms) {
    timespec ts = relative(ms == INFINITE ? 0x7FFFFFFF : ms);
    // nanosleep writes the time left back into ts, so a signal only splits the sleep and does not
    // restart it from the full length.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

DWORD WINAPI SleepEx(DWORD ms, BOOL) {
    Sleep(ms);
    return 0;
}

BOOL WINAPI SwitchToThread(void) {
    return sched_yield() == 0;
}
// The monotonic clock in nanoseconds, or where a test holds it.
static int64_t tick_ns() {
    // A negative value means that the clock is not held, and the real one is read.
    if (const int64_t held = winplat::clock_test::held_ns(); held >= 0)
        return held;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

DWORD WINAPI GetTickCount(void) {
    // Keeps the low 32 bits, so the value wraps to 0 after 2^32 ms, about 49.7 days.
    return static_cast<DWORD>(GetTickCount64());
}
ULONGLONG WINAPI GetTickCount64(void) {
    return static_cast<ULONGLONG>(tick_ns() / 1000000) + winplat::clock_test::offset_ms();
}

// Counts nanoseconds, which must match the 1000000000 per second reported by
// QueryPerformanceFrequency. The test offset is scaled from ms so that this counter and
// GetTickCount64 move together.
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* c) {
    c->QuadPart = tick_ns() + static_cast<LONGLONG>(winplat::clock_test::offset_ms()) * 1000000LL;
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* f) {
    f->QuadPart = 1000000000LL;
    return TRUE;
}

// Reads the real-time clock, so holding tick_ns does not freeze it; the test offset is added in
// whole seconds.
void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += static_cast<time_t>(winplat::clock_test::offset_ms() / 1000);
    // One second is 10000000 units of 100 ns, so Unix time 1 gives 116444736010000000. The sum is
    // then cut into two 32-bit halves.
    uint64_t v = epoch_delta_100ns + static_cast<uint64_t>(ts.tv_sec) * 10000000ull +
                 static_cast<uint64_t>(ts.tv_nsec / 100);
    ft->dwLowDateTime = static_cast<DWORD>(v);
    ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

// The current time, broken down in UTC (gmtime_r) or local time (localtime_r).
static void now_as_systemtime(struct tm* (*breakdown)(const time_t*, struct tm*), LPSYSTEMTIME st) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += static_cast<time_t>(winplat::clock_test::offset_ms() / 1000);
    struct tm t;
    breakdown(&ts.tv_sec, &t);
    to_systemtime(t, static_cast<WORD>(ts.tv_nsec / 1000000), st);
}

void WINAPI GetSystemTime(LPSYSTEMTIME st) {
    now_as_systemtime(gmtime_r, st);
}

void WINAPI GetLocalTime(LPSYSTEMTIME st) {
    now_as_systemtime(localtime_r, st);
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
    uint64_t v = (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
    // Times before 1970 are refused, because the unsigned subtraction below would wrap round to a
    // huge value.
    if (v < epoch_delta_100ns) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    v -= epoch_delta_100ns;
    time_t secs = static_cast<time_t>(v / 10000000ull);
    struct tm t;
    gmtime_r(&secs, &t);
    // The remainder within the second is in 100 ns units and 10000 of them make a millisecond:
    // 1234567 becomes 123, and the rest is dropped.
    to_systemtime(t, static_cast<WORD>((v % 10000000ull) / 10000), st);
    return TRUE;
}

// Treats the fields as UTC through timegm and does not read wDayOfWeek. For example, 1970-01-02
// 00:00:00.005 lands 86400 * 10000000 + 50000 = 864000050000 units after the Unix epoch.
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
    struct tm t {};
    t.tm_year = st->wYear - 1900;
    t.tm_mon = st->wMonth - 1;
    t.tm_mday = st->wDay;
    t.tm_hour = st->wHour;
    t.tm_min = st->wMinute;
    t.tm_sec = st->wSecond;
    time_t secs = timegm(&t);
    uint64_t v = epoch_delta_100ns + static_cast<uint64_t>(secs) * 10000000ull +
                 static_cast<uint64_t>(st->wMilliseconds) * 10000ull;
    ft->dwLowDateTime = static_cast<DWORD>(v);
    ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
    return TRUE;
}

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // The owner of a critical section may enter it again, which a default pthread mutex does not
    // allow. Each successful enter then needs its own leave.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(cs_mutex(cs), &a);
    pthread_mutexattr_destroy(&a);
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
    InitializeCriticalSection(cs);
    return TRUE;
}

BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD, DWORD) {
    InitializeCriticalSection(cs);
    return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutex_lock(cs_mutex(cs));
}
// Also succeeds when the calling thread already owns the section, since the mutex is recursive;
// that entry needs a leave as well.
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    return pthread_mutex_trylock(cs_mutex(cs)) == 0;
}
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutex_unlock(cs_mutex(cs));
}
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutex_destroy(cs_mutex(cs));
}

// An all-zero word means no writer, no readers and no waiters.
void WINAPI InitializeSRWLock(PSRWLOCK l) {
    l->Ptr = nullptr;
}

void WINAPI AcquireSRWLockExclusive(PSRWLOCK l) {
    srw_acquire(srw_word(l), true);
}

void WINAPI AcquireSRWLockShared(PSRWLOCK l) {
    srw_acquire(srw_word(l), false);
}

BOOLEAN WINAPI TryAcquireSRWLockExclusive(PSRWLOCK l) {
    uint32_t seen;
    return srw_try(srw_word(l), true, &seen) ? TRUE : FALSE;
}

BOOLEAN WINAPI TryAcquireSRWLockShared(PSRWLOCK l) {
    uint32_t seen;
    return srw_try(srw_word(l), false, &seen) ? TRUE : FALSE;
}

void WINAPI ReleaseSRWLockExclusive(PSRWLOCK l) {
    uint32_t* w = srw_word(l);
    // Drops the writer and waiters bits in one step, and the old value shows whether anyone slept.
    // Release order pairs with the acquire in srw_try, so the next holder sees this one's writes.
    uint32_t old = __atomic_fetch_and(w, ~(srw_writer | srw_waiters), __ATOMIC_RELEASE);
    if (old & srw_waiters)
        srw_wake(w);
}

void WINAPI ReleaseSRWLockShared(PSRWLOCK l) {
    uint32_t* w = srw_word(l);
    uint32_t old = __atomic_fetch_sub(w, 1, __ATOMIC_RELEASE);
    // The old value is from before the subtraction, so a count of 1 means that this was the last
    // reader. While others remain, a waiting writer could not get in and is left asleep.
    if ((old & srw_readers) == 1 && (old & srw_waiters)) {
        __atomic_fetch_and(w, ~srw_waiters, __ATOMIC_RELAXED);
        srw_wake(w);
    }
}

void WINAPI InitializeConditionVariable(PCONDITION_VARIABLE c) {
    c->Ptr = nullptr;
}

// Shared body of both sleep calls, with the lock type hidden behind two callbacks. TRUE does not
// prove that a wake was meant for this thread, so callers must test their condition again in a
// loop.
static BOOL cv_sleep(PCONDITION_VARIABLE c, DWORD ms, void (*unlock)(void*), void (*relock)(void*),
                     void* lock) {
    uint32_t* w = cv_word(c);
    // Read while the caller still holds its lock. A wake that comes after the unlock changes the
    // counter, so the futex call returns instead of sleeping through it.
    uint32_t seq = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    unlock(lock);
    timespec ts = relative(ms);
    long r = futex(w, FUTEX_WAIT_PRIVATE, seq, ms == INFINITE ? nullptr : &ts);
    // Saved at once, because relock may make system calls that overwrite errno.
    int e = errno;
    relock(lock);
    if (r != 0 && e == ETIMEDOUT) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SleepConditionVariableCS(PCONDITION_VARIABLE c, PCRITICAL_SECTION cs, DWORD ms) {
    return cv_sleep(
        c, ms, [](void* p) { LeaveCriticalSection(static_cast<PCRITICAL_SECTION>(p)); },
        [](void* p) { EnterCriticalSection(static_cast<PCRITICAL_SECTION>(p)); }, cs);
}

BOOL WINAPI SleepConditionVariableSRW(PCONDITION_VARIABLE c, PSRWLOCK l, DWORD ms, ULONG flags) {
    // The flag must match how the caller holds the lock. Releasing a shared hold as an exclusive
    // one would leave the reader count at 1 and keep writers out.
    if (flags & CONDITION_VARIABLE_LOCKMODE_SHARED)
        return cv_sleep(
            c, ms, [](void* p) { ReleaseSRWLockShared(static_cast<PSRWLOCK>(p)); },
            [](void* p) { AcquireSRWLockShared(static_cast<PSRWLOCK>(p)); }, l);
    return cv_sleep(
        c, ms, [](void* p) { ReleaseSRWLockExclusive(static_cast<PSRWLOCK>(p)); },
        [](void* p) { AcquireSRWLockExclusive(static_cast<PSRWLOCK>(p)); }, l);
}

void WINAPI WakeConditionVariable(PCONDITION_VARIABLE c) {
    uint32_t* w = cv_word(c);
    // The counter moves before the futex call, which covers a thread that has read it but is not
    // asleep yet. With no sleepers, the wake is not kept for later ones.
    __atomic_fetch_add(w, 1, __ATOMIC_RELEASE);
    futex(w, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void WINAPI WakeAllConditionVariable(PCONDITION_VARIABLE c) {
    uint32_t* w = cv_word(c);
    __atomic_fetch_add(w, 1, __ATOMIC_RELEASE);
    futex(w, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

} // extern "C"
