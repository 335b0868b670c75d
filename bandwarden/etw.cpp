#include "bandwarden/etw.h"

#include "bandwarden/adapters.h"
#include "bandwarden/globals.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/location.h"
#include "bandwarden/logger.h"
#include "bandwarden/monitor.h"
#include "bandwarden/network_history.h"
#include "bandwarden/settings.h"
#include "bandwarden/tallyer_client.h"
#include "bandwarden/wformat.h"

#include <evntprov.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <vector>

HRESULT g_Init = static_cast<HRESULT>(0x80004005);

namespace {

constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005);

// TraceLogging field input types and the Boolean output format.
enum : uint8_t {
    kInUnicodeString = 1,
    kInAnsiString = 2,
    kInUInt8 = 4,
    kInInt32 = 7,
    kInUInt32 = 8,
    kInInt64 = 9,
    kInUInt64 = 10,
    kInDouble = 12,
    kChainFlag = 0x80,
    kOutBoolean = 3,
};

struct provider_state {
    const GUID* guid;
    const char* name;
    REGHANDLE handle = 0;
    std::atomic<ULONG> level_plus1{0};
    std::atomic<ULONGLONG> any_keyword{0};
    std::atomic<ULONGLONG> all_keyword{0};
    std::vector<uint8_t> traits;

    provider_state(const GUID* g, const char* n) : guid(g), name(n) {
        size_t size = 2 + strlen(n) + 1;
        traits.resize(size);
        traits[0] = static_cast<uint8_t>(size & 0xFF);
        traits[1] = static_cast<uint8_t>(size >> 8);
        memcpy(traits.data() + 2, n, strlen(n) + 1);
    }
    bool enabled_at(ULONG level) const { return level_plus1.load() > level; }
};

provider_state g_aperture(&kApertureProviderGuid, "BApertureETWProvider");
provider_state g_debugLogger(&kDebugLoggerProviderGuid, "BDBWM_DebugLogger_ETWProvider");
HRESULT g_debugLoggerStatus = kEFail;

void NTAPI enable_callback(LPCGUID, ULONG is_enabled, UCHAR level, ULONGLONG any, ULONGLONG all,
                           PEVENT_FILTER_DESCRIPTOR, PVOID context) {
    auto* p = static_cast<provider_state*>(context);
    if (is_enabled) {
        p->level_plus1 = level == 0 ? 256u : static_cast<ULONG>(level) + 1;
        p->any_keyword = any;
        p->all_keyword = all;
    } else {
        p->level_plus1 = 0;
        p->any_keyword = 0;
        p->all_keyword = 0;
    }
}

HRESULT register_provider(provider_state& p) {
    ULONG rc = EventRegister(p.guid, enable_callback, &p, &p.handle);
    if (rc != 0)
        return static_cast<HRESULT>(0x80070000u | (rc & 0xFFFF));
    EventSetInformation(p.handle, EventProviderSetTraits, p.traits.data(),
                        static_cast<ULONG>(p.traits.size()));
    return 0;
}

void unregister_provider(provider_state& p) {
    REGHANDLE h = p.handle;
    p.level_plus1 = 0;
    p.handle = 0;
    EventUnregister(h);
}

// Builds a self-describing event: metadata of the event and its fields, then the values.
class event_builder {
public:
    explicit event_builder(const char* event_name) {
        m_meta.resize(3, 0); // size (2 bytes) and the tag byte
        append_name(event_name);
    }
    void i32(const char* n, int32_t v) { field(n, kInInt32, &v, 4); }
    void u32(const char* n, uint32_t v) { field(n, kInUInt32, &v, 4); }
    void i64(const char* n, int64_t v) { field(n, kInInt64, &v, 8); }
    void u64(const char* n, uint64_t v) { field(n, kInUInt64, &v, 8); }
    void dbl(const char* n, double v) { field(n, kInDouble, &v, 8); }
    void bool8(const char* n, bool v) {
        uint8_t b = v ? 1 : 0;
        append_name(n);
        m_meta.push_back(kInUInt8 | kChainFlag);
        m_meta.push_back(kOutBoolean);
        add_value(&b, 1);
    }
    void wstr(const char* n, const WCHAR* s) {
        if (!s)
            s = u"";
        append_name(n);
        m_meta.push_back(kInUnicodeString);
        size_t len = 0;
        while (s[len])
            ++len;
        add_value(s, (len + 1) * 2);
    }
    void astr(const char* n, const char* s) {
        if (!s)
            s = "";
        append_name(n);
        m_meta.push_back(kInAnsiString);
        add_value(s, strlen(s) + 1);
    }

