// Test control of the stand-in platform layer: not part of the Win32 surface.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace winplat::test {

// --- Failure injection: the next `count` calls of the named function (as spelled in
// the API, e.g. "CreateEventW", "RegSetKeyValueW") fail with `error`.
WINPLAT_API void fail_next(const char* function, DWORD error, int count = 1);
WINPLAT_API void clear_failures();
// How many injected failures of the function are still pending.
WINPLAT_API int remaining_failures(const char* function);

// --- Registry. `path` is below the root, separated by backslashes.
WINPLAT_API void reg_clear();
WINPLAT_API void reg_set(HKEY root, const std::u16string& path, const std::u16string& name,
                         DWORD type, const std::vector<uint8_t>& data);
WINPLAT_API void reg_set_string(HKEY root, const std::u16string& path, const std::u16string& name,
                                const std::u16string& value);
WINPLAT_API void reg_set_dword(HKEY root, const std::u16string& path, const std::u16string& name,
                               DWORD value);
WINPLAT_API void reg_set_qword(HKEY root, const std::u16string& path, const std::u16string& name,
                               ULONGLONG value);
struct reg_value {
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};
WINPLAT_API std::optional<reg_value> reg_get(HKEY root, const std::u16string& path,
                                             const std::u16string& name);
// The REG_SZ text without its terminator, or nothing when missing or another type.
WINPLAT_API std::optional<std::u16string> reg_get_string(HKEY root, const std::u16string& path,
                                                         const std::u16string& name);
WINPLAT_API std::optional<DWORD> reg_get_dword(HKEY root, const std::u16string& path,
                                               const std::u16string& name);
WINPLAT_API bool reg_key_exists(HKEY root, const std::u16string& path);
WINPLAT_API void reg_delete_key(HKEY root, const std::u16string& path);

// --- Named kernel objects. By default every process of the machine shares one
// namespace. A test program calls use_private_namespace() before creating any named
// object, so that parallel test programs do not see each other's objects; processes it
// forks afterwards share its namespace.
WINPLAT_API void use_private_namespace();
// The namespace in use, as WINPLAT_NAMESPACE names it for another program.
WINPLAT_API std::string object_namespace();
// Threads of every process now blocked waiting on the named event or semaphore, or -1
// when there is none of that name. Lets a test wait until a waiter is really waiting.
WINPLAT_API int object_waiters(LPCWSTR name);

// --- Process identity seen by access checks (default: the real effective uid; uid 0
// is a member of the built-in Administrators group).
WINPLAT_API bool caller_is_admin();

} // namespace winplat::test

#include <evntrace.h>

namespace winplat::test {

// --- Classic event tracing. enable/disable act as a trace session controller: they
// call the provider's control callback (now, or at registration when enabled before).
WINPLAT_API TRACEHANDLE trace_enable(const GUID& control_guid, UCHAR level, ULONG flags);
WINPLAT_API void trace_disable(const GUID& control_guid);
WINPLAT_API bool trace_provider_registered(const GUID& control_guid);
struct trace_record {
    TRACEHANDLE logger = 0;
    ULONG flags = 0;
    GUID message_guid{};
    USHORT number = 0;
    std::vector<std::vector<uint8_t>> args;
};
WINPLAT_API std::vector<trace_record> trace_records();
WINPLAT_API void trace_clear();

// --- Simulated device tree for the Configuration Manager and SetupAPI.
struct device_seed {
    std::u16string instance_id; // e.g. u"PCI\\VEN_8086&DEV_A0F0\\3&11583659&0&A3"
    bool present = true;
    std::vector<GUID> interfaces; // interface classes the device exposes
    bool restart_fails = false;   // the class installer refuses a property change
};
WINPLAT_API void device_clear();
WINPLAT_API DWORD device_add(const device_seed& seed); // returns the device instance
WINPLAT_API int device_restart_count(const std::u16string& instance_id);
// The hardware key of a device, below HKEY_LOCAL_MACHINE.
WINPLAT_API std::u16string device_hardware_key(const std::u16string& instance_id);

} // namespace winplat::test
