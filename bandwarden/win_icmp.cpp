/*
 * Measures the delay of each router on the way to a target with echoes of rising TTL and judges
 * from the summed delays whether the link is congested. SetTargetInterface picks the target and
 * source, and TraceAllIPRouters then walks the hops, one echo per TTL, over IPv4 or IPv6. Each
 * answer lands in the m_Hops entry for its TTL, where RTT samples, address and ordinal carry over
 * to later traces. statistics_step compares the sum with the lowest one seen on the same path and
 * moves the congestion state. For IPv4 a temporary host route ties the echoes to the chosen
 * interface, so creating and removing that route must stay paired.
 */
#include "bandwarden/win_icmp.h"

#include "bandwarden/adapters.h"
#include "bandwarden/etw.h"
#include "bandwarden/logger.h"
#include "bandwarden/monitor.h"
#include "bandwarden/netstart.h"
#include "bandwarden/probe_budget.h"
#include "bandwarden/settings.h"
#include "bandwarden/utils.h"
#include "bandwarden/wformat.h"

#include <iphlpapi.h>

#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <netdb.h>

using bw::LOG_DEBUG;
using bw::LOG_ERROR;
using bw::LOG_WARN;

namespace {

// The route that GetIPv4DefaultGateway created last, kept as the exact row DeleteIpForwardEntry
// needs. There is one record for the whole process, not one per object. An interface index of 0
// means that no route is held.
MIB_IPFORWARDROW s_hostRoute{};

// Reads the address byte by byte, so network order makes b[0] the first octet on any machine. The
// mask covers 172.16 to 172.31: 31 & 0xF0 is 16 and matches, 32 & 0xF0 is 32 and does not.
// Loopback and link-local addresses count as public here.
bool is_private_v4(DWORD addr_network_order) {
    const BYTE* b = reinterpret_cast<const BYTE*>(&addr_network_order);
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// Population form: divides by the number of samples, not by one less. Samples 10 and 30 have mean
// 20 and variance 200 / 2 = 100, so the result is 10 ms. A single sample gives 0, which callers
// read as a steady router.
double std_dev(const std::list<DWORD>& samples) {
    if (samples.empty())
        return 0.0;
    double mean = 0;
    for (DWORD s : samples)
        mean += s;
    mean /= static_cast<double>(samples.size());
    double var = 0;
    for (DWORD s : samples)
        var += (s - mean) * (s - mean);
    return std::sqrt(var / static_cast<double>(samples.size()));
}

// A null result is the signal for report_hop_status to build a numeric text instead, so a new
// status needs a case here only if it should show up by name.
const char* status_text(ULONG status) {
    switch (status) {
    case IP_BUF_TOO_SMALL:
        return "IP_BUF_TOO_SMALL";
    case IP_DEST_NET_UNREACHABLE:
        return "IP_DEST_NET_UNREACHABLE";
    case IP_DEST_HOST_UNREACHABLE:
        return "IP_DEST_HOST_UNREACHABLE";
    case IP_DEST_PROT_UNREACHABLE:
        return "IP_DEST_PROT_UNREACHABLE";
    case IP_DEST_PORT_UNREACHABLE:
        return "IP_DEST_PORT_UNREACHABLE";
    case IP_NO_RESOURCES:
        return "IP_NO_RESOURCES";
    case IP_REQ_TIMED_OUT:
        return "IP_REQ_TIMED_OUT";
    case IP_BAD_ROUTE:
        return "IP_BAD_ROUTE";
    default:
        return nullptr;
    }
}

// Size of the allocation, not of the echo: m_RequestSize decides how many of these bytes are sent
// and must not exceed this.
constexpr SIZE_T kRequestBufferBytes = 8192;

// Allows about 2.67 ms of extra delay per hop, rounded to the nearest whole: 2 hops give 5.33 +
// 0.5, cut to 5, and 4 hops give 11. 3 hops give 8, the same value Initialize sets.
DWORD threshold_for_hops(DWORD hops) {
    return static_cast<DWORD>(hops * 2.6666666666666665 + 0.5);
}

} // namespace

// Looks up the next hop of the interface's default route and adds a route to destination through
// it. True means that this call created the route and the caller has to remove it; a route that
// was already there gives false, so that nobody deletes a route the program does not own.
bool GetIPv4DefaultGateway(DWORD if_index, DWORD destination, DWORD mask) {
    ULONG size = 0;
    // The first call passes no table and just asks for the size. The table can grow before the
    // second call, which then fails and ends in the error branch below, where the memory is
    // released.
    DWORD rc = GetIpForwardTable(nullptr, &size, FALSE);
    PMIB_IPFORWARDTABLE table = nullptr;
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
        table = static_cast<PMIB_IPFORWARDTABLE>(HeapAlloc(GetProcessHeap(), 0, size));
        if (!table) {
            printf("Malloc failed. Out of memory.\n");
            bw::log_quiet(LOG_ERROR, u"GetIPv4DefaultGateway: Malloc failed. Out of memory.");
            printf("GetIPv4DefaultGateway() failed!\n");
            return false;
        }
        rc = GetIpForwardTable(table, &size, FALSE);
    }
    if (rc != NO_ERROR) {
        printf("getIpForwardTable failed. 0x%08lx\n", static_cast<unsigned long>(rc));
        bw::log_line_at(LOG_ERROR, "GetIPv4DefaultGateway: GetIpForwardTable() Failed ", rc);
        if (table)
            HeapFree(GetProcessHeap(), 0, table);
        printf("GetIPv4DefaultGateway() failed!\n");
        return false;
    }
    bool found = false;
    DWORD next_hop = 0;
    // Destination 0 marks a default route. The first match on the interface wins; metrics are not
    // compared when there are several.
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
        if (table->table[i].dwForwardIfIndex == if_index && table->table[i].dwForwardDest == 0) {
            next_hop = table->table[i].dwForwardNextHop;
            found = true;
            break;
        }
    HeapFree(GetProcessHeap(), 0, table);
    if (!found) {
        printf("GetIPv4DefaultGateway() failed!\n");
        return false;
    }
    MIB_IPINTERFACE_ROW ifrow;
    InitializeIpInterfaceEntry(&ifrow);
    ifrow.Family = AF_INET;
    ifrow.InterfaceIndex = if_index;
    // Windows rejects a route whose metric is below that of its interface, so the interface's own
    // metric is the base: 25 there gives 26 here. If the query fails, the metric is passed with
    // all bits set.
    DWORD metric = GetIpInterfaceEntry(&ifrow) == NO_ERROR ? ifrow.Metric + 1 : 0xFFFFFFFF;
    MIB_IPFORWARDROW row{};
    row.dwForwardDest = destination;
    row.dwForwardMask = mask;
    row.dwForwardNextHop = next_hop;
    row.dwForwardIfIndex = if_index;
    row.dwForwardProto = MIB_IPPROTO_NETMGMT;
    row.dwForwardMetric1 = metric;
    row.dwForwardMetric2 = row.dwForwardMetric3 = row.dwForwardMetric4 = row.dwForwardMetric5 =
        0xFFFFFFFF;
    rc = CreateIpForwardEntry(&row);
    if (rc == NO_ERROR) {
        // Stored only after success, so a failed creation does not overwrite the record of a route
        // that may still need deleting.
        s_hostRoute = row;
        return true;
    }
    // An existing route is an ordinary outcome and is not logged, but it still falls through to
    // false because it is not ours to remove.
    if (rc != ERROR_OBJECT_ALREADY_EXISTS) {
        const char* reason = rc == ERROR_ACCESS_DENIED   ? " [ERROR_ACCESS_DENIED] [IfIndex="
                             : rc == ERROR_NOT_SUPPORTED ? " [ERROR_NOT_SUPPORTED] [IfIndex="
                             : rc == ERROR_INVALID_PARAMETER
                                 ? " [ERROR_INVALID_PARAMETER] [IfIndex="
                                 : " [IfIndex=";
        bw::log_line_at(LOG_ERROR, "CreateIpForwardEntry failed! ", rc, reason, if_index, "]");
    }
    return false;
}

