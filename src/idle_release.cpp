/*
 * Posts each status to the strand, where idle sets a timer whose handler, wrapped in the same
 * strand, trims the heap.
 */
#include "src/idle_release.h"

#include <malloc.h>

namespace velbox {

idle_release::idle_release(boost::asio::io_service::strand& strand,
                           boost::posix_time::time_duration delay)
    : strand_(strand), delay_(delay), timer_(strand.context()) {}

void idle_release::on_core_status(int status) {
    strand_.post([this, status] {
        const std::uint64_t armed = ++generation_;
        if (status != idle_status) {
            timer_.cancel();
            return;
        }
        timer_.expires_from_now(delay_);
        timer_.async_wait(strand_.wrap(
            [this, armed](const boost::system::error_code& ec) { on_timer(ec, armed); }));
    });
}

void idle_release::on_timer(const boost::system::error_code& ec, std::uint64_t armed) {
    // cancel() cannot recall a handler already queued with success, so the number decides: armed
    // at 3, it returns once a later status has made generation_ 4.
    if (ec || armed != generation_)
        return;
    release_free_memory();
    ++releases_;
}

void release_free_memory() {
    ::malloc_trim(0);
}

} // namespace velbox
