// The audio sessions each endpoint record holds since the last discovery pass, counted by
// executable and state, and the session monitor's discovery pass that fills it.
#include "bandwarden/audio_endpoint_monitor.h"

#include "bandwarden/audio_log.h"
#include "bandwarden/logger.h"

#include <comdef.h>
#include <tlhelp32.h>
#include <winplat_seh.h>

using bw::LOG_DEBUG;
using bw::LOG_ERROR;
namespace audio = bw::audio;

namespace {

const char16_t* const kBrowserExes[] = {
    u"firefox.exe", u"chrome.exe",           u"MicrosoftEdgeCP.exe",  u"iexplorer.exe",
    u"msedge.exe",  u"2MicrosoftEdgeCP.exe", u"3MicrosoftEdgeCP.exe", u"4MicrosoftEdgeCP.exe"};

bool has_active(const AudioExeRecord& r) {
    for (const auto& [pid, list] : r.pidMap)
        for (const auto& e : list)
            if (e.state == 1)
                return true;
    return false;
}

} // namespace

void CAudioEndpointMonitor::FillBrowserExes() {
    for (const char16_t* exe : kBrowserExes)
        m_MapBrowserExes.emplace(exe, 1);
}

void CAudioEndpointMonitor::ClearSessionCache() {
    for (auto& [index, rec] : m_MapIndex2Endpoint) {
        rec.sessionCache.clear();
        rec.activeSessionCount = 0;
        rec.activeBrowserSessionCount = 0;
    }
}

void CAudioEndpointMonitor::AddSession(DWORD endpoint, const std::u16string& exe, LONG state,
                                       DWORD pid, DWORD session_index) {
    AudioEndpointRecord& rec = m_MapIndex2Endpoint[endpoint];
    auto it = rec.sessionCache.find(exe);
    if (it == rec.sessionCache.end())
        it = rec.sessionCache.emplace(exe, AudioExeRecord{exe, {}}).first;
    it->second.pidMap[pid].push_back({session_index, state});
    if (state == 1) {
        ++rec.activeSessionCount;
        if (m_MapBrowserExes.count(exe))
            ++rec.activeBrowserSessionCount;
    }
}

DWORD CAudioEndpointMonitor::GetActiveAudioSessionCount() const {
    DWORD n = 0;
    for (const auto& [index, rec] : m_MapIndex2Endpoint)
        n += rec.activeSessionCount;
    return n;
}

DWORD CAudioEndpointMonitor::GetActiveBrowserSessionCount() const {
    DWORD n = 0;
    for (const auto& [index, rec] : m_MapIndex2Endpoint)
        n += rec.activeBrowserSessionCount;
    return n;
}

bool CAudioEndpointMonitor::EndpointHasActiveSession(const AudioEndpointRecord& rec,
                                                     const std::u16string& exe) {
    auto it = rec.sessionCache.find(exe);
    if (it == rec.sessionCache.end() && exe == u"TeamViewer_Service.exe")
        it = rec.sessionCache.find(u"TeamViewer.exe");
    return it != rec.sessionCache.end() && has_active(it->second);
}

bool HasActiveAudioSessionForExe(const std::u16string& exe) {
    CAudioEndpointMonitor* m = g_pAudioMonitor;
    if (!m)
        return false;
    std::lock_guard<std::recursive_mutex> g(m->m_lock);
    for (const auto& [index, rec] : m->m_MapIndex2Endpoint)
        if (CAudioEndpointMonitor::EndpointHasActiveSession(rec, exe))
            return true;
    return false;
}

namespace {

// The executable names of the processes, taken once per pass over an endpoint.
class process_names {
public:
    ~process_names() {
        if (m_snap != INVALID_HANDLE_VALUE)
            CloseHandle(m_snap);
    }
    std::u16string lookup(DWORD pid) {
        if (m_snap == INVALID_HANDLE_VALUE) {
            m_snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
            if (m_snap == INVALID_HANDLE_VALUE)
                return {};
        }
        PROCESSENTRY32W pe{};
        pe.dwSize = sizeof pe;
        for (BOOL ok = Process32FirstW(m_snap, &pe); ok; ok = Process32NextW(m_snap, &pe))
            if (pe.th32ProcessID == pid)
                return pe.szExeFile;
        return {};
    }

private:
    HANDLE m_snap = INVALID_HANDLE_VALUE;
};

const char16_t* after_last_backslash(const char16_t* name) {
    const char16_t* last = name;
    for (const char16_t* p = name; *p; ++p)
        if (*p == u'\\')
            last = p + 1;
    return last;
}

} // namespace

void CAudioEndpointMonitor::DiscoverAudioSessions_internal() {
    if (m_mode != 3) {
        DiscoverAudioSessionsFromReports();
        return;
    }
    ClearSessionCache();
    audio::log_only(LOG_DEBUG,
                    u"[%S]CAudioEndpointMonitor::DiscoverAudioSessions "
                    u"==============================",
                    audio::stamp().c_str());
    for (auto& [index, rec] : m_MapIndex2Endpoint)
        DiscoverAudioSessions_internalForIndex(index, rec);
    audio::log_only(LOG_DEBUG,
                    u"[%S]=================================================================="
                    u"",
                    audio::stamp().c_str());
}

