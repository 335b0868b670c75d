// The kernel core of the stand-in: IRQL per thread, spin locks, pool counted per tag,
// rundown protection, the dispatcher (events, timers, threads, waits) over one lock,
// the interrupt-time clock (real or stepped), per-processor DPC threads, work items,
// object references and memory descriptor lists over another process's memory.
#include "internal.h"
#include "winkplat_test.h"

#include "winplat_handle.h"
#include "winplat_test.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace winkplat::detail;

namespace {

// Each host thread carries its own IRQL here. It is only a recorded number that the checks below
// compare against: nothing is masked, so the host may still preempt a thread at DISPATCH_LEVEL.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local int t_processor = -1;

enum : LONG {
    kTypeNotificationEvent = 0,
    kTypeSynchronizationEvent = 1,
    kTypeThread = 6,
    kTypeNotificationTimer = 8,
    kTypeSynchronizationTimer = 9,
};

// One lock guards the kernel objects' signal states, the timer set and the waiter counts. One
// condition serves waiting threads, the timer thread, rundown waits and the test helpers, so
// wakers use notify_all and sleepers recheck their own condition. The clock fields are atomic
// because now_100ns reads them without the lock. Timers are held as raw pointers, so an armed
// KTIMER must be cancelled before its memory goes away.
struct dispatcher {
    std::mutex lock;
    std::condition_variable cv;
    std::atomic<bool> stepped{false};
    std::atomic<uint64_t> stepped_now{0};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::set<PKTIMER> timers;
    int waiters = 0;
    int timed_waiters = 0;
    bool timer_thread_started = false;
};

// The object is allocated once and never destroyed, so detached threads can go on using it while
// the process exits. The other singletons below follow the same pattern.
dispatcher& disp() {
    static dispatcher* d = new dispatcher;
    return *d;
}

// Time is in units of 100 ns and begins at 10,000,000, which is one second. Five milliseconds
// after the first disp() call it reads 5,000,000 / 100 + 10,000,000 = 10,050,000.
uint64_t real_now() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - disp().start)
                                     .count() /
                                 100) +
           10000000ull; // boot did not happen at zero
}

uint64_t now_100ns() {
    return disp().stepped ? disp().stepped_now.load() : real_now();
}

// The lowest byte of the tag becomes the first character, so 0x64636261 gives "abcd". pool_count
// packs its text in the same order.
std::string tag_text(ULONG tag) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((tag >> (8 * i)) & 0xFF);
    return s;
}

// Sits directly in front of the block the caller gets, so pool_free finds it by stepping back one
// header from the pointer.
struct pool_header {
    ULONG tag;
    ULONG magic;
    size_t size;
};
constexpr ULONG kPoolMagic = 0x4C4F4F50;

struct pool_book {
    std::mutex lock;
    std::map<ULONG, size_t> counts;
};
pool_book& pool() {
    static pool_book* p = new pool_book;
    return *p;
}

// --- Processors and DPCs
struct processor {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<PKDPC> queue;
    // Counts a DPC that has left the queue but not yet returned. Without it KeFlushQueuedDpcs
    // would see an empty queue and return while a routine was still running.
    int running = 0;
};

struct dpc_system {
    std::vector<std::unique_ptr<processor>> cpus;
    std::mutex held_lock;
    std::vector<PKDPC> held;
    // Atomic so that KeInsertQueueDpc can test it without a lock on the usual path. It is tested
    // again under held_lock before a DPC is put in the held list.
    std::atomic<bool> hold{false};
    std::once_flag started;
};
dpc_system& dpcs() {
    static dpc_system* d = new dpc_system;
    return *d;
}
// Clamped to the range 2 to 8: a host that reports 0 or 1 still gets two processors, so DPCs can
// run in parallel, and a host with 16 gets eight.
ULONG processor_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n < 2 ? 2 : n > 8 ? 8 : n;
}

// The routine and its arguments are copied before Inserted is cleared. From that moment another
// thread, or the routine itself, may queue the same DPC with new arguments, and the routine may
// also release the memory holding it, so dpc is not read after the call.
void run_dpc(PKDPC dpc) {
    PKDEFERRED_ROUTINE r = dpc->DeferredRoutine;
    PVOID ctx = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
    __atomic_store_n(&dpc->Inserted, 0, __ATOMIC_SEQ_CST);
    r(dpc, ctx, a1, a2);
    if (t_irql != DISPATCH_LEVEL)
        bugcheck("DPC returned at another IRQL", 0x133);
}

// One thread stands for one processor, so DPCs of the same processor run one after another in
// queue order, while those of different processors may overlap. The lock is dropped around the
// routine so that it can queue further DPCs, even to its own processor.
void dpc_thread(int index) {
    t_processor = index;
    t_irql = DISPATCH_LEVEL;
    processor& p = *dpcs().cpus[index];
    std::unique_lock<std::mutex> lk(p.lock);
    for (;;) {
        p.cv.wait(lk, [&] { return !p.queue.empty(); });
        PKDPC dpc = p.queue.front();
        p.queue.pop_front();
        ++p.running;
        lk.unlock();
        run_dpc(dpc);
        lk.lock();
        --p.running;
        // Wakes flushing threads, which sleep on the same condition as this worker and need to see
        // running fall back to zero.
        p.cv.notify_all();
    }
}

// The vector is filled completely before the first thread starts, because dpc_thread indexes it
// without a lock and a later push_back could move its storage.
void start_dpcs() {
    std::call_once(dpcs().started, [] {
        ULONG n = processor_count();
        for (ULONG i = 0; i < n; ++i)
            dpcs().cpus.push_back(std::make_unique<processor>());
        for (ULONG i = 0; i < n; ++i)
            std::thread(dpc_thread, static_cast<int>(i)).detach();
    });
}

// DPC threads report their own index. Any other thread is given a number round robin on its first
// call and keeps it: with four processors the fifth such thread gets 4 % 4 = 0. This is a label
// for choosing a queue, not the CPU the host runs the thread on.
int current_processor() {
    if (t_processor >= 0)
        return t_processor;
    static std::atomic<int> next{0};
    thread_local int mine = next++ % static_cast<int>(processor_count());
    return mine;
}

void queue_dpc_now(PKDPC dpc) {
    start_dpcs();
    processor& p = *dpcs().cpus[current_processor() % dpcs().cpus.size()];
    std::lock_guard<std::mutex> g(p.lock);
    p.queue.push_back(dpc);
    p.cv.notify_all();
}

// --- Work items
struct work_system {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<PIO_WORKITEM> queue;
    // Items queued while hold is set wait here with their queued flag still true, so freeing or
    // requeueing them stops in a bugcheck just as for items in the live queue.
    std::vector<PIO_WORKITEM> held;
    bool hold = false;
    int running = 0;
    bool started = false;
};
work_system& work() {
    static work_system* w = new work_system;
    return *w;
}

// --- An event clear held by a test: the next clearing thread parks before the clear
struct clear_hold {
    std::mutex lock;
    std::condition_variable cv;
    std::atomic<bool> armed{false};
    // Non-null while a thread sits in park_if_clear_held. Tests read it through held_event_clear
    // to learn that the clear has been reached.
    PRKEVENT parked = nullptr;
};
clear_hold& clears() {
    static clear_hold* c = new clear_hold;
    return *c;
}

