#include "bandwarden/icmp_targets.h"

#include "bandwarden/logger.h"
#include "bandwarden/monitor.h"
#include "bandwarden/service_client.h"
#include "bandwarden/utils.h"

#include <comdef.h>
#include <netlistmgr.h>

#include <cstdio>
#include <cstring>

DWORD gInternetHostRotation = 0;

using bw::LOG_DEBUG;
using bw::LOG_ERROR;

namespace {

bool has_v4(const VPNAddressEntry& e) {
    return e.IPv4.sin_addr.s_addr != 0;
}

bool has_v6(const VPNAddressEntry& e) {
    static const BYTE zero[16] = {};
    return memcmp(&e.IPv6.sin6_addr, zero, 16) != 0;
}

HRESULT aim_at(IspCtx* c, const VPNAddressEntry* entry, bool gateway) {
    auto& p = c->p;
    const char16_t* who = gateway ? u"SetICMPTargetForGATEWAY()" : u"SetICMPTargetForDNSServer()";
    const char16_t* what = gateway ? u"Gateway" : u"DNS";
    const int vpn = g_VPNFound ? 1 : 0;
    if (!entry) {
        p.IcmpTargetSet = 0;
        bw::log_always(LOG_ERROR,
                       u"[G %li][c %i/%i/%i] %s [g_VPNFound=%i] - WinICMP.SetTargetInterface("
                       u"IFINDEX=%i, %lu, ... EMPTY %s addrs for IFINDEX) FAILED",
                       p.GatewayID, p.IfConnected, p.IcmpTargetSet, p.NlmConnected, who, vpn,
                       p.TargetIfIndex, static_cast<unsigned long>(p.IfType), what);
        return E_FAIL;
    }
    const bool ok = c->WinICMP.SetTargetInterface(
        p.TargetIfIndex, p.IfType, has_v4(*entry) ? &entry->IPv4 : nullptr,
        has_v6(*entry) ? &entry->IPv6 : nullptr, nullptr, gateway);
    if (ok) {
        p.IcmpTargetSet = 1;
        if (gateway)
            p.IcmpTargetRenew = 1;
        bw::log_always(LOG_DEBUG,
                       u"[G %li][c %i/%i/%i] %s [g_VPNFound=%i] - WinICMP.SetTargetInterface("
                       u"IFINDEX=%i, %lu, ... %s addrs) SUCCEEDED",
                       p.GatewayID, p.IfConnected, p.IcmpTargetSet, p.NlmConnected, who, vpn,
                       p.TargetIfIndex, static_cast<unsigned long>(p.IfType), what);
        return S_OK;
    }
    p.IcmpTargetSet = 0;
    bw::log_always(LOG_ERROR,
                   u"[G %li][c %i/%i/%i] %s [g_VPNFound=%i] - WinICMP.SetTargetInterface("
                   u"IFINDEX=%i, %lu, ... %s addrs) FAILED",
                   p.GatewayID, p.IfConnected, p.IcmpTargetSet, p.NlmConnected, who, vpn,
                   p.TargetIfIndex, static_cast<unsigned long>(p.IfType), what);
    return E_FAIL;
}

// The outcome of aiming the probe at one public host.
void report_internet_target(const IspCtx& c, DWORD idx, const std::string& host, bool ok) {
    const auto& p = c.p;
    const int vpn = g_VPNFound ? 1 : 0;
    if (ok)
        bw::log_line("[G ", p.GatewayID, "][idx=", idx,
                     "] SetICMPTargetForInternet: WinICMP.SetTargetInterface(", p.TargetIfIndex,
                     ", ", p.IfType, ", ", host, ") succeeded, g_VPNFound=", vpn);
    else
        bw::log_line_at(LOG_ERROR, "[G ", p.GatewayID, "][idx=", idx,
                        "] SetICMPTargetForInternet: WinICMP.SetTargetInterface(", p.TargetIfIndex,
                        ", ", p.IfType, ", ", host, ") failed! g_VPNFound=", vpn);
    printf("[G %li][c %i/%i/%i][idx=%i] SetICMPTargetForInternet: "
           "WinICMP.SetTargetInterface(%i, %lu, %s) %s [g_VPNFound=%i]\n",
           static_cast<long>(p.GatewayID), p.IfConnected, p.IcmpTargetSet, p.NlmConnected,
           static_cast<int>(idx), p.TargetIfIndex, static_cast<unsigned long>(p.IfType),
           host.c_str(), ok ? "SUCCEEDED" : "FAILED", vpn);
}

} // namespace

