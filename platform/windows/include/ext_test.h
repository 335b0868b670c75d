// Test control of the layer's extensions: not part of the Win32 surface.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace winplat::ext_test {

// --- Service control manager. A service that was never added does not exist.
WINPLAT_API void scm_set_service(const std::u16string& name, DWORD state, DWORD process_id = 0);
WINPLAT_API void scm_remove_service(const std::u16string& name);
WINPLAT_API void scm_clear();
// Access rights asked for by the last OpenSCManagerW and OpenServiceW calls.
WINPLAT_API DWORD scm_last_manager_access();
WINPLAT_API DWORD scm_last_service_access();

// --- Console: a key waiting in the console input buffer, and console control events
// (run on a new thread, as the system does; returns when the handlers have run).
WINPLAT_API void console_set_key_waiting(bool waiting);
WINPLAT_API void console_raise_event(DWORD ctrl_type);

// --- Processes: user tokens for CreateProcessAsUserW and WTSQueryUserToken.
WINPLAT_API HANDLE make_user_token(uint32_t uid, uint32_t gid, const std::u16string& user_name);
// Access rights asked for by the last OpenProcess call.
WINPLAT_API DWORD last_open_process_access();
// Privileges of the process token: whether one (by name) is enabled now, and whether a
// token of the process is still open.
WINPLAT_API bool process_privilege_enabled(const std::u16string& name);
WINPLAT_API void process_privileges_reset();
WINPLAT_API int open_process_tokens();

// --- Sessions.
struct session {
    DWORD id;
    WTS_CONNECTSTATE_CLASS state;
    uint32_t uid;
    uint32_t gid;
    std::u16string user;
};
WINPLAT_API void wts_set_sessions(const std::vector<session>& sessions);

// --- Named pipes: names are private to the processes that share this prefix (children
// forked afterwards keep it); by default the prefix comes from WINPLAT_NAMESPACE.
WINPLAT_API void pipe_use_private_namespace();
// Makes a pipe path report itself as a reparse point (a planted link).
WINPLAT_API void pipe_mark_reparse_point(const std::u16string& pipe_name, bool on);

// --- Event tracing: a session that enables a provider and captures its events.
struct WINPLAT_API trace_field {
    std::string name;
    uint8_t in_type = 0;
    uint8_t out_type = 0;
    std::vector<uint8_t> data;
    int32_t as_i32() const;
    uint32_t as_u32() const;
    int64_t as_i64() const;
    uint64_t as_u64() const;
    double as_double() const;
    bool as_bool() const;
    std::u16string as_wstr() const;
    std::string as_astr() const;
};
struct WINPLAT_API trace_event {
    GUID provider{};
    std::string provider_name;
    EVENT_DESCRIPTOR descriptor{};
    std::string name;
    std::vector<trace_field> fields;
    const trace_field* field(const std::string& name) const;
};
// Enables the provider at the level (0 = every level) in the one test session.
WINPLAT_API void trace_enable(const GUID& provider, UCHAR level, ULONGLONG any_keyword = 0);
WINPLAT_API void trace_disable(const GUID& provider);
WINPLAT_API std::vector<trace_event> trace_events();
WINPLAT_API void trace_clear();
WINPLAT_API bool trace_provider_registered(const GUID& provider);

// --- Windows and power notifications (sent to the registered windows and waited for).
WINPLAT_API void power_broadcast(DWORD pbt_event);
WINPLAT_API void power_setting_change(const GUID& setting, const std::vector<uint8_t>& data);
// WM_POWERBROADCAST with PBT_POWERSETTINGCHANGE and a null or empty setting.
WINPLAT_API void power_setting_change_raw(bool null_setting);
WINPLAT_API void session_change(DWORD wts_event, DWORD session_id);
WINPLAT_API size_t power_registrations();
WINPLAT_API size_t window_count();

// --- Small system queries.
WINPLAT_API void set_time_zone_bias(std::optional<LONG> bias_minutes);
WINPLAT_API void set_computer_name(std::optional<std::string> name);
struct throttling_state {
    bool set = false;
    ULONG version = 0, control = 0, state = 0;
};
WINPLAT_API throttling_state last_process_throttling();
WINPLAT_API throttling_state last_thread_throttling();
// The apartment of the calling thread: -1 none, else its COINIT flags.
WINPLAT_API int com_apartment();

// --- PDH: called at every read of a counter's formatted value, before the read (an empty
// function removes it); lets a test act at a fixed point of a program's sampling round.
WINPLAT_API void pdh_on_read(std::function<void()> hook);

} // namespace winplat::ext_test
