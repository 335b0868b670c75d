// The two trace providers and the typed telemetry events.
#pragma once

#include <windows.h>

#include <string>

struct IspCtx;
struct NetworkHistoryRecord;

// {5F4CC6C5-23A2-42B0-81E9-EF1E994F6745}
constexpr GUID kApertureProviderGuid = {
    0x5F4CC6C5, 0x23A2, 0x42B0, {0x81, 0xE9, 0xEF, 0x1E, 0x99, 0x4F, 0x67, 0x45}};
// {488CE91C-8E6D-4359-A88E-B8DF96BD6973}
constexpr GUID kDebugLoggerProviderGuid = {
    0x488CE91C, 0x8E6D, 0x4359, {0xA8, 0x8E, 0xB8, 0xDF, 0x96, 0xBD, 0x69, 0x73}};

// Registration result of the aperture provider (E_FAIL until registered).
extern HRESULT g_Init;
extern std::string g_SoftwareVersionText;

void ETWRegisterProviders();
void ETWUnregisterProviders();
void DBSStartupEvent();
void DBSStoppedEvent();
void DBSABA();
void DBSABIA();
void CongestionDownAdjustmentEvent(DWORD if_index, IspCtx* ctx, const WCHAR* name,
                                   const WCHAR* gateway_mac, const WCHAR* own_mac, LONGLONG up,
                                   LONGLONG down, double windows_downlink, double brisant_downlink);
void CBCRestoreUpEvent(const WCHAR* name, const WCHAR* gateway_mac, LONGLONG up, LONGLONG down);
void ProbeBudgetExceededEvent(DWORD if_index, const WCHAR* name, const WCHAR* gateway_mac,
                              const WCHAR* own_mac, ULONGLONG probe_count);
void PobeErrorEvent(const WCHAR* error_class, DWORD code, const WCHAR* description);
void ICMPETWEvent(const WCHAR* gateway_mac, const WCHAR* history_key,
                  const NetworkHistoryRecord& rec, bool reason_was_init,
                  double mbps_total_during_init);

// The debug-logger provider, used by the logger's sink.
HRESULT DebugLoggerProviderRegister();
void DebugLoggerProviderUnregister();
bool DebugLoggerProviderEnabled();
void DebugLoggerWrite(const char* line);
