// The one-time verdict on a link's speed-test result, judged against what the link's probe
// has seen, and the ultra-low check.
#pragma once

#include <windows.h>

#include "bandwarden/isp_context.h"

void ValidateSpeedtest(IspCtx& ctx);
bool CheckForUltraLow(IspCtx& ctx, LONG ncat, double speedtest_mbps);
// The rate (whole mbps) at which congested and clear samples were seen most often; 0 when
// the probe has none.
LONG SpeedtestInflectionPoint(const CWinICMP& probe);
