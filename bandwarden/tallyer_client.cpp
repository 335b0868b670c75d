// The frame's share of the bandwidth control: the audio debug flag and the set-up's end of
// every announced priority-1 application.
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
} // namespace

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
