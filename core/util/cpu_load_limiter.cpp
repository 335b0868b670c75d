#include "core/util/cpu_load_limiter.h"

#include "core/util/thread_pool.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <unistd.h>

namespace velbox::util {

namespace {

// Started by static initialisation, so that every process has it before main.
timer_thread process_timers;

constexpr std::uint64_t period_ms = 200;
constexpr std::uint64_t calls_per_wait = 37;

} // namespace

timer_thread& process_timer_thread() {
    return process_timers;
}

namespace detail {

std::size_t online_processor_count() {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online < 0 ? 0 : static_cast<std::size_t>(online);
}

} // namespace detail

class cpu_load_limiter::yield_event : public std::enable_shared_from_this<yield_event> {
public:
    yield_event(timer_thread& timers, processor_count online)
        : timers_(timers), online_(online ? online : detail::online_processor_count) {}

    void set_load(double share) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (online_() > 1) {
            unlimited_ = true;
            return;
        }
        if (share > 1) {
            run_ms_ = period_ms;
            pause_ms_ = 0;
        } else if (share > 0) {
            run_ms_ = static_cast<std::uint64_t>(share * period_ms);
            pause_ms_ = period_ms - run_ms_;
        } else {
            // Also taken by a share that is not a number.
            run_ms_ = 0;
            pause_ms_ = period_ms;
        }
    }

    void yield() {
        if (unlimited_.load(std::memory_order_relaxed))
            return;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!condition_) {
            // First call of a cycle: the run slot starts now.
            condition_ = std::make_unique<std::condition_variable>();
            schedule(run_ms_, &yield_event::on_run_end);
            calls_ = 1;
            return;
        }
        ++calls_;
        if (calls_ % calls_per_wait != 0)
            return;
        std::shared_ptr<yield_event> keep = shared_from_this();
        ++waiters_;
        if (paused_) {
            // The pool may add a thread while this one waits.
            blocking_scope scope;
            while (paused_)
                condition_->wait(lock);
        }
        --waiters_;
    }

    void release_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = false;
        if (condition_)
            condition_->notify_all();
    }

    snapshot state() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {unlimited_.load(),
                condition_ != nullptr,
                paused_,
                run_ms_,
                pause_ms_,
                waiters_,
                calls_};
    }

private:
    using slot_end = void (yield_event::*)();

    // Mutex held. The timer keeps only a weak reference: a limiter that is
    // gone when its slot ends is left alone.
    void schedule(std::uint64_t ms, slot_end end) {
        std::weak_ptr<yield_event> weak = weak_from_this();
        timers_.add(std::chrono::milliseconds(ms),
                    [weak, end](const boost::system::error_code& ec) {
                        if (ec)
                            return;
                        if (auto self = weak.lock())
                            ((*self).*end)();
                    });
    }

    void on_run_end() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiters_ > 0 || calls_ > 0) {
            paused_ = true;
            schedule(pause_ms_, &yield_event::on_pause_end);
        } else {
            // A whole run slot without work: the cycle ends.
            condition_.reset();
        }
    }

    void on_pause_end() {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = false;
        calls_ = 0;
        if (condition_)
            condition_->notify_all();
        schedule(run_ms_, &yield_event::on_run_end);
    }

    timer_thread& timers_;
    const processor_count online_;
    std::mutex mutex_;
    bool paused_ = false;
    std::atomic<bool> unlimited_{false};
    std::uint64_t waiters_ = 0;
    std::uint64_t calls_ = 0;
    std::uint64_t run_ms_ = 0;
    std::uint64_t pause_ms_ = 0;
    std::unique_ptr<std::condition_variable> condition_;
};

cpu_load_limiter::cpu_load_limiter(timer_thread& timers, processor_count online)
    : event_(std::make_shared<yield_event>(timers, online)) {}

cpu_load_limiter::~cpu_load_limiter() {
    event_->release_all();
}

void cpu_load_limiter::set_load(double share) {
    event_->set_load(share);
}

void cpu_load_limiter::yield() {
    event_->yield();
}

cpu_load_limiter::snapshot cpu_load_limiter::state() const {
    return event_->state();
}

} // namespace velbox::util
