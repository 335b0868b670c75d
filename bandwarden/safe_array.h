// Reads of the network service's one-dimensional arrays. An index outside an
// array throws, so a short array fails the whole read instead of yielding
// made-up values.
#pragma once

#include <oleauto.h>

#include <stdexcept>
#include <string>

namespace safe_array {

inline LONG count_of(SAFEARRAY* a) {
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(a, 1, &lo);
    SafeArrayGetUBound(a, 1, &hi);
    return hi - lo + 1;
}

template <class T>
T element(SAFEARRAY* a, LONG i) {
    LONG lo = 0;
    SafeArrayGetLBound(a, 1, &lo);
    LONG idx = lo + i;
    T v{};
    if (SafeArrayGetElement(a, &idx, &v) < 0)
        throw std::runtime_error("index outside a service array");
    return v;
}

inline std::u16string text_element(SAFEARRAY* a, LONG i) {
    BSTR b = element<BSTR>(a, i);
    std::u16string s = b ? std::u16string(b, SysStringLen(b)) : std::u16string();
    SysFreeString(b);
    return s;
}

} // namespace safe_array
