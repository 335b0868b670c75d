#include "core/linux/file_source.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace velbox::core {

void file_source::task_type::async_read(const std::shared_ptr<buffer_type>& buffer,
                                        std::uint64_t length, file_reader::read_handler handler) {
    boost::mutex::scoped_lock lock(mutex);
    reader->async_read(*buffer, length, offset, std::move(handler));
    offset += length;
}

file_source::file_source(const std::string& path, std::uint64_t offset, boost::asio::io_service& io)
    : mutex_(std::make_unique<boost::mutex>()), task_(std::make_shared<task_type>()) {
    task_->offset = offset;
    task_->reader = std::make_shared<file_reader>(io, path, buffer_size);
}

file_source::file_source(const std::string& path, std::shared_ptr<const block_guard> d,
                         std::uint64_t offset, boost::asio::io_service& io)
    : mutex_(std::make_unique<boost::mutex>()), task_(std::make_shared<task_type>()) {
    task_->offset = offset;
    task_->reader = std::make_shared<file_reader>(io, path, std::move(d), buffer_size);
}

file_source::file_source(const file_source& other)
    : mutex_(std::make_unique<boost::mutex>()), task_(other.task_) {}

void file_source::start(const std::shared_ptr<buffer_type>& buffer) {
    std::weak_ptr<task_type> weak = task_;
    // The completion holds the event itself: the reading thread drops the
    // buffer's reference as soon as its wait returns.
    auto done = buffer->done;
    task_->async_read(
        buffer, buffer_size,
        [buffer, done, weak](const boost::system::error_code& ec, std::uint64_t bytes) {
            on_read(ec, bytes, done, buffer_size, weak);
        });
}

void file_source::on_read(const boost::system::error_code& ec, std::uint64_t bytes,
                          const std::shared_ptr<detail::done_event>& done, std::uint64_t wanted,
                          const std::weak_ptr<task_type>& weak) {
    boost::system::error_code result;
    if (!weak.lock())
        result = boost::asio::error::operation_aborted;
    else if (ec)
        result = ec;
    else if (bytes < wanted) // the reader reports a file that ends early as success
        result = boost::asio::error::eof;
    done->set(result);
}

std::streamsize file_source::read(char* s, std::streamsize n) {
    boost::mutex::scoped_lock lock(*mutex_);
    if (n <= 0 || !task_)
        return 0;
    const boost::system::error_code eof = boost::asio::error::eof;
    std::streamsize copied = 0;
    while (copied < n) {
        bool failed = false;
        if (!buffers_.empty()) {
            auto& first = buffers_.front();
            failed = first->done ? first->done->failed() : static_cast<bool>(first->error);
            if (failed && !first->done && first->error != eof)
                throw boost::system::system_error(first->error);
        }
        // Reads go on ahead of the buffer handed out, so that the stream
        // rarely waits for a round trip through the file-service thread; none
        // is started past a read that already failed or met the end.
        while (!failed && buffers_.size() <= read_ahead) {
            if (!buffers_.empty()) {
                auto& last = buffers_.back();
                if (last->done ? last->done->failed() : static_cast<bool>(last->error))
                    break;
            }
            buffers_.push_back(std::make_shared<buffer_type>());
            start(buffers_.back());
        }
        auto first = buffers_.front();
        if (first->done) {
            first->error = first->done->wait();
            first->done.reset();
        }
        const auto m = std::min<std::uint64_t>(first->filled - first->consumed,
                                               static_cast<std::uint64_t>(n - copied));
        std::memcpy(s + copied, first->data.data() + first->consumed, m);
        first->consumed += m;
        copied += static_cast<std::streamsize>(m);
        if (first->consumed == first->filled) {
            if (first->error == eof)
                break;
            if (first->error)
                throw boost::system::system_error(first->error);
            buffers_.pop_front();
        }
    }
    return copied > 0 ? copied : -1;
}

} // namespace velbox::core
