// Structured exceptions of the stand-in layer: a machine fault inside a platform call is
// raised as a C++ exception that carries the exception code, so that the callers' fault
// guards (try / catch of this type) see the code as the system's filter would.
#pragma once

#include <windows.h>

namespace winplat {
struct seh_exception {
    DWORD code;
};
} // namespace winplat

#ifndef EXCEPTION_ACCESS_VIOLATION
#define EXCEPTION_ACCESS_VIOLATION ((DWORD)0xC0000005L)
#endif
