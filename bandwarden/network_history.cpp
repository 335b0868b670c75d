#include "bandwarden/network_history.h"

#include "bandwarden/csv_helper.h"
#include "bandwarden/etw.h"
#include "bandwarden/globals.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/logger.h"
#include "bandwarden/registry.h"
#include "bandwarden/service_events.h"
#include "bandwarden/settings.h"
#include "bandwarden/utils.h"
#include "bandwarden/wformat.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

using bw::LOG_DEBUG;
using bw::LOG_WARN;

namespace {

constexpr DWORD kValueBytes = 8192;

DWORD whole(double v) {
    return v <= 0 ? 0 : static_cast<DWORD>(static_cast<ULONGLONG>(v));
}

// The probe's findings, as a record takes them.
void take_probe(NetworkHistoryRecord& r, const CWinICMP& w) {
    r.HopsToTarget = static_cast<LONG>(w.m_HopsToTarget);
    r.HopThresholdCount = w.m_MAX_PUB_HOPS;
    r.RTTToTarget = w.m_RTTToTarget;
    r.RTTToPrivate = w.m_LastPrivateRTT;
    r.RTTAvgUnderThreshold = w.m_first_RTT_perHop_Avg;
    r.FirstHopRTTAvg = whole(w.m_FirstHopRTTAvg);
    r.RTTAvgToInternet = whole(w.m_FirstPublicRTTAvg);
    r.PrivateRouterCount = w.m_PrivateRouterCount;
}

bool same_probe(const NetworkHistoryRecord& a, const NetworkHistoryRecord& b) {
    return a.HopsToTarget == b.HopsToTarget && a.HopThresholdCount == b.HopThresholdCount &&
           a.RTTToTarget == b.RTTToTarget && a.RTTToPrivate == b.RTTToPrivate &&
           a.RTTAvgUnderThreshold == b.RTTAvgUnderThreshold &&
           a.RTTAvgToInternet == b.RTTAvgToInternet &&
           a.PrivateRouterCount == b.PrivateRouterCount && a.TargetHost == b.TargetHost;
}

// A text conversion that fails leaves the text empty; the converter has said why.
std::string utf8_or_empty(const std::u16string& s) {
    try {
        return Utf16ToUtf8(s);
    } catch (...) {
        return {};
    }
}

std::string report_text(const NetworkHistoryRecord& r) {
    auto num = [](DWORD v) { return std::to_string(v); };
    std::string t;
    t += "Target Host:                    '" + r.TargetHost + "'\n";
    t += "Hops to Target:                 " + std::to_string(r.HopsToTarget) + "\n";
    t += "Hop Threshold count:            " + num(r.HopThresholdCount) + "\n";
    t += "RTT to Target:                  " + num(r.RTTToTarget) + "\n";
    t += "RTT to Private:                 " + num(r.RTTToPrivate) + "\n";
    t += "RTT Average(under Threshold):   " + num(r.RTTAvgUnderThreshold) + "\n";
    t += "RTT Average to Internet(*):     " + num(r.RTTAvgToInternet) + "\n";
    t += "Number of Private Routers:      " + num(r.PrivateRouterCount) + "\n";
    t += "Last DLBW Set(*):               " +
         (r.LastDLBWSet == kHistoryUnknown ? std::string("unknown") : num(r.LastDLBWSet)) + "\n";
    t += "Last ULBW Set:                  " +
         (r.LastULBWSet == kHistoryUnknown ? std::string("unknown") : num(r.LastULBWSet)) + "\n";
    t += "Observed Highest TPT:           ";
    if (r.HighestTPT == kHistoryUnknown)
        t += "unknown\n";
    else if (r.HighestTPT == 0)
        t += "0 mbps (less than 1 mbps is reported as 0)\n";
    else
        t += num(r.HighestTPT) + " mbps\n";
    t += "Timestamp:                      " +
         (r.Timestamp.empty() ? std::string("unknown") : "'" + r.Timestamp + "'") + "\n";
    return t;
}

} // namespace

