#include "bandwarden/idle_worker.h"

#include "bandwarden/globals.h"
#include "bandwarden/logger.h"

using bw::log_always;
using bw::LOG_DEBUG;
using bw::LOG_ERROR;
using bw::LOG_WARN;

CGlobalIdleWorker::CGlobalIdleWorker() {
    m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CGlobalIdleWorker::~CGlobalIdleWorker() {
    Shutdown();
    if (m_stopEvent)
        CloseHandle(m_stopEvent);
}

void CGlobalIdleWorker::Pause(DWORD ms) {
    if (m_stopEvent)
        WaitForSingleObject(m_stopEvent, ms);
    else
        Sleep(ms);
}

bool CGlobalIdleWorker::Initialize() {
    struct {
        CSmartPointer<CWinEventGlobal>* p;
        const char16_t* name;
        const char* debug;
    } items[] = {{&m_pGlobalIdleEvent, u"Global\\QN_Idle", "Global\\QN_Idle"},
                 {&m_pGlobalActiveEvent, u"Global\\QN_Active", "Global\\QN_Active"}};
    for (auto& it : items) {
        if (!*it.p) {
            it.p->CreateObject();
            if (*it.p) {
                (*it.p)->_GlobalEventName = it.name;
                if (!(*it.p)->_GlobalEventName.empty())
                    (*it.p)->OpenGlobalEvent((*it.p)->_GlobalEventName.c_str());
                (*it.p)->SetDebugName(it.debug);
            }
        }
    }
    return m_pGlobalIdleEvent && m_pGlobalActiveEvent;
}

void CGlobalIdleWorker::AddIdleThreadToTracker(DWORD tid, const std::u16string& name) {
    m_trackerLock.Enter();
    m_IdleThreadTracker[tid] = name;
    log_always(LOG_DEBUG,
               u"CGlobalIdleWorker::AddIdleThreadToTracker: tid = %lu, name = %s, total-count = "
               u"%llu\n",
               tid, name.c_str(), static_cast<unsigned long long>(m_IdleThreadTracker.size()));
    m_trackerLock.Leave();
}

void CGlobalIdleWorker::RemoveIdleThreadToTracker(DWORD tid) {
    m_trackerLock.Enter();
    auto it = m_IdleThreadTracker.find(tid);
    if (it == m_IdleThreadTracker.end()) {
        log_always(LOG_DEBUG, u"CGlobalIdleWorker::RemoveIdleThreadToTracker: tid %lu NOT FOUND\n",
                   tid);
    } else {
        std::u16string name = it->second;
        m_IdleThreadTracker.erase(it);
        log_always(LOG_DEBUG,
                   u"CGlobalIdleWorker::RemoveIdleThreadToTracker: tid = %lu, name = %s, "
                   u"total-count = %llu\n",
                   tid, name.c_str(), static_cast<unsigned long long>(m_IdleThreadTracker.size()));
    }
    m_trackerLock.Leave();
}

size_t CGlobalIdleWorker::TrackerCount() {
    m_trackerLock.Enter();
    size_t n = m_IdleThreadTracker.size();
    m_trackerLock.Leave();
    return n;
}

void CGlobalIdleWorker::RunThreadLoop() {
    try {
        WorkThreadProc();
    } catch (const Exception& e) {
        log_always(LOG_ERROR, u"CGlobalIdleWorker::RunThreadLoop: Exception: %S", e.what());
    } catch (const std::exception& e) {
        log_always(LOG_ERROR, u"CGlobalIdleWorker::RunThreadLoop: std:exception: %S", e.what());
    }
}

void CGlobalIdleWorker::WorkThreadProc() {
    for (;;) {
        if (!m_keepRunning) {
            log_always(LOG_DEBUG, u"CGlobalIdleWorker::WorkThreadProc: EXITING "
                                  u"<><><><><><><><><><><><><><><><>\n");
            return;
        }
        try {
            if (!Initialize()) {
                log_always(LOG_DEBUG,
                           u"CGlobalIdleWorker::WorkThreadProc: Initialize FAILED! (Sleep %lu "
                           u"secs)\n",
                           60u);
                Pause(60000);
                continue;
            }
            if (!m_pGlobalIdleEvent->_event) {
                log_always(LOG_DEBUG, u"CGlobalIdleWorker::WorkThreadProc: m_pGlobalIdleEvent's "
                                      u"global event is NULL, calling RecheckOpenEvent\n");
                if (!m_pGlobalIdleEvent->_GlobalEventName.empty())
                    m_pGlobalIdleEvent->OpenGlobalEvent(
                        m_pGlobalIdleEvent->_GlobalEventName.c_str());
            }
            if (!m_pGlobalActiveEvent->_event) {
                log_always(LOG_DEBUG, u"CGlobalIdleWorker::WorkThreadProc: m_pGlobalActiveEvent's "
                                      u"global event is NULL, calling RecheckOpenEvent\n");
                if (!m_pGlobalActiveEvent->_GlobalEventName.empty())
                    m_pGlobalActiveEvent->OpenGlobalEvent(
                        m_pGlobalActiveEvent->_GlobalEventName.c_str());
            }
            if (!m_pGlobalIdleEvent->_event || !m_pGlobalActiveEvent->_event) {
                if (!m_pGlobalIdleEvent->_event)
                    log_always(LOG_DEBUG,
                               u"CGlobalIdleWorker::WorkThreadProc: m_pGlobalIdleEvent's "
                               u"global event is NULL, will sleep %lu secs\n",
                               30u);
                if (!m_pGlobalActiveEvent->_event)
                    log_always(LOG_DEBUG,
                               u"CGlobalIdleWorker::WorkThreadProc: m_pGlobalActiveEvent's global "
                               u"event is NULL, will sleep %lu secs\n",
                               30u);
                Pause(30000);
                continue;
            }
            bool active = m_pGlobalActiveEvent->WaitOnEvent(5);
            bool idle = m_pGlobalIdleEvent->WaitOnEvent(5);
            if (active && idle) {
                m_bGloballyIdle = false;
                log_always(LOG_DEBUG,
                           u"CGlobalIdleWorker::WorkThreadProc: BOTH GLOBAL EVENTS ALREADAY SET "
                           u"!_!_!_!_!_!_INVALID_CONDITION_!_!_!_!_!_!_! [sleep %lu secs]\n",
                           60u);
                Pause(60000);
                continue;
            }
            log_always(LOG_DEBUG,
                       u"CGlobalIdleWorker::WorkThreadProc: WAITING on GLOBAL IDLE EVENT "
                       u"..i?..i?..i?..i?..i?..i? [Initial Event states: Active %i, Idle %i]\n",
                       active ? 1 : 0, idle ? 1 : 0);
            if (!m_keepRunning)
                continue;
            bool timed_out = false, exited = false;
            if (!m_pGlobalIdleEvent->WaitOnEvent(INFINITE, &timed_out, &exited)) {
                m_bGloballyIdle = false;
                if (exited)
                    continue;
                log_always(LOG_DEBUG,
                           u"CGlobalIdleWorker::WorkThreadProc: m_pGlobalIdleEvent->WaitOnEvent "
                           u"FAILED! (Sleep %lu secs)\n",
                           30u);
                Pause(30000);
                continue;
            }
            m_bGloballyIdle = true;
            log_always(LOG_DEBUG, u"CGlobalIdleWorker::WorkThreadProc: GOT GLOBAL IDLE EVENT, "
                                  u"WAITING ON ACTIVE EVENT zzzzzzzzzzzzzzzzzzzzzz\n");
            const DWORD self = GetCurrentThreadId();
            AddIdleThreadToTracker(self, u"GlobalIdleWorker");
            bool got =
                m_keepRunning && m_pGlobalActiveEvent->WaitOnEvent(INFINITE, &timed_out, &exited);
            m_bGloballyIdle = false;
            RemoveIdleThreadToTracker(self);
            if (got) {
                log_always(LOG_DEBUG, u"CGlobalIdleWorker::WorkThreadProc: GOT on GLOBAL ACTIVE "
                                      u"EVENT wwwwwwwwwwwwwwwwwwwwww\n");
                continue;
            }
            if (exited || !m_keepRunning)
                continue;
            log_always(LOG_DEBUG,
                       u"CGlobalIdleWorker::WorkThreadProc: m_pGlobalActiveEvent->WaitOnEvent "
                       u"FAILED! (Sleep %lu secs)\n",
                       30u);
            Pause(30000);
        } catch (const Exception& e) {
            log_always(LOG_DEBUG,
                       u"CGlobalIdleWorker::WorkThreadProc: EXCEPTION 0x%08lx (Sleep %lu secs)\n",
                       static_cast<DWORD>(e.error_number()), 60u);
            Pause(60000);
        } catch (...) {
            log_always(LOG_DEBUG,
                       u"CGlobalIdleWorker::WorkThreadProc: EXCEPTION 0x%08lx (Sleep %lu secs)\n",
                       0xE06D7363u, 60u);
            Pause(60000);
        }
    }
}

void CGlobalIdleWorker::Shutdown() {
    m_keepRunning = false;
    if (m_stopEvent)
        SetEvent(m_stopEvent);
    // The exit events are one-shot: give them again until the worker has ended, so that a
    // wait that begins after the first signal ends too.
    while (m_thread && m_running) {
        try {
            if (m_pGlobalIdleEvent)
                m_pGlobalIdleEvent->SetExitEvent();
        } catch (...) {
        }
        try {
            if (m_pGlobalActiveEvent)
                m_pGlobalActiveEvent->SetExitEvent();
        } catch (...) {
        }
        if (WaitForSingleObject(m_thread, 100) != WAIT_TIMEOUT)
            break;
    }
    StopThread(INFINITE);
    if (m_stopEvent)
        ResetEvent(m_stopEvent);
    m_pGlobalActiveEvent.Release();
    m_pGlobalIdleEvent.Release();
}

void WaitWhileGloballyIdle(const WCHAR* name) {
    if (!g_GlobalIdleWorker.m_bGloballyIdle)
        return;
    log_always(LOG_DEBUG, u"[Main]%s GOT Global Idle Event -----^-----^-----^-----^-----^\n", name);
    if (!g_pGlobalActiveEvent) {
        g_pGlobalActiveEvent.CreateObject();
        if (g_pGlobalActiveEvent) {
            g_pGlobalActiveEvent->_GlobalEventName = u"Global\\QN_Active";
            g_pGlobalActiveEvent->OpenGlobalEvent(g_pGlobalActiveEvent->_GlobalEventName.c_str());
            g_pGlobalActiveEvent->SetDebugName("Global\\QN_Active - Main");
        }
        if (!g_pGlobalActiveEvent) {
            log_always(
                LOG_ERROR,
                u"[Main]%s g_pGlobalActiveEvent == NULL. *** ABORT SLEEP on Active event ***",
                name);
            return;
        }
    }
    if (!g_pGlobalActiveEvent->_event) {
        log_always(
            LOG_WARN,
            u"[Main]%s g_pGlobalActiveEvent's global event is NULL. calling RecheckOpenEvent",
            name);
        if (!g_pGlobalActiveEvent->_GlobalEventName.empty())
            g_pGlobalActiveEvent->OpenGlobalEvent(g_pGlobalActiveEvent->_GlobalEventName.c_str());
        if (!g_pGlobalActiveEvent->_event) {
            log_always(LOG_WARN,
                       u"[Main]%s g_pGlobalActiveEvent's global event is STILL NULL! aborting...",
                       name);
            return;
        }
    }
    log_always(LOG_DEBUG, u"[Main]%s WAITING ON GLOBAL _ACTIVE_ EVENT zzzzzzzzzzzzzzzzzzzzzz\n",
               name);
    const DWORD self = GetCurrentThreadId();
    g_GlobalIdleWorker.AddIdleThreadToTracker(self, u"Vantor-Main");
    bool timed_out = false, exited = false;
    bool got = false;
    try {
        got = g_pGlobalActiveEvent->WaitOnEvent(INFINITE, &timed_out, &exited);
    } catch (const Exception& e) {
        // A failed wait must not end the monitor loop: the loop goes on as if active.
        log_always(LOG_ERROR, u"[Main]%s WaitOnEvent: Exception: %S", name, e.what());
    }
    g_GlobalIdleWorker.RemoveIdleThreadToTracker(self);
    if (got)
        log_always(LOG_DEBUG, u"[Main]%s GOT on GLOBAL _ACTIVE_ EVENT wwwwwwwwwwwwwwwwwwwwww\n",
                   name);
    else
        log_always(LOG_DEBUG,
                   u"[Main]%s ABORT GLOBAL _ACTIVE_ EVENT AwAwAwAwAwAwAwAwAwAwAw "
                   u"[GotTimeout=%i][GotExit=%i]\n",
                   name, timed_out ? 1 : 0, exited ? 1 : 0);
}
