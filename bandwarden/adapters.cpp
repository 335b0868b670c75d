#include "bandwarden/adapters.h"

#include "bandwarden/logger.h"
#include "bandwarden/sync.h"

#include <iphlpapi.h>

#include <iptypes.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

// One snapshot of all adapters; empty on failure.
std::vector<char> snapshot(ULONG family, ULONG flags) {
    ULONG size = 16384;
    std::vector<char> buf(size);
    for (int i = 0; i < 3; ++i) {
        ULONG rc = GetAdaptersAddresses(family, flags, nullptr,
                                        reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()), &size);
        if (rc == NO_ERROR)
            return buf;
        if (rc != ERROR_BUFFER_OVERFLOW)
            return {};
        buf.resize(size);
    }
    return {};
}

} // namespace

bool GetIpv6Address(LONG if_index, BYTE* address) {
    auto buf = snapshot(AF_INET6, 0);
    if (buf.empty())
        return false;
    for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()); a; a = a->Next) {
        if (static_cast<LONG>(a->IfIndex) != if_index)
            continue;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next)
            if (u->Address.lpSockaddr && u->Address.lpSockaddr->sa_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(u->Address.lpSockaddr);
                // A link-local address cannot source an echo beyond the link.
                if (in6->sin6_addr.s6_addr[0] == 0xFE && (in6->sin6_addr.s6_addr[1] & 0xC0) == 0x80)
                    continue;
                memcpy(address, &in6->sin6_addr, 16);
                return true;
            }
    }
    return false;
}

DWORD GetGUIDStrForIfIndex(DWORD if_index, std::u16string& out) {
    out.clear();
    auto buf = snapshot(AF_UNSPEC, 0);
    if (buf.empty())
        return ERROR_NOT_FOUND;
    for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()); a; a = a->Next)
        if (a->IfIndex == if_index && a->AdapterName) {
            for (const char* p = a->AdapterName; *p; ++p)
                out.push_back(static_cast<char16_t>(*p));
            return NO_ERROR;
        }
    return ERROR_NOT_FOUND;
}

DWORD GetAdapterDescriptionForIfIndex(DWORD if_index, std::u16string& out) {
    out.clear();
    auto buf = snapshot(AF_UNSPEC, 0);
    if (buf.empty())
        return 13;
    std::vector<std::u16string> earlier;
    for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()); a; a = a->Next) {
        std::u16string d = a->Description ? std::u16string(a->Description) : std::u16string();
        for (auto& ch : d)
            if (ch == u'/')
                ch = u'_';
        if (a->IfIndex == if_index) {
            size_t same = 0;
            for (const auto& e : earlier)
                if (e == d)
                    ++same;
            out = d;
            if (same)
                for (char c : "#" + std::to_string(same))
                    out.push_back(static_cast<char16_t>(c));
            return NO_ERROR;
        }
        earlier.push_back(d);
    }
    return 31;
}

DWORD s_LastExceptionCode = 0;

namespace {

std::string lower_narrow(const WCHAR* w) {
    std::string s;
    for (; w && *w; ++w)
        s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*w & 0xFF))));
    return s;
}

bool contains(const std::string& s, const char* part) {
    return s.find(part) != std::string::npos;
}

bool ends_with(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Six hexadecimal parts split at the separator; false (with a log line) for anything else,
// so that one malformed entry of the service never stops a whole pass.
template <class C>
bool parse_mac(const std::basic_string<C>& text, C separator, BYTE out[6]) {
    std::vector<std::string> parts(1);
    for (C c : text) {
        if (c == separator)
            parts.emplace_back();
        else
            parts.back().push_back(static_cast<char>(c & 0x7F));
    }
    bool ok = parts.size() == 6;
    for (size_t i = 0; ok && i < 6; ++i) {
        const std::string& p = parts[i];
        ok = !p.empty() && p.size() <= 2 && std::all_of(p.begin(), p.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
        });
        if (ok)
            out[i] = static_cast<BYTE>(std::stoul(p, nullptr, 16));
    }
    if (!ok)
        bw::log_line("<ERROR>:", "MAC text is malformed, entry skipped: ",
                     std::string(text.begin(), text.end()));
    return ok;
}

} // namespace

