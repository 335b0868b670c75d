// PDH network-adapter receive counters over /sys/class/net/<if>/statistics/rx_bytes.
#include <windows.h>

#include "ext_test.h"
#include "iptypes.h"
#include "pdh.h"
#include "winplat_handle.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <net/if.h>
#include <set>
#include <string>
#include <vector>

namespace {

struct counter;

struct query {
    std::vector<counter*> counters;
};

struct sample {
    bool valid = false;
    ULONGLONG bytes = 0;
    LONGLONG ticks = 0; // performance counter
};

struct counter {
    query* owner;
    std::string ifname;
    sample prev, last;
};

std::mutex s_lock;
std::set<query*> s_queries;
std::set<counter*> s_counters;

// The instance name the counters use for an adapter description.
std::u16string instance_of(std::u16string d) {
    for (auto& c : d) {
        if (c == u'#' || c == u'/')
            c = u'_';
        else if (c == u'(')
            c = u'[';
        else if (c == u')')
            c = u']';
    }
    return d;
}

// The interface whose description, as instances name it, is the instance; numbered
// duplicates ("#1") as GetAdapterDescriptionForIfIndex numbers them.
std::string interface_for(const std::u16string& instance) {
    ULONG size = 0;
    if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW)
        return {};
    std::vector<char> buf(size);
    auto* list = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data());
    if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size) != NO_ERROR)
        return {};
    std::vector<std::u16string> seen;
    for (auto* a = list; a; a = a->Next) {
        std::u16string d = a->Description ? a->Description : u"";
        size_t same = 0;
        for (auto& s : seen)
            if (s == d)
                ++same;
        seen.push_back(d);
        std::u16string numbered = d;
        if (same)
            for (char c : "#" + std::to_string(same))
                numbered.push_back(static_cast<char16_t>(c));
        if (instance_of(numbered) == instance) {
            char name[IF_NAMESIZE] = {};
            if (if_indextoname(a->IfIndex, name))
                return name;
        }
    }
    return {};
}

bool read_rx(const std::string& ifname, ULONGLONG* bytes) {
    std::ifstream in("/sys/class/net/" + ifname + "/statistics/rx_bytes");
    return static_cast<bool>(in >> *bytes);
}

} // namespace

namespace {
std::mutex s_hook_lock;
std::function<void()> s_on_read;
} // namespace

namespace winplat::ext_test {
void pdh_on_read(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(s_hook_lock);
    s_on_read = std::move(hook);
}
} // namespace winplat::ext_test

extern "C" {

PDH_STATUS WINAPI PdhOpenQueryW(LPCWSTR, DWORD_PTR, PDH_HQUERY* out) {
    if (!out)
        return PDH_INVALID_ARGUMENT;
    DWORD e;
    if (winplat::take_injected_failure("PdhOpenQueryW", &e))
        return static_cast<PDH_STATUS>(e);
    auto* q = new query;
    std::lock_guard<std::mutex> g(s_lock);
    s_queries.insert(q);
    *out = q;
    return 0;
}

PDH_STATUS WINAPI PdhAddCounterW(PDH_HQUERY h, LPCWSTR path, DWORD_PTR, PDH_HCOUNTER* out) {
    if (!path || !out)
        return PDH_INVALID_ARGUMENT;
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (!s_queries.count(static_cast<query*>(h)))
            return PDH_INVALID_HANDLE;
    }
    DWORD e;
    if (winplat::take_injected_failure("PdhAddCounterW", &e))
        return static_cast<PDH_STATUS>(e);
    const std::u16string p(path);
    const std::u16string head = u"\\Network Adapter(", tail = u")\\Bytes Received/sec";
    if (p.size() <= head.size() + tail.size() || p.compare(0, head.size(), head) != 0 ||
        p.compare(p.size() - tail.size(), tail.size(), tail) != 0)
        return PDH_CSTATUS_BAD_COUNTERNAME;
    std::string ifname = interface_for(p.substr(head.size(), p.size() - head.size() - tail.size()));
    if (ifname.empty())
        return PDH_CSTATUS_NO_INSTANCE;
    auto* c = new counter{static_cast<query*>(h), ifname, {}, {}};
    std::lock_guard<std::mutex> g(s_lock);
    c->owner->counters.push_back(c);
    s_counters.insert(c);
    *out = c;
    return 0;
}

PDH_STATUS WINAPI PdhCollectQueryData(PDH_HQUERY h) {
    DWORD e;
    if (winplat::take_injected_failure("PdhCollectQueryData", &e))
        return static_cast<PDH_STATUS>(e);
    std::lock_guard<std::mutex> g(s_lock);
    auto* q = static_cast<query*>(h);
    if (!s_queries.count(q))
        return PDH_INVALID_HANDLE;
    if (q->counters.empty())
        return PDH_NO_DATA;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    for (counter* c : q->counters) {
        sample s;
        s.valid = read_rx(c->ifname, &s.bytes);
        s.ticks = now.QuadPart;
        c->prev = c->last;
        c->last = s;
    }
    return 0;
}

PDH_STATUS WINAPI PdhGetFormattedCounterValue(PDH_HCOUNTER h, DWORD format, LPDWORD type,
                                              PPDH_FMT_COUNTERVALUE value) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(s_hook_lock);
        hook = s_on_read;
    }
    if (hook)
        hook();
    if (!value)
        return PDH_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> g(s_lock);
    auto* c = static_cast<counter*>(h);
    if (!s_counters.count(c))
        return PDH_INVALID_HANDLE;
    if (type)
        *type = 0;
    memset(value, 0, sizeof *value);
    if (!c->prev.valid || !c->last.valid || c->last.ticks <= c->prev.ticks) {
        value->CStatus = static_cast<DWORD>(PDH_INVALID_DATA);
        return PDH_INVALID_DATA;
    }
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    // A counter that went backwards (an interface re-created) reads as no traffic.
    double bytes =
        c->last.bytes >= c->prev.bytes ? static_cast<double>(c->last.bytes - c->prev.bytes) : 0.0;
    double secs =
        static_cast<double>(c->last.ticks - c->prev.ticks) / static_cast<double>(f.QuadPart);
    double rate = bytes / secs;
    if (format & PDH_FMT_DOUBLE)
        value->doubleValue = rate;
    else if (format & PDH_FMT_LARGE)
        value->largeValue = static_cast<LONGLONG>(rate);
    else
        value->longValue = static_cast<LONG>(rate);
    return 0;
}

PDH_STATUS WINAPI PdhRemoveCounter(PDH_HCOUNTER h) {
    std::lock_guard<std::mutex> g(s_lock);
    auto* c = static_cast<counter*>(h);
    if (!s_counters.erase(c))
        return PDH_INVALID_HANDLE;
    auto& v = c->owner->counters;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (*it == c) {
            v.erase(it);
            break;
        }
    delete c;
    return 0;
}

PDH_STATUS WINAPI PdhCloseQuery(PDH_HQUERY h) {
    std::lock_guard<std::mutex> g(s_lock);
    auto* q = static_cast<query*>(h);
    if (!s_queries.erase(q))
        return PDH_INVALID_HANDLE;
    // Closing a query releases the counters still in it.
    for (counter* c : q->counters) {
        s_counters.erase(c);
        delete c;
    }
    delete q;
    return 0;
}

} // extern "C"

namespace winplat::pdh_test {
long live_queries() {
    std::lock_guard<std::mutex> g(s_lock);
    return static_cast<long>(s_queries.size());
}
long live_counters() {
    std::lock_guard<std::mutex> g(s_lock);
    return static_cast<long>(s_counters.size());
}
} // namespace winplat::pdh_test
