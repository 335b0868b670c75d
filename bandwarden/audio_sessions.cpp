// The service parent's audio children: one per user session, each started and supervised
// by a thread of its own, within retry budgets; and the common application-data folder.
#include "bandwarden/audio_endpoint_monitor.h"

#include "bandwarden/audio_launch.h"
#include "bandwarden/audio_log.h"
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/service_client.h"

#include <shlobj.h>
#include <winplat_seh.h>
#include <wtsapi32.h>

#include <algorithm>

using bw::LOG_DEBUG;
using bw::LOG_ERROR;
using bw::LOG_WARN;
namespace audio = bw::audio;

std::mutex g_AudioThreadTrackerLock;

namespace {

constexpr DWORD kNoSession = 0xFFFFFFFF;
constexpr int32_t kConsoleRetries = 20;
constexpr DWORD kMaxSessions = 10;
constexpr ULONGLONG kStartingMs = 10000;

std::u16string s_commonFolderW;
std::string s_commonFolder;

std::shared_ptr<AudioThreadTracker> find_tracker(DWORD sid) {
    std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
    auto it = g_AudioThreadTrackerMap.find(sid);
    return it == g_AudioThreadTrackerMap.end() ? nullptr : it->second;
}

HANDLE thread_of(DWORD sid) {
    std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
    auto it = g_AudioThreadTrackerMap.find(sid);
    return it == g_AudioThreadTrackerMap.end() || !it->second ? nullptr : it->second->hThread;
}

// Erases the session's record only while it is still this one: a replaced thread must not
// take its successor's record with it.
void erase_tracker(DWORD sid, const AudioThreadTracker* rec) {
    std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
    auto it = g_AudioThreadTrackerMap.find(sid);
    if (it != g_AudioThreadTrackerMap.end() && it->second.get() == rec)
        g_AudioThreadTrackerMap.erase(it);
}

// Queries the session's user token into the entry; a failure costs one retry and is logged
// with `failed` (session, last error, retries left).
bool query_token(DWORD sid, AudioThreadCtrl& e, const char16_t* failed) {
    if (WTSQueryUserToken(sid, &e.hUserToken))
        return true;
    e.hUserToken = nullptr;
    const DWORD le = GetLastError();
    --e.retries;
    audio::both(LOG_WARN, failed, sid, le, e.retries);
    return false;
}

// The thread keeps its record alive while it runs, whatever the loop does to the map.
DWORD WINAPI audio_thread_start(LPVOID holder) {
    std::unique_ptr<std::shared_ptr<AudioThreadTracker>> rec(
        static_cast<std::shared_ptr<AudioThreadTracker>*>(holder));
    return AudioMonitorThreadProc(rec->get());
}

} // namespace

void InitCommonAppDataFolder() {
    WCHAR path[MAX_PATH + 1] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path) >= 0) {
        s_commonFolderW = std::u16string(path) + u"\\QuillonNetworks\\Brisant\\";
        s_commonFolder.clear();
        for (char16_t c : s_commonFolderW)
            s_commonFolder.push_back(static_cast<char>(c & 0xFF));
    } else {
        s_commonFolderW.clear();
        s_commonFolder.clear();
    }
}

const std::string& CommonAppDataFolderAsBuilt() {
    return s_commonFolder;
}

const std::string& GetCommonAppDataFolder() {
    if (s_commonFolder.empty())
        InitCommonAppDataFolder();
    return s_commonFolder;
}

const std::u16string& GetCommonAppDataFolderW() {
    if (s_commonFolder.empty())
        InitCommonAppDataFolder();
    return s_commonFolderW;
}