// Runs before the caller takes the dispatcher lock, so other threads can still set the event and
// wait while this one is parked. That lets a test place a KeSetEvent exactly between the decision
// to clear and the clear itself. The first test of armed is a cheap way out; the second, under the
// lock, catches a release that came in between.
void park_if_clear_held(PRKEVENT e) {
    clear_hold& c = clears();
    if (!c.armed)
        return;
    std::unique_lock<std::mutex> lk(c.lock);
    if (!c.armed || c.parked)
        return; // only the first clear after the hold parks
    c.parked = e;
    c.cv.wait(lk, [&] { return !c.armed; });
    c.parked = nullptr;
}

// --- Completions of injected packets
struct completion_system {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    std::vector<std::function<void()>> held;
    bool hold = false;
    int running = 0;
    bool started = false;
};
completion_system& completions() {
    static completion_system* c = new completion_system;
    return *c;
}

// --- Referenced objects: threads and user-mode events behind handles.
// No virtual members: the dispatcher header must stay at offset 0, where the wait
// functions look for it.
struct kobject {
    DISPATCHER_HEADER Header;
    // A new object starts with one reference, owned by its creator. The last release calls
    // destroy, which knows the real type, since there is no virtual destructor to do it.
    std::atomic<long> refs{1};
    void (*destroy)(kobject*) = nullptr;
};

} // namespace

struct _KTHREAD : kobject {
    PKSTART_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    KPRIORITY priority = 8;
};

struct _IO_WORKITEM {
    PDEVICE_OBJECT device;
    PIO_WORKITEM_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    // True from IoQueueWorkItem until the worker takes the item off the queue. It is read and
    // written under the work lock there, and it is what rejects a second queueing.
    bool queued = false;
};

namespace {

// A user-mode event opened on behalf of the driver. Its Header.Extension is non-null, and this is
// how the wait, set and clear functions tell it from a plain KEVENT and go to the handle instead
// of SignalState.
struct user_event : kobject {
    HANDLE handle = nullptr;
};

// What a kernel HANDLE points to. It owns one reference on the object, and ZwClose clears magic
// before dropping that reference.
struct kernel_handle {
    ULONG magic = 0x4B484E44;
    kobject* object;
};

thread_local PKTHREAD t_thread = nullptr;

// Thrown by PsTerminateSystemThread and caught at the base of the system thread, so the stack
// unwinds and the exit code there still runs.
struct thread_exit {};

// fetch_sub returns the count before the decrement, so 1 means that this was the last reference
// and the object must not be touched afterwards.
void release_object(kobject* o) {
    if (o->refs.fetch_sub(1) == 1)
        o->destroy(o);
}

// For a kernel object the caller must hold the dispatcher lock. For a user-mode event the
// zero-timeout wait is the test itself, and on an auto-reset event a successful test also takes
// the signal.
bool is_signalled(DISPATCHER_HEADER* h) {
    if (h->Extension) {
        auto* ue = reinterpret_cast<user_event*>(h);
        return WaitForSingleObject(ue->handle, 0) == WAIT_OBJECT_0;
    }
    return h->SignalState > 0;
}

// Called once a wait is satisfied. Synchronization events and timers go back to unsignalled so
// that one signal releases one waiter; notification objects and ended threads stay signalled for
// later waits.
void consume(DISPATCHER_HEADER* h) {
    if (h->Extension)
        return; // the user-mode wait already took an auto-reset signal
    if (h->Type == kTypeSynchronizationEvent || h->Type == kTypeSynchronizationTimer)
        h->SignalState = 0;
}

// Needs the dispatcher lock. It signals the timers that are due, rearms periodic ones and drops
// one-shot ones, then wakes the waiters. DPCs are gathered first and queued at the end, still
// under the lock, so the lock order is dispatcher first, then the DPC locks; code holding a DPC
// lock must not take the dispatcher lock.
void fire_due_timers_locked() {
    dispatcher& d = disp();
    const uint64_t now = now_100ns();
    std::vector<PKDPC> to_queue;
    // Erasing a one-shot timer invalidates the iterator, so the scan starts over. Periodic timers
    // already handled are not fired twice, because their DueTime has been moved past now.
    for (bool again = true; again;) {
        again = false;
        for (auto it = d.timers.begin(); it != d.timers.end(); ++it) {
            PKTIMER t = *it;
            if (t->DueTime > now)
                continue;
            t->Header.SignalState = 1;
            if (t->Dpc)
                to_queue.push_back(t->Dpc);
            if (t->Period > 0) {
                // The next due time counts from the old one to avoid drift. If that is past as
                // well, the missed ticks are merged into one: a 10 ms timer due at 10 ms and
                // looked at when the clock reads 35 ms fires once and is next due at 45 ms.
                t->DueTime += static_cast<uint64_t>(t->Period) * 10000;
                if (t->DueTime <= now)
                    t->DueTime = now + static_cast<uint64_t>(t->Period) * 10000;
            } else {
                t->Inserted = 0;
                d.timers.erase(it);
                again = true;
                break;
            }
        }
    }
    d.cv.notify_all();
    for (PKDPC dpc : to_queue)
        KeInsertQueueDpc(dpc, nullptr, nullptr);
}

// Under the real clock it sleeps until the earliest due time, or until KeSetTimerEx wakes it for a
// new one. While the clock is stepped it fires nothing and merely looks again every 50 ms, leaving
// the timers to advance_ms.
void timer_thread() {
    dispatcher& d = disp();
    std::unique_lock<std::mutex> lk(d.lock);
    for (;;) {
        if (d.stepped || d.timers.empty()) {
            d.cv.wait_for(lk, std::chrono::milliseconds(50));
        } else {
            uint64_t earliest = UINT64_MAX;
            for (PKTIMER t : d.timers)
                earliest = std::min<uint64_t>(earliest, t->DueTime);
            const uint64_t now = real_now();
            // Dividing by 10 turns 100 ns units into microseconds and rounds down, so one is added
            // to avoid waking early: 25 units are 2.5 us and the sleep is 3 us.
            if (earliest > now)
                d.cv.wait_for(lk, std::chrono::microseconds((earliest - now) / 10 + 1));
        }
        if (!d.stepped)
            fire_due_timers_locked();
    }
}

void ensure_timer_thread_locked() {
    dispatcher& d = disp();
    if (!d.timer_thread_started) {
        d.timer_thread_started = true;
        std::thread(timer_thread).detach();
    }
}

// Deadline in interrupt time from a wait's timeout (negative: relative; positive:
// absolute system time, taken here as interrupt time).
uint64_t deadline_of(PLARGE_INTEGER timeout) {
    // No timeout means no deadline, shown as UINT64_MAX. A timeout of -100,000 is 10 ms from now.
    // Zero falls through to the last return and gives deadline 0, which has already passed, so the
    // wait tests the objects once and returns.
    if (!timeout)
        return UINT64_MAX;
    if (timeout->QuadPart < 0)
        return now_100ns() + static_cast<uint64_t>(-timeout->QuadPart);
    return static_cast<uint64_t>(timeout->QuadPart);
}

// Every wait on events, timers and threads comes through here. It tests the objects under the
// dispatcher lock, sleeps on the shared condition and tests again until they are signalled or the
// deadline has passed. Objects are tested before the deadline, so one that is already signalled
// wins even with a zero timeout. Above APC_LEVEL only such a zero-timeout poll is allowed.
NTSTATUS wait_any_all(ULONG count, DISPATCHER_HEADER** objs, bool all, PLARGE_INTEGER timeout) {
    if (t_irql > APC_LEVEL && !(timeout && timeout->QuadPart == 0))
        bugcheck("wait at raised IRQL", 0x0A);
    dispatcher& d = disp();
    // Fixed before the thread is counted as a waiter. A test that has seen the count rise can
    // therefore advance the stepped clock and know that the deadline was computed from the earlier
    // time.
    const uint64_t deadline = deadline_of(timeout);
    bool user = false;
    for (ULONG i = 0; i < count; ++i)
        user |= objs[i]->Extension != nullptr;
    std::unique_lock<std::mutex> lk(d.lock);
    ++d.waiters;
    const bool timed = deadline != UINT64_MAX;
    if (timed)
        ++d.timed_waiters;
    // Tells wait_for_kernel_waiters and wait_for_timed_waiters that the counts have gone up.
    d.cv.notify_all();
    NTSTATUS result;
    for (;;) {
        if (all) {
            bool ok = true;
            for (ULONG i = 0; i < count && ok; ++i)
                ok = is_signalled(objs[i]);
            if (ok) {
                // Kernel objects are reset only after the whole set was found signalled under one
                // hold of the lock, so a partly satisfied wait takes no signal from them.
                for (ULONG i = 0; i < count; ++i)
                    consume(objs[i]);
                result = STATUS_SUCCESS;
                break;
            }
        } else {
            // The lowest signalled index wins and only that object is consumed. The index is added
            // to STATUS_SUCCESS: if objects 1 and 2 of three are signalled, the result is
            // STATUS_SUCCESS + 1.
            ULONG hit = count;
            for (ULONG i = 0; i < count && hit == count; ++i)
                if (is_signalled(objs[i]))
                    hit = i;
            if (hit < count) {
                consume(objs[hit]);
                result = static_cast<NTSTATUS>(STATUS_SUCCESS + hit);
                break;
            }
        }
        const uint64_t now = now_100ns();
        if (now >= deadline) {
            result = STATUS_TIMEOUT;
            break;
        }
        // A user-mode event can be set without anyone notifying this condition, so a wait that
        // includes one polls every 2 ms. With a stepped clock the remaining time says nothing
        // about real time, so the thread relies on notifications and rechecks every 200 ms.
        if (user)
            d.cv.wait_for(lk, std::chrono::milliseconds(2));
        else if (d.stepped || deadline == UINT64_MAX)
            d.cv.wait_for(lk, std::chrono::milliseconds(200));
        else
            d.cv.wait_for(lk, std::chrono::microseconds((deadline - now) / 10 + 1));
    }
    --d.waiters;
    if (timed)
        --d.timed_waiters;
    return result;
}

// Hangs off an MDL's Private field. MmProbeAndLockPages creates it with the file open, the map
// call fills base, unmap and unlock undo those two, and IoFreeMdl deletes the structure.
struct mapping {
    int fd = -1;
    off_t file_offset = 0; // of the page that holds StartVa
    size_t length = 0;     // bytes from that page to the end of the range
    void* base = nullptr;  // mapped system address of that page
};

// Finds the mapping of `pid` that holds [va, va+len) whole and opens its file.
NTSTATUS lock_user_range(int pid, uintptr_t va, size_t len, bool write, mapping* out) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        uintptr_t start = 0, end = 0;
        char perms[5] = {};
        unsigned long long offset = 0;
        if (sscanf(line.c_str(), "%lx-%lx %4s %llx", &start, &end, perms, &offset) != 4)
            continue;
        if (va < start || va >= end)
            continue;
        // The length is compared with end - va because va + len could wrap around. The range must
        // lie in a single mapping, and that mapping must be shared: mapping its file again reaches
        // the same pages, whereas a private mapping may hold copies the file does not have.
        if (len > end - va || perms[0] != 'r' || (write && perms[1] != 'w') || perms[3] != 's')
            return STATUS_ACCESS_VIOLATION;
        char path[96];
        snprintf(path, sizeof path, "/proc/%d/map_files/%lx-%lx", pid, start, end);
        // Opened for writing even for a read-only lock, since MmMapLockedPagesSpecifyCache maps
        // with both read and write access.
        int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return STATUS_ACCESS_VIOLATION;
        // mmap needs a page-aligned offset. For a mapping that starts at 0x10000 with file offset
        // 0x2000, va 0x11234 and len 0x100 give page 0x11000, file_offset 0x2000 + 0x1000 = 0x3000
        // and length 0x11334 - 0x11000 = 0x334.
        const uintptr_t page = va & ~static_cast<uintptr_t>(0xFFF);
        out->fd = fd;
        out->file_offset = static_cast<off_t>(offset + (page - start));
        out->length = (va + len) - page;
        return STATUS_SUCCESS;
    }
    return STATUS_ACCESS_VIOLATION;
}

} // namespace

