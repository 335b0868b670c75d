/*
 * Reads the service's byte counters per process and per domain for one link and turns them into
 * running totals and download rates. GetInternetDownloadStats calls GetTallyerBWTotals, which
 * fetches both lists through GetTLists, looks up categories through GetPriorityForTLists and sums
 * the counters in GetTotals. ListCall and LookupCall carry a member-function pointer, so the same
 * code serves processes and domains. The sums live in two static maps shared by all links, the
 * baselines for the rates in the link's own record. Sums are touched after both lists have
 * arrived, so a failed fetch leaves them and the baselines alone.
 */
#include "bandwarden/traffic_stats.h"

#include "bandwarden/logger.h"
#include "bandwarden/netstart.h"
#include "bandwarden/safe_array.h"
#include "bandwarden/service_client.h"
#include "bandwarden/utils.h"
#include "bandwarden/wformat.h"

#include <algorithm>
#include <cstdio>

// A one-shot request: the next GetTotals, for whichever link, empties the maps of all links and
// resets it to 0.
BYTE gClearTotalsMaps = 0;

using bw::LOG_DEBUG;
using bw::LOG_ERROR;

namespace {

using totals_map = std::map<LONG, std::map<std::u16string, TrafficListEntry>>;

// Running sums by gateway ID, then by name, kept for the life of the program. The maps have no
// lock of their own, so calls of GetTotals must come one at a time.
totals_map& process_totals() {
    static totals_map m;
    return m;
}
totals_map& domain_totals() {
    static totals_map m;
    return m;
}

constexpr int kListArrays = 13;
// In the order in which ListCall passes the arrays. GetTLists reads 0 as the name, 4 as the device
// ID, 6 as bytes sent and 7 as bytes received.
const VARTYPE kListTypes[kListArrays] = {VT_BSTR, VT_BSTR, VT_BSTR, VT_BOOL, VT_I4, VT_I4, VT_I8,
                                         VT_I8,   VT_I8,   VT_I8,   VT_I4,   VT_I4, VT_I8};

// The arrays of one list call, destroyed with it.
struct array_set {
    // Starts with null pointers, so the destructor sees null or an array the call handed over,
    // even if that call filled just some of them.
    SAFEARRAY* a[kListArrays] = {};
    ~array_set() {
        for (auto* p : a)
            SafeArrayDestroy(p);
    }
};

// Not a _com_error, so it ends in the catch (...) branches, which answer E_FAIL.
struct list_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A missing array is refused like a mistyped one. One dimension is required because the elements
// are read with a single index.
void check_type(SAFEARRAY* a, VARTYPE vt) {
    VARTYPE got = VT_EMPTY;
    if (!a || SafeArrayGetVartype(a, &got) < 0 || got != vt || SafeArrayGetDim(a) != 1)
        throw list_error("mistyped list array");
}

// Adds the growth since the last reading. With last and acc at 0, a reading of 1000 gives acc 1000
// and 1500 gives 1500. A reading of 200 then means a restart: all 200 are new, acc becomes 1700
// and last 200.
void accumulate(ULONGLONG now, ULONGLONG& last, ULONGLONG& acc) {
    if (now > last)
        acc += now - last;
    else if (now < last)
        acc += now; // the service's counter restarted
    last = now;
}

unsigned long hex(HRESULT hr) {
    return static_cast<unsigned long>(static_cast<DWORD>(hr));
}

} // namespace

HRESULT ListCall::operator()(SHORT kind, SAFEARRAY** a) const {
    IRulesManager* r = m_rules.operator->();
    HRESULT hr = (r->*m_method)(kind, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8],
                                &a[9], &a[10], &a[11], &a[12]);
    check_service_call(hr, r, IID_IRulesManager);
    return hr;
}

