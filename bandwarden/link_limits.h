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
void RestoreBWToRecoveryValue_CBC(IspCtx& ctx);
void BumpProbeCount(IspCtx& ctx, const char* tag);
