// Registry settings: one process-wide variable per setting, starting at its default.
#pragma once

#include <windows.h>

#include <atomic>

extern bool gEnableSpeedtestLESSOperation;
extern DWORD gSpeedtestValidationEnable;
extern DWORD gSpeedtestLowThresholdMbps;
extern DWORD gSpeedtestCongThreshold;
extern DWORD gSpeedtestCATNCATThreshold;
extern double gHARD_FLOOR_MBPS;
extern DWORD gRESERVATION_FACTOR_MBPS;
extern DWORD gDBWM_RECOVERY_MBPS;
extern double gDownloadFloorFactor;
extern DWORD gAllowUpperLimitGrowth;
extern double gJumpToFloorThresholdPercentage;
extern DWORD gIdleTimeRecoveryThresholdSecs;
extern bool g_IgnoreVPN;
extern bool g_RespectGlobalIdleEvent;
extern DWORD gRegDebugLevel;
extern ULONGLONG gScheduledBWResetTicks;
extern std::atomic<bool> gEnableAudioMonitor;
extern bool gSETRTAudioAppsAsP1;
extern DWORD gDynamicBandwidthMode;
extern bool gAutoBandwidth;
extern bool gNewGamingMode;
extern DWORD gICMP_CThreshold;
extern DWORD gICMP_UThreshold;
extern DWORD gICMP_CThreshold_MS;
extern ULONGLONG gDefaultDLBW;
extern ULONGLONG gDefaultULBW;
extern DWORD g_ICMMode;
extern DWORD g_NRMode;
extern bool gFirstRegistryPass;
extern const bool gFEATURE_NewBrisantGameModes;
extern DWORD gDeferralTimeSecs;

void InitOtherRegistry();
void RefreshOtherRegistry();
void RefreshRTAudioMode();
bool GetWICMPThresholds(bool logAlways);

// The start-up reads of main: the default link rates (true when at least one was read),
// then IgnoreVPN, ICMMode and NRMode.
bool ReadDefaultLinkRates();
void ReadStartupModes();
