#include "bandwarden/settings.h"

#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/monitor.h"
#include "bandwarden/probe_budget.h"
#include "bandwarden/registry.h"

#include <string>

bool gEnableSpeedtestLESSOperation = true;
DWORD gSpeedtestValidationEnable = 1;
DWORD gSpeedtestLowThresholdMbps = 14;
DWORD gSpeedtestCongThreshold = 1;
DWORD gSpeedtestCATNCATThreshold = 10;
double gHARD_FLOOR_MBPS = 24.0;
DWORD gRESERVATION_FACTOR_MBPS = 5;
DWORD gDBWM_RECOVERY_MBPS = 1;
double gDownloadFloorFactor = 0.8;
DWORD gAllowUpperLimitGrowth = 1;
double gJumpToFloorThresholdPercentage = 0.9;
DWORD gIdleTimeRecoveryThresholdSecs = 60;
bool g_IgnoreVPN = false;
bool g_RespectGlobalIdleEvent = true;
DWORD gRegDebugLevel = 4;
ULONGLONG gScheduledBWResetTicks = 3600000;
std::atomic<bool> gEnableAudioMonitor{true};
bool gSETRTAudioAppsAsP1 = true;
DWORD gDynamicBandwidthMode = 0;
bool gAutoBandwidth = true;
bool gNewGamingMode = false;
DWORD gICMP_CThreshold = 3;
DWORD gICMP_UThreshold = 3;
DWORD gICMP_CThreshold_MS = 8;
ULONGLONG gDefaultDLBW = 1500000000ull;
ULONGLONG gDefaultULBW = 1500000000ull;
DWORD g_ICMMode = 0;
DWORD g_NRMode = 0;
bool gFirstRegistryPass = true;
const bool gFEATURE_NewBrisantGameModes = true;
DWORD gDeferralTimeSecs = 30;

using bw::log_line;

namespace {

bool rd(const WCHAR* key, const WCHAR* name, DWORD& v, DWORD preset = 0) {
    v = preset;
    return QueryValueRaw(key, name, &v, 4);
}
bool rd_bk(const WCHAR* name, DWORD& v, DWORD preset = 0) {
    return rd(kBandkeepKey, name, v, preset);
}

template <typename T>
void set_line(const char* var, const T& val, const char* reg, DWORD stored) {
    log_line("InitOtherRegistry: SET ", var, " = ", val, " from registry [", reg, " = ", stored,
             "]");
}
template <typename T>
void default_line(const char* var, const T& val) {
    log_line("InitOtherRegistry: DEFAULT ", var, " = ", val);
}
template <typename T>
void bad_line(const char* var, const T& val) {
    log_line("InitOtherRegistry: [IGNORE BAD REG VALUE] DEFAULT ", var, " = ", val);
}

// A nonzero-only count setting with its bad-value line.
void read_nonzero(const char16_t* reg16, const char* reg, const char* var, DWORD& target) {
    DWORD v;
    if (!rd_bk(reg16, v)) {
        default_line(var, target);
    } else if (v != 0) {
        target = v;
        set_line(var, target, reg, v);
    } else {
        bad_line(var, target);
    }
}

} // namespace

