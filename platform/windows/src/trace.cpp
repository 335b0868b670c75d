// Classic event tracing: providers register a control GUID with a callback; the test
// controller enables them with a level and flags, and trace messages are recorded.
#include <windows.h>

#include <evntrace.h>

#include "winplat_handle.h"
#include "winplat_test.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// One registration. Several may share a control GUID, and trace_enable and trace_disable call each
// of them.
struct provider {
    GUID control;
    WMIDPREQUEST callback;
    PVOID context;
    TRACEHANDLE registration;
};

// Holds the level and flags that providers ask for by logger handle. An entry exists only while
// its control GUID is enabled.
struct session {
    GUID control;
    TRACEHANDLE logger;
    UCHAR level;
    ULONG flags;
};

// The single lock guards all the lists and both counters. It is not recursive, so no provider
// callback may run while it is held.
struct state {
    std::mutex lock;
    std::vector<provider> providers;
    std::vector<session> sessions; // enabled sessions, one per control GUID
    std::vector<winplat::test::trace_record> records;
    TRACEHANDLE next_registration = 0x100;
    // Handles count up from here and are not reused, and none is 0, the value that call_control
    // passes for "off".
    TRACEHANDLE next_logger = 0x7000;
};

state& st() {
    // Never deleted, so the state stays usable for calls made while static objects are being
    // destroyed at exit.
    static state* s = new state;
    return *s;
}

// Tells a provider that a session turned it on or off; logger is 0 when off.
void call_control(const provider& p, WMIDPREQUESTCODE code, const GUID& control,
                  TRACEHANDLE logger) {
    WNODE_HEADER header;
    std::memset(&header, 0, sizeof header);
    header.BufferSize = sizeof header;
    // The logger handle travels in this field, and GetTraceLoggerHandle reads it back from the
    // buffer that the callback receives.
    header.u1.HistoricalContext = logger;
    header.Guid = control;
    ULONG size = sizeof header;
    p.callback(code, p.context, &size, &header);
}

void call_enable(const provider& p, const session& s) {
    call_control(p, WMI_ENABLE_EVENTS, s.control, s.logger);
}

// The enabled session behind a logger handle, or null; the caller holds the lock.
const session* session_of(TRACEHANDLE logger) {
    // The result points into the vector, so it is valid only until the lock is released or
    // sessions changes.
    for (auto& s : st().sessions)
        if (s.logger == logger)
            return &s;
    return nullptr;
}

} // namespace

extern "C" {

// Errors come back as the return value, not through SetLastError. The trace GUID list and the name
// arguments are ignored.
ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST cb, PVOID ctx, LPCGUID control, ULONG,
                                 PTRACE_GUID_REGISTRATION, LPCWSTR, LPCWSTR,
                                 PTRACEHANDLE registration) {
    DWORD e;
    if (winplat::take_injected_failure("RegisterTraceGuidsW", &e))
        return e;
    if (!cb || !control || !registration)
        return ERROR_INVALID_PARAMETER;
    provider p{*control, cb, ctx, 0};
    bool enabled = false;
    session s{};
    {
        std::lock_guard<std::mutex> g(st().lock);
        p.registration = st().next_registration++;
        st().providers.push_back(p);
        // A provider may register after its GUID was enabled. The session is copied here so that
        // the provider can be told once the lock is released.
        for (auto& x : st().sessions)
            if (x.control == *control) {
                s = x;
                enabled = true;
            }
    }
    *registration = p.registration;
    // Runs without the lock, since callbacks commonly call GetTraceEnableLevel, which takes it.
    // The registration handle is already stored for the callback to use.
    if (enabled)
        call_enable(p, s);
    return ERROR_SUCCESS;
}

// Removes the entry without calling the provider. An unknown handle, or one already removed, gives
// ERROR_INVALID_PARAMETER.
ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE registration) {
    std::lock_guard<std::mutex> g(st().lock);
    auto& v = st().providers;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->registration == registration) {
            v.erase(it);
            return ERROR_SUCCESS;
        }
    return ERROR_INVALID_PARAMETER;
}

TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID Buffer) {
    if (!Buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<TRACEHANDLE>(INVALID_PROCESSTRACE_HANDLE);
    }
    return static_cast<WNODE_HEADER*>(Buffer)->u1.HistoricalContext;
}

UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE h) {
    std::lock_guard<std::mutex> g(st().lock);
    const session* s = session_of(h);
    // Set on success too, because a level of 0 can be a real setting; the last error tells it from
    // an unknown handle.
    SetLastError(s ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
    return s ? s->level : 0;
}

ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE h) {
    std::lock_guard<std::mutex> g(st().lock);
    const session* s = session_of(h);
    SetLastError(s ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
    return s ? s->flags : 0;
}

// The arguments are pointer and size pairs ended by a null pointer: (&a, 4, &b, 8, NULL) is
// recorded as two byte blocks of 4 and 8 bytes. The bytes are copied, so the caller's buffers may
// change afterwards.
ULONG WINAPI TraceMessageVa(TRACEHANDLE logger, ULONG flags, LPCGUID guid, USHORT number,
                            va_list args) {
    winplat::test::trace_record r;
    r.logger = logger;
    r.flags = flags;
    if (guid)
        r.message_guid = *guid;
    r.number = number;
    for (;;) {
        // The size is read only after a non-null pointer, since the terminator has no size after
        // it.
        const void* data = va_arg(args, const void*);
        if (!data)
            break;
        SIZE_T size = va_arg(args, SIZE_T);
        const auto* b = static_cast<const uint8_t*>(data);
        r.args.emplace_back(b, b + size);
    }
    std::lock_guard<std::mutex> g(st().lock);
    // Checked under the same lock as the append, so nothing is recorded for a logger that has been
    // disabled.
    if (!session_of(logger))
        return ERROR_INVALID_HANDLE;
    st().records.push_back(std::move(r));
    return ERROR_SUCCESS;
}

ULONG WINAPIV TraceMessage(TRACEHANDLE logger, ULONG flags, LPCGUID guid, USHORT number, ...) {
    va_list ap;
    va_start(ap, number);
    ULONG r = TraceMessageVa(logger, flags, guid, number, ap);
    va_end(ap);
    return r;
}

} // extern "C"

namespace winplat::test {

// Enabling a GUID again updates level and flags but keeps its handle: the first GUID gets 0x7000
// both times, and a second one gets 0x7001. Matching providers are called on each enable.
TRACEHANDLE trace_enable(const GUID& control, UCHAR level, ULONG flags) {
    session s{control, 0, level, flags};
    std::vector<provider> targets;
    {
        std::lock_guard<std::mutex> g(st().lock);
        bool found = false;
        for (auto& x : st().sessions)
            if (x.control == control) {
                x.level = level;
                x.flags = flags;
                s = x;
                found = true;
            }
        if (!found) {
            s.logger = st().next_logger++;
            st().sessions.push_back(s);
        }
        // Copied so that the callbacks can run without the lock, even if one of them registers or
        // unregisters a provider.
        for (auto& p : st().providers)
            if (p.control == control)
                targets.push_back(p);
    }
    for (auto& p : targets)
        call_enable(p, s);
    return s.logger;
}

void trace_disable(const GUID& control) {
    std::vector<provider> targets;
    {
        // The session is gone before the callbacks run, so asking for the old handle's level there
        // gives 0 and ERROR_INVALID_HANDLE. Matching providers are called even if nothing was
        // enabled.
        std::lock_guard<std::mutex> g(st().lock);
        auto& v = st().sessions;
        for (auto it = v.begin(); it != v.end();)
            it = it->control == control ? v.erase(it) : it + 1;
        for (auto& p : st().providers)
            if (p.control == control)
                targets.push_back(p);
    }
    for (auto& p : targets)
        call_control(p, WMI_DISABLE_EVENTS, control, 0);
}

bool trace_provider_registered(const GUID& control) {
    std::lock_guard<std::mutex> g(st().lock);
    for (auto& p : st().providers)
        if (p.control == control)
            return true;
    return false;
}

// Returns a copy taken under the lock, so later messages do not change what the caller holds.
std::vector<trace_record> trace_records() {
    std::lock_guard<std::mutex> g(st().lock);
    return st().records;
}

// Drops only the recorded messages; providers, sessions and the handle counters stay as they are.
void trace_clear() {
    std::lock_guard<std::mutex> g(st().lock);
    st().records.clear();
}

} // namespace winplat::test
