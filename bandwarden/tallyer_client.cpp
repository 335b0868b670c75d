// Stand-in of the network service's COM client and the aperture algorithm: enough for the
// program frame to run its loop. Tests drive it through bw19::current().
#include "bandwarden/tallyer_client.h"

#include "bandwarden/aperture.h"
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/monitor.h"
#include "bandwarden/pipe_client.h"
#include "bandwarden/settings.h"
#include "bandwarden/utils.h"
#include "bandwarden/wformat.h"

#include <map>

bool gNumberOfTotalInterfaces_changed = false;
bool g_GameStatusSignaledTrue = false;
bool gDebugRTAudio = false;
std::atomic<HANDLE> gLocationThreadHandle{nullptr};
std::atomic<DWORD> gLocationThreadId{0};
std::atomic<ULONGLONG> g_WiFiConn_PwrSavPrev_until_this_ticks{0};
std::string g_CountryLocationSvc;
std::string g_CountryNLS;

namespace {
std::map<std::u16string, int> g_sMapExeToPriority1;
std::map<std::u16string, int> g_detectedRTAudioApps;
std::mutex s_calls_lock;
std::vector<std::string> s_calls;
} // namespace

namespace bw19 {
script& current() {
    static script s;
    return s;
}
void reset() {
    current() = script();
}
std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(s_calls_lock);
    return s_calls;
}
void clear_calls() {
    std::lock_guard<std::mutex> g(s_calls_lock);
    s_calls.clear();
}
void record(const std::string& call) {
    std::lock_guard<std::mutex> g(s_calls_lock);
    s_calls.push_back(call);
}
} // namespace bw19

HRESULT CheckSetTargetInterfaceForISPs(IspCtx* ctxs, DWORD n, DWORD* count) {
    bw19::record("CheckSetTargetInterfaceForISPs");
    if (bw19::current().check_target)
        return bw19::current().check_target(ctxs, n, count);
    // Until the service's interface list is read here, every bound link counts as connected
    // with its probe aimed.
    *count = 0;
    for (DWORD i = 0; i < n; ++i)
        if (ctxs[i].p.GatewayID >= 0) {
            ctxs[i].p.IfConnected = ctxs[i].p.IcmpTargetSet = 1;
            ++*count;
        }
    return 0;
}

HRESULT ValidateDLBWForISPs() {
    bw19::record("ValidateDLBWForISPs");
    return bw19::current().validate ? bw19::current().validate() : 0;
}

HRESULT CheckAndProbeISP(IspCtx* ctx, bool power_save_mode) {
    bw19::record("CheckAndProbeISP:" + std::to_string(ctx->p.ispIndex));
    if (bw19::current().probe)
        return bw19::current().probe(ctx, power_save_mode);
    return CheckAndProbeISP(*ctx, power_save_mode);
}

bool IsGameOrP1OrRTAudioPresent_internal(IspCtx* ctx, BYTE*, bool) {
    return bw19::current().priority ? bw19::current().priority(ctx) : false;
}

void ClearP1StateForNewGamingMode(IspCtx*, const char*) {}

void ResetPriorityMaps() {
    if (gEnableAudioMonitor)
        for (auto& [exe, state] : g_sMapExeToPriority1)
            if (state == 1) {
                state = 0;
                SendRTAudioEventNotification(exe, false, 0.0, 0.0);
            }
    g_sMapExeToPriority1.clear();
    g_detectedRTAudioApps.clear();
}

namespace {
int send_event(const char16_t* category, const char16_t* type, bool state, const std::u16string& d1,
               const std::u16string& d2, const std::u16string& d3, const std::u16string& d4) {
    std::u16string obj =
        BuildVARNEventJson(GetUTCTimestampString(), category, type, state, d1, d2, d3, d4);
    std::u16string reply;
    return g_pPipeClient->SendPipeMessage(WrapEventRouterMessage(obj), reply);
}
std::u16string dec(long long v) {
    return bw::from_utf8(std::to_string(v));
}
} // namespace

