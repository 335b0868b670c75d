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

// The out arrays of one service call, destroyed with it.
template <size_t N>
struct owned {
    SAFEARRAY* a[N] = {};
    owned() = default;
    owned(const owned&) = delete;
    owned& operator=(const owned&) = delete;
    ~owned() {
        for (auto* p : a)
            SafeArrayDestroy(p);
    }
    // A missing array or one of another element type throws.
    void check_types(const VARTYPE (&types)[N]) const {
        for (size_t i = 0; i < N; ++i) {
            VARTYPE vt = VT_EMPTY;
            if (!a[i] || SafeArrayGetVartype(a[i], &vt) < 0 || vt != types[i])
                throw std::runtime_error("missing or mistyped service array");
        }
    }
};

// The element types of the gateway list's nine arrays, in call order.
inline constexpr VARTYPE kNetworkInfoTypes[9] = {VT_BSTR, VT_BSTR, VT_I4, VT_BOOL, VT_BSTR,
                                                 VT_BSTR, VT_I8,   VT_I8, VT_I8};

} // namespace safe_array
