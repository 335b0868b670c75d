// Small helpers used all over the program.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct IspCtx;

extern bool g_VantorRunning;
extern float g_TimezoneOffsetHours;
extern std::string g_ProbeHosts[4];

// Probe host settings (public hosts that answer ICMP echo).
struct ProbeHostSettings {
    std::string french, african, russian, chinese, japanese, australian, portuguese, british,
        german, brazilian, north_american, canadian, north_american2, global;
};
extern ProbeHostSettings g_ProbeHostSettings;

bool isAPSRunning();
bool isBrisantServiceRunning();
void GetTimezone();
void ChooseProbeHosts(float offset_hours);
std::string Utf16ToUtf8(const std::u16string& s);
std::u16string Utf8ToUtf16(const std::string& s);
void SplitString(const std::u16string& text, char16_t delimiter, std::vector<std::u16string>& out);
std::string GetLogTimestampStringA(bool bracketed);
std::u16string GetLogTimestampString(bool bracketed);
std::u16string GetUTCTimestampString();
std::u16string GetLocalTimestampString();
std::string GetLocalTimestampStringA();
bool GetTempPathFromOS(std::string& out);
bool GetDBSIndicatorFromAPS();
void RefreshDBSIndicators();
bool IsDBWMEnabled();
DWORD GetRegistryPowerSaver();
DWORD GetRegistryAudioMonitorON();
void WriteRTGRegistryValues(IspCtx* ctx);
void DeleteRTGRegistryValues(IspCtx* ctx);
void ResetRTGWriteState(DWORD slot);
bool WriteInitRegistryValue(IspCtx* ctx, DWORD value);
double ComputeMMA_N10(DWORD target_if, double old_avg, double sample, DWORD counter);
void LogProcessCount(const std::u16string& caption, int count, const std::u16string& exe_name,
                     const std::u16string& exe_path);
