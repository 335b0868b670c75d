#include "wlanbridge/trace.h"

#include <cstring>
#include <mutex>

namespace RouterUtils {

const GUID kWlanbridgeControlGuid = {
    0xC510FAFC, 0xEF62, 0x4414, {0x8D, 0x0F, 0x40, 0xD3, 0xDC, 0xE1, 0xD6, 0xD2}};
const GUID kTraceBaseMessageGuid = {
    0x17353FEB, 0xD4A7, 0x3810, {0xA3, 0x0C, 0x97, 0xE8, 0x21, 0x7F, 0x16, 0x1A}};
const GUID kTraceWlanbridgeClientMessageGuid = {
    0x9E3E9A80, 0x1E45, 0x3ADF, {0x70, 0xAA, 0x04, 0x7A, 0xEC, 0xCC, 0x68, 0x99}};
const GUID kTraceSafeMacrosMessageGuid = {
    0x1BBA39EF, 0xA61D, 0x3632, {0x45, 0xF4, 0x0A, 0x5B, 0x26, 0x9E, 0x89, 0xD4}};

namespace {

constexpr size_t kMessageBuffer = 472;
constexpr size_t kLineBuffer = 512;
constexpr USHORT kMessageNumber = 10;
constexpr ULONG kMessageFlags = TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID |
                                TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO; // 43

const char* const kLevelWords[] = {"", "CRITICAL", "ERROR", "WARNING", "INFO", "VERBOSE"};

std::mutex& BaseMutex() {
    static std::mutex m;
    return m;
}

// A text that does not fit keeps its first (size - 4) bytes and ends with "...".
void MarkTruncated(char* buffer, size_t size) {
    std::memcpy(buffer + size - 4, "...", 4);
}

void CopyName(char* out, size_t outSize, const char* in, size_t length) {
    size_t n = in ? strnlen(in, length) : 0;
    if (n > outSize - 2)
        n = outSize - 2;
    if (n)
        std::memcpy(out, in, n);
    out[n] = 0;
}

TraceRegistration& Target(TraceRegistration* r) {
    return r->isLink && r->link ? *r->link : *r;
}

} // namespace

TraceRegistration& Registration() {
    static TraceRegistration r{kWlanbridgeControlGuid};
    return r;
}

ULONG WINAPI TraceControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG*,
                                  PVOID buffer) {
    auto* record = static_cast<TraceRegistration*>(context);
    if (!record)
        return ERROR_INVALID_PARAMETER;
    TraceRegistration& r = Target(record);
    switch (requestCode) {
    case WMI_ENABLE_EVENTS: {
        TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
        r.enableLevel = GetTraceEnableLevel(logger);
        r.enableFlags = GetTraceEnableFlags(logger);
        r.loggerHandle = logger;
        return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
        r.enableFlags = 0;
        r.enableLevel = 0;
        r.loggerHandle = 0;
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

void RegisterTracing() {
    TraceRegistration& r = Registration();
    TRACEHANDLE handle = 0;
    if (RegisterTraceGuidsW(TraceControlCallback, &r, &r.controlGuid, 0, nullptr, nullptr, nullptr,
                            &handle) == ERROR_SUCCESS)
        r.registrationHandle = handle;
}

void UnregisterTracing() {
    TraceRegistration& r = Registration();
    TRACEHANDLE handle = r.registrationHandle.exchange(0);
    if (handle)
        UnregisterTraceGuids(handle);
    r.loggerHandle = 0;
    r.enableFlags = 0;
    r.enableLevel = 0;
}

CTrace::CTrace(const char* component, size_t componentLength, const char* function,
               size_t functionLength, bool scope)
    : m_threadId(GetCurrentThreadId()), m_processId(GetCurrentProcessId()), m_scope(scope) {
    CopyName(m_function, sizeof m_function, function, functionLength);
    CopyName(m_component, sizeof m_component, component, componentLength);
    if (m_scope)
        Write(TRACE_VERBOSE, ">>");
}

CTrace::~CTrace() {
    if (m_scope)
        Write(TRACE_VERBOSE, "<<");
}

void CTrace::Write(int level, const char* format, ...) {
    if (level < TRACE_CRITICAL || level > TRACE_VERBOSE)
        return;
    SYSTEMTIME now;
    GetLocalTime(&now);

    char message[kMessageBuffer];
    va_list args;
    va_start(args, format);
    int n = _vsnprintf_s(message, sizeof message, _TRUNCATE, format, args);
    va_end(args);
    if (n < 0)
        MarkTruncated(message, sizeof message);

    char word[12];
    _snprintf_s(word, sizeof word, _TRUNCATE, "[%-7s]", kLevelWords[level]);

    char line[kLineBuffer];
    n = _snprintf_s(line, sizeof line, _TRUNCATE,
                    "[%05d:%05d][%02d.%02d.%02d %02d:%02d:%02d.%03d][%-19s]%s %s %s\n",
                    static_cast<int>(m_processId), static_cast<int>(m_threadId), now.wDay,
                    now.wMonth, now.wYear, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                    m_component, word, m_function, message);
    if (n < 0)
        MarkTruncated(line, sizeof line);
    WriteLine(level, line);
}

void CTrace::Emit(const GUID& messageGuid, int level, const char* line) {
    TraceRegistration& r = Target(&Registration());
    const TRACEHANDLE logger = r.loggerHandle;
    if (!logger || !(r.enableFlags & 1) || r.enableLevel < level)
        return;
    TraceMessage(logger, kMessageFlags, &messageGuid, kMessageNumber, line,
                 static_cast<SIZE_T>(std::strlen(line) + 1), nullptr);
}

void CTrace::WriteLine(int level, const char* line) {
    std::lock_guard<std::mutex> g(BaseMutex());
    Emit(kTraceBaseMessageGuid, level, line);
}

CTraceWlanbridgeClient::CTraceWlanbridgeClient(const char* function, bool scope)
    : CTrace("WLANBRIDGECLIENT", 16, function, std::strlen(function), scope) {}

void CTraceWlanbridgeClient::WriteLine(int level, const char* line) {
    Emit(kTraceWlanbridgeClientMessageGuid, level, line);
}

CTraceSafeMacros::CTraceSafeMacros(const char* function, bool scope)
    : CTrace("SAFEMACROS", 10, function, std::strlen(function), scope) {}

void CTraceSafeMacros::WriteLine(int level, const char* line) {
    Emit(kTraceSafeMacrosMessageGuid, level, line);
}

void SafeDeleteDeleter<std::jthread>::operator()(std::jthread* p) const {
    CTraceSafeMacros trace("RouterUtils::SafeDeleteDeleter<class std::jthread>::operator ()");
    if (!p)
        return;
    trace.Write(TRACE_INFO, "attempt to delete 0x%p", p);
    try {
        if (p->joinable()) {
            p->request_stop();
            // A thread cannot join itself: let it finish on its own.
            if (p->get_id() == std::this_thread::get_id())
                p->detach();
            else
                p->join();
        }
        delete p;
    } catch (...) {
    }
}

} // namespace RouterUtils
