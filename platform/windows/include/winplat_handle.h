// Kernel-object handle table of the stand-in platform layer.
//
// Every HANDLE that CloseHandle, DuplicateHandle and the wait functions accept maps to
// a winplat::kernel_object held by shared pointer in one process-wide table.
//
// Adding an object kind from another module (processes, pipes, windows, ...):
//   1. Derive from winplat::kernel_object. A waitable kind overrides waitable() to
//      return true and try_wait() to test its state WITHOUT blocking: return
//      WAIT_OBJECT_0 when the wait is satisfied (consuming the signal if the kind
//      auto-resets), WAIT_ABANDONED for an abandoned mutex-like object, or WAIT_TIMEOUT
//      when not signalled. If a wait-all may need to give the signal back, override
//      undo_wait(). If another process can change the state, return true from
//      cross_process() (waiters then poll it in short slices).
//   2. Whenever the object's state changes in this process (signalled, exited, data
//      arrived), call winplat::notify_state_change() AFTER releasing the object's own
//      lock; this wakes every WaitForSingleObject/WaitForMultipleObjects in the process.
//   3. Create handles with winplat::handle_insert(std::make_shared<my_kind>(...)) and
//      look them up with winplat::handle_get_as<my_kind>(h) (null for a stale handle or
//      another kind; set ERROR_INVALID_HANDLE then).
//   4. on_close() runs when the last handle to the object is closed.
// An object may override wait_single() to block natively (a robust mutex, a futex);
// the default runs the generic wait loop.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace winplat {

class WINPLAT_API kernel_object : public std::enable_shared_from_this<kernel_object> {
public:
    virtual ~kernel_object();
    // Short kind name for diagnostics ("event", "mutex", "thread", ...).
    virtual const char* kind() const = 0;
    virtual bool waitable() const { return false; }
    virtual DWORD try_wait() { return WAIT_FAILED; }
    virtual void undo_wait() {}
    virtual bool cross_process() const { return false; }
    virtual DWORD wait_single(DWORD timeout_ms);
    virtual void on_close() {}

private:
    friend struct handle_table_access;
    int handle_refs_ = 0; // guarded by the table's lock
};

// Table operations. handle_insert never returns null or INVALID_HANDLE_VALUE.
WINPLAT_API HANDLE handle_insert(std::shared_ptr<kernel_object> object);
WINPLAT_API std::shared_ptr<kernel_object> handle_get(HANDLE h);
WINPLAT_API bool handle_remove(HANDLE h);
WINPLAT_API size_t handle_count();

template <class T>
std::shared_ptr<T> handle_get_as(HANDLE h) {
    return std::dynamic_pointer_cast<T>(handle_get(h));
}

// Wakes every waiter of this process so that it re-tests its objects.
WINPLAT_API void notify_state_change();

// The generic wait over objects (what WaitForMultipleObjects runs). Returns
// WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT or WAIT_FAILED.
WINPLAT_API DWORD wait_objects(kernel_object* const* objects, DWORD count, bool wait_all,
                               DWORD timeout_ms);

// Text helpers shared by the layer's modules.
WINPLAT_API std::string to_utf8(const WCHAR* s);
WINPLAT_API std::string to_utf8(const std::u16string& s);
WINPLAT_API std::u16string to_utf16(const std::string& s);

// The machine-wide name of an event shared between processes (a named event); false for
// another handle.
WINPLAT_API bool shared_event_name(HANDLE h, std::u16string* name);

// Failure injection: true (and the error set in GetLastError) when a test asked that
// the next call of `function` fail. Modules call it at the top of each API function.
WINPLAT_API bool take_injected_failure(const char* function, DWORD* error);

} // namespace winplat