HRESULT LookupCall::operator()(const std::u16string& name, std::u16string& category,
                               LONG& priority) const {
    IRulesManager* r = m_rules.operator->();
    ScopedBstr key(name.c_str());
    BSTR cat = nullptr;
    SHORT s1 = 0, s2 = 0;
    LONG l1 = 0, l2 = 0;
    // Reset here because the call gets the caller's variable directly; a lookup that writes
    // nothing leaves 0 and not an old value.
    priority = 0;
    HRESULT hr = (r->*m_method)(key.get(), &cat, &s1, &s2, &priority, &l1, &l2);
    // The length comes from the BSTR itself, so embedded zeros are kept. A null BSTR gives an
    // empty category.
    category = cat ? std::u16string(cat, SysStringLen(cat)) : std::u16string();
    // Freed before the result is checked, so the string is released even if the check leaves by an
    // exception.
    SysFreeString(cat);
    check_service_call(hr, r, IID_IRulesManager);
    return hr;
}

// Appends to list without clearing it; the caller empties it first. Entries get a name and two raw
// counters, and the other fields are filled in later by GetPriorityForTLists.
HRESULT GetTLists(IspCtx& ctx, std::list<TrafficListEntry>& list, ListCall call) {
    try {
        array_set arrays;
        HRESULT hr = call(-1, arrays.a);
        for (int i = 0; i < kListArrays; ++i)
            check_type(arrays.a[i], kListTypes[i]);
        // The shorter of the device and sent arrays sets the range.
        const LONG n =
            std::min(safe_array::count_of(arrays.a[4]), safe_array::count_of(arrays.a[6]));
        for (LONG i = 0; i < n; ++i) {
            LONG device = safe_array::element<LONG>(arrays.a[4], i);
            const auto& devices = ctx.VectDeviceIDsOnMyGateway;
            // Traffic of devices behind other gateways is left out. While the link's device set is
            // empty, the list stays empty and the call still returns hr.
            if (std::find(devices.begin(), devices.end(), device) == devices.end())
                continue;
            TrafficListEntry e;
            e.Name = safe_array::text_element(arrays.a[0], i);
            e.SentTotal = static_cast<ULONGLONG>(safe_array::element<LONGLONG>(arrays.a[6], i));
            e.ReceivedTotal = static_cast<ULONGLONG>(safe_array::element<LONGLONG>(arrays.a[7], i));
            list.push_back(std::move(e));
        }
        return hr;
    } catch (const _com_error& e) {
        bw::log_quiet(LOG_ERROR, u"GetTLists() - EXCEPTION, hr = 0x%lx", hex(e.Error()));
        return e.Error();
    } catch (...) {
        bw::log_quiet(LOG_ERROR, u"GetTLists: EXCEPTION ...");
        return E_FAIL;
    }
}

