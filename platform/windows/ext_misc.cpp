// Small system queries of the stand-in layer.
#include <windows.h>

#include "ext_test.h"
#include "winplat_handle.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace {
// Answers Windows queries about names, paths, environment, time zone, threads and Winsock from the
// POSIX system underneath. Tests can put a computer name or time zone bias in front of the real
// one, and several calls first ask take_injected_failure whether they are to fail. The throttling
// calls merely record their input, which tests read back through the last_ functions. g_lock
// guards these overrides, the records and the Winsock count. The buffer calls differ in whether a
// returned length counts the terminator, so check each before reusing one.
std::mutex g_lock;
std::optional<LONG> g_bias;
std::optional<std::string> g_computer;
winplat::ext_test::throttling_state g_proc, g_thread;
// Successful WSAStartup calls not yet matched by WSACleanup; it does not go below zero.
int g_wsa = 0;

// A name set by a test is returned exactly as given. A host name is cut at the first dot,
// shortened and upper-cased: "build-host-0123456.lan" becomes "BUILD-HOST-0123". An empty result
// means that the name could not be had.
std::string computer_name() {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_computer)
            return *g_computer;
    }
    // Zero-filled and passed one byte short, so the text stays terminated even if gethostname cuts
    // it.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return {};
    std::string s = host;
    size_t dot = s.find('.');
    if (dot != std::string::npos)
        s.resize(dot);
    // NetBIOS names are upper case and at most 15 characters.
    if (s.size() > MAX_COMPUTERNAME_LENGTH)
        s.resize(MAX_COMPUTERNAME_LENGTH);
    // toupper is undefined for negative values, which a plain char may hold, hence the step
    // through unsigned char.
    for (auto& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// The first variable that is set and not empty wins, in the order of the list. The result ends in
// a separator, so "/var/tmp" becomes "/var/tmp/" and callers can append a file name directly.
std::string temp_path() {
    for (const char* v : {"TMP", "TEMP", "TMPDIR"})
        if (const char* p = getenv(v); p && *p) {
            std::string s = p;
            if (s.back() != '/' && s.back() != '\\')
                s += '/';
            return s;
        }
    return "/tmp/";
}

// The return value has two meanings. For "/tmp/" a size of 6 copies the text and returns 5,
// without the terminator; a size of 5 or a null buffer writes nothing and returns 6, the size
// needed. A result below size therefore means success.
template <typename C>
DWORD copy_out(const std::basic_string<C>& s, C* buf, DWORD size) {
    if (!buf || size <= s.size())
        return static_cast<DWORD>(s.size() + 1);
    memcpy(buf, s.c_str(), (s.size() + 1) * sizeof(C));
    return static_cast<DWORD>(s.size());
}
} // namespace

