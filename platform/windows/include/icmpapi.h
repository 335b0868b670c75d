// ICMP echo requests with the system's return values and statuses, sent over raw ICMP and
// ICMPv6 sockets (TTL, do-not-fragment and the IPv6 source as given).
#pragma once

#include <windows.h>

#include <netinet/in.h>

#include <functional>
#include <optional>

typedef ULONG IPAddr;

#define IP_SUCCESS 0
#define IP_STATUS_BASE 11000
#define IP_BUF_TOO_SMALL 11001
#define IP_DEST_NET_UNREACHABLE 11002
#define IP_DEST_HOST_UNREACHABLE 11003
#define IP_DEST_PROT_UNREACHABLE 11004
#define IP_DEST_PORT_UNREACHABLE 11005
#define IP_NO_RESOURCES 11006
#define IP_BAD_OPTION 11007
#define IP_HW_ERROR 11008
#define IP_PACKET_TOO_BIG 11009
#define IP_REQ_TIMED_OUT 11010
#define IP_BAD_REQ 11011
#define IP_BAD_ROUTE 11012
#define IP_TTL_EXPIRED_TRANSIT 11013
#define IP_TTL_EXPIRED_REASSEM 11014
#define IP_GENERAL_FAILURE 11050
#define IP_FLAG_DF 0x2

typedef struct ip_option_information {
    UCHAR Ttl;
    UCHAR Tos;
    UCHAR Flags;
    UCHAR OptionsSize;
    PUCHAR OptionsData;
} IP_OPTION_INFORMATION, *PIP_OPTION_INFORMATION;

typedef struct icmp_echo_reply {
    IPAddr Address;
    ULONG Status;
    ULONG RoundTripTime;
    USHORT DataSize;
    USHORT Reserved;
    PVOID Data;
    IP_OPTION_INFORMATION Options;
} ICMP_ECHO_REPLY, *PICMP_ECHO_REPLY;

#pragma pack(push, 1)
typedef struct _IPV6_ADDRESS_EX {
    USHORT sin6_port;
    ULONG sin6_flowinfo;
    USHORT sin6_addr[8];
    ULONG sin6_scope_id;
} IPV6_ADDRESS_EX;
#pragma pack(pop)

typedef struct icmpv6_echo_reply_lh {
    IPV6_ADDRESS_EX Address;
    ULONG Status;
    unsigned int RoundTripTime;
} ICMPV6_ECHO_REPLY, *PICMPV6_ECHO_REPLY;

typedef void(WINAPI* PIO_APC_ROUTINE)(PVOID, PVOID, ULONG);

WINPLAT_BEGIN_C
WINPLAT_API HANDLE WINAPI IcmpCreateFile(void);
WINPLAT_API HANDLE WINAPI Icmp6CreateFile(void);
WINPLAT_API BOOL WINAPI IcmpCloseHandle(HANDLE handle);
// Answers the number of replies in the buffer; 0 with the status in GetLastError.
WINPLAT_API DWORD WINAPI IcmpSendEcho(HANDLE handle, IPAddr destination, LPVOID request,
                                      WORD request_size, PIP_OPTION_INFORMATION options,
                                      LPVOID reply, DWORD reply_size, DWORD timeout);
WINPLAT_API DWORD WINAPI Icmp6SendEcho2(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc,
                                        PVOID apc_context, struct sockaddr_in6* source,
                                        struct sockaddr_in6* destination, LPVOID request,
                                        WORD request_size, PIP_OPTION_INFORMATION options,
                                        LPVOID reply, DWORD reply_size, DWORD timeout);
WINPLAT_API LPWSTR WINAPI RtlIpv6AddressToStringW(const struct in6_addr* address, LPWSTR text);
WINPLAT_END_C

namespace winplat::icmp_test {
// A reply that a namespace chain cannot make (the same router at two TTLs): the script
// answers it in place of the network for a destination and TTL, or nothing to send.
struct scripted_reply {
    ULONG status = IP_SUCCESS;
    IPAddr address = 0; // network order
    ULONG rtt_ms = 1;
};
using script = std::function<std::optional<scripted_reply>(IPAddr destination, UCHAR ttl)>;
WINPLAT_API void set_script(script s);
// Echo requests sent so far (scripted ones too).
WINPLAT_API unsigned long echoes_sent();
} // namespace winplat::icmp_test
