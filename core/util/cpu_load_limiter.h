#pragma once

#include "core/util/timer_thread.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velbox::util {

// The process-wide timer thread, started before main.
timer_thread& process_timer_thread();

// Keeps CPU-heavy work to a share of the processor when the process has only
// one processor to run on. Time is cut into periods of 200 ms, each a run slot
// and a pause slot; workers call yield() after every chunk of work, and every
// 37th call made during a pause blocks until the pause ends. When the system
// has more than one processor online the limiter switches itself off for good.
class cpu_load_limiter {
public:
    class yield_event;

    // How many processors the system has online, asked afresh at each set_load.
    using processor_count = std::size_t (*)();

    // The slots are timed on `timers`, which must outlive the limiter.
    explicit cpu_load_limiter(timer_thread& timers = process_timer_thread(),
                              processor_count online = nullptr);
    // Releases every waiting worker at once.
    ~cpu_load_limiter();
    cpu_load_limiter(const cpu_load_limiter&) = delete;
    cpu_load_limiter& operator=(const cpu_load_limiter&) = delete;

    // The share of one processor the work may take: above 1 no pause, 0 or
    // below (or not a number) nothing but pauses.
    void set_load(double share);
    // The checkpoint called after every chunk of work.
    void yield();

    // What the limiter decided, for those who watch it.
    struct snapshot {
        bool unlimited;
        bool active; // a cycle of run and pause slots is going on
        bool paused;
        std::uint64_t run_ms;
        std::uint64_t pause_ms;
        std::uint64_t waiters;
        std::uint64_t calls;
    };
    snapshot state() const;

private:
    std::shared_ptr<yield_event> event_;
};

namespace detail {
// The processors the system reports online (the thread's affinity aside).
std::size_t online_processor_count();
} // namespace detail

} // namespace velbox::util
