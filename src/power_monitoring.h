// Tells that the machine woke from a suspend: a timer ticks every 2 seconds
// on a thread of its own, and a wall-clock gap of more than 7 whole seconds
// between two ticks counts as a resume.
#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <functional>

namespace velbox {

class power_monitoring {
public:
    using clock_function = std::function<boost::posix_time::ptime()>;

    // The UTC second clock.
    static boost::posix_time::ptime wall_clock();

    // Tests give their own clock and a shorter tick.
    explicit power_monitoring(clock_function clock = wall_clock,
                              boost::posix_time::time_duration period =
                                  boost::posix_time::seconds(2),
                              long threshold_seconds = 7);
    virtual ~power_monitoring();
    power_monitoring(const power_monitoring&) = delete;
    power_monitoring& operator=(const power_monitoring&) = delete;

    // Replaces the callback; an empty function switches the reaction off.
    void set_callback(std::function<void()> callback);

private:
    void arm();
    void on_tick();

    boost::mutex mutex_;
    std::function<void()> callback_;
    const clock_function clock_;
    const boost::posix_time::time_duration period_;
    const long threshold_;
    boost::asio::io_service io_service_;
    boost::posix_time::ptime last_tick_;
    boost::asio::deadline_timer timer_;
    boost::thread thread_;
};

} // namespace velbox
