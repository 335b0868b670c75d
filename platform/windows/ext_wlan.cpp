// Native Wifi client over a scripted service: handles, ACM notifications and interface
// attributes that tests set.
#include <windows.h>

#include "winplat_handle.h"
#include "winplat_seh.h"
#include "wlanapi.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

struct registration {
    DWORD sources = 0;
    WLAN_NOTIFICATION_CALLBACK callback = nullptr;
    PVOID context = nullptr;
};

std::mutex s_lock;
bool s_running = true;
uintptr_t s_next_handle = 0x5100;
std::map<HANDLE, registration> s_clients;
std::map<std::pair<GUID, DWORD>, std::vector<uint8_t>,
         bool (*)(const std::pair<GUID, DWORD>&, const std::pair<GUID, DWORD>&)>
    s_data([](const std::pair<GUID, DWORD>& a, const std::pair<GUID, DWORD>& b) {
        int c = memcmp(&a.first, &b.first, sizeof a.first);
        return c < 0 || (c == 0 && a.second < b.second);
    });
std::set<void*> s_buffers;
DWORD s_fault = 0;
int s_queries = 0;

DWORD injected(const char* fn) {
    DWORD e = 0;
    return winplat::take_injected_failure(fn, &e) ? e : 0;
}

} // namespace

extern "C" {

DWORD WINAPI WlanOpenHandle(DWORD, PVOID, PDWORD negotiated, PHANDLE out) {
    if (!out)
        return ERROR_INVALID_PARAMETER;
    if (DWORD e = injected("WlanOpenHandle"))
        return e;
    std::lock_guard<std::mutex> g(s_lock);
    if (!s_running)
        return ERROR_SERVICE_NOT_ACTIVE;
    HANDLE h = reinterpret_cast<HANDLE>(s_next_handle += 4);
    s_clients.emplace(h, registration{});
    if (negotiated)
        *negotiated = 2;
    *out = h;
    return ERROR_SUCCESS;
}

DWORD WINAPI WlanCloseHandle(HANDLE h, PVOID) {
    std::lock_guard<std::mutex> g(s_lock);
    return s_clients.erase(h) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

DWORD WINAPI WlanRegisterNotification(HANDLE h, DWORD sources, BOOL, WLAN_NOTIFICATION_CALLBACK cb,
                                      PVOID context, PVOID, PDWORD prev) {
    if (DWORD e = injected("WlanRegisterNotification"))
        return e;
    std::lock_guard<std::mutex> g(s_lock);
    auto it = s_clients.find(h);
    if (it == s_clients.end())
        return ERROR_INVALID_HANDLE;
    if (sources != WLAN_NOTIFICATION_SOURCE_NONE && !cb)
        return ERROR_INVALID_PARAMETER;
    if (prev)
        *prev = it->second.sources;
    it->second = sources == WLAN_NOTIFICATION_SOURCE_NONE ? registration{}
                                                          : registration{sources, cb, context};
    return ERROR_SUCCESS;
}

DWORD WINAPI WlanQueryInterface(HANDLE h, const GUID* guid, WLAN_INTF_OPCODE op, PVOID, PDWORD size,
                                PVOID* data, PWLAN_OPCODE_VALUE_TYPE type) {
    DWORD fault;
    {
        std::lock_guard<std::mutex> g(s_lock);
        ++s_queries;
        fault = s_fault;
        s_fault = 0;
    }
    if (fault)
        throw winplat::seh_exception{fault};
    if (!guid || !size || !data)
        return ERROR_INVALID_PARAMETER;
    if (DWORD e = injected("WlanQueryInterface"))
        return e;
    std::lock_guard<std::mutex> g(s_lock);
    if (!s_clients.count(h))
        return ERROR_INVALID_HANDLE;
    auto it = s_data.find({*guid, static_cast<DWORD>(op)});
    if (it == s_data.end())
        return ERROR_NOT_FOUND;
    void* p = ::operator new(it->second.size() ? it->second.size() : 1);
    memcpy(p, it->second.data(), it->second.size());
    s_buffers.insert(p);
    *data = p;
    *size = static_cast<DWORD>(it->second.size());
    if (type)
        *type = wlan_opcode_value_type_query_only;
    return ERROR_SUCCESS;
}

VOID WINAPI WlanFreeMemory(PVOID p) {
    std::lock_guard<std::mutex> g(s_lock);
    if (s_buffers.erase(p))
        ::operator delete(p);
}

} // extern "C"

namespace winplat::wlan_test {

void set_service_running(bool running) {
    std::lock_guard<std::mutex> g(s_lock);
    s_running = running;
}

void set_interface_data(const GUID& guid, DWORD opcode, const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> g(s_lock);
    s_data[{guid, opcode}] = data;
}

void fault_next_query(DWORD code) {
    std::lock_guard<std::mutex> g(s_lock);
    s_fault = code;
}

void reset() {
    std::lock_guard<std::mutex> g(s_lock);
    s_running = true;
    s_data.clear();
    s_fault = 0;
    s_queries = 0;
}

void notify(DWORD source, DWORD code) {
    std::vector<registration> targets;
    {
        std::lock_guard<std::mutex> g(s_lock);
        for (auto& [h, r] : s_clients)
            if (r.callback && (r.sources & source))
                targets.push_back(r);
    }
    std::thread t([&] {
        for (auto& r : targets) {
            WLAN_NOTIFICATION_DATA d{};
            d.NotificationSource = source;
            d.NotificationCode = code;
            r.callback(&d, r.context);
        }
    });
    t.join();
}

int open_handles() {
    std::lock_guard<std::mutex> g(s_lock);
    return static_cast<int>(s_clients.size());
}

int registrations() {
    std::lock_guard<std::mutex> g(s_lock);
    int n = 0;
    for (auto& [h, r] : s_clients)
        n += r.callback != nullptr;
    return n;
}

int live_buffers() {
    std::lock_guard<std::mutex> g(s_lock);
    return static_cast<int>(s_buffers.size());
}

int queries() {
    std::lock_guard<std::mutex> g(s_lock);
    return s_queries;
}

} // namespace winplat::wlan_test
