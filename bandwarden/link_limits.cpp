#include "bandwarden/link_limits.h"

#include "bandwarden/adapters.h"
#include "bandwarden/etw.h"
#include "bandwarden/globals.h"
#include "bandwarden/link_validation.h"
#include "bandwarden/logger.h"
#include "bandwarden/network_history.h"
#include "bandwarden/probe_budget.h"
#include "bandwarden/service_client.h"
#include "bandwarden/settings.h"
#include "bandwarden/tallyer_client.h"
#include "bandwarden/utils.h"
#include "bandwarden/wformat.h"

#include <winplat_seh.h>

#include <cmath>
#include <cstdio>

using bw::LOG_DEBUG;
using bw::LOG_ERROR;

namespace {

unsigned long hex(HRESULT hr) {
    return static_cast<unsigned long>(static_cast<DWORD>(hr));
}

// The service call of every limit change: the configuration manager is told first.
HRESULT call_limits(IspCtx& ctx, LONGLONG up, LONGLONG down) {
    IConfigurationManager* cfg = g_pIConfigurationManager.operator->();
    check_service_call(cfg->PrepareLimitChange(1), cfg, IID_IConfigurationManager);
    ScopedBstr mac(ctx.GatewayMAC.c_str());
    INetworkManager* net = g_pINetworkManager.operator->();
    HRESULT hr = net->SetNetworkLimits(mac.get(), up, down);
    check_service_call(hr, net, IID_INetworkManager);
    return hr;
}

std::string hex_text(HRESULT hr) {
    return bw::format_str("%lx", hex(hr));
}

// The failure line of a limit change: what was being set, the result and the gateway.
void limit_change_failed(const char* head, const IspCtx& ctx, LONGLONG down, HRESULT hr) {
    bw::log_line_at(LOG_ERROR, head, static_cast<double>(down) / 1000000.0, " mbps, hr=0x",
                    hex_text(hr), ", gateway=", ctx.p.GatewayID, ", MAC=", ctx.GatewayMAC,
                    "Name=", ctx.GatewayName);
}

// The fault guard of a restore: the code is recorded and logged, the restore gives E_FAIL.
HRESULT restore_faulted(const char* head) {
    const DWORD code = CodeOfCaughtException();
    filterException(code);
    bw::log_line(head, code);
    return E_FAIL;
}

} // namespace

HRESULT SetNetworkLimits_internal(IspCtx& ctx, LONGLONG up, LONGLONG down) {
    try {
        if (!g_pINetworkManager || !g_pIConfigurationManager) {
            bw::log_quiet(LOG_ERROR, u"SetNetworkLimits_internal(): pINetworkManager == NULL and "
                                     u"pIConfigurationManager == NULL");
            return E_FAIL;
        }
        const HRESULT valid = ValidateDLBWForISPsInternal(g_pINetworkManager, &ctx, 1, false);
        if (valid < 0) {
            bw::log_quiet(LOG_ERROR,
                          u"SetNetworkLimits_internal(): *FAILED* due to "
                          u"ValidateDLBWForISPsInternal() - 0x%lx",
                          hex(valid));
            return E_UNEXPECTED;
        }
        HRESULT hr = call_limits(ctx, up, down);
        ctx.p.LastSetDownloadBW_RAW = static_cast<ULONGLONG>(down);
        ctx.p.LastSetDownloadBW = static_cast<double>(down) / 1000000.0;
        ctx.p.LastSetUploadBW = static_cast<double>(up) / 1000000.0;
        bw::log_always(LOG_DEBUG,
                       u"[G %li] SetNetworkLimits_internal(): down=%0.2f mbps, up=%0.2f mbps, "
                       u"hr=0x%08x, GATEWAY-MAC=%s [Name='%s'] <================",
                       ctx.p.GatewayID, ctx.p.LastSetDownloadBW, ctx.p.LastSetUploadBW,
                       static_cast<unsigned>(hr), ctx.GatewayMAC.c_str(), ctx.GatewayName.c_str());
        return hr;
    } catch (const _com_error& e) {
        limit_change_failed("SetNetworkLimits_internal(): _EXCEPTION_ : down=", ctx, down,
                            e.Error());
        return e.Error();
    } catch (const winplat::seh_exception&) {
        throw; // a machine fault is reported by SetNetworkLimits with its code
    } catch (...) {
        limit_change_failed("SetNetworkLimits_internal(): _EXCEPTION_ [caught (...)] : down=", ctx,
                            down, E_FAIL);
        return E_FAIL;
    }
}

