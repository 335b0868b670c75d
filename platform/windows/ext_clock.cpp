// Test clocks: an offset that tests move forward, added to the tick count, the performance
// counter and the local and system time. Waits keep real time.
#include <windows.h>

#include "ext_clock.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<uint64_t> s_offset_ms{0};
std::atomic<int64_t> s_held_ns{-1};
}

namespace winplat::clock_test {
void advance(uint64_t ms) {
    s_offset_ms += ms;
}
uint64_t offset_ms() {
    return s_offset_ms.load();
}
void hold(bool on) {
    if (!on) {
        s_held_ns = -1;
        return;
    }
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    s_held_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
int64_t held_ns() {
    return s_held_ns.load();
}
void reset() {
    s_offset_ms = 0;
    s_held_ns = -1;
}
} // namespace winplat::clock_test
