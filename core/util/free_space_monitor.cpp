/*
 * Answers whether the disk has room by combining real measurements with a running estimate.
 * refresh takes a new figure and consume lowers it between measurements; both end in update_state,
 * which turns the figure into the stored error. Public methods lock the mutex, and the private
 * ones rely on their caller holding it. It is recursive, so a locked method may call another
 * public one.
 */
#include "core/util/free_space_monitor.h"

#include "core/util/core_error.h"

#include <boost/filesystem/operations.hpp>

namespace velbox::util {

namespace {

constexpr std::int64_t max_figure_age_seconds = 10;

space_monitor::time_point utc_now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

} // namespace

// An empty function falls back to the system clock, so now_ can always be called.
space_monitor::space_monitor(clock_function now) : now_(now ? std::move(now) : utc_now) {
    clear_thresholds();
}

void space_monitor::set_path(const std::string& folder) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    path_ = folder;
    refresh();
}

// The thresholds stay and apply to the next folder as well.
void space_monitor::reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    path_.clear();
    available_ = ~std::uint64_t(0);
    last_measurement_.reset();
    state_ = boost::system::error_code();
}

void space_monitor::set_thresholds(std::uint64_t low, std::uint64_t high) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    low_ = low;
    high_ = high;
    refresh();
}

// With a low threshold of 0 no figure can fall below it, so no new error arises until thresholds
// are set again.
void space_monitor::clear_thresholds() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    low_ = 0;
    high_ = 0;
    available_ = ~std::uint64_t(0);
    state_ = boost::system::error_code();
}

bool space_monitor::has_space(std::uint64_t n) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (path_.empty())
        return true;
    refresh();
    // Comparing before subtracting keeps the unsigned difference from wrapping. With 100 available
    // and a low threshold of 70, 30 bytes fit and 31 do not; 101 already fails the first test.
    return available_ >= n && available_ - n >= low_;
}

void space_monitor::consume(std::uint64_t n) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Stops at 0, since wrapping would turn a full disk into a huge figure.
    available_ = n > available_ ? 0 : available_ - n;
    update_state();
}

boost::system::error_code space_monitor::error() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!last_measurement_) {
        refresh();
    } else {
        // The cast cuts off fractions: a figure 10.9 seconds old counts as 10 and is kept, and one
        // of 11 seconds is measured again.
        auto age = std::chrono::duration_cast<std::chrono::seconds>(now_() - *last_measurement_);
        // A clock set back counts as much as one that moved on.
        if (age.count() > max_figure_age_seconds || age.count() < -max_figure_age_seconds)
            refresh();
    }
    return state_;
}

std::uint64_t space_monitor::available() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return available_;
}

void space_monitor::refresh() {
    if (path_.empty())
        return;
    boost::system::error_code ec;
    boost::filesystem::space_info info = boost::filesystem::space(path_, ec);
    // A failed query keeps the old figure, so the next question tries again.
    if (ec)
        return;
    // This is the space open to an unprivileged process, which can be less than all free blocks.
    // It replaces the estimate, including whatever consume took off.
    available_ = info.available;
    last_measurement_ = now_();
    update_state();
}

// Both comparisons are strict. With thresholds 100 and 200, 99 sets the error, 100 to 200 changes
// nothing and 201 clears it, so a figure hovering near one limit does not make the state flicker.
void space_monitor::update_state() {
    if (available_ < low_)
        state_ = core::make_error_code(core::core_event::disk_low);
    else if (available_ > high_)
        state_ = boost::system::error_code();
}

} // namespace velbox::util
