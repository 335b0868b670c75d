// Adapter addresses of IP Helper: one record per interface of the machine's (the test's
// network namespace's) links, with stable GUID names, types from the link kind and the
// descriptions, states and DNS servers a test sets.
#pragma once

#include <windows.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#define MAX_ADAPTER_ADDRESS_LENGTH 8
#define IF_TYPE_OTHER 1
#define IF_TYPE_ETHERNET_CSMACD 6
#define IF_TYPE_PPP 23
#define IF_TYPE_SOFTWARE_LOOPBACK 24
#define IF_TYPE_PROP_VIRTUAL 53
#define IF_TYPE_IEEE80211 71
#define IF_TYPE_TUNNEL 131
#define IF_TYPE_WWANPP 243
#define IF_TYPE_WWANPP2 244
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_NO_DATA 232L
#define GAA_FLAG_INCLUDE_GATEWAYS 0x0080

typedef enum { IfOperStatusUp = 1, IfOperStatusDown = 2 } IF_OPER_STATUS;

typedef struct _SOCKET_ADDRESS {
    struct sockaddr* lpSockaddr;
    INT iSockaddrLength;
} SOCKET_ADDRESS;

typedef struct _IP_ADAPTER_UNICAST_ADDRESS {
    struct _IP_ADAPTER_UNICAST_ADDRESS* Next;
    SOCKET_ADDRESS Address;
} IP_ADAPTER_UNICAST_ADDRESS, *PIP_ADAPTER_UNICAST_ADDRESS;

typedef struct _IP_ADAPTER_DNS_SERVER_ADDRESS {
    struct _IP_ADAPTER_DNS_SERVER_ADDRESS* Next;
    SOCKET_ADDRESS Address;
} IP_ADAPTER_DNS_SERVER_ADDRESS, *PIP_ADAPTER_DNS_SERVER_ADDRESS;

typedef struct _IP_ADAPTER_GATEWAY_ADDRESS {
    struct _IP_ADAPTER_GATEWAY_ADDRESS* Next;
    SOCKET_ADDRESS Address;
} IP_ADAPTER_GATEWAY_ADDRESS, *PIP_ADAPTER_GATEWAY_ADDRESS;

typedef struct _IP_ADAPTER_ADDRESSES {
    struct _IP_ADAPTER_ADDRESSES* Next;
    DWORD IfIndex;
    PCHAR AdapterName;
    PIP_ADAPTER_UNICAST_ADDRESS FirstUnicastAddress;
    PIP_ADAPTER_DNS_SERVER_ADDRESS FirstDnsServerAddress;
    PWCHAR DnsSuffix;
    PWCHAR Description;
    PWCHAR FriendlyName;
    BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
    ULONG PhysicalAddressLength;
    ULONG Mtu;
    DWORD IfType;
    IF_OPER_STATUS OperStatus;
    DWORD Ipv6IfIndex;
    PIP_ADAPTER_GATEWAY_ADDRESS FirstGatewayAddress;
} IP_ADAPTER_ADDRESSES, *PIP_ADAPTER_ADDRESSES;

WINPLAT_BEGIN_C
// All adapters of the family (AF_UNSPEC, AF_INET, AF_INET6) in one caller buffer.
WINPLAT_API ULONG WINAPI GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved,
                                              PIP_ADAPTER_ADDRESSES addresses, PULONG size);
WINPLAT_END_C

namespace winplat::adapter_test {
// What Linux does not keep: a description, an operational state and DNS servers per
// interface name ("" clears the description, an empty list the servers).
WINPLAT_API void set_description(const std::string& ifname, const std::u16string& description);
WINPLAT_API void set_dns_servers(const std::string& ifname,
                                 const std::vector<std::string>& servers);
WINPLAT_API void set_down(const std::string& ifname, bool down);
WINPLAT_API void clear();
} // namespace winplat::adapter_test
