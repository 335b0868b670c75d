// Text helpers: UTF-8/UTF-16 conversion, wide-string functions with the Microsoft
// runtime's semantics, and a printf engine that follows the Microsoft rules for sizes
// ("l" is 32 bits) and for narrow/wide string arguments.
#include <windows.h>

#include "winplat_handle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Decodes one UTF-8 sequence; returns false for an invalid one (and advances one byte).
bool decode_utf8(const unsigned char*& p, const unsigned char* end, char32_t& cp) {
    // p moves past the lead byte alone until the whole sequence has been accepted. For E2 82 41
    // the call fails with p at 82, which fails again as a lead byte, and then 41 decodes as "A": a
    // damaged sequence does not swallow the text after it.
    unsigned char c = *p++;
    if (c < 0x80) {
        cp = c;
        return true;
    }
    int n;
    // Smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to 0,
    // which is below 0x80, so a zero cannot be smuggled in as two bytes.
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        n = 1;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 2;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 3;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return false;
    }
    const unsigned char* q = p;
    for (int i = 0; i < n; ++i) {
        if (q >= end || (*q & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (*q++ & 0x3F);
    }
    // Surrogate values are refused too, because UTF-8 may not encode them and they would yield
    // unpaired units in the UTF-16 result.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    p = q;
    return true;
}

// Each undecodable byte becomes one U+FFFD. invalid is set on failure but not cleared on success,
// so the caller must initialise it; null means the caller does not care.
std::u16string utf8_to_16(const char* s, size_t n, bool* invalid) {
    std::u16string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    const auto* end = p + n;
    while (p < end) {
        char32_t cp;
        if (!decode_utf8(p, end, cp)) {
            if (invalid)
                *invalid = true;
            cp = 0xFFFD;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 after the subtraction: the top ten bits are 0x3D, giving D83D,
            // and the low ten are 0x200, giving DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string utf16_to_8(const char16_t* s, size_t n, bool* invalid) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char32_t cp = s[i];
        // The bound on i + 1 comes first so that a high surrogate at the very end does not read
        // past the input. It then falls to the next branch and becomes U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // The reverse of the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
            // 0x1F600 and is written as F0 9F 98 80.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (invalid)
                *invalid = true;
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Folds ASCII and the Latin-1 capitals to lower case, independent of locale; other letters compare
// as they are. 0xD7 is the multiplication sign, which has no lower-case partner although it lies
// in the range.
char16_t fold(char16_t c) {
    if (c >= u'A' && c <= u'Z')
        return static_cast<char16_t>(c - u'A' + u'a');
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return static_cast<char16_t>(c + 0x20);
    return c;
}

template <class C>
size_t length(const C* s) {
    // Counts units, not characters, and needs a terminated, non-null string.
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// The specialisations let format<C> ask for its own character type whatever the argument's type
// is: the same type is copied, the other goes through the UTF-8/UTF-16 converters. Null is not
// accepted, so callers test for it first.
template <class C>
std::basic_string<C> convert(const char* s);
template <>
std::string convert<char>(const char* s) {
    return s;
}
template <>
std::u16string convert<char16_t>(const char* s) {
    return utf8_to_16(s, std::strlen(s), nullptr);
}
template <class C>
std::basic_string<C> convert(const char16_t* s);
template <>
std::string convert<char>(const char16_t* s) {
    return utf16_to_8(s, length(s), nullptr);
}
template <>
std::u16string convert<char16_t>(const char16_t* s) {
    return s;
}

template <class C>
std::basic_string<C> widen_ascii(const char* s, size_t n) {
    std::basic_string<C> r;
    r.reserve(n);
    for (size_t i = 0; i < n; ++i)
        r += static_cast<C>(static_cast<unsigned char>(s[i]));
    return r;
}

// Formats with Microsoft conventions into a string of C.
template <class C>
std::basic_string<C> format(const C* fmt, va_list ap) {
    std::basic_string<C> out;
    // Plain %s and %c follow the width of the format string, so the same directive reads different
    // argument types in the two instances.
    const bool wide_fmt = sizeof(C) == 2;
    for (const C* p = fmt; *p;) {
        if (*p != C('%')) {
            out += *p++;
            continue;
        }
        ++p;
        if (*p == C('%')) {
            out += C('%');
            ++p;
            continue;
        }
        std::string flags;
        while (*p == C('-') || *p == C('+') || *p == C(' ') || *p == C('#') || *p == C('0'))
            flags += static_cast<char>(*p++);
        int width = -1;
        if (*p == C('*')) {
            width = va_arg(ap, int);
            // A negative width from an argument means left alignment: "%*d" with -6 is treated as
            // "%-6d".
            if (width < 0) {
                flags += '-';
                width = -width;
            }
            ++p;
        } else if (*p >= C('0') && *p <= C('9')) {
            width = 0;
            while (*p >= C('0') && *p <= C('9'))
                width = width * 10 + (*p++ - C('0'));
        }
        int precision = -1;
        if (*p == C('.')) {
            ++p;
            // A dot without digits means precision 0. A negative value from "*" fails the later
            // test for >= 0 and so counts as no precision.
            precision = 0;
            if (*p == C('*')) {
                precision = va_arg(ap, int);
                ++p;
            } else {
                while (*p >= C('0') && *p <= C('9'))
                    precision = precision * 10 + (*p++ - C('0'));
            }
        }
        // Size: 0 default, 1 hh, 2 h, 3 l (32 bits) / wide for c s, 4 64-bit, 5 pointer.
        int size = 0;
        bool size_wide = false, size_narrow = false;
        if (*p == C('h')) {
            ++p;
            size_narrow = true;
            size = 2;
            if (*p == C('h')) {
                ++p;
                size = 1;
            }
        } else if (*p == C('l')) {
            ++p;
            size_wide = true;
            size = 3;
            if (*p == C('l')) {
                ++p;
                size = 4;
            }
        } else if (*p == C('w')) {
            ++p;
            size_wide = true;
            size = 3;
        } else if (*p == C('L')) {
            // Accepted without changing size; a floating-point argument is still read as a plain
            // double.
            ++p;
        } else if (*p == C('I')) {
            ++p;
            // "I64" and "I32" name the size, while a bare "I" is pointer-sized, which means 64
            // bits here. Reading p[1] is fine because p[0] was checked first and is not the
            // terminator.
            if (p[0] == C('6') && p[1] == C('4')) {
                p += 2;
                size = 4;
            } else if (p[0] == C('3') && p[1] == C('2')) {
                p += 2;
                size = 3;
            } else {
                size = 5;
            }
        } else if (*p == C('z') || *p == C('t') || *p == C('j')) {
            size = *p == C('j') ? 4 : 5;
            ++p;
        }
        const C conv = *p;
        // The format ended inside a directive, as in "50%"; the unfinished part is dropped.
        if (!conv)
            break;
        ++p;
        // The directive is rebuilt for the host's snprintf instead of being passed on, since the
        // host's "l" is 64 bits wide. "%08lX" becomes "%08llX" with the value already read as 32
        // bits, so 0x1F prints as 0000001F.
        std::string directive = "%" + flags;
        if (width >= 0)
            directive += std::to_string(width);
        // Strings and characters are padded and cut by hand below, so their precision does not go
        // into the directive.
        if (precision >= 0 && conv != C('c') && conv != C('C') && conv != C('s') && conv != C('S'))
            directive += "." + std::to_string(precision);
        char buf[512];
        int n = 0;
        switch (conv) {
        case 'd':
        case 'i': {
            long long v;
            // The read must match the size the caller passed, or every later argument would be
            // off. Sizes below 64 bits come through as int, "l" included.
            if (size == 4 || size == 5)
                v = va_arg(ap, long long);
            else
                v = va_arg(ap, int);
            // Short types arrive promoted to int and are cut back here: "%hhd" with 300 prints 44.
            if (size == 1)
                v = static_cast<signed char>(v);
            else if (size == 2)
                v = static_cast<short>(v);
            n = std::snprintf(buf, sizeof buf, (directive + "lld").c_str(), v);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned long long v;
            if (size == 4 || size == 5)
                v = va_arg(ap, unsigned long long);
            else
                v = va_arg(ap, unsigned int);
            // The same narrowing without sign: "%hu" with 70000 prints 4464.
            if (size == 1)
                v = static_cast<unsigned char>(v);
            else if (size == 2)
                v = static_cast<unsigned short>(v);
            n = std::snprintf(buf, sizeof buf, (directive + "ll" + static_cast<char>(conv)).c_str(),
                              v);
            break;
        }
        case 'p': {
            void* v = va_arg(ap, void*);
            // Fixed at 16 upper-case digits without a 0x prefix; flags, width and precision are
            // ignored. 0x1234 prints as 0000000000001234.
            n = std::snprintf(buf, sizeof buf, "%016llX",
                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v)));
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            double v = va_arg(ap, double);
            n = std::snprintf(buf, sizeof buf, (directive + static_cast<char>(conv)).c_str(), v);
            break;
        }
        case 'c':
        case 'C': {
            int v = va_arg(ap, int);
            // "%C" means the opposite width of the format string. An explicit "l" or "w" forces
            // wide and "h" forces narrow, whichever letter is used.
            bool wide_arg = conv == C('C') ? !wide_fmt : wide_fmt;
            if (size_wide)
                wide_arg = true;
            if (size_narrow)
                wide_arg = false;
            std::basic_string<C> s;
            if (wide_arg) {
                char16_t w[2] = {static_cast<char16_t>(v), 0};
                s = convert<C>(w);
            } else {
                char a[2] = {static_cast<char>(v), 0};
                s = convert<C>(a);
            }
            if (width > 0 && s.size() < static_cast<size_t>(width)) {
                // The width counts units of the output type after conversion, and padding is done
                // with spaces even when the 0 flag is given.
                std::basic_string<C> pad(width - s.size(), C(' '));
                s = flags.find('-') != std::string::npos ? s + pad : pad + s;
            }
            out += s;
            continue;
        }
        case 's':
        case 'S':
        case 'Z': {
            bool wide_arg = conv == C('S') ? !wide_fmt : wide_fmt;
            if (size_wide)
                wide_arg = true;
            if (size_narrow)
                wide_arg = false;
            std::basic_string<C> s;
            const void* arg = va_arg(ap, const void*);
            // The argument is consumed before the null test, and the replacement text then goes
            // through precision and width like any other string: "%.3s" with null gives "(nu".
            if (!arg)
                s = convert<C>("(null)");
            else if (wide_arg)
                s = convert<C>(static_cast<const char16_t*>(arg));
            else
                s = convert<C>(static_cast<const char*>(arg));
            // Cutting comes before padding, so "%5.2s" with "abc" gives three spaces followed by
            // "ab".
            if (precision >= 0 && s.size() > static_cast<size_t>(precision))
                s.resize(precision);
            if (width > 0 && s.size() < static_cast<size_t>(width)) {
                std::basic_string<C> pad(width - s.size(), C(' '));
                s = flags.find('-') != std::string::npos ? s + pad : pad + s;
            }
            out += s;
            continue;
        }
        // The argument still has to be taken off the list so that the directives after it read the
        // right ones.
        case 'n':
            (void)va_arg(ap, void*); // never written through
            continue;
        default:
            // An unknown conversion prints its letter and takes no argument, so "%y" gives "y".
            out += conv;
            continue;
        }
        // snprintf returns the length it wanted, which can exceed what fits. The clamp keeps the
        // copy within the 511 characters buf can hold.
        if (n > 0)
            out += widen_ascii<C>(buf, std::min<size_t>(n, sizeof buf - 1));
    }
    return out;
}

// Copies into a fixed buffer with the _snprintf_s rules; returns the count or -1.
template <class C>
int emit(const std::basic_string<C>& s, C* buffer, size_t size, size_t count) {
    if (!buffer || size == 0) {
        errno = EINVAL;
        return -1;
    }
    // The longest text that may be stored, leaving a unit for the terminator. With size 4,
    // _TRUNCATE gives 3, count 2 gives 2 and count 10 gives 3.
    const size_t limit = count == _TRUNCATE ? size - 1 : std::min(count, size - 1);
    if (s.size() <= limit) {
        std::memcpy(buffer, s.data(), s.size() * sizeof(C));
        buffer[s.size()] = 0;
        return static_cast<int>(s.size());
    }
    // Truncation was asked for, by _TRUNCATE or by a count smaller than the buffer: "abcdef" with
    // size 4 and count 2 leaves "ab" and returns -1. errno is not touched.
    if (count == _TRUNCATE || count < size) {
        std::memcpy(buffer, s.data(), limit * sizeof(C));
        buffer[limit] = 0;
        return -1;
    }
    // The caller expected the text to fit, so the buffer becomes an empty string rather than a
    // silently shortened one. The sprintf_s family passes count equal to size and thus ends up
    // here on overflow.
    buffer[0] = 0;
    errno = ERANGE;
    return -1;
}

} // namespace

namespace winplat {

std::string to_utf8(const WCHAR* s) {
    return s ? utf16_to_8(s, length(s), nullptr) : std::string();
}
std::string to_utf8(const std::u16string& s) {
    return utf16_to_8(s.data(), s.size(), nullptr);
}
std::u16string to_utf16(const std::string& s) {
    return utf8_to_16(s.data(), s.size(), nullptr);
}

} // namespace winplat

extern "C" {

// The code page is ignored and the input is taken as UTF-8.
int WINAPI MultiByteToWideChar(UINT, DWORD dwFlags, LPCSTR src, int cb, LPWSTR dst, int cch) {
    if (!src || cb == 0 || cch < 0 || (dst == nullptr && cch != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative length includes the terminator in both the conversion and the returned count.
    // With an explicit length the output gets no terminator unless the input contains one. "é"
    // with -1 is 3 bytes and returns 2.
    const size_t n = cb < 0 ? std::strlen(src) + 1 : static_cast<size_t>(cb);
    bool invalid = false;
    std::u16string w = utf8_to_16(src, n, &invalid);
    // Without the flag, bad bytes have already become U+FFFD and the call succeeds.
    if (invalid && (dwFlags & MB_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // A size query; dst may be null here. The conversion has been done in full, so the number is
    // exact for a second call.
    if (cch == 0)
        return static_cast<int>(w.size());
    // Nothing is written to dst when it is too small, not even a partial result.
    if (w.size() > static_cast<size_t>(cch)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(dst, w.data(), w.size() * sizeof(WCHAR));
    return static_cast<int>(w.size());
}

int WINAPI WideCharToMultiByte(UINT, DWORD dwFlags, LPCWSTR src, int cch, LPSTR dst, int cb, LPCSTR,
                               LPBOOL used_default) {
    if (!src || cch == 0 || cb < 0 || (dst == nullptr && cb != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (winplat::take_injected_failure("WideCharToMultiByte", nullptr))
        return 0;
    const size_t n = cch < 0 ? length(src) + 1 : static_cast<size_t>(cch);
    bool invalid = false;
    std::string s = utf16_to_8(src, n, &invalid);
    // Cleared before the remaining checks, so it is FALSE even if one of them fails. The
    // conversion does not use the caller's default character.
    if (used_default)
        *used_default = FALSE;
    if (invalid && (dwFlags & WC_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (cb == 0)
        return static_cast<int>(s.size());
    if (s.size() > static_cast<size_t>(cb)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(dst, s.data(), s.size());
    return static_cast<int>(s.size());
}

int WINAPI lstrlenW(LPCWSTR s) {
    return s ? static_cast<int>(length(s)) : 0;
}
int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) {
    // Null counts as an empty string, so two nulls are equal and null sorts before other text. The
    // order is by code unit, not by locale.
    return wcscmp(a ? a : u"", b ? b : u"");
}
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) {
    return _wcsicmp(a ? a : u"", b ? b : u"");
}

int WINAPI StringFromGUID2(REFGUID g, LPWSTR out, int cchMax) {
    // 32 digits, 4 hyphens and 2 braces make 38 characters, plus the terminator. A smaller buffer
    // is left untouched, and the returned 39 includes the terminator.
    if (!out || cchMax < 39)
        return 0;
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    for (int i = 0; i < 39; ++i)
        out[i] = static_cast<WCHAR>(buf[i]);
    return 39;
}

} // extern "C"

// WCHAR is a 16-bit unit while the platform's wchar_t has 32 bits, so the C library's wide
// functions cannot be used on these strings. The functions from here on stand outside extern "C"
// and work as C++ overloads.
size_t wcslen(const WCHAR* s) {
    return length(s);
}
size_t wcsnlen(const WCHAR* s, size_t n) {
    size_t i = 0;
    // The bound is tested before the unit is read, so an unterminated buffer of n units is fine
    // and returns n.
    while (i < n && s[i])
        ++i;
    return i;
}
int wcscmp(const WCHAR* a, const WCHAR* b) {
    while (*a && *a == *b)
        ++a, ++b;
    return static_cast<int>(*a) - static_cast<int>(*b);
}
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // The second test stops at a shared terminator, where the difference is 0; without it the
        // loop would run on into whatever follows two equal strings.
        if (a[i] != b[i] || !a[i])
            return static_cast<int>(a[i]) - static_cast<int>(b[i]);
    }
    return 0;
}
int _wcsicmp(const WCHAR* a, const WCHAR* b) {
    // Case is folded to lower, which also decides the order: "_" (0x5F) sorts before "A", because
    // that is compared as 0x61.
    while (*a && fold(*a) == fold(*b))
        ++a, ++b;
    return static_cast<int>(fold(*a)) - static_cast<int>(fold(*b));
}
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (fold(a[i]) != fold(b[i]) || !a[i])
            return static_cast<int>(fold(a[i])) - static_cast<int>(fold(b[i]));
    }
    return 0;
}
const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
    for (;; ++s) {
        // Compared before the end test, so searching for 0 returns the terminator's position
        // rather than null.
        if (*s == c)
            return s;
        if (!*s)
            return nullptr;
    }
}
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
    const WCHAR* last = nullptr;
    for (;; ++s) {
        if (*s == c)
            last = s;
        if (!*s)
            return last;
    }
}
const WCHAR* wcsstr(const WCHAR* s, const WCHAR* sub) {
    const size_t n = length(sub);
    if (n == 0)
        return s;
    for (; *s; ++s)
        if (wcsncmp(s, sub, n) == 0)
            return s;
    return nullptr;
}
#ifndef STRUNCATE
#define STRUNCATE 80
#endif
int wcsncpy_s(WCHAR* dest, size_t destsz, const WCHAR* src, size_t count) {
    if (!dest || destsz == 0)
        return EINVAL;
    if (!src) {
        dest[0] = 0;
        return EINVAL;
    }
    // With _TRUNCATE the scan stops at destsz, which is enough to tell that the text does not fit.
    // src needs no terminator if count units can be read.
    size_t n = wcsnlen(src, count == _TRUNCATE ? destsz : count);
    // For a 4-unit buffer and "abcdef", count 2 copies "ab", count 10 empties dest and returns
    // ERANGE, and _TRUNCATE stores "abc" and returns STRUNCATE.
    if (n >= destsz) {
        if (count == _TRUNCATE) {
            std::memcpy(dest, src, (destsz - 1) * sizeof(WCHAR));
            dest[destsz - 1] = 0;
            return STRUNCATE;
        }
        dest[0] = 0;
        return ERANGE;
    }
    std::memcpy(dest, src, n * sizeof(WCHAR));
    dest[n] = 0;
    return 0;
}
int wcscpy_s(WCHAR* dest, size_t destsz, const WCHAR* src) {
    if (!dest || destsz == 0)
        return EINVAL;
    if (!src) {
        dest[0] = 0;
        return EINVAL;
    }
    size_t n = length(src);
    // n excludes the terminator, so equality already means it would not fit: "abcd" needs a buffer
    // of 5.
    if (n >= destsz) {
        dest[0] = 0;
        return ERANGE;
    }
    std::memcpy(dest, src, (n + 1) * sizeof(WCHAR));
    return 0;
}
int wcsncat_s(WCHAR* dest, size_t destsz, const WCHAR* src, size_t count) {
    if (!dest || destsz == 0)
        return EINVAL;
    size_t have = wcsnlen(dest, destsz);
    // No terminator within the buffer, so there is no string to append to; dest is left as it is.
    if (have == destsz)
        return EINVAL;
    return wcsncpy_s(dest + have, destsz - have, src, count);
}
int wcscat_s(WCHAR* dest, size_t destsz, const WCHAR* src) {
    if (!dest || destsz == 0)
        return EINVAL;
    size_t have = wcsnlen(dest, destsz);
    if (have == destsz)
        return EINVAL;
    // Just the space after the existing text is offered, with the old terminator being
    // overwritten. Holding "ab" in 5 units leaves 3, room for two more characters.
    int r = wcscpy_s(dest + have, destsz - have, src);
    // The failed copy put its terminator at the join and so kept the old text; this clears the
    // whole string.
    if (r)
        dest[0] = 0;
    return r;
}
int _wtoi(const WCHAR* s) {
    // to_utf8 turns null into an empty string, so null gives 0, as does text without a leading
    // number.
    return std::atoi(winplat::to_utf8(s).c_str());
}
double _wtof(const WCHAR* s) {
    return std::atof(winplat::to_utf8(s).c_str());
}

#ifndef STRUNCATE
#define STRUNCATE 80
#endif

int _vsnprintf_s(char* buffer, size_t size, size_t count, const char* fmt, va_list ap) {
    if (!fmt)
        return -1;
    // The text is formatted in full before it is cut, so the truncation rules sit in emit alone. A
    // null format returns -1 without touching the buffer.
    return emit(format<char>(fmt, ap), buffer, size, count);
}

int _snprintf_s(char* buffer, size_t size, size_t count, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = _vsnprintf_s(buffer, size, count, fmt, ap);
    va_end(ap);
    return r;
}

int vsprintf_s(char* buffer, size_t size, const char* fmt, va_list ap) {
    if (!fmt)
        return -1;
    // Passing size as the count selects the strict path in emit: text that does not fit empties
    // the buffer instead of being shortened.
    return emit(format<char>(fmt, ap), buffer, size, size);
}

int sprintf_s(char* buffer, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vsprintf_s(buffer, size, fmt, ap);
    va_end(ap);
    return r;
}

int _vsnwprintf_s(WCHAR* buffer, size_t size, size_t count, const WCHAR* fmt, va_list ap) {
    if (!fmt)
        return -1;
    return emit(format<char16_t>(fmt, ap), buffer, size, count);
}

int _snwprintf_s(WCHAR* buffer, size_t size, size_t count, const WCHAR* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = _vsnwprintf_s(buffer, size, count, fmt, ap);
    va_end(ap);
    return r;
}

int vswprintf_s(WCHAR* buffer, size_t size, const WCHAR* fmt, va_list ap) {
    if (!fmt)
        return -1;
    return emit(format<char16_t>(fmt, ap), buffer, size, size);
}

int swprintf_s(WCHAR* buffer, size_t size, const WCHAR* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vswprintf_s(buffer, size, fmt, ap);
    va_end(ap);
    return r;
}

int _vscwprintf(const WCHAR* fmt, va_list ap) {
    // Runs the whole formatting and returns its length without the terminator, so a buffer needs
    // one unit more. The argument list is used up; a caller that wants to format afterwards must
    // make a va_copy first.
    return fmt ? static_cast<int>(format<char16_t>(fmt, ap).size()) : -1;
}

int _vscprintf(const char* fmt, va_list ap) {
    return fmt ? static_cast<int>(format<char>(fmt, ap).size()) : -1;
}
