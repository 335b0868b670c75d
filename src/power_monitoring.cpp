/*
 * Runs a timer on a private thread and calls back when the clock has moved further between two
 * ticks than the threshold allows. Each tick compares, calls and arms the next one, so ticks never
 * overlap.
 */
#include "src/power_monitoring.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace velbox {

boost::posix_time::ptime power_monitoring::wall_clock() {
    return boost::posix_time::second_clock::universal_time();
}

power_monitoring::power_monitoring(clock_function clock, boost::posix_time::time_duration period,
                                   long threshold_seconds)
    : clock_(std::move(clock)), period_(period), threshold_(threshold_seconds),
      last_tick_(clock_()), timer_(io_service_) {
    // Armed before the thread starts, because run() returns at once when no work is waiting.
    arm();
    thread_ = boost::thread([this] { io_service_.run(); });
}

power_monitoring::~power_monitoring() {
    // Stopped before the join, since the timer re-arms itself and run() would otherwise not end.
    io_service_.stop();
    if (thread_.joinable())
        thread_.join();
}

void power_monitoring::set_callback(std::function<void()> callback) {
    boost::mutex::scoped_lock lock(mutex_);
    callback_ = std::move(callback);
}

void power_monitoring::arm() {
    timer_.expires_from_now(period_);
    timer_.async_wait([this](const boost::system::error_code&) { on_tick(); });
}

void power_monitoring::on_tick() {
    std::function<void()> call;
    {
        boost::mutex::scoped_lock lock(mutex_);
        const long gap = static_cast<long>((clock_() - last_tick_).total_seconds());
        if (gap > threshold_)
            call = callback_;
    }
    // Called on a copy and without the lock, so the callback may itself call set_callback.
    if (call)
        call();
    boost::mutex::scoped_lock lock(mutex_);
    // Taken after the callback, so that its own time never counts as a gap.
    last_tick_ = clock_();
    arm();
}

} // namespace velbox
