// COM initialisation per thread and the GUID helpers of the stand-in layer.
#include <windows.h>

#include "ext_test.h"
#include "winplat_handle.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace {
// Keeps a COM apartment and an initialisation count for each thread, and converts GUIDs from and
// to text. CoInitializeEx and CoUninitialize must balance on the same thread; com_apartment shows
// tests the result, -1 when uninitialised. take_injected_failure lets a test make CoInitializeEx,
// UuidCreate or UuidToStringA fail before it changes anything.
thread_local int t_apartment = -1;
thread_local int t_count = 0;

int hexval(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Moves the caller's pointer past the digits it reads: "1F" gives 1, then 1 * 16 + 15 = 31. The
// terminator is no hex digit, so a short string stops here and is not overrun.
bool parse_hex(const WCHAR*& p, int digits, uint64_t* out) {
    uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
        int h = hexval(*p);
        if (h < 0)
            return false;
        v = (v << 4) | static_cast<uint64_t>(h);
        ++p;
    }
    *out = v;
    return true;
}
} // namespace

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD flags) {
    DWORD e;
    // Wraps the Win32 code as an HRESULT: 8 becomes 0x80070008. The count stays as it was, so the
    // caller owes no CoUninitialize.
    if (winplat::take_injected_failure("CoInitializeEx", &e))
        return static_cast<HRESULT>(0x80070000u | (e & 0xFFFF));
    int model =
        (flags & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    if (t_count > 0) {
        // A refused change of model isn't counted either, whereas S_FALSE below is and needs its
        // own CoUninitialize.
        if (t_apartment != model)
            return RPC_E_CHANGED_MODE;
        ++t_count;
        return S_FALSE;
    }
    t_apartment = model;
    t_count = 1;
    return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID r) {
    return CoInitializeEx(r, COINIT_APARTMENTTHREADED);
}

void WINAPI CoUninitialize(void) {
    if (t_count > 0 && --t_count == 0)
        t_apartment = -1;
}

HRESULT WINAPI CLSIDFromString(LPCWSTR s, CLSID* out) {
    if (!s || !out)
        return static_cast<HRESULT>(0x80070057);
    const WCHAR* p = s;
    uint64_t a, b, c, d, e;
    // The || chain stops at the first mismatch, so p never passes the terminator. The braces are
    // required and nothing may follow them.
    if (*p++ != u'{' || !parse_hex(p, 8, &a) || *p++ != u'-' || !parse_hex(p, 4, &b) ||
        *p++ != u'-' || !parse_hex(p, 4, &c) || *p++ != u'-' || !parse_hex(p, 4, &d) ||
        *p++ != u'-' || !parse_hex(p, 12, &e) || *p++ != u'}' || *p != 0) {
        memset(out, 0, sizeof *out);
        return CO_E_CLASSSTRING;
    }
    out->Data1 = static_cast<uint32_t>(a);
    out->Data2 = static_cast<uint16_t>(b);
    out->Data3 = static_cast<uint16_t>(c);
    out->Data4[0] = static_cast<uint8_t>(d >> 8);
    out->Data4[1] = static_cast<uint8_t>(d);
    // Takes the last twelve digits from the highest byte down: i = 0 shifts by 40, i = 5 by 0.
    for (int i = 0; i < 6; ++i)
        out->Data4[2 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
    return S_OK;
}

RPC_STATUS WINAPI UuidCreate(UUID* u) {
    DWORD e;
    if (winplat::take_injected_failure("UuidCreate", &e))
        return RPC_S_OUT_OF_MEMORY;
    uint8_t b[16];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && read(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
    if (fd >= 0)
        close(fd);
    if (!ok) {
        std::random_device rd;
        for (auto& x : b)
            x = static_cast<uint8_t>(rd());
    }
    // Marks a random (version 4) UUID: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in the
    // variant byte below.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    u->Data1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    u->Data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
    u->Data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
    memcpy(u->Data4, b + 8, 8);
    return RPC_S_OK;
}

RPC_STATUS WINAPI UuidToStringA(const UUID* u, RPC_CSTR* out) {
    DWORD e;
    if (winplat::take_injected_failure("UuidToStringA", &e))
        return RPC_S_OUT_OF_MEMORY;
    // 32 digits, 4 hyphens and the terminator make 37. The caller frees it with RpcStringFreeA,
    // whose delete[] matches this new[].
    char* s = new char[37];
    snprintf(s, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", u->Data1, u->Data2,
             u->Data3, u->Data4[0], u->Data4[1], u->Data4[2], u->Data4[3], u->Data4[4], u->Data4[5],
             u->Data4[6], u->Data4[7]);
    *out = reinterpret_cast<RPC_CSTR>(s);
    return RPC_S_OK;
}

RPC_STATUS WINAPI RpcStringFreeA(RPC_CSTR* s) {
    if (s && *s) {
        delete[] reinterpret_cast<char*>(*s);
        *s = nullptr;
    }
    return RPC_S_OK;
}

} // extern "C"

namespace winplat::ext_test {
int com_apartment() {
    return t_count > 0 ? t_apartment : -1;
}
} // namespace winplat::ext_test
