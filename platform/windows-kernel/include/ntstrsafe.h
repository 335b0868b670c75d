// Bounded string formatting of the kernel run time (Microsoft printf rules).
#pragma once

#include "ntddk.h"

KWINPLAT_API NTSTATUS RtlStringCbVPrintfA(char* dest, size_t size, const char* format,
                                          va_list args);
KWINPLAT_API NTSTATUS RtlStringCbPrintfA(char* dest, size_t size, const char* format, ...);
KWINPLAT_API NTSTATUS RtlStringCbLengthA(const char* s, size_t max, size_t* length);
