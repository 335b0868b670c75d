#include "bandwarden/pdh_counters.h"

#include "bandwarden/adapters.h"
#include "bandwarden/logger.h"
#include "bandwarden/monitor.h"
#include "bandwarden/utils.h"

#include <cstdio>

using bw::LOG_DEBUG;
using bw::LOG_ERROR;
using bw::LOG_WARN;

namespace {

std::string adapter_text(const IspCtx& ctx, size_t i) {
    return i < ctx.VectAdapterGUIDsOnMyGatewayA.size() ? ctx.VectAdapterGUIDsOnMyGatewayA[i]
                                                       : std::string();
}

LONG index_of_slot(const IspCtx& ctx, size_t i) {
    return i < ctx.VectIFIndexIDsOnMyGateway.size() ? ctx.VectIFIndexIDsOnMyGateway[i]
                                                    : ctx.p.TargetIfIndex;
}

} // namespace

DWORD GetPDHDownloadFormattedCounterValue(IspCtx& ctx, DWORD slot, PDH_FMT_COUNTERVALUE* value) {
    if (slot >= kPdhSlots) {
        bw::log_always(LOG_ERROR,
                       u"[G %li] GetPDHDownloadFormattedCounterValue: invalid CounterIndex %u",
                       ctx.p.GatewayID, slot);
        return ERROR_INVALID_PARAMETER;
    }
    PdhCounterSlot& s = ctx.p.Pdh[slot];
    if (!s.BytesReceivedPerSecCounter || !ctx.p.NetworkAdapterQuery) {
        bw::log_always(
            LOG_WARN,
            u"[G %li] GetPDHDownloadFormattedCounterValue:[CounterIndex %u][IfIndex %li] "
            u"BytesReceivedPerSecCounter 0x%p or NetworkAdapterQuery 0x%p is NULL!",
            ctx.p.GatewayID, slot, index_of_slot(ctx, slot), s.BytesReceivedPerSecCounter,
            ctx.p.NetworkAdapterQuery);
        return ERROR_INVALID_HANDLE;
    }
    PDH_STATUS st = PdhGetFormattedCounterValue(s.BytesReceivedPerSecCounter,
                                                PDH_FMT_DOUBLE | PDH_FMT_NOSCALE, nullptr, value);
    if (st == 0)
        s.PDHReceiveCollectQuerySuccessful = 1;
    return static_cast<DWORD>(st);
}