HRESULT GetPriorityForTLists(IspCtx& ctx, int kind, std::list<TrafficListEntry>& list,
                             std::map<LONG, LONG>& priorities,
                             std::map<std::u16string, LONG>& tlists,
                             std::map<std::u16string, LONG>& realtime, LookupCall lookup) {
    try {
        if (!list.empty())
            bw::log_always(LOG_DEBUG,
                           u"[G %li]GetPriorityForTLists: ------------------[type=%i]"
                           u"----------------------------",
                           ctx.p.GatewayID, kind);
        else
            bw::log_always(LOG_DEBUG,
                           u"[G %li]GetPriorityForTLists:[type=%i] listStatistics.size() = %lu "
                           u"[ZERO]",
                           ctx.p.GatewayID, kind, 0ul);
        // Stays E_FAIL for an empty list, as no entry sets it to S_OK. GetTallyerBWTotals does not
        // look at this result.
        HRESULT result = E_FAIL;
        for (auto& e : list) {
            std::u16string category;
            LONG priority = 0;
            lookup(e.Name, category, priority);
            // Both maps serve as sets: the key says that the priority or category occurred, and
            // the 1 means nothing more.
            priorities[priority] = 1;
            tlists[category] = 1;
            e.Category = category;
            if (category == u"RealTime") {
                std::u16string file;
                if (kind == 0) {
                    // A path that does not fit the 260-unit buffer yields no name.
                    if (e.Name.size() < 260) {
                        // Takes the part after the last slash or backslash, so "C:\Apps\call.exe"
                        // is filed as "call.exe". Programs of the same file name in different
                        // folders share one entry, and the later one sets its priority.
                        size_t pos = e.Name.find_last_of(u"\\/");
                        file = pos == std::u16string::npos ? e.Name : e.Name.substr(pos + 1);
                        realtime[file] = priority;
                    }
                } else {
                    // A domain name has no path to cut off and serves as the key as it stands.
                    realtime[e.Name] = priority;
                }
                std::u16string line = bw::format_str(
                    u"[G %li]GetPriorityForTLists: got pri %i[cat %s] for %s [%s] [%llu, %llu] "
                    u"[%llu, %llu]\n",
                    ctx.p.GatewayID, priority, category.c_str(), e.Name.c_str(), file.c_str(),
                    e.AccumulatedSent, e.AccumulatedReceived, e.SentTotal, e.ReceivedTotal);
                bw::log_always_short(LOG_DEBUG, u"%s", line.c_str());
            }
            result = S_OK;
        }
        if (!list.empty())
            bw::log_always(LOG_DEBUG,
                           u"[G %li]-----------------------------------------------------------"
                           u"---------",
                           ctx.p.GatewayID);
        return result;
    } catch (const _com_error& e) {
        bw::log_quiet(LOG_ERROR, u"GetTLists() - EXCEPTION, hr = 0x%lx", hex(e.Error()));
        return e.Error();
    } catch (...) {
        bw::log_quiet(LOG_ERROR, u"GetTLists: EXCEPTION ...");
        return E_FAIL;
    }
}

// Adds the new readings to the link's running sums and returns the sums over all names seen so
// far. A process that has left the list still counts with its bytes, so the totals do not fall
// when it ends.
void GetTotals(IspCtx& ctx, bool is_process_list, const std::list<TrafficListEntry>& list,
               ULONGLONG& sent, ULONGLONG& received) {
    sent = received = 0;
    if (gClearTotalsMaps) {
        gClearTotalsMaps = 0;
        printf("[G %li][c %i/%i/%i] GetTotals: CLEARING STATIC MAPS FOR ALL ISPs\n",
               static_cast<long>(ctx.p.GatewayID), ctx.p.IfConnected, ctx.p.IcmpTargetSet,
               ctx.p.NlmConnected);
        bw::log_line("[G ", ctx.p.GatewayID, "] GetTotals: CLEARING STATIC MAPS FOR ALL ISPs");
        // Both maps go together, whichever list this call is for. GetTallyerBWTotals asks for the
        // process list first, so its domain call then fills an empty map and not a half-cleared
        // pair.
        process_totals().clear();
        domain_totals().clear();
    }
    auto& inner = (is_process_list ? process_totals() : domain_totals())[ctx.p.GatewayID];
    for (const auto& e : list) {
        // A name seen for the first time starts at zero, so its whole first reading counts as
        // traffic.
        TrafficListEntry& t = inner[e.Name];
        accumulate(e.SentTotal, t.SentTotal, t.AccumulatedSent);
        accumulate(e.ReceivedTotal, t.ReceivedTotal, t.AccumulatedReceived);
    }
    for (const auto& [name, t] : inner) {
        sent += t.AccumulatedSent;
        received += t.AccumulatedReceived;
    }
}

