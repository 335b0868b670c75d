#include "bandwarden/wformat.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace bw {

namespace {

template <typename C>
size_t str_len(const C* s) {
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

template <typename C>
struct out_buf {
    C* buf;
    size_t cap;
    size_t len = 0;
    bool overflow = false;
    void put(C c) {
        if (len + 1 >= cap) {
            overflow = true;
            return;
        }
        buf[len++] = c;
    }
};

template <typename C, typename S>
void put_text(out_buf<C>& out, const S* s, int prec, int width, bool left) {
    // Text of another width converts unit by unit; code units above 0xFF of a UTF-16 text
    // in an 8-bit output keep their low byte.
    size_t n = s ? str_len(s) : 6;
    static const S nulltext[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (!s)
        s = nulltext;
    if (prec >= 0 && static_cast<size_t>(prec) < n)
        n = static_cast<size_t>(prec);
    int pad = width > static_cast<int>(n) ? width - static_cast<int>(n) : 0;
    if (!left)
        for (int i = 0; i < pad; ++i)
            out.put(' ');
    for (size_t i = 0; i < n; ++i)
        out.put(static_cast<C>(static_cast<std::make_unsigned_t<S>>(s[i])));
    if (left)
        for (int i = 0; i < pad; ++i)
            out.put(' ');
}

template <typename C>
int vformat_impl(C* buf, size_t cap, const C* fmt, va_list ap) {
    if (!buf || cap == 0)
        return -1;
    out_buf<C> out{buf, cap};
    const bool wide = sizeof(C) == 2;
    for (const C* p = fmt; *p; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        ++p;
        if (*p == '%') {
            out.put('%');
            continue;
        }
        std::string directive = "%";
        bool left = false;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') {
            if (*p == '-')
                left = true;
            directive += static_cast<char>(*p++);
        }
        int width = -1;
        if (*p == '*') {
            width = va_arg(ap, int);
            if (width < 0) {
                left = true;
                width = -width;
                directive += '-';
            }
            directive += std::to_string(width);
            ++p;
        } else {
            std::string w;
            while (*p >= '0' && *p <= '9')
                w += static_cast<char>(*p++);
            if (!w.empty()) {
                width = std::stoi(w);
                directive += w;
            }
        }
        int prec = -1;
        if (*p == '.') {
            ++p;
            directive += '.';
            if (*p == '*') {
                prec = va_arg(ap, int);
                directive += std::to_string(prec);
                ++p;
            } else {
                std::string w;
                while (*p >= '0' && *p <= '9')
                    w += static_cast<char>(*p++);
                prec = w.empty() ? 0 : std::stoi(w);
                directive += std::to_string(prec);
            }
        }
        // Length modifiers.
        enum { L_NONE, L_H, L_HH, L_L, L_LL, L_Z, L_BIGL, L_W } len = L_NONE;
        if (*p == 'h') {
            ++p;
            len = L_H;
            if (*p == 'h') {
                ++p;
                len = L_HH;
            }
        } else if (*p == 'l') {
            ++p;
            len = L_L;
            if (*p == 'l') {
                ++p;
                len = L_LL;
            }
        } else if (*p == 'I' && p[1] == '6' && p[2] == '4') {
            p += 3;
            len = L_LL;
        } else if (*p == 'I' && p[1] == '3' && p[2] == '2') {
            p += 3;
            len = L_NONE;
        } else if (*p == 'I') {
            ++p;
            len = L_Z;
        } else if (*p == 'z' || *p == 't' || *p == 'j') {
            ++p;
            len = *p == 'j' ? L_LL : L_Z;
        } else if (*p == 'L') {
            ++p;
            len = L_BIGL;
        } else if (*p == 'w') {
            ++p;
            len = L_W;
        }
        C conv = *p;
        if (!conv)
            return buf[0] = 0, -1;
        char tmp[512];
        int n = -1;
        switch (conv) {
        case 'd':
        case 'i': {
            long long v;
            if (len == L_LL)
                v = va_arg(ap, long long);
            else if (len == L_Z)
                v = static_cast<long long>(va_arg(ap, ptrdiff_t));
            else
                v = va_arg(ap, int);
            if (len == L_H)
                v = static_cast<short>(v);
            else if (len == L_HH)
                v = static_cast<signed char>(v);
            n = snprintf(tmp, sizeof tmp, (directive + "lld").c_str(), v);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long v;
            if (len == L_LL)
                v = va_arg(ap, unsigned long long);
            else if (len == L_Z)
                v = va_arg(ap, size_t);
            else
                v = va_arg(ap, unsigned int);
            if (len == L_H)
                v = static_cast<unsigned short>(v);
            else if (len == L_HH)
                v = static_cast<unsigned char>(v);
            n = snprintf(tmp, sizeof tmp, (directive + "ll" + static_cast<char>(conv)).c_str(), v);
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            double v = va_arg(ap, double);
            n = snprintf(tmp, sizeof tmp, (directive + static_cast<char>(conv)).c_str(), v);
            break;
        }
        case 'p': {
            void* v = va_arg(ap, void*);
            n = snprintf(tmp, sizeof tmp, "%016llX",
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v)));
            break;
        }
        case 'c':
        case 'C': {
            int v = va_arg(ap, int);
            bool pad_left = !left;
            int pad = width > 1 ? width - 1 : 0;
            if (pad_left)
                for (int i = 0; i < pad; ++i)
                    out.put(' ');
            out.put(static_cast<C>(v));
            if (!pad_left)
                for (int i = 0; i < pad; ++i)
                    out.put(' ');
            continue;
        }
        case 's':
        case 'S': {
            // Which width the argument has: own width for "%s" (wide format) and for
            // "%S" in a narrow format is decided by the legacy rule.
            bool arg_wide;
            if (len == L_H)
                arg_wide = false;
            else if (len == L_L || len == L_W)
                arg_wide = true;
            else
                arg_wide = (conv == 's') ? wide : !wide;
            if (arg_wide)
                put_text(out, va_arg(ap, const char16_t*), prec, width, left);
            else
                put_text(out, va_arg(ap, const char*), prec, width, left);
            continue;
        }
        case 'n':
            (void)va_arg(ap, int*);
            continue;
        default:
            buf[0] = 0;
            return -1;
        }
        if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) {
            buf[0] = 0;
            return -1;
        }
        for (int i = 0; i < n; ++i)
            out.put(static_cast<C>(static_cast<unsigned char>(tmp[i])));
    }
    if (out.overflow) {
        buf[0] = 0;
        return -1;
    }
    buf[out.len] = 0;
    return static_cast<int>(out.len);
}

