// The aperture pass: one round of the bandwidth algorithm for one link.
#pragma once

#include <windows.h>

#include "bandwarden/isp_context.h"

extern BYTE gAutoBWActiveArmed;
extern BYTE gAutoBWActiveSignaled;
extern bool gRTTReportAll;

// Samples the link, calibrates its probe, follows the rate's trend, probes the route and
// lowers the limit on congestion. Always S_OK.
HRESULT CheckAndProbeISP(IspCtx& ctx, bool power_save_mode);