HRESULT SetNetworkLimits(IspCtx& ctx, LONGLONG up, LONGLONG down) {
    if (static_cast<ULONGLONG>(down) >= g_INVALID_DLBW_BPS) {
        printf("[G %li, ap %0.2f/%0.2f, v %i] SetNetworkLimits() - BAD DLBW: i64BandwidthDown "
               "%llu >= g_INVALID_DLBW_BPS %llu\n",
               static_cast<long>(ctx.p.GatewayID), ctx.p.DownloadBW, ctx.p.DownloadRecoveryBW,
               ctx.p.dlbwIsValid, static_cast<unsigned long long>(down),
               static_cast<unsigned long long>(g_INVALID_DLBW_BPS));
        bw::log_line_at(
            LOG_ERROR, "[G ", ctx.p.GatewayID, ", ap ", ctx.p.DownloadBW, " / ",
            ctx.p.DownloadRecoveryBW, ", v ", ctx.p.dlbwIsValid,
            "] SetNetworkLimits(): INVALID: down=", static_cast<double>(down) / 1000000.0, " mbps");
        return E_INVALIDARG;
    }
    try {
        return SetNetworkLimits_internal(ctx, up, down);
    } catch (...) {
        const DWORD code = CodeOfCaughtException();
        filterException(code);
        bw::log_line("SetNetworkLimits: EXCEPTION - ", code);
        return E_FAIL;
    }
}

HRESULT RestoreInitialNetworkLimitsFromRaw(IspCtx& ctx) {
    auto& p = ctx.p;
    printf("[G %li, ap %0.2f/%0.2f] RestoreInitialNetworkLimitsFromRaw: - raw up %llu, raw down "
           "%llu\n",
           static_cast<long>(p.GatewayID), p.DownloadBW, p.DownloadRecoveryBW,
           static_cast<unsigned long long>(p.UploadBW_Initial_RAW),
           static_cast<unsigned long long>(p.DownloadBW_Initial_RAW));
    if (p.DownloadBW_Initial_RAW == 0 || p.UploadBW_Initial_RAW == 0) {
        bw::log_line_at(LOG_ERROR,
                        "RestoreInitialNetworkLimitsFromRaw: FAILED/SKIPPING ISP duo raw "
                        "down/up being zero. gateway=",
                        p.GatewayID);
        return E_FAIL;
    }
    if (!g_pINetworkManager || !g_pIConfigurationManager) {
        bw::log_quiet(LOG_ERROR, u"RestoreInitialNetworkLimitsFromRaw: pINetworkManager == NULL "
                                 u"and pIConfigurationManager == NULL");
        return E_FAIL;
    }
    try {
        IConfigurationManager* cfg = g_pIConfigurationManager.operator->();
        check_service_call(cfg->PrepareLimitChange(1), cfg, IID_IConfigurationManager);
        const double down = static_cast<double>(p.DownloadBW_Initial_RAW) / 1000000.0;
        if (std::fabs(p.DownloadBW - down) < 0.00001) {
            bw::log_always(LOG_DEBUG,
                           u"[%S][G %li, ap %0.2f/%0.2f, v %i]RestoreInitialNetworkLimitsFromRaw:"
                           u"[ALREADY SET] DownloadBW_Initial_RAW=%llu",
                           GetLogTimestampStringA(false).c_str(), p.GatewayID, p.DownloadBW,
                           p.DownloadRecoveryBW, p.dlbwIsValid, p.DownloadBW_Initial_RAW);
            return E_FAIL;
        }
        ScopedBstr mac(ctx.GatewayMAC.c_str());
        INetworkManager* net = g_pINetworkManager.operator->();
        HRESULT hr = net->SetNetworkLimits(mac.get(), static_cast<LONGLONG>(p.UploadBW_Initial_RAW),
                                           static_cast<LONGLONG>(p.DownloadBW_Initial_RAW));
        check_service_call(hr, net, IID_INetworkManager);
        const double up = static_cast<double>(p.UploadBW_Initial_RAW) / 1000000.0;
        p.DownloadBW = p.DownloadRecoveryBW = down;
        p.UploadBW = up;
        p.LastSetDownloadBW_RAW = p.DownloadBW_Initial_RAW;
        p.LastSetDownloadBW = down;
        p.LastSetUploadBW = up;
        bw::log_line("RestoreInitialNetworkLimitsFromRaw: SUCCESS: down=", down, " mbps, up=", up,
                     " mbps, hr=0x", hex_text(hr), ", gateway=", p.GatewayID);
        return hr;
    } catch (const _com_error& e) {
        bw::log_line_at(LOG_ERROR, "RestoreInitialNetworkLimitsFromRaw: _EXCEPTION_ : raw down=",
                        p.DownloadBW_Initial_RAW, ", hr=0x", hex_text(e.Error()),
                        ", gateway=", p.GatewayID);
        return e.Error();
    } catch (...) {
        return restore_faulted("RestoreInitialNetworkLimitsFromRaw: EXCEPTION - ");
    }
}

