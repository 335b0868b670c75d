// Events, mutexes and semaphores. Unnamed objects live on the heap; named objects live
// in one shared-memory table so that every process of the machine sees them. Mutexes
// are robust process-shared pthread mutexes, so a thread or process that ends while
// owning one leaves it abandoned (WAIT_ABANDONED for the next owner).
#include <windows.h>

#include "security_internal.h"
#include "winplat_handle.h"
#include "winplat_test.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Stored as int32_t in both the slot and its state, so the numbers are part of the shared-memory
// layout. Processes sharing a table must agree on them; renumbering calls for a new table_magic.
enum kind_t : int32_t { kind_event = 1, kind_mutex = 2, kind_semaphore = 3 };

// One layout serves heap objects and table slots alike. Its own fields hold no pointers, because
// each process may map the table at a different address. Which fields matter depends on kind:
// events use manual, signaled and generation, semaphores use count and maximum, and mutexes rely
// on lock alone.
struct sync_state {
    pthread_mutex_t lock; // state lock of events/semaphores; the mutex itself for mutexes
    // Wake-up word for waiters (a futex): a process-shared condition variable would be
    // left inconsistent by a waiter whose process dies, this word cannot be.
    uint32_t wake_seq;
    int32_t kind;
    int32_t manual;
    int32_t signaled;
    // Semaphore units still available; release_semaphore keeps it from rising above maximum, and
    // take_locked refuses to go below zero.
    int32_t count;
    int32_t maximum;
    uint32_t generation; // bumped by every SetEvent/PulseEvent
    // Threads blocked in a wait on the object, per process, so that a process that
    // died waiting does not count.
    struct {
        int32_t pid;
        int32_t count;
    } waiters[16];
};

// Called with the state lock held.
void count_waiter(sync_state* st, int delta) {
    // The first pass looks for this process's live entry, so several waiting threads share one.
    // Two threads of one process blocked on an event give a single entry with count 2, and the
    // entry is free again once both have left.
    const int32_t me = getpid();
    for (auto& w : st->waiters)
        if (w.count > 0 && w.pid == me) {
            w.count += delta;
            return;
        }
    // Only an arriving waiter may claim a free entry. With all 16 taken by other processes the
    // wait still works but goes uncounted, and the matching decrement then finds no entry and
    // changes nothing.
    if (delta > 0)
        for (auto& w : st->waiters)
            if (w.count <= 0) {
                w.pid = me;
                w.count = delta;
                return;
            }
}

// EOWNERDEAD means the lock was obtained but its last owner died holding it. It has to be marked
// consistent before it is unlocked, otherwise the mutex becomes permanently unusable with
// ENOTRECOVERABLE.
void lock_robust(pthread_mutex_t* m) {
    if (pthread_mutex_lock(m) == EOWNERDEAD)
        pthread_mutex_consistent(m);
}

// Clears the whole state, so apply_params must run afterwards. For a named object this happens
// under the table lock and before in_use is set, so no other process can find the half-built
// state.
void init_state(sync_state* st, kind_t kind, bool shared) {
    std::memset(st, 0, sizeof *st);
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    if (shared)
        pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    // A mutex object may be taken again by the thread that owns it, and needs one release per
    // successful wait. The state lock of events and semaphores is not recursive, so methods
    // holding it must not call others that take it.
    if (kind == kind_mutex)
        pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&st->lock, &ma);
    pthread_mutexattr_destroy(&ma);
    st->kind = kind;
}

