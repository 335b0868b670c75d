// What the program frame shares with the bandwidth control: the COM client of the network
// service, gateway discovery and the notification senders, the result codes discovery
// answers with, the audio debug flag and the set-up's reset of the priority-1 maps.
#pragma once

#include <windows.h>

#include "bandwarden/gateways.h"
#include "bandwarden/icmp_targets.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/service_client.h"
#include "bandwarden/service_events.h"

#ifndef E_UNEXPECTED
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#endif
#define E_CHANGED_STATE ((HRESULT)0x8000000CL)
#define HR_INVALID_HW_PROFILE ((HRESULT)0x8007026BL)
#define HR_NO_BROWSER_SERVERS_FOUND ((HRESULT)0x800717E6L)

extern bool gDebugRTAudio;
void ResetPriorityMaps();
