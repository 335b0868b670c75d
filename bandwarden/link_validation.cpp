#include "bandwarden/link_validation.h"

#include "bandwarden/gateways.h"
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/safe_array.h"
#include "bandwarden/settings.h"

#include <string>

using bw::LOG_DEBUG;
using bw::LOG_ERROR;

namespace {

unsigned long hex(HRESULT hr) {
    return static_cast<unsigned long>(static_cast<DWORD>(hr));
}

// Steps of one list element for the first link bound to its gateway id.
HRESULT check_link(IspCtx& c, LONG i, DWORD j, LONG id, LONGLONG download,
                   const std::u16string& mac) {
    HRESULT hr = S_OK;
    auto& p = c.p;
    LONGLONG x = download;
    if (x == -1 || static_cast<ULONGLONG>(x) >= gDefaultDLBW) {
        x = static_cast<LONGLONG>(gDefaultDLBW);
        p.dlbwIsValid = 0;
    } else {
        p.dlbwIsValid = 1;
    }
    if (static_cast<ULONGLONG>(x) != p.LastSetDownloadBW_RAW) {
        bw::log_always(LOG_DEBUG,
                       u"ValidateDLBWForISPsInternal: [gAbort=%i][i=%li][isp=%u][G=%li] DLBW %lli "
                       u"(%lli mbps) != %llu (%llu mbps) last-SET ---------- * MISMATCH * "
                       u"-----------",
                       static_cast<int>(gAbort), static_cast<long>(i), j, static_cast<long>(id), x,
                       x / 1000000, p.LastSetDownloadBW_RAW, p.LastSetDownloadBW_RAW / 1000000ull);
        p.bw_down_MISMATCH = 1;
        hr = E_FAIL;
    }
    if (mac == c.GatewayMAC) {
        c.PendingOldGatewayMAC.clear();
        c.PendingNewGatewayMAC.clear();
    } else {
        if (c.PendingOldGatewayMAC != c.GatewayMAC || c.PendingNewGatewayMAC != mac) {
            c.PendingOldGatewayMAC = c.GatewayMAC;
            c.PendingNewGatewayMAC = mac;
            bw::log_line_at(
                LOG_ERROR, "ValidateDLBWForISPsInternal: [gAbort=", static_cast<int>(gAbort),
                "][i=", i, "], [isp=", j, "] [G ", id, "] gatewayMAC ", mac, " != ", c.GatewayMAC);
        }
        bw::log_always(LOG_DEBUG,
                       u"ValidateDLBWForISPsInternal: [gAbort=%i][i=%li][isp=%u][G=%li] UPDATING "
                       u"GATEWAYMAC %s (old) with %s (new) ... xxxxx GATEWAY CHANGED xxxxx",
                       static_cast<int>(gAbort), static_cast<long>(i), j, static_cast<long>(id),
                       c.GatewayMAC.c_str(), mac.c_str());
        c.GatewayMAC = mac;
    }
    return hr;
}

void full_checks(const std::string& fingerprint, DWORD valid_ids, DWORD valid_limits, HRESULT& hr) {
    const int abort_flag = static_cast<int>(gAbort);
    if (CompareGatewayFingerprint(fingerprint) != 0) {
        bw::log_always(LOG_ERROR,
                       u"\n ValidateDLBWForISPsInternal:[gAbort=%i] Gateway Fingerprint "
                       u"*MISMATCH*: now [%S] != prev disco [%S] "
                       u"--->BAD_BAD_BAD_BAD_BAD_BAD_BAD_BAD_BAD_BAD",
                       abort_flag, fingerprint.c_str(), gTallyerGatewaysFingerprint.c_str());
        hr = E_FAIL;
    } else {
        bw::log_always(LOG_DEBUG,
                       u"\n ValidateDLBWForISPsInternal:[gAbort=%i] Gateway Fingerprint =MATCH=: "
                       u"now [%S] == prev disco [%S] "
                       u"--->GOOD_GOOD_GOOD_GOOD_GOOD_GOOD_GOOD_GOOD",
                       abort_flag, fingerprint.c_str(), gTallyerGatewaysFingerprint.c_str());
    }
    if (valid_ids != gNumValidGatewayIDs) {
        bw::log_always(LOG_ERROR,
                       u"ValidateDLBWForISPsInternal:[gAbort=%i] Valid Gateway counts changed "
                       u"[NumValidGatewayIDs = %lu] != [gNumValidGatewayIDs = %lu]",
                       abort_flag, valid_ids, gNumValidGatewayIDs);
        hr = E_FAIL;
    }
    if (valid_limits == 0 && !gEnableSpeedtestLESSOperation) {
        hr = E_FAIL;
        bw::log_always(LOG_DEBUG,
                       u"ValidateDLBWForISPsInternal:[gAbort=%i] Error! No VALID Gateways with "
                       u"VALID DLBW",
                       abort_flag);
    }
}

} // namespace