HRESULT RestoreInitialNetworkLimitsFromDefault(IspCtx& ctx) {
    auto& p = ctx.p;
    if (!g_pINetworkManager || !g_pIConfigurationManager) {
        bw::log_quiet(LOG_ERROR, u"RestoreInitialNetworkLimitsFromDefault(): pINetworkManager == "
                                 u"NULL and pIConfigurationManager == NULL");
        return E_FAIL;
    }
    try {
        IConfigurationManager* cfg = g_pIConfigurationManager.operator->();
        check_service_call(cfg->PrepareLimitChange(1), cfg, IID_IConfigurationManager);
        const double down = static_cast<double>(gDefaultDLBW) / 1000000.0;
        if (std::fabs(p.DownloadBW - down) < 0.00001) {
            bw::log_always(
                LOG_DEBUG,
                u"[%S][G %li, ap %0.2f/%0.2f, v %i]RestoreInitialNetworkLimitsFromDefault:"
                u"[ALREADY SET] def_DOWN=%llu",
                GetLogTimestampStringA(false).c_str(), p.GatewayID, p.DownloadBW,
                p.DownloadRecoveryBW, p.dlbwIsValid, gDefaultDLBW);
            return E_FAIL;
        }
        const double up = static_cast<double>(gDefaultULBW) / 1000000.0;
        p.DownloadBW = p.DownloadRecoveryBW = down;
        p.UploadBW = up;
        printf("[G %li, ap %0.2f/%0.2f] RestoreInitialNetworkLimitsFromDefault() - API: %llu (%llu "
               "mbps) up / %llu down (%llu mbps)\n",
               static_cast<long>(p.GatewayID), down, down,
               static_cast<unsigned long long>(gDefaultULBW),
               static_cast<unsigned long long>(gDefaultULBW / 1000000),
               static_cast<unsigned long long>(gDefaultDLBW),
               static_cast<unsigned long long>(gDefaultDLBW / 1000000));
        ScopedBstr mac(ctx.GatewayMAC.c_str());
        INetworkManager* net = g_pINetworkManager.operator->();
        HRESULT hr = net->SetNetworkLimits(mac.get(), static_cast<LONGLONG>(gDefaultULBW),
                                           static_cast<LONGLONG>(gDefaultDLBW));
        check_service_call(hr, net, IID_INetworkManager);
        p.LastSetDownloadBW_RAW = gDefaultDLBW;
        p.LastSetDownloadBW = down;
        p.LastSetUploadBW = up;
        bw::log_line("RestoreInitialNetworkLimitsFromDefault(): SUCCESS: down=", down,
                     " mbps, up=", up, " mbps, hr=0x", hex_text(hr), ", gateway=", p.GatewayID);
        return hr;
    } catch (const _com_error& e) {
        bw::log_line_at(LOG_ERROR, "RestoreInitialNetworkLimitsFromDefault(): _EXCEPTION_ : down=",
                        gDefaultDLBW, ", hr=0x", hex_text(e.Error()), ", gateway=", p.GatewayID);
        return e.Error();
    } catch (...) {
        return restore_faulted("RestoreInitialNetworkLimitsFromDefault: EXCEPTION - ");
    }
}