void InitOtherRegistry() {
    log_line("InitOtherRegistry: gFEATURE_NewBrisantGameModes = ", gFEATURE_NewBrisantGameModes,
             " !!!!!");
    DWORD v;
    if (rd_bk(u"NoSpeedtest", v)) {
        gEnableSpeedtestLESSOperation = v != 0;
        set_line("gEnableSpeedtestLESSOperation", gEnableSpeedtestLESSOperation, "NoSpeedtest", v);
    } else {
        default_line("gEnableSpeedtestLESSOperation", gEnableSpeedtestLESSOperation);
    }
    if (!rd_bk(u"SpeedtestVALIDATIONENABLE", v)) {
        default_line("gSpeedtestValidationEnable", gSpeedtestValidationEnable);
    } else if (v == 1) {
        gSpeedtestValidationEnable = 1;
        set_line("gSpeedtestValidationEnable", gSpeedtestValidationEnable,
                 "SpeedtestVALIDATIONENABLE", v);
    } else {
        bad_line("gSpeedtestValidationEnable", gSpeedtestValidationEnable);
    }
    read_nonzero(u"SpeedtestLOWThresholdMBPS", "SpeedtestLOWThresholdMBPS",
                 "gSpeedtestLowThresholdMbps", gSpeedtestLowThresholdMbps);
    read_nonzero(u"SpeedtestCongThreshold", "SpeedtestCongThreshold", "gSpeedtestCongThreshold",
                 gSpeedtestCongThreshold);
    read_nonzero(u"SpeedtestCATNCATThreshold", "SpeedtestCATNCATThreshold",
                 "gSpeedtestCATNCATThreshold", gSpeedtestCATNCATThreshold);
    if (rd_bk(u"HardFloorMbps", v)) {
        gHARD_FLOOR_MBPS = static_cast<double>(v);
        set_line("gHARD_FLOOR_MBPS", gHARD_FLOOR_MBPS, "HardFloorMbps", v);
    } else {
        default_line("gHARD_FLOOR_MBPS", gHARD_FLOOR_MBPS);
    }
    log_line("InitOtherRegistry: gAutoDisableThreshold_MBPS DISABLED");
    if (rd_bk(u"CBWMReservationMbps", v)) {
        gRESERVATION_FACTOR_MBPS = v;
        set_line("gRESERVATION_FACTOR_MBPS", gRESERVATION_FACTOR_MBPS, "CBWMReservationMbps", v);
    } else {
        default_line("gRESERVATION_FACTOR_MBPS", gRESERVATION_FACTOR_MBPS);
    }
    if (rd_bk(u"DBWMRecoveryMbps", v)) {
        if (v <= gRESERVATION_FACTOR_MBPS) {
            gDBWM_RECOVERY_MBPS = v;
            set_line("gDBWM_RECOVERY_MBPS", gDBWM_RECOVERY_MBPS, "DBWMRecoveryMbps", v);
        } else {
            gDBWM_RECOVERY_MBPS = gRESERVATION_FACTOR_MBPS;
            log_line("InitOtherRegistry: [reg value to high] SET gDBWM_RECOVERY_MBPS = ",
                     gRESERVATION_FACTOR_MBPS, " from gRESERVATION_FACTOR_MBPS ",
                     gRESERVATION_FACTOR_MBPS, "]");
        }
    } else if (gDBWM_RECOVERY_MBPS <= gRESERVATION_FACTOR_MBPS) {
        default_line("gDBWM_RECOVERY_MBPS", gDBWM_RECOVERY_MBPS);
    } else {
        gDBWM_RECOVERY_MBPS = gRESERVATION_FACTOR_MBPS;
        log_line("InitOtherRegistry: DEFAULT SET gDBWM_RECOVERY_MBPS = ", gRESERVATION_FACTOR_MBPS,
                 " from gRESERVATION_FACTOR_MBPS ", gRESERVATION_FACTOR_MBPS, " (set from reg)]");
    }
    if (rd_bk(u"FloorPercentage", v) && v >= 1 && v <= 100) {
        gDownloadFloorFactor = v / 100.0;
        set_line("gDownloadFloorFactor", gDownloadFloorFactor, "FloorPercentage", v);
    } else {
        default_line("gDownloadFloorFactor", gDownloadFloorFactor);
    }
    if (rd_bk(u"AllowGrowUp", v) && v <= 1) {
        gAllowUpperLimitGrowth = v;
        log_line("InitOtherRegistry: SET gAllowUpperLimitGrowth = ", gAllowUpperLimitGrowth);
    } else {
        default_line("gAllowUpperLimitGrowth", gAllowUpperLimitGrowth);
    }
    if (rd_bk(u"JumpToFloorPercentage", v) && v >= 1 && v <= 100) {
        gJumpToFloorThresholdPercentage = v / 100.0;
        set_line("gJumpToFloorThresholdPercentage", gJumpToFloorThresholdPercentage,
                 "JumpToFloorPercentage", v);
    } else {
        default_line("gJumpToFloorThresholdPercentage", gJumpToFloorThresholdPercentage);
    }
    if (rd_bk(u"IdleRecoverySecs", v) && v >= 10) {
        gIdleTimeRecoveryThresholdSecs = v;
        log_line("InitOtherRegistry: SET gIdleTimeRecoveryThresholdSecs = ",
                 gIdleTimeRecoveryThresholdSecs);
    } else {
        default_line("gIdleTimeRecoveryThresholdSecs", gIdleTimeRecoveryThresholdSecs);
    }
    if (rd_bk(u"ProbeCountReportHours", v) && v >= 1) {
        gProbeCountReportHours = v;
        log_line("InitOtherRegistry: SET gProbeCountReportHours = ", gProbeCountReportHours);
    } else {
        default_line("gProbeCountReportHours", gProbeCountReportHours);
    }
    if (rd_bk(u"IgnoreVPN", v))
        g_IgnoreVPN = v != 0;
    if (rd_bk(u"RespectGlobalIdle", v, 1)) {
        g_RespectGlobalIdleEvent = v == 1;
        log_line("InitOtherRegistry: SET g_RespectGlobalIdleEvent = ", g_RespectGlobalIdleEvent);
    } else {
        default_line("g_RespectGlobalIdleEvent", g_RespectGlobalIdleEvent);
    }
    RefreshOtherRegistry();
}