// A failed deletion keeps the record, so that the next removal tries again and the route
// does not outlive the program.
bool DeleteHostRoute() {
    // Rejects the empty record and the "no interface" marker before either reaches the system
    // call.
    if (s_hostRoute.dwForwardIfIndex == 0 || s_hostRoute.dwForwardIfIndex == 0xFFFFFFFF)
        return false;
    DWORD rc = DeleteIpForwardEntry(&s_hostRoute);
    // A route that is already gone counts as deleted. Otherwise the record would stay forever and
    // each removal would fail again.
    if (rc != NO_ERROR && rc != ERROR_NOT_FOUND) {
        bw::log_line_at(LOG_ERROR, "DeleteIpForwardEntry failed! ", rc);
        return false;
    }
    s_hostRoute = MIB_IPFORWARDROW{};
    return true;
}

// The hop table has one extra entry so that it can be indexed by TTL directly; entry 0 is unused.
CWinICMP::CWinICMP() : m_Hops(kMaxTraceHops + 1) {
    FactoryReset();
    // Initialize and FactoryReset leave these three alone. A later reset therefore neither refills
    // the error budget nor reports a first success again.
    m_AdaptThresholdToHops = true;
    m_ReportFirstSuccess = true;
    m_ProbeErrorBudget = 3;
}

CWinICMP::~CWinICMP() {
    Cleanup();
}

// Can run more than once and on a half-built object, as Initialize calls it when a step fails.
// Each resource goes back to its empty value after release, which keeps the next call from freeing
// it twice and lets Initialize create it anew.
void CWinICMP::Cleanup() {
    RemoveHostRoute();
    if (m_RequestBuffer)
        HeapFree(GetProcessHeap(), 0, m_RequestBuffer);
    m_RequestBuffer = nullptr;
    if (m_hIcmp != INVALID_HANDLE_VALUE)
        IcmpCloseHandle(m_hIcmp);
    if (m_hIcmp6 != INVALID_HANDLE_VALUE)
        IcmpCloseHandle(m_hIcmp6);
    m_hIcmp = m_hIcmp6 = INVALID_HANDLE_VALUE;
    if (m_csCreated) {
        DeleteCriticalSection(&m_cs);
        m_csCreated = false;
    }
}

void CWinICMP::RemoveHostRoute() {
    if (m_HostRouteSet && DeleteHostRoute())
        m_HostRouteSet = false;
}

// Puts all measurement state back to its start values, then creates whichever resources are
// missing. Buffer, lock and handles that already exist are kept, so it can run again on a live
// object. Any failure except that of the IPv6 handle releases everything and returns false.
bool CWinICMP::Initialize() {
    IsTargetingRegularInternet = true;
    IsTargetingVPNGateway = false;
    // All bits set means "not chosen yet". The readiness checks refuse to probe with these values,
    // and SetTargetInterface resolves a host name only while the IPv4 target still has this value.
    m_targetIF = m_TargetIPv4 = 0xFFFFFFFF;
    m_TargetHost.clear();
    m_HostRouteSet = m_SourceIPv6Valid = m_TargetIPv6Valid = m_UseIPv6 = m_RouteKnown = false;
    memset(m_SourceIPv6, 0, 16);
    memset(m_TargetIPv6, 0, 16);
    m_TimeoutMs = 2000;
    m_MAX_PUB_HOPS = m_PrevMaxPubHops = 2;
    m_ICThreshold = m_IUThreshold = 3;
    m_CongestionThresholdMS = 8;
    m_HopCount = 31;
    m_IfType = 0;
    m_HopsToTarget = m_RTTToTarget = m_StopHop = 0;
    m_PublicRouterCount = m_PrivateRouterCount = m_LastPrivateRTT = m_UnderThresholdHops = 0;
    m_first_RTT_perHop_Avg = 0;
    m_FirstHopRTTAvg = m_FirstPublicRTTAvg = 0;
    m_FirstHopSamples = m_FirstPublicSamples = 0;
    m_ProbeCount = 0;
    m_LastTotalRTT = m_MaxTotalRTT = 0;
    // Starts at the maximum so that the first measured sum replaces it.
    m_MinTotalRTT = 0xFFFFFFFF;
    m_CongestedRun = m_ClearRun = 0;
    m_Congested = m_GapSpike = false;
    m_CongestionEvents = m_CongestedSamples = m_ClearSamples = 0;
    // Marks that no trace has run yet; statistics_step then takes the gap as 0 instead of
    // computing a huge one.
    m_LastTraceTick = ~0ull;
    m_PrevAnsweredHops = m_PrevJitteryHops = 0;
    m_MaxCongestedMbps = m_MaxClearMbps = 0;
    // Samples, ordinals and jitter marks are dropped, but the hop's text is moved aside and put
    // back, so it outlives the reset.
    for (DWORD h = 1; h <= kMaxTraceHops; ++h) {
        HopRecord& r = m_Hops[h];
        std::string keep = std::move(r.Text);
        r = HopRecord();
        r.Text = std::move(keep);
    }
    m_RequestSize = 64;
    if (!m_RequestBuffer) {
        m_RequestBuffer = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, kRequestBufferBytes));
        if (!m_RequestBuffer) {
            printf("\tUnable malloc(%i)\n", static_cast<int>(m_RequestSize));
            Cleanup();
            return false;
        }
        memset(m_RequestBuffer, ' ', kRequestBufferBytes);
    }
    if (!m_csCreated) {
        if (!InitializeCriticalSectionAndSpinCount(&m_cs, 1024)) {
            printf("CWinICMP::CWinICMP: Critical SEction - error: %lu\n",
                   static_cast<unsigned long>(GetLastError()));
            Cleanup();
            return false;
        }
        m_csCreated = true;
    }
    if (m_hIcmp == INVALID_HANDLE_VALUE) {
        m_hIcmp = IcmpCreateFile();
        if (m_hIcmp == INVALID_HANDLE_VALUE) {
            printf("IcmpCreatefile returned error: %ld\n", static_cast<long>(GetLastError()));
            Cleanup();
            return false;
        }
    }
    // IPv6 is optional: without this handle ipv6_ready stays false and the object works with IPv4
    // alone.
    if (m_hIcmp6 == INVALID_HANDLE_VALUE) {
        m_hIcmp6 = Icmp6CreateFile();
        if (m_hIcmp6 == INVALID_HANDLE_VALUE)
            printf("Icmp6CreateFile returned error: %ld\n", static_cast<long>(GetLastError()));
    }
    return true;
}