void CAudioEndpointMonitor::CreateAllAudioMonitorThreads() {
    // One try at a session's monitor thread; a failure uses up one of its retries. name is
    // what the session is called in the log, rule the failure line's closing underline.
    const auto start_thread = [](DWORD sid, AudioThreadCtrl& e, const char16_t* name,
                                 const char16_t* rule) {
        if (CreateAudioMonitorThread(sid, e.hUserToken) != 0) {
            --e.retries;
            audio::both(LOG_WARN,
                        u"CAudioEndpointMonitor::CreateAllAudioMonitorThreads: "
                        u"[%s=%lu][hUserToken=0x%p] CreateAudioMonitorThread FAILED "
                        u"[retries = %i] %s\n",
                        name, sid, e.hUserToken, e.retries, rule);
        } else {
            e.ThreadCreated = true;
            audio::both(LOG_DEBUG,
                        u"CAudioEndpointMonitor::CreateAllAudioMonitorThreads:[gAbort=%i][%s=%lu]"
                        u"[hUserToken=0x%p] ThreadCreated = true\n",
                        static_cast<int>(gAbort.load()), name, sid, e.hUserToken);
        }
    };
    try {
        if (g_countAudioSpeakers != 0) {
            audio::both(LOG_DEBUG,
                        u"CAudioEndpointMonitor::CreateAllAudioMonitorThreads:[from startup] "
                        u"g_countAudioSpeakers = %i\n",
                        g_countAudioSpeakers);
        } else {
            g_countAudioSpeakers = CountAudioDevices();
            audio::both(LOG_DEBUG,
                        u"CAudioEndpointMonitor::CreateAllAudioMonitorThreads:[re-check] "
                        u"g_countAudioSpeakers = %i",
                        g_countAudioSpeakers);
            if (g_countAudioSpeakers == 0) {
                audio::both(LOG_DEBUG, u"CAudioEndpointMonitor::CreateAllAudioMonitorThreads:[re-"
                                       u"check] ABORTING DUE TO NO SPEAKERS");
                return;
            }
        }
        QueryActiveWTSSession();

        const DWORD console = m_ActiveConsoleSessionId;
        if (console == kNoSession) {
            audio::both(LOG_WARN,
                        u"CAudioEndpointMonitor::CreateAllAudioMonitorThreads: ERROR! "
                        u"m_ActiveConsoleSessionId=%lu\n",
                        console);
        } else {
            AudioThreadCtrl& e = m_MapACSID2ThreadCtrl[console];
            if (e.hUserToken && !(e.ThreadCreated && IsAudioThreadRunning(console)) &&
                e.retries > 0) {
                start_thread(console, e, u"m_ActiveConsoleSessionId", u"____________________");
            } else if (e.ThreadCreated) {
                audio::both(LOG_DEBUG,
                            u"CAudioEndpointMonitor::CreateAllAudioMonitorThreads: "
                            u"[m_ActiveConsoleSessionId=0x%08lx] ThreadCreated=true... "
                            u"[IsAudioThreadRunning=%i (HANDLE present)][DS/BWC-ON=%i]\n",
                            console, IsAudioThreadRunning(console) ? 1 : 0,
                            IsAudioMonitorWantedByService() ? 1 : 0);
            } else if (e.hUserToken) {
                if (e.retries == 0) {
                    --e.retries;
                    audio::both(LOG_WARN,
                                u"CAudioEndpointMonitor::CreateAllAudioMonitorThreads: "
                                u"[m_ActiveConsoleSessionId=0x%08lx] EXHAUSTED RETRIES ! "
                                u"_!_!_!_!_!_!_!_!_!_!_!_!_!_!_!_!\n",
                                console);
                }
            } else {
                audio::both(LOG_WARN,
                            u"CAudioEndpointMonitor::CreateAllAudioMonitorThreads: "
                            u"[m_ActiveConsoleSessionId=0x%08lx] hUserToken is NULL "
                            u"[retries=%i]\n",
                            console, e.retries);
            }
        }

        PWTS_SESSION_INFOA list = nullptr;
        DWORD count = 0;
        if (!WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) {
            audio::both(LOG_WARN,
                        u"CreateAllAudioMonitorThreads: WTSEnumerateSessionsA() failed %lu "
                        u"[ABORT]\n",
                        GetLastError());
            return;
        }
        const DWORD n = std::min(count, kMaxSessions);
        for (DWORD z = 0; z < n; ++z) {
            const DWORD sid = list[z].SessionId;
            const char* station = list[z].pWinStationName ? list[z].pWinStationName : "";
            auto found = m_MapACSID2ThreadCtrl.find(sid);
            if (sid == m_ActiveConsoleSessionId) {
                if (found != m_MapACSID2ThreadCtrl.end())
                    audio::both(LOG_DEBUG,
                                u"[z=%i/%lu] CreateAllAudioMonitorThreads: [SKIPPING] "
                                u"SessionId=0x%08lx, pWinStationName=%S, hUserToken=%p, "
                                u"ThreadCreated=%i, IsWTSActive=%i\n",
                                static_cast<int>(z), n, sid, station, found->second.hUserToken,
                                found->second.ThreadCreated ? 1 : 0,
                                found->second.IsWTSActive ? 1 : 0);
                else
                    audio::both(LOG_DEBUG,
                                u"[z=%i/%lu] CreateAllAudioMonitorThreads: [SKIPPING] "
                                u"SessionId=0x%08lx, pWinStationName=%S [SESSION NOT IN "
                                u"m_MapACSID2ThreadCtrl !!!]\n",
                                static_cast<int>(z), n, sid, station);
                continue;
            }
            audio::both(LOG_DEBUG,
                        u"[z=%i/%lu] CreateAllAudioMonitorThreads: SessionId=0x%08lx, "
                        u"pWinStationName=%S, state=%i\n",
                        static_cast<int>(z), n, sid, station, static_cast<int>(list[z].State));
            if (found == m_MapACSID2ThreadCtrl.end())
                found = m_MapACSID2ThreadCtrl.emplace(sid, AudioThreadCtrl{}).first;
            AudioThreadCtrl& e = found->second;
            if (e.ThreadCreated) {
                audio::both(LOG_DEBUG,
                            u"[z=%i] CreateAllAudioMonitorThreads: [loop_SessionId=0x%08lx] "
                            u"ThreadCreated already true\n",
                            static_cast<int>(z), sid);
                continue;
            }
            if (e.hUserToken) {
                audio::both(LOG_DEBUG,
                            u"CAudioEndpointMonitor::CreateAllAudioMonitorThreads: "
                            u"[loop_SessionId=0x%08lx] hUserToken already 0x%p\n",
                            sid, e.hUserToken);
            } else if (e.retries > 0) {
                if (!query_token(sid, e,
                                 u"CAudioEndpointMonitor::CreateAllAudioMonitorThreads: "
                                 u"WTSQueryUserToken(loop_SessionId=0x%08lx) failed %lu [retries "
                                 u"= %i] _____________________________\n"))
                    continue;
                audio::both(LOG_DEBUG,
                            u"CAudioEndpointMonitor::CreateAllAudioMonitorThreads: "
                            u"[loop_SessionId=0x%08lx] GOT hUserToken 0x%p\n",
                            sid, e.hUserToken);
            } else {
                if (e.retries == 0) {
                    --e.retries;
                    audio::both(LOG_WARN,
                                u"CAudioEndpointMonitor::CreateAllAudioMonitorThreads: "
                                u"[loop_SessionId=0x%08lx] EXHAUSTED RETRIES due to hUserToken! "
                                u"[retries = %i] _!_!_!_!_!_!_!_!_!_!_!\n",
                                sid, e.retries);
                } else {
                    audio::both(LOG_WARN,
                                u"CAudioEndpointMonitor::CreateAllAudioMonitorThreads: "
                                u"[loop_SessionId=0x%08lx] retries=%i, hUserToken is NULL\n",
                                sid, e.retries);
                }
                continue;
            }
            if (e.retries > 0) {
                start_thread(sid, e, u"loop_SessionId", u"_____________________");
            } else if (e.retries == 0) {
                --e.retries;
                audio::both(LOG_WARN,
                            u"CAudioEndpointMonitor::CreateAllAudioMonitorThreads: "
                            u"[loop_SessionId=0x%08lx] EXHAUSTED RETRIES due to thread creation "
                            u"! _!_!_!_!_!_!_!_!_!_!_!_!_!\n",
                            sid);
            }
        }
        WTSFreeMemory(list);
    } catch (const winplat::seh_exception& x) {
        audio::both(LOG_ERROR,
                    u"CAudioEndpointMonitor::CreateAllAudioMonitorThreads: EXCEPTION 0x%08lx",
                    static_cast<unsigned long>(x.code));
    }
}