HRESULT GetTallyerBWTotals(IspCtx& ctx, ULONGLONG& process_sent, ULONGLONG& domain_sent,
                           ULONGLONG& process_received, ULONGLONG& domain_received) {
    process_sent = domain_sent = process_received = domain_received = 0;
    HRESULT hr = E_FAIL;
    try {
        // Cleared once for both lists: priorities and categories of processes and domains share
        // two maps, while the real-time names are kept apart.
        ctx.map_priority.clear();
        ctx.map_tlists.clear();
        ctx.map_rtapps.clear();
        ctx.map_rtdomains.clear();
        if (!g_pIRulesManager) {
            bw::log_quiet(LOG_ERROR, u"GetTallyerBWTotalS() - pIRulesManager is NULL! 0x%lx",
                          hex(E_FAIL));
        } else {
            ctx.ProcessListStatistics.clear();
            hr = GetTLists(ctx, ctx.ProcessListStatistics,
                           ListCall(g_pIRulesManager, &IRulesManager::GetProcessList));
            if (hr < 0) {
                bw::log_quiet(LOG_ERROR,
                              u"GetTallyerBWTotalS() - GetTLists(...GetProcessList()) failed hr "
                              u"= 0x%lx",
                              hex(hr));
            } else {
                GetPriorityForTLists(ctx, 0, ctx.ProcessListStatistics, ctx.map_priority,
                                     ctx.map_tlists, ctx.map_rtapps,
                                     LookupCall(g_pIRulesManager, &IRulesManager::LookupProcess));
                ctx.DomainListStatistics.clear();
                hr = GetTLists(ctx, ctx.DomainListStatistics,
                               ListCall(g_pIRulesManager, &IRulesManager::GetDomainList));
                if (hr < 0) {
                    bw::log_quiet(LOG_ERROR,
                                  u"GetTallyerBWTotalS() - GetTLists(...GetDomainList()) failed "
                                  u"hr = 0x%lx",
                                  hex(hr));
                } else {
                    GetPriorityForTLists(
                        ctx, 1, ctx.DomainListStatistics, ctx.map_priority, ctx.map_tlists,
                        ctx.map_rtdomains,
                        LookupCall(g_pIRulesManager, &IRulesManager::LookupDomain));
                    // Reached after both lists succeeded, so process and domain sums advance in
                    // the same sample.
                    GetTotals(ctx, true, ctx.ProcessListStatistics, process_sent, process_received);
                    GetTotals(ctx, false, ctx.DomainListStatistics, domain_sent, domain_received);
                }
            }
        }
    } catch (const _com_error& e) {
        bw::log_quiet(LOG_ERROR, u"GetTallyerBWTotalS() - EXCEPTION, hr = 0x%lx", hex(e.Error()));
        hr = e.Error();
    } catch (...) {
        bw::log_quiet(LOG_ERROR, u"GetTallyerBWTotalS: EXCEPTION ...");
        hr = E_FAIL;
    }
    // Outside the try block, so it runs on success, failure and exception alike; after a failure
    // it works with the maps as cleared or partly filled above.
    WriteRTGRegistryValues(&ctx);
    return hr;
}

