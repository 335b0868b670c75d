/*
 * Wraps Win32 events, a semaphore and a thread so that a worker can sleep until there is work, a
 * timeout or a request to exit. One thread signals through SetEvent, SetExitEvent or
 * IncReleaseCount while another blocks in the matching wait; the event waits return true for work
 * alone and tell timeout from exit through two optional flags. An event wait that cannot be
 * carried out throws Exception, which CThread::ThreadProc logs before its thread ends. StopThread
 * clears m_keepRunning and waits but signals no event, so a loop blocked in a wait has to be woken
 * separately.
 */
#include "bandwarden/sync.h"

#include "bandwarden/logger.h"
#include "bandwarden/wformat.h"

#include <cstdio>
#include <cstring>
#include <process.h>

using bw::log_always;
using bw::LOG_DEBUG;
using bw::LOG_ERROR;
using bw::LOG_WARN;

// A null message becomes an empty text, and one that is too long is cut to fit the buffer.
Exception::Exception(const char* message) {
    // Copied as text, never used as a format.
    snprintf(m_message, sizeof m_message, "%s", message ? message : "");
}

// The format must take the pointer first and the number second; the number is also kept in
// m_errno.
Exception::Exception(const char* format, const void* value, int error_number)
    : m_errno(error_number) {
    bw::format(m_message, sizeof m_message, format, value, error_number);
    if (m_message[0] == 0) {
        // Longer than the message buffer: keep the first 255 characters.
        std::string s = bw::format_str(format, value, error_number);
        snprintf(m_message, sizeof m_message, "%s", s.c_str());
    }
}

// ---------------------------------------------------------------------------
CWinEvent::CWinEvent() {
    // Manual-reset and not signalled at first. A SetEvent made before anyone waits stays pending
    // until WaitOnEvent resets it, and several made before that count as one.
    _event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Throwing here means the destructor will not run, which leaks nothing because no handle is
    // open yet.
    if (!_event) {
        log_always(LOG_ERROR, u"CWinEvent::CreateEvent() failed");
        throw Exception("CreateEvent(): failed");
    }
    _eventExit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A missing exit event is tolerated: WaitOnEvent then waits on _event alone.
    if (!_eventExit)
        log_always(LOG_ERROR, u"CWinEvent::CreateEvent() [_eventExit] failed");
    log_always(LOG_DEBUG,
               u"CWinEvent::CWinEvent(): success, _event = 0x%p "
               u"+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++",
               _event);
}

// No thread may still be inside WaitOnEvent: Win32 leaves the result undefined when a handle is
// closed during a wait on it.
CWinEvent::~CWinEvent() {
    if (_event)
        CloseHandle(_event);
    if (_eventExit)
        CloseHandle(_eventExit);
}

void CWinEvent::SetDebugName(const char* name) {
    _debugName = name;
    // In these wide formats %S takes narrow text, such as the debug name, and %s takes wide text;
    // they cannot be swapped.
    log_always(LOG_DEBUG, u"CWinEvent::SetDebugName:[this=0x%p][_event=0x%p] name=%S", this, _event,
               _debugName);
}

void CWinEvent::SetEvent() {
    if (!_event) {
        log_always(LOG_ERROR, u"CWinEvent::SetEvent() ERROR: _event is NULL");
        throw Exception("SetEvent() ERROR: _event is NULL");
    }
    // The leading :: picks the Win32 function; without it the name would find this method.
    if (!::SetEvent(_event)) {
        // Saved before logging, since calls made while logging may change the last error.
        DWORD le = GetLastError();
        log_always(LOG_ERROR, u"CWinEvent::SetEvent(0x%p) failed %lu", _event, le);
        throw Exception("SetEvent(0x%p) failed: %i", _event, static_cast<int>(le));
    }
    log_always(LOG_DEBUG, u"CWinEvent::SetEvent(0x%p) succeeded +++++++++++, name = %S", _event,
               _debugName);
}