    void write(provider_state& p, UCHAR opcode) {
        size_t size = m_meta.size();
        m_meta[0] = static_cast<uint8_t>(size & 0xFF);
        m_meta[1] = static_cast<uint8_t>(size >> 8);
        std::vector<EVENT_DATA_DESCRIPTOR> d(2 + m_values.size());
        EventDataDescCreate(&d[0], p.traits.data(), static_cast<ULONG>(p.traits.size()));
        d[0].Type = EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA;
        EventDataDescCreate(&d[1], m_meta.data(), static_cast<ULONG>(m_meta.size()));
        d[1].Type = EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA;
        for (size_t i = 0; i < m_values.size(); ++i)
            EventDataDescCreate(&d[2 + i], m_values[i].data(),
                                static_cast<ULONG>(m_values[i].size()));
        EVENT_DESCRIPTOR desc{};
        desc.Channel = 11;
        desc.Level = 4;
        desc.Opcode = opcode;
        desc.Keyword = 0;
        EventWriteTransfer(p.handle, &desc, nullptr, nullptr, static_cast<ULONG>(d.size()),
                           d.data());
    }

private:
    void append_name(const char* n) { m_meta.insert(m_meta.end(), n, n + strlen(n) + 1); }
    void field(const char* n, uint8_t type, const void* v, size_t size) {
        append_name(n);
        m_meta.push_back(type);
        add_value(v, size);
    }
    void add_value(const void* v, size_t size) {
        const auto* b = static_cast<const uint8_t*>(v);
        m_values.emplace_back(b, b + size);
    }
    std::vector<uint8_t> m_meta;
    std::deque<std::vector<uint8_t>> m_values;
};

bool aperture_enabled() {
    return g_Init >= 0 && g_aperture.enabled_at(4);
}

void begin_telemetry(event_builder& e, int32_t type, int32_t category) {
    e.i32("EventType", type);
    e.i32("EventCategory", category);
}

std::string pick_country() {
    GetCountry();
    return !g_CountryLocationSvc.empty() ? g_CountryLocationSvc : g_CountryNLS;
}

std::u16string adapter_name(DWORD if_index) {
    std::u16string s;
    if (GetAdapterDescriptionForIfIndex(if_index, s) != 0)
        return u"unknown";
    return s;
}

void refresh_computer_name() {
    if (gComputerName != "unknown")
        return;
    char buf[16] = {};
    DWORD n = sizeof buf;
    if (GetComputerNameA(buf, &n))
        gComputerName = buf;
}

std::u16string file_name_part(const std::u16string& path) {
    // The file-name part as the shell's path helper gives it, from a 260-unit copy.
    if (path.size() >= 260)
        return {};
    size_t pos = path.find_last_of(u"\\/:");
    return pos == std::u16string::npos ? path : path.substr(pos + 1);
}

// Sorts the link's list itself (std::list::sort is stable), largest first, and names its
// first three entries.
void top3(std::list<TrafficListEntry>& list, std::u16string& names, std::u16string& totals) {
    list.sort([](const TrafficListEntry& a, const TrafficListEntry& b) {
        return a.SentTotal + a.ReceivedTotal > b.SentTotal + b.ReceivedTotal;
    });
    names.clear();
    totals.clear();
    size_t i = 0;
    for (auto it = list.begin(); it != list.end() && i < 3; ++it, ++i) {
        if (i) {
            names += u",";
            totals += u",";
        }
        names += file_name_part(it->Name);
        totals += bw::from_utf8(std::to_string(it->SentTotal + it->ReceivedTotal));
    }
}

std::u16string mac_oui(const WCHAR* mac) {
    std::u16string m = mac ? mac : u"";
    return m.substr(0, 8);
}

} // namespace

void ETWRegisterProviders() {
    g_SoftwareVersionText = bw::to_utf8(kVersionText);
    g_SoftwareVersionText += " bn";
    if (g_ICMMode == 1)
        g_SoftwareVersionText += " icm";
    if (g_NRMode == 1)
        g_SoftwareVersionText += " nr";
    if (g_Init >= 0)
        return; // registered already: a provider is registered once between unregistrations
    g_Init = register_provider(g_aperture);
}

void ETWUnregisterProviders() {
    if (g_Init < 0)
        return;
    unregister_provider(g_aperture);
    g_Init = kEFail;
}

