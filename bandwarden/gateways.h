// Gateway discovery: the service's gateway list, its fingerprint, and one link context per
// gateway with its identity and initial limits.
#pragma once

#include <windows.h>

#include "bandwarden/service_client.h"

#include <string>
#include <vector>

extern std::vector<LONG> gVectGatewayIDs;
extern std::vector<std::u16string> gVectGatewayMACs;
extern std::vector<std::u16string> gVectGatewayNames;
extern std::vector<ULONGLONG> gVectGatewayDLBW;
extern std::vector<ULONGLONG> gVectGatewayULBW;
extern std::string gTallyerGatewaysFingerprint;
extern DWORD gNumValidGatewayIDs;

HRESULT GetGatewayIDs(INetworkManagerPtr network);
HRESULT DiscoverGateways(DWORD* count);
int CompareGatewayFingerprint(std::string fingerprint);
