// GetAdaptersAddresses, GetAdaptersInfo and GetIfTable over the interfaces of the process's
// network namespace.
#include <windows.h>

#include "iphlpapi.h"
#include "iptypes.h"
#include "winplat_handle.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#define ARPHRD_LOOPBACK 772
#define ARPHRD_NONE 0xFFFE
#define ARPHRD_PPP 512
#include <map>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

std::mutex s_lock;
std::map<std::string, std::u16string> s_descriptions;
std::map<std::string, std::vector<std::string>> s_dns;
std::map<std::string, bool> s_down;

std::string read_sys(const std::string& ifname, const char* file) {
    std::ifstream in("/sys/class/net/" + ifname + "/" + file);
    std::string s;
    std::getline(in, s);
    return s;
}

struct adapter_info {
    std::string name;
    unsigned index = 0;
    std::vector<sockaddr_storage> unicast;
    std::vector<in_addr> masks; // one per IPv4 entry of unicast, in order
    std::vector<sockaddr_storage> dns;
    std::vector<sockaddr_storage> gateways;
    std::string guid;
    std::u16string description;
    BYTE mac[8] = {};
    ULONG mac_len = 0;
    DWORD type = IF_TYPE_OTHER;
    bool up = false;
    ULONG mtu = 0;
};

// A stable GUID from the interface name, so that a name keeps its adapter name.
std::string guid_of(const std::string& name) {
    uint64_t h1 = 1469598103934665603ull, h2 = 1099511628211ull;
    for (unsigned char c : name) {
        h1 = (h1 ^ c) * 1099511628211ull;
        h2 = (h2 + c) * 6364136223846793005ull + 1442695040888963407ull;
    }
    char buf[48];
    snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(h1 >> 32),
             static_cast<unsigned>((h1 >> 16) & 0xFFFF), static_cast<unsigned>(h1 & 0xFFFF),
             static_cast<unsigned>(h2 >> 48),
             static_cast<unsigned long long>(h2 & 0xFFFFFFFFFFFFull));
    return buf;
}

DWORD type_of(const std::string& name) {
    int arptype = atoi(read_sys(name, "type").c_str());
    if (arptype == ARPHRD_LOOPBACK)
        return IF_TYPE_SOFTWARE_LOOPBACK;
    if (arptype == ARPHRD_NONE || arptype == ARPHRD_PPP)
        return IF_TYPE_PROP_VIRTUAL; // tun devices
    std::ifstream wireless("/sys/class/net/" + name + "/wireless");
    if (wireless.good())
        return IF_TYPE_IEEE80211;
    return IF_TYPE_ETHERNET_CSMACD;
}

std::vector<sockaddr_storage> ipv4_gateways(unsigned index) {
    std::vector<sockaddr_storage> out;
    ULONG size = 0;
    if (GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER)
        return out;
    std::vector<char> buf(size);
    auto* t = reinterpret_cast<PMIB_IPFORWARDTABLE>(buf.data());
    if (GetIpForwardTable(t, &size, FALSE) != NO_ERROR)
        return out;
    for (DWORD i = 0; i < t->dwNumEntries; ++i)
        if (t->table[i].dwForwardIfIndex == index && t->table[i].dwForwardDest == 0 &&
            t->table[i].dwForwardNextHop != 0) {
            sockaddr_storage ss{};
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = t->table[i].dwForwardNextHop;
            out.push_back(ss);
        }
    return out;
}

