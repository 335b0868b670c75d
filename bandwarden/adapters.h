// The machine's network adapters: one snapshot of them with the VPN test and the VPNs' DNS
// servers and gateways, and lookups from interface indices and MAC texts.
#pragma once

#include <windows.h>

#include <iptypes.h>

#include <netinet/in.h>

#include <map>
#include <string>

struct VPNAddressEntry {
    BYTE IsVPN = 0;
    sockaddr_in IPv4{};
    sockaddr_in6 IPv6{};
};

using VPNAddressMap = std::map<DWORD, VPNAddressEntry>;

extern DWORD s_LastExceptionCode;

class CAdaptersAddresses {
public:
    CAdaptersAddresses() = default;
    virtual ~CAdaptersAddresses();
    CAdaptersAddresses(const CAdaptersAddresses&) = delete;
    CAdaptersAddresses& operator=(const CAdaptersAddresses&) = delete;
    virtual const char* ClassName() const { return "CAdaptersAddresses"; }

    void Initialize();
    DWORD CountVPNAdapters(bool refresh);
    DWORD CountConnectedAdapters(DWORD* total);

    PIP_ADAPTER_ADDRESSES pAddresses = nullptr;
    PIP_ADAPTER_INFO pAdapterInfo = nullptr;
    VPNAddressMap VPNDnsServers;
    VPNAddressMap VPNGateways;

private:
    void InitializeAddresses_internal();
    void InitializeAdapterInfo_internal();
    void FreeLists();
    DWORD CountVPNAdapters_internal(bool refresh);
    DWORD CountConnectedAdapters_internal(DWORD* total);
    static int filterException(DWORD code);
};

// The name test on a lower-case adapter description.
bool IsVPNDescription(const std::string& lower_description);

// The first IPv6 address of the interface (16 bytes); false when it has none.
bool GetIpv6Address(LONG if_index, BYTE* address);
// The adapter GUID text ("{...}") of the interface, from a cache that lives as long as the
// process; 0, 8 (no memory), 13 (the interface table failed) or 31 (no such interface).
DWORD GetGUIDStrForIfIndex(DWORD if_index, std::u16string& out);
// The adapter description with "/" made "_", and "#n" after n earlier equal ones; the
// results of GetGUIDStrForIfIndex.
DWORD GetAdapterDescriptionForIfIndex(DWORD if_index, std::u16string& out);
// The interface whose physical address the MAC text names, or -1; a text that is not six
// hexadecimal parts is refused with a log line.
LONG GetIfIndexFromMAC(const std::u16string& mac, char16_t separator, DWORD* if_type);
// Its inner step: the first interface with an IP entry whose physical address is these 1 to
// 8 bytes, or -1.
LONG GetIfIndexFromPhysicalAddress(const BYTE* address, ULONG length, DWORD* if_type);
// 0 and the GUID and description of the physical adapter with the MAC (outputs untouched
// when there is none); 31 for a malformed text or short memory, -1 when the interface table
// fails.
LONG GetGUIDStrFromMAC(const std::string& mac, char separator, std::u16string& guid,
                       std::string& description);
// Its inner step over the 1 to 8 bytes of a physical address.
LONG GetGUIDStrFromPhysicalAddress(const BYTE* address, ULONG length, std::u16string& guid,
                                   std::string& description);
