#include "bandwarden/icmp_targets.h"

#include "bandwarden/logger.h"
#include "bandwarden/monitor.h"
#include "bandwarden/utils.h"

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

} // namespace

HRESULT SetICMPTargetForInternet(IspCtx* c) {
    auto& p = c->p;
    for (DWORD attempt = 0; attempt < 3; ++attempt) {
        const DWORD idx = (gInternetHostRotation + attempt) % 3;
        const std::string& host = g_ProbeHosts[idx];
        const int vpn = g_VPNFound ? 1 : 0;
        if (c->WinICMP.SetTargetInterface(p.TargetIfIndex, p.IfType, host.c_str())) {
            p.IcmpTargetSet = 1;
            bw::log_line("[G ", p.GatewayID, "][idx=", idx,
                         "] SetICMPTargetForInternet: WinICMP.SetTargetInterface(", p.TargetIfIndex,
                         ", ", p.IfType, ", ", host, ") succeeded, g_VPNFound=", vpn);
            printf("[G %li][c %i/%i/%i][idx=%i] SetICMPTargetForInternet: "
                   "WinICMP.SetTargetInterface(%i, %lu, %s) SUCCEEDED [g_VPNFound=%i]\n",
                   static_cast<long>(p.GatewayID), p.IfConnected, p.IcmpTargetSet, p.NlmConnected,
                   static_cast<int>(idx), p.TargetIfIndex, static_cast<unsigned long>(p.IfType),
                   host.c_str(), vpn);
            ++gInternetHostRotation;
            return S_OK;
        }
        p.IcmpTargetSet = 0;
        bw::log_line("<ERROR>:", "[G ", p.GatewayID, "][idx=", idx,
                     "] SetICMPTargetForInternet: WinICMP.SetTargetInterface(", p.TargetIfIndex,
                     ", ", p.IfType, ", ", host, ") failed! g_VPNFound=", vpn);
        printf("[G %li][c %i/%i/%i][idx=%i] SetICMPTargetForInternet: "
               "WinICMP.SetTargetInterface(%i, %lu, %s) FAILED [g_VPNFound=%i]\n",
               static_cast<long>(p.GatewayID), p.IfConnected, p.IcmpTargetSet, p.NlmConnected,
               static_cast<int>(idx), p.TargetIfIndex, static_cast<unsigned long>(p.IfType),
               host.c_str(), vpn);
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
