// The targets of the links' route probes: a public probe host, or a VPN's gateway or DNS
// server.
#pragma once

#include <windows.h>

#include "bandwarden/adapters.h"
#include "bandwarden/isp_context.h"

extern DWORD gInternetHostRotation;

HRESULT SetICMPTargetForInternet(IspCtx* ctx);
HRESULT SetICMPTargetForISP(IspCtx* ctx, bool force_internet);
HRESULT SetICMPTargetForGATEWAY(IspCtx* ctx, const VPNAddressEntry* entry);
HRESULT SetICMPTargetForDNSServer(IspCtx* ctx, const VPNAddressEntry* entry);
