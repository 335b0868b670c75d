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

// The Network List Manager pass: each link whose target adapter belongs to a connected
// network learns whether that network reaches the Internet; count is the number of such
// networks. The first two arguments are not used.
HRESULT CheckNetworkCategoryStatusForISPs(DWORD unused1, DWORD unused2, DWORD* count);
HRESULT CheckNetworkCategoryStatusForISPs_internal(DWORD* count);
// Releases the kept Network List Manager (program clean-up).
void ReleaseNetworkListManager();
