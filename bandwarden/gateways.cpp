#include "bandwarden/gateways.h"
#include "bandwarden/target_interfaces.h"

#include "bandwarden/globals.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/link_validation.h"
#include "bandwarden/logger.h"
#include "bandwarden/registry.h"
#include "bandwarden/safe_array.h"
#include "bandwarden/service_client.h"
#include "bandwarden/settings.h"
#include "bandwarden/tallyer_client.h"
#include "bandwarden/utils.h"

#include <winplat_seh.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

std::vector<LONG> gVectGatewayIDs;
std::vector<std::u16string> gVectGatewayMACs;
std::vector<std::u16string> gVectGatewayNames;
std::vector<ULONGLONG> gVectGatewayDLBW;
std::vector<ULONGLONG> gVectGatewayULBW;
std::string gTallyerGatewaysFingerprint;
DWORD gNumValidGatewayIDs = 0;

using bw::LOG_DEBUG;
using bw::LOG_ERROR;
using bw::LOG_WARN;

namespace {

constexpr ULONGLONG kBuiltInDefaultBps = 1500000000ull;

unsigned long hex(HRESULT hr) {
    return static_cast<unsigned long>(static_cast<DWORD>(hr));
}

std::string trim_minus_ones(std::string s) {
    while (s.size() >= 3 && s.compare(s.size() - 3, 3, " -1") == 0)
        s.resize(s.size() - 3);
    return s;
}

void validate_gateways() {
    gNumValidGatewayIDs = 0;
    if (gVectGatewayIDs.empty())
        _com_issue_error(E_UNEXPECTED);
    for (size_t i = 0; i < gVectGatewayIDs.size(); ++i) {
        if (gVectGatewayIDs[i] < 0) {
            bw::log_line_at(LOG_ERROR, "ValidateGateways: BAD GATEWAY [i=", i,
                            "] ID=", gVectGatewayIDs[i]);
        } else {
            bw::log_line("ValidateGateways: GOOD GATEWAY [i=", i, "] ID=", gVectGatewayIDs[i]);
            ++gNumValidGatewayIDs;
        }
    }
    if (gNumValidGatewayIDs == 0) {
        bw::log_quiet(LOG_ERROR,
                      u"ValidateGateways: No valid gateway detected! (throw E_UNEXPECTED)");
        _com_issue_error(E_UNEXPECTED);
    }
}

// Fills the context of one gateway (step 5 of discovery); true when a cache value was taken
// that a restart of the set-up restores.
bool fill_context(IspCtx& c, size_t i) {
    auto& p = c.p;
    const LONG id = gVectGatewayIDs[i];
    const ULONGLONG dl = gVectGatewayDLBW[i];
    const ULONGLONG ul = gVectGatewayULBW[i];
    bw::log_line("DiscoverGateways: - RESULT [i = ", i, "] Gateway ID = ", id,
                 ", MAC = ", gVectGatewayMACs[i], ", dlbw=", dl);
    p.GatewayID = id;
    c.GatewayMAC = gVectGatewayMACs[i];
    c.GatewayName = gVectGatewayNames[i];
    p.DownloadBW_Initial_RAW = dl;
    printf("\nDiscoverGateways: - RESULT[i=%u] Gateway ID=%i, MAC=%s, SET "
           "DownloadBW_Initial_RAW=%llu\n",
           static_cast<unsigned>(i), static_cast<int>(id),
           bw::narrow_low_bytes(c.GatewayMAC).c_str(), static_cast<unsigned long long>(dl));
    p.DownloadBW_Initial = static_cast<double>(dl) / 1000000.0;
    c.BWHistoryMemo.LoadFromRegistry(c.GatewayMAC);
    c.BWSettingMemo.LoadFromRegistry(c.GatewayMAC);
    c.HardFloorMemo.LoadFromRegistry(c.GatewayMAC);
    const double mbps = static_cast<double>(dl) / 1000000.0;
    bool cache_taken = false;
    if (!p.BWSCacheApplied) {
        CBWSettingMemo& m = c.BWSettingMemo;
        const double diff = std::fabs(m.rate - mbps);
        if (m.initial == 0) {
            m.rate = 0.0;
            m.marker.clear();
            m.initial = p.DownloadBW_Initial_RAW;
        } else if (diff < 0.00001) {
            bw::log_always(LOG_DEBUG,
                           u"[%S][G %li]DiscoverGateways:GOT BWS Cache: MATCHED DLBW=%f[abs delta "
                           u"%f], CHANGE: raw %llu to %llu [GLITCH_IN_MATRIX]",
                           GetLogTimestampStringA(false).c_str(), id, mbps, diff,
                           p.DownloadBW_Initial_RAW, m.initial);
            p.DownloadBW_Initial_RAW = m.initial;
            p.DownloadBW_Initial = static_cast<double>(m.initial) / 1000000.0;
            p.BWSCacheApplied = 1;
            p.LastSetDownloadBW = mbps;
            p.LastSetUploadBW = static_cast<double>(ul) / 1000000.0;
            // A latched value outlives the restart it would ask for (the restore keeps it and
            // its memo), so it would be taken again at every set-up: it asks for none.
            cache_taken = m.marker != u"L";
            if (gAutoBandwidth && m.marker != u"L") {
                const ULONGLONG now = GetTickCount64();
                p.LatchBWExpiryTick = now + 30000;
                bw::log_always(LOG_DEBUG,
                               u"[%S][G %li]DiscoverGateways:GOT BWS Cache [GLITCH_IN_MATRIX / %s "
                               u"code] - reset DLBW in %llu minutes! 0x%llx (now 0x%llx)",
                               GetLogTimestampStringA(false).c_str(), id, m.marker.c_str(), 0ull,
                               p.LatchBWExpiryTick, now);
            }
        } else {
            bw::log_always(LOG_DEBUG,
                           u"[%S][G %li]DiscoverGateways:GOT BWS Cache: MISMATCHED DLBW[USER "
                           u"CHANGE?]: tallyer %f != cache %f [abs delta %f] [CLEAR BWSettingMemo "
                           u"REG]",
                           GetLogTimestampStringA(false).c_str(), id, mbps, m.rate, diff);
            DeleteRegistryParameter(HKEY_LOCAL_MACHINE, kBandkeepKey,
                                    (c.GatewayMAC + m.suffix).c_str());
            m.rate = 0.0;
            m.marker.clear();
            m.initial = p.DownloadBW_Initial_RAW;
        }
    }
    p.DownloadBW = p.DownloadRecoveryBW = mbps;
    p.UploadBW_Initial_RAW = ul;
    p.UploadBW = p.UploadBW_Initial = static_cast<double>(ul) / 1000000.0;
    const double f = mbps * gDownloadFloorFactor > gHARD_FLOOR_MBPS ? mbps * gDownloadFloorFactor
                                                                    : gHARD_FLOOR_MBPS;
    p.floor = f > mbps ? mbps : f;
    p.UpperLimitBW = gAllowUpperLimitGrowth ? gDefaultDLBW_Mbps : mbps;
    p.LastSetDownloadBW_RAW = dl;
    return cache_taken;
}

} // namespace

