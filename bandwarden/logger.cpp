#include "bandwarden/logger.h"

#include "bandwarden/etw.h"
#include "bandwarden/wformat.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sys/time.h>
#include <thread>

std::atomic<bw::logger*> g_pLogger{nullptr};

namespace {
std::atomic<int> g_logger_users{0};
} // namespace

namespace bw {

logger_use::logger_use() {
    g_logger_users.fetch_add(1);
    m_logger = g_pLogger.load();
}

logger_use::~logger_use() {
    g_logger_users.fetch_sub(1);
}

std::string narrow_low_bytes(const char16_t* s) {
    std::string out;
    if (!s)
        return out;
    for (; *s; ++s) {
        char c = static_cast<char>(*s & 0xFF);
        if (c == 0)
            break;
        out += c;
    }
    return out;
}

std::string narrow_low_bytes(const std::u16string& s) {
    return narrow_low_bytes(s.c_str());
}

void file_log_policy::open(const std::string& name) {
    m_name = name;
    m_status = DebugLoggerProviderRegister();
}

void file_log_policy::close() {
    if (m_status >= 0) {
        DebugLoggerProviderUnregister();
        m_status = static_cast<int32_t>(0x80004005);
    }
}

void file_log_policy::write(const std::string& line, int) {
    if (m_status >= 0 && DebugLoggerProviderEnabled())
        DebugLoggerWrite(line.c_str());
}

void logger::print_sev(int sev, const char* prefix, const char16_t* text) {
    std::unique_lock<std::mutex> lock(m_lock, std::defer_lock);
    try {
        lock.lock();
        m_severity = sev;
        m_line << prefix;
        print_wide(text);
    } catch (...) {
        m_line.str(std::string());
        m_line.clear();
    }
}

void logger::print_wide(const char16_t* text) {
    m_line << narrow_low_bytes(text);
    write_line();
}

std::string logger::line_stamp() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm lt;
    time_t t = tv.tv_sec;
    localtime_r(&t, &lt);
    char head[96];
    snprintf(head, sizeof head, "%07u<%02u/%02u/%02u/T%02u:%02u:%02u.%03u>~", m_counter,
             static_cast<unsigned>(lt.tm_mon + 1), static_cast<unsigned>(lt.tm_mday),
             static_cast<unsigned>(lt.tm_year + 1900), static_cast<unsigned>(lt.tm_hour),
             static_cast<unsigned>(lt.tm_min), static_cast<unsigned>(lt.tm_sec),
             static_cast<unsigned>(tv.tv_usec / 1000));
    ++m_counter;
    return head;
}

void logger::write_line() {
    std::string text = m_line.str();
    std::string line = line_stamp() + text + "\r\n";
    m_line.str(std::string());
    m_line.clear();
    m_sink->write(line, m_severity);
}

namespace {

void hand_to_logger(int sev, const char16_t* text) {
    logger_use use;
    logger* l = use.get();
    if (!l)
        return;
    if (sev == LOG_ERROR)
        l->print_error(text);
    else if (sev == LOG_WARN)
        l->print_warning(text);
    else
        l->print_debug(text);
}

void echo(const char16_t* text) {
    console_text(std::u16string(text) + u"\n");
    fflush(stdout);
}

} // namespace

void log_text(int sev, const char16_t* text) {
    hand_to_logger(sev, text);
}

// The formatted forms: format into the 2048-unit buffer; a failed, empty or too long
// message writes nothing. Quiet and echoed forms do nothing without a logger.
void format_and_emit(int sev, bool needs_logger, bool echo_it, const char16_t* fmt, va_list ap) {
    if (needs_logger && !g_pLogger)
        return;
    char16_t buf[2048];
    int n = vformat(buf, 2048, fmt, ap);
    if (n <= 0)
        return;
    if (echo_it)
        echo(buf);
    hand_to_logger(sev, buf);
}

void log_quiet(int sev, const char16_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    format_and_emit(sev, true, false, fmt, ap);
    va_end(ap);
}

void log_quiet_text(int sev, const char16_t* text) {
    if (!g_pLogger)
        return;
    hand_to_logger(sev, text);
}

void log_echoed(int sev, const char16_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    format_and_emit(sev, true, true, fmt, ap);
    va_end(ap);
}

void log_always(int sev, const char16_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    format_and_emit(sev, false, true, fmt, ap);
    va_end(ap);
}

void log_always_short(int sev, const char16_t* fmt, ...) {
    char16_t buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vformat(buf, 1024, fmt, ap);
    va_end(ap);
    if (n < 0)
        buf[0] = 0;
    echo(buf);
    hand_to_logger(sev, buf);
}

void log_console_or_log(int sev, const std::u16string& text) {
    if (g_pLogger) {
        hand_to_logger(sev, text.c_str());
    } else {
        console_text(text);
        fflush(stdout);
    }
}

} // namespace bw

void start_logger(const std::string& base_name) {
    std::string name = base_name + ".log";
    auto* sink = new bw::file_log_policy();
    auto* l = new bw::logger(sink);
    sink->open(name);
    g_pLogger = l;
}

void stop_logger() {
    bw::logger* l = g_pLogger.exchange(nullptr);
    if (!l)
        return;
    // Statements that took the logger before it was withdrawn finish their line first.
    while (g_logger_users.load() != 0)
        std::this_thread::yield();
    l->sink()->close();
    delete l;
}