CNetworkHistorySingleton& CNetworkHistorySingleton::GetInstance() {
    static CNetworkHistorySingleton instance;
    return instance;
}

CNetworkHistorySingleton::CNetworkHistorySingleton() {
    m_keyPath = std::u16string(kBandkeepKey) + u"\\" + u"ISPHistoryInfo";
    CreateHomeKey(m_keyPath.c_str(), nullptr);
}

CNetworkHistorySingleton::~CNetworkHistorySingleton() {
    ClearAll();
}

std::u16string CNetworkHistorySingleton::StoredForm(const NetworkHistoryRecord& r, char16_t sep) {
    std::u16string out = bw::from_utf8(r.TargetHost);
    auto add = [&](const std::string& s) {
        out.push_back(sep);
        out += bw::from_utf8(s);
    };
    add(std::to_string(r.HopsToTarget));
    for (DWORD v :
         {r.HopThresholdCount, r.RTTToTarget, r.RTTToPrivate, r.RTTAvgUnderThreshold,
          r.RTTAvgToInternet, r.PrivateRouterCount, r.LastDLBWSet, r.LastULBWSet, r.HighestTPT})
        add(std::to_string(v));
    add(r.Timestamp.empty() ? std::string("timestamp-unknown") : r.Timestamp);
    return out;
}

void CNetworkHistorySingleton::Say(IspCtx* ctx, const char16_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::u16string text = bw::vformat_str(fmt, ap);
    va_end(ap);
    bw::log_always(LOG_DEBUG, u"[%S][G %li] %s", GetLogTimestampStringA(false).c_str(),
                   static_cast<long>(ctx->p.GatewayID), text.c_str());
}

bool CNetworkHistorySingleton::GetConnectedBssidFromAPS(const std::u16string& guid,
                                                        std::u16string& bssid) {
    bssid = u"UNKNOWN-BSSID";
    if (!isAPSRunning())
        return false;
    const std::u16string path = std::u16string(kVantorKey) + u"\\" + guid;
    auto read = [&](const char16_t* name, std::u16string& out) {
        WCHAR buf[65] = {};
        DWORD bytes = 128;
        if (!ReadRegistryStringParameter(HKEY_LOCAL_MACHINE, path.c_str(), name, buf, &bytes))
            return false;
        out.assign(buf);
        return true;
    };
    std::u16string value;
    if (read(u"ConnectedLINKBssid", value)) {
        if (value.empty())
            return false;
        bssid = value;
        return true;
    }
    const std::string t = GetLogTimestampStringA(false);
    bw::log_always(LOG_WARN,
                   u"[%S] CNetworkHistorySingleton::GetConnectedBssidFromAPS[keypath=%s]"
                   u"[ConnectedLINKBssid] REG FAILED, proceeding to read ConnectedBssid",
                   t.c_str(), path.c_str());
    if (!read(u"ConnectedBssid", value))
        bw::log_always(LOG_WARN,
                       u"[%S] CNetworkHistorySingleton::GetConnectedBssidFromAPS[keypath=%s]"
                       u"[ConnectedBssid] REG FAILED [UNKNOWN-BSSID]",
                       t.c_str(), path.c_str());
    else if (value.empty())
        bw::log_always(LOG_WARN,
                       u"[%S] CNetworkHistorySingleton::GetConnectedBssidFromAPS[keypath=%s]"
                       u"[ConnectedBssid] REG RETURNED empty string [UNKNOWN-BSSID]",
                       t.c_str(), path.c_str());
    else
        bssid = value;
    return false;
}

