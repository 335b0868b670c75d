#include "bandwarden/memos.h"

#include "bandwarden/csv_helper.h"
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/registry.h"
#include "bandwarden/utils.h"
#include "bandwarden/wformat.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// Reads a REG_SZ memo into a zeroed buffer of the given byte size; the text ends at the
// first NUL or at the buffer's end.
bool read_text(const std::u16string& name, DWORD bytes, std::u16string& out) {
    std::vector<char16_t> buf(bytes / 2 + 1, 0);
    DWORD cb = bytes;
    if (!ReadRegistryStringParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, name.c_str(), buf.data(),
                                     &cb))
        return false;
    size_t units = bytes / 2;
    size_t n = 0;
    while (n < units && buf[n])
        ++n;
    out.assign(buf.data(), n);
    return true;
}

std::string stamp() {
    return GetLogTimestampStringA(false);
}

std::u16string fmt_f(double v) {
    return bw::format_str(u"%f", v);
}

std::u16string dec(unsigned long long v) {
    return bw::from_utf8(std::to_string(v));
}

double parse_double(const std::u16string& s) {
    return std::strtod(bw::to_utf8(s).c_str(), nullptr);
}

unsigned long long parse_u64(const std::u16string& s) {
    return std::strtoull(bw::to_utf8(s).c_str(), nullptr, 10);
}

} // namespace

// ---------------------------------------------------------------------------
void CBWHistoryMemo::Add(double rate) {
    m_rates.push_back(rate);
    while (m_rates.size() >= 11)
        m_rates.pop_front();
}

void CBWHistoryMemo::LoadFromRegistry(const std::u16string& base) {
    std::u16string name = base + u"_H";
    std::u16string text;
    if (!read_text(name, 300, text)) {
        m_rates.clear();
        bw::log_line("CBWHistoryMemo::LoadFromRegistry: Value ", name, " not found");
        return;
    }
    CSVHelper csv(u'\t', 200);
    csv.AddStringAll(text);
    size_t read = 0;
    for (const auto& item : csv._csvItems) {
        Add(parse_double(item));
        ++read;
    }
    double mean = 0, var = 0;
    if (!m_rates.empty()) {
        for (double r : m_rates)
            mean += r;
        mean /= static_cast<double>(m_rates.size());
        for (double r : m_rates)
            var += (r - mean) * (r - mean);
        var /= static_cast<double>(m_rates.size());
    }
    bw::log_always_short(bw::LOG_DEBUG,
                         u"[%S]CBWHistoryMemo::LoadFromRegistry:Read ValueName %s [%zu "
                         u"items][std %0.5Lf]",
                         stamp().c_str(), name.c_str(), read, std::sqrt(var));
}

void CBWHistoryMemo::SaveToRegistry(const std::u16string& base) {
    std::u16string name = base + u"_H";
    CSVHelper csv(u'\t', 200);
    for (double r : m_rates)
        csv.AddString(fmt_f(r));
    std::u16string text = csv.Join();
    bool ok =
        WriteRegistryStringParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, name.c_str(), text.c_str());
    if (ok)
        bw::log_always_short(bw::LOG_DEBUG,
                             u"[%S]CBWHistoryMemo::SaveToRegistry:Saved under ValueName %s --> %s",
                             stamp().c_str(), name.c_str(), text.c_str());
    else
        bw::log_always_short(bw::LOG_ERROR,
                             u"[%S]CBWHistoryMemo::SaveToRegistry:Saved under ValueName %s --> %s "
                             u"[FAILED!]",
                             stamp().c_str(), name.c_str(), text.c_str());
}

// ---------------------------------------------------------------------------
void CBWSettingMemo::LoadFromRegistry(const std::u16string& base) {
    std::u16string name = base + u"_S";
    std::u16string text;
    if (!read_text(name, 2048, text)) {
        initial = 0;
        rate = 0.0;
        marker.clear();
        bw::log_line("CBWSettingMemo::LoadFromRegistry: Value ", name, " not found");
        return;
    }
    CSVHelper csv(u'\t', 200);
    csv.AddStringAll(text);
    const auto& items = csv._csvItems;
    if (items.size() < 2) {
        bw::log_line("CBWSettingMemo::LoadFromRegistry: ERROR GOT ONLY ",
                     static_cast<unsigned long long>(items.size()),
                     " items from CSV string: ", text);
        return;
    }
    initial = parse_u64(items[0]);
    rate = parse_double(items[1]);
    marker = (items.size() >= 3 && !items[2].empty()) ? items[2] : u"X";
    bw::log_always_short(bw::LOG_DEBUG,
                         u"[%S]CBWSettingMemo::LoadFromRegistry[suffix %s]:Read ValueName %s --> "
                         u"%s [initial %I64u, DLBW %f mbps]",
                         stamp().c_str(), suffix.c_str(), name.c_str(), text.c_str(), initial,
                         rate);
}