HRESULT GetInternetDownloadStats(IspCtx& ctx) {
    const double entry_mbps = ctx.p.mbps;
    // Zeroed first, so a sample that fails, comes too early or is the first one leaves rates of 0.
    // The old value is kept for the log line.
    ctx.p.TallyerProcessMbps = ctx.p.TallyerProcessDomainMbps = ctx.p.mbps = 0;
    LARGE_INTEGER now;
    // Taken before the service is asked, so the time between samples runs from one start to the
    // next and leaves the length of the call out.
    QueryPerformanceCounter(&now);
    try {
        ULONGLONG ps = 0, ds = 0, pr = 0, dr = 0;
        HRESULT hr = GetTallyerBWTotals(ctx, ps, ds, pr, dr);
        if (hr < 0) {
            bw::log_quiet(LOG_ERROR,
                          u"GetInternetDownloadStats: GetTallyerBWTotals() FAILED, hr = 0x%lx",
                          hex(hr));
            // The byte baselines stay, and so does their time: a failed sample never makes
            // the next rate divide the growth since the baselines by a shorter time.
            return hr;
        }
        const ULONGLONG total = pr + dr;
        // The first sample has nothing to compare with. It sets the average to 0 and goes on to
        // store the baselines.
        if (ctx.p.StatsFirstSample) {
            ctx.p.StatsFirstSample = 0;
            ctx.p.mbps_MMA = ctx.p.mbps;
        } else {
            const double freq = gPerfFrequency > 0 ? static_cast<double>(gPerfFrequency) : 1e9;
            const double seconds =
                static_cast<double>(now.QuadPart - ctx.p.LastStatsCounter) / freq;
            // Too short a time would make the rate jumpy. The baselines are not moved, so the
            // bytes of this interval count in the next sample together with its time.
            if (seconds < 0.5) {
                printf("[G %li, prev mbps %0.2f] GetInternetDownloadStats: delta secs %Le "
                       "[__TOO SMALL__] <<<<<<<<<<<<<<<<<<<<<<<< \n",
                       static_cast<long>(ctx.p.GatewayID), entry_mbps,
                       static_cast<long double>(seconds));
                return E_ABORT;
            }
            // The sums fall when the static maps have been cleared. Such a sample gives no
            // combined rate, leaves maxima and average alone, and becomes the new baseline below.
            if (total >= ctx.p.LastTotalDownBytes) {
                // Millions of bytes per second: 5,000,000 more bytes in 2 seconds give 2.5.
                double rate =
                    static_cast<double>(total - ctx.p.LastTotalDownBytes) / seconds / 1000000.0;
                ctx.p.TallyerProcessDomainMbps = ctx.p.mbps = rate;
                if (rate > ctx.p.TallyerMbpsMax)
                    ctx.p.TallyerMbpsMax = rate;
                if (ctx.WinICMP.GetCongestionEvents() == 0 &&
                    rate > ctx.p.TallyerMbpsMaxIdleProbe) {
                    ctx.p.TallyerMbpsMaxIdleProbe = rate;
                    // Sits inside the test for a new maximum, so a high rate counts when it beats
                    // the earlier best and not each time it recurs. With SpeedtestMbps at 10, a
                    // new best has to exceed 9.3.
                    if (ctx.p.SpeedtestPresent && rate > ctx.p.SpeedtestMbps * 0.93)
                        ++ctx.p.ST_AboveCount;
                }
                ctx.p.mbps_MMA_last = ctx.p.mbps_MMA;
                // The old average weighs two thirds and the new rate one third: 3 with a rate of 6
                // gives 4. The value before the change is kept in mbps_MMA_last.
                ctx.p.mbps_MMA = (2 * ctx.p.mbps_MMA + rate) / 3;
            } else {
                bw::log_line_at(LOG_ERROR, "GetInternetDownloadStats: _DISCONTINUITY_ last ", total,
                                " < ", ctx.p.LastTotalDownBytes);
            }
            // Judged by its own baseline, so a process rate can be given even if the combined
            // total fell.
            if (pr >= ctx.p.LastProcessDownBytes)
                ctx.p.TallyerProcessMbps =
                    static_cast<double>(pr - ctx.p.LastProcessDownBytes) / seconds / 1000000.0;
        }
        // The three baselines move together; a byte count paired with the time of another sample
        // would falsify the next rate.
        ctx.p.LastTotalDownBytes = total;
        ctx.p.LastProcessDownBytes = pr;
        ctx.p.LastStatsCounter = now.QuadPart;
        return hr;
    } catch (const _com_error& e) {
        bw::log_quiet(LOG_ERROR, u"GetInternetDownloadStats: EXCEPTION, hr = 0x%lx",
                      hex(e.Error()));
        return e.Error();
    } catch (...) {
        bw::log_quiet(LOG_ERROR, u"GetInternetDownloadStats: EXCEPTION ...");
        return E_FAIL;
    }
}
