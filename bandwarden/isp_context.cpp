#include "bandwarden/isp_context.h"

#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/utils.h"

DWORD IspCtxsCount = 0;
std::vector<LONG> gVectGatewayIDs;

void CWinICMP::FactoryReset() {
    hops.assign(31, HopRecord());
    congestion.assign(static_cast<size_t>(gDefaultDLBW_WholeMbps), 0);
    countedProbes = 0;
    congestedProbes = 0;
}

bool CWinICMP::NonOperationalState(bool write_trace) {
    bool positive =
        !knowsPublicHop || (countedProbes > 110 && congestedProbes * 100 > countedProbes * 75);
    if (write_trace)
        return positive;
    if (positive) {
        printf("[%s]CWinICMP::NonOperationalState:m_targetIF=%i, gFEATURE_NewBrisantGameModes = "
               "true, _FORCING_ result to false\n",
               GetLogTimestampStringA(false).c_str(), static_cast<int>(targetIF));
        bw::log_line("CWinICMP::NonOperationalState:m_targetIF=", targetIF,
                     ", gFEATURE_NewBrisantGameModes = true, _FORCING_ result to false");
    }
    return false;
}

bool CWinICMP::SetTargetInterface(DWORD if_index, int fam, const std::string& host) {
    targetIF = if_index;
    family = fam;
    targetHost = host;
    return true;
}

IspCtx::IspCtx() {
    icmp.FactoryReset();
}

void IspCtx::Reset(int index, bool first_use) {
    if (!first_use)
        DeleteRTGRegistryValues(this);
    std::u16string keep_suffix = settingMemo.suffix;
    *this = IspCtx();
    Index = index;
    settingMemo.suffix = keep_suffix;
}
