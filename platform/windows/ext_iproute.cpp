// IP Helper's IPv4 forwarding table and route changes over the kernel's routing table (of
// the network namespace the process runs in), interface entries and the process heap.
#include <windows.h>

#include "iphlpapi.h"
#include "winplat_handle.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <net/route.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Translates between the kernel's IPv4 routing table and IP Helper rows. Reads parse
// /proc/net/route afresh on each call, so nothing is cached; adding and deleting share
// route_ioctl, which fills an rtentry and turns errno into a Windows error. GetIpInterfaceEntry
// combines the same route list with values from /sys. The heap functions stand apart and wrap
// malloc, calloc and free.
std::vector<MIB_IPFORWARDROW> read_routes() {
    std::vector<MIB_IPFORWARDROW> rows;
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string ifname;
        unsigned long dest, gw, flags, refcnt, use, metric, mask;
        // Addresses, flags and mask are hexadecimal and the counters decimal; the stream keeps its
        // base until it is switched. A line that doesn't parse is skipped.
        if (!(ss >> ifname >> std::hex >> dest >> gw >> flags >> std::dec >> refcnt >> use >>
              metric >> std::hex >> mask))
            continue;
        if (!(flags & RTF_UP))
            continue;
        MIB_IPFORWARDROW r{};
        r.dwForwardDest = static_cast<DWORD>(dest);
        r.dwForwardMask = static_cast<DWORD>(mask);
        r.dwForwardNextHop = static_cast<DWORD>(gw);
        // Becomes 0 if the interface has gone since the line was read.
        r.dwForwardIfIndex = if_nametoindex(ifname.c_str());
        r.dwForwardType = (flags & RTF_GATEWAY) ? 4 : 3; // indirect or direct
        r.dwForwardProto = 2;                            // local
        r.dwForwardMetric1 = static_cast<DWORD>(metric);
        r.dwForwardMetric2 = r.dwForwardMetric3 = r.dwForwardMetric4 = r.dwForwardMetric5 =
            0xFFFFFFFF;
        rows.push_back(r);
    }
    return rows;
}

