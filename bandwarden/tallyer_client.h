// What the program frame calls of the bandwidth control: the COM client of the network
// service, gateway discovery, the aperture algorithm and the notification senders. This
// is the least the frame needs; a script lets tests stand in for the network service.
#pragma once

#include <windows.h>

#include "bandwarden/gateways.h"
#include "bandwarden/icmp_targets.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/service_client.h"
#include "bandwarden/service_events.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#ifndef E_UNEXPECTED
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#endif
#define E_CHANGED_STATE ((HRESULT)0x8000000CL)
#define HR_INVALID_HW_PROFILE ((HRESULT)0x8007026BL)
#define HR_NO_BROWSER_SERVERS_FOUND ((HRESULT)0x800717E6L)

// Aperture algorithm.
HRESULT CheckAndProbeISP(IspCtx* ctx, bool power_save_mode);
extern bool gDebugRTAudio;
void ResetPriorityMaps();

namespace bw19 {

// Script of the network service for tests; each hook left empty keeps the default.
struct script {
    std::function<HRESULT(DWORD*)> discover;
    std::function<HRESULT(IspCtx*, bool)> probe;
    std::function<unsigned()> vpn_count;
};
script& current();
void reset();
// Calls seen, in order ("DiscoverGateways", "CheckAndProbeISP:0", ...).
std::vector<std::string> calls();
void clear_calls();
void record(const std::string& call);

} // namespace bw19