// Failure shows up only in the log, with no exception or return value, so the caller cannot tell
// that the waiter was not signalled.
void CWinEvent::SetExitEvent() {
    if (!_eventExit) {
        log_always(LOG_ERROR, u"CWinEvent::SetExitEvent() ERROR: _eventExit is NULL");
        return;
    }
    if (!::SetEvent(_eventExit)) {
        log_always(LOG_ERROR, u"CWinEvent::SetExitEvent(0x%p) failed %lu", _eventExit,
                   GetLastError());
        return;
    }
    log_always(LOG_DEBUG, u"CWinEvent::SetExitEvent(0x%p) succeeded +++++++++++, name = %S",
               _eventExit, _debugName);
}

// Blocks for at most 60 seconds. False means timeout or exit, told apart by the flags, either of
// which may be null; a null _event or a failed wait throws.
bool CWinEvent::WaitOnEvent(bool* timed_out, bool* exit_signalled) {
    if (!_event) {
        log_always(LOG_ERROR, u"CWinEvent::WaitOnEvent() ERROR: _event is NULL");
        throw Exception("WaitOnEvent() ERROR: _event is NULL");
    }
    if (timed_out)
        *timed_out = false;
    if (exit_signalled)
        *exit_signalled = false;
    // WaitForMultipleObjects reports the lowest signalled index, so with both set _event wins and
    // the exit request stays pending for a later call.
    HANDLE set[2] = {_event, _eventExit};
    DWORD count = _eventExit ? 2 : 1;
    const DWORD ms = 60000;
    log_always(LOG_DEBUG,
               u"CWinEvent::_WAITONEVENT(): BEFORE WaitFor...Object: ms=%lu, _event=0x%p, "
               u"name=%S, count=%lu",
               ms, _event, _debugName, count);
    DWORD r = WaitForMultipleObjects(count, set, FALSE, ms);
    log_always(LOG_DEBUG,
               u"CWinEvent::WAITONEVENT()_: After_ WaitFor...Object: ms=%lu, _event=0x%p, "
               u"name=%S, dwWaitResult=%lu",
               ms, _event, _debugName, r);
    if (r == WAIT_OBJECT_0) {
        // Without the reset the next wait would return at once. A SetEvent landing between the
        // wait and this line merges into this wake-up, so the caller must look for work after the
        // return, not before.
        ResetEvent(_event);
        return true;
    }
    if (count == 2 && r == WAIT_OBJECT_0 + 1) {
        if (exit_signalled)
            *exit_signalled = true;
        // Uses up the exit request: one SetExitEvent ends one wait, and the next wait blocks
        // again.
        ResetEvent(_eventExit);
        log_always(LOG_DEBUG, u"CWinEvent::WaitOnEvent: SIGNALED: _eventExit=0x%p", _eventExit);
        return false;
    }
    if (r == WAIT_TIMEOUT) {
        if (timed_out)
            *timed_out = true;
        log_always(LOG_WARN,
                   u"CWinEvent::WaitOnEvent: WaitFor...Object(0x%p) TIMEOUT, dwWaitResult=%lu, "
                   u"gle=%lu",
                   _event, r, GetLastError());
        return false;
    }
    log_always(LOG_ERROR,
               u"CWinEvent::WaitOnEvent: WaitFor...Object(0x%p) FAILED, dwWaitResult=%lu, "
               u"gle=%lu",
               _event, r, GetLastError());
    // The number passed on is the wait result, not the last error, so WAIT_FAILED (0xFFFFFFFF)
    // reads as -1.
    throw Exception("WaitForXObject(0x%p) failed: %i", _event, static_cast<int>(r));
}

// ---------------------------------------------------------------------------
CWinEventGlobal::CWinEventGlobal() {
    // Only the exit event is made here. The global event is opened by name later, so construction
    // does not depend on its existence.
    _eventExit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!_eventExit)
        log_always(LOG_ERROR, u"CWinEventGlobal::CreateEvent() [_eventExit] failed");
}

