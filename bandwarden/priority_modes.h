// Games, real-time audio and other priority-1 applications on a link: the presence
// decision, the priority latch, the game event and the end of the activity.
#pragma once

#include <windows.h>

#include "bandwarden/isp_context.h"

extern bool g_GameStatusSignaledTrue;

// True when the link's "Games" list is not empty, or real-time audio was found while no
// game is present; rt_audio (optional) is set when real-time audio was found.
bool IsGameOrP1OrRTAudioPresent_internal(IspCtx* ctx, BYTE* rt_audio, bool SetRTAudioP1);
bool IsGameOrP1OrRTAudioPresent(IspCtx* ctx, BYTE* rt_audio, bool SetRTAudioP1);
// Ends the real-time-audio state of priority-1 executables whose session ended; the number
// still active.
DWORD RefreshRTAudioP1Apps();
void ClearP1StateForNewGamingMode(IspCtx* ctx, const char* tag);
