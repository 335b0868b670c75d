// The audio sessions each endpoint record holds since the last discovery pass, counted by
// executable and state.
#include "bandwarden/audio_endpoint_monitor.h"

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
    for (auto& [index, rec] : m_endpoints) {
        rec.sessionCache.clear();
        rec.activeSessionCount = 0;
        rec.activeBrowserSessionCount = 0;
    }
}

void CAudioEndpointMonitor::AddSession(DWORD endpoint, const std::u16string& exe, LONG state,
                                       DWORD pid, DWORD session_index) {
    AudioEndpointRecord& rec = m_endpoints[endpoint];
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
    for (const auto& [index, rec] : m_endpoints)
        n += rec.activeSessionCount;
    return n;
}

DWORD CAudioEndpointMonitor::GetActiveBrowserSessionCount() const {
    DWORD n = 0;
    for (const auto& [index, rec] : m_endpoints)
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
    for (const auto& [index, rec] : m->m_endpoints)
        if (CAudioEndpointMonitor::EndpointHasActiveSession(rec, exe))
            return true;
    return false;
}
