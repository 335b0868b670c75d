/*
 * Runs a copy as a chain of posted steps: start posts the first, and copy_step moves one buffer,
 * then either completes the handler or posts its successor. Between steps only a weak pointer ties
 * the copy to task_, so dropping or replacing task_ ends it at the next step, with
 * operation_aborted and a total of 0.
 */
#include "core/linux/stream_copier.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <vector>

namespace velbox::core {

stream_copier::stream_copier(boost::asio::io_service& io) : io_service_(io) {}

stream_copier::~stream_copier() {
    boost::mutex::scoped_lock lock(mutex_);
    task_.reset();
}

void stream_copier::cancel() {
    boost::mutex::scoped_lock lock(mutex_);
    task_.reset();
}

void stream_copier::start(std::uint64_t limit, std::shared_ptr<copy_handler> handler) {
    boost::mutex::scoped_lock lock(mutex_);
    // Assigning here drops the previous task, so a copy still under way is aborted by a new start.
    task_ = std::make_shared<task>(task{io_service_, limit, 0});
    std::weak_ptr<task> weak = task_;
    io_service_.post([this, weak, handler] { copy_step(this, weak, handler); });
}

void stream_copier::copy_step(stream_copier* copier, std::weak_ptr<task> weak,
                              std::shared_ptr<copy_handler> handler) {
    // Keeps limit and total alive through this step even if cancel runs meanwhile. The copier
    // pointer is never dereferenced, so a step may run after the copier is gone.
    std::shared_ptr<task> t = weak.lock();
    if (!t) {
        handler->complete(boost::asio::error::operation_aborted, 0);
        return;
    }
    boost::system::error_code ec;
    // Only a full step that stays below the limit clears this. With a limit of 40000 the steps
    // take 16384, 16384 and 7232 bytes, and the short third one ends the copy.
    bool done = true;
    try {
        std::vector<char> buffer(step_size);
        // Never ask for more than the limit leaves, so that a limited copy
        // stops exactly at its limit.
        const std::uint64_t want = std::min<std::uint64_t>(t->limit - t->total, step_size);
        const std::int64_t n = handler->read(buffer.data(), static_cast<std::size_t>(want));
        if (n > 0) {
            std::int64_t w = handler->write(buffer.data(), static_cast<std::size_t>(n));
            if (w < 0)
                w = 0;
            t->total += static_cast<std::uint64_t>(w);
            if (w < n) // the output refused bytes: they are lost, so the copy failed
                ec = boost::system::error_code(EIO, boost::system::generic_category());
            else
                done = static_cast<std::uint64_t>(n) < step_size || t->total >= t->limit;
        }
    } catch (const boost::system::system_error& e) {
        ec = e.code();
    } catch (const boost::system::error_code& code) {
        ec = code;
    } catch (...) {
        ec = boost::asio::error::operation_aborted;
    }
    if (done) {
        handler->complete(ec, t->total);
        return;
    }
    t->io_service.post([copier, weak, handler] { copy_step(copier, weak, handler); });
}

} // namespace velbox::core