HRESULT SetICMPTargetForInternet(IspCtx* c) {
    auto& p = c->p;
    for (DWORD attempt = 0; attempt < 3; ++attempt) {
        const DWORD idx = (gInternetHostRotation + attempt) % 3;
        const std::string& host = g_ProbeHosts[idx];
        if (c->WinICMP.SetTargetInterface(p.TargetIfIndex, p.IfType, host.c_str())) {
            p.IcmpTargetSet = 1;
            report_internet_target(*c, idx, host, true);
            ++gInternetHostRotation;
            return S_OK;
        }
        p.IcmpTargetSet = 0;
        report_internet_target(*c, idx, host, false);
    }
    ++gInternetHostRotation;
    return static_cast<HRESULT>(0x800717E6);
}

HRESULT SetICMPTargetForISP(IspCtx* c, bool force) {
    if (!g_VPNFound || force)
        return SetICMPTargetForInternet(c);
    const VPNAddressEntry* dns = nullptr;
    auto d = g_VPNDnsServers.find(static_cast<DWORD>(c->p.TargetIfIndex));
    if (d != g_VPNDnsServers.end())
        dns = &d->second;
    const VPNAddressEntry* gw = nullptr;
    for (const auto& [index, entry] : g_VPNGateways)
        if (entry.IsVPN) {
            gw = &entry;
            break;
        }
    HRESULT hr = SetICMPTargetForGATEWAY(c, gw);
    if (hr >= 0)
        return hr;
    hr = SetICMPTargetForDNSServer(c, dns);
    if (hr >= 0)
        return hr;
    return SetICMPTargetForInternet(c);
}

HRESULT SetICMPTargetForGATEWAY(IspCtx* c, const VPNAddressEntry* entry) {
    return aim_at(c, entry, true);
}

HRESULT SetICMPTargetForDNSServer(IspCtx* c, const VPNAddressEntry* entry) {
    return aim_at(c, entry, false);
}

namespace {

// The Network List Manager, created once and kept until the program's clean-up.
INetworkListManager* s_networkListManager = nullptr;

// Releases an interface at the end of its scope.
template <class I>
struct released {
    I* p = nullptr;
    ~released() {
        if (p)
            p->Release();
    }
};

// The network's Internet flag goes to the first link whose target adapter has the
// connection's adapter id.
void mark_links_of(INetwork* net, bool internet) {
    released<IEnumNetworkConnections> conns;
    if (net->GetNetworkConnections(&conns.p) < 0 || !conns.p)
        return;
    for (;;) {
        INetworkConnection* batch[100] = {};
        ULONG fetched = 0;
        if (conns.p->Next(100, batch, &fetched) < 0 || fetched == 0)
            return;
        for (ULONG i = 0; i < fetched; ++i) {
            released<INetworkConnection> conn{batch[i]};
            GUID adapter{};
            if (conn.p->GetAdapterId(&adapter) < 0)
                continue;
            WCHAR text[40] = {};
            StringFromGUID2(adapter, text, 40);
            const std::u16string id(text);
            for (DWORD slot = 0; slot < IspCtxsCount; ++slot) {
                IspCtx& c = pIspCtxs[slot];
                std::u16string guid;
                if (GetGUIDStrForIfIndex(static_cast<DWORD>(c.p.TargetIfIndex), guid) != 0)
                    continue;
                if (guid == id) {
                    c.p.NlmConnected = internet ? 1 : 0;
                    break;
                }
            }
        }
    }
}

} // namespace

HRESULT CheckNetworkCategoryStatusForISPs_internal(DWORD* count) {
    *count = 0;
    if (!s_networkListManager) {
        HRESULT hr =
            CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                             reinterpret_cast<void**>(&s_networkListManager));
        if (hr < 0 || !s_networkListManager) {
            s_networkListManager = nullptr;
            bw::log_line("CoCreateInstance(CLSID_NetworkListManager,...) FAILED ", hr);
            return 0;
        }
    }
    released<IEnumNetworks> nets;
    if (s_networkListManager->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, &nets.p) < 0 || !nets.p)
        return 0;
    for (;;) {
        INetwork* batch[100] = {};
        ULONG fetched = 0;
        if (nets.p->Next(100, batch, &fetched) < 0 || fetched == 0)
            break;
        for (ULONG i = 0; i < fetched; ++i) {
            released<INetwork> net{batch[i]};
            VARIANT_BOOL internet = VARIANT_FALSE;
            net.p->get_IsConnectedToInternet(&internet);
            if (internet)
                ++*count;
            mark_links_of(net.p, internet != VARIANT_FALSE);
        }
    }
    return 0;
}

HRESULT CheckNetworkCategoryStatusForISPs(DWORD, DWORD, DWORD* count) {
    try {
        return CheckNetworkCategoryStatusForISPs_internal(count);
    } catch (...) {
        // One statement writes the line to the console and to the error log.
        bw::log_always(LOG_ERROR, u"CheckNetworkCategoryStatusForISPs: EXCEPTION 0x%08lx",
                       static_cast<unsigned long>(CodeOfCaughtException()));
        return E_FAIL;
    }
}

void ReleaseNetworkListManager() {
    if (s_networkListManager) {
        s_networkListManager->Release();
        s_networkListManager = nullptr;
    }
}
