// Trace layer of wlanbridge: scoped trace objects that write formatted lines as
// classic event-tracing messages, and deleters that trace each release.
#pragma once

#include <windows.h>

#include <evntrace.h>

#include <atomic>
#include <exception>
#include <thread>

struct WlanbridgeControlIndication;
struct WlanbridgeMessageIndication;
class WlanbridgeClient;

namespace RouterUtils {

enum TraceLevel : int {
    TRACE_CRITICAL = 1,
    TRACE_ERROR = 2,
    TRACE_WARNING = 3,
    TRACE_INFO = 4,
    TRACE_VERBOSE = 5,
};

// The provider registration, filled by the control callback.
struct TraceRegistration {
    GUID controlGuid;
    std::atomic<TRACEHANDLE> registrationHandle{0};
    std::atomic<TRACEHANDLE> loggerHandle{0};
    std::atomic<UCHAR> enableLevel{0};
    std::atomic<ULONG> enableFlags{0};
    bool isLink = false;
    TraceRegistration* link = nullptr;
};

TraceRegistration& Registration();
ULONG WINAPI TraceControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* reserved,
                                  PVOID buffer);
void RegisterTracing();
void UnregisterTracing();

class CTrace {
public:
    CTrace(const char* component, size_t componentLength, const char* function,
           size_t functionLength, bool scope);
    virtual ~CTrace();
    // Formats and emits one line; levels outside 1..5 write nothing.
    void Write(int level, const char* format, ...);

protected:
    // Emits a finished line at a level through this class's message GUID.
    virtual void WriteLine(int level, const char* line);
    void Emit(const GUID& messageGuid, int level, const char* line);

private:
    char m_function[60];
    char m_component[20];
    DWORD m_threadId;
    DWORD m_processId;
    bool m_scope;
};

class CTraceWlanbridgeClient : public CTrace {
public:
    CTraceWlanbridgeClient(const char* function, bool scope = true);

protected:
    void WriteLine(int level, const char* line) override;
};

class CTraceSafeMacros : public CTrace {
public:
    CTraceSafeMacros(const char* function, bool scope = true);

protected:
    void WriteLine(int level, const char* line) override;
};

extern const GUID kWlanbridgeControlGuid;
extern const GUID kTraceBaseMessageGuid;
extern const GUID kTraceWlanbridgeClientMessageGuid;
extern const GUID kTraceSafeMacrosMessageGuid;

// Names under which the deleters trace, one per released type.
template <class T>
struct DeleterName;

template <>
struct DeleterName<char> {
    static constexpr const char* array = "RouterUtils::SafeDeleteArrayDeleter<char>::operator ()";
};
template <>
struct DeleterName<::WlanbridgeClient> {
    static constexpr const char* single =
        "RouterUtils::SafeDeleteDeleter<class WlanbridgeClient>::operator ()";
};
template <>
struct DeleterName<::WlanbridgeControlIndication> {
    static constexpr const char* array =
        "RouterUtils::SafeDeleteArrayDeleter<struct WlanbridgeControlIndication>::operator ()";
};
template <>
struct DeleterName<::WlanbridgeMessageIndication> {
    static constexpr const char* array =
        "RouterUtils::SafeDeleteArrayDeleter<struct WlanbridgeMessageIndication>::operator ()";
};

template <class T>
struct SafeDeleteDeleter {
    void operator()(T* p) const {
        CTraceSafeMacros trace(DeleterName<T>::single);
        if (!p)
            return;
        trace.Write(TRACE_INFO, "attempt to delete 0x%p", p);
        try {
            delete p;
        } catch (...) {
        }
    }
};

template <>
struct SafeDeleteDeleter<std::jthread> {
    void operator()(std::jthread* p) const;
};

template <class T>
struct SafeDeleteArrayDeleter {
    void operator()(T* p) const {
        CTraceSafeMacros trace(DeleterName<T>::array);
        if (!p)
            return;
        trace.Write(TRACE_INFO, "attempt to delete[] 0x%p", p);
        try {
            delete[] reinterpret_cast<unsigned char*>(p);
        } catch (...) {
        }
    }
};

} // namespace RouterUtils

// Opens the trace scope of an operation of the client.
#define WLB_TRACE_SCOPE(name) RouterUtils::CTraceWlanbridgeClient trace(name)
