/*
 * Answers questions about network adapters from two sources. CAdaptersAddresses holds a snapshot
 * of the adapter lists, loaded by Initialize or by a refresh, and its counting methods walk that
 * snapshot; their guarded wrappers turn an exception into a zero count and a stored code. The free
 * functions read the system tables afresh, apart from cached GUID texts, and match rows by
 * interface index or physical address. Both sides share one VPN name test, which expects
 * lower-case text. Nothing here takes a lock, so users of one snapshot must take turns.
 */
#include "bandwarden/adapters.h"

#include "bandwarden/logger.h"
#include "bandwarden/sync.h"
#include "bandwarden/wformat.h"

#include <iphlpapi.h>
#include <oleauto.h>
#include <winplat_seh.h>

#include <iptypes.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <string>
#include <vector>

using bw::LOG_DEBUG;
using bw::LOG_ERROR;
using bw::LOG_WARN;

// Shared by all instances and written by filterException. A success does not reset it, so a
// non-zero value says that some call failed, not that the latest one did.
DWORD s_LastExceptionCode = 0;

namespace {

// What a fault guard sees of a C++ exception thrown inside it.
constexpr DWORD kCppExceptionCode = 0xE06D7363;

// Runs a guarded step; false with the exception's code when it raised one.
template <class F>
bool run_guarded(F&& step, DWORD* code) {
    // The code is written on failure only. The typed handler must stand first, since the catch-all
    // has no code to read and reports the general C++ one.
    try {
        step();
        return true;
    } catch (const winplat::seh_exception& x) {
        *code = x.code;
    } catch (...) {
        *code = kCppExceptionCode;
    }
    return false;
}

// The interface table in a process-heap block: one row's room first, then the size asked
// for.
class if_table {
public:
    if_table() = default;
    // Frees the block on each return path of the lookups, so they need no cleanup of their own.
    ~if_table() {
        if (m_table)
            HeapFree(GetProcessHeap(), 0, m_table);
    }
    // A copy would hold the same block and free it twice.
    if_table(const if_table&) = delete;
    if_table& operator=(const if_table&) = delete;
    // 0, ERROR_NOT_ENOUGH_MEMORY when no block could be had, else GetIfTable's error.
    DWORD read() {
        // Ties the first request to the known layout: 4 bytes of row count and one row of 860
        // bytes.
        static_assert(sizeof(MIB_IFTABLE) == 864, "one row of the interface table");
        // Call read once per object, because the block pointer is overwritten here without freeing
        // an earlier one.
        ULONG size = sizeof(MIB_IFTABLE);
        m_table = static_cast<PMIB_IFTABLE>(HeapAlloc(GetProcessHeap(), 0, size));
        if (!m_table)
            return ERROR_NOT_ENOUGH_MEMORY;
        DWORD rc = GetIfTable(m_table, &size, FALSE);
        // The first call has put the needed size into size. If the table grows again before the
        // second call, that call's error is returned and there is no third try.
        if (rc == ERROR_INSUFFICIENT_BUFFER) {
            HeapFree(GetProcessHeap(), 0, m_table);
            m_table = static_cast<PMIB_IFTABLE>(HeapAlloc(GetProcessHeap(), 0, size));
            if (!m_table)
                return ERROR_NOT_ENOUGH_MEMORY;
            rc = GetIfTable(m_table, &size, FALSE);
        }
        return rc;
    }
    // Meaningful after read returned 0; after a failed read the block may exist with unset
    // contents.
    DWORD size() const { return m_table ? m_table->dwNumEntries : 0; }
    // There is no range check: i must be below size().
    const MIB_IFROW& operator[](DWORD i) const { return m_table->table[i]; }

private:
    PMIB_IFTABLE m_table = nullptr;
};

// The part of a row's name from the first "{" on; empty when there is none.
std::u16string guid_of(const MIB_IFROW& row) {
    std::u16string name;
    // The name may fill the whole array without a terminator, hence the bound as well as the test
    // for zero. A name such as "\DEVICE\TCPIP_{1A2B}" comes out as "{1A2B}".
    for (size_t i = 0; i < MAX_INTERFACE_NAME_LEN && row.wszName[i]; ++i)
        name.push_back(row.wszName[i]);
    const size_t brace = name.find(u'{');
    return brace == std::u16string::npos ? std::u16string() : name.substr(brace);
}

std::string description_of(const MIB_IFROW& row) {
    // The stated length is capped at the array size, and strnlen then stops at a terminator inside
    // it. Without that, equal descriptions could differ in trailing zero bytes and fail the
    // comparisons below.
    const size_t cap = std::min<size_t>(row.dwDescrLen, MAXLEN_IFDESCR);
    const char* d = reinterpret_cast<const char*>(row.bDescr);
    return std::string(d, strnlen(d, cap));
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Keeps the low byte of each character, which suits a search for ASCII words but not display:
// U+0141 turns into "a". A null pointer gives an empty string.
std::string lower_narrow(const WCHAR* w) {
    std::string s;
    for (; w && *w; ++w)
        s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*w & 0xFF))));
    return s;
}

