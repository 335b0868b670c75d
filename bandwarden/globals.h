// Process-wide state of bandwarden that several parts share.
#pragma once

#include <windows.h>

#include "bandwarden/sync.h"

#include <atomic>
#include <mutex>
#include <string>

// Abort flag: set once, never cleared; loops read it without the abort lock.
extern std::atomic<bool> gAbort;
extern CRITICAL_SECTION g_AbortLock;
extern std::atomic<bool> g_runningAsService;
extern std::atomic<bool> IsMainProcess;

extern CSmartPointer<CWinEvent> g_pAudioSesstionStateEvent;
// Guards g_pAudioSesstionStateEvent against its replacement while callbacks use it.
extern std::recursive_mutex g_AudioStateEventLock;
extern CSmartPointer<CWinEventGlobal> g_pGlobalActiveEvent;
extern CMySemaphore g_MainLoopWaitSemaphore;

extern std::u16string g_ProcessVersionText;
extern std::u16string g_DBSDetected;
extern std::u16string g_DBSDetectedMAC;
extern std::u16string g_DBSDetectedSecondary;
extern std::string gComputerName;
extern std::string g_RunId;

extern double gDefaultDLBW_Mbps;
extern ULONGLONG g_INVALID_DLBW_BPS;
extern ULONGLONG gDefaultDLBW_WholeMbps;

// Recomputes the three values derived from gDefaultDLBW.
void RecomputeDefaultDLBWDerived();

constexpr const char* kProgramExeName = "bandwarden.exe";
constexpr const char16_t* kVersionText = u"40.25.725.16464";
constexpr const char16_t* kBandkeepKey = u"SOFTWARE\\QuillonNetworks\\Bandkeep";
constexpr const char16_t* kServiceCfgKey =
    u"SYSTEM\\CurrentControlSet\\Services\\Brisant Network Service\\ServiceCFG";
constexpr const char16_t* kOwnServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\bandwarden";
constexpr const char16_t* kVantorKey = u"SOFTWARE\\QuillonNetworks\\Vantor";
constexpr const char16_t* kNetworkServiceName = u"Brisant Network Service";
constexpr const char16_t* kOwnServiceName = u"bandwarden";
constexpr const char16_t* kVantorServiceName = u"VantorService";