// ---------------------------------------------------------------------------
namespace winkplat::detail {

std::mutex& dispatcher_lock() {
    return disp().lock;
}
void notify_dispatcher() {
    disp().cv.notify_all();
}

// Ends the whole process, so a broken kernel rule stops the run at the call that broke it. The
// message is flushed first because abort does not flush stdio buffers.
void bugcheck(const char* what, ULONG code) {
    fprintf(stderr, "*** STOP 0x%08X: %s\n", code, what);
    fflush(stderr);
    abort();
}

// Each thread has its own copy, starting with pid 0. DPC, work item and completion threads
// therefore do not see the request that queued their work; whatever they need of it must be
// captured earlier, as IoAllocateMdl does with the pid.
requestor& current_requestor() {
    thread_local requestor r;
    return r;
}

// The block is counted under its tag until pool_free. Memory that is not asked to be zeroed is
// filled with 0xCD, so code that reads it before writing gets a conspicuous pattern instead of a
// lucky zero.
void* pool_alloc(size_t size, ULONG tag, bool zero) {
    auto* h = static_cast<pool_header*>(malloc(sizeof(pool_header) + size + 16));
    if (!h)
        return nullptr;
    h->tag = tag;
    h->magic = kPoolMagic;
    h->size = size;
    void* p = h + 1;
    memset(p, zero ? 0 : 0xCD, size);
    std::lock_guard<std::mutex> g(pool().lock);
    ++pool().counts[tag];
    return p;
}

// Tag 0 skips the tag comparison, which is how ExFreePool works without one. The count is taken
// down under the tag stored in the header, not the one passed in.
void pool_free(void* p, ULONG tag) {
    if (!p)
        bugcheck("free of a null pool block", 0xC2);
    auto* h = static_cast<pool_header*>(p) - 1;
    if (h->magic != kPoolMagic)
        bugcheck("free of a block that is not pool", 0xC2);
    if (tag && h->tag != tag)
        bugcheck("pool block freed with another tag", 0xC2);
    h->magic = 0;
    {
        std::lock_guard<std::mutex> g(pool().lock);
        auto it = pool().counts.find(h->tag);
        if (it == pool().counts.end() || it->second == 0)
            bugcheck("pool count underflow", 0xC2);
        // Entries that reach zero are removed, so an empty result from pool_outstanding means that
        // nothing is still allocated.
        if (--it->second == 0)
            pool().counts.erase(it);
    }
    free(h);
}

// A single thread, started by the first call, runs the callbacks in the order they were posted.
// With hold set they go to a side list until run_held_completions; callbacks already in the queue
// still run.
void post_completion(std::function<void()> fn) {
    completion_system& c = completions();
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.started) {
        c.started = true;
        std::thread([] {
            completion_system& cs = completions();
            std::unique_lock<std::mutex> lk(cs.lock);
            for (;;) {
                cs.cv.wait(lk, [&] { return !cs.queue.empty(); });
                // Moved out before the lock is dropped, because other threads may change the queue
                // while the callback runs.
                auto f = std::move(cs.queue.front());
                cs.queue.pop_front();
                ++cs.running;
                lk.unlock();
                // Callbacks see DISPATCH_LEVEL, so a blocking wait inside one stops in a bugcheck.
                t_irql = DISPATCH_LEVEL;
                f();
                t_irql = PASSIVE_LEVEL;
                lk.lock();
                --cs.running;
                cs.cv.notify_all();
            }
        }).detach();
    }
    if (c.hold)
        c.held.push_back(std::move(fn));
    else
        c.queue.push_back(std::move(fn));
    c.cv.notify_all();
}

} // namespace winkplat::detail

