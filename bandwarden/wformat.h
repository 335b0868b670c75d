// printf-style formatting with the legacy wide-specifier rule of the program: in a UTF-16
// format "%s" takes a UTF-16 text and "%S" an 8-bit text; in an 8-bit format the reverse.
// "%l" and no length take 32-bit integers, "%ll" and "%I64" 64-bit ones, "%L" a double.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace bw {

// Formats into buf (capacity cap, including the terminator). Returns the length, or -1
// when the format is bad or the result does not fit; the buffer then holds an empty text.
int vformat(char16_t* buf, size_t cap, const char16_t* fmt, va_list ap);
int vformat(char* buf, size_t cap, const char* fmt, va_list ap);
int format(char16_t* buf, size_t cap, const char16_t* fmt, ...);
int format(char* buf, size_t cap, const char* fmt, ...);

std::u16string vformat_str(const char16_t* fmt, va_list ap);
std::string vformat_str(const char* fmt, va_list ap);
std::u16string format_str(const char16_t* fmt, ...);
std::string format_str(const char* fmt, ...);

// UTF-16 <-> UTF-8 for console output (unpaired surrogates become U+FFFD).
std::string to_utf8(const std::u16string& s);
std::string to_utf8(const char16_t* s);
std::u16string from_utf8(const std::string& s);

// Console output: the wide forms are written as UTF-8 through narrow stdio.
void console_w(const char16_t* fmt, ...);
void console_a(const char* fmt, ...);
void console_text(const std::u16string& s);
void console_text(const std::string& s);

} // namespace bw