bool CNetworkHistorySingleton::NetworkKey(IspCtx* ctx, std::u16string& key) {
    if (ctx->p.IfType == 71) {
        std::u16string bssid;
        const bool ok = GetConnectedBssidFromAPS(ctx->TargetAdapterGUID, bssid);
        key = ctx->GatewayMAC + u":" + bssid;
        return ok;
    }
    key = ctx->GatewayMAC + u":" + ctx->TargetAdapterMAC + (ctx->p.IfType == 6 ? u":E" : u":O");
    return true;
}

bool CNetworkHistorySingleton::TargetCheck(IspCtx* ctx, const std::u16string& key,
                                           const char* who) {
    const CWinICMP& w = ctx->WinICMP;
    if (w.IsTargetingRegularInternet)
        return true;
    if (w.IsTargetingVPNGateway) {
        Say(ctx,
            u"CNetworkHistorySingleton::%S: [!IsTargetingRegularInternet][IsTargetingVPNGateway] "
            u"not saving",
            who);
        NetworkHistoryRecord r;
        r.TargetHost = "VPN-GATEWAY";
        take_probe(r, w);
        r.Timestamp = GetLocalTimestampStringA();
        ICMPETWEvent(ctx->GatewayMAC.c_str(), key.c_str(), r, false, ctx->p.mbps_tdi);
    } else {
        Say(ctx,
            u"CNetworkHistorySingleton::%S: [!IsTargetingRegularInternet][!IsTargetingVPNGateway] "
            u"not saving",
            who);
    }
    return false;
}

NetworkHistoryRecord* CNetworkHistorySingleton::FindOrLoad(const std::u16string& key) {
    auto it = m_records.find(key);
    if (it == m_records.end()) {
        Load(key);
        it = m_records.find(key);
    }
    return it == m_records.end() ? nullptr : &it->second;
}

bool CNetworkHistorySingleton::Load(const std::u16string& key) {
    std::vector<WCHAR> buf(kValueBytes / 2 + 1, 0);
    DWORD bytes = kValueBytes;
    if (!ReadRegistryStringParameter(HKEY_LOCAL_MACHINE, m_keyPath.c_str(), key.c_str(), buf.data(),
                                     &bytes))
        return false;
    return Parse(key, std::u16string(buf.data()));
}

bool CNetworkHistorySingleton::Parse(const std::u16string& key, const std::u16string& value) {
    CSVHelper items(u',', 200);
    items.AddStringAll(value);
    const auto& v = items._csvItems;
    if (v.size() < 2)
        return false;
    NetworkHistoryRecord r;
    r.RTTToTarget = r.RTTToPrivate = r.RTTAvgUnderThreshold = r.RTTAvgToInternet =
        r.PrivateRouterCount = r.LastDLBWSet = r.LastULBWSet = r.HighestTPT = kHistoryUnknown;
    r.TargetHost = utf8_or_empty(v[0]);
    auto number = [&](size_t i) {
        return static_cast<DWORD>(std::strtoul(bw::narrow_low_bytes(v[i]).c_str(), nullptr, 10));
    };
    r.HopsToTarget =
        static_cast<LONG>(std::strtol(bw::narrow_low_bytes(v[1]).c_str(), nullptr, 10));
    DWORD* fields[] = {&r.HopThresholdCount,    &r.RTTToTarget,      &r.RTTToPrivate,
                       &r.RTTAvgUnderThreshold, &r.RTTAvgToInternet, &r.PrivateRouterCount,
                       &r.LastDLBWSet,          &r.LastULBWSet,      &r.HighestTPT};
    for (size_t i = 0; i < 9 && i + 2 < v.size(); ++i)
        *fields[i] = number(i + 2);
    if (v.size() > 11)
        r.Timestamp = utf8_or_empty(v[11]);
    m_records[key] = r;
    return true;
}

bool CNetworkHistorySingleton::LoadFromRegistry(const std::u16string& key) {
    std::lock_guard<std::mutex> g(m_lock);
    return Load(key);
}

bool CNetworkHistorySingleton::ParseHistoryValue(const std::u16string& key,
                                                 const std::u16string& value) {
    std::lock_guard<std::mutex> g(m_lock);
    return Parse(key, value);
}