std::vector<adapter_info> collect(ULONG family) {
    std::map<std::string, adapter_info> by_name;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name)
            continue;
        adapter_info& ai = by_name[a->ifa_name];
        ai.name = a->ifa_name;
        if (a->ifa_addr &&
            (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6) &&
            (family == AF_UNSPEC || family == a->ifa_addr->sa_family)) {
            sockaddr_storage ss{};
            memcpy(&ss, a->ifa_addr,
                   a->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            ai.unicast.push_back(ss);
            if (a->ifa_addr->sa_family == AF_INET) {
                in_addr m{};
                if (a->ifa_netmask)
                    m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr;
                ai.masks.push_back(m);
            }
        }
    }
    freeifaddrs(list);
    // Windows lists an adapter's link-local IPv6 addresses after its other ones; Linux often
    // has them first.
    for (auto& [name, ai] : by_name)
        std::stable_partition(ai.unicast.begin(), ai.unicast.end(), [](const sockaddr_storage& s) {
            if (s.ss_family != AF_INET6)
                return true;
            const auto* b = reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr.s6_addr;
            return !(b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
        });
    std::vector<adapter_info> out;
    std::lock_guard<std::mutex> g(s_lock);
    for (auto& [name, ai] : by_name) {
        ai.index = if_nametoindex(name.c_str());
        if (ai.index == 0)
            continue;
        ai.guid = guid_of(name);
        ai.type = type_of(name);
        std::string mac = read_sys(name, "address");
        unsigned v[6];
        if (sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) ==
            6) {
            for (int i = 0; i < 6; ++i)
                ai.mac[i] = static_cast<BYTE>(v[i]);
            ai.mac_len = 6;
        }
        ai.mtu = static_cast<ULONG>(atoi(read_sys(name, "mtu").c_str()));
        std::string oper = read_sys(name, "operstate");
        ai.up = (oper == "up" || oper == "unknown") && !(s_down.count(name) && s_down[name]);
        auto d = s_descriptions.find(name);
        ai.description =
            d != s_descriptions.end() ? d->second : std::u16string(name.begin(), name.end());
        auto dns = s_dns.find(name);
        if (dns != s_dns.end())
            for (const auto& text : dns->second) {
                sockaddr_storage ss{};
                auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
                if (inet_pton(AF_INET, text.c_str(), &in4->sin_addr) == 1)
                    in4->sin_family = AF_INET;
                else if (inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1)
                    in6->sin6_family = AF_INET6;
                else
                    continue;
                ai.dns.push_back(ss);
            }
        out.push_back(std::move(ai));
    }
    for (auto& ai : out)
        ai.gateways = ipv4_gateways(ai.index);
    return out;
}

// Bump allocation inside the caller's buffer.
struct arena {
    char* base;
    size_t size;
    size_t used = 0;
    void* take(size_t n) {
        n = (n + 7) & ~size_t(7);
        if (used + n > size)
            return nullptr;
        void* p = base + used;
        used += n;
        memset(p, 0, n);
        return p;
    }
};

size_t addr_len(const sockaddr_storage& s) {
    return s.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

template <class Node>
Node* chain(arena& a, const std::vector<sockaddr_storage>& addrs, bool* ok) {
    Node* head = nullptr;
    Node** tail = &head;
    for (const auto& s : addrs) {
        auto* n = static_cast<Node*>(a.take(sizeof(Node)));
        auto* sa = static_cast<sockaddr*>(a.take(addr_len(s)));
        if (!n || !sa) {
            *ok = false;
            return head;
        }
        memcpy(sa, &s, addr_len(s));
        n->Address.lpSockaddr = sa;
        n->Address.iSockaddrLength = static_cast<INT>(addr_len(s));
        *tail = n;
        tail = &n->Next;
    }
    return head;
}

WCHAR* wide(arena& a, const std::u16string& s, bool* ok) {
    auto* w = static_cast<WCHAR*>(a.take((s.size() + 1) * sizeof(WCHAR)));
    if (!w) {
        *ok = false;
        return nullptr;
    }
    memcpy(w, s.data(), s.size() * sizeof(WCHAR));
    return w;
}

size_t needed(const std::vector<adapter_info>& v) {
    size_t n = 0;
    auto r = [](size_t x) { return (x + 7) & ~size_t(7); };
    for (const auto& ai : v) {
        n += r(sizeof(IP_ADAPTER_ADDRESSES)) + r(ai.guid.size() + 1) +
             2 * r((ai.description.size() + 1) * sizeof(WCHAR)) + r(sizeof(WCHAR)) +
             r((ai.name.size() + 1) * sizeof(WCHAR));
        for (const auto* list : {&ai.unicast, &ai.dns, &ai.gateways})
            n += list->size() * (r(sizeof(IP_ADAPTER_UNICAST_ADDRESS)) + r(sizeof(sockaddr_in6)));
    }
    return n;
}

} // namespace

