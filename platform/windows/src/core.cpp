// Last error, the handle table, the generic wait and failure injection.
#include <windows.h>

#include "winplat_handle.h"
#include "winplat_test.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Keeps a last error per thread and maps handle values to shared kernel objects, with waiting
// built on top. A wait call turns its handles into shared pointers, so the objects outlive a
// concurrent close, and wait_objects then tries them in a loop, sleeping until notify_state_change
// reports a change. Code that signals an object has to change its state first and notify
// afterwards. The handle table, the waiter record and the pending failures have a mutex each.
thread_local DWORD t_last_error = 0;

struct table {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<winplat::kernel_object>> objects;
    // Grows by 4 per handle and is not wound back, so the value of a closed handle is not handed
    // out again and a stale handle finds nothing.
    uintptr_t next = 0x1000;
};

table& the_table() {
    static table* t = new table; // never destroyed: handles may be closed during exit
    return *t;
}

struct waiters {
    std::mutex lock;
    std::condition_variable cv;
    // Counts state changes. A waiter compares the number it saw before its attempt with the
    // current one to learn whether a change slipped in while it held no lock.
    uint64_t generation = 0;
};

waiters& the_waiters() {
    static waiters* w = new waiters;
    return *w;
}

struct failures {
    std::mutex lock;
    std::map<std::string, std::pair<DWORD, int>> pending;
};

failures& the_failures() {
    static failures* f = new failures;
    return *f;
}

} // namespace

extern "C" {

DWORD WINAPI GetLastError(void) {
    return t_last_error;
}
void WINAPI SetLastError(DWORD dwErrCode) {
    t_last_error = dwErrCode;
}

} // extern "C"

namespace winplat {

struct handle_table_access {
    // handle_insert and handle_remove both use this with the table lock held, which is what
    // protects the plain int.
    static int& refs(kernel_object& o) { return o.handle_refs_; }
};

kernel_object::~kernel_object() = default;

DWORD kernel_object::wait_single(DWORD timeout_ms) {
    kernel_object* self = this;
    return wait_objects(&self, 1, false, timeout_ms);
}

HANDLE handle_insert(std::shared_ptr<kernel_object> object) {
    auto& t = the_table();
    std::lock_guard<std::mutex> g(t.lock);
    uintptr_t value = t.next;
    t.next += 4;
    // Must come before the move below empties the pointer. Several handles may share one object,
    // and this count, not that of the shared pointers, decides when on_close runs.
    ++handle_table_access::refs(*object);
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<kernel_object> handle_get(HANDLE h) {
    auto& t = the_table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end())
        return nullptr;
    return it->second;
}

bool handle_remove(HANDLE h) {
    std::shared_ptr<kernel_object> object;
    bool last = false;
    {
        auto& t = the_table();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
        if (it == t.objects.end())
            return false;
        // Moved out so that the last reference can be dropped after the lock is released; a
        // destructor that closed another handle would otherwise deadlock on this non-recursive
        // mutex.
        object = std::move(it->second);
        t.objects.erase(it);
        last = --handle_table_access::refs(*object) == 0;
    }
    // True once no handle is left, even if a waiting thread still holds the object. With two
    // handles the count goes 2, 1, 0 and only the second close gets here.
    if (last)
        object->on_close();
    return true;
}

size_t handle_count() {
    auto& t = the_table();
    std::lock_guard<std::mutex> g(t.lock);
    return t.objects.size();
}

void notify_state_change() {
    auto& w = the_waiters();
    {
        std::lock_guard<std::mutex> g(w.lock);
        // Raised under the lock, so a waiter that has tried its objects but is not yet asleep sees
        // a new number and retries instead of missing the wake-up.
        ++w.generation;
    }
    w.cv.notify_all();
}

DWORD wait_objects(kernel_object* const* objects, DWORD count, bool wait_all, DWORD timeout_ms) {
    using clock = std::chrono::steady_clock;
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    bool poll = false;
    for (DWORD i = 0; i < count; ++i) {
        if (!objects[i] || !objects[i]->waitable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // One such object makes the whole wait poll: the condition variable belongs to this
        // process, so a change made by another process does not wake it.
        poll = poll || objects[i]->cross_process();
    }
    const bool forever = timeout_ms == INFINITE;
    const auto deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    auto slice = std::chrono::milliseconds(1);
    auto& w = the_waiters();
    std::unique_lock<std::mutex> lk(w.lock);
    for (;;) {
        const uint64_t seen = w.generation;
        // The objects are tried without the waiter lock, so one that calls notify_state_change
        // from try_wait or undo_wait does not deadlock.
        lk.unlock();
        DWORD result = WAIT_TIMEOUT;
        if (wait_all) {
            DWORD taken = 0;
            // The value count means that none was abandoned. If the second of three objects is,
            // this becomes 1 and the result is WAIT_ABANDONED_0 + 1.
            DWORD abandoned = count;
            for (; taken < count; ++taken) {
                DWORD r = objects[taken]->try_wait();
                if (r == WAIT_ABANDONED && abandoned == count)
                    abandoned = taken;
                else if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED)
                    break;
            }
            if (taken == count) {
                result = abandoned < count ? WAIT_ABANDONED_0 + abandoned : WAIT_OBJECT_0;
            } else {
                // Waiting for all is all or nothing, so what was taken is given back in reverse.
                // If the third of three is not ready, taken is 2 and indexes 1 and 0 are undone.
                while (taken > 0)
                    objects[--taken]->undo_wait();
            }
        } else {
            for (DWORD i = 0; i < count; ++i) {
                DWORD r = objects[i]->try_wait();
                if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
                    // The lowest ready index wins and later objects are left untouched; index 2
                    // gives WAIT_OBJECT_0 + 2.
                    result = r + i;
                    break;
                }
            }
        }
        if (result != WAIT_TIMEOUT)
            return result;
        lk.lock();
        // Tested before the deadline, so a change that arrives just as time runs out still gets
        // another attempt.
        if (w.generation != seen)
            continue;
        const auto now = clock::now();
        // Reached only after an attempt, so a timeout of 0 tests the objects without sleeping.
        if (!forever && now >= deadline)
            return WAIT_TIMEOUT;
        auto until = forever ? now + std::chrono::hours(1) : deadline;
        if (poll) {
            until = std::min(until, now + slice);
            // The poll interval runs 1, 2, 4, 8, 16 milliseconds and stays at 16, which keeps
            // short waits quick and long ones cheap.
            slice = std::min(slice * 2, std::chrono::milliseconds(16));
        }
        w.cv.wait_until(lk, until);
    }
}

