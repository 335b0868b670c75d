// The ICMP route probe of a link: one echo per TTL towards the link's target, the route's
// private routers and first public routers timed and summed into one sample per trace,
// and the round-trip statistics that judge the samples congested or clear.
#pragma once

#include <windows.h>

#include <icmpapi.h>

#include <list>
#include <string>
#include <vector>

struct HopRecord {
    std::string Text;
    bool NoReply = true;
    bool Jittery = false;
    bool IsPublic = false;
    bool IsTarget = false;
    DWORD PublicOrdinal = 0;
    DWORD RouterIPv4 = 0;
    BYTE RouterIPv6[16] = {};
    DWORD LastRTT = 0;
    DWORD jitteryRTTCount = 0;
    std::list<DWORD> Samples;
};

struct CongestionCounts {
    DWORD Congested = 0;
    DWORD Clear = 0;
};

constexpr DWORD kMaxTraceHops = 30;

class CWinICMP {
public:
    CWinICMP();
    ~CWinICMP();
    CWinICMP(const CWinICMP&) = delete;
    CWinICMP& operator=(const CWinICMP&) = delete;

    void FactoryReset();
    bool Initialize();
    void Cleanup();
    bool SetTargetInterface(LONG if_index, DWORD if_type, const char* host);
    bool SetTargetInterface(LONG if_index, DWORD if_type, const sockaddr_in* v4,
                            const sockaddr_in6* v6, void* unused, bool vpn_gateway);
    int TraceAllIPRouters(double mbps, double mbps_pdh, bool no_trim);
    int AddIP4Router(DWORD ttl);
    int TraceIP6RouterAtHop(DWORD ttl);
    bool CollapseRepeatedHops();
    void TrimJitteryPublicRouters();
    void RemoveHostRoute();

    bool IsCongested() const;
    ULONGLONG GetCongestionEvents() const { return m_CongestionEvents; }
    LONG GetMaxCongestedMbps() const { return m_MaxCongestedMbps; }
    LONG GetMaxClearMbps() const { return m_MaxClearMbps; }
    bool NonOperationalState(bool verbose);
    bool AllPublicRoutersQuiet() const;
    void PrintRTTTotals(bool all);

    // Handles and target.
    HANDLE m_hIcmp = INVALID_HANDLE_VALUE;
    HANDLE m_hIcmp6 = INVALID_HANDLE_VALUE;
    std::string m_TargetHost;
    DWORD m_TargetIPv4 = 0xFFFFFFFF;
    DWORD m_targetIF = 0xFFFFFFFF;
    bool IsTargetingRegularInternet = true;
    bool IsTargetingVPNGateway = false;
    DWORD m_IfType = 0;
    bool m_HostRouteSet = false;
    BYTE m_SourceIPv6[16] = {};
    bool m_SourceIPv6Valid = false;
    BYTE m_TargetIPv6[16] = {};
    bool m_TargetIPv6Valid = false;
    bool m_UseIPv6 = false;
    bool m_RouteKnown = false;
    WORD m_RequestSize = 64;
    // 8192 blanks from the process heap, of which the first m_RequestSize bytes are sent.
    char* m_RequestBuffer = nullptr;
    DWORD m_TimeoutMs = 2000;

    // Trace state.
    DWORD m_MAX_PUB_HOPS = 2;
    DWORD m_HopCount = 31;
    DWORD m_HopsToTarget = 0;
    DWORD m_RTTToTarget = 0;
    DWORD m_StopHop = 0;
    DWORD m_PublicRouterCount = 0;
    DWORD m_PrivateRouterCount = 0;
    DWORD m_LastPrivateRTT = 0;
    DWORD m_UnderThresholdHops = 0;
    DWORD m_first_RTT_perHop_Avg = 0;
    double m_FirstHopRTTAvg = 0;
    DWORD m_FirstHopSamples = 0;
    double m_FirstPublicRTTAvg = 0;
    DWORD m_FirstPublicSamples = 0;
    bool m_ReportFirstSuccess = true;
    int m_ProbeErrorBudget = 3;
    bool m_AdaptThresholdToHops = true;
    std::vector<HopRecord> m_Hops;

    // Round-trip statistics.
    ULONGLONG m_ProbeCount = 0;
    DWORD m_LastTotalRTT = 0;
    DWORD m_MinTotalRTT = 0xFFFFFFFF;
    DWORD m_MaxTotalRTT = 0;
    ULONGLONG m_CongestedRun = 0;
    ULONGLONG m_ClearRun = 0;
    bool m_Congested = false;
    bool m_GapSpike = false;
    DWORD m_ICThreshold = 3;
    DWORD m_IUThreshold = 3;
    DWORD m_CongestionThresholdMS = 8;
    ULONGLONG m_CongestionEvents = 0;
    ULONGLONG m_CongestedSamples = 0;
    ULONGLONG m_ClearSamples = 0;
    ULONGLONG m_LastTraceTick = ~0ull;
    DWORD m_PrevAnsweredHops = 0;
    DWORD m_PrevJitteryHops = 0;
    DWORD m_PrevMaxPubHops = 2;
    std::vector<CongestionCounts> m_CongestionArray;
    size_t m_CongestionArraySize = 0;
    bool m_CongestionArrayReady = false;
    LONG m_MaxCongestedMbps = 0;
    LONG m_MaxClearMbps = 0;

private:
    int statistics_step(DWORD sample, DWORD answered, DWORD jittery, ULONGLONG start, double rate,
                        LONG int_rate, bool no_trim);
    int echo_allowed(DWORD ttl, bool ready, const char16_t* stack);
    template <class F>
    int take_echo_reply(DWORD ttl, const char16_t* family, ULONG status, ULONG rtt, F address);
    void record_answer(HopRecord& hop, DWORD rtt, bool is_public);
    void report_hop_status(HopRecord& hop, const char16_t* family, ULONG status);
    void probe_error(const char16_t* cls, DWORD code, const char16_t* description);
    void fetch_ipv6_source();
    bool ipv4_ready() const;
    bool ipv6_ready() const;
    double congested_pct() const;
    double clear_pct() const;

    CRITICAL_SECTION m_cs{};
    bool m_csCreated = false;
};

// The host route of the IPv4 echoes: one for the whole process.
bool GetIPv4DefaultGateway(DWORD if_index, DWORD destination, DWORD mask);
bool DeleteHostRoute();
