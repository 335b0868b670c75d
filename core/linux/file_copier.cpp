#include "core/linux/file_copier.h"

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

namespace velbox::core {

namespace {

const boost::system::error_code aborted = boost::asio::error::operation_aborted;
const boost::system::error_code in_progress(EINPROGRESS, boost::system::system_category());
constexpr std::uint64_t copier_block_size = 16384;

boost::posix_time::ptime now() {
    return boost::posix_time::microsec_clock::universal_time();
}

} // namespace

bool file_copier::copy_task::progress_due() {
    if (interval.total_microseconds() == 0)
        return false;
    auto t = now();
    if (t - last_report > interval) {
        last_report = t;
        return true;
    }
    return false;
}

void file_copier::copy_task::close() {
    reader.reset();
    writer.reset();
}

file_copier::file_copier(boost::asio::io_service& io) : io_service_(io) {}

file_copier::~file_copier() {
    boost::mutex::scoped_lock lock(mutex_);
    task_.reset();
}

void file_copier::cancel() {
    boost::mutex::scoped_lock lock(mutex_);
    task_.reset();
}

void file_copier::async_copy(const std::string& destination, const std::string& source,
                             const std::string& temp_directory, handler_type handler,
                             boost::posix_time::time_duration interval) {
    boost::system::error_code ec;
    const std::uint64_t size = boost::filesystem::file_size(source, ec);
    if (ec) {
        // Reported like every other result: posted, and the copy in progress
        // (if any) goes on.
        io_service_.post([handler, ec] { handler(ec, 0, 0); });
        return;
    }
    boost::mutex::scoped_lock lock(mutex_);
    auto task = std::make_shared<copy_task>();
    task->size = size;
    task->last_report = now();
    task->interval = interval;
    task->reader = std::make_unique<file_reader>(io_service_, source, copier_block_size);
    task->writer =
        std::make_unique<tmp_writer>(io_service_, destination, temp_directory, copier_block_size);
    task_ = task;
    auto buffer = std::make_shared<stream_buffer>(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, copier_block_size)));
    read_next(*task, task, buffer, std::move(handler));
}

void file_copier::read_next(copy_task& task, std::weak_ptr<copy_task> weak,
                            std::shared_ptr<stream_buffer> buffer, handler_type handler) {
    const std::uint64_t asked = std::min(buffer->room(), task.size - task.written);
    task.reader->async_read(
        *buffer, asked, task.written,
        [weak, buffer, handler, asked](const boost::system::error_code& ec, std::uint64_t bytes) {
            on_read(ec, bytes, asked, weak, buffer, handler);
        });
}

void file_copier::on_read(const boost::system::error_code& ec, std::uint64_t bytes,
                          std::uint64_t asked, std::weak_ptr<copy_task> weak,
                          std::shared_ptr<stream_buffer> buffer, handler_type handler) {
    auto task = weak.lock();
    if (!task)
        return handler(aborted, 0, 0);
    if (!task->writer) // closed after an earlier result
        return;
    boost::system::error_code e = ec;
    // A source that shrank since its size was taken ends the copy; asking
    // again would find nothing, for ever.
    if (!e && bytes < asked)
        e = boost::asio::error::eof;
    if (e) {
        handler(e, task->written, task->size);
        task->close();
        return;
    }
    task->writer->async_write(
        *buffer, bytes, task->written,
        [weak, buffer, handler, bytes](const boost::system::error_code& ec, std::uint64_t n) {
            on_write(ec, n, bytes, weak, buffer, handler);
        });
}

void file_copier::on_write(const boost::system::error_code& ec, std::uint64_t bytes,
                           std::uint64_t expected, std::weak_ptr<copy_task> weak,
                           std::shared_ptr<stream_buffer> buffer, handler_type handler) {
    auto task = weak.lock();
    if (!task)
        return handler(aborted, 0, 0);
    if (!task->writer)
        return;
    task->written += bytes;
    boost::system::error_code e = ec;
    if (!e && bytes < expected) // a short write lost bytes
        e = boost::system::error_code(EIO, boost::system::generic_category());
    if (e) {
        handler(e, task->written, task->size);
        task->close();
        return;
    }
    if (task->written < task->size) {
        if (task->progress_due())
            handler(in_progress, task->written, task->size);
        read_next(*task, weak, buffer, handler);
        return;
    }
    task->writer->async_commit(
        [weak, handler](const boost::system::error_code& ec) { on_commit(ec, weak, handler); });
}

void file_copier::on_commit(const boost::system::error_code& ec, std::weak_ptr<copy_task> weak,
                            handler_type handler) {
    auto task = weak.lock();
    if (!task)
        return handler(aborted, 0, 0);
    handler(ec, task->written, task->size);
    task->close();
}

} // namespace velbox::core
