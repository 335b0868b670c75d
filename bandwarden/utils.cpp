#include "bandwarden/utils.h"

#include "bandwarden/abort.h"
#include "bandwarden/globals.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/logger.h"
#include "bandwarden/network_history.h"
#include "bandwarden/registry.h"
#include "bandwarden/settings.h"
#include "bandwarden/wformat.h"
#include "bandwarden/wlan_client.h"

#include <combaseapi.h>
#include <cstdio>
#include <sstream>

bool g_VantorRunning = false;
float g_TimezoneOffsetHours = 0.0f;
ProbeHostSettings g_ProbeHostSettings = {
    "fr.probe.quillon.example",  "za.probe.quillon.example",    "ru.probe.quillon.example",
    "cn.probe.quillon.example",  "jp.probe.quillon.example",    "au.probe.quillon.example",
    "pt.probe.quillon.example",  "uk.probe.quillon.example",    "de.probe.quillon.example",
    "br.probe.quillon.example",  "na.probe.quillon.example",    "ca.probe.quillon.example",
    "na2.probe.quillon.example", "global.probe.quillon.example"};
std::string g_ProbeHosts[4] = {g_ProbeHostSettings.north_american,
                               g_ProbeHostSettings.north_american2,
                               g_ProbeHostSettings.north_american, g_ProbeHostSettings.global};

bool isAPSRunning() {
    try {
        g_VantorRunning = SCM_getServiceStatus(kVantorServiceName, true) == SERVICE_RUNNING;
    } catch (...) {
        bw::log_always(bw::LOG_ERROR, u"isAPSRunning[APS CHECK]: EXCEPTION 0x%08lx", 0xE06D7363u);
    }
    return g_VantorRunning;
}

bool isBrisantServiceRunning() {
    try {
        if (SCM_getServiceStatus(kNetworkServiceName, true) != SERVICE_RUNNING)
            return false;
        HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\BrisantNetworkService");
        if (!m)
            return false;
        CloseHandle(m);
        return true;
    } catch (...) {
        bw::log_always(bw::LOG_ERROR, u"isBrisantServiceRunning: EXCEPTION 0x%08lx", 0xE06D7363u);
        return false;
    }
}

void ChooseProbeHosts(float x) {
    const auto& h = g_ProbeHostSettings;
    const std::string* s[3];
    if (x <= -6)
        s[0] = &h.north_american, s[1] = &h.north_american, s[2] = &h.canadian;
    else if (x <= -5)
        s[0] = &h.north_american, s[1] = &h.brazilian, s[2] = &h.north_american;
    else if (x <= -4)
        s[0] = &h.brazilian, s[1] = &h.north_american, s[2] = &h.north_american;
    else if (x <= -3)
        s[0] = &h.german, s[1] = &h.brazilian, s[2] = &h.north_american;
    else if (x <= -2)
        s[0] = &h.german, s[1] = &h.british, s[2] = &h.north_american;
    else if (x < 0)
        s[0] = &h.portuguese, s[1] = &h.african, s[2] = &h.north_american;
    else if (x == 0)
        s[0] = &h.british, s[1] = &h.african, s[2] = &h.north_american;
    else if (x < 3)
        s[0] = &h.french, s[1] = &h.african, s[2] = &h.north_american;
    else if (x < 7)
        s[0] = &h.russian, s[1] = &h.chinese, s[2] = &h.north_american;
    else if (x <= 8)
        s[0] = &h.chinese, s[1] = &h.japanese, s[2] = &h.north_american;
    else if (x == 9)
        s[0] = &h.japanese, s[1] = &h.australian, s[2] = &h.north_american;
    else
        s[0] = &h.australian, s[1] = &h.russian, s[2] = &h.north_american;
    for (int i = 0; i < 3; ++i)
        g_ProbeHosts[i] = *s[i];
    g_ProbeHosts[3] = h.global;
}

void GetTimezone() {
    TIME_ZONE_INFORMATION tzi{};
    // The time-zone privilege is enabled on the process token; failures are ignored.
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        TOKEN_PRIVILEGES tp{};
        if (LookupPrivilegeValueW(nullptr, SE_TIME_ZONE_NAME, &tp.Privileges[0].Luid)) {
            tp.PrivilegeCount = 1;
            tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
            AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);
        }
    } else {
        token = nullptr;
    }
    DWORD r = GetTimeZoneInformation(&tzi);
    if (r == 0 || r == 1 || r == 2) {
        g_TimezoneOffsetHours = -static_cast<float>(tzi.Bias) / 60.0f;
    } else {
        printf("\nGetTimezone(): GetTimeZoneInformation failed: %u", GetLastError());
        fflush(stdout);
    }
    if (token)
        CloseHandle(token);
    ChooseProbeHosts(g_TimezoneOffsetHours);
}