// Starts over and sizes the congestion histogram with one bucket per megabit of gDefaultDLBW:
// 1,000,000,000 bit/s gives 1000 buckets.
void CWinICMP::FactoryReset() {
    // Has to come before Initialize, which clears m_HostRouteSet without deleting anything; in the
    // other order an active route would be forgotten.
    RemoveHostRoute();
    Initialize();
    const size_t wanted = static_cast<size_t>(gDefaultDLBW / 1000000);
    // Switched off first and on again only after resize succeeds. If the allocation throws,
    // statistics_step sees the flag and skips the histogram while everything else goes on working.
    m_CongestionArrayReady = false;
    m_CongestionArraySize = 0;
    try {
        m_CongestionArray.resize(wanted);
        m_CongestionArraySize = wanted;
        m_CongestionArrayReady = true;
    } catch (const std::exception& e) {
        printf("CWinICMP::FactoryReset: m_CongestionArray.reserve(%llu): EXCEPTION - %s\n",
               static_cast<unsigned long long>(wanted), e.what());
        bw::log_quiet(LOG_ERROR,
                      u"CWinICMP::FactoryReset: m_CongestionArray.reserve(%llu): EXCEPTION - %S",
                      static_cast<unsigned long long>(wanted), e.what());
    }
}

// On failure the old bytes stay in m_SourceIPv6, so the flag and not the address tells whether a
// source exists.
void CWinICMP::fetch_ipv6_source() {
    BYTE addr[16];
    if (GetIpv6Address(static_cast<LONG>(m_targetIF), addr)) {
        memcpy(m_SourceIPv6, addr, 16);
        m_SourceIPv6Valid = true;
    } else {
        m_SourceIPv6Valid = false;
    }
}

// Resolves the host just once: while an IPv4 target is set, a further call changes the interface
// and its type but ignores the host. An IPv4 address is required, an IPv6 one optional. On failure
// the new interface and type have already been stored.
bool CWinICMP::SetTargetInterface(LONG if_index, DWORD if_type, const char* host) {
    IsTargetingRegularInternet = true;
    m_targetIF = static_cast<DWORD>(if_index);
    m_IfType = if_type;
    if (m_TargetIPv4 == 0xFFFFFFFF) {
        m_TargetHost = host ? host : "";
        m_RTTToTarget = 0;
        addrinfo* ai = ResolveAddress(m_TargetHost.c_str(), nullptr, AF_INET);
        if (!ai) {
            printf("[IfIdx=%i] CWinICMP::SetTargetHost() - ResolveAddress(%s...) FAILED!\n",
                   if_index, m_TargetHost.c_str());
            bw::log_line_at(LOG_ERROR, "CWinICMP::SetTargetHost() - ResolveAddress(", m_TargetHost,
                            ",...) failed! m_targetIF=", if_index);
            printf("CWinICMP::SetTargetInterface(%s) - SetTargetHost() FAILED!\n",
                   m_TargetHost.c_str());
            return false;
        }
        // Stays in network byte order, the form that the route row, the echo call and
        // is_private_v4 all expect.
        m_TargetIPv4 = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(ai);
        if (addrinfo* ai6 = ResolveAddress(m_TargetHost.c_str(), nullptr, AF_INET6)) {
            if (ai6->ai_family == AF_INET6) {
                memcpy(m_TargetIPv6, &reinterpret_cast<sockaddr_in6*>(ai6->ai_addr)->sin6_addr, 16);
                m_TargetIPv6Valid = true;
            }
            freeaddrinfo(ai6);
        }
    }
    fetch_ipv6_source();
    // Without a source address only the IPv6 path is closed, hence a warning and still a true
    // result.
    if (!m_SourceIPv6Valid) {
        printf("CWinICMP::SetTargetInterface(%s) - GetIpv6Address(%i, ...) FAILED!\n",
               host ? host : "", if_index);
        bw::log_line_at(LOG_WARN, "CWinICMP::SetTargetInterface(", host ? host : "",
                        ") - GetIpv6Address(", if_index, ",...) failed!");
    }
    return true;
}

// Takes ready addresses, so nothing is resolved. One of the two is enough; a null one leaves the
// stored target of that family unchanged. With both null the call fails, yet interface, type and
// the two targeting flags have been changed by then.
bool CWinICMP::SetTargetInterface(LONG if_index, DWORD if_type, const sockaddr_in* v4,
                                  const sockaddr_in6* v6, void*, bool vpn_gateway) {
    IsTargetingVPNGateway = vpn_gateway;
    IsTargetingRegularInternet = false;
    m_targetIF = static_cast<DWORD>(if_index);
    m_IfType = if_type;
    if (v4)
        m_TargetIPv4 = v4->sin_addr.s_addr;
    if (v6) {
        memcpy(m_TargetIPv6, &v6->sin6_addr, 16);
        m_TargetIPv6Valid = true;
    }
    if (!v4 && !v6) {
        printf("CWinICMP::SetTargetInterface(%p, %p) failed\n", static_cast<const void*>(v4),
               static_cast<const void*>(v6));
        bw::log_quiet(LOG_ERROR, u"CWinICMP::SetTargetInterface(%p, %p) failed\n",
                      static_cast<const void*>(v4), static_cast<const void*>(v6));
        return false;
    }
    fetch_ipv6_source();
    return true;
}

bool CWinICMP::ipv4_ready() const {
    return m_hIcmp != INVALID_HANDLE_VALUE && m_TargetIPv4 != 0xFFFFFFFF &&
           m_targetIF != 0xFFFFFFFF;
}

// No interface check is needed as for IPv4, because the IPv6 echo is sent from an explicit source
// address that was fetched for the interface.
bool CWinICMP::ipv6_ready() const {
    return m_hIcmp6 != INVALID_HANDLE_VALUE && m_SourceIPv6Valid && m_TargetIPv6Valid;
}

// Code 0 stands for a success and passes without charge. Any other code uses up one unit of the
// budget: with 3 units the first three errors are reported and the fourth is dropped, which keeps
// a dead link from flooding the reports.
void CWinICMP::probe_error(const char16_t* cls, DWORD code, const char16_t* description) {
    if (code == 0) {
        PobeErrorEvent(cls, code, description);
        return;
    }
    if (m_ProbeErrorBudget <= 0)
        return;
    --m_ProbeErrorBudget;
    PobeErrorEvent(cls, code, description);
}

// A hop's outcome in the probe's error reports: the first success of a trace
// once, every failure with its text (which also becomes the hop's text).
void CWinICMP::report_hop_status(HopRecord& hop, const char16_t* family, ULONG status) {
    if (status == IP_SUCCESS || status == IP_TTL_EXPIRED_TRANSIT) {
        if (m_ReportFirstSuccess) {
            m_ReportFirstSuccess = false;
            probe_error(family, 0,
                        status == IP_SUCCESS ? u"SUCCESS-IP_SUCCESS"
                                             : u"SUCCESS-IP_TTL_EXPIRED_TRANSIT");
        }
    } else if (const char* t = status_text(status)) {
        // Only the text changes here. NoReply and LastRTT keep their values, so a hop that
        // answered in an earlier trace still counts with its last known RTT.
        hop.Text = t;
        probe_error(family, status, bw::from_utf8(t).c_str());
    } else {
        hop.Text = "IP ERROR: " + std::to_string(status);
        probe_error(family, status, u"lookup");
    }
}