HRESULT SetDLBWForNewGamingMode(IspCtx& ctx, double m) {
    auto& p = ctx.p;
    if (m == p.DownloadBW ||
        (gAutoBandwidth && static_cast<double>(ctx.HardFloorMemo.DerivedFloor()) >= m))
        return 0;
    HRESULT hr = SetNetworkLimits(ctx, static_cast<LONGLONG>(p.UploadBW * 1000000),
                                  static_cast<LONGLONG>(m * 1000000));
    if (hr < 0) {
        bw::log_line_at(LOG_ERROR, "[NEW-GAMING-MODE] SetNetworkLimits() FAILED, hr=", hr);
        return hr;
    }
    p.dlbwIsValid = 1;
    const double v = m > gHARD_FLOOR_MBPS / 0.8 ? m : gHARD_FLOOR_MBPS / 0.8;
    p.DownloadBW = p.DownloadRecoveryBW = v;
    const double f = v * gDownloadFloorFactor;
    p.floor = f > gHARD_FLOOR_MBPS ? f : gHARD_FLOOR_MBPS;
    ctx.BWSettingMemo.rate = v;
    ctx.BWSettingMemo.SaveToRegistry(ctx.GatewayMAC);
    if (gAutoBandwidth) {
        const DWORD h = static_cast<DWORD>(p.floor);
        if (ctx.HardFloorMemo.HardFloor() < h) {
            ctx.HardFloorMemo.SetHardFloor(h);
            ctx.HardFloorMemo.SaveToRegistry(ctx.GatewayMAC);
        }
    }
    ctx.BWHistoryMemo.Add(p.DownloadBW);
    ctx.BWHistoryMemo.SaveToRegistry(ctx.GatewayMAC);
    CNetworkHistorySingleton::GetInstance().UpdateForABWSetOrRTT(&ctx, false);
    if (gAutoBandwidth)
        p.LatchBWExpiryTick = GetTickCount64() + gScheduledBWResetTicks;
    ++p.NumberOfAutoBWSets;
    std::u16string adapter;
    GetAdapterDescriptionForIfIndex(static_cast<DWORD>(p.TargetIfIndex), adapter);
    CongestionDownAdjustmentEvent(
        static_cast<DWORD>(p.TargetIfIndex), &ctx, ctx.GatewayName.c_str(), ctx.GatewayMAC.c_str(),
        adapter.c_str(), static_cast<LONGLONG>(p.UploadBW * 1000000),
        static_cast<LONGLONG>(p.DownloadBW * 1000000), p.mbps_PDH_max, p.mbps_alltime);
    CNetworkHistorySingleton::GetInstance().UpdateHostForInitialICMP(&ctx);
    return hr;
}

void ForceTestModeMbps(IspCtx& ctx) {
    auto& p = ctx.p;
    const double r = p.mbps_PDH;
    p.TallyerProcessDomainMbps = p.mbps = r;
    if (r > p.TallyerMbpsMax)
        p.TallyerMbpsMax = r;
    if (ctx.WinICMP.GetCongestionEvents() == 0 && r > p.TallyerMbpsMaxIdleProbe)
        p.TallyerMbpsMaxIdleProbe = r;
    const double old_average = p.mbps_MMA;
    p.mbps_MMA_last = old_average;
    p.mbps_MMA = (2 * old_average + r) / 3;
    bw::log_echoed(LOG_DEBUG,
                   u"[%S][ap %0.2f, G %li, v %i] TEST-MODE: FORCE Tallyer mbps = %0.2lf "
                   u"[mbps_last=%0.2lf] [mbps_MMA=%0.2lf] [mbps_MMA_last=%0.2lf]\n\n",
                   GetLogTimestampStringA(false).c_str(), p.DownloadBW, p.GatewayID, p.dlbwIsValid,
                   r, p.mbps_last, p.mbps_MMA, old_average);
}

