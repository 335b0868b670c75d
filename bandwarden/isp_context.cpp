#include "bandwarden/isp_context.h"

#include "bandwarden/service_client.h"
#include "bandwarden/utils.h"

#include <pdh.h>

IspCtx::IspCtx() {
    // The state record is zero (static storage) until the first reset gives it its defaults;
    // the probe is brought to its initial state by its own construction.
}

void IspCtx::Reset(DWORD slot, bool firstUse) {
    if (!firstUse) {
        if (p.DBSPrimarySeen && p.PriorityAppLatch) {
            // Without a gateway text the switch makes no service call; only the latch clears.
            SetMultiInterfaceModeAutoOff(p.GatewayID, nullptr);
            p.PriorityAppLatch = 0;
        }
        CloseAdapterPDHHandles(this);
        DeleteRTGRegistryValues(this);
    }
    p = IspCtxState{};
    ResetRTGWriteState(slot);
    p.ispIndex = slot;
    p.TargetIfIndex = -1;
    p.IfType = 1;
    p.GatewayID = -1;
    p.StatsFirstSample = 1;
    VectDeviceIDsOnMyGateway.clear();
    VectDeviceIDsOnMyGateway_scratch.clear();
    VectIFIndexIDsOnMyGateway.clear();
    VectIFIndexIDsOnMyGateway_scratch.clear();
    VectAdapterGUIDsOnMyGateway.clear();
    VectAdapterGUIDsOnMyGatewayA.clear();
    map_priority.clear();
    map_tlists.clear();
    map_rtapps.clear();
    map_rtdomains.clear();
    BWSettingMemo.initial = 0;
    BWSettingMemo.rate = 0.0;
    BWSettingMemo.marker.clear();
    BWHistoryMemo = CBWHistoryMemo();
    HardFloorMemo = CHardFloorMemo();
    WinICMP.FactoryReset();
}

void CloseAdapterPDHHandles(IspCtx* ctx) {
    // At most the ten slots a link has, however many interfaces lie behind its gateway.
    size_t used = ctx->VectIFIndexIDsOnMyGateway.size();
    if (used > kPdhSlots)
        used = kPdhSlots;
    for (size_t i = 0; i < used; ++i) {
        PdhCounterSlot& s = ctx->p.Pdh[i];
        if (s.BytesReceivedPerSecCounter) {
            PdhRemoveCounter(s.BytesReceivedPerSecCounter);
            s.BytesReceivedPerSecCounter = nullptr;
        }
    }
    if (ctx->p.NetworkAdapterQuery) {
        PdhCloseQuery(ctx->p.NetworkAdapterQuery);
        ctx->p.NetworkAdapterQuery = nullptr;
    }
}

void CloseAllAdapterPDHHandles() {
    for (auto& c : pIspCtxs)
        if (c.p.GatewayID >= 0)
            CloseAdapterPDHHandles(&c);
}
