// Lookups over the machine's network adapters.
#pragma once

#include <windows.h>

#include <string>

// The first IPv6 address of the interface (16 bytes); false when it has none.
bool GetIpv6Address(LONG if_index, BYTE* address);
// The adapter GUID text ("{...}") of the interface; 0 or a Win32 error.
DWORD GetGUIDStrForIfIndex(DWORD if_index, std::u16string& out);
// The adapter description with "/" made "_", and "#n" after n earlier equal ones.
DWORD GetAdapterDescriptionForIfIndex(DWORD if_index, std::u16string& out);