CWinEventGlobal::~CWinEventGlobal() {
    if (_event)
        CloseHandle(_event);
    if (_eventExit)
        CloseHandle(_eventExit);
}

// Once _event is open the name is no longer looked at and the result is true, even for another
// name. The name is not stored in _GlobalEventName, the field WaitOnEvent opens from.
bool CWinEventGlobal::OpenGlobalEvent(const WCHAR* name) {
    if (!_event) {
        // SYNCHRONIZE is what a wait needs. The right to modify the event is not requested, so
        // this handle can neither set nor reset it.
        _event = OpenEventW(SYNCHRONIZE | READ_CONTROL, FALSE, name);
        if (!_event) {
            log_always(LOG_ERROR,
                       u"CWinEventGlobal::OpenGlobalEvent(%s) failed ---missing global "
                       u"event---missing global event---",
                       name);
            return false;
        }
    }
    log_always(LOG_DEBUG,
               u"CWinEventGlobal::OpenGlobalEvent: SUCCEEDED: _event=0x%p, name=%S, "
               u"pName=%s",
               _event, _debugName.c_str(), name);
    return true;
}

void CWinEventGlobal::SetDebugName(const char* name) {
    // A std::string must not be assigned a null pointer, so null becomes an empty name.
    _debugName = name ? name : "";
    log_always(LOG_DEBUG, u"CWinEventGlobal::SetDebugName:[this=0x%p][_event=0x%p] name=%S", this,
               _event, _debugName.c_str());
}

void CWinEventGlobal::SetExitEvent() {
    if (!_eventExit) {
        log_always(LOG_ERROR, u"CWinEventGlobal::SetExitEvent() ERROR: _eventExit is NULL");
        return;
    }
    // A failed call throws here, whereas CWinEvent::SetExitEvent only logs it.
    if (!::SetEvent(_eventExit)) {
        DWORD le = GetLastError();
        log_always(LOG_ERROR, u"CWinEventGlobal::SetExitEvent(0x%p) failed %lu", _eventExit, le);
        throw Exception("CWinEventGlobal::SetExitEvent(0x%p) failed: %i", _eventExit,
                        static_cast<int>(le));
    }
    log_always(LOG_DEBUG, u"CWinEventGlobal::SetExitEvent(0x%p) succeeded +++++++++++, name = %S",
               _eventExit, _debugName.c_str());
}

bool CWinEventGlobal::WaitOnEvent(DWORD ms, bool* timed_out, bool* exit_signalled) {
    // Opening is tried again on each call until it succeeds. While the event does not exist the
    // call throws at once instead of waiting for ms, so a caller that retries has to catch that
    // and pause by itself.
    if (!_event && !_GlobalEventName.empty())
        OpenGlobalEvent(_GlobalEventName.c_str());
    if (!_event) {
        log_always(LOG_ERROR, u"CWinEventGlobal::WaitOnEvent() ERROR: _event is NULL");
        throw Exception("WaitOnEvent() ERROR: _event is NULL");
    }
    if (timed_out)
        *timed_out = false;
    if (exit_signalled)
        *exit_signalled = false;
    HANDLE set[2] = {_event, _eventExit};
    DWORD count = _eventExit ? 2 : 1;
    log_always(LOG_DEBUG,
               u"CWinEventGlobal::_WAITONEVENT(): BEFORE WaitFor...Object: ms=%lu, "
               u"_event=0x%p, name=%S, count=%lu",
               ms, _event, _debugName.c_str(), count);
    DWORD r = WaitForMultipleObjects(count, set, FALSE, ms);
    log_always(LOG_DEBUG,
               u"CWinEventGlobal::WAITONEVENT()_: After_ WaitFor...Object: ms=%lu, "
               u"_event=0x%p, name=%S, dwWaitResult=%lu",
               ms, _event, _debugName.c_str(), r);
    // The event is not reset here. An auto-reset event was already cleared by the wait; a
    // manual-reset one stays signalled until another handle resets it, and the next wait then
    // returns at once.
    if (r == WAIT_OBJECT_0)
        return true;
    if (count == 2 && r == WAIT_OBJECT_0 + 1) {
        ResetEvent(_eventExit);
        if (exit_signalled)
            *exit_signalled = true;
        log_always(LOG_DEBUG, u"CWinEventGlobal::WaitOnEvent: SIGNALED: _eventExit=0x%p",
                   _eventExit);
        return false;
    }
    // With ms set to INFINITE this branch is not reached.
    if (r == WAIT_TIMEOUT) {
        if (timed_out)
            *timed_out = true;
        log_always(LOG_WARN,
                   u"CWinEventGlobal::WaitOnEvent: WaitFor...Object(0x%p) TIMEOUT, "
                   u"dwWaitResult=%lu, gle=%lu",
                   _event, r, GetLastError());
        return false;
    }
    log_always(LOG_ERROR,
               u"CWinEventGlobal::WaitOnEvent: WaitFor...Object(0x%p) FAILED, dwWaitResult=%lu, "
               u"gle=%lu [_GlobalEventName=%s]",
               _event, r, GetLastError(), _GlobalEventName.c_str());
    throw Exception("WaitForXObject(0x%p) failed: %i", _event, static_cast<int>(r));
}

