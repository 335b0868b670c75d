// Test control of the layer's clocks.
#pragma once

#include <windows.h>

#include <cstdint>

namespace winplat::clock_test {
// Moves the tick count, the performance counter and the local and system time forward.
WINPLAT_API void advance(uint64_t ms);
WINPLAT_API uint64_t offset_ms();
// Stops the real part of the tick count and the performance counter where it
// stands (hold(true)), so that only advance() moves them: a test's intervals
// then do not depend on how long the machine took between its calls.
WINPLAT_API void hold(bool on);
// The held real part in nanoseconds, or -1 while the clocks run.
WINPLAT_API int64_t held_ns();
WINPLAT_API void reset();
} // namespace winplat::clock_test