bool SendGameEventNotification(bool game, LONG gw, double rate, double limit) {
    if (g_NRMode != 0)
        return true;
    if (!g_pPipeClient)
        return false;
    int r = send_event(u"GameDetect", u"Generic", game, u"TBD", dec(gw),
                       bw::format_str(u"%f", rate), bw::format_str(u"%f", limit));
    if (r < 0)
        bw::log_always(bw::LOG_DEBUG,
                       u"[%S]SendGameEventNotification: g_pPipeClient->SendPipeMessage() "
                       u"[sessionStart=%i] FAILED!",
                       GetLogTimestampStringA(false).c_str(), game ? 1 : 0);
    else
        bw::log_always(bw::LOG_DEBUG,
                       u"[%S]SendGameEventNotification: g_pPipeClient->SendPipeMessage() "
                       u"[sessionStart=%i] Succeeded",
                       GetLogTimestampStringA(false).c_str(), game ? 1 : 0);
    return r >= 0;
}

void SendRTAudioEventNotification(const std::u16string& app, bool start, double rate,
                                  double limit) {
    if (g_NRMode != 0) {
        bw::log_always(
            bw::LOG_DEBUG,
            u"[%S]SendRTAudioEventNotification:[ABORT: g_NRMode=%lu] g_pPipeClient=0x%p, "
            u"%s, sessionStart=%i, %02.lf mbps, %0.2lf dlbw\n",
            GetLogTimestampStringA(false).c_str(), g_NRMode, static_cast<void*>(g_pPipeClient),
            app.c_str(), start ? 1 : 0, rate, limit);
        return;
    }
    if (!g_pPipeClient) {
        bw::log_always(bw::LOG_DEBUG,
                       u"[%S]SendRTAudioEventNotification: g_pPipeClient is NULL! "
                       u"[Swiftlink/StreamDetect/RTAudio][sessionStart=%i]\n",
                       GetLogTimestampStringA(false).c_str(), start ? 1 : 0);
        return;
    }
    send_event(u"StreamDetect", u"RTAudio", start, app, bw::format_str(u"%f", rate),
               bw::format_str(u"%f", limit), u"data4");
}

void SendNetworkHistoryUpdateNotification(const std::u16string& gateway, const std::u16string& key,
                                          const std::u16string& reason) {
    if (g_NRMode != 0 || !g_pPipeClient)
        return;
    int r = send_event(u"NetworkHistory", u"Update", true, gateway, reason, key, u"data4");
    if (r < 0)
        bw::log_always(bw::LOG_DEBUG,
                       u"[%S]SendNetworkHistoryUpdateNotification:[%s] "
                       u"g_pPipeClient->SendPipeMessage() FAILED!",
                       GetLogTimestampStringA(false).c_str(), key.c_str());
    else
        bw::log_always(bw::LOG_DEBUG,
                       u"[%S]SendNetworkHistoryUpdateNotification:[%s] "
                       u"g_pPipeClient->SendPipeMessage() succeeded",
                       GetLogTimestampStringA(false).c_str(), key.c_str());
}

DWORD WINAPI LocationThreadProc(LPVOID) {
    gLocationThreadHandle = nullptr;
    return 0;
}
double LocationLatitude() {
    return 0.0;
}
double LocationLongitude() {
    return 0.0;
}
void CWlanClientHelperOpen() {}
void CWlanClientHelperClose() {}

std::string GetCountry() {
    return g_CountryLocationSvc.empty() ? g_CountryNLS : g_CountryLocationSvc;
}

const std::u16string& GetCommonAppDataFolderW() {
    static const std::u16string path = [] {
        std::u16string base = bw::from_utf8(GetCommonAppDataFolderA());
        return base;
    }();
    return path;
}

const std::string& GetCommonAppDataFolderA() {
    static const std::string path = [] {
        char buf[MAX_PATH + 1] = {};
        DWORD n = GetEnvironmentVariableA("ProgramData", buf, MAX_PATH);
        std::string base = n ? std::string(buf, n) : std::string("C:\\ProgramData");
        return base + "\\QuillonNetworks\\Brisant\\";
    }();
    return path;
}