std::string Utf16ToUtf8(const std::u16string& s) {
    if (s.empty())
        return {};
    if (s.size() >= 0x80000000ull) {
        printf("Utf16ToUtf8: FAILED! Input string too long: size_t-length doesn't fit into int.\n");
        fflush(stdout);
        return {};
    }
    // Both calls report an invalid character alike; any other failure names its step (the
    // length query's line names the other conversion, as the program has always written it).
    auto report_failure = [](const char* other_failure) {
        DWORD le = GetLastError();
        if (le == ERROR_NO_UNICODE_TRANSLATION)
            printf("Utf16ToUtf8: FAILED! Invalid UTF-8 sequence found in input string.\n");
        else
            printf("Utf16ToUtf8: FAILED! %s %u\n", other_failure, le);
        fflush(stdout);
    };
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.c_str(),
                                static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        report_failure("Cannot get result string length when converting from UTF-16 to UTF-8 "
                       "(MultiByteToWideChar failed)");
        return {};
    }
    std::string out(static_cast<size_t>(n), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.c_str(), static_cast<int>(s.size()),
                            out.data(), n, nullptr, nullptr) <= 0)
        report_failure("Cannot convert from UTF-16 to UTF-8 (WideCharToMultiByte failed)");
    return out;
}

std::u16string Utf8ToUtf16(const std::string& s) {
    if (s.empty() || s.size() >= 0x80000000ull)
        return {};
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.c_str(),
                                static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0)
        return {};
    std::u16string out(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.c_str(), static_cast<int>(s.size()),
                        out.data(), n);
    return out;
}

void SplitString(const std::u16string& text, char16_t delimiter, std::vector<std::u16string>& out) {
    out.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t hit = text.find(delimiter, pos);
        if (hit == std::u16string::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        out.push_back(text.substr(pos, hit - pos));
        pos = hit + 1;
    }
}

std::string GetLogTimestampStringA(bool bracketed) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    char buf[256];
    bw::format(buf, sizeof buf,
               bracketed ? "[%02d/%02d/%02dT%02d:%02d:%02d]" : "%02d/%02d/%02dT%02d:%02d:%02d",
               st.wDay, st.wMonth, st.wYear, st.wHour, st.wMinute, st.wSecond);
    return buf;
}

std::u16string GetLogTimestampString(bool bracketed) {
    return bw::from_utf8(GetLogTimestampStringA(bracketed));
}

std::u16string GetUTCTimestampString() {
    SYSTEMTIME st;
    GetSystemTime(&st);
    char16_t buf[256];
    bw::format(buf, 256, u"%02d-%02d-%02dT%02d:%02d:%02d.%dZ", st.wYear, st.wMonth, st.wDay,
               st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    return buf;
}

std::string GetLocalTimestampStringA() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    char buf[256];
    bw::format(buf, sizeof buf, "%02d-%02d-%02dT%02d:%02d:%02d", st.wYear, st.wMonth, st.wDay,
               st.wHour, st.wMinute, st.wSecond);
    return buf;
}

std::u16string GetLocalTimestampString() {
    return bw::from_utf8(GetLocalTimestampStringA());
}

bool GetTempPathFromOS(std::string& out) {
    out.clear();
    char buf[MAX_PATH + 1] = {};
    DWORD n = GetTempPathA(MAX_PATH, buf);
    if (n == 0)
        return false;
    try {
        out = buf;
    } catch (const std::exception& e) {
        printf("\nGetTempPathFromOS: std::exception %s\n", e.what());
        fflush(stdout);
        return false;
    }
    return true;
}

namespace {
bool read_vantor_text(const char16_t* name, std::u16string& out) {
    char16_t buf[1025] = {};
    DWORD cb = 2048;
    if (!ReadRegistryStringParameter(HKEY_LOCAL_MACHINE, kVantorKey, name, buf, &cb))
        return false;
    out = buf;
    return true;
}
} // namespace

bool GetDBSIndicatorFromAPS() {
    g_DBSDetected.clear();
    g_DBSDetectedSecondary.clear();
    std::u16string v;
    if (!read_vantor_text(u"DBSDetected", v))
        return false;
    g_DBSDetected = v;
    if (read_vantor_text(u"DBSDetectedSecondary", v))
        g_DBSDetectedSecondary = v;
    else
        bw::log_always(bw::LOG_DEBUG,
                       u"GetDBSIndicatorFromAPS:[%s] FAILED to get Value from REG_SZ [%s]",
                       kVantorKey, u"DBSDetectedSecondary");
    return !g_DBSDetected.empty();
}