HRESULT RestoreBWToRecoveryValue_CBC(IspCtx& ctx) {
    auto& p = ctx.p;
    double target = p.DownloadRecoveryBW;
    if (p.CBC_CeilingBW > 0) {
        if (p.DownloadRecoveryBW > p.CBC_CeilingBW) {
            bw::log_line("[G ", p.GatewayID, ", v ", p.dlbwIsValid,
                         "] RestoreBWToRecoveryValue_CBC() - override DownloadRecoveryBW ",
                         p.DownloadRecoveryBW, " with (lower) CBC_CeilingBW ", p.CBC_CeilingBW);
            target = p.CBC_CeilingBW;
        } else {
            bw::log_line("[G ", p.GatewayID, ", v ", p.dlbwIsValid,
                         "] RestoreBWToRecoveryValue_CBC() - USE DownloadRecoveryBW ",
                         p.DownloadRecoveryBW, " <= CBC_CeilingBW ", p.CBC_CeilingBW);
        }
    }
    if (target <= p.DownloadBW)
        return E_ABORT;
    p.DownloadBW = target;
    printf("[%s][G %li, %0.2f mbps, v %i] RestoreBWToRecoveryValue_CBC() - Set DLBW to %lf "
           "[CBC_CeilingBW %lf, DownloadRecoveryBW %lf]\n",
           GetLogTimestampStringA(false).c_str(), static_cast<long>(p.GatewayID), p.mbps,
           p.dlbwIsValid, target, p.CBC_CeilingBW, p.DownloadRecoveryBW);
    const auto up = static_cast<LONGLONG>(p.UploadBW * 1000000);
    const auto down = static_cast<LONGLONG>(p.DownloadBW * 1000000);
    CBCRestoreUpEvent(ctx.GatewayName.c_str(), ctx.GatewayMAC.c_str(), up, down);
    HRESULT hr = SetNetworkLimits(ctx, up, down);
    if (hr < 0)
        bw::log_line_at(LOG_ERROR,
                        "RestoreBWToRecoveryValue_CBC() - SetNetworkLimits() FAILED, hr=", hr);
    return hr;
}

void SetDLBWToInflectionPoint(IspCtx& ctx) {
    auto& p = ctx.p;
    const LONG ip = p.InflectionPointMbps;
    if (p.rxCBWMM || ip <= 14 || p.SpeedtestMbps <= 13.0 || p.SpeedtestMbps <= ip)
        return;
    const double pct = ip / p.SpeedtestMbps;
    const std::string t = GetLogTimestampStringA(false);
    if (pct < 0.6) {
        printf("[%s][G %li] ABORT SETTING BW TO INFLECTION POINT %i mbps [pct %0.2f < %0.2f]\n",
               t.c_str(), static_cast<long>(p.GatewayID), static_cast<int>(ip), pct, 0.6);
        bw::log_line_at(LOG_ERROR, "[G ", p.GatewayID, "] ABORT SETTING BW TO INFLECTION POINT ",
                        ip, ", mbps, pct ", pct, " < ", 0.6);
        return;
    }
    if (p.DownloadRecoveryBW == ip)
        return;
    p.DownloadBW = p.DownloadRecoveryBW = ip;
    const double f = ip * gDownloadFloorFactor;
    p.floor = f > gHARD_FLOOR_MBPS ? f : gHARD_FLOOR_MBPS;
    p.UpperLimitBW = gAllowUpperLimitGrowth ? static_cast<double>(gDefaultDLBW) / 1000000.0 : ip;
    HRESULT hr = SetNetworkLimits(ctx, static_cast<LONGLONG>(p.UploadBW * 1000000),
                                  static_cast<LONGLONG>(static_cast<double>(ip) * 1000000));
    if (hr < 0) {
        printf("[%s][G %li] FAILED TO FORCE TALLYER DLBW TO INFLECTION POINT 0x%08lx [pct "
               "%0.2f]\n",
               t.c_str(), static_cast<long>(p.GatewayID), hex(hr), pct);
        bw::log_line("[G ", p.GatewayID,
                     "] FAILED TO FORCE TALLYER DLBW TO INFLECTION POINT, hr=", hr, ", ", ip,
                     " mbps, pct ", pct);
        return;
    }
    printf("[%s][G %li] Successfully SET TALLYER DLBW TO INFLECTION POINT %i [pct %0.2f]\n",
           t.c_str(), static_cast<long>(p.GatewayID), static_cast<int>(ip), pct);
    bw::log_line("[G ", p.GatewayID, "] Successfully SET TALLYER DLBW TO INFLECTION POINT - ", ip,
                 ", pct ", pct);
}

