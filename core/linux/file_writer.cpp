#include "core/linux/file_writer.h"
#include "core/linux/stream_errors.h"

#include "core/util/free_space_monitor.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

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

void file_writer::implementation::async_write(std::shared_ptr<source_type> source,
                                              write_handler handler) {
    boost::mutex::scoped_lock lock(mutex_);
    if (file_ && opening_ == file_) {
        waiting_.push_back({file_, std::move(source), std::move(handler)});
        return;
    }
    if (file_) {
        write_some(file_, new_buffer(), std::move(source), std::move(handler));
        return;
    }
    file_ = std::make_shared<detail::file_type>(io_service_);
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
            write_some(file, new_buffer(), std::move(w.source), std::move(w.handler));
    }
}

void file_writer::implementation::write_some(const file_ptr& file,
                                             std::shared_ptr<buffer_type> buffer,
                                             std::shared_ptr<source_type> source,
                                             write_handler handler) {
    std::int64_t n;
    try {
        n = source->read(buffer->data.data(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                                  buffer->data.size(), source->wanted)));
    } catch (const boost::system::system_error& e) {
        return post(handler, e.code(), source->written);
    } catch (...) {
        return post(handler, stream_aborted, source->written);
    }
    if (n <= 0)
        return post(handler, {}, source->written);
    if (space_monitor_) {
        if (auto e = space_monitor_->error())
            return post(handler, e, source->written);
    }
    buffer->length = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), buffer->data.size());
    auto self = std::static_pointer_cast<implementation>(shared_from_this());
    file->async_write(buffer->data.data(), static_cast<std::size_t>(buffer->length),
                      source->position,
                      [self, file, buffer, source, handler](const boost::system::error_code& ec,
                                                            std::size_t bytes) {
                          self->on_write(ec, bytes, file, buffer, source, handler);
                      });
}

void file_writer::implementation::on_write(const boost::system::error_code& ec, std::size_t bytes,
                                           const file_ptr& file,
                                           std::shared_ptr<buffer_type> buffer,
                                           std::shared_ptr<source_type> source,
                                           write_handler handler) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!current(file))
        return post(handler, stream_aborted, source->written);
    // Bytes the stream took count as written, also when it then failed.
    source->wanted -= std::min<std::uint64_t>(bytes, source->wanted);
    source->position += bytes;
    source->written += bytes;
    if (space_monitor_ && bytes > 0)
        space_monitor_->consume(bytes);
    if (ec)
        return post(handler, ec, source->written);
    if (bytes < buffer->length)
        return post(handler, stream_aborted, source->written);
    write_some(file, std::move(buffer), std::move(source), std::move(handler));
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

void file_writer::flush() {
    writer().flush();
}

void file_writer::async_truncate(std::uint64_t length, truncate_handler handler) {
    writer().async_truncate(length, std::move(handler));
}

} // namespace velbox::core
