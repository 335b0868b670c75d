#include "bandwarden/probe_budget.h"

#include "bandwarden/etw.h"
#include "bandwarden/globals.h"
#include "bandwarden/isp_context.h"
#include "bandwarden/logger.h"
#include "bandwarden/registry.h"
#include "bandwarden/settings.h"

#include <random>

DWORD gbudgetMB = 100;
bool gUnlimitedProbing = false;
ULONGLONG gProbeBudgetBytes = 100000000ull;
ULONGLONG gProbesPerMonthLimit = 100000000ull / 318;
ULONGLONG gProbesPerDayLimit = 0;
ULONGLONG gProbesPerHourLimit = 0;
ULONGLONG gProbesPerChunkHourLimit = 0;
ULONGLONG gMovingProbesPerPartitionedHourLimit = 0;
DWORD gHoursInChunk = 24;
WORD gLastAckedPartitionMinute = 65535;
bool gNewMonthOneShot = true;
bool gNewHourOneShot = true;
int gSendProbeCountReportThisMinute = -1;
DWORD gHoursSinceProbeCountReport = 0;
DWORD gProbeCountReportHours = 24;

namespace {
bool s_unlimitedLineDue = true;
bool s_budgetLineDue = true;
const WORD kPartitionStarts[8] = {0, 7, 15, 22, 30, 37, 45, 52};
} // namespace

DWORD DaysInMonth(WORD year, WORD month) {
    static const DWORD days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 30;
    if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))
        return 29;
    return days[month - 1];
}

namespace {
void DebugLogBudgetTiming(const SYSTEMTIME& lt, const IspCtx& c) {
    bw::log_line("DebugLogBudgetTiming: lt.wHour = ", lt.wHour, ", lt.wMinute = ", lt.wMinute,
                 ", lt.wSecond = ", lt.wSecond, ", 1shot = ", gNewHourOneShot,
                 ", chkpnt = ", c.p.ProbeCountHourCheckpoint, ", gProbeCount = ", c.p.ProbeCount);
}
} // namespace

void ResetISPHourlyCounters() {
    for (int i = 0; i < 30; ++i) {
        IspCtx& c = pIspCtxs[i];
        if (c.p.GatewayID < 0)
            continue;
        c.p.ProbeCountHourCheckpoint = c.p.ProbeCount;
        c.p.ProbesSentThisHour = 0;
        bool chunk_restarted = false;
        if (gHoursInChunk != 0) {
            DWORD before = c.p.HoursInCurrentChunk;
            c.p.HoursInCurrentChunk = before + 1;
            if (before >= gHoursInChunk) {
                c.p.HoursInCurrentChunk = 0;
                c.p.ProbeCountHourChunkCheckpoint = c.p.ProbeCount;
                c.p.ProbesSentThisHourChunk = 0;
                chunk_restarted = true;
                bw::log_line(
                    "[G ", c.p.GatewayID,
                    "] ResetISPHourlyCounters: SET: ProbeCountHourChunkCheckpoint = ", c.p.ProbeCount,
                    ", ProbesSentThisHourChunk = ", 0, ", gHoursInChunk = ", gHoursInChunk,
                    ", gProbesPerChunkHourLimit = ", gProbesPerChunkHourLimit);
            }
        }
        if (!chunk_restarted)
            bw::log_line("[G ", c.p.GatewayID,
                         "] ResetISPHourlyCounters: SET: ProbeCountHourCheckpoint = ", c.p.ProbeCount,
                         ", ProbesSentThisHour = ", 0, ", gMovingProbesPerPartitionedHourLimit = ",
                         gMovingProbesPerPartitionedHourLimit);
    }
    if (gMovingProbesPerPartitionedHourLimit == 0)
        gMovingProbesPerPartitionedHourLimit = gProbesPerHourLimit / 8;
}

bool InitOrUpdateProbeBudgetTiming(bool force) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return InitOrUpdateProbeBudgetTimingAt(force, st);
}