bool IsVPNDescription(const std::string& d) {
    for (const char* p : {"tap-windows", "tap adapter", " tap ", " tap-", "-tap-", "-tap "})
        if (contains(d, p))
            return true;
    if (d.rfind("tap ", 0) == 0 || d.rfind("tap-", 0) == 0 || ends_with(d, " tap") ||
        ends_with(d, "-tap"))
        return true;
    for (const char* p : {"vpn", "sonicwall", "anyconnect", "pangp", "perimeter", "nord", "encrypt",
                          "vypr", "ikev2", "sstp", "pptp", "ncp secure", "shrew soft", "shrewsoft ",
                          "juniper networks virtual"})
        if (contains(d, p))
            return true;
    return false;
}

CAdaptersAddresses::~CAdaptersAddresses() {
    if (pAddresses)
        HeapFree(GetProcessHeap(), 0, pAddresses);
}

int CAdaptersAddresses::filterException(DWORD code) {
    s_LastExceptionCode = code;
    printf(">>>>>>>>>>>>>>>>>>>>[[ CAdaptersAddresses::filterException 0x%lx ]]\n\n",
           static_cast<unsigned long>(code));
    fflush(stdout);
    return 1;
}

void CAdaptersAddresses::InitializeAddresses_internal() {
    if (pAddresses)
        return;
    ULONG size = 15000;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto* block = static_cast<PIP_ADAPTER_ADDRESSES>(HeapAlloc(GetProcessHeap(), 0, size));
        if (!block)
            throw Exception("CAdaptersAddresses::InitializeAddresses_internal: out of memory");
        ULONG rc = GetAdaptersAddresses(AF_UNSPEC, 0x90, nullptr, block, &size);
        if (rc == NO_ERROR || rc == ERROR_NO_DATA) {
            pAddresses = block;
            return;
        }
        HeapFree(GetProcessHeap(), 0, block);
        if (rc != ERROR_BUFFER_OVERFLOW) {
            bw::log_quiet(bw::LOG_DEBUG,
                          u"CAdaptersAddresses::InitializeAddresses_internal: GetAdaptersAddresses "
                          u"failed %lu",
                          static_cast<unsigned long>(rc));
            fflush(stdout);
            return;
        }
    }
    bw::log_quiet(
        bw::LOG_DEBUG,
        u"CAdaptersAddresses::InitializeAddresses_internal: GetAdaptersAddresses failed %lu",
        static_cast<unsigned long>(ERROR_BUFFER_OVERFLOW));
    fflush(stdout);
}

void CAdaptersAddresses::Initialize() {
    try {
        InitializeAddresses_internal();
    } catch (const Exception& e) {
        filterException(e.error_number() ? static_cast<DWORD>(e.error_number())
                                         : static_cast<DWORD>(E_OUTOFMEMORY));
        bw::log_quiet(bw::LOG_ERROR,
                      u"CAdaptersAddresses::Initialize: __EXCEPTION__ - s_LastExceptionCode=0x%08x",
                      static_cast<unsigned>(s_LastExceptionCode));
    } catch (...) {
        filterException(static_cast<DWORD>(E_FAIL));
        bw::log_quiet(bw::LOG_ERROR,
                      u"CAdaptersAddresses::Initialize: __EXCEPTION__ - s_LastExceptionCode=0x%08x",
                      static_cast<unsigned>(s_LastExceptionCode));
    }
}

DWORD CAdaptersAddresses::CountVPNAdapters_internal(bool refresh) {
    VPNDnsServers.clear();
    VPNGateways.clear();
    if (refresh) {
        if (pAddresses)
            HeapFree(GetProcessHeap(), 0, pAddresses);
        pAddresses = nullptr;
        Initialize();
    }
    if (!pAddresses) {
        bw::log_quiet(bw::LOG_DEBUG,
                      u"CAdaptersAddresses::CountVPNAdapters_internal: not initialized");
        fflush(stdout);
        return 0;
    }
    auto store = [](VPNAddressMap& map, DWORD index, const SOCKET_ADDRESS& a) {
        if (!a.lpSockaddr)
            return;
        VPNAddressEntry& e = map[index];
        if (a.lpSockaddr->sa_family == AF_INET)
            memcpy(&e.IPv4, a.lpSockaddr, sizeof e.IPv4);
        else if (a.lpSockaddr->sa_family == AF_INET6)
            memcpy(&e.IPv6, a.lpSockaddr, sizeof e.IPv6);
    };
    DWORD count = 0;
    for (auto* a = pAddresses; a; a = a->Next) {
        const std::string d = lower_narrow(a->Description);
        if (contains(d, "teredo"))
            continue;
        const bool up = a->OperStatus == IfOperStatusUp;
        if (up) {
            for (auto* g = a->FirstGatewayAddress; g; g = g->Next)
                store(VPNGateways, a->IfIndex, g->Address);
            for (auto* s = a->FirstDnsServerAddress; s; s = s->Next)
                store(VPNDnsServers, a->IfIndex, s->Address);
        }
        const bool tap_windows = contains(d, "tap-windows adapter");
        const bool by_name = contains(d, "virtual") || IsVPNDescription(d);
        const DWORD t = a->IfType;
        const bool considered =
            t == 6 || t == 23 || t == 28 || t == 53 || t == 131 || tap_windows || by_name;
        if (!considered || !up)
            continue;
        if (tap_windows || by_name || t == 23 || t == 131 || t == 28) {
            ++count;
            VPNDnsServers[a->IfIndex].IsVPN = 1;
            VPNGateways[a->IfIndex].IsVPN = 1;
        }
    }
    return count;
}