// ---------------------------------------------------------------------------
void CMySemaphore::CreateSemaphore() {
    // Starts at 0 with a maximum of 1, so the first wait blocks until a release and at most one
    // release can be pending. Call it once per object, because the new handle replaces the stored
    // one.
    _semaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    if (!_semaphore) {
        printf("CMySemaphore::CreateSemaphore() failed [this=0x%p] !!!!!!!!!!!!!!!!!!!! ",
               static_cast<void*>(this));
        // The message has no newline, so it is flushed to appear right away.
        fflush(stdout);
    }
}

CMySemaphore::~CMySemaphore() {
    if (_semaphore)
        CloseHandle(_semaphore);
    _semaphore = nullptr;
}

void CMySemaphore::SetDebugName(const char* name) {
    _debugName = name;
    bw::console_w(u"CSemaphore::SetDebugName:[_semaphore=0x%p] name=%S", _semaphore, _debugName);
}

// Wakes one waiter, or leaves one release pending for the next wait.
void CMySemaphore::IncReleaseCount() {
    if (!_semaphore) {
        log_always(LOG_ERROR,
                   u"CMySemaphore::IncReleaseCount:[this=0x%p][_semaphore=NULL][name=%S] ERROR! "
                   u"_semaphore is NULL",
                   this, _debugName);
        return;
    }
    if (!ReleaseSemaphore(_semaphore, 1, nullptr)) {
        DWORD le = GetLastError();
        // A release was already pending. That one still stands, so the next wait succeeds; this
        // call adds nothing.
        if (le == ERROR_TOO_MANY_POSTS)
            log_always(LOG_ERROR,
                       u"CMySemaphore::IncReleaseCount:[this=0x%p][_semaphore=0x%p][name=%S] "
                       u"FAILED [ERROR_TOO_MANY_POSTS] gle=%lu",
                       this, _semaphore, _debugName, le);
        else
            log_always(LOG_ERROR,
                       u"CMySemaphore::IncReleaseCount:[this=0x%p][_semaphore=0x%p][name=%S] "
                       u"FAILED gle=%lu",
                       this, _semaphore, _debugName, le);
    }
}

