// The process-wide logger and the forms of log statement used everywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>

namespace bw {

enum { LOG_DEBUG = 1, LOG_ERROR = 2, LOG_WARN = 3 };

// Narrows a UTF-16 text unit by unit to its low bytes, ending at the first unit whose low
// byte is zero.
std::string narrow_low_bytes(const char16_t* s);
std::string narrow_low_bytes(const std::u16string& s);

class log_policy_interface {
public:
    virtual void open(const std::string& name) = 0;
    virtual void close() = 0;
    virtual void write(const std::string& line, int severity) = 0;
    virtual ~log_policy_interface() = default;
};

// The only sink: every line leaves the process as a DEBUG_LOG trace event.
class file_log_policy : public log_policy_interface {
public:
    void open(const std::string& name) override;
    void close() override;
    void write(const std::string& line, int severity) override;
    int32_t status() const { return m_status; }
    const std::string& name() const { return m_name; }

private:
    int32_t m_status = static_cast<int32_t>(0x80004005);
    std::string m_name;
};

class logger {
public:
    explicit logger(log_policy_interface* sink) : m_sink(sink) {}
    ~logger() { delete m_sink; }

    void print_debug(const char16_t* text) { print_sev(LOG_DEBUG, "<DEBUG>:", text); }
    void print_error(const char16_t* text) { print_sev(LOG_ERROR, "<ERROR>:", text); }
    void print_warning(const char16_t* text) { print_sev(LOG_WARN, "<WARN>:", text); }

    // Line builder: "<DEBUG>:" and the pieces in order, one line, logger only.
    template <typename... Args>
    void print_impl(const Args&... pieces) {
        print_at(LOG_DEBUG, pieces...);
    }
    // The same at another level, with that level's tag.
    template <typename... Args>
    void print_at(int sev, const Args&... pieces) {
        std::unique_lock<std::mutex> lock(m_lock, std::defer_lock);
        try {
            lock.lock();
            m_severity = sev;
            m_line << (sev == LOG_ERROR ? "<ERROR>:" : sev == LOG_WARN ? "<WARN>:" : "<DEBUG>:");
            (put(pieces), ...);
            write_line();
        } catch (...) {
            m_line.str(std::string());
            m_line.clear();
        }
    }

    uint32_t line_counter() const { return m_counter; }
    log_policy_interface* sink() const { return m_sink; }

private:
    void print_sev(int sev, const char* prefix, const char16_t* text);
    void print_wide(const char16_t* text);
    void write_line();
    std::string line_stamp();

    void put(const char* s) { m_line << (s ? s : ""); }
    void put(char* s) { m_line << (s ? s : ""); }
    void put(const std::string& s) { m_line << s.c_str(); }
    void put(const char16_t* s) { m_line << narrow_low_bytes(s ? s : u""); }
    void put(char16_t* s) { m_line << narrow_low_bytes(s ? s : u""); }
    void put(const std::u16string& s) { m_line << narrow_low_bytes(s); }
    void put(bool b) { m_line << (b ? "1" : "0"); }
    void put(double d) { m_line << d; }
    template <typename T>
    std::enable_if_t<std::is_integral_v<T>> put(T v) {
        if constexpr (std::is_signed_v<T>)
            m_line << static_cast<long long>(v);
        else
            m_line << static_cast<unsigned long long>(v);
    }
    template <size_t N>
    void put(const char (&s)[N]) {
        m_line << s;
    }
    template <size_t N>
    void put(const char16_t (&s)[N]) {
        m_line << narrow_low_bytes(s);
    }

    uint32_t m_counter = 0;
    int32_t m_severity = LOG_DEBUG;
    std::ostringstream m_line;
    log_policy_interface* m_sink;
    std::mutex m_lock;
};

} // namespace bw

// The process-wide logger; null before start_logger and after stop_logger.
extern std::atomic<bw::logger*> g_pLogger;

namespace bw {

// Holds the logger for one statement: stop_logger waits until no statement holds it
// before deleting it, so a stop handler that logs during the shutdown cannot reach a
// deleted logger (its line is lost instead).
class logger_use {
public:
    logger_use();
    ~logger_use();
    logger_use(const logger_use&) = delete;
    logger_use& operator=(const logger_use&) = delete;
    logger* get() const { return m_logger; }

private:
    logger* m_logger;
};

} // namespace bw

void start_logger(const std::string& base_name);
void stop_logger();

namespace bw {

// Log forms. Formatted forms use a 2048-unit buffer (1024 for the short variant).
void log_quiet(int sev, const char16_t* fmt, ...);
void log_quiet_text(int sev, const char16_t* text);
void log_echoed(int sev, const char16_t* fmt, ...);
void log_always(int sev, const char16_t* fmt, ...);
void log_always_short(int sev, const char16_t* fmt, ...);
void log_console_or_log(int sev, const std::u16string& text);
// Hands a ready text to the logger only (no console).
void log_text(int sev, const char16_t* text);

// Builder line, logger only.
template <typename... Args>
void log_line(const Args&... pieces) {
    logger_use use;
    if (logger* l = use.get())
        l->print_impl(pieces...);
}

// Builder line at a level, logger only.
template <typename... Args>
void log_line_at(int sev, const Args&... pieces) {
    logger_use use;
    if (logger* l = use.get())
        l->print_at(sev, pieces...);
}

} // namespace bw
