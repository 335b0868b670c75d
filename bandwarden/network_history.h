// Network history (the least the program frame needs of it).
#pragma once

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

struct IspCtx;

// ICMP summary record of the network history.
struct ICMPSummary {
    std::string TargetHost;
    DWORD HopsToDestination = 0;
    DWORD MaxPubHopsThreshold = 0;
    DWORD RTTtoDestination = 0;
    DWORD RTTHighestPrivate = 0;
    DWORD First_RTT_perHop_Avg = 0;
    DWORD First_RTT = 0;
    DWORD FirstPublic_RTT = 0;
    DWORD NumPrivateRouters = 0;
    DWORD lastDLBW_mbps = 0;
    DWORD lastULBW_mbps = 0;
    DWORD highest_mbps = 0;
};

class CNetworkHistorySingleton {
public:
    static CNetworkHistorySingleton& GetInstance();
    void AddHistoryEntry(const std::u16string& name, const std::u16string& data);
    void DumpHistory();
    void ClearAll();
    bool UpdateHostForInitialICMP(IspCtx* ctx);
    void UpdateForNonProbedInternetTraffic(IspCtx* ctx);
    void UpdateForABWSetOrRTT(IspCtx* ctx, bool rtt_only);
    size_t Count();

private:
    CNetworkHistorySingleton();
    std::mutex m_lock;
    std::map<std::u16string, std::u16string> m_entries;
    std::u16string m_keyPath;
};
