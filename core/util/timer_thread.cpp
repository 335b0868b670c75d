#include "core/util/timer_thread.h"

#include <cerrno>

namespace velbox::util {

namespace {

timer_thread::deadline timer_now() {
    return boost::chrono::time_point_cast<boost::chrono::microseconds>(timer_thread::clock::now());
}

} // namespace

timer_thread::timer_thread() {
    // Started under the mutex so that the worker cannot wait before the object is complete.
    boost::lock_guard<boost::mutex> lock(mutex_);
    worker_ = boost::thread([this] { run(); });
}

timer_thread::~timer_thread() {
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        stopping_ = true;
        condition_.notify_all();
    }
    worker_.join();
}

void timer_thread::add(std::chrono::microseconds delay, callback cb) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    deadline when = timer_now() + boost::chrono::microseconds(delay.count());
    if (deadlines_.empty() || when < deadlines_.begin()->first)
        condition_.notify_all();
    // A multimap inserts after the entries with an equal key.
    deadlines_.emplace(when, std::move(cb));
}

void timer_thread::run() {
    for (;;) {
        ready_list ready;
        bool stop = wait_next(ready);
        for (auto& item : ready)
            item.call(item.code);
        if (stop)
            return;
    }
}

bool timer_thread::cancel_all(ready_list& ready) {
    if (!stopping_)
        return false;
    const boost::system::error_code cancelled(ECANCELED, boost::system::generic_category());
    for (auto& entry : deadlines_)
        ready.push_back({std::move(entry.second), cancelled});
    deadlines_.clear();
    return true;
}

void timer_thread::move_due(deadline now, ready_list& ready) {
    auto end = deadlines_.upper_bound(now);
    for (auto it = deadlines_.begin(); it != end; ++it)
        ready.push_back({std::move(it->second), boost::system::error_code()});
    deadlines_.erase(deadlines_.begin(), end);
}

bool timer_thread::wait_next(ready_list& ready) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    if (cancel_all(ready))
        return true;
    if (!deadlines_.empty()) {
        move_due(timer_now(), ready);
        // Due callbacks run before anything else is looked at.
        if (!ready.empty())
            return false;
        condition_.wait_until(lock, deadlines_.begin()->first);
    } else {
        condition_.wait(lock);
    }
    // A wait ends the pass; what became due is collected by the next one.
    return cancel_all(ready);
}

} // namespace velbox::util