// Hops must be recorded in order of TTL, since the ordinal of a public router is simply the
// running count of public answers in this trace. TraceAllIPRouters sets the counters to 0 before
// each walk.
void CWinICMP::record_answer(HopRecord& hop, DWORD rtt, bool is_public) {
    hop.LastRTT = rtt;
    hop.Samples.push_back(rtt);
    // Keeps the ten newest samples, so the deviation follows recent behaviour and an old spike
    // drops out in time.
    while (hop.Samples.size() > 10)
        hop.Samples.pop_front();
    hop.NoReply = false;
    if (!is_public) {
        hop.IsPublic = false;
        ++m_PrivateRouterCount;
        m_LastPrivateRTT = rtt;
    } else {
        hop.IsPublic = true;
        // Just the first public router of a trace feeds this average; the count is still 0 at that
        // moment and is raised afterwards.
        if (m_PublicRouterCount == 0) {
            m_FirstPublicRTTAvg =
                ComputeMMA_N10(m_targetIF, m_FirstPublicRTTAvg, rtt, m_FirstPublicSamples);
            ++m_FirstPublicSamples;
        }
        ++m_PublicRouterCount;
        hop.PublicOrdinal = m_PublicRouterCount;
    }
}

// The checks every echo of a trace starts with; 0 when the echo may go.
int CWinICMP::echo_allowed(DWORD ttl, bool ready, const char16_t* stack) {
    // TTL is the index into m_Hops, so a larger one would reach past the table.
    if (ttl > kMaxTraceHops)
        return -1;
    if (!ready) {
        // Not being ready is reported as an error and so uses up budget like a failed echo.
        probe_error(stack, static_cast<DWORD>(-1), u"Not Ready");
        return -2;
    }
    return 0;
}

// Records the answer of one echo at its hop; address fills in the router's address and text
// and tells whether the router is public.
template <class F>
int CWinICMP::take_echo_reply(DWORD ttl, const char16_t* family, ULONG status, ULONG rtt,
                              F address) {
    // The status is returned unchanged. IP_SUCCESS is 0, which tells the trace loop that the
    // target itself answered; an expired TTL comes from a router on the way and is nonzero.
    HopRecord& hop = m_Hops[ttl];
    if (status == IP_SUCCESS || status == IP_TTL_EXPIRED_TRANSIT) {
        if (status == IP_SUCCESS)
            hop.IsTarget = true;
        record_answer(hop, rtt, address(hop));
    }
    report_hop_status(hop, family, status);
    return static_cast<int>(status);
}

// Sends one IPv4 echo that expires at hop ttl. The result is 0 when the target answered, a
// negative number when the echo was refused, and otherwise the IP status or the system error.
int CWinICMP::AddIP4Router(DWORD ttl) {
    if (int refused = echo_allowed(ttl, ipv4_ready(), u"IP4-STACK"))
        return refused;
    IP_OPTION_INFORMATION opt{static_cast<UCHAR>(ttl), 0, IP_FLAG_DF, 0, nullptr};
    std::vector<BYTE> reply(8220);
    DWORD n;
    DWORD err = 0;
    // TraceAllIPRouters already holds this lock when it calls in. That works because a Windows
    // critical section may be entered again by the thread that owns it.
    EnterCriticalSection(&m_cs);
    bool route_for_echo = false;
    // Used when no route is in place for the whole trace, for example when its creation failed.
    // The route then lives for this single echo, and m_HostRouteSet stays false because it is
    // removed below.
    if (m_targetIF != 0xFFFFFFFF && !m_HostRouteSet)
        route_for_echo = GetIPv4DefaultGateway(m_targetIF, m_TargetIPv4, 0xFFFFFFFF);
    n = IcmpSendEcho(m_hIcmp, m_TargetIPv4, m_RequestBuffer, m_RequestSize, &opt, reply.data(),
                     static_cast<DWORD>(reply.size()), m_TimeoutMs);
    // Must be read before DeleteHostRoute, whose system calls could overwrite the last error.
    if (n == 0)
        err = GetLastError();
    if (route_for_echo)
        DeleteHostRoute();
    LeaveCriticalSection(&m_cs);
    // No reply at all, a timeout included. The hop record is not touched, so a hop that has not
    // answered so far keeps its NoReply mark.
    if (n == 0) {
        probe_error(u"WINAPI", err, u"IcmpSendEcho failed");
        return static_cast<int>(err);
    }
    const auto* r = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
    return take_echo_reply(ttl, u"IP4", r->Status, r->RoundTripTime, [&](HopRecord& hop) {
        hop.RouterIPv4 = r->Address;
        in_addr a{r->Address};
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a, text, sizeof text);
        hop.Text = text;
        return !is_private_v4(r->Address);
    });
}

// IPv6 counterpart of AddIP4Router with the same results. It needs no host route, because the
// source address goes into the call itself.
int CWinICMP::TraceIP6RouterAtHop(DWORD ttl) {
    if (int refused = echo_allowed(ttl, ipv6_ready(), u"IP6-STACK"))
        return refused;
    IP_OPTION_INFORMATION opt{static_cast<UCHAR>(ttl), 0, IP_FLAG_DF, 0, nullptr};
    std::vector<BYTE> reply(8228);
    sockaddr_in6 src{}, dst{};
    src.sin6_family = dst.sin6_family = AF_INET6;
    memcpy(&src.sin6_addr, m_SourceIPv6, 16);
    memcpy(&dst.sin6_addr, m_TargetIPv6, 16);
    EnterCriticalSection(&m_cs);
    DWORD n = Icmp6SendEcho2(m_hIcmp6, nullptr, nullptr, nullptr, &src, &dst, m_RequestBuffer,
                             m_RequestSize, &opt, reply.data(), static_cast<DWORD>(reply.size()),
                             m_TimeoutMs);
    // Saved while still inside the lock, before another call can replace the last error.
    DWORD err = n == 0 ? GetLastError() : 0;
    LeaveCriticalSection(&m_cs);
    if (n == 0) {
        printf("\tTraceIP6RouterAtHop(ttl=%i) - Call to Icmp6SendEcho failed. lse=%ld\n",
               static_cast<int>(ttl), static_cast<long>(err));
        probe_error(u"WINAPI", err, u"Icmp6SendEcho failed");
        return static_cast<int>(err);
    }
    const auto* r = reinterpret_cast<const ICMPV6_ECHO_REPLY*>(reply.data());
    return take_echo_reply(ttl, u"IP6", r->Status, r->RoundTripTime, [&](HopRecord& hop) {
        memcpy(hop.RouterIPv6, r->Address.sin6_addr, 16);
        in6_addr a;
        memcpy(&a, r->Address.sin6_addr, 16);
        WCHAR text[64] = {};
        RtlIpv6AddressToStringW(&a, text);
        hop.Text = bw::narrow_low_bytes(text);
        // Public means that the top three bits are 001, the range 2000::/3. A first byte of 0x20
        // or 0x26 passes; 0xFE (link-local) and 0xFD (unique local) both give 0xE0 and count as
        // private.
        bool pub = (hop.RouterIPv6[0] & 0xE0) == 0x20;
        printf(pub ? "\tTraceIP6RouterAtHop(ttl=%i) - %s is public\n"
                   : "\tTraceIP6RouterAtHop(ttl=%i) - %s is private\n",
               static_cast<int>(ttl), hop.Text.c_str());
        return pub;
    });
}