// False covers a timeout, a missing semaphore and a failed wait alike; a timeout is the one case
// that is not logged.
bool CMySemaphore::WaitOnSemaphore(DWORD ms) {
    if (!_semaphore) {
        log_always(LOG_ERROR,
                   u"CMySemaphore::WaitOnSemaphore:[this=0x%p][_semaphore=NULL][name=%S] ERROR! "
                   u"_semaphore is NULL",
                   this, _debugName);
        return false;
    }
    // A successful wait takes the count back to 0 by itself, so no reset follows as with the
    // events.
    DWORD r = WaitForSingleObject(_semaphore, ms);
    DWORD le = GetLastError();
    ULONGLONG now = GetTickCount64();
    if (r == WAIT_OBJECT_0) {
        log_always(LOG_DEBUG,
                   u"CMySemaphore::WaitOnSemaphore:[this=0x%p][_semaphore=0x%p][name=%S] "
                   u"SIGNALED, CLEARING... [now=%llu]",
                   this, _semaphore, _debugName, now);
        return true;
    }
    if (r == WAIT_TIMEOUT)
        return false;
    log_always(LOG_DEBUG,
               u"CMySemaphore::WaitOnSemaphore:[this=0x%p][_semaphore=0x%p][name=%S] "
               u"WaitFor...Object(sem) FAILED, dwWaitResult=%lu, gle=%lu [now=%llu]",
               this, _semaphore, _debugName, r, le, now);
    return false;
}

// ---------------------------------------------------------------------------
CThread::~CThread() {
    // Members of a derived class are already destroyed here, so a class whose loop uses its own
    // members must call StopThread in its own destructor.
    StopThread(INFINITE);
}

// Reports no failure to the caller: if the thread cannot be started, m_thread stays null and
// m_running false.
void CThread::StartThread() {
    m_keepRunning = true;
    m_running = false;
    // Closing the handle does not end an earlier thread, so one that may still be running must be
    // stopped first.
    if (m_thread) {
        CloseHandle(m_thread);
        m_thread = nullptr;
    }
    // The runtime's thread start, so that the runtime library is set up for the thread.
    unsigned tid = 0;
    // The thread starts at once and may run before m_thread and m_threadId are set, so the loop
    // must not rely on them. The object has to outlive the thread, which holds a plain pointer to
    // it.
    HANDLE h = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, m_stackSize, &CThread::ThreadProc, this, 0, &tid));
    if (h) {
        m_thread = h;
        m_threadId = tid;
        m_running = true;
    }
}

// wait_ms only sets when the warning is logged; it does not limit the call. With 5000, a loop that
// needs 8 seconds is logged after 5 and the call returns after 8. The thread must not call this on
// itself, since it would wait for its own end.
void CThread::StopThread(DWORD wait_ms) {
    if (!m_thread)
        return;
    if (m_running) {
        // RunThreadLoop has to notice this flag or return by itself. If it sits in
        // CWinEvent::WaitOnEvent, it may take up to 60 seconds unless SetExitEvent is called
        // first.
        m_keepRunning = false;
        if (WaitForSingleObject(m_thread, wait_ms) == WAIT_TIMEOUT) {
            // Not ended in time: keep waiting rather than end it in the middle of its work.
            log_always(LOG_WARN, u"CThread::StopThread: thread %lu still running, joining",
                       m_threadId);
            WaitForSingleObject(m_thread, INFINITE);
        }
    }
    m_threadId = static_cast<DWORD>(-1);
    m_running = false;
    // The handle is closed and cleared together, so a second call, such as the one from the
    // destructor, returns at the top.
    CloseHandle(m_thread);
    m_thread = nullptr;
}

unsigned __stdcall CThread::ThreadProc(void* arg) {
    auto* self = static_cast<CThread*>(arg);
    // An exception leaving a thread's entry function would end the whole process; these two kinds
    // end just this thread, and the loop is not restarted.
    try {
        self->RunThreadLoop();
    } catch (const Exception& e) {
        log_always(LOG_ERROR, u"CThread::ThreadProc: Exception: %S", e.what());
    } catch (const std::exception& e) {
        log_always(LOG_ERROR, u"CThread::ThreadProc: std:exception: %S", e.what());
    }
    // Lets StopThread skip the wait and go straight to closing the handle.
    self->m_running = false;
    return 0;
}