void CBWSettingMemo::SaveToRegistry(const std::u16string& base) {
    std::u16string name = base + u"_S";
    marker = u"X";
    std::u16string text = dec(initial) + u"\t" + fmt_f(rate) + u"\t" + marker;
    bool ok =
        WriteRegistryStringParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, name.c_str(), text.c_str());
    if (ok)
        bw::log_always_short(bw::LOG_DEBUG,
                             u"[%S]CBWSettingMemo::SaveToRegistry:Saved under ValueName %s --> %s "
                             u"[initial %I64u, DLBW %f mbps]",
                             stamp().c_str(), name.c_str(), text.c_str(), initial, rate);
    else
        bw::log_always_short(bw::LOG_ERROR,
                             u"[%S]CBWSettingMemo::SaveToRegistry:Saved under ValueName %s --> %s "
                             u"[initial %I64u, DLBW %f mbps] ___FAILED___",
                             stamp().c_str(), name.c_str(), text.c_str(), initial, rate);
}

void CBWSettingMemo::DeleteFromRegistry(const std::u16string& base) {
    std::u16string name = base + u"_S";
    DeleteRegistryParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, name.c_str());
}

// ---------------------------------------------------------------------------
void CHardFloorMemo::LoadFromRegistry(const std::u16string& base) {
    std::u16string name = base + u"_HF";
    DWORD v = 0;
    if (!ReadRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, name.c_str(), &v)) {
        m_hardFloor = 30;
        m_derivedFloor = 30;
        bw::log_line("CHardFloorMemo::LoadFromRegistry: Value ", name);
        return;
    }
    if (v > 30)
        SetHardFloor(v);
}

void CHardFloorMemo::SaveToRegistry(const std::u16string& base) {
    std::u16string name = base + u"_HF";
    bool ok =
        WriteRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, name.c_str(), m_hardFloor);
    if (ok)
        bw::log_always(bw::LOG_DEBUG,
                       u"[%S]CHardFloorMemo::SaveToRegistry:Saved under ValueName %s --> %u",
                       stamp().c_str(), name.c_str(), m_hardFloor);
    else
        bw::log_always(bw::LOG_ERROR,
                       u"[%S]CHardFloorMemo::SaveToRegistry:Saved under ValueName %s --> %u "
                       u"___FAILED___",
                       stamp().c_str(), name.c_str(), m_hardFloor);
}

// ---------------------------------------------------------------------------
CTelemetryMemo::CTelemetryMemo() {
    Reset();
    m_armed = true;
    m_flag2 = true;
}

void CTelemetryMemo::Reset() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_items.clear();
    m_items.push_back(TelemetryItem{GetLocalTimestampString(), 0, 0, 0});
}

void CTelemetryMemo::Arm() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_armed = true;
}

bool CTelemetryMemo::Armed() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_armed;
}

// A new front item when the date moved on, then the list is cut to its 7 newest items
// (a loaded list may hold more).
void CTelemetryMemo::StartNewDay() {
    if (m_items.front().stamp.substr(0, 10) != GetLocalTimestampString().substr(0, 10))
        m_items.push_front(TelemetryItem{GetLocalTimestampString(), 0, 0, 0});
    while (m_items.size() > 7)
        m_items.pop_back();
}

void CTelemetryMemo::IncP() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!m_armed)
        return;
    m_armed = false;
    if (m_items.empty())
        return;
    StartNewDay();
    ++m_items.front().c2;
}

void CTelemetryMemo::IncX() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_items.empty())
        return;
    StartNewDay();
    ++m_items.front().c3;
}

DWORD CTelemetryMemo::FrontCounter(int which) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_items.empty())
        return 0;
    const auto& f = m_items.front();
    return which == 1 ? f.c1 : which == 2 ? f.c2 : f.c3;
}

std::vector<TelemetryItem> CTelemetryMemo::Items() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return {m_items.begin(), m_items.end()};
}

void CTelemetryMemo::LoadFromRegistry() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_items.clear();
    std::u16string text;
    if (!read_text(u"TelemetryMemo", 2048, text)) {
        Reset();
        bw::log_line("CTelemetryMemo::LoadFromRegistry: Value ", u"TelemetryMemo", " not found");
        return;
    }
    CSVHelper csv(u'\t', 200);
    csv.AddStringAll(text);
    const auto& items = csv._csvItems;
    for (size_t i = 0; i + 4 <= items.size(); i += 4) {
        m_items.push_back(TelemetryItem{items[i], static_cast<DWORD>(parse_u64(items[i + 1])),
                                        static_cast<DWORD>(parse_u64(items[i + 2])),
                                        static_cast<DWORD>(parse_u64(items[i + 3]))});
    }
}

void CTelemetryMemo::SaveToRegistry() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    CSVHelper csv(u'\t', 200);
    int n = 0;
    for (const auto& it : m_items) {
        if (n++ >= 7)
            break;
        csv.AddString(it.stamp);
        csv.AddString(dec(it.c1));
        csv.AddString(dec(it.c2));
        csv.AddString(dec(it.c3));
    }
    std::u16string text = csv.Join();
    bool ok = WriteRegistryStringParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, u"TelemetryMemo",
                                           text.c_str());
    if (ok)
        bw::log_always(bw::LOG_DEBUG,
                       u"[%S]CTelemetryMemo::SaveToRegistry:Saved under ValueName %s --> %s",
                       stamp().c_str(), u"TelemetryMemo", text.c_str());
    else
        bw::log_always(bw::LOG_DEBUG,
                       u"[%S]CTelemetryMemo::SaveToRegistry:Saved under ValueName %s --> %s "
                       u"___FAILED___",
                       stamp().c_str(), u"TelemetryMemo", text.c_str());
}

void IncP() {
    gTelemetryMemo.IncP();
}
