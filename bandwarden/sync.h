// Synchronisation wrappers: reference-counted events with exit events of their own, the
// owning pointer that holds them, the main-loop semaphore, the thread base and the
// program's exception.
#pragma once

#include <windows.h>

#include <atomic>
#include <exception>
#include <string>

// The text sits in a fixed 256-byte array inside the object, so copying the exception allocates
// nothing. The pointer from what() is valid as long as the exception object it came from.
class Exception : public std::exception {
public:
    explicit Exception(const char* message);
    Exception(const char* format, const void* value, int error_number);
    const char* what() const noexcept override { return m_message; }
    int error_number() const { return m_errno; }

private:
    char m_message[256];
    int m_errno = 0;
};

// The protected, non-virtual destructor keeps callers from deleting an object through this
// interface; they give it up with Release.
struct ISmartObj {
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual ULONG GetRefCount() = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

protected:
    ~ISmartObj() = default;
};

// A thread that holds the section may enter it again, but each Enter needs its own Leave. There is
// no scope guard, so a path that returns early has to call Leave itself.
class CCritSec {
public:
    CCritSec() { InitializeCriticalSection(&m_cs); }
    ~CCritSec() { DeleteCriticalSection(&m_cs); }
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;
    void Enter() { EnterCriticalSection(&m_cs); }
    void Leave() { LeaveCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};

// Counts references under its own lock and deletes itself at the last Release, so objects must
// come from new. The count starts at 0: the creator has to call AddRef once before handing the
// object on.
template <typename CS>
class SmartObj : public virtual ISmartObj {
public:
    SmartObj() = default;
    // Virtual so that the delete in Release also runs the derived class's destructor.
    virtual ~SmartObj() = default;
    virtual const char* GetTypeName() const { return "SmartObj"; }

    ULONG AddRef() override {
        m_cs.Enter();
        ULONG n = ++m_ref;
        m_cs.Leave();
        return n;
    }
    ULONG Release() override {
        m_cs.Enter();
        // A Release at count 0 returns 0 and deletes nothing; without the test the unsigned count
        // would wrap to 4294967295.
        if (m_ref == 0) {
            m_cs.Leave();
            return 0;
        }
        ULONG n = --m_ref;
        if (n == 0) {
            // The lock is a member and dies with the object, so it is left before the delete.
            m_cs.Leave();
            delete this;
            return 0;
        }
        // After this Leave another thread may delete the object, so the result is the copy taken
        // under the lock and not m_ref.
        m_cs.Leave();
        return n;
    }
    ULONG GetRefCount() override {
        m_cs.Enter();
        ULONG n = m_ref;
        m_cs.Leave();
        return n;
    }
    // This is the same section that guards the count, so AddRef and Release of other threads wait
    // while it is held. Call Unlock before giving up the last reference.
    void Lock() override { m_cs.Enter(); }
    void Unlock() override { m_cs.Leave(); }

private:
    CS m_cs;
    ULONG m_ref = 0;
};

template <typename T, typename Base>
class SmartObjEx : public Base {};

// Owns one reference to a T. Copying is disabled because two holders of the same pointer would
// release that one reference twice.
template <typename T>
class CSmartPointer {
public:
    CSmartPointer() = default;
    CSmartPointer(const CSmartPointer&) = delete;
    CSmartPointer& operator=(const CSmartPointer&) = delete;
    virtual ~CSmartPointer() { Release(); }

    void CreateObject() {
        // The old object goes first. If new throws, the holder is left empty.
        Release();
        m_p = new T();
        m_p->AddRef();
    }
    void Release() {
        T* p = m_p;
        // Emptied before the call, so a destructor that comes back to this holder finds null, and
        // a second Release does nothing.
        m_p = nullptr;
        if (p)
            p->Release();
    }
    T* operator->() const { return m_p; }
    T* get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

class CWinEvent : public SmartObjEx<CWinEvent, SmartObj<CCritSec>> {
public:
    CWinEvent();
    ~CWinEvent() override;
    const char* GetTypeName() const override { return "CWinEvent"; }

    void SetDebugName(const char* name);
    void SetEvent();
    void SetExitEvent();
    bool WaitOnEvent(bool* timed_out = nullptr, bool* exit_signalled = nullptr);

    HANDLE _event = nullptr;
    HANDLE _eventExit = nullptr;
    // A bare pointer: the text must live as long as the name is in use. CWinEventGlobal holds a
    // string instead.
    const char* _debugName = "[not assigned]";
};

class CWinEventGlobal : public SmartObjEx<CWinEventGlobal, SmartObj<CCritSec>> {
public:
    CWinEventGlobal();
    ~CWinEventGlobal() override;
    const char* GetTypeName() const override { return "CWinEventGlobal"; }

    bool OpenGlobalEvent(const WCHAR* name);
    void SetDebugName(const char* name);
    void SetExitEvent();
    bool WaitOnEvent(DWORD ms, bool* timed_out = nullptr, bool* exit_signalled = nullptr);

    std::u16string _GlobalEventName;
    HANDLE _event = nullptr;
    HANDLE _eventExit = nullptr;
    std::string _debugName = "[not assigned]";
};

class CMySemaphore {
public:
    CMySemaphore() { CreateSemaphore(); }
    ~CMySemaphore();
    CMySemaphore(const CMySemaphore&) = delete;
    CMySemaphore& operator=(const CMySemaphore&) = delete;

    // Inside the class this name hides the Windows function, which needs the :: prefix.
    void CreateSemaphore();
    void SetDebugName(const char* name);
    void IncReleaseCount();
    bool WaitOnSemaphore(DWORD ms);

    HANDLE _semaphore = nullptr;
    const char* _debugName = "[not assigned]";
};

// Thread base. Threads are asked to stop through their keep-running flag and the exit
// events of their waits, and are joined; they are never ended forcibly.
class CThread {
public:
    CThread() = default;
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    void StartThread();
    // Clears keep-running, then waits up to wait_ms for the thread (INFINITE joins).
    void StopThread(DWORD wait_ms = 1000);
    void SetStackSize(DWORD bytes) { m_stackSize = bytes; }
    bool IsRunning() const { return m_running; }
    bool KeepRunning() const { return m_keepRunning; }
    DWORD ThreadId() const { return m_threadId; }

    static unsigned __stdcall ThreadProc(void* arg);

protected:
    // Runs derived code, so a derived class has to have its thread stopped before its own members
    // are destroyed.
    virtual void RunThreadLoop() = 0;

    CCritSec m_cs;
    // Both flags are atomic because one thread sets them while another reads them without taking
    // m_cs.
    std::atomic<bool> m_keepRunning{false};
    std::atomic<bool> m_running{false};
    DWORD m_stackSize = 0;
    DWORD m_threadId = static_cast<DWORD>(-1);
    HANDLE m_thread = nullptr;
};
