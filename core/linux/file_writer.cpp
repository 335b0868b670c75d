#include "core/linux/file_writer.h"
#include "core/linux/stream_errors.h"

#include "core/util/free_space_monitor.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace velbox::core {

file_writer::implementation::implementation(boost::asio::io_service& io, std::string path,
                                            std::uint64_t buffer_size,
                                            std::shared_ptr<util::space_monitor> monitor)
    : file_reader::implementation(io, std::move(path), buffer_size),
      space_monitor_(std::move(monitor)) {}

void file_writer::implementation::async_open(detail::file_type& file, const std::string& path,
                                             pos::open_handler handler) {
    file.async_open(path, false, std::move(handler));
}

namespace {

// One block of a write in flight at a time: the next block is taken from the
// source only once the previous one is in the file, so that nothing beyond
// what the caller is told was written ever reaches it.
constexpr std::size_t writer_blocks_in_flight = 1;

} // namespace

void file_writer::implementation::async_write(std::shared_ptr<source_type> source,
                                              write_handler handler) {
    boost::mutex::scoped_lock lock(mutex_);
    if (file_ && opening_ == file_) {
        waiting_.push_back({file_, std::move(source), std::move(handler)});
        return;
    }
    if (file_) {
        start(std::make_shared<job>(file_, std::move(source), std::move(handler)));
        return;
    }
    file_ = std::make_shared<detail::file_type>(io_service_);
    if (write_through_)
        file_->file()->set_write_through();
    opening_ = file_;
    waiting_.push_back({file_, std::move(source), std::move(handler)});
    auto self = std::static_pointer_cast<implementation>(shared_from_this());
    file_ptr file = file_;
    async_open(*file_, path_, [self, file](const boost::system::error_code& ec) {
        self->on_open_write(ec, file, false);
    });
}

void file_writer::implementation::on_open_write(const boost::system::error_code& ec,
                                                const file_ptr& file, bool created) {
    boost::mutex::scoped_lock lock(mutex_);
    if (current(file) && !created && ec == boost::system::errc::no_such_file_or_directory) {
        auto self = std::static_pointer_cast<implementation>(shared_from_this());
        file->async_create(path_, [self, file](const boost::system::error_code& e) {
            self->on_open_write(e, file, true);
        });
        return;
    }
    if (opening_ == file)
        opening_.reset();
    std::vector<waiting_write> ready;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->file == file) {
            ready.push_back(std::move(*it));
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& w : ready) {
        if (!current(file))
            post(w.handler, stream_aborted, w.source->written);
        else if (ec)
            post(w.handler, ec, w.source->written); // the holder stays: later writes abort
        else
            start(std::make_shared<job>(file, std::move(w.source), std::move(w.handler)));
    }
}

// The mutex is held.
void file_writer::implementation::start(job_ptr j) {
    fill(j, new_buffer());
    finish_if_idle(j);
}

// Takes blocks from the source until enough are in flight. A fresh buffer is
// taken only after a whole one: a source that gave less is likely drained,
// and its next read waits for the block in flight to hand its buffer back.
void file_writer::implementation::fill(const job_ptr& j, std::shared_ptr<buffer_type> buffer) {
    while (!j->ended && !j->failure && j->in_flight.size() < writer_blocks_in_flight) {
        if (!buffer && !j->in_flight.empty() && j->in_flight.back().length < buffer_size_)
            break;
        if (!write_block(j, std::move(buffer)))
            break;
        buffer.reset();
    }
}