HRESULT ValidateDLBWForISPsInternal(INetworkManagerPtr network, IspCtx* links, DWORD count,
                                    bool full_check) {
    if (!network)
        return E_FAIL;
    try {
        safe_array::owned<9> arrays;
        SAFEARRAY** a = arrays.a;
        INetworkManager* net = network.operator->();
        HRESULT hr =
            net->GetNetworkInfoList(&a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8]);
        check_service_call(hr, net, IID_INetworkManager);
        arrays.check_types(safe_array::kNetworkInfoTypes);
        std::string fingerprint = "Gateways:";
        DWORD valid_ids = 0, valid_limits = 0;
        const LONG ids = safe_array::count_of(a[2]);
        const LONG downs = safe_array::count_of(a[7]);
        for (LONG i = 0; i < ids && i < downs && hr >= 0; ++i) {
            const LONG id = safe_array::element<LONG>(a[2], i);
            const LONGLONG download = safe_array::element<LONGLONG>(a[7], i);
            fingerprint += " " + std::to_string(id);
            if (id >= 0) {
                ++valid_ids;
                if (download > 0)
                    ++valid_limits;
            }
            for (DWORD j = 0; j < count; ++j) {
                IspCtx& c = links[j];
                if (c.p.GatewayID < 0 || c.p.LastSetDownloadBW_RAW == 0 || c.p.GatewayID != id)
                    continue;
                const HRESULT link_hr =
                    check_link(c, i, j, id, download, safe_array::text_element(a[0], i));
                if (link_hr < 0)
                    hr = link_hr;
                break;
            }
        }
        if (full_check)
            full_checks(fingerprint, valid_ids, valid_limits, hr);
        return hr;
    } catch (const _com_error& e) {
        bw::log_quiet(LOG_ERROR, u"ValidateDLBWForISPsInternal: EXCEPTION 0x%lx", hex(e.Error()));
        return e.Error();
    } catch (...) {
        bw::log_quiet(LOG_ERROR, u"ValidateDLBWForISPsInternal: EXCEPTION ...");
        return E_FAIL;
    }
}

HRESULT ValidateDLBWForISPs() {
    try {
        if (!g_pINetworkManager)
            return E_FAIL;
        HRESULT hr = E_FAIL;
        for (int z = 0; z < 10; ++z) {
            if (z > 0) {
                bw::log_always(LOG_DEBUG,
                               u"\n ValidateDLBWForISPs:[z=%i] previous "
                               u"ValidateDLBWForISPsInternal FAILED [hr=0x%08lx] trying again...\n",
                               z, hex(hr));
                Sleep(200);
            }
            hr = ValidateDLBWForISPsInternal(g_pINetworkManager, pIspCtxs, IspCtxsCount, true);
            if (hr >= 0)
                return hr;
        }
        return hr;
    } catch (const _com_error& e) {
        bw::log_quiet(LOG_ERROR, u"ValidateDLBWForISPs: EXCEPTION 0x%lx", hex(e.Error()));
        return e.Error();
    } catch (...) {
        bw::log_quiet(LOG_ERROR, u"ValidateDLBWForISPs: EXCEPTION ...");
        return E_FAIL;
    }
}

HRESULT SetGatewayLimitsRaw(const std::u16string& mac, LONGLONG up, LONGLONG down) {
    try {
        if (!g_pINetworkManager)
            return E_FAIL;
        ScopedBstr m(mac.c_str());
        INetworkManager* net = g_pINetworkManager.operator->();
        HRESULT hr = net->SetNetworkLimits(m.get(), up, down);
        check_service_call(hr, net, IID_INetworkManager);
        return hr;
    } catch (...) {
        return E_FAIL;
    }
}
