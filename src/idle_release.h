// Hands the memory the allocator keeps after a burst of work back to the
// system once the core has stayed idle for a moment. A first sync of many
// files leaves most of its peak in the free lists of the allocator's
// per-thread arenas, which an idle daemon would otherwise hold for good.
// The release runs once per idle spell, on the daemon's own strand: no
// thread of its own and nothing that wakes up while the core stays idle.
#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>

namespace velbox {

class idle_release {
public:
    static constexpr int idle_status = 1;

    // `delay` lets the last writes that follow the idle status (the digest
    // bank's and the state file's) finish and free their buffers first.
    explicit idle_release(boost::asio::io_service::strand& strand,
                          boost::posix_time::time_duration delay = boost::posix_time::seconds(1));
    idle_release(const idle_release&) = delete;
    idle_release& operator=(const idle_release&) = delete;

    // Any thread: the core's new status. Idle arms the release, any other
    // status calls it off.
    void on_core_status(int status);
    // How many releases ran.
    std::uint64_t releases() const { return releases_; }

private:
    void on_timer(const boost::system::error_code& ec, std::uint64_t armed);

    boost::asio::io_service::strand& strand_;
    boost::posix_time::time_duration delay_;
    boost::asio::deadline_timer timer_;
    // Raised by every status (on the strand): a timer armed before the last
    // status does nothing.
    std::uint64_t generation_ = 0;
    std::atomic<std::uint64_t> releases_{0};
};

// Returns the free memory of every allocator arena to the system.
void release_free_memory();

} // namespace velbox