// Reads the next block from the source and starts its write; false once the
// write takes no more blocks.
bool file_writer::implementation::write_block(const job_ptr& j,
                                              std::shared_ptr<buffer_type> buffer) {
    source_type& source = *j->source;
    const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size_, source.wanted));
    std::size_t lent_bytes = 0;
    const char* lent = ask > 0 ? source.lend(ask, lent_bytes) : nullptr;
    if (lent)
        buffer.reset(); // the block goes out from the source's own bytes
    else if (ask > 0 && !buffer)
        buffer = new_buffer();
    char none = 0;
    std::int64_t n;
    try {
        n = lent ? static_cast<std::int64_t>(lent_bytes)
                 : source.read(ask > 0 ? buffer->data.data() : &none, ask);
    } catch (const boost::system::system_error& e) {
        j->failure = e.code();
        return false;
    } catch (const boost::system::error_code& code) {
        j->failure = code;
        return false;
    } catch (...) {
        j->failure = stream_aborted;
        return false;
    }
    if (n <= 0) {
        j->ended = true;
        return false;
    }
    if (space_monitor_) {
        if (auto e = space_monitor_->error()) {
            j->failure = e;
            return false;
        }
    }
    const std::uint64_t length = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), ask);
    const std::uint64_t position = source.position;
    j->in_flight.push_back({position, length});
    source.position += length;
    source.wanted -= length;
    auto self = std::static_pointer_cast<implementation>(shared_from_this());
    j->file->async_write(
        lent ? lent : buffer->data.data(), static_cast<std::size_t>(length), position,
        [self, j, buffer, position](const boost::system::error_code& ec, std::size_t bytes) {
            self->on_write(ec, bytes, j, buffer, position);
        });
    return true;
}

void file_writer::implementation::on_write(const boost::system::error_code& ec, std::size_t bytes,
                                           const job_ptr& j, std::shared_ptr<buffer_type> buffer,
                                           std::uint64_t position) {
    boost::mutex::scoped_lock lock(mutex_);
    auto b = std::find_if(j->in_flight.begin(), j->in_flight.end(),
                          [position](const block& x) { return x.position == position; });
    if (b == j->in_flight.end())
        return;
    b->done = true;
    if (!current(j->file)) {
        if (!j->failure)
            j->failure = stream_aborted;
    } else {
        // Bytes the stream took count as written, also when it then failed.
        b->bytes = std::min<std::uint64_t>(bytes, b->length);
        b->whole = !ec && b->bytes == b->length;
        if (space_monitor_ && !ec)
            space_monitor_->consume(b->bytes);
        if (!j->failure && !b->whole)
            j->failure = ec ? ec : stream_aborted;
    }
    // What the caller is told it has written runs from the start without a
    // hole: it stops at the first block that fell short.
    while (!j->in_flight.empty() && j->in_flight.front().done) {
        const block& f = j->in_flight.front();
        if (!j->broken) {
            j->source->written += f.bytes;
            j->broken = !f.whole;
        }
        j->in_flight.pop_front();
    }
    fill(j, std::move(buffer));
    finish_if_idle(j, true);
}

// The mutex is held. A failure is reported once the blocks still in flight
// are in, so that the count holds every byte they wrote.
void file_writer::implementation::finish_if_idle(const job_ptr& j, bool from_completion) {
    if (!j->in_flight.empty() || !(j->ended || j->failure) || !j->handler)
        return;
    // The caller waits for this handler (a sink's next buffer): from a
    // block's completion it runs on the same thread rather than waking
    // another one for every block.
    if (from_completion)
        post_continuation(j->handler, j->failure, j->source->written);
    else
        post(j->handler, j->failure, j->source->written);
    j->handler = nullptr;
}

void file_writer::implementation::set_write_through() {
    boost::mutex::scoped_lock lock(mutex_);
    write_through_ = true;
    if (file_)
        file_->file()->set_write_through();
}

void file_writer::implementation::flush() {
    boost::mutex::scoped_lock lock(mutex_);
    if (file_)
        file_->flush();
}

void file_writer::implementation::async_truncate(std::uint64_t length, truncate_handler handler) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!file_) {
        io_service_.post([handler] {
            handler(boost::system::error_code(EINVAL, boost::system::system_category()));
        });
        return;
    }
    file_->async_truncate(length, std::move(handler));
}

file_writer::file_writer(boost::asio::io_service& io, const std::string& path,
                         std::uint64_t buffer_size, std::shared_ptr<util::space_monitor> monitor)
    : file_reader(std::make_shared<implementation>(io, path, buffer_size, std::move(monitor))) {}

void file_writer::set_write_through() {
    writer().set_write_through();
}

void file_writer::flush() {
    writer().flush();
}

void file_writer::async_truncate(std::uint64_t length, truncate_handler handler) {
    writer().async_truncate(length, std::move(handler));
}

} // namespace velbox::core