void RefreshDBSIndicators() {
    GetDBSIndicatorFromAPS();
    if (!g_DBSDetected.empty())
        CLSIDFromString(g_DBSDetected.c_str(), &g_WlanClientHelper.m_PrimaryAdapterGuid);
    if (!g_DBSDetectedSecondary.empty())
        CLSIDFromString(g_DBSDetectedSecondary.c_str(), &g_WlanClientHelper.m_SecondaryAdapterGuid);
    g_DBSDetectedMAC.clear();
    std::u16string v;
    if (read_vantor_text(u"DBSDetectedMAC", v))
        g_DBSDetectedMAC = v;
}

bool IsDBWMEnabled() {
    DWORD v = 0;
    if (!QueryValueRaw(g_ICMMode == 1 ? kBandkeepKey : kVantorKey, u"DBWMEnable", &v, 4))
        return true;
    return v != 0;
}

DWORD GetRegistryPowerSaver() {
    DWORD v = 0;
    if (!QueryValueRaw(kBandkeepKey, u"PowerSaver", &v, 4))
        return 0;
    return v;
}

DWORD GetRegistryAudioMonitorON() {
    DWORD v = 0;
    if (!QueryValueRaw(kBandkeepKey, u"AudioMonitorON", &v, 4))
        return 0;
    return v;
}

namespace {
DWORD rate_to_kbps(double mbps) {
    if (mbps == 0)
        return 0;
    if (mbps < 4294967.0)
        return static_cast<DWORD>(mbps * 1000);
    return 4294967;
}
// The values last written per link; a reset of the link marks them never written.
struct rtg_written {
    DWORD flag = 0xFFFFFFFF;
    double up = 0.0;
    double down = 0.0;
};
rtg_written s_rtg[IspCtxsCount];

} // namespace

void ResetRTGWriteState(DWORD slot) {
    if (slot < IspCtxsCount)
        s_rtg[slot] = rtg_written();
}

void WriteRTGRegistryValues(IspCtx* c) {
    if (c->p.force_tallyerstats_to_PDH || c->p.ispIndex >= IspCtxsCount)
        return;
    rtg_written& w = s_rtg[c->p.ispIndex];
    auto count = [&](const char16_t* list) {
        auto it = c->map_tlists.find(list);
        return it == c->map_tlists.end() ? 0u : it->second;
    };
    DWORD flag = (count(u"RealTime") > 0 || count(u"Games") > 0) ? 1 : 0;
    if (flag != w.flag) {
        if (WriteRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey,
                                        (c->GatewayMAC + u"_RTG_P").c_str(), flag))
            w.flag = flag;
    }
    if (c->p.UploadBW != w.up) {
        if (WriteRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey,
                                        (c->GatewayMAC + u"_RTG_U").c_str(),
                                        rate_to_kbps(c->p.UploadBW)))
            w.up = c->p.UploadBW;
    }
    if (c->p.DownloadBW != w.down) {
        if (WriteRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey,
                                        (c->GatewayMAC + u"_RTG_D").c_str(),
                                        rate_to_kbps(c->p.DownloadBW)))
            w.down = c->p.DownloadBW;
    }
}

void DeleteRTGRegistryValues(IspCtx* c) {
    if (c->GatewayMAC.empty())
        return;
    for (const char16_t* s : {u"_RTG_P", u"_RTG_U", u"_RTG_D"})
        DeleteRegistryParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, (c->GatewayMAC + s).c_str());
}

bool WriteInitRegistryValue(IspCtx* c, DWORD value) {
    WriteRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey,
                                (c->GatewayMAC + u"_INIT").c_str(), value);
    return CNetworkHistorySingleton::GetInstance().UpdateHostForInitialICMP(c);
}

double ComputeMMA_N10(DWORD target_if, double old_avg, double sample, DWORD counter) {
    double r;
    if (counter == 0)
        r = sample;
    else if (counter == 1)
        r = (old_avg + sample) * 0.5;
    else if (counter <= 8)
        r = (counter * old_avg + sample) / (counter + 1);
    else
        r = (9 * old_avg + sample) / 10;
    bw::log_always(bw::LOG_DEBUG,
                   u">>>>> ComputeMMA_N10:[TargetIF=%i][counter=%lu] old=%02.lf, new=%02.lf [ret "
                   u"mma=%02.lf]\n",
                   static_cast<int>(target_if), counter, old_avg, sample, r);
    fflush(stdout);
    return r;
}

void LogProcessCount(const std::u16string& caption, int count, const std::u16string& exe_name,
                     const std::u16string& exe_path) {
    bw::log_line(caption, count, " [", exe_name, " from ", exe_path, "]");
}
