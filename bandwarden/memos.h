// Registry memos: per-link history, setting and hard-floor memos and the telemetry memo.
#pragma once

#include <windows.h>

#include <list>
#include <mutex>
#include <string>
#include <vector>

class CBWHistoryMemo {
public:
    void LoadFromRegistry(const std::u16string& base);
    void SaveToRegistry(const std::u16string& base);
    void Add(double rate);
    const std::list<double>& Rates() const { return m_rates; }

private:
    std::list<double> m_rates;
};

class CBWSettingMemo {
public:
    void LoadFromRegistry(const std::u16string& base);
    void SaveToRegistry(const std::u16string& base);
    void DeleteFromRegistry(const std::u16string& base);

    std::u16string suffix = u"_S";
    ULONGLONG initial = 0;
    double rate = 0.0;
    std::u16string marker;
};

class CHardFloorMemo {
public:
    void LoadFromRegistry(const std::u16string& base);
    void SaveToRegistry(const std::u16string& base);
    DWORD HardFloor() const { return m_hardFloor; }
    DWORD DerivedFloor() const { return m_derivedFloor; }
    void SetHardFloor(DWORD floor) {
        m_hardFloor = floor;
        m_derivedFloor = static_cast<DWORD>(floor * 0.8);
    }

private:
    DWORD m_hardFloor = 30;
    DWORD m_derivedFloor = 30;
};

struct TelemetryItem {
    std::u16string stamp;
    DWORD c1 = 0;
    DWORD c2 = 0;
    DWORD c3 = 0;
};

class CTelemetryMemo {
public:
    CTelemetryMemo();
    void LoadFromRegistry();
    void SaveToRegistry();
    void Reset();
    void Arm();
    // The counting operations of the aperture algorithm.
    void IncP();
    void IncX();
    // Counters of the newest item, 0 when empty.
    DWORD FrontCounter(int which);
    std::vector<TelemetryItem> Items();
    bool Armed();

private:
    void StartNewDay();
    std::recursive_mutex m_lock;
    std::list<TelemetryItem> m_items;
    bool m_armed = true;
    bool m_flag2 = true;
};

extern CTelemetryMemo gTelemetryMemo;
void IncP();