bool contains(const std::string& s, const char* part) {
    return s.find(part) != std::string::npos;
}

// The size test comes first, since s.size() - n would wrap around for a shorter text.
bool ends_with(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Six hexadecimal parts split at the separator; false when the count differs.
template <class C>
bool parse_mac(const std::basic_string<C>& text, C separator, BYTE out[6]) {
    // Starting with one empty part makes n separators yield n + 1 parts. "00-1A-2B-3C-4D-5E" split
    // at "-" gives six, while twelve digits without separators give one and are refused.
    std::vector<std::string> parts(1);
    for (C c : text) {
        if (c == separator)
            parts.emplace_back();
        else // a character outside ASCII is no digit: stoi stops there as on a wide text
            parts.back().push_back(static_cast<unsigned>(c) < 0x80 ? static_cast<char>(c) : '\x7f');
    }
    if (parts.size() != 6)
        return false;
    // A part that is no number, or too large for an int, raises stoi's own error to the caller.
    for (size_t i = 0; i < 6; ++i)
        out[i] = static_cast<BYTE>(std::stoi(parts[i], nullptr, 16));
    return true;
}

// The interface table's failures, as GetGUIDStrForIfIndex and its sibling report them.
DWORD table_failure(DWORD rc) {
    if (rc == ERROR_NOT_ENOUGH_MEMORY) {
        bw::log_line_at(LOG_ERROR, "GetGUIDStrForIfIndex - no memory needed to call GetIfTable - "
                                   "sizeof(MIB_IFTABLE)");
        return 8;
    }
    // The system's own error number goes to the log; the caller gets 13 whatever it was.
    bw::log_line_at(LOG_ERROR, "GetGUIDStrForIfIndex - GetIfTable failed with error: ",
                    static_cast<unsigned long>(rc));
    return 13;
}

} // namespace

// The address buffer must have room for 16 bytes and is left untouched when the result is false.
bool GetIpv6Address(LONG if_index, BYTE* address) {
    ULONG size = 15000;
    PIP_ADAPTER_ADDRESSES list = nullptr;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list can grow between two calls, so a too small buffer is tried again with the size the
    // call reported, three times at most. Starting rc at ERROR_BUFFER_OVERFLOW lets the first
    // round run.
    for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        list = static_cast<PIP_ADAPTER_ADDRESSES>(HeapAlloc(GetProcessHeap(), 0, size));
        if (!list) {
            printf("Memory allocation failed for IP_ADAPTER_ADDRESSES struct\n");
            return false;
        }
        rc = GetAdaptersAddresses(AF_INET6, GAA_FLAG_INCLUDE_PREFIX, nullptr, list, &size);
        if (rc == ERROR_BUFFER_OVERFLOW) {
            HeapFree(GetProcessHeap(), 0, list);
            // Cleared so that the error path below does not free the block a second time.
            list = nullptr;
        }
    }
    if (rc != NO_ERROR) {
        if (list)
            HeapFree(GetProcessHeap(), 0, list);
        printf("Call to GetAdaptersAddresses failed with error: %lu\n",
               static_cast<unsigned long>(rc));
        if (rc == ERROR_NO_DATA) {
            printf("\tNo addresses were found for the requested parameters\n");
        } else {
            WCHAR text[512];
            // No arguments are supplied for placeholders in the system text, so they must be left
            // as they stand.
            if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               rc, 0, text, 512, nullptr))
                printf("\tError: %s", bw::to_utf8(text).c_str());
        }
        return false;
    }
    bool found = false;
    for (auto* a = list; a && !found; a = a->Next) {
        if (static_cast<LONG>(a->IfIndex) != if_index)
            continue;
        // The family is tested before the cast, because the generic pointer may lead to a
        // structure of another size. The break and the found flag together end both loops at the
        // first match.
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next)
            if (u->Address.lpSockaddr && u->Address.lpSockaddr->sa_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(u->Address.lpSockaddr);
                memcpy(address, &in6->sin6_addr, 16);
                found = true;
                break;
            }
    }
    HeapFree(GetProcessHeap(), 0, list);
    return found;
}