// ---------------------------------------------------------------------------
SIZE_T RtlCompareMemory(const VOID* a, const VOID* b, SIZE_T n) {
    // Returns how many leading bytes are equal, not an ordering: 01 02 03 against 01 02 04 gives
    // 2, and n means that the blocks match.
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    SIZE_T i = 0;
    while (i < n && x[i] == y[i])
        ++i;
    return i;
}

// Lengths are in bytes and the text is not copied, so s must outlive the structure. A
// three-character string gives Length 6 and MaximumLength 8, which includes the terminator; a null
// s gives zero for both.
VOID RtlInitUnicodeString(PUNICODE_STRING d, PCWSTR s) {
    size_t n = 0;
    if (s)
        while (s[n])
            ++n;
    d->Buffer = const_cast<PWCH>(s);
    d->Length = static_cast<USHORT>(n * 2);
    d->MaximumLength = static_cast<USHORT>(s ? n * 2 + 2 : 0);
}

// Structured exceptions are carried as a C++ exception, so a caller that expects a failure has to
// catch seh_exception.
VOID ExRaiseStatus(NTSTATUS status) {
    throw winkplat::seh_exception{status};
}

void KeBugCheckEx(ULONG code, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) {
    bugcheck("KeBugCheckEx", code);
}

void __fastfail(unsigned int code) {
    fprintf(stderr, "*** fast fail %u (corrupt list entry or checked structure)\n", code);
    fflush(stderr);
    abort();
}

// --- Pool
PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T size, ULONG tag) {
    if (t_irql > DISPATCH_LEVEL)
        bugcheck("pool allocation above DISPATCH_LEVEL", 0xC4);
    DWORD e;
    // The failure name with the tag is asked for before the general one, so a test can fail the
    // allocations of a single tag. For tag 0x64636261 that name is "ExAllocatePool2:abcd".
    const std::string tagged = "ExAllocatePool2:" + tag_text(tag);
    if (winplat::take_injected_failure(tagged.c_str(), &e) ||
        winplat::take_injected_failure("ExAllocatePool2", &e))
        return nullptr;
    return pool_alloc(size, tag, !(flags & POOL_FLAG_UNINITIALIZED));
}

// Goes through ExAllocatePool2, so the IRQL check and the injected failures of that name apply
// here too. The memory comes back filled with the pattern, not zeroed.
PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T size, ULONG tag) {
    return ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, size, tag);
}

VOID ExFreePoolWithTag(PVOID p, ULONG tag) {
    pool_free(p, tag);
}
VOID ExFreePool(PVOID p) {
    pool_free(p, 0);
}

// --- IRQL and spin locks
KIRQL KeGetCurrentIrql(void) {
    return t_irql;
}
// Raising may keep the level but not reduce it, and KeLowerIrql is the mirror image. Callers keep
// the old level themselves, which is what lets raises nest.
VOID KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql) {
    if (new_irql < t_irql)
        bugcheck("KeRaiseIrql to a lower IRQL", 0x09);
    *old_irql = t_irql;
    t_irql = new_irql;
}
VOID KeLowerIrql(KIRQL new_irql) {
    if (new_irql > t_irql)
        bugcheck("KeLowerIrql to a higher IRQL", 0x08);
    t_irql = new_irql;
}
KIRQL KeRaiseIrqlToDpcLevel(void) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// Tries the exchange once, then only reads until the lock looks free, which keeps the cache line
// shared between waiters. After 64 spins it yields, because the holder may be a thread the host
// has preempted. The lock is not recursive: taking it twice on one thread spins forever.
static void spin_acquire(PKSPIN_LOCK lock) {
    for (unsigned spins = 0;; ++spins) {
        if (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) == 0)
            return;
        while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) {
            if (++spins > 64)
                sched_yield();
            else
                _mm_pause();
        }
    }
}
static void spin_release(PKSPIN_LOCK lock) {
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == 0)
        bugcheck("release of a spin lock that is not held", 0x10);
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

VOID KeInitializeSpinLock(PKSPIN_LOCK lock) {
    *lock = 0;
}
// The level goes up before the lock is taken and comes down after it is released, so the holder is
// at DISPATCH_LEVEL for the whole time.
VOID KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql) {
    KeRaiseIrql(DISPATCH_LEVEL, old_irql);
    spin_acquire(lock);
}
VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql) {
    spin_release(lock);
    KeLowerIrql(new_irql);
}
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    if (t_irql < DISPATCH_LEVEL)
        bugcheck("at-DPC-level acquire below DISPATCH_LEVEL", 0x0A);
    spin_acquire(lock);
}
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    spin_release(lock);
}
// Works on the same lock word as the plain calls. The handle remembers the lock and the old IRQL,
// so it must stay alive and unchanged until the release; no queue is built, hence the null Next.
VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE h) {
    KeRaiseIrql(DISPATCH_LEVEL, &h->OldIrql);
    spin_acquire(lock);
    h->LockQueue.Lock = lock;
    h->LockQueue.Next = nullptr;
}
VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE h) {
    spin_release(h->LockQueue.Lock);
    KeLowerIrql(h->OldIrql);
}
VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE h) {
    KeAcquireSpinLockAtDpcLevel(lock);
    h->LockQueue.Lock = lock;
    h->OldIrql = DISPATCH_LEVEL;
}
VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE h) {
    spin_release(h->LockQueue.Lock);
}

