// GetAdaptersAddresses over the interfaces of the process's network namespace.
#include <windows.h>

#include "iphlpapi.h"
#include "iptypes.h"
#include "winplat_handle.h"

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
        }
    }
    freeifaddrs(list);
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