int CompareGatewayFingerprint(std::string fingerprint) {
    return trim_minus_ones(std::move(fingerprint))
        .compare(trim_minus_ones(gTallyerGatewaysFingerprint));
}

HRESULT GetGatewayIDs(INetworkManagerPtr network) {
    const std::string t = GetLogTimestampStringA(false);
    printf("[%s]GetGatewayIDs: DLBW-15K-MIGRATION hack_enabled = true\n", t.c_str());
    bw::log_quiet(LOG_WARN, u"[%S]GetGatewayIDs: DLBW-15K-MIGRATION hack_enabled = true\n",
                  t.c_str());
    gVectGatewayIDs.clear();
    gVectGatewayMACs.clear();
    gVectGatewayNames.clear();
    gVectGatewayDLBW.clear();
    gVectGatewayULBW.clear();
    if (!network)
        return E_FAIL;
    try {
        safe_array::owned<9> arrays;
        INetworkManager* net = network.operator->();
        SAFEARRAY** a = arrays.a;
        HRESULT hr =
            net->GetNetworkInfoList(&a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8]);
        check_service_call(hr, net, IID_INetworkManager);
        arrays.check_types(safe_array::kNetworkInfoTypes);
        std::string fingerprint = "Gateways:";
        const LONG ids = safe_array::count_of(a[2]);
        const LONG downs = safe_array::count_of(a[7]);
        for (LONG i = 0; i < ids && i < downs; ++i) {
            const LONG id = safe_array::element<LONG>(a[2], i);
            fingerprint += " " + std::to_string(id);
            bw::log_line("GetGatewayIDs() - GetNetworkInfoList(): Gateway IDs [i=", i, "] [count ",
                         ids, "] ID=", id);
            const std::u16string name = safe_array::text_element(a[1], i);
            const std::u16string mac = safe_array::text_element(a[0], i);
            gVectGatewayIDs.push_back(id);
            gVectGatewayNames.push_back(name);
            gVectGatewayMACs.push_back(mac);
            const std::u16string ipv4 = safe_array::text_element(a[4], i);
            const LONGLONG last = safe_array::element<LONGLONG>(a[8], i);
            char when[64] = {};
            time_t tt = static_cast<time_t>(last);
            struct tm tmv;
            if (gmtime_r(&tt, &tmv))
                strftime(when, sizeof when, "%DT%T", &tmv);
            const LONGLONG down = safe_array::element<LONGLONG>(a[7], i);
            const LONGLONG up = safe_array::element<LONGLONG>(a[6], i);
            bw::log_line("GetGatewayIDs() - GetNetworkInfoList(): BW DOWN [i=", i, ", ID=", id,
                         "] [count ", downs, "] BW=", down, ", Name = '", name, "', IPV4ddress='",
                         ipv4, "', LastConnected=", last, " [", when, "], gatewayMAC=", mac);
            ULONGLONG kept;
            if (down == -1) {
                kept = gDefaultDLBW;
            } else if (g_pINetworkManager && gDefaultDLBW != kBuiltInDefaultBps &&
                       static_cast<ULONGLONG>(down) == kBuiltInDefaultBps) {
                if (SetGatewayLimitsRaw(mac, static_cast<LONGLONG>(gDefaultULBW),
                                        static_cast<LONGLONG>(gDefaultDLBW)) >= 0) {
                    kept = gDefaultDLBW;
                    bw::log_always(LOG_DEBUG,
                                   u"GetGatewayIDs - FIXUP DEFAULT DLBW: %llu --> %llu, ULBW: %llu "
                                   u"--> %llu\n",
                                   static_cast<ULONGLONG>(down), gDefaultDLBW,
                                   static_cast<ULONGLONG>(up), gDefaultULBW);
                } else {
                    kept = static_cast<ULONGLONG>(down);
                    bw::log_always(LOG_DEBUG,
                                   u"GetGatewayIDs - SetNetworkLimits FAILED: NO FIXUP DEFAULT "
                                   u"DLBW: %llu (RETAINED) --> %llu, ULBW: %llu (RETAINED) --> "
                                   u"%llu\n",
                                   static_cast<ULONGLONG>(down), gDefaultDLBW,
                                   static_cast<ULONGLONG>(up), gDefaultULBW);
                }
            } else {
                kept = static_cast<ULONGLONG>(down);
                if (g_pINetworkManager)
                    bw::log_always(LOG_DEBUG, u"GetGatewayIDs - RETAINING DLBW: %llu, ULBW: %llu\n",
                                   static_cast<ULONGLONG>(down), static_cast<ULONGLONG>(up));
                else
                    bw::log_always(LOG_DEBUG,
                                   u"GetGatewayIDs - [g_pINetworkManager is NULL] RETAINING DLBW: "
                                   u"%llu, ULBW: %llu\n",
                                   static_cast<ULONGLONG>(down), static_cast<ULONGLONG>(up));
            }
            gVectGatewayDLBW.push_back(kept);
            gVectGatewayULBW.push_back(up == -1 ? gDefaultULBW : static_cast<ULONGLONG>(up));
        }
        gTallyerGatewaysFingerprint = fingerprint;
        bw::log_always(LOG_DEBUG,
                       u"\n GetGatewayIDs() - SET FINGERPRINT: gTallyerGatewaysFingerprint = %S "
                       u"-->INITIAL_INITIAL_INITIAL_INITIAL_INITIAL_INITIAL\n",
                       fingerprint.c_str());
        return hr;
    } catch (const _com_error& e) {
        bw::log_quiet(LOG_ERROR, u"GetGatewayIDs: EXCEPTION 0x%lx", hex(e.Error()));
        return e.Error();
    } catch (const winplat::seh_exception&) {
        throw; // a machine fault is the entry guard's
    } catch (...) {
        bw::log_quiet(LOG_ERROR, u"GetGatewayIDs: EXCEPTION ...");
        return E_FAIL;
    }
}