// --- Rundown protection
VOID ExInitializeRundownProtection(PEX_RUNDOWN_REF r) {
    __atomic_store_n(&r->Count, 0, __ATOMIC_SEQ_CST);
}
VOID ExReInitializeRundownProtection(PEX_RUNDOWN_REF r) {
    __atomic_store_n(&r->Count, 0, __ATOMIC_SEQ_CST);
}
// Bit 0 of Count says that rundown has begun, and each holder adds 2. A failed exchange reloads v,
// so the flag is tested again before every attempt and no reference can be gained once it is set.
BOOLEAN ExAcquireRundownProtection(PEX_RUNDOWN_REF r) {
    LONG64 v = __atomic_load_n(&r->Count, __ATOMIC_SEQ_CST);
    for (;;) {
        if (v & 1)
            return FALSE;
        if (__atomic_compare_exchange_n(&r->Count, &v, v + 2, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return TRUE;
    }
}
// A result of 1 means that the flag is set and the last holder has gone, so the waiter is woken. r
// is not touched after the subtraction, since the waiter may see the 1 and free the structure at
// once.
VOID ExReleaseRundownProtection(PEX_RUNDOWN_REF r) {
    LONG64 v = __atomic_sub_fetch(&r->Count, 2, __ATOMIC_SEQ_CST);
    if (v < 0)
        bugcheck("rundown release without acquire", 0x139);
    if (v == 1) {
        std::lock_guard<std::mutex> g(disp().lock);
        disp().cv.notify_all();
    }
}
// Sets the flag first so that new acquires fail, then waits for the holders. With two holders
// Count goes from 4 to 5, and their releases take it to 3 and then 1. It stays at 1 afterwards, so
// acquires keep failing until ExReInitializeRundownProtection.
VOID ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF r) {
    if (t_irql > APC_LEVEL)
        bugcheck("rundown wait at raised IRQL", 0x0A);
    __atomic_fetch_or(&r->Count, 1, __ATOMIC_SEQ_CST);
    std::unique_lock<std::mutex> lk(disp().lock);
    ++disp().waiters;
    disp().cv.notify_all();
    while (__atomic_load_n(&r->Count, __ATOMIC_SEQ_CST) != 1)
        disp().cv.wait_for(lk, std::chrono::milliseconds(5));
    --disp().waiters;
}
VOID ExRundownCompleted(PEX_RUNDOWN_REF r) {
    __atomic_store_n(&r->Count, 1, __ATOMIC_SEQ_CST);
}

// --- Events
POBJECT_TYPE g_event_type = reinterpret_cast<POBJECT_TYPE>(0x1);
// These type values are only compared, never dereferenced; they merely have to differ from each
// other.
POBJECT_TYPE g_thread_type = reinterpret_cast<POBJECT_TYPE>(0x2);
POBJECT_TYPE* ExEventObjectType = &g_event_type;
POBJECT_TYPE* PsThreadType = &g_thread_type;

// Extension must be null here, otherwise the event would be taken for a user_event and its handle
// read from memory beyond the KEVENT.
VOID KeInitializeEvent(PRKEVENT e, EVENT_TYPE type, BOOLEAN state) {
    e->Header.Type = type == NotificationEvent ? kTypeNotificationEvent : kTypeSynchronizationEvent;
    e->Header.SignalState = state ? 1 : 0;
    e->Header.Extension = nullptr;
}
LONG KeSetEvent(PRKEVENT e, KPRIORITY, BOOLEAN) {
    if (t_irql > DISPATCH_LEVEL)
        bugcheck("KeSetEvent above DISPATCH_LEVEL", 0x0A);
    // A user-mode event keeps its state behind the handle, so the previous state is not known here
    // and 0 is returned. The dispatcher is not notified; waits that include such an event find the
    // signal by polling.
    if (e->Header.Extension) {
        SetEvent(reinterpret_cast<user_event*>(e)->handle);
        return 0;
    }
    std::lock_guard<std::mutex> g(disp().lock);
    LONG old = e->Header.SignalState;
    e->Header.SignalState = 1;
    disp().cv.notify_all();
    return old;
}
// Parking comes before the lock on purpose: a thread parked with the lock held would block every
// set and every wait.
VOID KeClearEvent(PRKEVENT e) {
    park_if_clear_held(e);
    if (e->Header.Extension) {
        ResetEvent(reinterpret_cast<user_event*>(e)->handle);
        return;
    }
    std::lock_guard<std::mutex> g(disp().lock);
    e->Header.SignalState = 0;
}
LONG KeResetEvent(PRKEVENT e) {
    park_if_clear_held(e);
    std::lock_guard<std::mutex> g(disp().lock);
    LONG old = e->Header.SignalState;
    e->Header.SignalState = 0;
    return old;
}
LONG KeReadStateEvent(PRKEVENT e) {
    std::lock_guard<std::mutex> g(disp().lock);
    return is_signalled(&e->Header) ? 1 : 0;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout) {
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    return wait_any_all(1, &h, false, timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout, PVOID) {
    std::vector<DISPATCHER_HEADER*> h(count);
    for (ULONG i = 0; i < count; ++i)
        h[i] = static_cast<DISPATCHER_HEADER*>(objects[i]);
    return wait_any_all(count, h.data(), type == WaitAll, timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    if (interval && interval->QuadPart == 0) {
        sched_yield();
        return STATUS_SUCCESS;
    }
    // Nothing sets this local event, so the wait can end only at its deadline. With the stepped
    // clock that takes an advance_ms far enough; a null interval has no deadline and never
    // returns.
    DISPATCHER_HEADER* h = &never.Header;
    wait_any_all(1, &h, false, interval);
    return STATUS_SUCCESS;
}

ULONGLONG KeQueryInterruptTime(void) {
    return now_100ns();
}
ULONGLONG KeQueryInterruptTimePrecise(PULONG64 qpc) {
    uint64_t t = now_100ns();
    if (qpc)
        *qpc = t;
    return t;
}
// This is the interrupt-time clock, not the calendar, so it agrees with the absolute timeouts that
// deadline_of and KeSetTimerEx accept and it follows the stepped clock.
VOID KeQuerySystemTime(PLARGE_INTEGER t) {
    t->QuadPart = static_cast<LONGLONG>(now_100ns());
}

// --- DPCs
VOID KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    memset(dpc, 0, sizeof *dpc);
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
}
// The exchange on Inserted makes sure that a DPC is queued at most once. A second insert before it
// runs returns FALSE and leaves the first arguments in place.
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID a1, PVOID a2) {
    if (t_irql > HIGH_LEVEL)
        bugcheck("DPC insert", 0x0A);
    LONG expected = 0;
    if (!__atomic_compare_exchange_n(&dpc->Inserted, &expected, 1, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        return FALSE;
    dpc->SystemArgument1 = a1;
    dpc->SystemArgument2 = a2;
    if (dpcs().hold) {
        std::lock_guard<std::mutex> g(dpcs().held_lock);
        if (dpcs().hold) {
            dpcs().held.push_back(dpc);
            return TRUE;
        }
    }
    queue_dpc_now(dpc);
    return TRUE;
}
// Looks through the held list and then each processor's queue. FALSE means that the DPC was not
// waiting; it may still be running, so code about to free it must also call KeFlushQueuedDpcs.
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
    {
        std::lock_guard<std::mutex> g(dpcs().held_lock);
        auto& v = dpcs().held;
        for (auto it = v.begin(); it != v.end(); ++it)
            if (*it == dpc) {
                v.erase(it);
                __atomic_store_n(&dpc->Inserted, 0, __ATOMIC_SEQ_CST);
                return TRUE;
            }
    }
    for (auto& p : dpcs().cpus) {
        std::lock_guard<std::mutex> g(p->lock);
        for (auto it = p->queue.begin(); it != p->queue.end(); ++it)
            if (*it == dpc) {
                p->queue.erase(it);
                __atomic_store_n(&dpc->Inserted, 0, __ATOMIC_SEQ_CST);
                return TRUE;
            }
    }
    return FALSE;
}
VOID KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance) {
    dpc->Importance = static_cast<UCHAR>(importance);
}
// Waits for one processor after another until its queue is empty and nothing runs. Held DPCs are
// not waited for. Calling it from a DPC would wait for the caller itself, and the level check
// stops that.
VOID KeFlushQueuedDpcs(void) {
    if (t_irql > PASSIVE_LEVEL)
        bugcheck("KeFlushQueuedDpcs above PASSIVE_LEVEL", 0x0A);
    for (auto& p : dpcs().cpus) {
        std::unique_lock<std::mutex> lk(p->lock);
        p->cv.wait(lk, [&] { return p->queue.empty() && p->running == 0; });
    }
}
ULONG KeGetCurrentProcessorNumberEx(PVOID) {
    return static_cast<ULONG>(current_processor());
}
ULONG KeQueryActiveProcessorCountEx(USHORT) {
    return processor_count();
}

// --- Timers
VOID KeInitializeTimer(PKTIMER t) {
    KeInitializeTimerEx(t, NotificationTimer);
}
VOID KeInitializeTimerEx(PKTIMER t, TIMER_TYPE type) {
    // Clears Inserted and Extension as well, but does not take the timer out of the armed set, so
    // a timer must be cancelled before it is initialized again.
    memset(t, 0, sizeof *t);
    t->Header.Type = type == NotificationTimer ? kTypeNotificationTimer : kTypeSynchronizationTimer;
}
// Setting an armed timer replaces its due time, period and DPC and returns TRUE. A due value of
// -50,000 means 5 ms from now, while the period is in milliseconds and 0 makes it one-shot. The
// signal is cleared, so earlier expiries do not satisfy new waits.
BOOLEAN KeSetTimerEx(PKTIMER t, LARGE_INTEGER due, LONG period_ms, PKDPC dpc) {
    std::lock_guard<std::mutex> g(disp().lock);
    ensure_timer_thread_locked();
    BOOLEAN was = t->Inserted ? TRUE : FALSE;
    disp().timers.erase(t);
    t->DueTime = due.QuadPart < 0 ? now_100ns() + static_cast<uint64_t>(-due.QuadPart)
                                  : static_cast<uint64_t>(due.QuadPart);
    t->Period = period_ms;
    t->Dpc = dpc;
    t->Inserted = 1;
    t->Header.SignalState = 0;
    disp().timers.insert(t);
    disp().cv.notify_all();
    return was;
}
BOOLEAN KeSetTimer(PKTIMER t, LARGE_INTEGER due, PKDPC dpc) {
    return KeSetTimerEx(t, due, 0, dpc);
}
// Returns TRUE only while the timer is armed: a one-shot timer that has fired gives FALSE, a
// periodic one TRUE until it is cancelled. A DPC that the timer has already queued is left alone
// and has to be removed or flushed separately.
BOOLEAN KeCancelTimer(PKTIMER t) {
    std::lock_guard<std::mutex> g(disp().lock);
    BOOLEAN was = t->Inserted ? TRUE : FALSE;
    disp().timers.erase(t);
    t->Inserted = 0;
    return was;
}

// --- Threads and objects
NTSTATUS PsCreateSystemThread(PHANDLE handle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID,
                              PKSTART_ROUTINE routine, PVOID context) {
    DWORD e;
    if (winplat::take_injected_failure("PsCreateSystemThread", &e))
        return static_cast<NTSTATUS>(e);
    if (t_irql != PASSIVE_LEVEL)
        bugcheck("PsCreateSystemThread above PASSIVE_LEVEL", 0x0A);
    auto* t = new _KTHREAD;
    t->destroy = [](kobject* o) { delete static_cast<_KTHREAD*>(o); };
    t->Header.Type = kTypeThread;
    t->Header.SignalState = 0;
    t->Header.Extension = nullptr;
    t->routine = routine;
    t->context = context;
    // Set before the thread starts, since a short routine could finish and drop its reference
    // before the creator got any further. Closing the handle early is therefore fine: the thread
    // keeps its own object alive.
    t->refs = 2; // the handle and the running thread
    *handle = reinterpret_cast<HANDLE>(new kernel_handle{0x4B484E44, t});
    std::thread([t] {
        t_thread = t;
        try {
            t->routine(t->context);
        } catch (const thread_exit&) {
        }
        if (t_irql != PASSIVE_LEVEL)
            bugcheck("system thread ended above PASSIVE_LEVEL", 0x0A);
        {
            // The state is changed under the dispatcher lock so that a waiter cannot miss it
            // between its test and its sleep. It is never reset, so waits made after the end
            // succeed at once.
            std::lock_guard<std::mutex> g(disp().lock);
            t->Header.SignalState = 1;
            disp().cv.notify_all();
        }
        release_object(t);
    }).detach();
    return STATUS_SUCCESS;
}

// Does not return on a system thread: the exception unwinds to the thread's base. A catch-all
// handler in the driver routine that does not rethrow would keep the thread running.
NTSTATUS PsTerminateSystemThread(NTSTATUS) {
    if (!t_thread)
        return STATUS_INVALID_PARAMETER;
    throw thread_exit{};
}

// Null on threads that PsCreateSystemThread did not start, such as the DPC, work item and
// completion threads.
PETHREAD PsGetCurrentThread(void) {
    return t_thread;
}
HANDLE PsGetCurrentProcessId(void) {
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(getpid()));
}
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
    KPRIORITY old = thread->priority;
    thread->priority = priority;
    return old;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE type,
                                   KPROCESSOR_MODE mode, PVOID* object, PVOID) {
    DWORD e;
    if (winplat::take_injected_failure("ObReferenceObjectByHandle", &e))
        return static_cast<NTSTATUS>(e);
    *object = nullptr;
    // A kernel-mode handle is a pointer to a kernel_handle. The caller gets a reference of its
    // own, so the object outlives a later ZwClose of the handle.
    if (mode == KernelMode) {
        auto* kh = reinterpret_cast<kernel_handle*>(handle);
        if (!kh || kh->magic != 0x4B484E44)
            return STATUS_INVALID_HANDLE;
        if (type == *PsThreadType && kh->object->Header.Type != kTypeThread)
            return STATUS_OBJECT_TYPE_MISMATCH;
        kh->object->refs.fetch_add(1);
        *object = kh->object;
        return STATUS_SUCCESS;
    }
    // A handle of the user-mode process whose request this thread serves.
    if (type != *ExEventObjectType)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // The handle value means something only in the requesting process, so it is turned into a name
    // and opened again here. This depends on current_requestor, so it has to happen on the thread
    // that serves the request.
    std::u16string name;
    if (!resolve_user_event(handle, &name))
        return STATUS_INVALID_HANDLE;
    HANDLE h = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str());
    if (!h)
        return STATUS_INVALID_HANDLE;
    auto* ue = new user_event;
    ue->destroy = [](kobject* o) {
        auto* u = static_cast<user_event*>(o);
        CloseHandle(u->handle);
        delete u;
    };
    ue->Header.Type = kTypeSynchronizationEvent;
    ue->Header.SignalState = 0;
    // Any non-null value marks a user-mode event; pointing at the object itself is enough. The
    // object starts with one reference, which belongs to the caller, and the last dereference
    // closes the handle.
    ue->Header.Extension = ue;
    ue->handle = h;
    *object = ue;
    return STATUS_SUCCESS;
}