DWORD route_ioctl(unsigned long request, const MIB_IPFORWARDROW* row) {
    char ifname[IF_NAMESIZE] = {};
    if (!if_indextoname(row->dwForwardIfIndex, ifname))
        return ERROR_INVALID_PARAMETER;
    rtentry rt{};
    auto set = [](sockaddr* sa, DWORD addr) {
        auto* in = reinterpret_cast<sockaddr_in*>(sa);
        in->sin_family = AF_INET;
        // Row addresses are already in network order, so nothing is swapped.
        in->sin_addr.s_addr = addr;
    };
    set(&rt.rt_dst, row->dwForwardDest);
    set(&rt.rt_genmask, row->dwForwardMask);
    set(&rt.rt_gateway, row->dwForwardNextHop);
    rt.rt_flags = RTF_UP | (row->dwForwardNextHop ? RTF_GATEWAY : 0) |
                  (row->dwForwardMask == 0xFFFFFFFF ? RTF_HOST : 0);
    // Points at the local buffer, which must stay alive until the ioctl returns.
    rt.rt_dev = ifname;
    // The kernel takes the metric plus one, with 0 for unspecified: 10 is passed as 11. Values
    // from 0x7FFF up would not fit the short and are passed as 0.
    rt.rt_metric =
        static_cast<short>(row->dwForwardMetric1 < 0x7FFF ? row->dwForwardMetric1 + 1 : 0);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ERROR_NOT_SUPPORTED;
    int r = ioctl(fd, request, &rt);
    // Saved first, because close may overwrite errno.
    int err = errno;
    close(fd);
    if (r == 0)
        return NO_ERROR;
    switch (err) {
    case EEXIST:
        return ERROR_OBJECT_ALREADY_EXISTS;
    case EPERM:
    case EACCES:
        return ERROR_ACCESS_DENIED;
    case ESRCH:
    case ENOENT:
        return ERROR_NOT_FOUND;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

} // namespace

extern "C" {

DWORD WINAPI GetIpForwardTable(PMIB_IPFORWARDTABLE table, PULONG size, BOOL) {
    if (!size)
        return ERROR_INVALID_PARAMETER;
    DWORD e;
    if (winplat::take_injected_failure("GetIpForwardTable", &e))
        return e;
    auto rows = read_routes();
    // Counts at least one row, so even an empty table asks for room for one.
    ULONG need = static_cast<ULONG>(sizeof(DWORD) +
                                    (rows.empty() ? 1 : rows.size()) * sizeof(MIB_IPFORWARDROW));
    // Callers usually ask for the size first and then call again. Routes may be added in between,
    // so the second call can fail this way too and should be repeated with the new size.
    if (!table || *size < need) {
        *size = need;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    table->dwNumEntries = static_cast<DWORD>(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        table->table[i] = rows[i];
    return NO_ERROR;
}

DWORD WINAPI CreateIpForwardEntry(PMIB_IPFORWARDROW row) {
    if (!row)
        return ERROR_INVALID_PARAMETER;
    DWORD e;
    if (winplat::take_injected_failure("CreateIpForwardEntry", &e))
        return e;
    return route_ioctl(SIOCADDRT, row);
}

DWORD WINAPI DeleteIpForwardEntry(PMIB_IPFORWARDROW row) {
    if (!row)
        return ERROR_INVALID_PARAMETER;
    DWORD e;
    if (winplat::take_injected_failure("DeleteIpForwardEntry", &e))
        return e;
    return route_ioctl(SIOCDELRT, row);
}

void WINAPI InitializeIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
    // Callers set InterfaceIndex after this, as GetIpInterfaceEntry finds the interface by it.
    memset(row, 0, sizeof *row);
}

DWORD WINAPI GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
    if (!row)
        return ERROR_INVALID_PARAMETER;
    DWORD e;
    if (winplat::take_injected_failure("GetIpInterfaceEntry", &e))
        return e;
    char ifname[IF_NAMESIZE] = {};
    if (!if_indextoname(row->InterfaceIndex, ifname))
        return ERROR_NOT_FOUND;
    // Linux keeps no per-interface metric; the smallest route metric over it stands in.
    ULONG metric = 0xFFFFFFFF;
    // Routes with metrics 100 and 600 give 100; an interface without routes keeps the starting
    // value and reports 0.
    for (const auto& r : read_routes())
        if (r.dwForwardIfIndex == row->InterfaceIndex && r.dwForwardMetric1 < metric)
            metric = r.dwForwardMetric1;
    row->Metric = metric == 0xFFFFFFFF ? 0 : metric;
    std::ifstream mtu(std::string("/sys/class/net/") + ifname + "/mtu");
    mtu >> row->NlMtu;
    std::ifstream carrier(std::string("/sys/class/net/") + ifname + "/carrier");
    // Stays 0 if the file can't be read, as for an interface that is down, which then counts as
    // not connected.
    int c = 0;
    carrier >> c;
    row->Connected = c ? 1 : 0;
    return NO_ERROR;
}

HANDLE WINAPI GetProcessHeap(void) {
    static int heap;
    // The address serves only as a non-null token; HeapAlloc and HeapFree ignore the handle.
    return &heap;
}

LPVOID WINAPI HeapAlloc(HANDLE, DWORD flags, SIZE_T bytes) {
    DWORD e;
    if (winplat::take_injected_failure("HeapAlloc", &e))
        return nullptr;
    // A request for 0 bytes gets 1, so a null result means failure.
    return (flags & HEAP_ZERO_MEMORY) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
}

BOOL WINAPI HeapFree(HANDLE, DWORD, LPVOID memory) {
    // Memory must come from HeapAlloc; null is accepted and does nothing.
    free(memory);
    return TRUE;
}

} // extern "C"
