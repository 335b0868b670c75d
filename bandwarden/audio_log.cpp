#include "bandwarden/audio_log.h"

#include "bandwarden/logger.h"
#include "bandwarden/wformat.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

namespace bw::audio {
namespace {

void emit(bool echo, int sev, const char16_t* fmt, va_list ap) {
    char16_t buf[2048];
    if (bw::vformat(buf, 2048, fmt, ap) < 0)
        return;
    if (echo)
        bw::log_always(sev, u"%s", buf);
    else
        bw::log_quiet_text(sev, buf);
}

} // namespace

std::string stamp() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    char b[64];
    snprintf(b, sizeof b, "%02d/%02d/%02dT%02d:%02d:%02d", t.wDay, t.wMonth, t.wYear, t.wHour,
             t.wMinute, t.wSecond);
    return b;
}

void both(int sev, const char16_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(true, sev, fmt, ap);
    va_end(ap);
}

void log_only(int sev, const char16_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(false, sev, fmt, ap);
    va_end(ap);
}

void by_mode(unsigned mode, int sev, const char16_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(mode == 1, sev, fmt, ap);
    va_end(ap);
}

void empty_line(unsigned mode) {
    if (mode == 1) {
        fputs("\n", stdout);
        fflush(stdout);
    }
    bw::log_text(LOG_DEBUG, u"");
}

} // namespace bw::audio