template <typename C>
std::basic_string<C> vformat_str_impl(const C* fmt, va_list ap) {
    std::vector<C> buf(4096);
    while (true) {
        va_list aq;
        va_copy(aq, ap);
        int n = vformat_impl(buf.data(), buf.size(), fmt, aq);
        va_end(aq);
        if (n >= 0)
            return std::basic_string<C>(buf.data(), static_cast<size_t>(n));
        if (buf.size() > (1u << 24))
            return {};
        buf.resize(buf.size() * 4);
    }
}

} // namespace

int vformat(char16_t* buf, size_t cap, const char16_t* fmt, va_list ap) {
    return vformat_impl(buf, cap, fmt, ap);
}
int vformat(char* buf, size_t cap, const char* fmt, va_list ap) {
    return vformat_impl(buf, cap, fmt, ap);
}
int format(char16_t* buf, size_t cap, const char16_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vformat_impl(buf, cap, fmt, ap);
    va_end(ap);
    return n;
}
int format(char* buf, size_t cap, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vformat_impl(buf, cap, fmt, ap);
    va_end(ap);
    return n;
}
std::u16string vformat_str(const char16_t* fmt, va_list ap) {
    return vformat_str_impl(fmt, ap);
}
std::string vformat_str(const char* fmt, va_list ap) {
    return vformat_str_impl(fmt, ap);
}
std::u16string format_str(const char16_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    auto s = vformat_str_impl(fmt, ap);
    va_end(ap);
    return s;
}
std::string format_str(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    auto s = vformat_str_impl(fmt, ap);
    va_end(ap);
    return s;
}

std::string to_utf8(const char16_t* s) {
    return s ? to_utf8(std::u16string(s)) : std::string();
}

// Through the system's converter, as the console expects it; unpaired
// surrogates become U+FFFD there.
std::string to_utf8(const std::u16string& s) {
    if (s.empty())
        return {};
    const int n = static_cast<int>(s.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, s.data(), n, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, s.data(), n, out.data(), size, nullptr, nullptr);
    return out;
}

std::u16string from_utf8(const std::string& s) {
    if (s.empty())
        return {};
    const int n = static_cast<int>(s.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, s.data(), n, nullptr, 0);
    std::u16string out(static_cast<size_t>(size > 0 ? size : 0), u'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, s.data(), n, out.data(), size);
    return out;
}

void console_text(const std::u16string& s) {
    console_text(to_utf8(s));
}
void console_text(const std::string& s) {
    fwrite(s.data(), 1, s.size(), stdout);
}

void console_w(const char16_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    auto s = vformat_str_impl(fmt, ap);
    va_end(ap);
    console_text(s);
}

void console_a(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    auto s = vformat_str_impl(fmt, ap);
    va_end(ap);
    console_text(s);
}

} // namespace bw
