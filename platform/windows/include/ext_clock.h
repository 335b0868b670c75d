// Test control of the layer's clocks.
#pragma once

#include <windows.h>

#include <cstdint>

namespace winplat::clock_test {
// Moves the tick count, the performance counter and the local and system time forward.
WINPLAT_API void advance(uint64_t ms);
WINPLAT_API uint64_t offset_ms();
WINPLAT_API void reset();
} // namespace winplat::clock_test
