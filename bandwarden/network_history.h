// The history of networks: what the probes found on each network a link was attached to,
// one record per network key, each stored as one registry value.
#pragma once

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

struct IspCtx;

constexpr DWORD kHistoryUnknown = 0xFFFFFFFF;

struct NetworkHistoryRecord {
    std::string TargetHost;
    LONG HopsToTarget = 0;
    DWORD HopThresholdCount = 0;
    DWORD RTTToTarget = kHistoryUnknown;
    DWORD RTTToPrivate = kHistoryUnknown;
    DWORD RTTAvgUnderThreshold = kHistoryUnknown;
    DWORD FirstHopRTTAvg = kHistoryUnknown; // in memory only
    DWORD RTTAvgToInternet = kHistoryUnknown;
    DWORD PrivateRouterCount = kHistoryUnknown;
    DWORD LastDLBWSet = kHistoryUnknown;
    DWORD LastULBWSet = kHistoryUnknown;
    DWORD HighestTPT = kHistoryUnknown;
    std::string Timestamp;
};

class CNetworkHistorySingleton {
public:
    static CNetworkHistorySingleton& GetInstance();
    ~CNetworkHistorySingleton();
    CNetworkHistorySingleton(const CNetworkHistorySingleton&) = delete;
    CNetworkHistorySingleton& operator=(const CNetworkHistorySingleton&) = delete;

    bool UpdateHostForInitialICMP(IspCtx* ctx);
    bool UpdateForABWSetOrRTT(IspCtx* ctx, bool rtt_only);
    bool UpdateForNonProbedInternetTraffic(IspCtx* ctx);
    bool GetConnectedBssidFromAPS(const std::u16string& adapter_guid, std::u16string& bssid);
    bool LoadFromRegistry(const std::u16string& key);
    bool ParseHistoryValue(const std::u16string& key, const std::u16string& value);
    void DumpAll();
    void ClearAll();

    // The record of a key in memory (tests and the dump); false when there is none.
    bool Find(const std::u16string& key, NetworkHistoryRecord& out);
    // The stored form of a record.
    static std::u16string StoredForm(const NetworkHistoryRecord& r, char16_t separator = u',');
    const std::u16string& KeyPath() const { return m_keyPath; }

private:
    CNetworkHistorySingleton();
    // The link's network key; false when a Wi-Fi link's BSSID was not read from its first
    // value.
    bool NetworkKey(IspCtx* ctx, std::u16string& key);
    bool TargetCheck(IspCtx* ctx, const std::u16string& key, const char* who);
    // These three run under the lock.
    NetworkHistoryRecord* FindOrLoad(const std::u16string& key);
    bool Load(const std::u16string& key);
    bool Parse(const std::u16string& key, const std::u16string& value);
    void Store(const std::u16string& key, const NetworkHistoryRecord& r);
    void Say(IspCtx* ctx, const char16_t* fmt, ...);

    std::mutex m_lock;
    std::u16string m_keyPath;
    std::map<std::u16string, NetworkHistoryRecord> m_records;
};