// Runs one trace and feeds its sum to the statistics. Returns 1 when the congestion state flipped,
// 0 when it did not, and -1 when no trace was made. The rates do not steer the walk; they go to
// the log and to statistics_step.
int CWinICMP::TraceAllIPRouters(double mbps, double mbps_pdh, bool no_trim) {
    // Without IPv4 this call just switches the object to IPv6 and returns -1; the next call does
    // the tracing. Setting the probe count to 0 restarts the warm-up, since IPv6 delays need their
    // own baseline.
    if (!m_UseIPv6 && !ipv4_ready()) {
        if (ipv6_ready()) {
            m_UseIPv6 = true;
            m_ProbeCount = 0;
            printf("#####> TraceAllIPRouters: NO IPV4, FORCING IPV6\n");
        }
        return -1;
    }
    if (m_UseIPv6 && !ipv6_ready())
        return -1;
    // record_answer counts upward, so these must be 0 before the first echo or the ordinals would
    // continue from the last trace.
    m_PublicRouterCount = m_PrivateRouterCount = m_LastPrivateRTT = 0;
    m_UnderThresholdHops = m_first_RTT_perHop_Avg = 0;
    EnterCriticalSection(&m_cs);
    // One route serves all echoes of the trace, which spares AddIP4Router from creating and
    // deleting one per hop.
    if (m_targetIF != 0xFFFFFFFF && !m_HostRouteSet && !m_UseIPv6)
        m_HostRouteSet = GetIPv4DefaultGateway(m_targetIF, m_TargetIPv4, 0xFFFFFFFF);
    else
        printf("---NOT CALLING AddIP4Router: %i %i %i\n", static_cast<int>(m_targetIF),
               m_HostRouteSet ? 1 : 0, m_UseIPv6 ? 1 : 0);
    const ULONGLONG start = GetTickCount64();
    printf("TraceAllIPRouters(%lf mbps) - start tracert %s [IF=%i][g_dwQSDisabled=%lu]\n", mbps,
           GetLogTimestampStringA(true).c_str(), static_cast<int>(m_targetIF),
           static_cast<unsigned long>(g_dwQSDisabled));
    bw::log_quiet(LOG_DEBUG,
                  u"TraceAllIPRouters(%lf mbps) - start tracert %S [IF=%i][g_dwQSDisabled=%lu]\n",
                  mbps, GetLogTimestampStringA(true).c_str(), static_cast<int>(m_targetIF),
                  static_cast<unsigned long>(g_dwQSDisabled));
    // Stays 31 when no hop answers. That is also the start value of m_HopCount, so a first trace
    // without any answer is not taken for a change in length.
    DWORD last_answered = 31;
    DWORD sum = 0, answered = 0, jittery = 0;
    bool any_answer = false;
    for (DWORD h = 1; h <= kMaxTraceHops; ++h) {
        HopRecord& hop = m_Hops[h];
        bool beyond = m_RouteKnown && h > m_HopCount;
        // The ordinal tested here was stored by an earlier trace. With a limit of 2 the walk ends
        // at the router that was third among the public ones, without sending it an echo.
        if (beyond || (!hop.NoReply && hop.PublicOrdinal > m_MAX_PUB_HOPS)) {
            // Old delays past the stopping point are erased so that they cannot enter later
            // deviation figures.
            for (DWORD k = h; k <= kMaxTraceHops; ++k) {
                m_Hops[k].LastRTT = 0;
                m_Hops[k].Samples.clear();
            }
            m_StopHop = h;
            break;
        }
        int status = m_UseIPv6 ? TraceIP6RouterAtHop(h) : AddIP4Router(h);
        // Silent hops are stepped over while the route is unknown, because routers behind them may
        // still answer. Once it is known, the first silent hop after an answer ends the walk and
        // saves waiting for further timeouts.
        if (hop.NoReply) {
            if (m_RouteKnown && any_answer)
                break;
            continue;
        }
        any_answer = true;
        ++answered;
        last_answered = h;
        if (h == 1) {
            m_FirstHopRTTAvg =
                ComputeMMA_N10(m_targetIF, m_FirstHopRTTAvg, hop.LastRTT, m_FirstHopSamples);
            ++m_FirstHopSamples;
        }
        // A jittery hop still counts as answered but adds nothing to the sum, so its noise cannot
        // look like congestion.
        if (hop.Jittery) {
            ++jittery;
        } else if (hop.PublicOrdinal <= m_MAX_PUB_HOPS) {
            sum += hop.LastRTT;
            ++m_UnderThresholdHops;
            // Overwritten by each counted hop, so the last one remains. The division is whole: 20
            // ms at hop 3 gives 6.
            m_first_RTT_perHop_Avg = hop.LastRTT / h;
            printf("TraceAllIPRouters: m_first_RTT_perHop_Avg=%lu from lastRTT %lu / h=%i\n",
                   static_cast<unsigned long>(m_first_RTT_perHop_Avg),
                   static_cast<unsigned long>(hop.LastRTT), static_cast<int>(h));
            bw::log_quiet(
                LOG_DEBUG,
                u"TraceAllIPRouters: m_first_RTT_perHop_Avg=%lu from lastRTT %lu / h=%i\n",
                static_cast<unsigned long>(m_first_RTT_perHop_Avg),
                static_cast<unsigned long>(hop.LastRTT), static_cast<int>(h));
        }
        if (status == 0) {
            m_HopsToTarget = h;
            m_RTTToTarget = hop.LastRTT;
            break;
        }
    }
    bool length_changed = false;
    if (m_HopCount != last_answered) {
        m_HopCount = last_answered;
        length_changed = true;
    }
    // Done before the statistics so that the route exists no longer than the echoes need it. If
    // deletion fails, m_HostRouteSet stays true and the next trace uses the same route.
    RemoveHostRoute();
    // No public router answered. This can mean that one private device replies to several TTLs, so
    // the hops are checked for repeats before the path length is trusted.
    if (m_PublicRouterCount == 0) {
        bool collapsed = false;
        if (answered > 1 || length_changed)
            collapsed = CollapseRepeatedHops();
        // The values from the loop include the repeated hops; the recount left in the members by
        // CollapseRepeatedHops takes their place.
        if (collapsed) {
            sum = m_LastTotalRTT;
            answered = m_PrevAnsweredHops;
            jittery = m_PrevJitteryHops;
        }
        if (!m_RouteKnown || collapsed || length_changed) {
            m_RouteKnown = true;
            // Here the threshold follows the path length. 31 means that nothing answered and is
            // left out; 3 keeps the current threshold.
            if (m_HopCount >= 1 && m_HopCount <= 30 && m_HopCount != 3)
                m_CongestionThresholdMS = threshold_for_hops(m_HopCount);
        }
    } else if (m_AdaptThresholdToHops && m_UnderThresholdHops != 0 && m_UnderThresholdHops != 3) {
        // With public routers on the path, the threshold depends on the number of hops in the sum,
        // not on the full path: 2 summed hops allow 5 ms.
        m_CongestionThresholdMS = threshold_for_hops(m_UnderThresholdHops);
    }
    printf("TraceAllIPRouters(%lf mbps) - end tracert %s\n", mbps,
           GetLogTimestampStringA(true).c_str());
    bw::log_quiet(LOG_DEBUG, u"TraceAllIPRouters(%lf mbps) - end tracert %S\n", mbps,
                  GetLogTimestampStringA(true).c_str());
    // The lower of the two rates, cut to whole megabits, picks the histogram bucket: 93.7 and 95.2
    // give 93.
    double low = mbps < mbps_pdh ? mbps : mbps_pdh;
    int changed =
        statistics_step(sum, answered, jittery, start, mbps, static_cast<LONG>(low), no_trim);
    LeaveCriticalSection(&m_cs);
    // Raised after the statistics, which therefore see the number of earlier traces: 0 during the
    // first.
    ++m_ProbeCount;
    m_LastTraceTick = start;
    // No hop counted as answering over IPv4. If IPv6 is ready, later traces use it, again with a
    // fresh warm-up.
    if (m_PrevAnsweredHops == 0 && !m_UseIPv6 && ipv6_ready()) {
        m_UseIPv6 = true;
        m_ProbeCount = 0;
        printf("#####> TraceAllIPRouters: SWITCHING IPV4 ==> IPV6\n");
    }
    return changed;
}

