#pragma once

// A clock that moves only when the test moves it, and timers that run on it,
// so that tests of timed behaviour prove the order of events instead of
// waiting for real time to pass.

#include <boost/asio/error.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace velbox::test {

class manual_clock {
public:
    using ptime = boost::posix_time::ptime;
    using duration = boost::posix_time::time_duration;

    explicit manual_clock(ptime start = ptime(boost::gregorian::date(2024, 1, 1))) : now_(start) {}

    ptime now() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }

    // Posts `h` to `io` once the clock has reached `at`. Dropping the
    // returned handle before then cancels it.
    std::shared_ptr<void> call_at(boost::asio::io_service& io, ptime at, std::function<void()> h) {
        auto handle = std::make_shared<int>(0);
        std::lock_guard<std::mutex> lock(mutex_);
        // A dropped wait stays until it falls due: code that re-arms a timer
        // at every step would grow the list without end, and every advance
        // walks it. Drop the dead ones whenever the list has doubled.
        if (waits_.size() >= 2 * live_after_prune_ + 64) {
            std::erase_if(waits_, [](const wait& w) { return w.handle.expired(); });
            live_after_prune_ = waits_.size();
        }
        waits_.push_back(wait{at, sequence_++, &io, std::move(h), handle});
        return handle;
    }

    // Posts `h` to `io` now, as a handler that advance() waits for.
    void post(boost::asio::io_service& io, std::function<void()> h) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            touched_.insert(&io);
            ++in_flight_;
        }
        io.post([s = state_, h = std::move(h)] {
            h();
            finished(*s);
        });
    }

    // Moves the clock forward by `d`. Every wait that falls due on the way
    // runs at its own time, in the order of the deadlines (then of the
    // calls), one at a time; advance returns once they, and whatever they
    // posted to the services meanwhile, have run.
    void advance(duration d) {
        std::unique_lock<std::mutex> lock(mutex_);
        const ptime target = now_ + d;
        for (;;) {
            auto next = due(target);
            if (next == waits_.end()) {
                now_ = target;
                // Handlers may have posted further work: let it run, then
                // look again for waits that became due.
                lock.unlock();
                settle();
                lock.lock();
                if (due(target) == waits_.end()) {
                    touched_.clear();
                    return;
                }
                continue;
            }
            // The order of the list means nothing (due() goes by deadline,
            // then by call): the last wait takes this one's place.
            wait w = std::move(*next);
            if (next != waits_.end() - 1)
                *next = std::move(waits_.back());
            waits_.pop_back();
            if (w.at > now_)
                now_ = w.at;
            if (w.handle.expired())
                continue;
            touched_.insert(w.io);
            ++in_flight_;
            lock.unlock();
            w.io->post([s = state_, h = std::move(w.h)] {
                h();
                finished(*s);
            });
            lock.lock();
            idle_.wait(lock, [this] { return in_flight_ == 0; });
        }
    }

    // Waits until the services that the clock served since the last
    // advance have run what was posted to them before.
    void settle() {
        std::vector<boost::asio::io_service*> services;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            services.assign(touched_.begin(), touched_.end());
        }
        for (auto* io : services)
            post(*io, [] {});
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return in_flight_ == 0; });
    }

private:
    struct wait {
        ptime at;
        std::uint64_t sequence;
        boost::asio::io_service* io;
        std::function<void()> h;
        std::weak_ptr<void> handle;
    };

    // The earliest live wait due by `limit`; mutex held.
    std::vector<wait>::iterator due(ptime limit) {
        auto best = waits_.end();
        for (auto it = waits_.begin(); it != waits_.end(); ++it) {
            if (it->at > limit)
                continue;
            if (best == waits_.end() || it->at < best->at ||
                (it->at == best->at && it->sequence < best->sequence))
                best = it;
        }
        return best;
    }

    // What a posted handler touches once it has run. The handler holds it,
    // not the clock: a test may end, and destroy its clock, while the last
    // handler it posted is still finishing on a service thread.
    struct shared_state {
        std::mutex mutex;
        std::condition_variable idle;
        std::size_t in_flight = 0;
    };
    static void finished(shared_state& s) {
        std::lock_guard<std::mutex> lock(s.mutex);
        --s.in_flight;
        s.idle.notify_all();
    }

    std::shared_ptr<shared_state> state_ = std::make_shared<shared_state>();
    std::mutex& mutex_ = state_->mutex;
    std::condition_variable& idle_ = state_->idle;
    ptime now_;
    std::uint64_t sequence_ = 0;
    std::size_t& in_flight_ = state_->in_flight;
    std::vector<wait> waits_;
    std::size_t live_after_prune_ = 0; // the waits left by the last drop of dead ones
    // Services that ran a wait or got a post since the last advance ended.
    std::set<boost::asio::io_service*> touched_;
};

// A stand-in for boost::asio::deadline_timer whose waits run on a
// manual_clock: the clock of the innermost manual_timer::use in scope.
class manual_timer {
public:
    using error_code = boost::system::error_code;

    class use {
    public:
        explicit use(manual_clock& c) : previous_(current()) { current() = &c; }
        ~use() { current() = previous_; }
        use(const use&) = delete;
        use& operator=(const use&) = delete;

    private:
        manual_clock* previous_;
    };

    explicit manual_timer(boost::asio::io_service& io) : io_(io), clock_(*current()) {}
    ~manual_timer() { cancel(); }
    manual_timer(const manual_timer&) = delete;
    manual_timer& operator=(const manual_timer&) = delete;

    std::size_t expires_from_now(manual_clock::duration d) {
        const std::size_t cancelled = cancel();
        deadline_ = clock_.now() + d;
        return cancelled;
    }

    template <class Handler>
    void async_wait(Handler h) {
        auto st = std::make_shared<state>();
        st->handler = std::move(h);
        state_ = st;
        handle_ = clock_.call_at(io_, deadline_, [st] {
            if (!st->done.exchange(true))
                st->handler(error_code());
        });
    }

    // As asio's: a pending wait completes with operation_aborted.
    std::size_t cancel() {
        auto st = std::move(state_);
        handle_.reset();
        if (!st || st->done.exchange(true))
            return 0;
        clock_.post(io_, [st] { st->handler(boost::asio::error::operation_aborted); });
        return 1;
    }

private:
    struct state {
        std::function<void(const error_code&)> handler;
        std::atomic<bool> done{false};
    };
    static manual_clock*& current() {
        static manual_clock* clock = nullptr;
        return clock;
    }

    boost::asio::io_service& io_;
    manual_clock& clock_;
    manual_clock::ptime deadline_;
    std::shared_ptr<state> state_;
    std::shared_ptr<void> handle_;
};

} // namespace velbox::test