void CAudioEndpointMonitor::QueryActiveWTSSession() {
    if (m_ActiveConsoleSessionId != kNoSession) {
        audio::both(LOG_DEBUG,
                    u"CAudioEndpointMonitor::QueryActiveWTSSession: [ALREADY: "
                    u"m_ActiveConsoleSessionId=0x%08lx] calling GetUserTokenForActiveWTSSession\n",
                    m_ActiveConsoleSessionId);
    } else {
        const DWORD id = WTSGetActiveConsoleSessionId();
        if (id == kNoSession) {
            audio::both(LOG_WARN,
                        u"CAudioEndpointMonitor::QueryActiveWTSSession: "
                        u"WTSGetActiveConsoleSessionId _FAILED_ %lu "
                        u"[m_ActiveConsoleSessionId=0x%08lx]\n",
                        GetLastError(), kNoSession);
            return;
        }
        m_ActiveConsoleSessionId = id;
        audio::both(LOG_DEBUG,
                    u"CAudioEndpointMonitor::QueryActiveWTSSession: WTSGetActiveConsoleSessionId "
                    u"SUCCEEDED [m_ActiveConsoleSessionId=0x%08lx]\n",
                    id);
    }
    GetUserTokenForActiveWTSSession();
}

void CAudioEndpointMonitor::GetUserTokenForActiveWTSSession() {
    const DWORD k = m_ActiveConsoleSessionId;
    auto found = m_MapACSID2ThreadCtrl.find(k);
    if (found == m_MapACSID2ThreadCtrl.end()) {
        AudioThreadCtrl& e = m_MapACSID2ThreadCtrl[k];
        e.IsWTSActive = true;
        e.retries = kConsoleRetries;
        if (query_token(k, e,
                        u"CAudioEndpointMonitor::GetUserTokenForActiveWTSSession: "
                        u"WTSQueryUserToken(m_ActiveConsoleSessionId=0x%08lx) _FAILED_ %lu "
                        u"[retries = %i] _____________________\n"))
            audio::both(LOG_DEBUG,
                        u"CAudioEndpointMonitor::GetUserTokenForActiveWTSSession: "
                        u"WTSQueryUserToken(m_ActiveConsoleSessionId=0x%08lx) SUCCEEDED [%i "
                        u"retries left]\n",
                        k, e.retries);
        return;
    }
    AudioThreadCtrl& e = found->second;
    e.IsWTSActive = true;
    if (e.ThreadCreated) {
        audio::both(LOG_DEBUG,
                    u"CAudioEndpointMonitor::GetUserTokenForActiveWTSSession: "
                    u"m_MapACSID2ThreadCtrl[(m_ActiveConsoleSessionId=0x%08lx or "
                    u"found->first=0x%08lx] ThreadCreated=true [do nothing]\n",
                    k, found->first);
        return;
    }
    if (e.hUserToken) {
        audio::both(LOG_DEBUG,
                    u"CAudioEndpointMonitor::GetUserTokenForActiveWTSSession: "
                    u"[m_ActiveConsoleSessionId=0x%08lx] hUserToken already set 0x%p [do "
                    u"nothing]\n",
                    k, e.hUserToken);
        return;
    }
    if (e.retries > 0) {
        if (!query_token(k, e,
                         u"CAudioEndpointMonitor::GetUserTokenForActiveWTSSession: "
                         u"WTSQueryUserToken(m_ActiveConsoleSessionId=0x%08lx) failed %lu  "
                         u"[retries = %i] __________________________\n"))
            return;
        audio::both(LOG_DEBUG,
                    u"CAudioEndpointMonitor::GetUserTokenForActiveWTSSession: "
                    u"[m_ActiveConsoleSessionId=0x%08lx] GOT hUserToken 0x%p\n",
                    k, e.hUserToken);
        return;
    }
    if (e.retries == 0) {
        --e.retries;
        audio::both(LOG_WARN,
                    u"CAudioEndpointMonitor::GetUserTokenForActiveWTSSession: "
                    u"[m_ActiveConsoleSessionId=0x%08lx] EXHAUSTED RETRIES due to hUserToken! "
                    u"_!_!_!_!_!_!_!_!_!_!_!_!_!_!\n",
                    k);
    } else {
        audio::both(LOG_WARN,
                    u"CAudioEndpointMonitor::GetUserTokenForActiveWTSSession: "
                    u"[m_ActiveConsoleSessionId=0x%08lx] retries=%i, hUserToken is NULL\n",
                    k, e.retries);
    }
}

