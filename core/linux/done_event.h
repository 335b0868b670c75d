// One-shot completion event of a buffer's file operation, with its result.
#pragma once

#include "core/util/thread_pool.h"

#include <boost/system/error_code.hpp>

#include <condition_variable>
#include <mutex>

namespace velbox::core::detail {

class done_event {
public:
    void set(const boost::system::error_code& ec) {
        // Notified under the lock: a waiter that returns may destroy the
        // event at once, so nothing is touched after the mutex is released.
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = ec;
        done_ = true;
        cv_.notify_all();
    }

    // Waits until set (as a blocking scope of the calling pool thread) and
    // returns the result.
    boost::system::error_code wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!done_) {
            util::blocking_scope scope;
            cv_.wait(lock, [this] { return done_; });
        }
        return error_;
    }

    // Whether it is set with an error, without waiting.
    bool failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_ && error_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    boost::system::error_code error_;
};

} // namespace velbox::core::detail