extern "C" ULONG WINAPI GetAdaptersAddresses(ULONG family, ULONG flags, PVOID,
                                             PIP_ADAPTER_ADDRESSES addresses, PULONG size) {
    if (!size)
        return ERROR_INVALID_PARAMETER;
    DWORD e;
    if (winplat::take_injected_failure("GetAdaptersAddresses", &e))
        return e;
    auto v = collect(family);
    if (v.empty())
        return ERROR_NO_DATA;
    size_t need = needed(v);
    if (!addresses || *size < need) {
        *size = static_cast<ULONG>(need);
        return ERROR_BUFFER_OVERFLOW;
    }
    arena a{reinterpret_cast<char*>(addresses), *size};
    bool ok = true;
    IP_ADAPTER_ADDRESSES** tail = nullptr;
    for (const auto& ai : v) {
        auto* r = static_cast<IP_ADAPTER_ADDRESSES*>(a.take(sizeof(IP_ADAPTER_ADDRESSES)));
        if (!r)
            return ERROR_BUFFER_OVERFLOW;
        if (tail)
            *tail = r;
        tail = &r->Next;
        r->IfIndex = r->Ipv6IfIndex = ai.index;
        r->AdapterName = static_cast<PCHAR>(a.take(ai.guid.size() + 1));
        if (r->AdapterName)
            memcpy(r->AdapterName, ai.guid.c_str(), ai.guid.size() + 1);
        r->FirstUnicastAddress = chain<IP_ADAPTER_UNICAST_ADDRESS>(a, ai.unicast, &ok);
        r->FirstDnsServerAddress = chain<IP_ADAPTER_DNS_SERVER_ADDRESS>(a, ai.dns, &ok);
        if (flags & GAA_FLAG_INCLUDE_GATEWAYS)
            r->FirstGatewayAddress = chain<IP_ADAPTER_GATEWAY_ADDRESS>(a, ai.gateways, &ok);
        r->DnsSuffix = wide(a, u"", &ok);
        r->Description = wide(a, ai.description, &ok);
        r->FriendlyName = wide(a, std::u16string(ai.name.begin(), ai.name.end()), &ok);
        memcpy(r->PhysicalAddress, ai.mac, sizeof ai.mac);
        r->PhysicalAddressLength = ai.mac_len;
        r->Mtu = ai.mtu;
        r->IfType = ai.type;
        r->OperStatus = ai.up ? IfOperStatusUp : IfOperStatusDown;
        if (!ok)
            return ERROR_BUFFER_OVERFLOW;
    }
    return NO_ERROR;
}

namespace {

// The 8-bit form of a description: its units' low bytes.
std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s)
        out.push_back(static_cast<char>(c & 0xFF));
    return out;
}

void dotted(char (&out)[16], const in_addr& a) {
    memset(out, 0, sizeof out);
    inet_ntop(AF_INET, &a, out, sizeof out);
}

} // namespace