void CNetworkHistorySingleton::Store(const std::u16string& key, const NetworkHistoryRecord& r) {
    WriteRegistryStringParameter(HKEY_LOCAL_MACHINE, m_keyPath.c_str(), key.c_str(),
                                 StoredForm(r).c_str());
}

bool CNetworkHistorySingleton::Find(const std::u16string& key, NetworkHistoryRecord& out) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_records.find(key);
    if (it == m_records.end())
        return false;
    out = it->second;
    return true;
}

bool CNetworkHistorySingleton::UpdateHostForInitialICMP(IspCtx* ctx) {
    std::u16string key;
    const bool answer = NetworkKey(ctx, key);
    if (!TargetCheck(ctx, key, "UpdateHostForInitialICMP"))
        return answer;
    std::lock_guard<std::mutex> g(m_lock);
    const CWinICMP& w = ctx->WinICMP;
    const DWORD tpt = whole(ctx->p.mbps_alltime);
    NetworkHistoryRecord fresh;
    fresh.TargetHost = w.m_TargetHost;
    take_probe(fresh, w);
    NetworkHistoryRecord* r = FindOrLoad(key);
    const char16_t* line =
        u"CNetworkHistorySingleton::UpdateHostForInitialICMP:[%s][keyvalue=%s] RTT=%lu ms, "
        u"HBW=%li mbps, Highest TPT observed=%lu mpbs";
    if (!r) {
        fresh.HighestTPT = tpt;
        fresh.Timestamp = GetLocalTimestampStringA();
        r = &(m_records[key] = fresh);
        Store(key, *r);
        SendNetworkHistoryUpdateNotification(ctx->GatewayMAC, key, u"New Init-ICMP");
        ICMPETWEvent(ctx->GatewayMAC.c_str(), key.c_str(), *r, true, ctx->p.mbps_tdi);
        Say(ctx, line, u"_NEW_", key.c_str(), r->RTTAvgToInternet,
            static_cast<long>(r->LastDLBWSet), r->HighestTPT);
        return answer;
    }
    if (r->HighestTPT >= tpt && same_probe(*r, fresh))
        return answer;
    const DWORD dl = r->LastDLBWSet, ul = r->LastULBWSet, highest = r->HighestTPT;
    *r = fresh;
    r->LastDLBWSet = dl;
    r->LastULBWSet = ul;
    r->HighestTPT = tpt > highest ? tpt : highest;
    r->Timestamp = GetLocalTimestampStringA();
    Store(key, *r);
    SendNetworkHistoryUpdateNotification(ctx->GatewayMAC, key, u"Update Init-ICMP");
    ICMPETWEvent(key.c_str(), key.c_str(), *r, true, ctx->p.mbps_tdi);
    Say(ctx, line, u"EXISTING", key.c_str(), r->RTTAvgToInternet, static_cast<long>(r->LastDLBWSet),
        r->HighestTPT);
    return answer;
}

