// The per-link context: one record per gateway of the network service, in a fixed array of
// 30. Only the monitor loop's thread touches the records.
#pragma once

#include <windows.h>

#include "bandwarden/memos.h"
#include "bandwarden/win_icmp.h"

#include <pdh.h>

#include <list>
#include <map>
#include <string>
#include <vector>

// One entry of a link's per-process or per-domain statistics list.
struct TrafficListEntry {
    ULONGLONG AccumulatedSent = 0;
    ULONGLONG AccumulatedReceived = 0;
    std::u16string Name;
    std::u16string Category = u"Default";
    ULONGLONG SentTotal = 0;
    ULONGLONG ReceivedTotal = 0;
};

constexpr size_t kPdhSlots = 10;

struct PdhCounterSlot {
    PDH_HCOUNTER BytesReceivedPerSecCounter = nullptr;
    BYTE PDHReceiveCollectQuerySuccessful = 0;
};

// The state record: wiped to zero as a whole by a reset, then given its defaults.
struct IspCtxState {
    DWORD ispIndex;
    LONG TargetIfIndex;
    DWORD IfType;
    LONG GatewayID;
    LONG retryCountCMPInitHistory;
    BYTE IfConnected;
    BYTE IcmpTargetSet;
    BYTE NlmConnected;
    BYTE IcmpTargetRenew;
    BYTE GamePresent;
    BYTE rxCBWMM;
    BYTE DBSPrimarySeen;
    BYTE PriorityAppLatch;
    BYTE SpeedtestPresent;
    DWORD SpeedtestValidation;
    LONG InflectionPointMbps;
    BYTE SpeedtestTooHigh;
    BYTE SpeedtestLowButHighEnough;
    BYTE SpeedtestSet_value_ultra_low;
    double SpeedtestMbps;
    DWORD ST_NCAT;
    DWORD ST_CAT;
    DWORD idleSampleCount;
    BYTE dlbwIsValid;
    BYTE P1VisibleLatch;
    BYTE FlatSeen;
    BYTE DropSeen;
    LONG RepeatFlatCount;
    DWORD StatCheckCounter;
    BYTE probingEnabled;
    ULONGLONG ProbeWindowEndTick;
    ULONGLONG ProbeCount;
    ULONGLONG ProbeCountReported;
    ULONGLONG ProbeCountHourCheckpoint;
    ULONGLONG ProbesSentThisHour;
    BYTE ProbeBudgetNoted;
    DWORD HoursInCurrentChunk;
    ULONGLONG ProbesSentThisHourChunk;
    ULONGLONG ProbeCountHourChunkCheckpoint;
    ULONGLONG LastProcessDownBytes;
    ULONGLONG LastTotalDownBytes;
    LONGLONG LastStatsCounter;
    BYTE StatsFirstSample;
    double mbps;
    double mbps_max;
    double mbps_last;
    double mbps_alltime;
    double mbps_tdi;
    BYTE force_tallyerstats_to_PDH;
    double TallyerMbpsMax;
    double TallyerMbpsMaxIdleProbe;
    DWORD ST_AboveCount;
    double mbps_MMA;
    double mbps_MMA_last;
    double mbps_PDH;
    double mbps_PDH_max;
    double TallyerProcessDomainMbps;
    double TallyerProcessMbps;
    double DownloadBW_Initial;
    double UploadBW_Initial;
    ULONGLONG DownloadBW_Initial_RAW;
    ULONGLONG UploadBW_Initial_RAW;
    DWORD NumberOfAutoBWSets;
    double DownloadBW;
    double UploadBW;
    double DownloadRecoveryBW;
    double floor;
    double UpperLimitBW;
    double CBC_CeilingBW;
    double LastSetDownloadBW;
    double LastSetUploadBW;
    ULONGLONG LastSetDownloadBW_RAW;
    BYTE bw_down_MISMATCH;
    BYTE BWSCacheApplied;
    ULONGLONG LatchBWExpiryTick;
    PDH_HQUERY NetworkAdapterQuery;
    PdhCounterSlot Pdh[kPdhSlots];
    ULONGLONG idle_powersaver_counter;
};

struct IspCtx {
    IspCtx();
    ~IspCtx() = default;
    IspCtx(const IspCtx&) = delete;
    IspCtx& operator=(const IspCtx&) = delete;
    void Reset(DWORD slot, bool firstUse);

    IspCtxState p{};

    std::u16string GatewayMAC;
    std::u16string PendingOldGatewayMAC;
    std::u16string PendingNewGatewayMAC;
    std::u16string GatewayName;
    std::u16string TargetAdapterMAC;
    std::u16string TargetAdapterGUID;
    std::vector<LONG> VectDeviceIDsOnMyGateway;
    std::vector<LONG> VectDeviceIDsOnMyGateway_scratch;
    std::vector<std::u16string> VectAdapterGUIDsOnMyGateway;
    std::vector<std::string> VectAdapterGUIDsOnMyGatewayA;
    std::vector<LONG> VectIFIndexIDsOnMyGateway;
    std::vector<LONG> VectIFIndexIDsOnMyGateway_scratch;
    std::map<LONG, LONG> map_priority;
    std::map<std::u16string, LONG> map_tlists;
    std::map<std::u16string, LONG> map_rtapps;
    std::map<std::u16string, LONG> map_rtdomains;
    std::list<TrafficListEntry> ProcessListStatistics;
    std::list<TrafficListEntry> DomainListStatistics;
    CWinICMP WinICMP;
    CBWSettingMemo BWSettingMemo;
    CBWHistoryMemo BWHistoryMemo;
    CHardFloorMemo HardFloorMemo;
};

constexpr DWORD IspCtxsCount = 30;
extern IspCtx pIspCtxs[IspCtxsCount];

// Closes the PDH counters of every bound link (program exit).
void CloseAllAdapterPDHHandles();
// Closes the link's PDH counters: the used slots, at most ten, then the query.
void CloseAdapterPDHHandles(IspCtx* ctx);