HRESULT DebugLoggerProviderRegister() {
    if (g_debugLoggerStatus >= 0)
        return g_debugLoggerStatus;
    g_debugLoggerStatus = register_provider(g_debugLogger);
    return g_debugLoggerStatus;
}

void DebugLoggerProviderUnregister() {
    if (g_debugLoggerStatus < 0)
        return;
    unregister_provider(g_debugLogger);
    g_debugLoggerStatus = kEFail;
}

bool DebugLoggerProviderEnabled() {
    return g_debugLoggerStatus >= 0 && g_debugLogger.enabled_at(4);
}

void DebugLoggerWrite(const char* line) {
    event_builder e("DEBUG_LOG");
    e.astr("msg", line);
    e.write(g_debugLogger, 0);
}

void DBSStartupEvent() {
    bw::log_line("ETW/DBSStartupEvent()");
    if (!aperture_enabled())
        return;
    event_builder e("DBS_N_SVC_START");
    begin_telemetry(e, 100, 2);
    e.write(g_aperture, 204);
}

void DBSStoppedEvent() {
    bw::log_line("ETW/DBSStoppedEvent()");
    if (!aperture_enabled())
        return;
    event_builder e("DBS_N_SVC_STOP");
    begin_telemetry(e, 101, 2);
    e.write(g_aperture, 204);
}

void DBSABA() {
    bw::log_line("ETW/DBSABA() g_Init=", static_cast<int32_t>(g_Init));
    if (!aperture_enabled())
        return;
    event_builder e("DBS_N_AUTO_BW_ACTIVE");
    begin_telemetry(e, 16, 2);
    e.write(g_aperture, 204);
}

void DBSABIA() {
    bw::log_line("ETW/DBSABIA() g_Init=", static_cast<int32_t>(g_Init));
    if (!aperture_enabled())
        return;
    event_builder e("DBS_N_AUTO_BW_INACTIVE");
    begin_telemetry(e, 17, 2);
    e.write(g_aperture, 204);
}

void CongestionDownAdjustmentEvent(DWORD if_index, IspCtx* ctx, const WCHAR* name,
                                   const WCHAR* gateway_mac, const WCHAR* own_mac, LONGLONG up,
                                   LONGLONG down, double windows_downlink,
                                   double brisant_downlink) {
    bw::log_line("ETW/CongestionDownAdjustmentEvent: ", name, ",", gateway_mac, ",", up, ",", down);
    if (g_Init < 0)
        return;
    std::string country = pick_country();
    std::u16string adapter = adapter_name(if_index);
    refresh_computer_name();
    std::u16string apps, apps_bw, domains, domains_bw;
    if (ctx) {
        top3(ctx->ProcessListStatistics, apps, apps_bw);
        top3(ctx->DomainListStatistics, domains, domains_bw);
    }
    if (!aperture_enabled())
        return;
    std::u16string oui = mac_oui(own_mac);
    event_builder e("DBS_C_BWDOWN");
    begin_telemetry(e, 10, 1);
    e.wstr("Name", name);
    e.wstr("GatewayMAC", gateway_mac);
    e.bool8("Prioritization", IsConfigurationFlagSet());
    e.bool8("NRMode", g_NRMode == 1);
    const CWinICMP* probe = ctx ? &ctx->WinICMP : nullptr;
    e.i32("ProbeHops", probe ? static_cast<LONG>(probe->m_StopHop) : 0);
    e.u32("CongestionThresholdDeltaMs", probe ? probe->m_CongestionThresholdMS : 0);
    e.u32("LastProbeRTT", probe ? probe->m_LastTotalRTT : 0);
    e.u32("RangeMinProbeRTT", probe ? probe->m_MinTotalRTT : 0);
    e.u32("CongestionRangeThresholdRTT",
          probe ? probe->m_MinTotalRTT + probe->m_CongestionThresholdMS : 0);
    e.u32("RangeMaxProbeRTT", probe ? probe->m_MaxTotalRTT : 0);
    e.wstr("Top3AppsCSV", apps.c_str());
    e.wstr("Top3AppsBWCSV", apps_bw.c_str());
    e.wstr("Top3DomainsCSV", domains.c_str());
    e.wstr("Top3DomainsBWCSV", domains_bw.c_str());
    e.bool8("ForcePDHOverTallyerStats", ctx && ctx->p.force_tallyerstats_to_PDH);
    e.i64("Up", up);
    e.i64("Down", down);
    e.wstr("macaddress", own_mac);
    e.wstr("MacOUI", oui.c_str());
    e.dbl("windowsdownlink", windows_downlink);
    e.dbl("brisantdownlink", brisant_downlink);
    e.astr("machinename", gComputerName.c_str());
    e.astr("countrycode", country.c_str());
    e.wstr("adaptername", adapter.c_str());
    e.astr("swversion", g_SoftwareVersionText.c_str());
    e.astr("PIIh", "Name|GatewayMAC|macaddress");
    e.astr("PIId", "machinename|countrycode");
    e.write(g_aperture, 204);
}