// Cuts the path at the first hop that has the same address as the last answering hop before it,
// then recounts the rest. It applies only if hop 1 answered and is private. Returns true when
// something was cut; the new totals are left in the members.
bool CWinICMP::CollapseRepeatedHops() {
    const HopRecord& first = m_Hops[1];
    if (first.NoReply || first.IsPublic)
        return false;
    static const BYTE zero6[16] = {};
    // An address of zero means "not filled in", so two hops without an address are not taken for
    // the same router.
    auto same = [](const HopRecord& a, const HopRecord& b) {
        if (a.RouterIPv4 != 0 && a.RouterIPv4 == b.RouterIPv4)
            return true;
        return memcmp(a.RouterIPv6, zero6, 16) != 0 && memcmp(a.RouterIPv6, b.RouterIPv6, 16) == 0;
    };
    DWORD ref = 1;
    DWORD repeat_at = 0;
    for (DWORD h = 2; h <= kMaxTraceHops; ++h) {
        if (repeat_at) {
            // Everything behind the repeat is marked silent as well, which keeps it out of the
            // recount and out of the printed list.
            m_Hops[h].NoReply = true;
            continue;
        }
        if (same(m_Hops[h], m_Hops[ref])) {
            repeat_at = h;
            m_HopCount = h - 1;
            m_Hops[h].NoReply = true;
        } else if (!m_Hops[h].NoReply) {
            ref = h;
        }
    }
    if (!repeat_at)
        return false;
    // The trace has already counted the repeated hops, so the totals are built again from zero
    // over the hops that remain.
    m_PublicRouterCount = m_PrivateRouterCount = m_LastPrivateRTT = 0;
    m_UnderThresholdHops = m_first_RTT_perHop_Avg = 0;
    DWORD answered = 0, jittery = 0, sum = 0;
    for (DWORD h = 1; h <= kMaxTraceHops; ++h) {
        HopRecord& hop = m_Hops[h];
        if (hop.NoReply)
            continue;
        ++answered;
        if (h == 1) {
            m_FirstHopRTTAvg =
                ComputeMMA_N10(m_targetIF, m_FirstHopRTTAvg, hop.LastRTT, m_FirstHopSamples);
            ++m_FirstHopSamples;
        }
        if (hop.IsPublic) {
            if (m_PublicRouterCount == 0) {
                m_FirstPublicRTTAvg = ComputeMMA_N10(m_targetIF, m_FirstPublicRTTAvg, hop.LastRTT,
                                                     m_FirstPublicSamples);
                ++m_FirstPublicSamples;
            }
            hop.PublicOrdinal = ++m_PublicRouterCount;
        } else {
            ++m_PrivateRouterCount;
            m_LastPrivateRTT = hop.LastRTT;
        }
        if (hop.Jittery) {
            ++jittery;
        } else if (hop.PublicOrdinal <= m_MAX_PUB_HOPS) {
            sum += hop.LastRTT;
            ++m_UnderThresholdHops;
            m_first_RTT_perHop_Avg = hop.LastRTT / h;
        }
    }
    // The caller reads these back as its own counts. When statistics_step then compares them with
    // the previous ones it finds no difference and does not discard the baseline set on the next
    // line.
    m_PrevAnsweredHops = answered;
    m_PrevJitteryHops = jittery;
    // The shortened path gets a new baseline: lowest, highest and last sum are all the recounted
    // one.
    m_LastTotalRTT = m_MinTotalRTT = m_MaxTotalRTT = sum;
    m_MAX_PUB_HOPS = m_PrevMaxPubHops = 2;
    return true;
}

// Marks public routers with widely spread delays as jittery, which takes them out of the sum from
// the next trace on. That changes the jittery count, and statistics_step answers by restarting its
// baseline.
void CWinICMP::TrimJitteryPublicRouters() {
    if (m_MAX_PUB_HOPS == 0)
        return;
    DWORD count = 0;
    for (DWORD h = 1; h <= kMaxTraceHops; ++h) {
        HopRecord& hop = m_Hops[h];
        if (hop.NoReply || !hop.IsPublic)
            continue;
        ++count;
        // The walk ends at the last public router within the limit, before judging it. With a
        // limit of 2 just the first public router is examined.
        if (count == m_MAX_PUB_HOPS)
            break;
        if (hop.Samples.empty())
            continue;
        double sd = std_dev(hop.Samples);
        if (sd <= 250.0)
            continue;
        // Strikes add up over calls and are not taken back by a quiet result in between. The first
        // one over 250 ms is a warning, the second marks the hop.
        ++hop.jitteryRTTCount;
        if (hop.jitteryRTTCount < 2) {
            bw::log_line("[TrimJitteryPublicRouters: WARNING noisy router h=", h,
                         ", standard_deviation ", sd, " > 100", ", jitteryRTTCount ",
                         hop.jitteryRTTCount, " < 2");
        } else {
            hop.Jittery = true;
            bw::log_line("[TrimJitteryPublicRouters: SKIPPING noisy router h=", h,
                         ", standard_deviation ", sd, " > 100", ", jitteryRTTCount ",
                         hop.jitteryRTTCount, " >= 2", " <--------------------------");
            // Raised from the start value of 8 only, so a threshold that was fitted to the hop
            // count, or was already raised, is left as it is.
            if (m_CongestionThresholdMS == 8) {
                m_CongestionThresholdMS = 18;
                printf("\tTrimJitteryPublicRouters() BUMP congestion threshold to %lu\n", 18ul);
                bw::log_line("[TrimJitteryPublicRouters: [SKIP inner router] BUMP congestion "
                             "threshold to ",
                             18, "]");
            }
        }
    }
}