int CreateAudioMonitorThread(DWORD sid, HANDLE token) {
    if (HANDLE h = thread_of(sid)) {
        if (IsAudioThreadRunning(sid)) {
            audio::both(LOG_DEBUG,
                        u"CreateAudioMonitorThread:[SessionId=%lu] ERROR!thread already "
                        u"exists... gAudioMonitorThreadHandle = 0x%p",
                        sid, h);
            return -2;
        }
        // Under the map's lock, as the thread closes its handle and erases its record at its
        // end: whichever comes first does it.
        std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
        auto it = g_AudioThreadTrackerMap.find(sid);
        if (it != g_AudioThreadTrackerMap.end() && it->second && it->second->hThread) {
            AudioThreadTracker& old = *it->second;
            if (!old.terminated && !MyTerminateThread(old.hThread))
                audio::both(LOG_DEBUG,
                            u"CreateAudioMonitorThread:[SessionId=%lu] MyTerminateThread(0x%p) - "
                            u"FAILED",
                            sid, old.hThread);
            CloseHandle(old.hThread);
            old.hThread = nullptr;
            g_AudioThreadTrackerMap.erase(it);
        }
    }
    auto rec = std::make_shared<AudioThreadTracker>();
    rec->SessionId = sid;
    rec->hUserToken = token;
    rec->startTick = GetTickCount64();
    {
        std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
        g_AudioThreadTrackerMap[sid] = rec;
    }
    auto* holder = new std::shared_ptr<AudioThreadTracker>(rec);
    DWORD tid = 0;
    // Created suspended, so that the record has its handle before the thread can end.
    HANDLE h = CreateThread(nullptr, 0, audio_thread_start, holder, CREATE_SUSPENDED, &tid);
    if (!h) {
        const DWORD le = GetLastError();
        delete holder;
        erase_tracker(sid, rec.get());
        audio::both(LOG_DEBUG, u"CreateAudioMonitorThread: CreateThread() failed, %lu", le);
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
        rec->hThread = h;
        rec->tid = tid;
    }
    ResumeThread(h);
    audio::both(LOG_DEBUG,
                u"_________________CreateAudioMonitorThread:[SessionId=0x%08lx][hUserToken=0x%p] "
                u"CreateThread() succeeded: tid = 0x%08lx",
                sid, token, tid);
    return 0;
}