void SetAdapterPDHHandles(IspCtx& ctx, DWORD if_index, DWORD slot, bool collect_now) {
    const auto& p = ctx.p;
    if (slot > 9) {
        bw::log_always(LOG_ERROR, u"[G %li] SetSingleAdapterPDHHandle: invalid CounterIndex %u",
                       p.GatewayID, slot);
        return;
    }
    PdhCounterSlot& s = ctx.p.Pdh[slot];
    if (s.BytesReceivedPerSecCounter && p.NetworkAdapterQuery) {
        bw::log_always(LOG_WARN,
                       u"[G %li] SetSingleAdapterPDHHandle:[Ifidx %u][CounterIndex %u] "
                       u"BytesReceivedPerSecCounter 0x%p ALREADY-SET (do nothing) "
                       u"[NetworkAdapterQuery 0x%p]",
                       p.GatewayID, if_index, slot, s.BytesReceivedPerSecCounter,
                       p.NetworkAdapterQuery);
        return;
    }
    std::u16string instance;
    if (GetAdapterDescriptionForIfIndex(if_index, instance) != 0)
        return;
    for (auto& c : instance) {
        if (c == u'#')
            c = u'_';
        else if (c == u'(')
            c = u'[';
        else if (c == u')')
            c = u']';
    }
    printf("\n[G %li][c %i/%i/%i] SetAdapterPDHHandles: Interface: %u - %s\n",
           static_cast<long>(p.GatewayID), p.IfConnected, p.IcmpTargetSet, p.NlmConnected, if_index,
           bw::narrow_low_bytes(instance).c_str());
    if (!ctx.p.NetworkAdapterQuery) {
        PDH_STATUS st = PdhOpenQueryW(nullptr, 0, &ctx.p.NetworkAdapterQuery);
        if (st != 0) {
            ctx.p.NetworkAdapterQuery = nullptr;
            bw::log_always(LOG_ERROR,
                           u"\n[G %li][c %i/%i/%i] SetAdapterPDHHandles: [Ifidx %u][CounterIndex "
                           u"%u] PdhOpenQuery() FAILED [pdhStatus=0x%08lx][ABORT]\n",
                           p.GatewayID, p.IfConnected, p.IcmpTargetSet, p.NlmConnected, if_index,
                           slot, static_cast<unsigned long>(static_cast<DWORD>(st)));
            return;
        }
    }
    std::u16string path = u"\\Network Adapter(" + instance + u")\\Bytes Received/sec";
    PDH_STATUS st =
        PdhAddCounterW(ctx.p.NetworkAdapterQuery, path.c_str(), 0, &s.BytesReceivedPerSecCounter);
    if (st != 0) {
        s.BytesReceivedPerSecCounter = nullptr;
        bw::log_always(LOG_ERROR,
                       u"\n[G %li][c %i/%i/%i] SetAdapterPDHHandles: [Ifidx %u][CounterIndex %u] "
                       u"PdhAddCounter(%s) FAILED [pdhStatus=0x%08lx][ABORT]\n",
                       p.GatewayID, p.IfConnected, p.IcmpTargetSet, p.NlmConnected, if_index, slot,
                       path.c_str(), static_cast<unsigned long>(static_cast<DWORD>(st)));
        CloseAdapterPDHHandles(&ctx);
        return;
    }
    if (!collect_now) {
        bw::log_always(LOG_DEBUG,
                       u"\n[G %li][c %i/%i/%i] SetAdapterPDHHandles: [Ifidx %u][CounterIndex %u] "
                       u"SKIP PdhCollectQueryData() [fake PDHReceiveCollectQuerySuccessful=true], "
                       u"return true\n",
                       p.GatewayID, p.IfConnected, p.IcmpTargetSet, p.NlmConnected, if_index, slot);
        s.PDHReceiveCollectQuerySuccessful = 1;
        return;
    }
    st = PdhCollectQueryData(ctx.p.NetworkAdapterQuery);
    if (st != 0) {
        bw::log_always(LOG_ERROR,
                       u"\n[G %li][c %i/%i/%i] SetAdapterPDHHandles: [Ifidx %u][CounterIndex %u] "
                       u"1st PdhCollectQueryData() ___FAILED___ [pdhStatus=0x%08lx][ABORT]\n",
                       p.GatewayID, p.IfConnected, p.IcmpTargetSet, p.NlmConnected, if_index, slot,
                       static_cast<unsigned long>(static_cast<DWORD>(st)));
        CloseAdapterPDHHandles(&ctx);
        return;
    }
    bw::log_always(LOG_DEBUG,
                   u"\n[G %li][c %i/%i/%i] SetAdapterPDHHandles: [Ifidx %u][CounterIndex %u] 1st "
                   u"PdhCollectQueryData() __successful__, return true\n",
                   p.GatewayID, p.IfConnected, p.IcmpTargetSet, p.NlmConnected, if_index, slot);
    s.PDHReceiveCollectQuerySuccessful = 1;
}