bool take_injected_failure(const char* function, DWORD* error) {
    auto& f = the_failures();
    std::lock_guard<std::mutex> g(f.lock);
    if (f.pending.empty())
        return false;
    auto it = f.pending.find(function);
    if (it == f.pending.end())
        return false;
    DWORD e = it->second.first;
    // With a count of 2 the first call leaves 1 pending and the second erases the entry.
    if (--it->second.second <= 0)
        f.pending.erase(it);
    if (error)
        *error = e;
    SetLastError(e);
    return true;
}

} // namespace winplat

namespace winplat::test {

void fail_next(const char* function, DWORD error, int count) {
    auto& f = the_failures();
    std::lock_guard<std::mutex> g(f.lock);
    // Replaces what was pending for this function; counts do not add up.
    f.pending[function] = {error, count};
}

int remaining_failures(const char* function) {
    auto& f = the_failures();
    std::lock_guard<std::mutex> g(f.lock);
    auto it = f.pending.find(function);
    return it == f.pending.end() ? 0 : it->second.second;
}

void clear_failures() {
    auto& f = the_failures();
    std::lock_guard<std::mutex> g(f.lock);
    f.pending.clear();
}

} // namespace winplat::test

extern "C" {

BOOL WINAPI CloseHandle(HANDLE hObject) {
    // Comes before the removal, so after an injected failure the handle is still open.
    if (winplat::take_injected_failure("CloseHandle", nullptr))
        return FALSE;
    if (!winplat::handle_remove(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                            HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle, DWORD, BOOL,
                            DWORD dwOptions) {
    if (hSourceProcessHandle != GetCurrentProcess() ||
        hTargetProcessHandle != GetCurrentProcess() || !lpTargetHandle) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto object = winplat::handle_get(hSourceHandle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpTargetHandle = winplat::handle_insert(object);
    // The new handle is inserted before the source is removed, so the count goes 1, 2, 1 and
    // on_close does not run in between.
    if (dwOptions & DUPLICATE_CLOSE_SOURCE)
        winplat::handle_remove(hSourceHandle);
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    if (winplat::take_injected_failure("WaitForSingleObject", nullptr))
        return WAIT_FAILED;
    auto object = winplat::handle_get(hHandle);
    if (!object || !object->waitable()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return object->wait_single(dwMilliseconds);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL) {
    return WaitForSingleObject(hHandle, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
    if (winplat::take_injected_failure("WaitForMultipleObjects", nullptr))
        return WAIT_FAILED;
    if (!lpHandles || nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Keeps each object alive for the whole wait, as raw holds plain pointers and another thread
    // may close the handles meanwhile.
    std::shared_ptr<winplat::kernel_object> held[MAXIMUM_WAIT_OBJECTS];
    winplat::kernel_object* raw[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < nCount; ++i) {
        held[i] = winplat::handle_get(lpHandles[i]);
        if (!held[i] || !held[i]->waitable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        raw[i] = held[i].get();
    }
    if (nCount == 1)
        return raw[0]->wait_single(dwMilliseconds);
    return winplat::wait_objects(raw, nCount, bWaitAll != FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                      DWORD dwMilliseconds, BOOL) {
    return WaitForMultipleObjects(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

} // extern "C"