DWORD WINAPI AudioMonitorThreadProc(LPVOID param) {
    auto* rec = static_cast<AudioThreadTracker*>(param);
    if (!rec) {
        audio::both(LOG_ERROR, u"AudioMonitorThreadProc: lpParam is NULL!");
        return 0xFFFFFFFF;
    }
    rec->start = true;
    if (rec->SessionId == kNoSession) {
        audio::both(LOG_ERROR, u"AudioMonitorThreadProc: SessionId 0x%08lx is invalid",
                    rec->SessionId);
        return 0xFFFFFFFF;
    }
    if (!rec->hUserToken) {
        audio::both(LOG_ERROR, u"AudioMonitorThreadProc: hUserToken is NULL!");
        return 0xFFFFFFFF;
    }
    audio::both(LOG_DEBUG, u"AudioMonitorThreadProc: start external process...\n");
    std::string out;
    const bool ok =
        InvokeSelfFromServiceToMonitorForAudio(out, 0, rec->SessionId, rec->hUserToken, rec);
    if (ok)
        audio::both(LOG_DEBUG,
                    u"_____AudioMonitorThreadProc: InvokeSelfFromServiceToMonitorForAudio "
                    u"succeeded on 1st try [thread exit after g_AudioThreadTrackerMap handle "
                    u"cleanup]\n");
    else
        audio::both(LOG_DEBUG,
                    u"_____AudioMonitorThreadProc: InvokeSelfFromServiceToMonitorForAudio failed "
                    u"on 1st try [thread exit after g_AudioThreadTrackerMap handle cleanup]\n");
    {
        std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
        auto it = g_AudioThreadTrackerMap.find(rec->SessionId);
        if (it != g_AudioThreadTrackerMap.end() && it->second.get() == rec) {
            if (rec->hThread) {
                CloseHandle(rec->hThread);
                rec->hThread = nullptr;
            }
            g_AudioThreadTrackerMap.erase(it);
        }
    }
    return 0;
}

