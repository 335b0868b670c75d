// ICMP echoes of the stand-in layer over raw sockets: one request per call, the reply
// matched by identifier and sequence (also inside a time-exceeded or unreachable error),
// with the system's statuses.
#include <windows.h>

#include "icmpapi.h"
#include "winplat_handle.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Sends ICMP echoes over raw sockets and blocks until the matching answer, an ICMP error about the
// request, or the time-out. The create calls return an icmp_handle that owns one socket of one
// address family, which IcmpCloseHandle closes and frees. Both send functions build the packet,
// then let wait_reply pass each received datagram to a lambda that accepts only answers to this
// request. On the IPv4 side a test script can supply the answer before anything reaches the
// network. The script, the sent counter and the sequence number are shared by all handles.
struct icmp_handle {
    int family;
    int fd;
};

// Guards s_script only; the two counters below are atomic.
std::mutex s_script_lock;
winplat::icmp_test::script s_script;
std::atomic<unsigned long> s_sent{0};
// Shared by both families and all threads. The identifier is the same throughout the process, so
// the sequence is what tells concurrent requests apart.
std::atomic<uint16_t> s_sequence{1};

// One's complement sum over big-endian 16-bit words. The checksum field must be zero when this
// runs. For 08 00 00 00 12 34 00 01 the sum is 0x1A35 and the result 0xE5CA, in network order.
uint16_t checksum(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    // A lone last byte counts as the high half of a word padded with zero.
    if (len & 1)
        sum += static_cast<uint32_t>(p[len - 1] << 8);
    // Folding can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

uint16_t identifier() {
    // Keeps the low 16 bits: process 70000 gives 4464.
    return static_cast<uint16_t>(getpid() & 0xFFFF);
}

HANDLE open_handle(int family) {
    DWORD e;
    if (winplat::take_injected_failure(family == AF_INET ? "IcmpCreateFile" : "Icmp6CreateFile",
                                       &e))
        return INVALID_HANDLE_VALUE;
    int fd =
        socket(family, SOCK_RAW | SOCK_CLOEXEC, family == AF_INET ? IPPROTO_ICMP : IPPROTO_ICMPV6);
    if (fd < 0) {
        // Raw sockets need a privilege on Linux; lacking it is reported apart from a family the
        // system can't provide.
        SetLastError(errno == EPERM || errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    return new icmp_handle{family, fd};
}

// Null, INVALID_HANDLE_VALUE and a handle of the other family give null. Any other value is
// dereferenced, so it must be a live handle from open_handle.
icmp_handle* as_icmp(HANDLE h, int family) {
    if (!h || h == INVALID_HANDLE_VALUE)
        return nullptr;
    auto* ih = static_cast<icmp_handle*>(h);
    return ih->family == family ? ih : nullptr;
}

ULONG unreachable_status(int code) {
    switch (code) {
    case 0:
        return IP_DEST_NET_UNREACHABLE;
    case 1:
        return IP_DEST_HOST_UNREACHABLE;
    case 2:
        return IP_DEST_PROT_UNREACHABLE;
    case 3:
        return IP_DEST_PORT_UNREACHABLE;
    case 4:
        return IP_PACKET_TOO_BIG;
    default:
        // Codes without a status of their own, such as 13, count as host unreachable.
        return IP_DEST_HOST_UNREACHABLE;
    }
}

using clock_type = std::chrono::steady_clock;

// Uses the steady clock, so setting the system time doesn't disturb time-outs or round-trip times.
ULONG elapsed_ms(clock_type::time_point start) {
    return static_cast<ULONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

// Waits for the matching answer; false on time-out.
template <class Match>
bool wait_reply(int fd, DWORD timeout, clock_type::time_point start, Match match) {
    // Matching looks only at headers near the start, so a longer datagram cut to this size is
    // still recognised.
    uint8_t buf[2048];
    for (;;) {
        // Worked out afresh each round from the start time, so unrelated traffic can't stretch the
        // wait: with a time-out of 1000 and 300 ms gone, poll gets 700. A time-out of 0 fails
        // without polling.
        long left = static_cast<long>(timeout) - static_cast<long>(elapsed_ms(start));
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        // A signal interrupted the wait; go round again with the time that remains.
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0)
            continue;
        // A raw socket also receives ICMP meant for other processes and other calls, so a datagram
        // that doesn't match is dropped and the wait goes on.
        if (match(buf, static_cast<size_t>(n), from))
            return true;
    }
}

bool fill_v4_reply(LPVOID reply, DWORD reply_size, IPAddr from, ULONG status, ULONG rtt,
                   UCHAR ttl) {
    // Asks for 8 bytes beyond the structure, though only the structure is written.
    if (reply_size < sizeof(ICMP_ECHO_REPLY) + 8) {
        SetLastError(IP_BUF_TOO_SMALL);
        return false;
    }
    auto* r = static_cast<ICMP_ECHO_REPLY*>(reply);
    // Fields not set below read as zero; the echoed data is not passed back.
    memset(r, 0, sizeof *r);
    r->Address = from;
    r->Status = status;
    r->RoundTripTime = rtt;
    r->Options.Ttl = ttl;
    return true;
}

} // namespace

extern "C" {

HANDLE WINAPI IcmpCreateFile(void) {
    return open_handle(AF_INET);
}

HANDLE WINAPI Icmp6CreateFile(void) {
    return open_handle(AF_INET6);
}

BOOL WINAPI IcmpCloseHandle(HANDLE h) {
    if (!h || h == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Serves handles of both families, so the family isn't checked. The handle is freed here and
    // must not be used again.
    auto* ih = static_cast<icmp_handle*>(h);
    close(ih->fd);
    delete ih;
    return TRUE;
}

DWORD WINAPI IcmpSendEcho(HANDLE h, IPAddr dest, LPVOID request, WORD request_size,
                          PIP_OPTION_INFORMATION options, LPVOID reply, DWORD reply_size,
                          DWORD timeout) {
    icmp_handle* ih = as_icmp(h, AF_INET);
    if (!ih || !reply) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD e;
    if (winplat::take_injected_failure("IcmpSendEcho", &e))
        return 0;
    UCHAR ttl = options ? options->Ttl : 128;
    // Counted before the script is asked, so scripted answers and failed sends are included.
    ++s_sent;
    winplat::icmp_test::script script;
    {
        std::lock_guard<std::mutex> g(s_script_lock);
        // The script is copied under the lock and run outside it, so it may call set_script itself
        // and doesn't hold up other threads.
        script = s_script;
    }
    if (script) {
        // A result that tests false means the script has no answer, and the echo goes to the
        // network.
        if (auto r = script(dest, ttl)) {
            if (!fill_v4_reply(reply, reply_size, r->address, r->status, r->rtt_ms, ttl))
                return 0;
            return 1;
        }
    }
    // The socket outlives the call, so TTL, TOS and fragmentation are set each time; otherwise the
    // previous call's options would carry over.
    int t = ttl;
    setsockopt(ih->fd, IPPROTO_IP, IP_TTL, &t, sizeof t);
    int tos = options ? options->Tos : 0;
    setsockopt(ih->fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    // IP_PMTUDISC_DO sets the don't-fragment bit and makes sendto fail with EMSGSIZE for an
    // oversized packet, which becomes IP_PACKET_TOO_BIG below.
    int pmtu = options && (options->Flags & IP_FLAG_DF) ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    setsockopt(ih->fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);

    const uint16_t id = identifier();
    const uint16_t seq = s_sequence++;
    // Starts zeroed, which gives the checksum field the zero that checksum() needs.
    std::vector<uint8_t> pkt(sizeof(icmphdr) + request_size);
    auto* hdr = reinterpret_cast<icmphdr*>(pkt.data());
    hdr->type = ICMP_ECHO;
    hdr->code = 0;
    hdr->un.echo.id = htons(id);
    hdr->un.echo.sequence = htons(seq);
    if (request && request_size)
        memcpy(pkt.data() + sizeof(icmphdr), request, request_size);
    // Must come after the header and data are complete, as it covers both.
    hdr->checksum = checksum(pkt.data(), pkt.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = dest;
    // Taken right before sending, so socket setup counts toward neither the round trip nor the
    // time-out.
    auto start = clock_type::now();
    if (sendto(ih->fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
        0) {
        // A local send failure returns 0 with the status as last error. An ICMP error from the
        // network instead returns 1 with the status in the reply.
        SetLastError(errno == EMSGSIZE       ? IP_PACKET_TOO_BIG
                     : errno == ENETUNREACH  ? IP_DEST_NET_UNREACHABLE
                     : errno == EHOSTUNREACH ? IP_DEST_HOST_UNREACHABLE
                                             : IP_GENERAL_FAILURE);
        return 0;
    }
    ULONG status = 0;
    IPAddr from_addr = 0;
    UCHAR reply_ttl = 0;
    bool got = wait_reply(
        ih->fd, timeout, start, [&](const uint8_t* b, size_t n, const sockaddr_storage& from) {
            if (n < sizeof(iphdr))
                return false;
            const auto* ip = reinterpret_cast<const iphdr*>(b);
            // The header length is in 32-bit words, 5 meaning 20 bytes; IP options move the ICMP
            // header further back.
            size_t ihl = ip->ihl * 4u;
            if (n < ihl + sizeof(icmphdr))
                return false;
            const auto* ic = reinterpret_cast<const icmphdr*>(b + ihl);
            const IPAddr src = reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr;
            if (ic->type == ICMP_ECHOREPLY) {
                // Turns away answers to other pings and late answers to earlier requests.
                if (ntohs(ic->un.echo.id) != id || ntohs(ic->un.echo.sequence) != seq)
                    return false;
                status = IP_SUCCESS;
            } else if (ic->type == ICMP_TIME_EXCEEDED || ic->type == ICMP_DEST_UNREACH) {
                // The error quotes our request's IP header and the first 8 bytes of its ICMP.
                size_t inner = ihl + sizeof(icmphdr);
                if (n < inner + sizeof(iphdr))
                    return false;
                const auto* qip = reinterpret_cast<const iphdr*>(b + inner);
                size_t qihl = qip->ihl * 4u;
                // With two 20-byte IP headers the quoted one starts at 28 and the quoted ICMP at
                // 48, so 56 bytes are needed. Protocol and destination must be those of our
                // request.
                if (n < inner + qihl + 8 || qip->protocol != IPPROTO_ICMP || qip->daddr != dest)
                    return false;
                const auto* qic = reinterpret_cast<const icmphdr*>(b + inner + qihl);
                if (qic->type != ICMP_ECHO || ntohs(qic->un.echo.id) != id ||
                    ntohs(qic->un.echo.sequence) != seq)
                    return false;
                status = ic->type == ICMP_TIME_EXCEEDED
                             ? (ic->code == 0 ? IP_TTL_EXPIRED_TRANSIT : IP_TTL_EXPIRED_REASSEM)
                             : unreachable_status(ic->code);
            } else {
                return false;
            }
            // For an error this is the host that reported it, not the target, which is what lets a
            // caller trace a route by raising the TTL.
            from_addr = src;
            reply_ttl = ip->ttl;
            return true;
        });
    if (!got) {
        SetLastError(IP_REQ_TIMED_OUT);
        return 0;
    }
    if (!fill_v4_reply(reply, reply_size, from_addr, status, elapsed_ms(start), reply_ttl))
        return 0;
    return 1;
}

// Works synchronously: the event, APC routine and context are ignored, and the reply is filled in
// by the time it returns 1.
DWORD WINAPI Icmp6SendEcho2(HANDLE h, HANDLE, PIO_APC_ROUTINE, PVOID, sockaddr_in6* source,
                            sockaddr_in6* dest, LPVOID request, WORD request_size,
                            PIP_OPTION_INFORMATION options, LPVOID reply, DWORD reply_size,
                            DWORD timeout) {
    icmp_handle* ih = as_icmp(h, AF_INET6);
    if (!ih || !dest || !reply) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD e;
    if (winplat::take_injected_failure("Icmp6SendEcho2", &e))
        return 0;
    // Checked before sending; the IPv4 path checks its buffer only when filling the reply.
    if (reply_size < sizeof(ICMPV6_ECHO_REPLY) + 8) {
        SetLastError(IP_BUF_TOO_SMALL);
        return 0;
    }
    ++s_sent;
    if (source) {
        sockaddr_in6 src = *source;
        src.sin6_family = AF_INET6;
        src.sin6_port = 0;
        // EINVAL from bind is tolerated, and the echo goes on with whatever address the socket
        // has.
        if (bind(ih->fd, reinterpret_cast<sockaddr*>(&src), sizeof src) < 0 && errno != EINVAL) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    int hops = options ? options->Ttl : 128;
    setsockopt(ih->fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
    // ICMPv6 checksums are filled in by the kernel for raw ICMPv6 sockets.
    const uint16_t id = identifier();
    const uint16_t seq = s_sequence++;
    std::vector<uint8_t> pkt(sizeof(icmp6_hdr) + request_size);
    auto* hdr = reinterpret_cast<icmp6_hdr*>(pkt.data());
    hdr->icmp6_type = ICMP6_ECHO_REQUEST;
    hdr->icmp6_code = 0;
    hdr->icmp6_id = htons(id);
    hdr->icmp6_seq = htons(seq);
    if (request && request_size)
        memcpy(pkt.data() + sizeof(icmp6_hdr), request, request_size);
    // Copying the whole address keeps the scope id, which link-local targets need.
    sockaddr_in6 to = *dest;
    to.sin6_family = AF_INET6;
    to.sin6_port = 0;
    auto start = clock_type::now();
    if (sendto(ih->fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
        0) {
        SetLastError(errno == ENETUNREACH ? IP_DEST_NET_UNREACHABLE : IP_GENERAL_FAILURE);
        return 0;
    }
    ULONG status = 0;
    in6_addr from_addr{};
    bool got = wait_reply(
        ih->fd, timeout, start, [&](const uint8_t* b, size_t n, const sockaddr_storage& from) {
            // Raw ICMPv6 sockets deliver the ICMPv6 message without the IPv6 header.
            if (n < sizeof(icmp6_hdr))
                return false;
            const auto* ic = reinterpret_cast<const icmp6_hdr*>(b);
            if (ic->icmp6_type == ICMP6_ECHO_REPLY) {
                if (ntohs(ic->icmp6_id) != id || ntohs(ic->icmp6_seq) != seq)
                    return false;
                status = IP_SUCCESS;
            } else if (ic->icmp6_type == ICMP6_TIME_EXCEEDED ||
                       ic->icmp6_type == ICMP6_DST_UNREACH) {
                // The quoted request: a 40-byte IPv6 header, then our echo header.
                size_t q = sizeof(icmp6_hdr) + 40;
                // The quoted echo header starts at 48, so 56 bytes are needed. Byte 6 of the
                // quoted IPv6 header is its next-header field, so a quote with extension headers
                // doesn't match.
                if (n < q + sizeof(icmp6_hdr) || b[sizeof(icmp6_hdr) + 6] != IPPROTO_ICMPV6)
                    return false;
                const auto* qic = reinterpret_cast<const icmp6_hdr*>(b + q);
                if (qic->icmp6_type != ICMP6_ECHO_REQUEST || ntohs(qic->icmp6_id) != id ||
                    ntohs(qic->icmp6_seq) != seq)
                    return false;
                // Unreachable code 4 is a port and 0 a missing route; the others, such as 3, count
                // as host unreachable.
                status = ic->icmp6_type == ICMP6_TIME_EXCEEDED ? IP_TTL_EXPIRED_TRANSIT
                         : ic->icmp6_code == 4                 ? IP_DEST_PORT_UNREACHABLE
                         : ic->icmp6_code == 0                 ? IP_DEST_NET_UNREACHABLE
                                                               : IP_DEST_HOST_UNREACHABLE;
            } else {
                return false;
            }
            from_addr = reinterpret_cast<const sockaddr_in6&>(from).sin6_addr;
            return true;
        });
    if (!got) {
        SetLastError(IP_REQ_TIMED_OUT);
        return 0;
    }
    auto* r = static_cast<ICMPV6_ECHO_REPLY*>(reply);
    memset(r, 0, sizeof *r);
    memcpy(r->Address.sin6_addr, &from_addr, 16);
    r->Status = status;
    r->RoundTripTime = elapsed_ms(start);
    return 1;
}

// There is no length parameter: text must have room for INET6_ADDRSTRLEN characters. Returns the
// position of the terminator so that callers can append; "::1" returns text + 3.
LPWSTR WINAPI RtlIpv6AddressToStringW(const in6_addr* address, LPWSTR text) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, address, buf, sizeof buf);
    size_t n = strlen(buf);
    for (size_t i = 0; i < n; ++i)
        text[i] = static_cast<WCHAR>(buf[i]);
    text[n] = 0;
    return text + n;
}

} // extern "C"

namespace winplat::icmp_test {
void set_script(script s) {
    std::lock_guard<std::mutex> g(s_script_lock);
    // An empty script sends later echoes to the network again. A call that has already copied the
    // old script still uses it.
    s_script = std::move(s);
}
unsigned long echoes_sent() {
    // A running total that set_script doesn't reset, so compare values taken before and after.
    return s_sent.load();
}
} // namespace winplat::icmp_test
