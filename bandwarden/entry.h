// The program's entry with its four modes.
#pragma once

#include <windows.h>

int bandwarden_main(int argc, WCHAR** argv);
bool TestFindWindow();
DWORD CountMyProcessRunning();
int KillOtherProcessesWithMyName();