bool IsAudioThreadRunning(DWORD sid) {
    auto rec = find_tracker(sid);
    HANDLE h = nullptr;
    {
        std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
        if (rec)
            h = rec->hThread;
    }
    if (!h)
        return false;
    const int abort = static_cast<int>(gAbort.load());
    // A handle closed meanwhile by the ended thread counts as ended too.
    const DWORD w = WaitForSingleObject(h, 0);
    if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) {
        audio::both(LOG_DEBUG,
                    u"IsAudioThreadRunning:[gAbort=%i][SessionId=%lu] Thread with [Handle "
                    u"0x%p][tid %lu] appears to have terminated! __________________________\n",
                    abort, sid, h, rec->tid);
        rec->terminated = true;
        return false;
    }
    const ULONGLONG age = GetTickCount64() - rec->startTick;
    const int start = rec->start ? 1 : 0;
    const int rc = static_cast<int>(rec->CreateProcessAsUserRC);
    if (age <= kStartingMs) {
        if (rc == 0)
            audio::both(LOG_DEBUG,
                        u"IsAudioThreadRunning:[gAbort=%i][SessionId=%lu][age %llu <= 10k][start="
                        u"%i, CreateProcessAsUserRC=%i] Thread with [Handle 0x%p][tid %lu] "
                        u"appears to be starting ~~~~~_____~~~~~_____~~~~~_____\n",
                        abort, sid, age, start, rc, h, rec->tid);
        else
            audio::both(LOG_DEBUG,
                        u"IsAudioThreadRunning:[gAbort=%i][SessionId=%lu][age %llu <= 10k][start="
                        u"%i, CreateProcessAsUserRC=%i] Thread with [Handle 0x%p][tid %lu] "
                        u"appears to be running ~~~~~_____~~~~~_____~~~~~_____\n",
                        abort, sid, age, start, rc, h, rec->tid);
        return true;
    }
    if (rc == 0) {
        audio::both(LOG_DEBUG,
                    u"IsAudioThreadRunning:[gAbort=%i][SessionId=%lu][age %llu > 10k][start=%i, "
                    u"CreateProcessAsUserRC=%i !!!] Thread with [Handle 0x%p][tid %lu] appears "
                    u"to have failed/hung __________________________\n",
                    abort, sid, age, start, rc, h, rec->tid);
        return false;
    }
    audio::both(LOG_DEBUG,
                u"IsAudioThreadRunning:[gAbort=%i][SessionId=%lu][age %llu > 10k][start=%i, "
                u"CreateProcessAsUserRC=%i] Thread with [Handle 0x%p][tid %lu] is running (> 10 "
                u"sec) ~~~~~_____~~~~~_____~~~~~_____\n",
                abort, sid, age, start, rc, h, rec->tid);
    return true;
}

BOOL MyTerminateThread(HANDLE thread) {
    return TerminateThread(thread, 0xFFFFFFFF);
}

void Set_All_ExitEvent_Child2ParentAudioDetection() {
    std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
    audio::both(LOG_DEBUG,
                u"Set_All_ExitEvent_Child2ParentAudioDetection: ENTRY "
                u"[g_AudioThreadTrackerMap.size()==%llu]",
                static_cast<unsigned long long>(g_AudioThreadTrackerMap.size()));
    for (auto& [sid, rec] : g_AudioThreadTrackerMap)
        if (rec && rec->pGlobalChild2ParentAudioDetectionEvent) {
            audio::both(LOG_DEBUG,
                        u"Set_All_ExitEvent_Child2ParentAudioDetection:[tid %lu][SessionId %lu] "
                        u"it->second.pGlobalChild2ParentAudioDetectionEvent->SetExitEvent",
                        rec->tid, sid);
            rec->pGlobalChild2ParentAudioDetectionEvent->SetExitEvent();
        }
    audio::both(LOG_DEBUG, u"Set_All_ExitEvent_Child2ParentAudioDetection: Exit");
}