// Takes the sum S of the counted delays, the answered and jittery hop counts A and J, the start
// tick T, the measured rate r and the whole-megabit rate R. Returns 1 when the state changes in
// either direction, otherwise 0. The caller holds the lock.
int CWinICMP::statistics_step(DWORD S, DWORD A, DWORD J, ULONGLONG T, double r, LONG R,
                              bool no_trim) {
    if (m_PrevAnsweredHops == 0) {
        m_PrevAnsweredHops = A;
        m_PrevJitteryHops = J;
    } else if (A != m_PrevAnsweredHops || J != m_PrevJitteryHops ||
               m_MAX_PUB_HOPS != m_PrevMaxPubHops) {
        // Sums over different sets of hops cannot be compared, so a change in hop counts or limit
        // discards the range, the runs and the congestion state. The long-term sample counts are
        // kept.
        m_PrevMaxPubHops = m_MAX_PUB_HOPS;
        m_MaxTotalRTT = m_LastTotalRTT = 0;
        m_MinTotalRTT = 0xFFFFFFFF;
        m_CongestedRun = m_ClearRun = 0;
        m_Congested = m_GapSpike = false;
        m_PrevAnsweredHops = A;
        m_PrevJitteryHops = J;
    }
    m_LastTotalRTT = S;
    if (A == 0)
        return 0;
    // The minimum is updated before the comparison below, so a new lowest sum is judged clear by
    // itself.
    if (S < m_MinTotalRTT)
        m_MinTotalRTT = S;
    if (S > m_MaxTotalRTT)
        m_MaxTotalRTT = S;
    // The first ten traces just build the range. Routers are judged for jitter only below 0.5
    // Mbps, when the spread is not caused by the link's own traffic.
    if (m_ProbeCount < 10) {
        if (r < 0.5 && !no_trim)
            TrimJitteryPublicRouters();
        return 0;
    }
    // Seconds between the starts of two traces. After more than 4 seconds the old runs say little
    // about the present, so both branches below treat such a sample differently.
    const double gap = m_LastTraceTick == ~0ull ? 0.0 : (T - m_LastTraceTick) / 1000.0;
    int flag = 0;
    // Computed in 64 bits so that the addition cannot wrap. With a minimum of 20 and a threshold
    // of 8, a sum of 27 is clear and 28 is congested.
    if (static_cast<ULONGLONG>(S) <
        static_cast<ULONGLONG>(m_MinTotalRTT) + m_CongestionThresholdMS) {
        ++m_ClearSamples;
        // Normally it takes m_IUThreshold clear samples to leave congestion; after a long gap one
        // is enough.
        m_ClearRun = gap > 4.0 ? m_IUThreshold : m_ClearRun + 1;
        // Congestion that was declared from one sample after a gap is also withdrawn by one clear
        // sample.
        if (m_GapSpike) {
            m_GapSpike = false;
            m_ClearRun = m_IUThreshold;
        }
        if (m_ClearRun >= m_IUThreshold) {
            flag = m_Congested ? 1 : 0;
            m_Congested = false;
            // The congested run is reset only here, so one or two clear samples do not break it:
            // congested, clear, congested, congested still reaches a run of 3.
            m_CongestedRun = 0;
        }
        if (R > m_MaxClearMbps)
            m_MaxClearMbps = R;
        // Bucket R - 1 holds R Mbps, so 1 Mbps goes to index 0. A rate of 0 or above the
        // histogram's range is left out.
        if (m_CongestionArrayReady && R >= 1 && static_cast<size_t>(R) <= m_CongestionArraySize)
            ++m_CongestionArray[R - 1].Clear;
    } else {
        ++m_CongestedSamples;
        ULONGLONG run;
        if (gap > 4.0) {
            ULONGLONG bound =
                static_cast<ULONGLONG>(m_MinTotalRTT) + 2ull * m_CongestionThresholdMS;
            // After a gap a single sample can declare congestion, but it must reach twice the
            // margin: with minimum 20 and threshold 8 that is 36 ms. Anything lower starts a new
            // run at 1.
            if (S >= bound) {
                printf("DeltaSecs %lf > %lf [RTT %lu >= %lu (2x normal threshold)]\n", gap, 4.0,
                       static_cast<unsigned long>(S), static_cast<unsigned long>(bound));
                m_GapSpike = true;
                run = m_ICThreshold;
            } else {
                run = 1;
            }
        } else {
            run = m_CongestedRun + 1;
            m_GapSpike = false;
        }
        m_CongestedRun = run;
        if (run >= m_ICThreshold) {
            // Counts an event and signals the caller on entry alone; further congested samples
            // just prolong the state.
            if (!m_Congested) {
                ++m_CongestionEvents;
                flag = 1;
            }
            m_Congested = true;
            m_ClearRun = 0;
        }
        if (R > m_MaxCongestedMbps)
            m_MaxCongestedMbps = R;
        if (m_CongestionArrayReady && R >= 1 && static_cast<size_t>(R) <= m_CongestionArraySize)
            ++m_CongestionArray[R - 1].Congested;
    }
    // For interface type 71 routers are still judged after the warm-up, whatever the current rate;
    // for other types trimming ends with it.
    if (m_IfType == 71 && !no_trim)
        TrimJitteryPublicRouters();
    return flag;
}

// The limit is 11 because statistics_step first judges a sample on the eleventh trace, and the
// probe count is raised after that.
bool CWinICMP::IsCongested() const {
    return m_ProbeCount >= 11 && m_MAX_PUB_HOPS > 0 && m_Congested;
}

// 3 congested and 9 clear samples give 25.0. With no samples at all this and clear_pct are both 0,
// so they do not always add up to 100.
double CWinICMP::congested_pct() const {
    ULONGLONG t = m_CongestedSamples + m_ClearSamples;
    return t ? static_cast<double>(m_CongestedSamples) / static_cast<double>(t) * 100.0 : 0.0;
}

double CWinICMP::clear_pct() const {
    ULONGLONG t = m_CongestedSamples + m_ClearSamples;
    return t ? static_cast<double>(m_ClearSamples) / static_cast<double>(t) * 100.0 : 0.0;
}

// True only if there is at least one public router and each deviates by less than 40 ms. A router
// without samples counts as quiet.
bool CWinICMP::AllPublicRoutersQuiet() const {
    DWORD counted = 0, quiet = 0;
    for (DWORD h = 1; h <= kMaxTraceHops; ++h) {
        const HopRecord& hop = m_Hops[h];
        if (hop.NoReply || !hop.IsPublic)
            continue;
        ++counted;
        if (hop.Samples.empty() || std_dev(hop.Samples) < 40.0)
            ++quiet;
    }
    return counted > 0 && quiet == counted;
}