DWORD GetGUIDStrForIfIndex(DWORD if_index, std::u16string& out) {
    // Indices name the same adapter for as long as the process runs.
    static std::map<DWORD, std::u16string> s_cache;
    // Cleared first, so a failed lookup leaves an empty text rather than the caller's old one.
    out.clear();
    auto hit = s_cache.find(if_index);
    if (hit != s_cache.end()) {
        out = hit->second;
        return NO_ERROR;
    }
    if_table table;
    if (DWORD rc = table.read(); rc != NO_ERROR)
        return table_failure(rc);
    for (DWORD i = 0; i < table.size(); ++i)
        if (table[i].dwIndex == if_index) {
            out = guid_of(table[i]);
            // Hits alone are cached; an unknown index or a failed table is looked up again next
            // time. A name without a brace is stored as an empty text and still counts as success.
            s_cache[if_index] = out;
            return NO_ERROR;
        }
    return 31;
}

DWORD GetAdapterDescriptionForIfIndex(DWORD if_index, std::u16string& out) {
    out.clear();
    if_table table;
    if (DWORD rc = table.read(); rc != NO_ERROR)
        return table_failure(rc);
    for (DWORD i = 0; i < table.size(); ++i) {
        if (table[i].dwIndex != if_index)
            continue;
        const std::string d = description_of(table[i]);
        // Rows before this one with the same raw description set the suffix, so the result depends
        // on table order. Of two rows called "Card 10/100", the first becomes "Card 10_100" and
        // the second "Card 10_100#1".
        size_t same = 0;
        for (DWORD k = 0; k < i; ++k)
            if (description_of(table[k]) == d)
                ++same;
        for (char c : d)
            out.push_back(c == '/' ? u'_' : static_cast<char16_t>(static_cast<unsigned char>(c)));
        if (same)
            for (char c : "#" + std::to_string(same))
                out.push_back(static_cast<char16_t>(c));
        return NO_ERROR;
    }
    return 31;
}

// The word "tap" must be set off by spaces or hyphens, so that a word such as "tape" does not
// match by itself. The text must already be lower case.
bool IsVPNDescription(const std::string& d) {
    for (const char* p : {"tap-windows", "tap adapter", " tap ", " tap-", "-tap-", "-tap "})
        if (contains(d, p))
            return true;
    // These cover "tap" at the very start or end, where one separator is absent: "tap device" and
    // "my-tap" match, the bare word "tap" does not.
    if (d.rfind("tap ", 0) == 0 || d.rfind("tap-", 0) == 0 || ends_with(d, " tap") ||
        ends_with(d, "-tap"))
        return true;
    // These match inside longer words too, so "encrypt" also finds "encrypted".
    for (const char* p : {"vpn", "sonicwall", "anyconnect", "pangp", "perimeter", "nord", "encrypt",
                          "vypr", "ikev2", "sstp", "pptp", "ncp secure", "shrew soft", "shrewsoft ",
                          "juniper networks virtual"})
        if (contains(d, p))
            return true;
    return false;
}

CAdaptersAddresses::~CAdaptersAddresses() {
    FreeLists();
}

// The null pointers are what lets the loaders fill the lists again. Pointers a caller took from
// the old lists are dead after this.
void CAdaptersAddresses::FreeLists() {
    if (pAddresses)
        HeapFree(GetProcessHeap(), 0, pAddresses);
    if (pAdapterInfo)
        HeapFree(GetProcessHeap(), 0, pAdapterInfo);
    pAddresses = nullptr;
    pAdapterInfo = nullptr;
}

// Stores the code before the callers log it, as their log lines read s_LastExceptionCode. The
// returned 1 is not used by them.
int CAdaptersAddresses::filterException(DWORD code) {
    s_LastExceptionCode = code;
    printf(">>>>>>>>>>>>>>>>>>>>[[ CAdaptersAddresses::filterException 0x%lx ]]\n\n",
           static_cast<unsigned long>(code));
    fflush(stdout);
    return 1;
}

// A list already loaded is kept, so new data needs FreeLists first, as a refresh does.
void CAdaptersAddresses::InitializeAddresses_internal() {
    if (pAddresses)
        return;
    ULONG size = 15000;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        auto* block = static_cast<PIP_ADAPTER_ADDRESSES>(HeapAlloc(GetProcessHeap(), 0, size));
        if (!block)
            throw Exception("CAdaptersAddresses::InitializeAddresses_internal: out of memory");
        // Gateways are not delivered unless asked for, and CountVPNAdapters_internal reads them;
        // DNS servers come by default.
        rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_GATEWAYS,
                                  nullptr, block, &size);
        if (rc == NO_ERROR || rc == ERROR_NO_DATA) {
            pAddresses = block;
            return;
        }
        HeapFree(GetProcessHeap(), 0, block);
    }
    // A failed call is logged and not thrown. pAddresses stays null, and the counting methods then
    // report 0.
    bw::log_echoed(
        LOG_DEBUG,
        u"CAdaptersAddresses::InitializeAddresses_internal: GetAdaptersAddresses failed %lu",
        static_cast<unsigned long>(rc));
    fflush(stdout);
}

