#pragma once

#include "core/util/thread_pool.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velbox::core {

// A one-shot completion signal: the completion of an operation signals it,
// the thread that started the operation waits for it. The wait counts as a
// blocking scope, so a pool thread waiting here lets the pool start another
// thread for the completion it waits for.
class posted_call {
public:
    posted_call() = default;
    posted_call(const posted_call&) = delete;
    posted_call& operator=(const posted_call&) = delete;

    // Stores `value` and wakes every waiter. A waiter usually destroys the
    // signal as soon as it returns, so nothing is touched after the mutex is
    // released.
    void signal(std::uint8_t value = 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = value;
        condition_.notify_all();
    }

    // Blocks until signalled and returns the value that was signalled. The
    // signal stays set, so every waiter returns, and so does a later wait.
    std::uint8_t wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (value_ == unset_) {
            util::blocking_scope scope;
            condition_.wait(lock, [this] { return value_ != unset_; });
        }
        return value_;
    }

private:
    const std::uint8_t unset_ = 0;
    std::uint8_t value_ = 0;
    std::condition_variable condition_;
    std::mutex mutex_;
};

} // namespace velbox::core
