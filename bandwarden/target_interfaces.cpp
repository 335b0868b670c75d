/*
 * Asks the network service for its interfaces and picks, for each bound link, the adapter that its
 * probes and counters follow. CheckSetTargetInterfaceForISPs turns six parallel arrays into
 * service_if records and hands them to check_link, one link at a time. There record_interface
 * gathers the adapters behind the link's gateway, replace_device_set swaps in a changed device
 * set, and one interface is chosen as the target. The results stay in the link's IspCtx record, so
 * a pass compares its findings with those of the pass before. The machine's interface count is
 * kept in a global in the same way.
 */
#include "bandwarden/target_interfaces.h"

#include "bandwarden/adapters.h"
#include "bandwarden/globals.h"
#include "bandwarden/icmp_targets.h"
#include "bandwarden/logger.h"
#include "bandwarden/safe_array.h"
#include "bandwarden/service_client.h"
#include "bandwarden/settings.h"
#include "bandwarden/utils.h"

#include <algorithm>
#include <string>
#include <vector>

DWORD gNumberOfTotalInterfaces = 0;
bool gNumberOfTotalInterfaces_changed = false;

using bw::LOG_DEBUG;
using bw::LOG_ERROR;
using bw::LOG_WARN;

namespace {

// In the order of the arrays of GetNetworkInterfaceList: two texts, then four 32-bit numbers. The
// element reads further down rely on these types, so a change here has to be made there too.
constexpr VARTYPE kInterfaceTypes[6] = {VT_BSTR, VT_BSTR, VT_I4, VT_I4, VT_I4, VT_I4};

// One interface of the service's list.
struct service_if {
    std::u16string mac;
    std::u16string name;
    LONG device_id;
    // Compared with a link's GatewayID to find the interfaces that belong to it.
    LONG gateway_id;
    // Bit 0 marks the interfaces that check_link prefers as wired.
    LONG type_flags;
    // 1 counts as connected, any other value as not connected.
    LONG state;
};

// Keeps the order of first appearance, which matters because replace_device_set compares two such
// lists element by element. The search is linear, which suits these short lists.
template <class T>
void push_unique(std::vector<T>& v, const T& x) {
    if (std::find(v.begin(), v.end(), x) == v.end())
        v.push_back(x);
}

// Folds A to Z and leaves other characters alone, which is enough for the hex digits of a MAC:
// "0A-BC" becomes "0a-bc".
std::u16string lower(std::u16string s) {
    for (auto& ch : s)
        if (ch >= u'A' && ch <= u'Z')
            ch = static_cast<char16_t>(ch - u'A' + u'a');
    return s;
}

// The index of the MAC's interface, with '-' separators first, then ':'.
LONG if_index_of(const std::u16string& mac, DWORD* if_type) {
    LONG ifx = GetIfIndexFromMAC(mac, u'-', if_type);
    if (ifx == -1)
        ifx = GetIfIndexFromMAC(mac, u':', if_type);
    return ifx;
}

// An IPv4 value of 0xFFFFFFFF stands for no target. One address family with a target is enough.
bool probe_has_target(const IspCtx& c) {
    return c.WinICMP.m_TargetIPv4 != 0xFFFFFFFF || c.WinICMP.m_TargetIPv6Valid;
}

void verbose_gateway_line(const IspCtx& c, DWORD j, LONG k, LONG ids, const service_if& s,
                          const char* relation) {
    // Logs just while the link has no target index, so a settled link does not repeat these lines
    // at every pass.
    if (c.p.TargetIfIndex != -1)
        return;
    bw::log_line("CheckSetTargetInterfaceForISPs-GetNetworkInterfaceList: GATEWAY IDs [i=", k,
                 "] [count ", ids, "] ID=", s.gateway_id, relation, c.p.GatewayID,
                 ", for isp = ", j, ", tallyer mac ", s.mac, ", connected=", s.state,
                 ", type=", s.type_flags);
}

// Items 1 to 5 of an interface of the link's own gateway.
void record_interface(IspCtx& c, DWORD j, LONG k, LONG ids, const service_if& s) {
    auto& p = c.p;
    // Only the service's MAC is folded here, so g_DBSDetectedMAC has to be in lower case already.
    // An empty one means nothing to compare with.
    if (!g_DBSDetectedMAC.empty() && lower(s.mac) == g_DBSDetectedMAC) {
        bw::log_always(LOG_ERROR,
                       u"[G %li] CheckSetTargetInterfaceForISPs: Adapter MAC %s == DBS PRIMARY "
                       u"%s\n",
                       static_cast<long>(p.GatewayID), lower(s.mac).c_str(),
                       g_DBSDetectedMAC.c_str());
        p.DBSPrimarySeen = 1;
    }
    const std::string mac_a = bw::narrow_low_bytes(s.mac);
    std::u16string guid;
    std::string description;
    // Found: success with the outputs filled.
    bool found = GetGUIDStrFromMAC(mac_a, '-', guid, description) == 0 && !guid.empty();
    if (!found) {
        // Cleared so that text left by the first attempt cannot pass the emptiness test of the
        // second.
        guid.clear();
        found = GetGUIDStrFromMAC(mac_a, ':', guid, description) == 0 && !guid.empty();
    }
    if (!found) {
        bw::log_always(LOG_ERROR,
                       u"[G %li] CheckSetTargetInterfaceForISPs: GUID NOT FOUND FOR Adapter MAC "
                       u"%s\n",
                       static_cast<long>(p.GatewayID), s.mac.c_str());
    } else {
        // The two GUID lists hold the same adapters in wide and narrow text and are filled
        // together. They have no scratch copies, so replace_device_set does not shorten them.
        push_unique(c.VectAdapterGUIDsOnMyGateway, guid);
        push_unique(c.VectAdapterGUIDsOnMyGatewayA, bw::narrow_low_bytes(guid));
        bw::log_always(LOG_DEBUG,
                       u"[G %li] CheckSetTargetInterfaceForISPs: FOUND Adapter MAC %s ==> "
                       u"ADAPTER-GUID %s [Device ID = %li][vector sizes %zu / %zu] [%S]\n",
                       static_cast<long>(p.GatewayID), s.mac.c_str(), guid.c_str(),
                       static_cast<long>(s.device_id), c.VectAdapterGUIDsOnMyGateway.size(),
                       c.VectAdapterGUIDsOnMyGatewayA.size(), bw::narrow_low_bytes(guid).c_str());
    }
    verbose_gateway_line(c, j, k, ids, s, " == ");
    // The device goes into the scratch list even when no GUID was found above; the device set does
    // not depend on that lookup.
    push_unique(c.VectDeviceIDsOnMyGateway_scratch, s.device_id);
    bw::log_always(LOG_DEBUG,
                   u"CheckSetTargetInterfaceForISPs-GetNetworkInterfaceList: ADD-ALL-DEVICES: Add "
                   u"DEVICE ID [i=%li] = %li, to isp %u [G=%li][state=%i][vector size %zu]",
                   static_cast<long>(k), static_cast<long>(s.device_id), j,
                   static_cast<long>(p.GatewayID), static_cast<int>(s.state),
                   c.VectDeviceIDsOnMyGateway.size());
    DWORD type = 1;
    const LONG ifx = if_index_of(s.mac, &type);
    if (ifx != -1) {
        // The live list learns a new index at once, even if the device set stays the same. With
        // the live list at {12} and the adapter now at 15, it becomes {12, 15} while the scratch
        // list holds {15}; the 12 goes when the device set next changes.
        push_unique(c.VectIFIndexIDsOnMyGateway, ifx);
        push_unique(c.VectIFIndexIDsOnMyGateway_scratch, ifx);
    }
}

// A changed set of service devices behind the gateway: the counters follow the new set.
void replace_device_set(IspCtx& c, DWORD j) {
    // Vector comparison covers order as well as content: {3, 5} against {5, 3} counts as a change
    // and closes the counters too.
    if (c.VectDeviceIDsOnMyGateway == c.VectDeviceIDsOnMyGateway_scratch)
        return;
    const auto size = [](const auto& v) { return static_cast<unsigned long long>(v.size()); };
    const char16_t* head = u"CheckSetTargetInterfaceForISPs-GetNetworkInterfaceList: ";
    bw::log_always(LOG_WARN,
                   u"%spIspCtxs[%u].VectDeviceIDsOnMyGateway[size=%llu] != "
                   u"pIspCtxs[%u].VectDeviceIDsOnMyGateway_scratch[size=%llu]\n",
                   head, j, size(c.VectDeviceIDsOnMyGateway), j,
                   size(c.VectDeviceIDsOnMyGateway_scratch));
    bw::log_always(LOG_WARN, u"%scalling CloseAdapterPDHHandles(pIspCtxs[%u])\n", head, j);
    // Runs while the lists still describe the old set; they are replaced after it.
    CloseAdapterPDHHandles(&c);
    // The list named name takes its scratch copy.
    const auto take_scratch = [&](const char16_t* name, auto& list, const auto& scratch) {
        bw::log_always(LOG_WARN,
                       u"%sSET pIspCtxs[%u].%s[size=%llu] = pIspCtxs[%u].%s_scratch[size=%llu]\n",
                       head, j, name, size(list), j, name, size(scratch));
        list = scratch;
    };
    // The interface indices are replaced together with the device IDs, and not when the indices
    // alone differ.
    take_scratch(u"VectIFIndexIDsOnMyGateway", c.VectIFIndexIDsOnMyGateway,
                 c.VectIFIndexIDsOnMyGateway_scratch);
    take_scratch(u"VectDeviceIDsOnMyGateway", c.VectDeviceIDsOnMyGateway,
                 c.VectDeviceIDsOnMyGateway_scratch);
}

// Step 4 for one bound link; hr takes the result of every probe-target call.
void check_link(IspCtx& c, DWORD j, const std::vector<service_if>& list, LONG ids, HRESULT& hr) {
    auto& p = c.p;
    if (p.TargetIfIndex == -1)
        bw::log_line("CheckSetTargetInterfaceForISPs-GetNetworkInterfaceList: ISP loop [isp=", j,
                     ", count=", IspCtxsCount, "] processing gateway ID ", p.GatewayID);
    // Scratch lists start empty for each pass, so an interface that has gone from the service's
    // list drops out of the set.
    c.VectDeviceIDsOnMyGateway_scratch.clear();
    c.VectIFIndexIDsOnMyGateway_scratch.clear();
    // Positions in list, with -1 for none found. They are not interface indices; those are looked
    // up after the choice.
    LONG wired = -1, first_connected = -1, last_connected = -1, not_connected = -1;
    for (LONG k = 0; k < static_cast<LONG>(list.size()); ++k) {
        const service_if& s = list[k];
        if (s.gateway_id != p.GatewayID) {
            verbose_gateway_line(c, j, k, ids, s, " != ");
            continue;
        }
        record_interface(c, j, k, ids, s);
        if (s.state == 1) {
            p.IfConnected = 1;
            if (s.type_flags & 1) {
                wired = k;
            } else {
                last_connected = k;
                if (first_connected == -1)
                    first_connected = k;
            }
        } else {
            p.IfConnected = 0;
            not_connected = k;
        }
    }
    // Only the interfaces that were looked at count for the device set.
    replace_device_set(c, j);
    // No interface lies behind the gateway. The earlier target and hr stay as they are, though the
    // device set has just been replaced by an empty one.
    if (wired == -1 && last_connected == -1 && not_connected == -1)
        return;
    // A connected interface with bit 0 set wins, then the first other connected one, then one that
    // is not connected. If 0 is disconnected, 1 and 2 are connected without the bit and 3 is
    // connected with it, 3 is chosen; without 3 it would be 1.
    const LONG chosen = wired != -1             ? wired
                        : first_connected != -1 ? first_connected
                                                : not_connected;
    const service_if& s = list[chosen];
    if (p.TargetIfIndex == -1) {
        const char16_t* kind = wired != -1             ? u"wired"
                               : first_connected != -1 ? u"first-connected"
                                                       : u"__NOT CONNECTED__";
        bw::log_always(LOG_DEBUG,
                       u"CheckSetTargetInterfaceForISPs-GetNetworkInterfaceList:[found indices: "
                       u"%li/%li/%li/%li] PRIMARY: %s DEVICE ID [i=%li] = %li, to isp %u "
                       u"[G=%li][Type=0x%08x]\n",
                       static_cast<long>(wired), static_cast<long>(first_connected),
                       static_cast<long>(last_connected), static_cast<long>(not_connected), kind,
                       static_cast<long>(chosen), static_cast<long>(s.device_id), j,
                       static_cast<long>(p.GatewayID), static_cast<unsigned>(s.type_flags));
    }
    DWORD type = 1;
    const LONG ifx = if_index_of(s.mac, &type);
    const std::string when = GetLogTimestampStringA(false);
    bool changed = false;
    // With no index for the MAC, changed stays false and the old target is kept. The branch below
    // can still aim a probe that has no target.
    if (ifx == -1) {
        bw::log_always(LOG_ERROR,
                       u"[%S][G %li] CheckSetTargetInterfaceForISPs-GetNetworkInterfaceList:"
                       u"[chosen i=%li, Type=0x%08x] MAC: [%s], _FAILED_ to find IfIndex for this "
                       u"MAC!",
                       when.c_str(), static_cast<long>(p.GatewayID), static_cast<long>(chosen),
                       static_cast<unsigned>(s.type_flags), s.mac.c_str());
    } else {
        bw::log_always(LOG_DEBUG,
                       u"[%S][G %li] CheckSetTargetInterfaceForISPs-GetNetworkInterfaceList:"
                       u"[chosen i=%li, Type=0x%08x] MAC: [%s] - got IfIndex %lu",
                       when.c_str(), static_cast<long>(p.GatewayID), static_cast<long>(chosen),
                       static_cast<unsigned>(s.type_flags), s.mac.c_str(),
                       static_cast<unsigned long>(ifx));
        changed = ifx != p.TargetIfIndex;
    }
    if (changed) {
        p.TargetIfIndex = ifx;
        p.IfType = type;
        c.TargetAdapterMAC = s.mac;
        // Replaces whatever the string held, so the GUID of the previous adapter is not shown for
        // the new one.
        if (GetGUIDStrForIfIndex(static_cast<DWORD>(ifx), c.TargetAdapterGUID) != 0)
            c.TargetAdapterGUID = u"UNKNOWN";
        bw::log_always(
            LOG_DEBUG,
            u"[G %li][c %i/%i/%i] CheckSetTargetInterfaceForISPs-GetNetworkInterfaceList:"
            u"[IfIndex=%i][isp=%u] SET TargetIfIndex = %i [Target guid %s][chosen "
            u"i=%li][Type=0x%08x]\n",
            static_cast<long>(p.GatewayID), p.IfConnected, p.IcmpTargetSet, p.NlmConnected,
            static_cast<int>(ifx), j, static_cast<int>(p.TargetIfIndex),
            c.TargetAdapterGUID.c_str(), static_cast<long>(chosen),
            static_cast<unsigned>(s.type_flags));
        // A probe that already has a target was measuring over the previous adapter, so it is
        // reset before it is aimed again. The thresholds are written after the reset so that the
        // global settings hold whatever the reset leaves behind.
        if (probe_has_target(c)) {
            c.WinICMP.FactoryReset();
            c.WinICMP.m_ICThreshold = gICMP_CThreshold;
            c.WinICMP.m_IUThreshold = gICMP_UThreshold;
            c.WinICMP.m_CongestionThresholdMS = gICMP_CThreshold_MS;
        }
        hr = SetICMPTargetForISP(&c, false);
    } else {
        bw::log_always(
            LOG_DEBUG,
            u"[G %li] CheckSetTargetInterfaceForISPs-GetNetworkInterfaceList:[IfIndex=%i]"
            u"[isp=%u] TargetIfIndex already: %i\n",
            static_cast<long>(p.GatewayID), static_cast<int>(ifx), j,
            static_cast<int>(p.TargetIfIndex));
        // The adapter is the same but the probe has no target yet, so aiming is tried again at
        // each pass until it has one.
        if (p.TargetIfIndex != -1 && !probe_has_target(c))
            hr = SetICMPTargetForISP(&c, false);
    }
}

} // namespace

