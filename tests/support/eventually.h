// Waits for a condition that another thread makes true: polled every 2 ms,
// false when it still does not hold after `patience`. The patience is long
// so that a loaded or sanitized run does not fail a test that only runs slow.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velbox::test {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds patience = std::chrono::seconds(60)) {
    const auto limit = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace velbox::test