void RefreshRTAudioMode() {
    if (g_ICMMode) {
        gEnableAudioMonitor = false;
        gSETRTAudioAppsAsP1 = false;
        if (gFirstRegistryPass)
            bw::log_always(bw::LOG_DEBUG,
                           u"InitOtherRegistry:[g_ICMMode=%i] [g_VPNFound=%i, g_IgnoreVPN=%i] "
                           u"[INIT] FORCE-SET: gEnableAudioMonitor = %i, gSETRTAudioAppsAsP1 = %i",
                           static_cast<int>(g_ICMMode), static_cast<int>(g_VPNFound.load()),
                           static_cast<int>(g_IgnoreVPN), 0, 0);
        return;
    }
    const bool old_enable = gEnableAudioMonitor;
    const bool old_p1 = gSETRTAudioAppsAsP1;
    DWORD v;
    if (!rd(kServiceCfgKey, u"RTAudioMode", v)) {
        if (gFirstRegistryPass)
            bw::log_always(bw::LOG_DEBUG,
                           u"InitOtherRegistry:[g_VPNFound=%i, g_IgnoreVPN=%i][INIT] DEFAULT "
                           u"gEnableAudioMonitor = %i",
                           static_cast<int>(g_VPNFound.load()), static_cast<int>(g_IgnoreVPN),
                           static_cast<int>(gEnableAudioMonitor.load()));
        return;
    }
    if (v == 0) {
        gEnableAudioMonitor = false;
        gSETRTAudioAppsAsP1 = false;
    } else if (v == 1) {
        gEnableAudioMonitor = true;
        gSETRTAudioAppsAsP1 = true;
    } else if (v == 2) {
        gEnableAudioMonitor = true;
        gSETRTAudioAppsAsP1 = true;
        if (g_NRMode) {
            gSETRTAudioAppsAsP1 = false;
            log_line("InitOtherRegistry: [INIT] [gEnableAudioMonitor = ", 1, "] RTAudioMode = ", 2,
                     ": SET gSETRTAudioAppsAsP1 = ", 0, ", g_NRMode =", g_NRMode);
        } else {
            log_line("InitOtherRegistry: [INIT] [gEnableAudioMonitor] SET gSETRTAudioAppsAsP1 = ",
                     1);
        }
    }
    if (gFirstRegistryPass) {
        log_line("InitOtherRegistry: [INIT] [RTAudioMode=", v,
                 "] SET gEnableAudioMonitor = ", gEnableAudioMonitor.load(),
                 ", gSETRTAudioAppsAsP1 = ", gSETRTAudioAppsAsP1);
        return;
    }
    const bool en_changed = old_enable != gEnableAudioMonitor;
    const bool p1_changed = old_p1 != gSETRTAudioAppsAsP1;
    const int e = gEnableAudioMonitor ? 1 : 0;
    const int p = gSETRTAudioAppsAsP1 ? 1 : 0;
    if (en_changed && p1_changed)
        bw::log_always_short(bw::LOG_DEBUG,
                             u"InitOtherRegistry: [CHANGE] SET gEnableAudioMonitor = %i, [CHANGE] "
                             u"gSETRTAudioAppsAsP1 = %i",
                             e, p);
    else if (en_changed)
        bw::log_always_short(bw::LOG_DEBUG,
                             u"InitOtherRegistry: [CHANGE] SET gEnableAudioMonitor = %i, [KEEP] "
                             u"gSETRTAudioAppsAsP1 = %i",
                             e, p);
    else if (p1_changed)
        bw::log_always_short(bw::LOG_DEBUG,
                             u"InitOtherRegistry: [KEEP] gEnableAudioMonitor = %i, [CHANGE] "
                             u"gSETRTAudioAppsAsP1 = %i",
                             e, p);
}