VOID ObfReferenceObject(PVOID object) {
    static_cast<kobject*>(reinterpret_cast<kobject*>(object))->refs.fetch_add(1);
}
VOID ObfDereferenceObject(PVOID object) {
    if (!object)
        bugcheck("dereference of a null object", 0x18);
    release_object(reinterpret_cast<kobject*>(object));
}

// Drops only the handle's reference. A running thread is not stopped by it, and pointers obtained
// through ObReferenceObjectByHandle stay valid.
NTSTATUS ZwClose(HANDLE handle) {
    auto* kh = reinterpret_cast<kernel_handle*>(handle);
    if (!kh || kh->magic != 0x4B484E44)
        return STATUS_INVALID_HANDLE;
    kh->magic = 0;
    release_object(kh->object);
    delete kh;
    return STATUS_SUCCESS;
}

// --- Work items
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device) {
    DWORD e;
    if (winplat::take_injected_failure("IoAllocateWorkItem", &e))
        return nullptr;
    auto* w = new _IO_WORKITEM;
    w->device = device;
    return w;
}
VOID IoFreeWorkItem(PIO_WORKITEM item) {
    if (item->queued)
        bugcheck("free of a queued work item", 0xE4);
    delete item;
}
// One worker thread, started on first use, runs the items in order, so a routine that blocks holds
// up all later items. An item may be queued again only after the worker has taken it off the
// queue.
VOID IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE,
                     PVOID context) {
    work_system& w = work();
    std::lock_guard<std::mutex> g(w.lock);
    if (item->queued)
        bugcheck("work item queued twice", 0xE4);
    item->queued = true;
    item->routine = routine;
    item->context = context;
    if (!w.started) {
        w.started = true;
        std::thread([] {
            work_system& ws = work();
            std::unique_lock<std::mutex> lk(ws.lock);
            for (;;) {
                ws.cv.wait(lk, [&] { return !ws.queue.empty(); });
                PIO_WORKITEM it = ws.queue.front();
                ws.queue.pop_front();
                ++ws.running;
                // Cleared, and the fields copied, while the lock is held and before the routine
                // runs. That is what allows the routine to queue the same item again or free it;
                // the worker does not touch the item after the call.
                it->queued = false;
                PIO_WORKITEM_ROUTINE r = it->routine;
                PVOID ctx = it->context;
                PDEVICE_OBJECT dev = it->device;
                lk.unlock();
                r(dev, ctx); // may free or requeue the item
                if (t_irql != PASSIVE_LEVEL)
                    bugcheck("work item returned above PASSIVE_LEVEL", 0xE4);
                lk.lock();
                --ws.running;
                ws.cv.notify_all();
            }
        }).detach();
    }
    if (w.hold)
        w.held.push_back(item);
    else
        w.queue.push_back(item);
    w.cv.notify_all();
}