extern "C" {

// On entry *size is the room in the buffer. On success it becomes the length without the
// terminator, on a short buffer the size needed with it: for "HOST" 4 and 5.
BOOL WINAPI GetComputerNameA(LPSTR buf, LPDWORD size) {
    DWORD e;
    if (winplat::take_injected_failure("GetComputerNameA", &e))
        return FALSE;
    std::string n = computer_name();
    if (n.empty() || !size) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (!buf || *size <= n.size()) {
        *size = static_cast<DWORD>(n.size() + 1);
        SetLastError(111);
        return FALSE;
    }
    memcpy(buf, n.c_str(), n.size() + 1);
    *size = static_cast<DWORD>(n.size());
    return TRUE;
}

// Goes through the narrow call, so a failure injected for GetComputerNameA hits this one too. A
// name set by a test must fit in 15 bytes here, as the local buffer has room for that and the
// terminator.
BOOL WINAPI GetComputerNameW(LPWSTR buf, LPDWORD size) {
    char a[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = sizeof a;
    if (!GetComputerNameA(a, &n))
        return FALSE;
    std::u16string w = winplat::to_utf16(a);
    if (!buf || !size || *size <= w.size()) {
        if (size)
            *size = static_cast<DWORD>(w.size() + 1);
        SetLastError(111);
        return FALSE;
    }
    memcpy(buf, w.c_str(), (w.size() + 1) * 2);
    *size = static_cast<DWORD>(w.size());
    return TRUE;
}

// Names the effective user of the process. Unlike the computer name calls, success also counts the
// terminator in *size: "anna" gives 5.
BOOL WINAPI GetUserNameW(LPWSTR buf, LPDWORD size) {
    struct passwd pw, *res = nullptr;
    char tmp[4096];
    // getpwuid_r returns 0 for an unknown user as well and then leaves res null, so both are
    // checked.
    if (getpwuid_r(geteuid(), &pw, tmp, sizeof tmp, &res) != 0 || !res) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    std::u16string w = winplat::to_utf16(res->pw_name);
    if (!buf || !size || *size <= w.size()) {
        if (size)
            *size = static_cast<DWORD>(w.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(buf, w.c_str(), (w.size() + 1) * 2);
    *size = static_cast<DWORD>(w.size() + 1);
    return TRUE;
}

DWORD WINAPI GetTempPathA(DWORD size, LPSTR buf) {
    DWORD e;
    if (winplat::take_injected_failure("GetTempPathA", &e))
        return 0;
    return copy_out(temp_path(), buf, size);
}

DWORD WINAPI GetTempPathW(DWORD size, LPWSTR buf) {
    DWORD e;
    if (winplat::take_injected_failure("GetTempPathW", &e))
        return 0;
    return copy_out(winplat::to_utf16(temp_path()), buf, size);
}

// A variable with an empty value also returns 0 when the buffer has room, but sets no error. A
// caller that must tell it from a missing one has to clear the last error first.
DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buf, DWORD size) {
    const char* v = name ? getenv(name) : nullptr;
    if (!v) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    return copy_out(std::string(v), buf, size);
}

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buf, DWORD size) {
    const char* v = name ? getenv(winplat::to_utf8(name).c_str()) : nullptr;
    if (!v) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    return copy_out(winplat::to_utf16(v), buf, size);
}

// Bias is the minutes to add to local time to get UTC. A bias set by a test is given with
// TIME_ZONE_ID_UNKNOWN and the other fields zero; otherwise the system's zone decides.
DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION tzi) {
    DWORD e;
    if (winplat::take_injected_failure("GetTimeZoneInformation", &e))
        return TIME_ZONE_ID_INVALID;
    memset(tzi, 0, sizeof *tzi);
    std::optional<LONG> bias;
    {
        std::lock_guard<std::mutex> g(g_lock);
        bias = g_bias;
    }
    if (bias) {
        tzi->Bias = *bias;
        return TIME_ZONE_ID_UNKNOWN;
    }
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    // The base bias leaves daylight saving out.
    long off = lt.tm_gmtoff - (lt.tm_isdst > 0 ? 3600 : 0);
    // Five hours behind UTC in summer time, tm_gmtoff is -14400; less the 3600 this is -18000, and
    // Bias becomes 300, the same as in winter.
    tzi->Bias = static_cast<LONG>(-off / 60);
    return lt.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

// Records the request for last_process_throttling and changes nothing in the system; the handle is
// ignored. The size must match exactly, and a refused call leaves the earlier record in place.
BOOL WINAPI SetProcessInformation(HANDLE, PROCESS_INFORMATION_CLASS cls, LPVOID info, DWORD size) {
    if (cls != ProcessPowerThrottling || !info || size != sizeof(PROCESS_POWER_THROTTLING_STATE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* s = static_cast<PROCESS_POWER_THROTTLING_STATE*>(info);
    std::lock_guard<std::mutex> g(g_lock);
    g_proc = {true, s->Version, s->ControlMask, s->StateMask};
    return TRUE;
}

BOOL WINAPI SetThreadInformation(HANDLE, THREAD_INFORMATION_CLASS cls, LPVOID info, DWORD size) {
    if (cls != ThreadPowerThrottling || !info || size != sizeof(THREAD_POWER_THROTTLING_STATE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* s = static_cast<THREAD_POWER_THROTTLING_STATE*>(info);
    std::lock_guard<std::mutex> g(g_lock);
    g_thread = {true, s->Version, s->ControlMask, s->StateMask};
    return TRUE;
}

namespace {
// Carries function and argument through the single pointer of CreateThread. Once the thread is
// created, the block belongs to it.
struct simple_start {
    void(__cdecl* fn)(void*);
    void* arg;
};
struct ex_start {
    unsigned(__stdcall* fn)(void*);
    void* arg;
};
DWORD WINAPI run_simple(LPVOID p) {
    auto* s = static_cast<simple_start*>(p);
    auto fn = s->fn;
    void* arg = s->arg;
    // Freed before the call, because fn may end the thread itself and never come back here.
    delete s;
    fn(arg);
    return 0;
}
DWORD WINAPI run_ex(LPVOID p) {
    auto* s = static_cast<ex_start*>(p);
    auto fn = s->fn;
    void* arg = s->arg;
    delete s;
    return fn(arg);
}
} // namespace

uintptr_t _beginthread(void(__cdecl* fn)(void*), unsigned stack, void* arg) {
    auto* s = new simple_start{fn, arg};
    HANDLE h = CreateThread(nullptr, stack, run_simple, s, 0, nullptr);
    if (!h) {
        // No thread ran, so nobody else frees the block.
        delete s;
        return static_cast<uintptr_t>(-1);
    }
    // The handle of a simple thread start closes itself.
    CloseHandle(h);
    // Already closed, so a caller may compare it with -1 but must not wait on it or close it.
    return reinterpret_cast<uintptr_t>(h);
}

// Here the caller owns the handle and must close it, and failure is 0 rather than -1. The flags go
// on to CreateThread; the security argument is ignored.
uintptr_t _beginthreadex(void*, unsigned stack, unsigned(__stdcall* fn)(void*), void* arg,
                         unsigned flags, unsigned* tid) {
    auto* s = new ex_start{fn, arg};
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, stack, run_ex, s, flags, &id);
    if (!h) {
        delete s;
        return 0;
    }
    if (tid)
        *tid = id;
    return reinterpret_cast<uintptr_t>(h);
}

int WINAPI WSAStartup(WORD version, LPWSADATA data) {
    DWORD e;
    if (winplat::take_injected_failure("WSAStartup", &e))
        return static_cast<int>(e);
    // The low byte is the major version, so a request for 1.1 is refused. Failed calls return
    // before the count and need no WSACleanup.
    if (LOBYTE(version) < 2)
        return WSAVERNOTSUPPORTED;
    if (data) {
        memset(data, 0, sizeof *data);
        data->wVersion = MAKEWORD(2, 2);
        data->wHighVersion = MAKEWORD(2, 2);
        strcpy(data->szDescription, "WinSock 2.0");
        strcpy(data->szSystemStatus, "Running");
    }
    std::lock_guard<std::mutex> g(g_lock);
    ++g_wsa;
    return 0;
}

int WINAPI WSACleanup(void) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_wsa == 0)
        return WSANOTINITIALISED;
    --g_wsa;
    return 0;
}

} // extern "C"

namespace winplat::ext_test {

// nullopt goes back to the system's time zone.
void set_time_zone_bias(std::optional<LONG> bias) {
    std::lock_guard<std::mutex> g(g_lock);
    g_bias = bias;
}

void set_computer_name(std::optional<std::string> name) {
    std::lock_guard<std::mutex> g(g_lock);
    g_computer = std::move(name);
}

throttling_state last_process_throttling() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_proc;
}

throttling_state last_thread_throttling() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_thread;
}

} // namespace winplat::ext_test
