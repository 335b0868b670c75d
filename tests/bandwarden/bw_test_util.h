// Helpers shared by the bandwarden tests: the log lines and events seen by a trace session.
#pragma once

#include "bandwarden/etw.h"
#include "bandwarden/logger.h"

#include <cstdlib>
#include <ext_test.h>
#include <string>
#include <vector>
#include <winplat_test.h>

namespace bwtest {

// Named objects and pipes of this test program stay its own, also when test programs run
// side by side. This runs before the program's globals, which already create a named
// event: the test's objects come first in the link.
// A test program started as a child by its own test shares the parent's objects: the parent
// names them in WINPLAT_NAMESPACE.
static const bool private_namespaces = [] {
    if (!std::getenv("WINPLAT_NAMESPACE"))
        winplat::test::use_private_namespace();
    winplat::ext_test::pipe_use_private_namespace();
    return true;
}();

inline void enable_log_capture() {
    winplat::ext_test::trace_enable(kDebugLoggerProviderGuid, 5);
}

// A test's start: the program log runs and is captured from here on, and no failure of an
// earlier test is still pending.
inline void fresh_log_capture() {
    if (!g_pLogger)
        start_logger("aperture");
    enable_log_capture();
    winplat::ext_test::trace_clear();
    winplat::test::clear_failures();
}

// Every DEBUG_LOG line captured so far, header and line end included.
inline std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (const auto& e : winplat::ext_test::trace_events())
        if (e.name == "DEBUG_LOG")
            if (const auto* f = e.field("msg"))
                out.push_back(f->as_astr());
    return out;
}

// The message part of each line: what follows the "~" after the header, without "\r\n".
inline std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    for (auto& l : log_lines()) {
        size_t pos = l.find(">~");
        std::string m = pos == std::string::npos ? l : l.substr(pos + 2);
        if (m.size() >= 2 && m.compare(m.size() - 2, 2, "\r\n") == 0)
            m.resize(m.size() - 2);
        out.push_back(m);
    }
    return out;
}

inline bool has_message(const std::string& m) {
    for (auto& x : log_messages())
        if (x == m)
            return true;
    return false;
}

inline bool has_message_containing(const std::string& part) {
    for (auto& x : log_messages())
        if (x.find(part) != std::string::npos)
            return true;
    return false;
}

inline int count_messages_containing(const std::string& part) {
    int n = 0;
    for (auto& x : log_messages())
        n += x.find(part) != std::string::npos;
    return n;
}

inline std::vector<winplat::ext_test::trace_event> events_named(const std::string& name) {
    std::vector<winplat::ext_test::trace_event> out;
    for (auto& e : winplat::ext_test::trace_events())
        if (e.name == name)
            out.push_back(e);
    return out;
}

} // namespace bwtest
