// Terminal-services sessions of the stand-in layer, as tests configure them.
#include <windows.h>

#include "ext_test.h"
#include "winplat_handle.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {
std::mutex g_lock;
std::vector<winplat::ext_test::session>& sessions() {
    static auto* s = new std::vector<winplat::ext_test::session>;
    return *s;
}
} // namespace

extern "C" {

BOOL WINAPI WTSEnumerateSessionsW(HANDLE, DWORD, DWORD version, PWTS_SESSION_INFOW* out,
                                  DWORD* count) {
    if (version != 1 || !out || !count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(g_lock);
    const auto& s = sessions();
    // One block: the records, then their station names.
    size_t bytes = s.size() * sizeof(WTS_SESSION_INFOW) + s.size() * 32 * sizeof(WCHAR);
    auto* block = static_cast<uint8_t*>(::operator new(bytes ? bytes : 1));
    auto* info = reinterpret_cast<WTS_SESSION_INFOW*>(block);
    auto* names = reinterpret_cast<WCHAR*>(block + s.size() * sizeof(WTS_SESSION_INFOW));
    for (size_t i = 0; i < s.size(); ++i) {
        WCHAR* n = names + i * 32;
        std::u16string station = s[i].id == 0 ? u"Services" : u"Console";
        memcpy(n, station.c_str(), (station.size() + 1) * 2);
        info[i] = WTS_SESSION_INFOW{s[i].id, n, s[i].state};
    }
    *out = info;
    *count = static_cast<DWORD>(s.size());
    return TRUE;
}

BOOL WINAPI WTSEnumerateSessionsA(HANDLE, DWORD, DWORD version, PWTS_SESSION_INFOA* out,
                                  DWORD* count) {
    DWORD e;
    if (winplat::take_injected_failure("WTSEnumerateSessionsA", &e))
        return FALSE;
    if (version != 1 || !out || !count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(g_lock);
    const auto& s = sessions();
    size_t bytes = s.size() * sizeof(WTS_SESSION_INFOA) + s.size() * 32;
    auto* block = static_cast<uint8_t*>(::operator new(bytes ? bytes : 1));
    auto* info = reinterpret_cast<WTS_SESSION_INFOA*>(block);
    auto* names = reinterpret_cast<char*>(block + s.size() * sizeof(WTS_SESSION_INFOA));
    for (size_t i = 0; i < s.size(); ++i) {
        char* n = names + i * 32;
        strcpy(n, s[i].id == 0 ? "Services" : "Console");
        info[i] = WTS_SESSION_INFOA{s[i].id, n, s[i].state};
    }
    *out = info;
    *count = static_cast<DWORD>(s.size());
    return TRUE;
}

void WINAPI WTSFreeMemory(PVOID p) {
    ::operator delete(p);
}

BOOL WINAPI WTSQueryUserToken(ULONG id, PHANDLE out) {
    DWORD e;
    if (winplat::take_injected_failure("WTSQueryUserToken", &e))
        return FALSE;
    std::lock_guard<std::mutex> g(g_lock);
    for (const auto& s : sessions())
        if (s.id == id && s.state == WTSActive) {
            *out = winplat::ext_test::make_user_token(s.uid, s.gid, s.user);
            return TRUE;
        }
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
}

DWORD WINAPI WTSGetActiveConsoleSessionId(void) {
    std::lock_guard<std::mutex> g(g_lock);
    for (const auto& s : sessions())
        if (s.state == WTSActive)
            return s.id;
    return 0xFFFFFFFF;
}

BOOL WINAPI ProcessIdToSessionId(DWORD, DWORD* out) {
    if (!out)
        return FALSE;
    *out = 0;
    return TRUE;
}

} // extern "C"

namespace winplat::ext_test {
void wts_set_sessions(const std::vector<session>& s) {
    std::lock_guard<std::mutex> g(g_lock);
    sessions() = s;
}
} // namespace winplat::ext_test
