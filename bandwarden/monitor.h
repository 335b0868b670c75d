// The monitor loop of the monitoring process.
#pragma once

#include <windows.h>

#include "bandwarden/adapters.h"
#include "bandwarden/tallyer_client.h"

#include <atomic>
#include <memory>
#include <set>

class CNamedPipeClientBase;

extern std::atomic<bool> g_VPNFound;
// Copies of the snapshot's VPN address maps, taken when the VPN state changes.
extern VPNAddressMap g_VPNDnsServers;
extern VPNAddressMap g_VPNGateways;
extern CNamedPipeClientBase* g_pPipeClient;
extern DWORD g_dwQSDisabled;

// What the loop keeps per link beside the link's context: its failure count and glitch flag.
struct LinkLoopState {
    DWORD ConsecutiveFailures = 0;
    bool GLITCH_IN_MATRIX = false;
};
extern LinkLoopState g_LinkLoopState[IspCtxsCount];

int DoApertureMonitor();
void DoApertureMonitor_cleanup();
// Returns a checkpoint's code when a checkpoint ended the sleep, -1 otherwise.
int DoIdleMainSleepWhileCheckingSCMShutdown(DWORD ms);
void SleepCheckingAbort(DWORD ms);
void WriteLocationToRegistry();
void StartOrStopAudioMonitorAsNecessary();
