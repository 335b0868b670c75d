#include "bandwarden/adapters.h"

#include <iptypes.h>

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
