// Test clocks: an offset that tests move forward, added to the tick count, the performance
// counter and the local and system time. Waits keep real time.
#include <windows.h>

#include "ext_clock.h"

#include <atomic>

namespace {
std::atomic<uint64_t> s_offset_ms{0};
}

namespace winplat::clock_test {
void advance(uint64_t ms) {
    s_offset_ms += ms;
}
uint64_t offset_ms() {
    return s_offset_ms.load();
}
void reset() {
    s_offset_ms = 0;
}
} // namespace winplat::clock_test
