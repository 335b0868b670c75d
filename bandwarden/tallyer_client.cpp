// Stand-in of the network service's COM client and the aperture algorithm: enough for the
// program frame to run its loop. Tests drive it through bw19::current().
#include "bandwarden/tallyer_client.h"

#include "bandwarden/aperture.h"
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/monitor.h"
#include "bandwarden/pipe_client.h"
#include "bandwarden/priority_apps.h"
#include "bandwarden/settings.h"
#include "bandwarden/utils.h"
#include "bandwarden/wformat.h"

#include <map>

bool gDebugRTAudio = false;

namespace {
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

HRESULT CheckAndProbeISP(IspCtx* ctx, bool power_save_mode) {
    bw19::record("CheckAndProbeISP:" + std::to_string(ctx->p.ispIndex));
    if (bw19::current().probe)
        return bw19::current().probe(ctx, power_save_mode);
    return CheckAndProbeISP(*ctx, power_save_mode);
}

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