void RefreshOtherRegistry() {
    DWORD v;
    if (rd_bk(u"DebugLevel", v)) {
        if (v != gRegDebugLevel) {
            gRegDebugLevel = v;
            log_line("InitOtherRegistry: SET gRegDebugLevel = ", v);
        } else if (gFirstRegistryPass) {
            log_line("InitOtherRegistry: [INIT] gRegDebugLevel = ", v);
        }
    } else if (gRegDebugLevel != 0) {
        gRegDebugLevel = 0;
        log_line("InitOtherRegistry: CLEAR gRegDebugLevel = ", 0);
    } else if (gFirstRegistryPass) {
        log_line("InitOtherRegistry: DEFAULT gRegDebugLevel = ", 0);
    }

    if (rd_bk(u"LatchBWExpirationSecs", v)) {
        if (v >= 60) {
            gScheduledBWResetTicks = static_cast<ULONGLONG>(v) * 1000;
            if (gFirstRegistryPass)
                log_line("InitOtherRegistry: [INIT] gScheduledBWResetTicks = ",
                         gScheduledBWResetTicks);
        } else if (gFirstRegistryPass) {
            log_line("InitOtherRegistry: [INIT] read ", "LatchBWExpirationSecs",
                     " value but BAD VALUE: ", v);
        }
    } else if (gFirstRegistryPass) {
        log_line("InitOtherRegistry: DEFAULT gScheduledBWResetTicks = ", gScheduledBWResetTicks);
    }

    RefreshRTAudioMode();

    if (rd(kServiceCfgKey, u"DynamicBandwidthMode", v)) {
        bool changed = false;
        if (v == 0 || v == 1) {
            changed = v != gDynamicBandwidthMode;
            gDynamicBandwidthMode = v;
            gAutoBandwidth = true;
            gNewGamingMode = false;
            if (!g_NRMode)
                gSETRTAudioAppsAsP1 = true;
        } else if (v == 2) {
            changed = v != gDynamicBandwidthMode;
            gDynamicBandwidthMode = 2;
            gNewGamingMode = true;
            gAutoBandwidth = false;
        }
        if (gFirstRegistryPass)
            log_line("InitOtherRegistry: [INIT] [NEW-GAMING-MODE] DBM = ", v,
                     ", A/X=", gAutoBandwidth, "/", gNewGamingMode);
        else if (changed)
            log_line("InitOtherRegistry: [CHANGED] [NEW-GAMING-MODE] DBM = ", v,
                     ", A/X=", gAutoBandwidth, "/", gNewGamingMode);
    } else if (gFirstRegistryPass) {
        log_line("InitOtherRegistry: [INIT] [NEW-GAMING-MODE] DEFAULT DBM = ",
                 gDynamicBandwidthMode);
    }
    gFirstRegistryPass = false;
}

bool GetWICMPThresholds(bool logAlways) {
    struct item {
        const char16_t* reg16;
        const char* reg;
        const char* var;
        DWORD* target;
        DWORD preset;
    } items[] = {
        {u"ICThreshold", "ICThreshold", "gICMP_CThreshold", &gICMP_CThreshold, 3},
        {u"IUThreshold", "IUThreshold", "gICMP_UThreshold", &gICMP_UThreshold, 3},
        {u"ICThresholdMS", "ICThresholdMS", "gICMP_CThreshold_MS", &gICMP_CThreshold_MS, 8},
    };
    bool changed = false;
    for (auto& it : items) {
        DWORD v;
        if (rd_bk(it.reg16, v, it.preset)) {
            if (v != *it.target) {
                *it.target = v;
                changed = true;
                log_line("GetWICMPThresholds: SET ", it.var, " = ", v, " from registry [", it.reg,
                         " = ", v, "]");
            } else if (logAlways) {
                log_line("GetWICMPThresholds: [ALREADY] ", it.var, " = ", v, " from registry [",
                         it.reg, " = ", v, "]");
            }
        } else if (logAlways) {
            log_line("GetWICMPThresholds: DEFAULT ", it.var, " = ", *it.target);
        }
    }
    return changed;
}

bool ReadDefaultLinkRates() {
    bool any = false;
    ULONGLONG v = gDefaultDLBW;
    if (ReadServiceRegistryParameter(HKEY_LOCAL_MACHINE, nullptr, u"DefaultDLBW", &v)) {
        gDefaultDLBW = v;
        gDefaultULBW = v;
        any = true;
    }
    v = gDefaultULBW;
    if (ReadServiceRegistryParameter(HKEY_LOCAL_MACHINE, nullptr, u"DefaultULBW", &v)) {
        gDefaultULBW = v;
        any = true;
    }
    return any;
}

void ReadStartupModes() {
    DWORD v = 0;
    if (ReadRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, u"IgnoreVPN", &v))
        g_IgnoreVPN = v != 0;
    v = 0;
    if (ReadRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kServiceCfgKey, u"ICMMode", &v) && v <= 1)
        g_ICMMode = v;
    v = 0;
    if (ReadRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kServiceCfgKey, u"NRMode", &v) && v <= 1)
        g_NRMode = v;
}