// --- Memory descriptor lists
PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN, BOOLEAN, PIRP) {
    DWORD e;
    if (winplat::take_injected_failure("IoAllocateMdl", &e))
        return nullptr;
    auto* m = new MDL{};
    // The address is split into page and offset: 0x12345678 becomes StartVa 0x12345000 and
    // ByteOffset 0x678.
    m->StartVa = reinterpret_cast<PVOID>(reinterpret_cast<uintptr_t>(va) & ~uintptr_t(0xFFF));
    m->ByteOffset = static_cast<ULONG>(reinterpret_cast<uintptr_t>(va) & 0xFFF);
    m->ByteCount = length;
    // The requesting process is recorded now, so locking can happen later on another thread.
    // Outside a request this is 0, which MmProbeAndLockPages takes as memory of this process.
    m->Process = reinterpret_cast<PEPROCESS>(static_cast<uintptr_t>(current_requestor().pid));
    return m;
}
// The order for the owner is unmap, unlock, free. An MDL that still has either flag ends in a
// bugcheck, because its mapped memory or open file would otherwise be lost.
VOID IoFreeMdl(PMDL mdl) {
    if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA))
        bugcheck("free of an MDL still locked or mapped", 0x76);
    delete static_cast<mapping*>(mdl->Private);
    delete mdl;
}
VOID MmBuildMdlForNonPagedPool(PMDL mdl) {
    mdl->MappedSystemVa = static_cast<PCHAR>(mdl->StartVa) + mdl->ByteOffset;
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}
// Locking pages of another process means finding the file behind its mapping and keeping it open,
// so the memory can be mapped even if the process unmaps it in the meantime. Memory of this
// process only gets the flag. Failure is raised as an exception, not returned, and leaves the MDL
// unlocked.
VOID MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION op) {
    DWORD e;
    if (winplat::take_injected_failure("MmProbeAndLockPages", &e))
        ExRaiseStatus(static_cast<NTSTATUS>(e));
    const int pid = static_cast<int>(reinterpret_cast<uintptr_t>(mdl->Process));
    if (mode != UserMode || pid == 0) {
        mdl->MdlFlags |= MDL_PAGES_LOCKED;
        return;
    }
    auto* m = new mapping;
    NTSTATUS s = lock_user_range(pid, reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(mdl)),
                                 mdl->ByteCount, op != IoReadAccess, m);
    if (!NT_SUCCESS(s)) {
        delete m;
        ExRaiseStatus(s);
    }
    mdl->Private = m;
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
}
VOID MmUnlockPages(PMDL mdl) {
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED))
        bugcheck("unlock of pages not locked", 0x76);
    // Only the file is closed. A mapping made from it remains valid without the descriptor, and
    // the structure stays so that MmUnmapLockedPages can still find base and length.
    if (auto* m = static_cast<mapping*>(mdl->Private)) {
        if (m->fd >= 0)
            close(m->fd);
        m->fd = -1;
    }
    mdl->MdlFlags &= ~MDL_PAGES_LOCKED;
}
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE, MEMORY_CACHING_TYPE, PVOID, ULONG,
                                   ULONG) {
    DWORD e;
    if (winplat::take_injected_failure("MmMapLockedPagesSpecifyCache", &e))
        return nullptr;
    auto* m = static_cast<mapping*>(mdl->Private);
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED))
        bugcheck("map of pages not locked", 0x76);
    // Without a mapping structure the memory belongs to this process, so its own address is
    // returned. No mapped flag is set in that case, and nothing has to be undone.
    if (!m)
        return static_cast<PCHAR>(mdl->StartVa) + mdl->ByteOffset;
    void* base =
        mmap(nullptr, m->length, PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, m->file_offset);
    if (base == MAP_FAILED)
        return nullptr;
    m->base = base;
    // The mapping starts at a page boundary, so the offset within the page is added back to reach
    // the first byte the caller described.
    mdl->MappedSystemVa = static_cast<PCHAR>(base) + mdl->ByteOffset;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}
// Uses the address kept in the mapping, not the one passed in. Calling it for an MDL that has no
// mapping just clears the fields.
VOID MmUnmapLockedPages(PVOID, PMDL mdl) {
    auto* m = static_cast<mapping*>(mdl->Private);
    if (m && m->base) {
        munmap(m->base, m->length);
        m->base = nullptr;
    }
    mdl->MappedSystemVa = nullptr;
    mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
}
// Checks alignment alone: address 0x1002 with alignment 4 raises STATUS_INVALID_PARAMETER, while a
// zero length passes for any address. Whether the range exists and may be accessed is decided by
// lock_user_range when an MDL over it is locked.
VOID ProbeForRead(const volatile VOID* address, SIZE_T length, ULONG alignment) {
    if (length && alignment && (reinterpret_cast<uintptr_t>(address) % alignment))
        ExRaiseStatus(STATUS_INVALID_PARAMETER);
}
VOID ProbeForWrite(volatile VOID* address, SIZE_T length, ULONG alignment) {
    ProbeForRead(address, length, alignment);
}