void CBCRestoreUpEvent(const WCHAR* name, const WCHAR* gateway_mac, LONGLONG up, LONGLONG down) {
    bw::log_line("ETW/CBCRestoreUpEvent(): ", name, ",", gateway_mac, ",", up, ",", down);
    if (!aperture_enabled())
        return;
    event_builder e("DBS_C_CBWM_RESTORE");
    begin_telemetry(e, 14, 1);
    e.wstr("Name", name);
    e.wstr("GatewayMAC", gateway_mac);
    e.i64("Up", up);
    e.i64("Down", down);
    e.astr("PIIh", "Name|GatewayMAC");
    e.write(g_aperture, 204);
}

void ProbeBudgetExceededEvent(DWORD if_index, const WCHAR* name, const WCHAR* gateway_mac,
                              const WCHAR* own_mac, ULONGLONG probe_count) {
    bw::log_line("ETW/ProbeBudgetExceededEvent: ", name, ",", gateway_mac, ",", probe_count);
    if (g_Init < 0)
        return;
    std::string country = pick_country();
    std::u16string adapter = adapter_name(if_index);
    refresh_computer_name();
    if (!aperture_enabled())
        return;
    event_builder e("PROBE_BUDGET_EXCEEDED");
    begin_telemetry(e, 18, 2);
    e.wstr("Name", name);
    e.wstr("GatewayMAC", gateway_mac);
    e.wstr("macaddress", own_mac);
    e.astr("machinename", gComputerName.c_str());
    e.astr("countrycode", country.c_str());
    e.wstr("adaptername", adapter.c_str());
    e.u64("numberofprobes", probe_count);
    e.u32("errorcode", 0);
    e.astr("swversion", g_SoftwareVersionText.c_str());
    e.astr("PIIh", "Name|GatewayMAC|macaddress");
    e.astr("PIId", "machinename|countrycode");
    e.write(g_aperture, 204);
}

void PobeErrorEvent(const WCHAR* error_class, DWORD code, const WCHAR* description) {
    bw::log_line("ETW/PobeErrorEvent(): ", error_class, ",", code, ",", description);
    if (!aperture_enabled())
        return;
    event_builder e("DBS_N_PROBE_ERROR");
    begin_telemetry(e, 90, 2);
    e.wstr("ErrorClass", error_class);
    e.u32("Code", code);
    e.wstr("ErrorDescription", description);
    e.bool8("VPNFound", g_VPNFound.load());
    e.write(g_aperture, 204);
}

void ICMPETWEvent(const WCHAR* gateway_mac, const WCHAR* history_key, const NetworkHistoryRecord& r,
                  bool reason_was_init, double mbps_total_during_init) {
    bw::log_line("ETW/ICMPETWEvent()");
    if (!aperture_enabled())
        return;
    event_builder e("DBS_N_ICMP_INFO");
    begin_telemetry(e, 200, 2);
    e.wstr("GatewayMAC", gateway_mac);
    e.wstr("historyKeyValue", history_key);
    e.bool8("ReasonWasInit", reason_was_init);
    e.astr("TargetHost", r.TargetHost.c_str());
    e.i32("HopsToDestination", static_cast<int32_t>(r.HopsToTarget));
    e.u32("MaxPubHopsThreshold", r.HopThresholdCount);
    e.u32("RTTtoDestination", r.RTTToTarget);
    e.u32("RTTHighestPrivate", r.RTTToPrivate);
    e.u32("First_RTT_perHop_Avg", r.RTTAvgUnderThreshold);
    e.u32("First_RTT", r.FirstHopRTTAvg);
    e.u32("FirstPublic_RTT", r.RTTAvgToInternet);
    e.u32("NumPrivateRouters", r.PrivateRouterCount);
    e.u32("lastDLBW_mbps", r.LastDLBWSet);
    e.u32("lastULBW_mbps", r.LastULBWSet);
    e.u32("highest_mbps", r.HighestTPT);
    e.dbl("mbps_total_during_init", mbps_total_during_init);
    e.astr("PIIh", "GatewayMAC");
    e.write(g_aperture, 204);
}