// Ignores its first two parameters and works on pIspCtxs and IspCtxsCount. Returns E_POINTER
// without a network service, the code of a failed list call, or E_FAIL after an exception.
// Otherwise the result is that of the last probe-target call, or of the list call if no probe was
// aimed.
HRESULT CheckSetTargetInterfaceForISPs(IspCtx*, DWORD, DWORD* connected_targets) {
    *connected_targets = 0;
    if (!g_pINetworkManager)
        return E_POINTER;
    try {
        safe_array::owned<6> arrays;
        SAFEARRAY** a = arrays.a;
        // The call goes through a local copy, so a change of the global during it does not switch
        // the pointer in use.
        INetworkManagerPtr network = g_pINetworkManager;
        INetworkManager* net = network.operator->();
        HRESULT hr = net->GetNetworkInterfaceList(&a[0], &a[1], &a[2], &a[3], &a[4], &a[5]);
        if (hr < 0)
            return hr;
        // Has to come before the arrays are read, as the reads below take the element types for
        // granted.
        arrays.check_types(kInterfaceTypes);
        const DWORD n = static_cast<DWORD>(safe_array::count_of(a[2]));
        // A stored 0 means there is no count to compare with, so a first pass that finds 4
        // interfaces sets nothing; a later pass that finds 3 sets the flag. Nothing in this
        // function clears it.
        if (gNumberOfTotalInterfaces != 0 && gNumberOfTotalInterfaces != n) {
            gNumberOfTotalInterfaces_changed = true;
            bw::log_always(LOG_DEBUG,
                           u"CheckSetTargetInterfaceForISPs:[interfaces %lu --> %lu] SET "
                           u"gNumberOfTotalInterfaces_changed = true\n",
                           static_cast<unsigned long>(gNumberOfTotalInterfaces),
                           static_cast<unsigned long>(n));
        }
        gNumberOfTotalInterfaces = n;
        const LONG ids = safe_array::count_of(a[3]);
        std::vector<service_if> list;
        for (LONG k = 0; n != 0 && k < ids; ++k) {
            service_if s{safe_array::text_element(a[0], k),  safe_array::text_element(a[1], k),
                         safe_array::element<LONG>(a[2], k), safe_array::element<LONG>(a[3], k),
                         safe_array::element<LONG>(a[4], k), safe_array::element<LONG>(a[5], k)};
            bw::log_always(LOG_DEBUG,
                           u"CheckSetTargetInterfaceForISPs:[IspCtxsCount=%u][ITERATING NS IF, "
                           u"i=%lu]%s[G=%li][DeviceID=%li][Name=%s][MAC=%s][Type=0x%08x]\n",
                           IspCtxsCount, static_cast<unsigned long>(k),
                           s.state == 1 ? u"[CONNECTED]" : u"[DISCON]",
                           static_cast<long>(s.gateway_id), static_cast<long>(s.device_id),
                           s.name.c_str(), s.mac.c_str(), static_cast<unsigned>(s.type_flags));
            list.push_back(std::move(s));
        }
        for (DWORD j = 0; j < IspCtxsCount; ++j) {
            IspCtx& c = pIspCtxs[j];
            // A negative ID marks a record that is not bound to a gateway; it is skipped
            // unchanged.
            if (c.p.GatewayID < 0)
                continue;
            const bool any_interface =
                std::any_of(list.begin(), list.end(),
                            [&](const service_if& s) { return s.gateway_id == c.p.GatewayID; });
            check_link(c, j, list, ids, hr);
            // IcmpTargetSet may stem from an earlier pass, so the link counts only if this list
            // also has an interface behind its gateway.
            if (any_interface && c.p.IcmpTargetSet)
                ++*connected_targets;
        }
        return hr;
    } catch (const _com_error& e) {
        bw::log_quiet(LOG_ERROR, u"CheckSetTargetInterfaceForISPs: EXCEPTION 0x%lx",
                      static_cast<unsigned long>(static_cast<DWORD>(e.Error())));
        // The service's own code goes to the log only; the caller sees E_FAIL for either kind of
        // exception.
        return E_FAIL;
    } catch (...) {
        bw::log_quiet(LOG_ERROR, u"CheckSetTargetInterfaceForISPs: EXCEPTION ...");
        return E_FAIL;
    }
}