void CAdaptersAddresses::InitializeAdapterInfo_internal() {
    if (pAdapterInfo)
        return;
    ULONG size = 15000;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        auto* block = static_cast<PIP_ADAPTER_INFO>(HeapAlloc(GetProcessHeap(), 0, size));
        if (!block)
            throw Exception("CAdaptersAddresses::InitializeAdapterInfo_internal: out of memory");
        rc = GetAdaptersInfo(block, &size);
        if (rc == NO_ERROR || rc == ERROR_NO_DATA) {
            pAdapterInfo = block;
            return;
        }
        HeapFree(GetProcessHeap(), 0, block);
    }
    bw::log_echoed(
        LOG_DEBUG,
        u"CAdaptersAddresses::InitializeAdapterInfo_internal: GetAdaptersInfo failed %lu",
        static_cast<unsigned long>(rc));
    fflush(stdout);
}

// An exception in the first loader skips the second, and none leaves this method. Calling again
// loads just the list that is still absent.
void CAdaptersAddresses::Initialize() {
    DWORD code = 0;
    if (!run_guarded(
            [this] {
                InitializeAddresses_internal();
                InitializeAdapterInfo_internal();
            },
            &code)) {
        filterException(code);
        bw::log_echoed(
            LOG_ERROR,
            u"CAdaptersAddresses::Initialize: __EXCEPTION__ - s_LastExceptionCode=0x%08x",
            static_cast<unsigned>(s_LastExceptionCode));
    }
}

DWORD CAdaptersAddresses::CountVPNAdapters_internal(bool refresh) {
    // The maps are emptied before the snapshot is checked, so a missing snapshot cannot leave
    // addresses from an earlier count.
    VPNDnsServers.clear();
    VPNGateways.clear();
    if (refresh) {
        FreeLists();
        Initialize();
    }
    if (!pAddresses) {
        bw::log_echoed(LOG_DEBUG,
                       u"CAdaptersAddresses::CountVPNAdapters_internal: not initialized");
        fflush(stdout);
        return 0;
    }
    // Keeps one address per family and interface: a later one overwrites an earlier one. A null
    // address is dropped before map[index] could create an empty entry.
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
        // Addresses are stored for adapters that are up whether or not they are VPNs, so readers
        // of the maps must look at IsVPN.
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
        // Types 6 and 53 pass the test above but need a matching name to count here. A type 6
        // adapter called "virtual switch" counts, one called "pcie controller" does not, and a
        // type 23 adapter counts under either name.
        if (tap_windows || by_name || t == 23 || t == 131 || t == 28) {
            ++count;
            // Indexing creates the entry if needed, so a counted VPN is in both maps even without
            // DNS servers or gateways.
            VPNDnsServers[a->IfIndex].IsVPN = 1;
            VPNGateways[a->IfIndex].IsVPN = 1;
        }
    }
    return count;
}

// A result of 0 can mean no VPN, no snapshot or an exception; after an exception the maps may be
// partly filled.
DWORD CAdaptersAddresses::CountVPNAdapters(bool refresh) {
    DWORD count = 0, code = 0;
    if (run_guarded([&] { count = CountVPNAdapters_internal(refresh); }, &code))
        return count;
    filterException(code);
    bw::log_echoed(
        LOG_ERROR,
        u"CAdaptersAddresses::CountVPNAdapters: __EXCEPTION__ - s_LastExceptionCode=0x%08x",
        static_cast<unsigned>(s_LastExceptionCode));
    return 0;
}

DWORD CAdaptersAddresses::CountConnectedAdapters_internal(DWORD* total) {
    *total = 0;
    if (!pAddresses) {
        bw::log_echoed(LOG_WARN,
                       u"CAdaptersAddresses::GetIPAddressesForInterface: not initialized");
        fflush(stdout);
        return 0;
    }
    DWORD up = 0;
    // Works on the snapshot as it stands, without a refresh. Two matching cards with one unplugged
    // give a total of 2 and a result of 1.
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
    DWORD up = 0, code = 0;
    if (run_guarded([&] { up = CountConnectedAdapters_internal(total); }, &code))
        return up;
    filterException(code);
    bw::log_echoed(LOG_ERROR,
                   u"CAdaptersAddresses::CountConnectedAdapters: __EXCEPTION__ - "
                   u"s_LastExceptionCode=0x%08x",
                   static_cast<unsigned>(s_LastExceptionCode));
    return 0;
}

