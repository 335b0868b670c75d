// Start-up of the process-wide facilities that probing rests on.
#pragma once

#include <windows.h>

#include <netdb.h>

extern LONGLONG gPerfFrequency;
extern bool gWinsockStarted;

bool InitProbeGlobals();
bool UninitProbeGlobals();
bool NetworkInitialize();
// family 2 (IPv4) or 23 (IPv6); the caller frees the list with freeaddrinfo.
struct addrinfo* ResolveAddress(const char* host, void* ignored, int family);