NTSTATUS EtwRegister(LPCGUID provider, PETWENABLECALLBACK callback, PVOID context,
                     PREGHANDLE handle) {
    DWORD e;
    if (winplat::take_injected_failure("EtwRegister", &e))
        return static_cast<NTSTATUS>(e);
    ULONG rc =
        EventRegister(provider, reinterpret_cast<PENABLECALLBACK>(callback), context, handle);
    return rc == ERROR_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
NTSTATUS EtwUnregister(REGHANDLE handle) {
    return EventUnregister(handle) == ERROR_SUCCESS ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
NTSTATUS EtwSetInformation(REGHANDLE handle, EVENT_INFO_CLASS cls, PVOID info, ULONG length) {
    return EventSetInformation(handle, cls, info, length) == ERROR_SUCCESS ? STATUS_SUCCESS
                                                                           : STATUS_INVALID_HANDLE;
}
// Every failure comes back as STATUS_INVALID_HANDLE, whatever the Win32 error was.
NTSTATUS EtwWriteTransfer(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, LPCGUID activity,
                          LPCGUID related, ULONG count, PEVENT_DATA_DESCRIPTOR data) {
    return EventWriteTransfer(handle, descriptor, activity, related, count, data) == ERROR_SUCCESS
               ? STATUS_SUCCESS
               : STATUS_INVALID_HANDLE;
}

ULONG DbgPrintEx(ULONG, ULONG, PCSTR, ...) {
    return 0;
}

// ---------------------------------------------------------------------------
namespace winkplat::test {

void use_stepped_clock() {
    std::lock_guard<std::mutex> g(disp().lock);
    if (!disp().stepped) {
        // Stored before stepped is set, because now_100ns reads both without the lock and could
        // otherwise return an old value. Starting from the real time keeps deadlines that are
        // already computed meaningful.
        disp().stepped_now = real_now();
        disp().stepped = true;
    }
}
// The real clock was not moved by advance_ms, so time can jump when the switch is made. Waiters
// are woken to compute their sleeps anew.
void use_real_clock() {
    std::lock_guard<std::mutex> g(disp().lock);
    disp().stepped = false;
    disp().cv.notify_all();
}
// Moves the time in a single step and fires what has become due; it does nothing under the real
// clock. A periodic timer fires at most once per call, so a test that wants every tick of a 10 ms
// timer advances by 10 ms at a time.
void advance_ms(uint64_t ms) {
    std::lock_guard<std::mutex> g(disp().lock);
    if (!disp().stepped)
        return;
    disp().stepped_now += ms * 10000;
    fire_due_timers_locked();
    disp().cv.notify_all();
}
uint64_t interrupt_time() {
    return now_100ns();
}
int kernel_waiters() {
    std::lock_guard<std::mutex> g(disp().lock);
    return disp().waiters;
}
// Call this before advance_ms: once it returns true, n waits with a deadline have fixed that
// deadline and are asleep or about to test their objects. The limit is in real time whichever
// clock is in use. The count is read once more after a timeout, since it may have been reached at
// that very moment.
bool wait_for_timed_waiters(int n, int limit_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    std::unique_lock<std::mutex> lk(disp().lock);
    while (disp().timed_waiters < n) {
        if (disp().cv.wait_until(lk, until) == std::cv_status::timeout && disp().timed_waiters < n)
            return false;
    }
    return true;
}

// Counts rundown waits and waits without a deadline too, which wait_for_timed_waiters leaves out.
bool wait_for_kernel_waiters(int n, int limit_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    std::unique_lock<std::mutex> lk(disp().lock);
    while (disp().waiters < n) {
        if (disp().cv.wait_until(lk, until) == std::cv_status::timeout && disp().waiters < n)
            return false;
    }
    return true;
}

// Turning the hold off does not release what is already held; run_held_dpcs does that.
void hold_dpcs(bool hold) {
    std::lock_guard<std::mutex> g(dpcs().held_lock);
    dpcs().hold = hold;
}
size_t held_dpcs() {
    std::lock_guard<std::mutex> g(dpcs().held_lock);
    return dpcs().held.size();
}
// The list is taken out under held_lock and queued after it is released. The DPCs all go to the
// calling thread's processor, so they run in the order they were inserted. The flush requires
// PASSIVE_LEVEL.
size_t run_held_dpcs() {
    std::vector<PKDPC> v;
    {
        std::lock_guard<std::mutex> g(dpcs().held_lock);
        v.swap(dpcs().held);
    }
    for (PKDPC d : v)
        queue_dpc_now(d);
    KeFlushQueuedDpcs();
    return v.size();
}

void hold_work_items(bool hold) {
    std::lock_guard<std::mutex> g(work().lock);
    work().hold = hold;
}
size_t held_work_items() {
    std::lock_guard<std::mutex> g(work().lock);
    return work().held.size();
}
// Works whether or not hold is still set. If it is, items queued by the routines run here land in
// the held list again and are left for the next call.
size_t run_held_work_items() {
    std::vector<PIO_WORKITEM> v;
    {
        std::lock_guard<std::mutex> g(work().lock);
        v.swap(work().held);
        for (PIO_WORKITEM it : v)
            work().queue.push_back(it);
        work().cv.notify_all();
    }
    std::unique_lock<std::mutex> lk(work().lock);
    work().cv.wait(lk, [] { return work().queue.empty() && work().running == 0; });
    return v.size();
}

// The sequence for a test is to arm this, start the clearing thread, poll held_event_clear until
// it is non-null, act, and then call release_event_clear. Without the release the parked thread
// sleeps forever.
void hold_next_event_clear() {
    std::lock_guard<std::mutex> g(clears().lock);
    clears().armed = true;
}
PRKEVENT held_event_clear() {
    std::lock_guard<std::mutex> g(clears().lock);
    return clears().parked;
}
void release_event_clear() {
    std::lock_guard<std::mutex> g(clears().lock);
    clears().armed = false;
    clears().cv.notify_all();
}

void hold_completions(bool hold) {
    std::lock_guard<std::mutex> g(completions().lock);
    completions().hold = hold;
}
// The functions are moved into the queue but v keeps its size, so the returned count is still the
// number of held completions.
size_t run_held_completions() {
    std::vector<std::function<void()>> v;
    {
        std::lock_guard<std::mutex> g(completions().lock);
        v.swap(completions().held);
        for (auto& f : v)
            completions().queue.push_back(std::move(f));
        completions().cv.notify_all();
    }
    std::unique_lock<std::mutex> lk(completions().lock);
    completions().cv.wait(lk,
                          [] { return completions().queue.empty() && completions().running == 0; });
    return v.size();
}

// One round covers a DPC that queues a work item that posts a completion. The further rounds catch
// work that goes the other way, such as a completion that queues a DPC. Held work is not touched,
// and a queue that was never started counts as idle.
void drain() {
    for (int round = 0; round < 3; ++round) {
        KeFlushQueuedDpcs();
        {
            std::unique_lock<std::mutex> lk(work().lock);
            work().cv.wait(lk, [] { return work().queue.empty() && work().running == 0; });
        }
        {
            std::unique_lock<std::mutex> lk(completions().lock);
            completions().cv.wait(
                lk, [] { return completions().queue.empty() && completions().running == 0; });
        }
    }
}

// Packs the first character into the lowest byte, so "abcd" becomes 0x64636261. A shorter text
// leaves the upper bytes zero, not blank: "ab" is 0x6261.
size_t pool_count(const char* tag) {
    ULONG t = 0;
    for (int i = 0; i < 4 && tag[i]; ++i)
        t |= static_cast<ULONG>(static_cast<uint8_t>(tag[i])) << (8 * i);
    std::lock_guard<std::mutex> g(pool().lock);
    auto it = pool().counts.find(t);
    return it == pool().counts.end() ? 0 : it->second;
}

// Returns a copy taken under the lock, keyed by the readable tag, so a test can compare it before
// and after a run to find blocks that were not freed.
std::map<std::string, size_t> pool_outstanding() {
    std::lock_guard<std::mutex> g(pool().lock);
    std::map<std::string, size_t> out;
    for (auto& [tag, n] : pool().counts)
        out[tag_text(tag)] = n;
    return out;
}

} // namespace winkplat::test
