// Monthly probe budget turned into per-day, per-hour and per-chunk probe counts.
#pragma once

#include <windows.h>

struct IspCtx;

extern DWORD gbudgetMB;
extern bool gUnlimitedProbing;
extern ULONGLONG gProbeBudgetBytes;
extern ULONGLONG gProbesPerMonthLimit;
extern ULONGLONG gProbesPerDayLimit;
extern ULONGLONG gProbesPerHourLimit;
extern ULONGLONG gProbesPerChunkHourLimit;
extern ULONGLONG gMovingProbesPerPartitionedHourLimit;
extern DWORD gHoursInChunk;
extern WORD gLastAckedPartitionMinute;
extern bool gNewMonthOneShot;
extern bool gNewHourOneShot;
extern int gSendProbeCountReportThisMinute;
extern DWORD gHoursSinceProbeCountReport;
extern DWORD gProbeCountReportHours;

bool InitOrUpdateProbeBudgetTiming(bool force);
// Same, with the local time given (tests and the clock-driven caller share this).
bool InitOrUpdateProbeBudgetTimingAt(bool force, const SYSTEMTIME& now);
bool CheckStartOfNewParitionOfTheHour(WORD minute);
bool ProbeBudgetExceeded(IspCtx* ctx);
void ResetISPHourlyCounters();
DWORD DaysInMonth(WORD year, WORD month);