// The verdict goes to the console and the log only; the result is false in every case, so callers
// cannot use it to stop probing.
bool CWinICMP::NonOperationalState(bool verbose) {
    const bool quiet = gUnlimitedProbing ? AllPublicRoutersQuiet() : false;
    const ULONGLONG total = m_CongestedSamples + m_ClearSamples;
    const double pct = congested_pct();
    // Holds when no public hops are allowed, or when more than 110 samples exist, over 75 percent
    // of them congested, and the routers are not all quiet. 120 samples with 96 congested give 80
    // percent and qualify. Quiet routers can veto only while gUnlimitedProbing is set.
    const bool non_op = m_MAX_PUB_HOPS == 0 || (total > 110 && pct > 75.0 && !quiet);
    const std::string t = GetLogTimestampStringA(false);
    if (verbose) {
        printf(non_op ? "[%s]CWinICMP::NonOperationalState:[TRUE] m_targetIF=%i, "
                        "m_MAX_PUB_HOPS=%lu[!= 0?], Cong. count %llu > %u, pct %0.2lf > %0.2lf ? "
                        "[cancel_test2=%i]\n"
                      : "[%s]CWinICMP::NonOperationalState:[FALSE] m_targetIF=%i, "
                        "m_MAX_PUB_HOPS=%lu[!=0?], Cong. count %llu > %u, pct %0.2lf > %0.2lf ? "
                        "[cancel_test2=%i]\n",
               t.c_str(), static_cast<int>(m_targetIF), static_cast<unsigned long>(m_MAX_PUB_HOPS),
               static_cast<unsigned long long>(total), 110u, pct, 75.0, quiet ? 1 : 0);
        bw::log_line(non_op ? "CWinICMP::NonOperationalState:[TRUE] m_targetIF="
                            : "CWinICMP::NonOperationalState:[FALSE] m_targetIF=",
                     static_cast<int>(m_targetIF), ", m_MAX_PUB_HOPS=", m_MAX_PUB_HOPS,
                     "[!= 0?], Cong. count ", total, " > ", 110, " || pct ", pct, " > ", 75,
                     " ?, cancel_test2=", quiet);
    }
    if (non_op) {
        printf("[%s]CWinICMP::NonOperationalState:m_targetIF=%i, gFEATURE_NewBrisantGameModes = "
               "true, _FORCING_ result to false\n",
               t.c_str(), static_cast<int>(m_targetIF));
        bw::log_line("CWinICMP::NonOperationalState:m_targetIF=", static_cast<int>(m_targetIF),
                     ", gFEATURE_NewBrisantGameModes = true, _FORCING_ result to false");
    }
    return false;
}

void CWinICMP::PrintRTTTotals(bool all) {
    for (DWORD h = 1; h <= kMaxTraceHops; ++h) {
        const HopRecord& hop = m_Hops[h];
        if (hop.NoReply)
            continue;
        // Without all, the list ends at the first router past the limit. In the output [*] marks
        // hops that belong to the sum and [s] a public one skipped as jittery.
        if (!all && hop.PublicOrdinal > m_MAX_PUB_HOPS)
            break;
        if (!hop.IsPublic) {
            printf("\t%i \t%lu ms \t%s\t[private]\t[*]\n", static_cast<int>(h),
                   static_cast<unsigned long>(hop.LastRTT), hop.Text.c_str());
            continue;
        }
        // Must be a long double because the %Le in each of the formats below reads one from the
        // argument list.
        long double sd = std_dev(hop.Samples);
        const char* fmt = hop.Jittery ? "\t%i \t%lu ms \t%s\t[public]\t[s]\tstd %Le\n"
                          : hop.PublicOrdinal > m_MAX_PUB_HOPS
                              ? "\t%i \t%lu ms \t%s\t[public]\t\tstd %Le\n"
                              : "\t%i \t%lu ms \t%s\t[public]\t[*]\tstd %Le\n";
        printf(fmt, static_cast<int>(h), static_cast<unsigned long>(hop.LastRTT), hop.Text.c_str(),
               sd);
    }
    // mid is the sum at which a sample starts to count as congested: a minimum of 20 and a
    // threshold of 8 print 28.
    const unsigned long lo = m_MinTotalRTT, mid = m_MinTotalRTT + m_CongestionThresholdMS,
                        hi = m_MaxTotalRTT;
    // Cut to 32 bits to fit the %u in the formats below.
    const unsigned at = static_cast<unsigned>(m_CongestedSamples & 0xFFFFFFFF);
    // Uses the same limit as IsCongested, so neither CLEAR nor CONGESTED is printed before a
    // sample has been judged.
    if (m_ProbeCount < 11) {
        printf("RTT-totals[  INIT #%llu IF=0x%x  ][c:%llu (Th %lu, AT %u) / u:%llu]: last _%lu_, "
               "range:[%lu - %lu - %lu] ms\n\n",
               static_cast<unsigned long long>(m_ProbeCount), static_cast<unsigned>(m_targetIF),
               static_cast<unsigned long long>(m_CongestedRun),
               static_cast<unsigned long>(m_ICThreshold), at,
               static_cast<unsigned long long>(m_ClearRun),
               static_cast<unsigned long>(m_LastTotalRTT), lo, mid, hi);
        bw::log_line("RTT-totals[  INIT ", m_ProbeCount, "  ][c:", m_CongestedRun, " (Th ",
                     m_ICThreshold, ", AT ", at, ") / u:", m_ClearRun, "]: last _", m_LastTotalRTT,
                     "_, range:[", lo, " - ", mid, " - ", hi, "] ms");
    } else if (!m_Congested) {
        printf("RTT-totals[  CLEAR  ][H=%i][C %0.1f PCT][U %0.1f PCT][c:%llu (Th %lu, AT %u) / "
               "u:%llu]: last _%lu_, range:[%lu - %lu - %lu] ms\n\n",
               static_cast<int>(m_StopHop), congested_pct(), clear_pct(),
               static_cast<unsigned long long>(m_CongestedRun),
               static_cast<unsigned long>(m_ICThreshold), at,
               static_cast<unsigned long long>(m_ClearRun),
               static_cast<unsigned long>(m_LastTotalRTT), lo, mid, hi);
        bw::log_line("RTT-totals[  CLEAR  ][H ", m_StopHop, "][C ", congested_pct(), " PCT][U ",
                     clear_pct(), " PCT][c:", m_CongestedRun, " (Th ", m_ICThreshold, ", AT ", at,
                     ") / u:", m_ClearRun, "]: last _", m_LastTotalRTT, "_, range:[", lo, " - ",
                     mid, " - ", hi, "] ms");
    } else {
        printf("RTT-totals[CONGESTED][H=%i][C %0.1f PCT][U %0.1f PCT][c:%llu / u:%llu]: last "
               "_%lu_, range:[%lu - %lu - %lu] ms\n\n",
               static_cast<int>(m_StopHop), congested_pct(), clear_pct(),
               static_cast<unsigned long long>(m_CongestedRun),
               static_cast<unsigned long long>(m_ClearRun),
               static_cast<unsigned long>(m_LastTotalRTT), lo, mid, hi);
        bw::log_line("RTT-totals[CONGESTED][H ", m_StopHop, "][C ", congested_pct(), " PCT][U ",
                     clear_pct(), " PCT][c:", m_CongestedRun, " / u:", m_ClearRun, "]: last _",
                     m_LastTotalRTT, "_, range:[", lo, " - ", mid, " - ", hi, "] ms");
    }
}
