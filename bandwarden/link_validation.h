// The per-round check that the network service's gateway list and download limits still
// agree with what discovery found and what this program last set.
#pragma once

#include <windows.h>

#include "bandwarden/isp_context.h"
#include "bandwarden/service_client.h"

#include <string>

// 0 while the links are valid; any other value makes the loop run its set-up again.
HRESULT ValidateDLBWForISPs();
// Checks count links from links on; full_check adds the checks over the whole gateway list.
// The reference is the callee's: it is released on return.
HRESULT ValidateDLBWForISPsInternal(INetworkManagerPtr network, IspCtx* links, DWORD count,
                                    bool full_check);
// The service's limits of one gateway, raw (upload, then download); E_FAIL on any failure.
HRESULT SetGatewayLimitsRaw(const std::u16string& mac, LONGLONG upload_bps, LONGLONG download_bps);