// Called with the state lock held; wakes every waiter of the object.
void wake_all(sync_state* st) {
    // The word must change before the wake call: a waiter that read the old value but has not gone
    // to sleep yet then fails the kernel's comparison and returns at once instead of missing the
    // wake-up.
    __atomic_add_fetch(&st->wake_seq, 1, __ATOMIC_RELEASE);
    syscall(SYS_futex, &st->wake_seq, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Releases the state lock, sleeps until woken or the deadline passes (null: no
// deadline), and takes the lock again. Returns ETIMEDOUT once the deadline passed.
int wait_wake(sync_state* st, const timespec* deadline) {
    // Read while the state lock is still held. If a setter runs between the unlock and the futex
    // call, wake_seq no longer equals seen and FUTEX_WAIT returns immediately. Reading it after
    // the unlock would lose that wake-up.
    const uint32_t seen = __atomic_load_n(&st->wake_seq, __ATOMIC_ACQUIRE);
    pthread_mutex_unlock(&st->lock);
    int result = 0;
    if (deadline) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // FUTEX_WAIT takes a relative timeout, so the time left is recomputed on each call. With a
        // deadline of 5.2 s and a clock at 4.9 s this is 1000000000 - 700000000, or 300 ms. Early
        // wake-ups therefore do not extend the total wait.
        long long left =
            (deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
        if (left <= 0) {
            result = ETIMEDOUT;
        } else {
            timespec rel{static_cast<time_t>(left / 1000000000LL),
                         static_cast<long>(left % 1000000000LL)};
            // A changed word or a signal also ends the call with an error, but just ETIMEDOUT is
            // reported. Other returns yield 0, which means "look again", not "signalled"; the
            // caller has to recheck the state in a loop.
            if (syscall(SYS_futex, &st->wake_seq, FUTEX_WAIT, seen, &rel, nullptr, 0) != 0 &&
                errno == ETIMEDOUT)
                result = ETIMEDOUT;
        }
    } else {
        syscall(SYS_futex, &st->wake_seq, FUTEX_WAIT, seen, nullptr, nullptr, 0);
    }
    lock_robust(&st->lock);
    return result;
}

// Uses the monotonic clock, matching wait_wake and pthread_mutex_clocklock, so changes to the wall
// clock do not stretch or shorten a wait.
timespec deadline_after(DWORD ms) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // One carry is enough, as both parts are below a second. 1500 ms after 10.7 s gives 11 s plus
    // 1200000000 ns, which becomes 12.2 s.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_nsec -= 1000000000L;
        ++ts.tv_sec;
    }
    return ts;
}

// ---------------------------------------------------------------------------
// The shared table of named objects.

constexpr uint32_t table_magic = 0x57504c34; // "WPL4"
// These sizes fix the layout of the shared segment. Changing one needs a new table_magic too, or
// processes with different layouts would work on the same memory.
constexpr int slot_count = 512;
constexpr int name_max = 260;
constexpr int pid_refs = 64;

// Handles one process holds on a named object. A count of 0 marks a free entry; add_ref keeps at
// most one live entry per process.
struct pid_ref {
    int32_t pid;
    int32_t count;
};

// make_object clears the bytes before state with offsetof and leaves state to init_state. A new
// field that should start at zero therefore belongs ahead of state.
struct slot {
    int32_t in_use;
    int32_t kind;
    char16_t name[name_max];
    pid_ref refs[pid_refs];
    winplat::object_acl acl;
    sync_state state;
};

// lock guards the slots' names, references and in_use flags, while each object's signal state has
// its own lock. No code here holds both at once, which rules out a lock-order deadlock between
// them.
struct shared_table {
    uint32_t magic;
    pthread_mutex_t lock;
    slot slots[slot_count];
};

// Guards the three variables below. Once g_table is set it stays mapped for the life of the
// process, so the pointers sync_object keeps into it remain valid.
std::mutex g_map_lock;
shared_table* g_table = nullptr;
std::string g_namespace;
pid_t g_namespace_owner = 0;

// Called with g_map_lock held. A private namespace wins over the environment variable, and an
// empty variable counts as unset. The result starts with a slash, as shm_open expects.
std::string namespace_name() {
    if (!g_namespace.empty())
        return g_namespace;
    if (const char* env = std::getenv("WINPLAT_NAMESPACE"); env && *env)
        return std::string("/") + env;
    return "/winplat-objects";
}

void unlink_private_namespace() {
    // A forked child inherits both the exit handler and g_namespace. Comparing the pid keeps the
    // child's exit from removing the segment its parent still uses.
    if (g_namespace_owner == getpid() && !g_namespace.empty())
        shm_unlink(g_namespace.c_str());
}

shared_table* table() {
    std::lock_guard<std::mutex> g(g_map_lock);
    if (g_table)
        return g_table;
    const std::string name = namespace_name();
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0)
        return nullptr;
    // The mode given to shm_open is reduced by the process umask; fchmod is not, so it restores
    // the write bits for other users.
    fchmod(fd, 0666); // access is decided by each object's DACL, as on Windows
    // The first process to take the file lock initialises the table.
    struct stat st {};
    fstat(fd, &st);
    // Only ever grows the segment. The added bytes read as zero, so a fresh segment has no valid
    // magic and gets initialised below.
    if (st.st_size < static_cast<off_t>(sizeof(shared_table)))
        if (ftruncate(fd, sizeof(shared_table)) != 0) {
            close(fd);
            return nullptr;
        }
    void* p = mmap(nullptr, sizeof(shared_table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto* t = static_cast<shared_table*>(p);
    // Serialise initialisation across processes with a file lock on the segment.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fcntl(fd, F_SETLKW, &fl);
    // Checked under the file lock, so that two processes starting together do not both clear the
    // table. Processes arriving later find the magic in place and leave the existing objects
    // alone.
    if (t->magic != table_magic) {
        // New, or left by a build with another layout: start from an empty table.
        std::memset(t, 0, sizeof *t);
        pthread_mutexattr_t ma;
        pthread_mutexattr_init(&ma);
        pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
        pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
        pthread_mutex_init(&t->lock, &ma);
        pthread_mutexattr_destroy(&ma);
        // Written last: if the initialising process dies midway, the magic is still zero and the
        // next process starts over rather than using an uninitialised lock.
        __atomic_store_n(&t->magic, table_magic, __ATOMIC_RELEASE);
    }
    fl.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &fl);
    // The mapping outlives the descriptor, which is needed just for sizing, mapping and the file
    // lock.
    close(fd);
    g_table = t;
    return t;
}

bool pid_alive(int32_t pid) {
    // Signal 0 checks for existence without delivering anything. EPERM means the process exists
    // but belongs to another user, so it counts as alive. Pids of zero or less are excluded
    // because kill would address process groups with them.
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// Drops references of processes that are gone; true when the slot is still referenced.
bool prune(slot& s) {
    // Runs under the table lock. A process that crashed never reached on_close, so its references
    // are dropped here; otherwise its named objects would outlive it and fill the table.
    bool any = false;
    for (auto& r : s.refs) {
        if (r.count > 0 && !pid_alive(r.pid))
            r = {0, 0};
        any = any || r.count > 0;
    }
    return any;
}

// Called with the table lock held. Returns false when 64 other processes already hold the object.
// A slot that was just cleared has room, so make_object ignores the result when it creates one.
bool add_ref(slot& s) {
    const int32_t me = getpid();
    for (auto& r : s.refs)
        if (r.count > 0 && r.pid == me) {
            ++r.count;
            return true;
        }
    for (auto& r : s.refs)
        if (r.count == 0) {
            r = {me, 1};
            return true;
        }
    return false;
}

std::u16string canonical_name(LPCWSTR name) {
    std::u16string n(name);
    static const std::u16string local = u"Local\\";
    // "Local\Foo" and "Foo" thus name the same object. A "Global\" prefix is kept as part of the
    // stored name, so "Global\Foo" is a separate one.
    if (n.compare(0, local.size(), local) == 0)
        n.erase(0, local.size());
    return n;
}

DWORD all_access(kind_t kind) {
    switch (kind) {
    case kind_event:
        return EVENT_ALL_ACCESS;
    case kind_mutex:
        return MUTEX_ALL_ACCESS;
    default:
        return SEMAPHORE_ALL_ACCESS;
    }
}

// One instance stands behind each handle that make_object returns, and two handles to the same
// name have separate instances pointing at one slot. Blocking and polling waits share take_locked
// for events and semaphores, whereas for mutexes the pthread lock itself is the object, owned by
// the thread that waited.
class sync_object : public winplat::kernel_object {
public:
    // own is set for an unnamed object and then keeps st alive. A named object passes null and its
    // slot index, since its state lies in the shared table; -1 stands for no slot.
    sync_object(sync_state* st, std::unique_ptr<sync_state> own, int slot_index)
        : st_(st), own_(std::move(own)), slot_(slot_index) {}
    ~sync_object() override {
        // The lock of a named object is left alone, because other processes may still be using it.
        if (own_)
            pthread_mutex_destroy(&own_->lock);
    }

    const char* kind() const override {
        return st_->kind == kind_event ? "event" : st_->kind == kind_mutex ? "mutex" : "semaphore";
    }
    bool waitable() const override { return true; }
    bool cross_process() const override { return slot_ >= 0; }
    int32_t type() const { return st_->kind; }
    int slot_index() const { return slot_; }

    DWORD try_wait() override {
        if (st_->kind == kind_mutex) {
            // The lock is recursive, so the owning thread succeeds here again. An abandoned mutex
            // is also acquired: WAIT_ABANDONED carries ownership just as WAIT_OBJECT_0 does and
            // needs a matching release.
            int r = pthread_mutex_trylock(&st_->lock);
            if (r == 0)
                return WAIT_OBJECT_0;
            if (r == EOWNERDEAD) {
                pthread_mutex_consistent(&st_->lock);
                return WAIT_ABANDONED;
            }
            return WAIT_TIMEOUT;
        }
        lock_robust(&st_->lock);
        DWORD result = take_locked() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        pthread_mutex_unlock(&st_->lock);
        return result;
    }

    // Gives back what a successful try_wait took: ownership, the event's signal or one semaphore
    // unit. For a mutex it has to run on the thread that acquired it.
    void undo_wait() override {
        if (st_->kind == kind_mutex) {
            pthread_mutex_unlock(&st_->lock);
            return;
        }
        lock_robust(&st_->lock);
        if (st_->kind == kind_event)
            st_->signaled = 1;
        else
            ++st_->count;
        wake_all(st_);
        pthread_mutex_unlock(&st_->lock);
        winplat::notify_state_change();
    }

    DWORD wait_single(DWORD timeout_ms) override {
        // With INFINITE this value is computed but not used; both branches below choose the call
        // without a deadline.
        const timespec until = deadline_after(timeout_ms == INFINITE ? 0 : timeout_ms);
        if (st_->kind == kind_mutex) {
            int r = timeout_ms == INFINITE
                        ? pthread_mutex_lock(&st_->lock)
                        : pthread_mutex_clocklock(&st_->lock, CLOCK_MONOTONIC, &until);
            if (r == 0)
                return WAIT_OBJECT_0;
            if (r == EOWNERDEAD) {
                pthread_mutex_consistent(&st_->lock);
                return WAIT_ABANDONED;
            }
            if (r == ETIMEDOUT)
                return WAIT_TIMEOUT;
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        lock_robust(&st_->lock);
        DWORD result = WAIT_OBJECT_0;
        // A set releases every waiter of a manual-reset event, even if a reset follows
        // before the waiter runs again.
        const uint32_t start = st_->generation;
        // Say start is 7 and SetEvent makes it 8, then ResetEvent clears signaled before the
        // waiter runs: take_locked fails, but 8 differs from 7 and the wait still succeeds. An
        // auto-reset event must go through take_locked, so one signal releases one waiter.
        auto released = [&] {
            return take_locked() ||
                   (st_->kind == kind_event && st_->manual && st_->generation != start);
        };
        if (!released()) {
            count_waiter(st_, 1);
            for (;;) {
                int r = wait_wake(st_, timeout_ms == INFINITE ? nullptr : &until);
                // Tested before the timeout, so a signal that arrives just as the deadline passes
                // is consumed and reported as success.
                if (released())
                    break;
                if (r == ETIMEDOUT) {
                    result = WAIT_TIMEOUT;
                    break;
                }
            }
            count_waiter(st_, -1);
        }
        pthread_mutex_unlock(&st_->lock);
        return result;
    }

    void set(bool signaled) {
        lock_robust(&st_->lock);
        st_->signaled = signaled ? 1 : 0;
        if (signaled) {
            // Bumped even if the event was already signaled. Waiters compare it for inequality, so
            // wrap-around of the counter does no harm in practice.
            ++st_->generation;
            wake_all(st_);
        }
        pthread_mutex_unlock(&st_->lock);
        // Done after the state lock is released, so a thread that reacts by calling try_wait does
        // not run into a lock still held here.
        if (signaled)
            winplat::notify_state_change();
    }

    // Leaves signaled as it is. Threads blocked on a manual-reset event get out through the
    // generation change, while a wait that begins later samples the new generation and is not
    // released by this pulse.
    void pulse() {
        lock_robust(&st_->lock);
        ++st_->generation;
        wake_all(st_);
        pthread_mutex_unlock(&st_->lock);
        winplat::notify_state_change();
    }

    bool release_mutex() {
        // Robust and recursive mutexes both check the owner, so a thread that does not hold the
        // lock gets an error here. For a nested acquisition this undoes one level and the mutex
        // stays owned.
        if (pthread_mutex_unlock(&st_->lock) != 0) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        winplat::notify_state_change();
        return true;
    }

    bool release_semaphore(LONG n, LPLONG previous) {
        lock_robust(&st_->lock);
        // Added in 64 bits so that a large n cannot overflow. The release is all or nothing: with
        // count 3, maximum 4 and n 2 the sum 5 is too high, so count stays 3 and previous is not
        // written.
        if (n <= 0 || static_cast<int64_t>(st_->count) + n > st_->maximum) {
            pthread_mutex_unlock(&st_->lock);
            SetLastError(n <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
            return false;
        }
        if (previous)
            *previous = st_->count;
        st_->count += n;
        wake_all(st_);
        pthread_mutex_unlock(&st_->lock);
        winplat::notify_state_change();
        return true;
    }

    // Drops the one reference make_object added for this handle. The slot becomes reusable when no
    // process has a reference left; the state is not cleaned until the slot is initialised again.
    void on_close() override {
        if (slot_ < 0)
            return;
        shared_table* t = table();
        lock_robust(&t->lock);
        slot& s = t->slots[slot_];
        const int32_t me = getpid();
        bool any = false;
        for (auto& r : s.refs) {
            if (r.count > 0 && r.pid == me)
                --r.count;
            any = any || r.count > 0;
        }
        if (!any)
            s.in_use = 0;
        pthread_mutex_unlock(&t->lock);
    }

private:
    // Consumes the signal when the state allows it; the state lock is held.
    bool take_locked() {
        // A manual-reset event stays signaled for the next waiter. An auto-reset event is cleared
        // and a semaphore loses one unit, both under the lock, so two waiters cannot take the same
        // signal.
        if (st_->kind == kind_event) {
            if (!st_->signaled)
                return false;
            if (!st_->manual)
                st_->signaled = 0;
            return true;
        }
        if (st_->count <= 0)
            return false;
        --st_->count;
        return true;
    }

    sync_state* st_;
    std::unique_ptr<sync_state> own_;
    int slot_;
};

struct init_params {
    int32_t manual = 0;
    int32_t signaled = 0;
    int32_t count = 0;
    int32_t maximum = 0;
};

void apply_params(sync_state* st, const init_params& p) {
    st->manual = p.manual;
    st->signaled = p.signaled;
    st->count = p.count;
    st->maximum = p.maximum;
}

// Creates (create=true) or opens a kernel object. For a named object that exists,
// creation opens it and sets ERROR_ALREADY_EXISTS.
HANDLE make_object(kind_t kind, LPCWSTR name, bool create, LPSECURITY_ATTRIBUTES sa, DWORD desired,
                   const init_params& p, bool* created_new) {
    if (created_new)
        *created_new = false;
    if (!name || !*name) {
        if (!create) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        auto st = std::make_unique<sync_state>();
        init_state(st.get(), kind, false);
        apply_params(st.get(), p);
        // Fetched before st is moved into the call below; the moved-from pointer would be null.
        sync_state* raw = st.get();
        if (created_new)
            *created_new = true;
        SetLastError(ERROR_SUCCESS);
        return winplat::handle_insert(std::make_shared<sync_object>(raw, std::move(st), -1));
    }
    const std::u16string n = canonical_name(name);
    const size_t backslash = n.find(u'\\');
    // The name field holds 260 units including the terminator, so 259 is the longest name
    // accepted, counted after "Local\" is removed.
    if (n.size() >= name_max) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    // The one backslash allowed is that of a leading "Global\", which is 7 units long. "Global\a"
    // passes; "a\b" and "Global\a\b" are refused.
    if (backslash != std::u16string::npos &&
        (n.compare(0, 7, u"Global\\") != 0 || n.find(u'\\', 7) != std::u16string::npos)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    shared_table* t = table();
    if (!t) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    lock_robust(&t->lock);
    int found = -1;
    int free_slot = -1;
    for (int i = 0; i < slot_count; ++i) {
        slot& s = t->slots[i];
        // Slots left behind by dead processes are reclaimed during the search, so an object whose
        // users have all died is not found by name again.
        if (s.in_use && !prune(s))
            s.in_use = 0;
        if (!s.in_use) {
            // The first free slot is remembered but the scan goes on, because the name may be in a
            // later slot. Stopping here could create a second object with the same name.
            if (free_slot < 0)
                free_slot = i;
            continue;
        }
        if (n == s.name) {
            found = i;
            break;
        }
    }
    // Every exit while the table lock is held must go through this lambda or unlock by itself; a
    // plain return would block all users of the table.
    auto fail = [&](DWORD e) -> HANDLE {
        pthread_mutex_unlock(&t->lock);
        SetLastError(e);
        return nullptr;
    };
    int index;
    DWORD last_error = ERROR_SUCCESS;
    if (found >= 0) {
        slot& s = t->slots[found];
        if (s.kind != kind)
            return fail(ERROR_INVALID_HANDLE);
        // A request of 0, as CreateEventW and CreateMutexW pass, asks for full access. Creating
        // over an existing object therefore fails with ERROR_ACCESS_DENIED if its ACL grants less,
        // and the new parameters in p are ignored.
        const DWORD want = desired ? desired : all_access(kind);
        if (!winplat::access_allowed(s.acl, want, all_access(kind)))
            return fail(ERROR_ACCESS_DENIED);
        if (!add_ref(s))
            return fail(ERROR_TOO_MANY_OPEN_FILES);
        index = found;
        if (create)
            last_error = ERROR_ALREADY_EXISTS;
    } else {
        if (!create)
            return fail(ERROR_FILE_NOT_FOUND);
        if (free_slot < 0)
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        slot& s = t->slots[free_slot];
        std::memset(&s, 0, offsetof(slot, state));
        s.kind = kind;
        std::memcpy(s.name, n.c_str(), (n.size() + 1) * sizeof(char16_t));
        if (!winplat::acl_from_attributes(sa, &s.acl))
            return fail(ERROR_INVALID_SECURITY_DESCR);
        init_state(&s.state, kind, true);
        apply_params(&s.state, p);
        add_ref(s);
        // Set last, so the failing descriptor check above leaves the slot free without any undo.
        s.in_use = 1;
        index = free_slot;
        if (created_new)
            *created_new = true;
    }
    sync_state* st = &t->slots[index].state;
    pthread_mutex_unlock(&t->lock);
    HANDLE h = winplat::handle_insert(std::make_shared<sync_object>(st, nullptr, index));
    // Set after handle_insert so that nothing done there can hide ERROR_ALREADY_EXISTS from the
    // caller.
    SetLastError(last_error);
    return h;
}

// A handle of another kind is treated like an invalid one, so SetEvent on a mutex fails with
// ERROR_INVALID_HANDLE before its lock is touched.
std::shared_ptr<sync_object> get_sync(HANDLE h, int32_t kind) {
    auto o = winplat::handle_get_as<sync_object>(h);
    if (!o || o->type() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return o;
}

} // namespace

namespace winplat {

// Succeeds for named events alone; unnamed events and other kinds give false and leave name
// unchanged. The result is the canonical form, without "Local\".
bool shared_event_name(HANDLE h, std::u16string* name) {
    auto o = handle_get_as<sync_object>(h);
    if (!o || o->type() != kind_event || o->slot_index() < 0)
        return false;
    shared_table* t = table();
    if (!t)
        return false;
    lock_robust(&t->lock);
    *name = t->slots[o->slot_index()].name;
    pthread_mutex_unlock(&t->lock);
    return true;
}

} // namespace winplat

namespace winplat::test {

// Private namespaces of test programs that ended without cleaning up.
void sweep_dead_namespaces() {
    DIR* d = opendir("/dev/shm");
    if (!d)
        return;
    const std::string prefix = "winplat-objects-";
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string pid = n.substr(prefix.size());
        // Just names ending in a plain decimal pid are considered, so other segments that share
        // the prefix are left in place.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (!pid_alive(std::atoi(pid.c_str())))
            shm_unlink(("/" + n).c_str());
    }
    closedir(d);
}

void use_private_namespace() {
    std::lock_guard<std::mutex> g(g_map_lock);
    // Has to run before the first named object is used: once the table is mapped, switching would
    // separate existing handles from later lookups, so the call then does nothing.
    if (g_table)
        return;
    sweep_dead_namespaces();
    g_namespace = "/winplat-objects-" + std::to_string(getpid());
    g_namespace_owner = getpid();
    // Removes a leftover from an earlier process that had the same pid. The sweep spares it, since
    // that pid is alive again: it is ours.
    shm_unlink(g_namespace.c_str());
    std::atexit(unlink_private_namespace);
}

int object_waiters(LPCWSTR name) {
    shared_table* t = name ? table() : nullptr;
    if (!t)
        return -1;
    const std::u16string n = canonical_name(name);
    int waiters = -1;
    lock_robust(&t->lock);
    for (auto& s : t->slots)
        if (s.in_use && n == s.name) {
            sync_state* st = &s.state;
            // Released before the state lock is taken, in keeping with the rule that the two are
            // not held together.
            pthread_mutex_unlock(&t->lock);
            // For a mutex, lock is the object itself; taking it here would acquire the mutex. It
            // keeps no waiter count, so -1 is returned, as for a name that does not exist.
            if (st->kind == kind_mutex)
                return -1;
            waiters = 0;
            lock_robust(&st->lock);
            for (auto& w : st->waiters)
                if (w.count > 0 && pid_alive(w.pid))
                    waiters += w.count;
            pthread_mutex_unlock(&st->lock);
            return waiters;
        }
    pthread_mutex_unlock(&t->lock);
    return waiters;
}

std::string object_namespace() {
    std::lock_guard<std::mutex> g(g_map_lock);
    return namespace_name().substr(1);
}

} // namespace winplat::test

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName) {
    if (winplat::take_injected_failure("CreateEventW", nullptr))
        return nullptr;
    init_params p;
    p.manual = bManualReset ? 1 : 0;
    p.signaled = bInitialState ? 1 : 0;
    return make_object(kind_event, lpName, true, sa, 0, p, nullptr);
}

HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR lpName, DWORD dwFlags,
                             DWORD dwDesiredAccess) {
    if (winplat::take_injected_failure("CreateEventExW", nullptr))
        return nullptr;
    init_params p;
    p.manual = (dwFlags & CREATE_EVENT_MANUAL_RESET) ? 1 : 0;
    p.signaled = (dwFlags & CREATE_EVENT_INITIAL_SET) ? 1 : 0;
    return make_object(kind_event, lpName, true, sa, dwDesiredAccess, p, nullptr);
}

HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    if (winplat::take_injected_failure("OpenEventW", nullptr))
        return nullptr;
    return make_object(kind_event, lpName, false, nullptr, dwDesiredAccess, {}, nullptr);
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    auto o = get_sync(hEvent, kind_event);
    if (!o)
        return FALSE;
    o->set(true);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    auto o = get_sync(hEvent, kind_event);
    if (!o)
        return FALSE;
    o->set(false);
    return TRUE;
}

BOOL WINAPI PulseEvent(HANDLE hEvent) {
    auto o = get_sync(hEvent, kind_event);
    if (!o)
        return FALSE;
    o->pulse();
    return TRUE;
}

static HANDLE create_mutex(LPSECURITY_ATTRIBUTES sa, bool owner, LPCWSTR lpName, DWORD desired) {
    bool created = false;
    HANDLE h = make_object(kind_mutex, lpName, true, sa, desired, {}, &created);
    if (h && owner) {
        // Keeps ERROR_ALREADY_EXISTS visible to the caller even if the wait changes the last
        // error.
        DWORD e = GetLastError();
        WaitForSingleObject(h, INFINITE);
        SetLastError(e);
    }
    return h;
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL bInitialOwner, LPCWSTR lpName) {
    if (winplat::take_injected_failure("CreateMutexW", nullptr))
        return nullptr;
    return create_mutex(sa, bInitialOwner != FALSE, lpName, 0);
}

HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR lpName, DWORD dwFlags,
                             DWORD dwDesiredAccess) {
    if (winplat::take_injected_failure("CreateMutexExW", nullptr))
        return nullptr;
    return create_mutex(sa, (dwFlags & CREATE_MUTEX_INITIAL_OWNER) != 0, lpName, dwDesiredAccess);
}

HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    if (winplat::take_injected_failure("OpenMutexW", nullptr))
        return nullptr;
    return make_object(kind_mutex, lpName, false, nullptr, dwDesiredAccess, {}, nullptr);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    auto o = get_sync(hMutex, kind_mutex);
    if (!o)
        return FALSE;
    return o->release_mutex() ? TRUE : FALSE;
}

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG lInitialCount, LONG lMaximumCount,
                               LPCWSTR lpName) {
    return CreateSemaphoreExW(sa, lInitialCount, lMaximumCount, lpName, 0, 0);
}

HANDLE WINAPI CreateSemaphoreExW(LPSECURITY_ATTRIBUTES sa, LONG lInitialCount, LONG lMaximumCount,
                                 LPCWSTR lpName, DWORD, DWORD dwDesiredAccess) {
    if (winplat::take_injected_failure("CreateSemaphoreW", nullptr))
        return nullptr;
    // Checked before make_object, so the range 0 to maximum holds from the start and
    // release_semaphore can rely on it. CreateSemaphoreW comes through here as well.
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    init_params p;
    p.count = lInitialCount;
    p.maximum = lMaximumCount;
    return make_object(kind_semaphore, lpName, true, sa, dwDesiredAccess, p, nullptr);
}

HANDLE WINAPI OpenSemaphoreW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    if (winplat::take_injected_failure("OpenSemaphoreW", nullptr))
        return nullptr;
    return make_object(kind_semaphore, lpName, false, nullptr, dwDesiredAccess, {}, nullptr);
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
    auto o = get_sync(hSemaphore, kind_semaphore);
    if (!o)
        return FALSE;
    return o->release_semaphore(lReleaseCount, lpPreviousCount) ? TRUE : FALSE;
}

} // extern "C"
