// Launch of the per-session audio child and the relay of its reports.
#pragma once

#include <windows.h>

#include <string>

struct AudioThreadTracker;

bool InvokeSelfFromServiceToMonitorForAudio(std::string& out_text, DWORD reserved, DWORD session_id,
                                            HANDLE user_token, AudioThreadTracker* args);
// Cuts the child's report out of one chunk of its output; true when one was found.
bool ExtractAudioReport(const char* data, std::string& report);
// Appends a piece of the child's output (at most 64 KiB are kept) and takes the last
// complete report out of it; false while none is complete.
bool AssembleAudioReport(std::string& pending, const char* data, size_t n, std::string& report);
