// Service control manager of the stand-in layer: a table of services and their states
// that tests fill; handles check the rights they were opened with.
#include <windows.h>

#include "ext_test.h"
#include "winplat_handle.h"
#include "winplat_test.h"

#include <map>
#include <mutex>
#include <set>

namespace {

struct service_record {
    DWORD state = SERVICE_STOPPED;
    DWORD pid = 0;
};

struct sc_object {
    bool manager;
    DWORD access;
    std::u16string name;
};

struct scm_state {
    std::mutex lock;
    std::map<std::u16string, service_record> services;
    std::set<sc_object*> handles;
    DWORD last_manager_access = 0;
    DWORD last_service_access = 0;
};

scm_state& scm() {
    static scm_state* s = new scm_state;
    return *s;
}

std::u16string fold(const std::u16string& s) {
    std::u16string out = s;
    for (auto& c : out)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
}

sc_object* lookup(SC_HANDLE h) {
    auto* o = reinterpret_cast<sc_object*>(h);
    return scm().handles.count(o) ? o : nullptr;
}

} // namespace

extern "C" {

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access) {
    DWORD e;
    if (winplat::take_injected_failure("OpenSCManagerW", &e))
        return nullptr;
    if (machine && *machine) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    (void)database;
    auto& s = scm();
    std::lock_guard<std::mutex> g(s.lock);
    s.last_manager_access = access;
    // Full access to the manager is for administrators only.
    if ((access & ~(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                    SC_MANAGER_QUERY_LOCK_STATUS | STANDARD_RIGHTS_READ)) != 0 &&
        !winplat::test::caller_is_admin()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto* o = new sc_object{true, access, {}};
    s.handles.insert(o);
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<SC_HANDLE>(o);
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
    DWORD e;
    if (winplat::take_injected_failure("OpenServiceW", &e))
        return nullptr;
    auto& s = scm();
    std::lock_guard<std::mutex> g(s.lock);
    sc_object* m = lookup(manager);
    if (!m || !m->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    s.last_service_access = access;
    if (!name || !s.services.count(fold(name))) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if ((access & ~(SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_INTERROGATE |
                    SERVICE_ENUMERATE_DEPENDENTS | STANDARD_RIGHTS_READ)) != 0 &&
        !winplat::test::caller_is_admin()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto* o = new sc_object{false, access, fold(name)};
    s.handles.insert(o);
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<SC_HANDLE>(o);
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE h, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size,
                                 LPDWORD needed) {
    DWORD e;
    if (winplat::take_injected_failure("QueryServiceStatusEx", &e))
        return FALSE;
    auto& s = scm();
    std::lock_guard<std::mutex> g(s.lock);
    sc_object* o = lookup(h);
    if (!o || o->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(o->access & SERVICE_QUERY_STATUS)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (level != SC_STATUS_PROCESS_INFO) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (needed)
        *needed = sizeof(SERVICE_STATUS_PROCESS);
    if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto it = s.services.find(o->name);
    if (it == s.services.end()) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }
    SERVICE_STATUS_PROCESS p{};
    p.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    p.dwCurrentState = it->second.state;
    p.dwProcessId = it->second.state == SERVICE_STOPPED ? 0 : it->second.pid;
    __builtin_memcpy(buffer, &p, sizeof p);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE h, LPSERVICE_STATUS status) {
    SERVICE_STATUS_PROCESS p{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&p), sizeof p,
                              &needed))
        return FALSE;
    __builtin_memcpy(status, &p, sizeof(SERVICE_STATUS));
    return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE h) {
    auto& s = scm();
    std::lock_guard<std::mutex> g(s.lock);
    sc_object* o = lookup(h);
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    s.handles.erase(o);
    delete o;
    return TRUE;
}

} // extern "C"

namespace winplat::ext_test {

void scm_set_service(const std::u16string& name, DWORD state, DWORD process_id) {
    auto& s = scm();
    std::lock_guard<std::mutex> g(s.lock);
    s.services[fold(name)] = service_record{state, process_id};
}

void scm_remove_service(const std::u16string& name) {
    auto& s = scm();
    std::lock_guard<std::mutex> g(s.lock);
    s.services.erase(fold(name));
}

void scm_clear() {
    auto& s = scm();
    std::lock_guard<std::mutex> g(s.lock);
    s.services.clear();
}

DWORD scm_last_manager_access() {
    std::lock_guard<std::mutex> g(scm().lock);
    return scm().last_manager_access;
}

DWORD scm_last_service_access() {
    std::lock_guard<std::mutex> g(scm().lock);
    return scm().last_service_access;
}

} // namespace winplat::ext_test