bool CNetworkHistorySingleton::UpdateForABWSetOrRTT(IspCtx* ctx, bool rtt_only) {
    std::u16string key;
    const bool answer = NetworkKey(ctx, key);
    if (!TargetCheck(ctx, key, "UpdateForABWSetOrRTT"))
        return answer;
    std::lock_guard<std::mutex> g(m_lock);
    const CWinICMP& w = ctx->WinICMP;
    DWORD dl = whole(ctx->p.DownloadBW);
    const ULONGLONG dl_bps = static_cast<ULONGLONG>(ctx->p.DownloadBW * 1000000.0);
    if (dl != kHistoryUnknown && (dl_bps == 1500000000ull || dl_bps == gDefaultDLBW))
        dl = kHistoryUnknown;
    const DWORD tpt = whole(ctx->p.mbps_alltime);
    const char16_t* line =
        u"CNetworkHistorySingleton::UpdateForABWSetOrRTT:[%s][APS-running=%i][keyvalue=%s]"
        u"[RTTOnly=%i] RTT=%lu ms, HBW=%li mbps, Highest TPT observed=%lu mpbs";
    NetworkHistoryRecord* r = FindOrLoad(key);
    if (!r) {
        NetworkHistoryRecord fresh;
        fresh.TargetHost = w.m_TargetHost;
        take_probe(fresh, w);
        fresh.LastDLBWSet = dl;
        fresh.HighestTPT = tpt;
        fresh.Timestamp = GetLocalTimestampStringA();
        r = &(m_records[key] = fresh);
        Store(key, *r);
        SendNetworkHistoryUpdateNotification(ctx->GatewayMAC, key, u"new ABWR-Set");
        ICMPETWEvent(ctx->GatewayMAC.c_str(), key.c_str(), *r, false, ctx->p.mbps_tdi);
        Say(ctx, line, u"_NEW_", static_cast<int>(g_VantorRunning), key.c_str(),
            static_cast<int>(rtt_only), r->RTTAvgToInternet, static_cast<long>(r->LastDLBWSet),
            r->HighestTPT);
        return answer;
    }
    const DWORD rtt = whole(w.m_FirstPublicRTTAvg);
    if (r->HighestTPT >= tpt && r->LastDLBWSet == dl && r->RTTAvgToInternet == rtt)
        return answer;
    if (!rtt_only)
        r->LastDLBWSet = dl;
    if (tpt > r->HighestTPT)
        r->HighestTPT = tpt;
    r->RTTAvgToInternet = rtt;
    r->Timestamp = GetLocalTimestampStringA();
    Store(key, *r);
    SendNetworkHistoryUpdateNotification(ctx->GatewayMAC, key, u"Update ABWR-Set");
    ICMPETWEvent(key.c_str(), key.c_str(), *r, false, ctx->p.mbps_tdi);
    Say(ctx, line, u"EXISTING", static_cast<int>(g_VantorRunning), key.c_str(),
        static_cast<int>(rtt_only), r->RTTAvgToInternet, static_cast<long>(r->LastDLBWSet),
        r->HighestTPT);
    return answer;
}

bool CNetworkHistorySingleton::UpdateForNonProbedInternetTraffic(IspCtx* ctx) {
    std::u16string key;
    NetworkKey(ctx, key);
    std::lock_guard<std::mutex> g(m_lock);
    NetworkHistoryRecord* r = FindOrLoad(key);
    const DWORD tpt = whole(ctx->p.mbps_alltime);
    if (r && tpt > r->HighestTPT) {
        r->HighestTPT = tpt;
        Store(key, *r);
        Say(ctx,
            u"CNetworkHistorySingleton::UpdateForNonProbedInternetTraffic:[EXISTING][keyvalue=%s] "
            u"RTT=%lu ms, HBW=%li mbps, Highest TPT observed=%lu mpbs [updated]",
            key.c_str(), r->RTTAvgToInternet, static_cast<long>(r->LastDLBWSet), r->HighestTPT);
    }
    return true;
}

void CNetworkHistorySingleton::DumpAll() {
    std::lock_guard<std::mutex> g(m_lock);
    const char16_t* separator =
        u"--------------------------------------------------------------------\n\n";
    bw::log_always(LOG_DEBUG, u"%s", separator);
    for (const auto& [key, r] : m_records) {
        bw::log_always(LOG_DEBUG, u"Network HistoryKeyValue [%s] -- [raw data: %s]\n", key.c_str(),
                       StoredForm(r, u' ').c_str());
        bw::log_always(LOG_DEBUG, u"%S\n", report_text(r).c_str());
    }
    bw::log_always(LOG_DEBUG, u"%s", separator);
    fflush(stdout);
}

void CNetworkHistorySingleton::ClearAll() {
    std::lock_guard<std::mutex> g(m_lock);
    m_records.clear();
}
