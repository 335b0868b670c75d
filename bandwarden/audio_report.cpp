// The report between an audio child and the service parent: the child builds and writes
// it, the parent parses the latest one of each session into its cache.
#include "bandwarden/audio_endpoint_monitor.h"

#include "bandwarden/audio_log.h"
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/utils.h"
#include "bandwarden/wformat.h"

#include <cstdio>

using bw::LOG_DEBUG;
namespace audio = bw::audio;

void CAudioEndpointMonitor::PublishSessionReport() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_mode == 3) {
        if (m_logFileName.empty())
            return;
        m_reportStream.str(std::u16string());
        m_reportStream.clear();
        m_reportStream << u"SOF\n";
    }
    bool written = false;
    DWORD count = 0;
    std::set<std::u16string> reported;
    for (auto& [index, rec] : m_MapIndex2Endpoint)
        DumpCache(index, written, count, reported);
    if (m_mode != 3)
        return;
    if (written)
        m_reportStream << u'\n';
    m_reportStream << u"EOF=" << bw::from_utf8(std::to_string(count));
    const std::u16string text = m_reportStream.str();
    if (text != m_lastReport) {
        audio::log_only(LOG_DEBUG, u"AMTx.log:%s\r\n", text.c_str());
        const std::string out = "AMTx.log:" + bw::to_utf8(text) + "\n";
        fwrite(out.data(), 1, out.size(), stdout);
        fflush(stdout);
        m_lastReport = text;
    } else {
        audio::log_only(LOG_DEBUG, u"[NO CHANGE] AMTx.log:%s\r\n", text.c_str());
    }
}

void CAudioEndpointMonitor::DumpCache(DWORD index, bool& written, DWORD& count,
                                      std::set<std::u16string>& reported) {
    auto at = m_MapIndex2Endpoint.find(index);
    if (at == m_MapIndex2Endpoint.end() || at->second.sessionCache.empty())
        return;
    const bool echo = m_mode == 1 || m_echoCacheDump;
    if (echo)
        audio::by_mode(m_mode, LOG_DEBUG,
                       u"[%S]CAudioEndpointMonitor::DumpCache ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
                       audio::stamp().c_str());
    bool first = true;
    for (const auto& [name, exe] : at->second.sessionCache) {
        if (echo) {
            if (!first)
                audio::empty_line(m_mode);
            audio::by_mode(m_mode, LOG_DEBUG, u"exe [%s]", name.c_str());
        }
        first = false;
        for (const auto& [pid, list] : exe.pidMap) {
            std::u16string line = u"  Pid " + bw::from_utf8(std::to_string(pid)) + u", states: ";
            bool sep = false;
            for (const auto& e : list) {
                if (sep)
                    line += u", ";
                sep = true;
                line += u"[idx " + bw::from_utf8(std::to_string(e.sessionIndex)) + u": state " +
                        bw::from_utf8(std::to_string(e.state)) + u"]";
                if (m_mode == 3 && e.state == 1) {
                    if (!reported.count(name)) {
                        if (written)
                            m_reportStream << u',';
                        m_reportStream << name;
                        written = true;
                        ++count;
                        reported.insert(name);
                    }
                    break;
                }
            }
            if (echo)
                audio::by_mode(m_mode, LOG_DEBUG, u"%s", line.c_str());
        }
    }
    if (echo)
        audio::by_mode(m_mode, LOG_DEBUG,
                       u"[%S]CAudioEndpointMonitor::~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
                       audio::stamp().c_str());
}

void CAudioEndpointMonitor::DiscoverAudioSessionsFromReports() {
    for (const auto& [sid, ctrl] : m_MapACSID2ThreadCtrl) {
        if (!ctrl.ThreadCreated)
            continue;
        std::string report;
        {
            std::lock_guard<std::mutex> g(g_AudioThreadTrackerLock);
            auto it = g_AudioThreadTrackerMap.find(sid);
            if (it != g_AudioThreadTrackerMap.end() && it->second) {
                std::lock_guard<std::mutex> t(it->second->trackerLock);
                report = it->second->AMT_String;
            }
        }
        std::u16string text;
        for (char c : report)
            if (c != '\r')
                text.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
        audio::both(LOG_DEBUG,
                    u"[%S]...DiscoverAudioSessions_internal:[session=%lu][m_MapACSID2ThreadCtrl."
                    u"size=%llu] calling DiscoverAudioSessionsFromString('%s') ",
                    audio::stamp().c_str(), sid,
                    static_cast<unsigned long long>(m_MapACSID2ThreadCtrl.size()), text.c_str());
        DiscoverAudioSessionsFromString(text);
    }
}

void CAudioEndpointMonitor::DiscoverAudioSessionsFromString(const std::u16string& text) {
    const int abort = static_cast<int>(gAbort.load());
    audio::both(LOG_DEBUG,
                u"CAudioEndpointMonitor::DiscoverAudioSessionsFromString:[gAbort=%i][FROM THREAD] "
                u"alldata[len=%lu]: [%s]",
                abort, static_cast<unsigned long>(text.size()), text.c_str());
    if (text.compare(0, 4, u"SOF\n") != 0) {
        audio::both(LOG_DEBUG,
                    u"CAudioEndpointMonitor::DiscoverAudioSessionsFromString:[gAbort=%i][FROM "
                    u"THREAD] NO SOF - no data (make sure second process is running)",
                    abort);
        return;
    }
    if (text.size() < 9)
        return;
    if (text.compare(text.size() - 5, 5, u"EOF=0") == 0) {
        ClearSessionCache();
        audio::both(LOG_DEBUG,
                    u"CAudioEndpointMonitor::DiscoverAudioSessionsFromString:[gAbort=%i][FROM "
                    u"THREAD] FOUND START AND END, WITH 0 ENTRIES",
                    abort);
        return;
    }
    if (text.find(u"EOF=") == std::u16string::npos) {
        audio::both(LOG_DEBUG,
                    u"CAudioEndpointMonitor::DiscoverAudioSessionsFromString:[gAbort=%i][FROM "
                    u"THREAD] FOUND SOF BUT NO EOF",
                    abort);
        return;
    }
    const size_t lf = text.find(u'\n', 4);
    if (lf == std::u16string::npos)
        return;
    ClearSessionCache();
    const std::u16string list = text.substr(4, lf - 4);
    audio::both(LOG_DEBUG,
                u"CAudioEndpointMonitor::DiscoverAudioSessionsFromString:[gAbort=%i][FROM THREAD] "
                u"FOUND CSV: %s",
                abort, list.c_str());
    std::vector<std::u16string> names;
    SplitString(list, u',', names);
    for (const auto& n : names) {
        if (n.empty())
            continue;
        audio::both(LOG_DEBUG,
                    u"CAudioEndpointMonitor::DiscoverAudioSessionsFromString:[gAbort=%i][FROM "
                    u"THREAD] ADD NAME: %s",
                    abort, n.c_str());
        AddSession(0, n, 1, 0, 0);
    }
}