void RestoreInitialNetworkLimitsAllISP(bool keepLatched) {
    for (DWORD i = 0; i < IspCtxsCount; ++i) {
        IspCtx& c = pIspCtxs[i];
        auto& p = c.p;
        p.LatchBWExpiryTick = 0;
        if (p.GatewayID < 0)
            continue;
        if (p.bw_down_MISMATCH) {
            printf("RestoreInitialNetworkLimitsAllISP(isp=%i, G=%li) - [bw_down_MISMATCH=true] "
                   "SKIP THIS ISP [dlbw=%0.2lf, raw=%llu]\n",
                   static_cast<int>(i), static_cast<long>(p.GatewayID), p.DownloadBW,
                   static_cast<unsigned long long>(p.DownloadBW_Initial_RAW));
            bw::log_line_at(
                LOG_ERROR, "RestoreInitialNetworkLimitsAllISP(isp=", i, ", G=", p.GatewayID,
                ") - [NEW-GAMING-MODE][bw_down_MISMATCH=true] SKIP THIS ISP [dlbw=", p.DownloadBW,
                ", raw=", p.DownloadBW_Initial_RAW, "]");
            continue;
        }
        if (keepLatched && c.BWSettingMemo.marker == u"L")
            continue;
        const bool from_raw =
            p.DownloadBW_Initial_RAW != 0 && p.DownloadBW_Initial_RAW != gDefaultDLBW;
        bw::log_always(LOG_DEBUG,
                       from_raw ? u"[%S][G %li, ap %0.2f/%0.2f, v %i] "
                                  u"RestoreInitialNetworkLimitsAllISP --> "
                                  u"RestoreInitialNetworkLimitsFromRaw()"
                                : u"[%S][G %li, ap %0.2f/%0.2f, v %i] "
                                  u"RestoreInitialNetworkLimitsAllISP --> "
                                  u"RestoreInitialNetworkLimitsFromDefault()",
                       GetLogTimestampStringA(false).c_str(), p.GatewayID, p.DownloadBW,
                       p.DownloadRecoveryBW, p.dlbwIsValid);
        if (from_raw) {
            RestoreInitialNetworkLimitsFromRaw(c);
            c.BWSettingMemo.initial = p.DownloadBW_Initial_RAW;
        } else {
            RestoreInitialNetworkLimitsFromDefault(c);
            c.BWSettingMemo.initial = gDefaultDLBW;
        }
        c.BWSettingMemo.DeleteFromRegistry(c.GatewayMAC);
        c.BWSettingMemo.rate = 0;
        c.BWSettingMemo.marker.clear();
    }
}

void BumpProbeCount(IspCtx& ctx, const char* tag) {
    auto& p = ctx.p;
    ++p.ProbeCount;
    printf("[%s][G %li, ap %0.2f/%0.2f, v %i][c %i/%i/%i][X=%i/ABW=%i][%s] BumpProbeCount %llu "
           "[P1VisibleLatch=%i][O=%i]\n",
           GetLogTimestampStringA(false).c_str(), static_cast<long>(p.GatewayID), p.DownloadBW,
           p.DownloadRecoveryBW, p.dlbwIsValid, p.IfConnected, p.IcmpTargetSet, p.NlmConnected,
           gNewGamingMode ? 1 : 0, gAutoBandwidth ? 1 : 0, tag,
           static_cast<unsigned long long>(p.ProbeCount), p.P1VisibleLatch, 0);
    p.ProbesSentThisHour = p.ProbeCount - p.ProbeCountHourCheckpoint;
    p.ProbesSentThisHourChunk = p.ProbeCount - p.ProbeCountHourChunkCheckpoint;
    if (gHoursInChunk != 0)
        bw::log_line("[ap ", p.DownloadBW, ", G ", p.GatewayID, ", p's ", p.ProbeCount, ", v ",
                     p.dlbwIsValid, "][", tag, "] Sent Probe [this hour-chunk ",
                     p.ProbesSentThisHourChunk, "] [limit ", gProbesPerChunkHourLimit,
                     "][P1VisibleLatch=", p.P1VisibleLatch, "] O=", 0);
    else
        bw::log_line("[ap ", p.DownloadBW, ", G ", p.GatewayID, ", p's ", p.ProbeCount, ", v ",
                     p.dlbwIsValid, "][", tag, "] Sent Probe [this hour ", p.ProbesSentThisHour,
                     "][P1VisibleLatch=", p.P1VisibleLatch, "] O=", 0);
}