namespace {
HRESULT discover_gateways_body(DWORD* count) {
    try {
        if (!g_pINetworkManager)
            return E_FAIL;
        HRESULT hr = GetGatewayIDs(g_pINetworkManager);
        if (hr < 0) {
            printf("DiscoverGateways: GetGatewayIDs() failed hr = 0x%08lx, releasing "
                   "g_pINetworkManager (forces COM API reset)\n",
                   hex(hr));
            bw::log_quiet(LOG_ERROR,
                          u"DiscoverGateways: GetGatewayIDs() failed hr = 0x%lx, releasing "
                          u"g_pINetworkManager",
                          hex(hr));
            g_pINetworkManager = nullptr;
            return hr;
        }
        validate_gateways();
        if (gVectGatewayIDs.size() > IspCtxsCount) {
            printf("\nDiscoverGateways: [gVectGatewayIDs.size] %u > %u [IspCtxsCount] "
                   "<=_!=_!=_!=_!=_!=_!=_!=_!=_!=_!=_!\n",
                   static_cast<unsigned>(gVectGatewayIDs.size()), IspCtxsCount);
            bw::log_quiet(LOG_ERROR,
                          u"\nDiscoverGateways: [gVectGatewayIDs.size] %u > %u [IspCtxsCount] "
                          u"<=_!=_!=_!=_!=_!=_!=_!=_!=_!=_!=_!",
                          static_cast<unsigned>(gVectGatewayIDs.size()), IspCtxsCount);
        }
        bool any_valid = false, cache_taken = false;
        for (size_t i = 0; i < gVectGatewayIDs.size() && i < IspCtxsCount; ++i) {
            cache_taken = fill_context(pIspCtxs[i], i) || cache_taken;
            any_valid = any_valid || pIspCtxs[i].p.GatewayID >= 0;
        }
        if (!any_valid)
            return static_cast<HRESULT>(0x8007026B);
        hr = CheckSetTargetInterfaceForISPs(pIspCtxs, IspCtxsCount, count);
        if (gNewGamingMode && hr >= 0 && cache_taken)
            hr = E_CHANGED_STATE;
        return hr;
    } catch (const _com_error& e) {
        bw::log_quiet(LOG_ERROR, u"DiscoverGateways: EXCEPTION 0x%lx", hex(e.Error()));
        printf("DiscoverGateways: EXCEPTION (_com_error) 0x%08lx\n", hex(e.Error()));
        return e.Error();
    } catch (const winplat::seh_exception&) {
        throw;
    } catch (...) {
        bw::log_quiet(LOG_ERROR, u"DiscoverGateways: EXCEPTION ...");
        printf("DiscoverGateways: EXCEPTION 0x%08lx\n", hex(E_FAIL));
        return E_FAIL;
    }
}
} // namespace

HRESULT DiscoverGateways(DWORD* count) {
    try {
        return discover_gateways_body(count);
    } catch (...) {
        const unsigned long code = CodeOfCaughtException();
        printf("DiscoverGateways: EXCEPTION 0x%08lx\n", code);
        bw::log_quiet(LOG_ERROR, u"DiscoverGateways: EXCEPTION 0x%08lx", code);
        return E_FAIL;
    }
}
