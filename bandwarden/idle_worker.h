// The global idle worker: follows the machine-wide idle and active events.
#pragma once

#include <windows.h>

#include "bandwarden/sync.h"

#include <atomic>
#include <map>
#include <string>

class CGlobalIdleWorker : public CThread {
public:
    CGlobalIdleWorker();
    ~CGlobalIdleWorker() override;

    bool Initialize();
    void Shutdown();
    void AddIdleThreadToTracker(DWORD tid, const std::u16string& name);
    void RemoveIdleThreadToTracker(DWORD tid);
    size_t TrackerCount();

    std::atomic<bool> m_bGloballyIdle{false};
    CSmartPointer<CWinEventGlobal> m_pGlobalIdleEvent;
    CSmartPointer<CWinEventGlobal> m_pGlobalActiveEvent;

protected:
    void RunThreadLoop() override;

private:
    void WorkThreadProc();
    // Pauses of the worker end early when it is asked to stop.
    void Pause(DWORD ms);

    CCritSec m_trackerLock;
    std::map<DWORD, std::u16string> m_IdleThreadTracker;
    HANDLE m_stopEvent = nullptr;
};

extern CGlobalIdleWorker g_GlobalIdleWorker;

void WaitWhileGloballyIdle(const WCHAR* name);
