// The applications announced to the service as priority 1 (real-time audio started).
#pragma once

#include <windows.h>

#include "bandwarden/isp_context.h"

#include <map>
#include <string>

// Executable name (case as given) -> 1 announced as started, 0 its end announced.
extern std::map<std::u16string, LONG> g_sMapExeToPriority1;

// S_OK after announcing a new (or re-armed) application, S_FALSE when it is announced
// already, E_FAIL without the rules manager.
HRESULT SetP1Application(IspCtx& ctx, const std::u16string& exe);
