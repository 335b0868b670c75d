/*
 * Cuts the bytes of a blocking stream into fixed-size buffers and passes each full one to an
 * asynchronous writer. A buffer gets its file range when its write starts, from an offset in the
 * task that copies of the sink share. The completion records the outcome in the task, then sets
 * the buffer's event, on which the filling thread waits once enough writes are under way. Closing
 * starts what is left, waits for it in order and then closes the writer. Where both mutexes are
 * needed, the sink's own is taken before the task's.
 */
#include "core/linux/file_sink.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace velbox::core {

void file_sink::task_type::async_write(const std::shared_ptr<buffer_type>& buffer,
                                       std::uint64_t length, file_writer::write_handler handler) {
    // Held across queueing, starting and advancing the offset, so that ranges follow the order of
    // the calls even between copies. The entry is queued first, for the completion to find.
    boost::mutex::scoped_lock lock(mutex);
    unfinished.push_back({buffer.get(), offset + length});
    writer->async_write(*buffer, length, offset, std::move(handler));
    offset += length;
}

file_sink::file_sink(const std::string& path, std::uint64_t offset, boost::asio::io_service& io,
                     std::shared_ptr<util::space_monitor> monitor)
    : mutex_(std::make_unique<boost::mutex>()), task_(std::make_shared<task_type>()) {
    task_->offset = offset;
    task_->through = offset;
    task_->writer = std::make_shared<file_writer>(io, path, buffer_size, std::move(monitor));
    // What the written handler is told must be in the file.
    task_->writer->set_write_through();
}

file_sink::file_sink(const std::string& path, std::uint64_t offset, boost::asio::io_service& io,
                     std::shared_ptr<util::space_monitor> monitor, std::size_t writes_in_flight)
    : file_sink(path, offset, io, std::move(monitor)) {
    // At least 1: with 0, write_locked would wait on the buffer it has just filled, whose event is
    // not there yet.
    writes_in_flight_ = std::max<std::size_t>(writes_in_flight, 1);
}

file_sink::file_sink(const file_sink& other)
    : mutex_(std::make_unique<boost::mutex>()), task_(other.task_),
      writes_in_flight_(other.writes_in_flight_) {}

void file_sink::set_written_handler(written_handler handler) {
    boost::mutex::scoped_lock lock(task_->mutex);
    task_->on_written = std::move(handler);
}

void file_sink::start(const std::shared_ptr<buffer_type>& buffer) {
    auto done = std::make_shared<detail::done_event>();
    buffer->done = done;
    // Weak, so that a pending write does not keep the task, and the writer it owns, alive.
    std::weak_ptr<task_type> weak = task_;
    const std::uint64_t length = buffer->filled;
    task_->async_write(
        buffer, length,
        [buffer, done, weak, length](const boost::system::error_code& ec, std::uint64_t bytes) {
            on_write(ec, bytes, buffer.get(), length, done, weak);
        });
}

void file_sink::on_write(const boost::system::error_code& ec, std::uint64_t bytes,
                         const buffer_type* buffer, std::uint64_t length,
                         const std::shared_ptr<detail::done_event>& done,
                         const std::weak_ptr<task_type>& weak) {
    boost::system::error_code result = ec;
    written_handler tell;
    std::uint64_t through = 0;
    if (auto task = weak.lock()) {
        // The start of this write has finished updating the offset once the
        // task's mutex can be taken.
        boost::mutex::scoped_lock lock(task->mutex);
        task->written += bytes;
        // A reused buffer can still have an older, finished entry here behind another copy's
        // slower write; skipping done entries finds the current one.
        for (auto& s : task->unfinished)
            if (s.buffer == buffer && !s.done) {
                s.done = true;
                s.whole = !ec && bytes == length;
                break;
            }
        const std::uint64_t before = task->through;
        // Only a finished front moves the mark. From offset 0 with writes ending at 16384 and
        // 32768, the second coming in first changes nothing; when the first follows, both are
        // popped and the mark goes straight to 32768.
        while (!task->unfinished.empty() && task->unfinished.front().done) {
            const auto& s = task->unfinished.front();
            if (!task->broken) {
                if (s.whole)
                    task->through = s.end;
                else
                    task->broken = true;
            }
            task->unfinished.pop_front();
        }
        if (task->through != before && task->on_written) {
            tell = task->on_written;
            through = task->through;
        }
    } else {
        result = boost::asio::error::operation_aborted;
    }
    // Told before the write counts as done, so that a closed sink has told
    // all it will.
    if (tell)
        tell(through);
    done->set(result);
}

std::shared_ptr<file_sink::buffer_type> file_sink::take_buffer() {
    if (spares_.empty())
        return std::make_shared<buffer_type>();
    auto b = std::move(spares_.back());
    spares_.pop_back();
    b->filled = 0;
    b->taken = 0;
    b->error.clear();
    // A buffer without an event is one not yet started; close_locked relies on this.
    b->done.reset();
    return b;
}

// The writer has let go of the buffer's bytes once its write is done; its
// completion may still hold the pointer, which it only compares.
void file_sink::give_back(std::shared_ptr<buffer_type> buffer) {
    // The most buffers_ holds at once: the writes under way and the one being filled.
    if (spares_.size() < writes_in_flight_ + 1)
        spares_.push_back(std::move(buffer));
}

std::streamsize file_sink::write(const char* s, std::streamsize n) {
    boost::mutex::scoped_lock lock(*mutex_);
    return write_locked(s, n);
}

std::streamsize file_sink::write_locked(const char* s, std::streamsize n) {
    if (n == 0) {
        // A write of nothing is the close.
        close_locked();
        return 0;
    }
    if (!task_ || n < 0)
        return 0;
    if (buffers_.empty())
        buffers_.push_back(take_buffer());
    std::streamsize left = n;
    for (;;) {
        auto& last = buffers_.back();
        const auto m =
            std::min<std::uint64_t>(buffer_size - last->filled, static_cast<std::uint64_t>(left));
        std::memcpy(last->data.data() + last->filled, s, m);
        last->filled += m;
        s += m;
        left -= static_cast<std::streamsize>(m);
        if (last->filled < buffer_size)
            break;
        auto full = last;
        // The oldest write must finish before another starts. By default, the first 20000 bytes
        // start one write of 16384 without waiting and leave 3616 buffered; the next buffer to
        // fill waits for that write.
        if (buffers_.size() > writes_in_flight_) {
            auto first = buffers_.front();
            first->error = first->done->wait();
            if (first->error)
                throw boost::system::system_error(first->error);
            buffers_.pop_front();
            give_back(std::move(first));
        }
        start(full);
        buffers_.push_back(take_buffer());
        if (left == 0)
            break;
    }
    return n;
}

void file_sink::close() {
    boost::mutex::scoped_lock lock(*mutex_);
    close_locked();
}

void file_sink::close_locked() {
    if (!task_)
        return;
    {
        // Released before the loop below, since both start and the completions it waits for take
        // this mutex.
        boost::mutex::scoped_lock task_lock(task_->mutex);
        if (task_->written == 0 && buffers_.empty())
            buffers_.push_back(std::make_shared<buffer_type>()); // opens (creates) the file
    }
    while (!buffers_.empty()) {
        auto first = buffers_.front();
        // Full buffers were started by write_locked; this is for the last one, which may be partly
        // filled or empty.
        if (!first->done)
            start(first);
        first->error = first->done->wait();
        if (first->error)
            throw boost::system::system_error(first->error);
        buffers_.pop_front();
    }
    if (auto ec = task_->writer->close())
        throw boost::system::system_error(ec); // data not flushed is lost: a write error
}

} // namespace velbox::core
