// Bounded formatting of the kernel run time, over the user-mode layer's Microsoft
// printf rules.
#include "ntstrsafe.h"

// Formats text into a caller's fixed-size buffer and measures strings up to a limit; formatting
// takes a sizing pass over a copied va_list first, because a pass uses the list up.
NTSTATUS RtlStringCbVPrintfA(char* dest, size_t size, const char* format, va_list args) {
    if (!dest || size == 0)
        return STATUS_INVALID_PARAMETER;
    va_list copy;
    va_copy(copy, args);
    int need = _vscprintf(format, copy);
    va_end(copy);
    if (need < 0) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    int n = _vsnprintf_s(dest, size, _TRUNCATE, format, args);
    // need leaves out the terminator, so "abcd" into 4 bytes gives 4 >= 4: dest holds "abc" and
    // the call reports overflow.
    if (n < 0 || static_cast<size_t>(need) >= size)
        return STATUS_BUFFER_OVERFLOW;
    return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbPrintfA(char* dest, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    NTSTATUS s = RtlStringCbVPrintfA(dest, size, format, args);
    va_end(args);
    return s;
}

NTSTATUS RtlStringCbLengthA(const char* s, size_t max, size_t* length) {
    size_t n = 0;
    while (n < max && s[n])
        ++n;
    // No terminator within max bytes: "abc" fails with max 3 and yields 3 with max 4.
    if (n == max)
        return STATUS_INVALID_PARAMETER;
    if (length)
        *length = n;
    return STATUS_SUCCESS;
}
