// The receive counters of a link's adapters (PDH) and the rate they give.
#pragma once

#include <windows.h>

#include "bandwarden/isp_context.h"

void GetPDHDownloadStats(IspCtx& ctx);
DWORD GetPDHDownloadFormattedCounterValue(IspCtx& ctx, DWORD slot, PDH_FMT_COUNTERVALUE* value);
void SetAdapterPDHHandles(IspCtx& ctx, DWORD if_index, DWORD slot, bool collect_now);
// With more than one interface behind the gateway: every used slot has delivered data;
// otherwise the first slot's flag.
bool AllPDHQueriesSucceeded(IspCtx* ctx);
