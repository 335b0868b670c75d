// Network history (the least the program frame needs of it).
#pragma once

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

struct IspCtx;

class CNetworkHistorySingleton {
public:
    static CNetworkHistorySingleton& GetInstance();
    void AddHistoryEntry(const std::u16string& name, const std::u16string& data);
    void DumpHistory();
    void ClearAll();
    bool UpdateHostForInitialICMP(IspCtx* ctx);
    size_t Count();

private:
    CNetworkHistorySingleton();
    std::mutex m_lock;
    std::map<std::u16string, std::u16string> m_entries;
    std::u16string m_keyPath;
};
