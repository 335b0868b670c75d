// The target interface of each link: the adapters behind its gateway as the network
// service lists them, the one the probes and counters follow, and the machine's
// interface count.
#pragma once

#include <windows.h>

#include "bandwarden/isp_context.h"

// Interfaces seen by the previous pass; 0 before the first one.
extern DWORD gNumberOfTotalInterfaces;
// Set when the interface count changed; the loop clears it and runs its set-up again.
extern bool gNumberOfTotalInterfaces_changed;

// Works on all 30 records of pIspCtxs; connected_targets receives the number of bound links
// with an interface behind their gateway and their probe aimed.
HRESULT CheckSetTargetInterfaceForISPs(IspCtx* links, DWORD count, DWORD* connected_targets);
