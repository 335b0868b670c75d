// Setting and restoring a link's limits through the network service, and the limit
// operations of the aperture pass.
#pragma once

#include <windows.h>

#include "bandwarden/isp_context.h"

HRESULT SetNetworkLimits(IspCtx& ctx, LONGLONG upload_bps, LONGLONG download_bps);
HRESULT SetNetworkLimits_internal(IspCtx& ctx, LONGLONG upload_bps, LONGLONG download_bps);
HRESULT RestoreInitialNetworkLimitsFromRaw(IspCtx& ctx);
HRESULT RestoreInitialNetworkLimitsFromDefault(IspCtx& ctx);
HRESULT SetDLBWForNewGamingMode(IspCtx& ctx, double mbps);
void ForceTestModeMbps(IspCtx& ctx);
// Back up to the recovery value, under the CBC ceiling; E_ABORT when no change is due.
HRESULT RestoreBWToRecoveryValue_CBC(IspCtx& ctx);
// To the inflection point the speed-test validation found.
void SetDLBWToInflectionPoint(IspCtx& ctx);
// Every bound link back to the limits the service had before the program touched them;
// keepLatched leaves latched links as they are.
void RestoreInitialNetworkLimitsAllISP(bool keepLatched);
void BumpProbeCount(IspCtx& ctx, const char* tag);