void GetPDHDownloadStats(IspCtx& ctx) {
    const std::string ts = GetLogTimestampStringA(false);
    if (!ctx.p.NetworkAdapterQuery) {
        // Slot i for the i-th interface; the callee refuses slots past the tenth.
        const size_t n = ctx.VectIFIndexIDsOnMyGateway.size();
        if (n < 2) {
            if (ctx.p.TargetIfIndex != -1)
                SetAdapterPDHHandles(ctx, static_cast<DWORD>(ctx.p.TargetIfIndex), 0, true);
        } else {
            for (size_t i = 0; i < n; ++i)
                SetAdapterPDHHandles(ctx, static_cast<DWORD>(ctx.VectIFIndexIDsOnMyGateway[i]),
                                     static_cast<DWORD>(i), i + 1 == n);
        }
    }
    if (!ctx.p.NetworkAdapterQuery || !ctx.p.Pdh[0].BytesReceivedPerSecCounter)
        return;
    PDH_STATUS st = PdhCollectQueryData(ctx.p.NetworkAdapterQuery);
    if (st != 0) {
        const char16_t* fmt =
            st == PDH_NO_DATA
                ? u"[BRANCH: %S] GetPDHDownloadStats: PdhCollectQueryData failed - 0x%08x "
                  u"[PDH_NO_DATA]"
            : st == PDH_INVALID_HANDLE
                ? u"[BRANCH: %S] GetPDHDownloadStats: PdhCollectQueryData failed - 0x%08x "
                  u"[PDH_INVALID_HANDLE]"
                : u"[BRANCH: %S] GetPDHDownloadStats: PdhCollectQueryData failed - 0x%08x";
        bw::log_always(LOG_ERROR, fmt, "unknown", static_cast<unsigned>(st));
        return;
    }
    PDH_FMT_COUNTERVALUE v{};
    double r0 = 0;
    if (GetPDHDownloadFormattedCounterValue(ctx, 0, &v) == 0) {
        r0 = v.doubleValue * 8 / 1000000;
        bw::log_always(
            LOG_DEBUG,
            u"[%S][BRANCH: %S][G %li] GetPDHDownloadStats:[IfIdx %i][Counter 0] PDH Rcv: "
            u"%0.2lf mbps <<<<<<<<<< [%S]\n",
            ts.c_str(), "unknown", ctx.p.GatewayID, index_of_slot(ctx, 0), r0,
            adapter_text(ctx, 0).c_str());
    }
    double sum = 0;
    const size_t n = ctx.VectIFIndexIDsOnMyGateway.size();
    if (n >= 2) {
        for (size_t i = 1; i < n; ++i) {
            if (GetPDHDownloadFormattedCounterValue(ctx, static_cast<DWORD>(i), &v) != 0)
                continue;
            double ri = v.doubleValue * 8 / 1000000;
            sum += ri;
            bw::log_always(LOG_DEBUG,
                           u"[%S][BRANCH: %S][G %li] GetPDHDownloadStats:[IfIdx %i][Counter %u] "
                           u"PDH Rcv: %0.2lf mbps <<<<<<<<<< [aggregate mbps_1 = %0.2lf] [%S]\n",
                           ts.c_str(), "unknown", ctx.p.GatewayID, index_of_slot(ctx, i),
                           static_cast<unsigned>(i), ri, sum, adapter_text(ctx, i).c_str());
        }
    }
    const double total = r0 + sum;
    bw::log_always(LOG_DEBUG,
                   u"[%S][BRANCH: %S][G %li] GetPDHDownloadStats: PDH Rcv: Total %0.2lf mbps = "
                   u"%0.2lf + %0.2lf\n",
                   ts.c_str(), "unknown", ctx.p.GatewayID, total, r0, sum);
    ctx.p.mbps_PDH = total;
    if (total > ctx.p.mbps_PDH_max)
        ctx.p.mbps_PDH_max = total;
    if (total < 1.0 && ctx.p.idle_powersaver_counter <= 5)
        bw::log_always(
            LOG_WARN,
            u"[BRANCH: %S] GetPDHDownloadStats:[PDH-CTR] mbps_PDH %0.2lf < %0.2lf (idle) "
            u"[idle_powersaver_counter %llu <= %lu thrsh][idleSampleCount=%lu][g_VPNFound=%i]",
            "unknown", total, 1.0, ctx.p.idle_powersaver_counter, 5ul,
            static_cast<unsigned long>(ctx.p.idleSampleCount), g_VPNFound.load() ? 1 : 0);
}

bool AllPDHQueriesSucceeded(IspCtx* ctx) {
    const size_t n = ctx->VectIFIndexIDsOnMyGateway.size();
    if (n <= 1)
        return ctx->p.Pdh[0].PDHReceiveCollectQuerySuccessful != 0;
    const size_t used = n < kPdhSlots ? n : kPdhSlots;
    for (size_t i = 0; i < used; ++i)
        if (!ctx->p.Pdh[i].PDHReceiveCollectQuerySuccessful)
            return false;
    return true;
}
