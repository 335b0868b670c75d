#pragma once

#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace velbox::util {

// Runs delayed callbacks at their deadlines on one thread of its own,
// independent of any I/O service. A callback receives success when its time
// has come, or the operation-cancelled code (ECANCELED, generic category) when
// the timer thread is destroyed first. Deadlines follow the wall clock.
class timer_thread {
public:
    using callback = std::function<void(const boost::system::error_code&)>;
    using clock = std::chrono::system_clock;
    using deadline = std::chrono::time_point<clock, std::chrono::microseconds>;

    timer_thread();
    // Invokes every pending callback with the cancellation code, then joins.
    ~timer_thread();
    timer_thread(const timer_thread&) = delete;
    timer_thread& operator=(const timer_thread&) = delete;

    // Runs `cb` on the timer thread once `delay` has passed; callbacks with
    // equal deadlines run in the order they were added. Callable from any
    // thread, callbacks included. `cb` must not be empty and must not throw.
    void add(std::chrono::microseconds delay, callback cb);

private:
    struct ready_item {
        callback call;
        boost::system::error_code code;
    };
    using ready_list = std::vector<ready_item>;

    void run();
    bool wait_next(ready_list& ready);
    bool cancel_all(ready_list& ready);
    void move_due(deadline now, ready_list& ready);

    bool stopping_ = false;
    boost::thread worker_;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::multimap<deadline, callback> deadlines_;
};

} // namespace velbox::util