bool InitOrUpdateProbeBudgetTimingAt(bool force, const SYSTEMTIME& st) {
    gUnlimitedProbing = false;
    gbudgetMB = 100;
    DWORD v = 0;
    if (QueryValueRaw(kBandkeepKey, u"DBWMProbeMonthBudgetMB", &v, 4)) {
        if (v == 0) {
            gUnlimitedProbing = true;
            gbudgetMB = 4294967295u;
        } else {
            gbudgetMB = v;
            gProbeBudgetBytes = static_cast<ULONGLONG>(gbudgetMB) * 1000000ull;
            gProbesPerMonthLimit = gProbeBudgetBytes / 318;
            DWORD h = 0;
            if (QueryValueRaw(kBandkeepKey, u"DBWMHoursPerChunk", &h, 4) && h <= 24)
                gHoursInChunk = h;
        }
    }
    if (gUnlimitedProbing) {
        if (s_unlimitedLineDue || force) {
            bw::log_always(bw::LOG_DEBUG,
                           u"InitOrUpdateProbeBudgetTiming: Unlimited Probing is enabled "
                           u"[gbudgetMB=%lu][force=%i]",
                           gbudgetMB, force ? 1 : 0);
            s_unlimitedLineDue = false;
        }
    } else if (s_budgetLineDue || force) {
        if (gHoursInChunk != 0)
            bw::log_always(bw::LOG_DEBUG,
                           u"InitOrUpdateProbeBudgetTiming: Probe BUDGETTING is enabled with "
                           u"hour-chunking at %u hrs [gbudgetMB=%lu]",
                           gHoursInChunk, gbudgetMB);
        else
            bw::log_always(bw::LOG_DEBUG,
                           u"InitOrUpdateProbeBudgetTiming: Probe BUDGETTING is enabled [intra hr "
                           u"amortization] [gbudgetMB=%lu]",
                           gbudgetMB);
        s_budgetLineDue = false;
    }

    if (force || (st.wDay == 1 && gNewMonthOneShot)) {
        DWORD days = DaysInMonth(st.wYear, st.wMonth);
        gProbesPerDayLimit = gProbesPerMonthLimit / days;
        gProbesPerHourLimit = gProbesPerDayLimit / 24;
        gProbesPerChunkHourLimit = gHoursInChunk * gProbesPerHourLimit;
        const bool first = st.wDay == 1;
        if (first)
            gNewMonthOneShot = false;
        const char* head = first ? "InitOrUpdateProbeBudgetTiming:[NEW MONTH] "
                                 : "InitOrUpdateProbeBudgetTiming:[MONTH MIDDLE] ";
        if (gHoursInChunk != 0)
            bw::log_line(head, gProbesPerMonthLimit, "/month, ", gProbesPerDayLimit, "/day, ",
                         gProbesPerChunkHourLimit, "/", gHoursInChunk,
                         first ? "-hours [NEW] -- month " : "-hours -- month ", st.wMonth, ", day ",
                         st.wDay, ", year ", st.wYear, ", days ", days);
        else
            bw::log_line(head, gProbesPerMonthLimit, "/month, ", gProbesPerDayLimit, "/day, ",
                         gProbesPerHourLimit, first ? "/hour [NEW] -- month " : "/hour -- month ",
                         st.wMonth, ", day ", st.wDay, ", year ", st.wYear, ", days ", days);
    }

    // The inputs of the hour boundary, per link, at the debug level that asks for extra lines.
    if (gRegDebugLevel >= 4)
        for (int i = 0; i < 30; ++i)
            if (pIspCtxs[i].p.GatewayID >= 0)
                DebugLogBudgetTiming(st, pIspCtxs[i]);

    if (force || (st.wMinute == 0 && gNewHourOneShot))
        ResetISPHourlyCounters();

    if (st.wMinute == 0 && gNewHourOneShot) {
        gNewHourOneShot = false;
        ++gHoursSinceProbeCountReport;
        if (gProbeCountReportHours != 4294967295u &&
            gHoursSinceProbeCountReport >= gProbeCountReportHours) {
            uint32_t r;
            try {
                std::random_device rd;
                r = rd();
            } catch (...) {
                r = static_cast<uint32_t>(GetTickCount64());
            }
            gSendProbeCountReportThisMinute = static_cast<int>(r % 60);
            gHoursSinceProbeCountReport = 0;
            bw::log_line("InitOrUpdateProbeBudgetTiming: set gSendProbeCountReportThisMinute = ",
                         gSendProbeCountReportThisMinute);
        }
    }

    CheckStartOfNewParitionOfTheHour(st.wMinute);

    if (st.wDay != 1)
        gNewMonthOneShot = true;
    if (st.wMinute != 0)
        gNewHourOneShot = true;
    if (gSendProbeCountReportThisMinute >= 0 &&
        st.wMinute >= static_cast<WORD>(gSendProbeCountReportThisMinute))
        gSendProbeCountReportThisMinute = -1;

    switch (st.wMinute) {
    case 6:
    case 14:
    case 21:
    case 29:
    case 36:
    case 44:
    case 51:
    case 59:
        return true;
    default:
        return false;
    }
}

bool CheckStartOfNewParitionOfTheHour(WORD minute) {
    int index = -1;
    for (int i = 0; i < 8; ++i) {
        if (kPartitionStarts[i] > minute)
            break;
        if (kPartitionStarts[i] == minute) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        gLastAckedPartitionMinute = 65535;
        return false;
    }
    if (minute == gLastAckedPartitionMinute)
        return false;
    gLastAckedPartitionMinute = minute;
    gMovingProbesPerPartitionedHourLimit =
        (static_cast<ULONGLONG>(index + 1) * gProbesPerHourLimit) / 8;
    for (int i = 0; i < 30; ++i)
        if (pIspCtxs[i].p.GatewayID >= 0)
            pIspCtxs[i].p.ProbeBudgetNoted = false;
    return true;
}

bool ProbeBudgetExceeded(IspCtx* ctx) {
    if (gUnlimitedProbing)
        return false;
    if (ctx->WinICMP.NonOperationalState(false))
        return false;
    ULONGLONG count, limit;
    if (gHoursInChunk != 0) {
        count = ctx->p.ProbesSentThisHourChunk;
        limit = gProbesPerChunkHourLimit;
    } else {
        count = ctx->p.ProbesSentThisHour;
        limit = gMovingProbesPerPartitionedHourLimit;
    }
    if (count < limit)
        return false;
    if (!ctx->p.ProbeBudgetNoted) {
        if (gHoursInChunk != 0)
            bw::log_line("ProbeBudgetExceeded:[1st hr-partition] ProbesSentThisHourChunk ", count,
                         " >= gProbesPerChunkHourLimit ", limit);
        else
            bw::log_line("ProbeBudgetExceeded:[1st hr-partition] gProbesSentThisHour ", count,
                         " >= gMovingProbesPerPartitionedHourLimit ", limit);
    }
    ctx->p.ProbeBudgetNoted = true;
    ProbeBudgetExceededEvent(ctx->p.TargetIfIndex, ctx->GatewayName.c_str(), ctx->GatewayMAC.c_str(),
                             ctx->TargetAdapterMAC.c_str(), ctx->p.ProbeCount);
    return true;
}