DWORD CAdaptersAddresses::CountVPNAdapters(bool refresh) {
    try {
        return CountVPNAdapters_internal(refresh);
    } catch (...) {
        filterException(static_cast<DWORD>(E_FAIL));
        bw::log_quiet(
            bw::LOG_ERROR,
            u"CAdaptersAddresses::CountVPNAdapters: __EXCEPTION__ - s_LastExceptionCode=0x%08x",
            static_cast<unsigned>(s_LastExceptionCode));
        return 0;
    }
}

DWORD CAdaptersAddresses::CountConnectedAdapters_internal(DWORD* total) {
    *total = 0;
    if (!pAddresses) {
        bw::log_quiet(bw::LOG_WARN,
                      u"CAdaptersAddresses::GetIPAddressesForInterface: not initialized");
        fflush(stdout);
        return 0;
    }
    DWORD up = 0;
    for (auto* a = pAddresses; a; a = a->Next) {
        if (a->IfType != 71 && a->IfType != 6)
            continue;
        const std::string d = lower_narrow(a->Description);
        bool excluded = IsVPNDescription(d);
        for (const char* p :
             {"virtual", "bluetooth", "loopback", "teredo", "multiplexor", "miniport"})
            excluded = excluded || contains(d, p);
        if (excluded)
            continue;
        ++*total;
        if (a->OperStatus == IfOperStatusUp)
            ++up;
    }
    return up;
}

DWORD CAdaptersAddresses::CountConnectedAdapters(DWORD* total) {
    try {
        return CountConnectedAdapters_internal(total);
    } catch (...) {
        filterException(static_cast<DWORD>(E_FAIL));
        bw::log_quiet(bw::LOG_ERROR,
                      u"CAdaptersAddresses::CountConnectedAdapters: __EXCEPTION__ - "
                      u"s_LastExceptionCode=0x%08x",
                      static_cast<unsigned>(s_LastExceptionCode));
        return 0;
    }
}

LONG GetIfIndexFromMAC(const std::u16string& mac, char16_t separator, DWORD* if_type) {
    if (if_type)
        *if_type = 1;
    BYTE want[6];
    if (!parse_mac(mac, separator, want))
        return -1;
    auto buf = snapshot(AF_UNSPEC, 0);
    for (auto* a = buf.empty() ? nullptr : reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()); a;
         a = a->Next)
        if (a->PhysicalAddressLength == 6 && memcmp(a->PhysicalAddress, want, 6) == 0) {
            if (if_type)
                *if_type = a->IfType;
            return static_cast<LONG>(a->IfIndex);
        }
    return -1;
}

LONG GetGUIDStrFromMAC(const std::string& mac, char separator, std::u16string& guid,
                       std::string& description) {
    BYTE want[6];
    if (!parse_mac(mac, separator, want))
        return 31;
    auto buf = snapshot(AF_UNSPEC, 0);
    if (buf.empty())
        return -1;
    for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()); a; a = a->Next) {
        if ((a->IfType != 71 && a->IfType != 6) || a->PhysicalAddressLength != 6 ||
            memcmp(a->PhysicalAddress, want, 6) != 0)
            continue;
        const std::string d = lower_narrow(a->Description);
        bool excluded = IsVPNDescription(d);
        for (const char* p : {"virtual", "filter", "bluetooth", "pcap", "scheduler", "loopback",
                              "teredo", "multiplexor", "miniport"})
            excluded = excluded || contains(d, p);
        if (excluded)
            continue;
        guid.clear();
        for (const char* p = a->AdapterName; p && *p; ++p)
            guid.push_back(static_cast<char16_t>(*p));
        description.clear();
        for (const WCHAR* w = a->Description; w && *w; ++w)
            description.push_back(static_cast<char>(*w & 0xFF));
    }
    return 0;
}