extern "C" ULONG WINAPI GetAdaptersInfo(PIP_ADAPTER_INFO info, PULONG size) {
    if (!size)
        return ERROR_INVALID_PARAMETER;
    DWORD e;
    if (winplat::take_injected_failure("GetAdaptersInfo", &e))
        return e;
    std::vector<adapter_info> v;
    for (auto& ai : collect(AF_INET))
        if (ai.type != IF_TYPE_SOFTWARE_LOOPBACK)
            v.push_back(std::move(ai));
    if (v.empty())
        return ERROR_NO_DATA;
    // The first address and gateway sit in the record; further ones take a node each.
    size_t extra = 0;
    for (const auto& ai : v) {
        if (ai.unicast.size() > 1)
            extra += ai.unicast.size() - 1;
        if (ai.gateways.size() > 1)
            extra += ai.gateways.size() - 1;
    }
    const size_t need = v.size() * sizeof(IP_ADAPTER_INFO) + extra * sizeof(IP_ADDR_STRING);
    if (!info || *size < need) {
        *size = static_cast<ULONG>(need);
        return ERROR_BUFFER_OVERFLOW;
    }
    memset(info, 0, need);
    auto* nodes = reinterpret_cast<IP_ADDR_STRING*>(info + v.size());
    auto fill = [&nodes](IP_ADDR_STRING& head, const std::vector<in_addr>& addrs,
                         const std::vector<in_addr>& masks) {
        dotted(head.IpAddress.String, in_addr{});
        dotted(head.IpMask.String, in_addr{});
        IP_ADDR_STRING* tail = nullptr;
        for (size_t i = 0; i < addrs.size(); ++i) {
            IP_ADDR_STRING* n = i == 0 ? &head : nodes++;
            dotted(n->IpAddress.String, addrs[i]);
            dotted(n->IpMask.String, i < masks.size() ? masks[i] : in_addr{});
            if (tail)
                tail->Next = n;
            tail = n;
        }
    };
    for (size_t k = 0; k < v.size(); ++k) {
        const adapter_info& ai = v[k];
        IP_ADAPTER_INFO& r = info[k];
        r.Next = k + 1 < v.size() ? &info[k + 1] : nullptr;
        r.ComboIndex = r.Index = ai.index;
        snprintf(r.AdapterName, sizeof r.AdapterName, "%s", ai.guid.c_str());
        snprintf(r.Description, sizeof r.Description, "%s", narrow(ai.description).c_str());
        r.AddressLength = ai.mac_len;
        memcpy(r.Address, ai.mac, sizeof r.Address);
        r.Type = ai.type;
        std::vector<in_addr> addrs, gateways;
        for (const auto& s : ai.unicast)
            addrs.push_back(reinterpret_cast<const sockaddr_in*>(&s)->sin_addr);
        for (const auto& s : ai.gateways)
            gateways.push_back(reinterpret_cast<const sockaddr_in*>(&s)->sin_addr);
        fill(r.IpAddressList, addrs, ai.masks);
        fill(r.GatewayList, gateways, {});
    }
    return NO_ERROR;
}

extern "C" DWORD WINAPI GetIfTable(PMIB_IFTABLE table, PULONG size, BOOL) {
    if (!size)
        return ERROR_INVALID_PARAMETER;
    DWORD e;
    if (winplat::take_injected_failure("GetIfTable", &e))
        return e;
    auto v = collect(AF_UNSPEC);
    const size_t need =
        offsetof(MIB_IFTABLE, table) + std::max<size_t>(v.size(), 1) * sizeof(MIB_IFROW);
    if (!table || *size < need) {
        *size = static_cast<ULONG>(need);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    memset(table, 0, need);
    table->dwNumEntries = static_cast<DWORD>(v.size());
    for (size_t k = 0; k < v.size(); ++k) {
        const adapter_info& ai = v[k];
        MIB_IFROW& r = table->table[k];
        const std::string name = "\\DEVICE\\TCPIP_" + ai.guid;
        for (size_t i = 0; i < name.size() && i + 1 < MAX_INTERFACE_NAME_LEN; ++i)
            r.wszName[i] = static_cast<WCHAR>(name[i]);
        r.dwIndex = ai.index;
        r.dwType = ai.type;
        r.dwMtu = ai.mtu;
        r.dwPhysAddrLen = ai.mac_len;
        memcpy(r.bPhysAddr, ai.mac, sizeof r.bPhysAddr);
        r.dwAdminStatus = 1;
        r.dwOperStatus = ai.up ? IF_OPER_STATUS_OPERATIONAL : IF_OPER_STATUS_NON_OPERATIONAL;
        const std::string d = narrow(ai.description).substr(0, MAXLEN_IFDESCR - 1);
        memcpy(r.bDescr, d.data(), d.size());
        r.dwDescrLen = static_cast<DWORD>(d.size() + 1);
    }
    return NO_ERROR;
}

namespace winplat::adapter_test {
void set_description(const std::string& ifname, const std::u16string& description) {
    std::lock_guard<std::mutex> g(s_lock);
    if (description.empty())
        s_descriptions.erase(ifname);
    else
        s_descriptions[ifname] = description;
}
void set_dns_servers(const std::string& ifname, const std::vector<std::string>& servers) {
    std::lock_guard<std::mutex> g(s_lock);
    s_dns[ifname] = servers;
}
void set_down(const std::string& ifname, bool down) {
    std::lock_guard<std::mutex> g(s_lock);
    s_down[ifname] = down;
}
void clear() {
    std::lock_guard<std::mutex> g(s_lock);
    s_descriptions.clear();
    s_dns.clear();
    s_down.clear();
}
} // namespace winplat::adapter_test
