// Stand-in of the network history: keeps the stored entries and prints them.
#include "bandwarden/network_history.h"

#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/registry.h"
#include "bandwarden/wformat.h"

CNetworkHistorySingleton& CNetworkHistorySingleton::GetInstance() {
    static CNetworkHistorySingleton instance;
    return instance;
}

CNetworkHistorySingleton::CNetworkHistorySingleton() {
    m_keyPath = std::u16string(kBandkeepKey) + u"\\" + u"ISPHistoryInfo";
    CreateHomeKey(m_keyPath.c_str(), nullptr);
}

void CNetworkHistorySingleton::AddHistoryEntry(const std::u16string& name,
                                               const std::u16string& data) {
    std::lock_guard<std::mutex> g(m_lock);
    m_entries[name] = data;
}

void CNetworkHistorySingleton::DumpHistory() {
    std::lock_guard<std::mutex> g(m_lock);
    bw::console_a("--------------------------------------------------------------------------\n");
    for (const auto& [k, v] : m_entries) {
        bw::console_w(u"Network HistoryKeyValue [%s] -- [raw data: %s]\n", k.c_str(), v.c_str());
        bw::console_w(u"    %s\n", v.c_str());
        bw::log_line("Network HistoryKeyValue [", k, "] -- [raw data: ", v, "]");
    }
    fflush(stdout);
}

void CNetworkHistorySingleton::ClearAll() {
    std::lock_guard<std::mutex> g(m_lock);
    m_entries.clear();
}

size_t CNetworkHistorySingleton::Count() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_entries.size();
}

bool CNetworkHistorySingleton::UpdateHostForInitialICMP(IspCtx*) {
    return true;
}

// The history's per-network records are not kept yet: these updates change nothing.
void CNetworkHistorySingleton::UpdateForNonProbedInternetTraffic(IspCtx*) {}
void CNetworkHistorySingleton::UpdateForABWSetOrRTT(IspCtx*, bool) {}