void CAudioEndpointMonitor::DiscoverAudioSessions_internalForIndex(DWORD index,
                                                                   AudioEndpointRecord& rec) {
    const std::string t = audio::stamp();
    // A line about this endpoint's discovery that needs no more than its index.
    const auto note = [&](int sev, const char16_t* what) {
        audio::log_only(
            sev, u"[%S]CAudioEndpointMonitor::DiscoverAudioSessions_internalForIndex(%lu): %s",
            t.c_str(), index, what);
    };
    if (!rec.m_spSessionManager2) {
        audio::log_only(LOG_ERROR,
                        u"CAudioEndpointMonitor::DiscoverAudioSessions_internalForIndex(%lu): "
                        u"m_spSessionManager2 is null!",
                        index);
        return;
    }
    try {
        com_ref<IAudioSessionEnumerator> list;
        HRESULT hr = rec.m_spSessionManager2->GetSessionEnumerator(list.put());
        if (hr < 0 || !list) {
            note(LOG_ERROR, u"m_spSessionManager2->GetSessionEnumerator(&pSessionList) failed!");
            return;
        }
        note(LOG_DEBUG, u"m_spSessionManager2->GetSessionEnumerator(&pSessionList) succeeded!");
        int count = 0;
        if (list->GetCount(&count) < 0) {
            note(LOG_ERROR, u"pSessionList->GetCount() failed!");
            return;
        }
        audio::log_only(LOG_DEBUG,
                        u"[%S]CAudioEndpointMonitor::DiscoverAudioSessions_internalForIndex(%lu): "
                        u"pSessionList->GetCount() succeeded! [cbSessionCount=%i]",
                        t.c_str(), index, count);
        process_names names;
        for (int i = 0; i < count; ++i) {
            com_ref<IAudioSessionControl> control;
            if (list->GetSession(i, control.put()) < 0 || !control) {
                audio::log_only(LOG_ERROR,
                                u"[%S]CAudioEndpointMonitor::DiscoverAudioSessions_"
                                u"internalForIndex(%lu): pSessionList->GetSession(index=%i, "
                                u"&pSessionControl) failed!",
                                t.c_str(), index, i);
                continue;
            }
            com_ref<IAudioSessionControl2> control2;
            if (control->QueryInterface(IID_IAudioSessionControl2,
                                        reinterpret_cast<void**>(control2.put())) >= 0)
                note(LOG_DEBUG, u"pSessionControl->QueryInterface("
                                u"__uuidof(IAudioSessionControl2)...) succeeded");
            LPWSTR raw_name = nullptr;
            if (control->GetDisplayName(&raw_name) < 0)
                note(LOG_ERROR, u"pSessionControl->GetDisplayName(&pswSession) failed!");
            else
                note(LOG_DEBUG, u"pSessionControl->GetDisplayName(&pswSession) succeeded");
            if (!raw_name) {
                note(LOG_ERROR, u"pswSession is null!");
                continue;
            }
            const std::u16string name(after_last_backslash(raw_name));
            CoTaskMemFree(raw_name);
            AudioSessionState state = AudioSessionStateExpired;
            control->GetState(&state);
            DWORD pid = 0xFFFFFFFF;
            bool pid_read = control2 && control2->GetProcessId(&pid) >= 0;
            std::u16string exe;
            if (pid_read && pid != 0 && pid != 0xFFFFFFFF)
                exe = names.lookup(pid);
            if (!exe.empty()) {
                AddSession(index, exe, state, pid, static_cast<DWORD>(i));
                audio::log_only(
                    LOG_DEBUG, u"[D %lu][%i/%i]Session Name: [%s], state %i, pid %lu, exe %s",
                    index, i, count, name.c_str(), static_cast<int>(state), pid, exe.c_str());
            } else {
                audio::log_only(LOG_DEBUG,
                                u"[D %lu][%i/%i][IGNORED]Session Name: [%s], state %i, pid %lu",
                                index, i, count, name.c_str(), static_cast<int>(state), pid);
            }
        }
    } catch (const _com_error& e) {
        audio::log_only(LOG_ERROR,
                        u"CAudioEndpointMonitor::DiscoverAudioSessions_internalForIndex(%lu): "
                        u"EXCEPTION 0x%08lx",
                        index, static_cast<unsigned long>(e.Error()));
    } catch (const winplat::seh_exception&) {
        throw; // a machine fault is the guard's of the whole pass
    } catch (...) {
        audio::log_only(LOG_ERROR,
                        u"CAudioEndpointMonitor::DiscoverAudioSessions_internalForIndex(%lu): "
                        u"EXCEPTION ...",
                        index);
    }
}
