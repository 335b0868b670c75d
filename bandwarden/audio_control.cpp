#include "bandwarden/audio_endpoint_monitor.h"
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/monitor.h"
#include "bandwarden/settings.h"
#include "bandwarden/tallyer_client.h"
#include "bandwarden/utils.h"

#include <new>

void StartOrStopAudioMonitorAsNecessary() {
    const bool wanted = IsAudioMonitorWantedByService();
    const std::string stamp = GetLogTimestampStringA(false);
    if (!gAbort && gEnableAudioMonitor && wanted) {
        if (!g_pAudioMonitor) {
            g_pAudioMonitor = new (std::nothrow) CAudioEndpointMonitor();
            if (!g_pAudioMonitor) {
                bw::log_always(bw::LOG_ERROR,
                               u"[%S]StartOrStopAudioMonitorAsNecessary:[gAbort=%i][MEMORY ERROR] "
                               u"new CAudioEndpointMonitor() _FAILED_ !!!",
                               stamp.c_str(), static_cast<int>(gAbort.load()));
                return;
            }
            InitializeAudioMonitor(1, 4294967295u);
            bw::log_always(
                bw::LOG_DEBUG,
                u"[%S][SERVICE]StartOrStopAudioMonitorAsNecessary:[g_pAudioMonitor = new "
                u"CAudioEndpointMonitor() succeeded]\n\t%s\n\t%S",
                stamp.c_str(), GetCommonAppDataFolderW().c_str(), GetCommonAppDataFolder().c_str());
            return;
        }
        bw::log_always(bw::LOG_DEBUG,
                       u"[%S]StartOrStopAudioMonitorAsNecessary[g_runningAsService]: STARTING "
                       u"AUDIO-MONITOR. gEnableAudioMonitor=%i, gSETRTAudioAppsAsP1=%i, "
                       u"IsDBSSecondaryEnabled=%i, DBS_PrimaryGuid=%s",
                       stamp.c_str(), static_cast<int>(gEnableAudioMonitor.load()),
                       static_cast<int>(gSETRTAudioAppsAsP1), wanted ? 1 : 0,
                       g_DBSDetected.c_str());
        g_pAudioMonitor->CreateAllAudioMonitorThreads();
        return;
    }
    if (g_pAudioMonitor) {
        g_pAudioMonitor->Dispose();
        g_pAudioMonitor->Release();
        g_pAudioMonitor = nullptr;
        Set_All_ExitEvent_Child2ParentAudioDetection();
        bw::log_always(bw::LOG_DEBUG,
                       u"[%S]StartOrStopAudioMonitorAsNecessary:[gAbort=%i] destroyed "
                       u"g_pAudioMonitor. AudioMon needs true/valid: gEnableAudioMonitor=%i, "
                       u"IsDBSSecondaryEnabled=%i, DBS_PrimaryGuid=%s",
                       stamp.c_str(), static_cast<int>(gAbort.load()),
                       static_cast<int>(gEnableAudioMonitor.load()), wanted ? 1 : 0,
                       g_DBSDetected.c_str());
    } else {
        bw::log_always(bw::LOG_DEBUG,
                       u"[%S]StartOrStopAudioMonitorAsNecessary:[gAbort=%i] NO g_pAudioMonitor. "
                       u"AudioMon needs true/valid: gEnableAudioMonitor=%i, "
                       u"IsDBSSecondaryEnabled=%i, DBS_PrimaryGuid=%s",
                       stamp.c_str(), static_cast<int>(gAbort.load()),
                       static_cast<int>(gEnableAudioMonitor.load()), wanted ? 1 : 0,
                       g_DBSDetected.c_str());
    }
}
