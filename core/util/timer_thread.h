#pragma once

#include <boost/chrono.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

namespace velbox::util {

// Runs delayed callbacks at their deadlines on one thread of its own,
// independent of any I/O service. A callback receives success when its time
// has come, or the operation-cancelled code (ECANCELED, generic category) when
// the timer thread is destroyed first. Deadlines are kept on the steady clock,
// so that a change of the system time neither stretches nor cuts a delay.
class timer_thread {
public:
    using callback = boost::function<void(const boost::system::error_code&)>;
    using clock = boost::chrono::steady_clock;
    using deadline = boost::chrono::time_point<clock, boost::chrono::microseconds>;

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
    boost::mutex mutex_;
    boost::condition_variable condition_;
    std::multimap<deadline, callback> deadlines_;
};

} // namespace velbox::util
