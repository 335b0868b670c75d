// Per-link contexts of the bandwidth algorithm and the probe object they embed. This is
// the least the program frame needs of them; the bandwidth algorithm owns their meaning.
#pragma once

#include <windows.h>

#include "bandwarden/memos.h"

#include <list>
#include <map>
#include <string>
#include <vector>

struct HopRecord {
    std::string address;
    bool no_reply = true;
    bool noisy_router = false;
    bool public_router = false;
    bool target_reached = false;
    DWORD public_ordinal = 0;
    DWORD private_ordinal = 0;
    DWORD ipv4 = 0;
    BYTE ipv6[16] = {};
    DWORD reserved1 = 0;
    DWORD reply_count = 0;
    DWORD last_rtt_ms = 0;
    DWORD min_rtt_ms = 4294967295u;
    DWORD max_rtt_ms = 0;
    DWORD jitter_count = 0;
    std::list<DWORD> latest_rtts;
    DWORD reserved2 = 0;
};

class CWinICMP {
public:
    CWinICMP() : hops(31) {}
    void FactoryReset();
    bool NonOperationalState(bool write_trace);
    bool SetTargetInterface(DWORD if_index, int family, const std::string& host);

    DWORD CongestionThreshold = 3;
    DWORD UploadThreshold = 3;
    DWORD CongestionThresholdMs = 8;
    std::vector<HopRecord> hops;
    std::vector<DWORD> congestion;
    DWORD targetIF = 0;
    int family = 0;
    std::string targetHost;
    DWORD ipv4 = 0;
    BYTE ipv6[16] = {};
    bool knowsPublicHop = true;
    ULONGLONG countedProbes = 0;
    ULONGLONG congestedProbes = 0;
};

struct TrafficEntry {
    std::u16string name;
    ULONGLONG counter1 = 0;
    ULONGLONG counter2 = 0;
};

struct IspCtx {
    IspCtx();
    void Reset(int index, bool first_use);

    LONG GatewayID = -1;
    int Index = 0;
    DWORD InterfaceIndex = 0;
    std::u16string Name;
    std::u16string GatewayMAC;
    std::u16string OwnMAC;

    bool TargetInterfaceSet = false;
    bool ICMPTargetSet = false;
    bool NLMConnectivity = false;
    bool GatewayFallback = false;
    bool SpeedtestValidated = false;
    DWORD CalibrationCycles = 0;
    DWORD ConsecutiveFailures = 0;
    bool GLITCH_IN_MATRIX = false;
    bool GamePresent = false;
    DWORD idle_powersaver_counter = 0;
    ULONGLONG HourlyResetTicks = 0;
    double Aperture = 0.0;
    double StartingAperture = 0.0;

    CWinICMP icmp;

    ULONGLONG ProbeCount = 0;
    ULONGLONG ProbeCountHourCheckpoint = 0;
    ULONGLONG ProbesSentThisHour = 0;
    ULONGLONG ProbesSentThisHourChunk = 0;
    ULONGLONG ProbeCountHourChunkCheckpoint = 0;
    DWORD HoursIntoChunk = 0;
    bool BudgetExceededLatched = false;

    LONG ProbeHops = 0;
    DWORD CongestionThresholdDeltaMs = 0;
    DWORD LastProbeRTT = 0;
    DWORD RangeMinProbeRTT = 0;
    DWORD RangeMaxProbeRTT = 0;

    std::vector<TrafficEntry> Apps;
    std::vector<TrafficEntry> Domains;
    BYTE ForcePDHOverTallyerStats = 0;
    BYTE NoTallyerStats = 0;
    std::map<std::u16string, DWORD> TypedAppListCounts;

    double UploadMbps = 0.0;
    double DownloadMbps = 0.0;
    double LastWrittenUploadMbps = 0.0;
    double LastWrittenDownloadMbps = 0.0;
    DWORD LastWrittenRTGFlag = 0xFFFFFFFF;

    CBWHistoryMemo historyMemo;
    CBWSettingMemo settingMemo;
    CHardFloorMemo hardFloorMemo;
};

extern IspCtx pIspCtxs[30];
extern DWORD IspCtxsCount;
extern std::vector<LONG> gVectGatewayIDs;

struct AudioThreadArgs;

// ICMP summary record of the network history.
struct ICMPSummary {
    std::string TargetHost;
    DWORD HopsToDestination = 0;
    DWORD MaxPubHopsThreshold = 0;
    DWORD RTTtoDestination = 0;
    DWORD RTTHighestPrivate = 0;
    DWORD First_RTT_perHop_Avg = 0;
    DWORD First_RTT = 0;
    DWORD FirstPublic_RTT = 0;
    DWORD NumPrivateRouters = 0;
    DWORD lastDLBW_mbps = 0;
    DWORD lastULBW_mbps = 0;
    DWORD highest_mbps = 0;
};
