// A wall clock that tests move, for the power monitor. A monitor tick reads
// the clock twice (for the gap, then for the next tick's start) after the one
// reading at construction, so an odd count of readings so far means the
// monitor is between ticks. A suspend lands only there: moving the clock
// between a tick's two readings (while its callback runs) would hide the gap.
#pragma once

#include "support/eventually.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdint>
#include <mutex>

namespace velbox::test {

class suspend_clock {
public:
    boost::posix_time::ptime now() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reads_ % 2 == 1) {
            now_ += asleep_;
            asleep_ = {};
        }
        ++reads_;
        return now_;
    }
    // The machine sleeps for d before the monitor's next tick.
    void suspend(boost::posix_time::time_duration d) {
        std::lock_guard<std::mutex> lock(mutex_);
        asleep_ += d;
    }
    // Time passing at once, as within the callback.
    void advance(boost::posix_time::time_duration d) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += d;
    }
    std::uint64_t reads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }
    // True once the monitor has read the clock a few more times.
    bool let_it_tick() {
        const std::uint64_t from = reads();
        return eventually([&] { return reads() > from + 4; });
    }

private:
    std::mutex mutex_;
    boost::posix_time::ptime now_ = boost::posix_time::time_from_string("2026-01-01 10:00:00");
    std::uint64_t reads_ = 0;
    boost::posix_time::time_duration asleep_;
};

} // namespace velbox::test
