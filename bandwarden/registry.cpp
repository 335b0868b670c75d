#include "bandwarden/registry.h"

#include "bandwarden/globals.h"
#include "bandwarden/settings.h"
#include "bandwarden/wformat.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

std::atomic<int> g_readStringReports{10};

// Stream-style report: a line break and flush first, then the text and a line break.
void report(const std::u16string& text) {
    fputs("\n", stdout);
    fflush(stdout);
    bw::console_text(text + u"\n");
    fflush(stdout);
}

std::u16string hive_text() {
    return bw::from_utf8(bw::format_str(
        "%016llX",
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(HKEY_LOCAL_MACHINE))));
}

std::u16string num(long long v) {
    return bw::from_utf8(std::to_string(v));
}

} // namespace

bool QueryValueRaw(const WCHAR* subkey, const WCHAR* value_name, void* buffer, DWORD size,
                   DWORD* got) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD cb = size;
    LSTATUS rc =
        RegQueryValueExW(key, value_name, nullptr, nullptr, static_cast<LPBYTE>(buffer), &cb);
    RegCloseKey(key);
    if (got)
        *got = cb;
    return rc == ERROR_SUCCESS;
}

bool RegistryKeyExists(HKEY, const WCHAR* subkey) {
    for (int i = 0; i < 5; ++i) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
            RegCloseKey(key);
            return true;
        }
        if (i < 4)
            Sleep(10);
    }
    return false;
}

bool CreateHomeKey(const WCHAR* subkey, bool* did_not_exist) {
    bool flag = false;
    if (!RegistryKeyExists(HKEY_LOCAL_MACHINE, subkey))
        flag = true;
    if (did_not_exist)
        *did_not_exist = flag;
    bool created = false;
    for (int i = 0; i < 5; ++i) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
            RegCloseKey(key);
            created = true;
            break;
        }
        if (i < 4)
            Sleep(10);
    }
    if (!RegistryKeyExists(HKEY_LOCAL_MACHINE, subkey)) {
        bw::console_w(u"CreateHomeKey: Error! [%s] does not exist [returning created=%i]", subkey,
                      created ? 1 : 0);
        fflush(stdout);
        return created;
    }
    if (g_ICMMode == 0)
        return created;
    DWORD v = 0;
    if (ReadRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, u"CBTEnable", &v))
        return created;
    WriteRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, u"CBTEnable", 0);
    WriteRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, u"RTAudioMode", 1);
    WriteRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, u"DBWMEnable", 1);
    return created;
}

bool DeleteRegistryParameter(HKEY, const WCHAR*, const WCHAR* value_name) {
    for (int i = 0; i < 5; ++i) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBandkeepKey, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
            LSTATUS rc = RegDeleteKeyValueW(key, nullptr, value_name);
            RegCloseKey(key);
            return rc == ERROR_SUCCESS;
        }
        if (i < 4)
            Sleep(10);
    }
    return false;
}

bool ReadRegistryStringParameter(HKEY, const WCHAR* subkey, const WCHAR* value_name, void* buffer,
                                 DWORD* byte_count) {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
        if (g_readStringReports.fetch_sub(1) > 0)
            report(u"ReadRegistryStringParameter: Error " + num(rc) + u" opening hive " +
                   hive_text() + u", subkey: " + subkey);
        return false;
    }
    rc = RegQueryValueExW(key, value_name, nullptr, nullptr, static_cast<LPBYTE>(buffer),
                          byte_count);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

bool ReadRegistryDWORDParameter(HKEY, const WCHAR* subkey, const WCHAR* value_name, DWORD* value) {
    return QueryValueRaw(subkey, value_name, value, 4);
}

namespace {

// One value written under HKLM\subkey; `who` names the caller in the reports and `shown`
// is the value as they print it.
bool write_value(const char16_t* who, const WCHAR* subkey, const WCHAR* value_name, DWORD type,
                 const BYTE* data, DWORD size, const std::u16string& shown) {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_WRITE, &key);
    if (rc != ERROR_SUCCESS) {
        report(std::u16string(who) + u": Error " + num(rc) + u" opening hive " + hive_text() +
               u", subkey: " + subkey);
        return false;
    }
    rc = RegSetValueExW(key, value_name, 0, type, data, size);
    if (rc != ERROR_SUCCESS)
        report(std::u16string(who) + u"() - RegSetValueEx: FAILED to write " + shown +
               u" to value: " + value_name);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

} // namespace

bool WriteRegistryDWORDParameter(HKEY, const WCHAR* subkey, const WCHAR* value_name, DWORD value) {
    return write_value(u"WriteRegistryDWORDParameter", subkey, value_name, REG_DWORD,
                       reinterpret_cast<const BYTE*>(&value), 4,
                       num(static_cast<long long>(value)));
}

bool WriteRegistryStringParameter(HKEY, const WCHAR* subkey, const WCHAR* value_name,
                                  const WCHAR* text) {
    std::u16string t = text ? text : u"";
    return write_value(u"WriteRegistryStringParameter", subkey, value_name, REG_SZ,
                       reinterpret_cast<const BYTE*>(t.c_str()),
                       static_cast<DWORD>(t.size() * 2 + 2), t);
}

bool ReadServiceRegistryParameter(HKEY, const WCHAR*, const WCHAR* value_name, void* buffer8) {
    return QueryValueRaw(kOwnServiceKey, value_name, buffer8, 8);
}