LONG GetIfIndexFromPhysicalAddress(const BYTE* address, ULONG length, DWORD* if_type) {
    if (!address || length < 1 || length > MAXLEN_PHYSADDR) {
        printf("GetIfIndexFromMAC - bad args: %p, %u\n", static_cast<const void*>(address),
               static_cast<unsigned>(length));
        return -1;
    }
    if_table table;
    if (DWORD rc = table.read(); rc != NO_ERROR) {
        if (rc == ERROR_NOT_ENOUGH_MEMORY)
            printf("GetIfIndexFromMAC - no memory needed to call GetIfTable - "
                   "sizeof(MIB_IFTABLE)\n");
        else
            printf("GetIfIndexFromMAC - GetIfTable failed with error: %lu\n",
                   static_cast<unsigned long>(rc));
        return -1;
    }
    for (DWORD i = 0; i < table.size(); ++i) {
        const MIB_IFROW& row = table[i];
        if (row.dwPhysAddrLen != length || memcmp(row.bPhysAddr, address, length) != 0)
            continue;
        // Several rows can carry one physical address. A row counts once the system has an IPv4 or
        // IPv6 interface for its index, which passes over rows that IP does not use.
        for (USHORT family : {AF_INET, AF_INET6}) {
            MIB_IPINTERFACE_ROW ip;
            // This call sets the whole row to defaults, so it must come before the family and
            // index that serve as the key.
            InitializeIpInterfaceEntry(&ip);
            ip.Family = family;
            ip.InterfaceIndex = row.dwIndex;
            if (GetIpInterfaceEntry(&ip) == NO_ERROR) {
                if (if_type)
                    *if_type = row.dwType;
                return static_cast<LONG>(row.dwIndex);
            }
        }
    }
    return -1;
}

// The type is preset to 1 and keeps that value when the text is malformed or no interface matches.
LONG GetIfIndexFromMAC(const std::u16string& mac, char16_t separator, DWORD* if_type) {
    if (if_type)
        *if_type = 1;
    BYTE want[6];
    if (!parse_mac(mac, separator, want))
        return -1;
    return GetIfIndexFromPhysicalAddress(want, 6, if_type);
}

// A result of 0 does not prove a match, so callers should empty both outputs first and test them
// afterwards.
LONG GetGUIDStrFromPhysicalAddress(const BYTE* address, ULONG length, std::u16string& guid,
                                   std::string& description) {
    if (!address || length < 1 || length > MAXLEN_PHYSADDR) {
        printf("GetGUIDStrFromMAC - bad args: %p, %u\n", static_cast<const void*>(address),
               static_cast<unsigned>(length));
        return 31;
    }
    if_table table;
    if (DWORD rc = table.read(); rc != NO_ERROR) {
        if (rc == ERROR_NOT_ENOUGH_MEMORY) {
            printf("GetGUIDStrFromMAC - no memory needed to call GetIfTable - "
                   "sizeof(MIB_IFTABLE)\n");
            return 31;
        }
        printf("GetGUIDStrFromMAC - GetIfTable failed with error: %lu\n",
               static_cast<unsigned long>(rc));
        return -1;
    }
    for (DWORD i = 0; i < table.size(); ++i) {
        const MIB_IFROW& row = table[i];
        if ((row.dwType != 71 && row.dwType != 6) || row.dwPhysAddrLen != length ||
            memcmp(row.bPhysAddr, address, length) != 0)
            continue;
        const std::string d = description_of(row);
        const std::string l = lower(d);
        bool excluded = IsVPNDescription(l);
        // The list is longer than the one in CountConnectedAdapters_internal, because this table
        // also has rows for filter and scheduler layers that repeat a card's physical address.
        for (const char* p : {"virtual", "filter", "bluetooth", "pcap", "scheduler", "loopback",
                              "teredo", "multiplexor", "miniport"})
            excluded = excluded || contains(l, p);
        if (excluded)
            continue;
        // The loop goes on after a match, so the last fitting row supplies both texts. The
        // description keeps its original case; the lower-case copy served the tests alone.
        guid = guid_of(row);
        description = d;
    }
    return 0;
}

LONG GetGUIDStrFromMAC(const std::string& mac, char separator, std::u16string& guid,
                       std::string& description) {
    BYTE want[6];
    if (!parse_mac(mac, separator, want))
        return 31;
    return GetGUIDStrFromPhysicalAddress(want, 6, guid, description);
}
