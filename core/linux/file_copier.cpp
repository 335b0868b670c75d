#include "core/linux/file_copier.h"

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

namespace velbox::core {

namespace {

const boost::system::error_code aborted = boost::asio::error::operation_aborted;
const boost::system::error_code in_progress(EINPROGRESS, boost::system::system_category());
constexpr std::uint64_t copier_block_size = 16384;
// Blocks of one copy in flight at once, so that the file-service thread finds
// the next read or write queued instead of waiting a hand-off per block.
constexpr unsigned copier_blocks_in_flight = 32;
// Of those, the ones being read: reads asked for far ahead outrun the
// source's read-ahead and each costs the file-service thread a read of its
// own, while a few at a time are served from what it has read ahead.
constexpr unsigned copier_blocks_reading = 4;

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

void file_copier::copy_handler::progress(std::uint64_t written, std::uint64_t size) const {
    if (!ended->load())
        call(in_progress, written, size);
}

void file_copier::copy_handler::final(const boost::system::error_code& ec, std::uint64_t written,
                                      std::uint64_t size) const {
    if (!ended->exchange(true))
        call(ec, written, size);
}

void file_copier::async_copy(const std::string& destination, const std::string& source,
                             const std::string& temp_directory, handler_type handler,
                             boost::posix_time::time_duration interval) {
    boost::system::error_code ec;
    const std::uint64_t size = boost::filesystem::file_size(source, ec);
    if (ec) {
        // Reported like every other result: posted, and the copy in progress
        // (if any) goes on. Called inline it would run inside the caller's
        // call, which holds the lock its handler takes (the download copy).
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
    // The first block goes alone: the temporary file takes writes only once
    // its first write has created it.
    std::lock_guard<std::mutex> task_lock(task->mutex);
    read_next(*task, task, std::move(buffer), copy_handler{std::move(handler)});
}

void file_copier::read_next(copy_task& task, const std::weak_ptr<copy_task>& weak,
                            std::shared_ptr<stream_buffer> buffer, const copy_handler& handler) {
    const std::uint64_t offset = task.requested;
    const std::uint64_t asked = std::min(buffer->room(), task.size - offset);
    task.requested += asked;
    ++task.in_flight;
    ++task.reading;
    task.reader->async_read(*buffer, asked, offset,
                            [weak, buffer, handler, asked,
                             offset](const boost::system::error_code& ec, std::uint64_t bytes) {
                                on_read(ec, bytes, asked, offset, weak, buffer, handler);
                            });
}

void file_copier::top_up(copy_task& task, const std::weak_ptr<copy_task>& weak,
                         std::shared_ptr<stream_buffer> buffer, const copy_handler& handler) {
    const auto capacity =
        static_cast<std::size_t>(std::min<std::uint64_t>(task.size, copier_block_size));
    if (buffer)
        task.spare.push_back(std::move(buffer));
    while (!task.failure && task.requested < task.size &&
           task.in_flight < copier_blocks_in_flight && task.reading < copier_blocks_reading) {
        if (task.spare.empty()) {
            read_next(task, weak, std::make_shared<stream_buffer>(capacity), handler);
        } else {
            auto next = std::move(task.spare.back());
            task.spare.pop_back();
            read_next(task, weak, std::move(next), handler);
        }
    }
}

// After a block ended: once none is in flight any more, a failure ends the
// copy (its call is left to the caller, once the mutex is let go) and a
// finished copy is committed.
file_copier::next_step file_copier::block_ended(copy_task& task,
                                                const std::weak_ptr<copy_task>& weak,
                                                const copy_handler& handler) {
    next_step step;
    if (task.in_flight > 0 || task.ending || (!task.failure && task.requested < task.size))
        return step;
    task.ending = true;
    step.written = task.written;
    step.size = task.size;
    if (task.failure) {
        step.final = true;
        step.ec = task.failure;
        task.close();
    } else {
        // Under the mutex, so that the commit's own result, which closes the
        // writer, waits until the writer is no longer in use here.
        task.writer->async_commit(
            [weak, handler](const boost::system::error_code& ec) { on_commit(ec, weak, handler); });
    }
    return step;
}

void file_copier::act(const next_step& step, const copy_handler& handler) {
    if (step.final)
        return handler.final(step.ec, step.written, step.size);
    if (step.progress)
        handler.progress(step.written, step.size);
}

void file_copier::on_read(const boost::system::error_code& ec, std::uint64_t bytes,
                          std::uint64_t asked, std::uint64_t offset, std::weak_ptr<copy_task> weak,
                          std::shared_ptr<stream_buffer> buffer, const copy_handler& handler) {
    auto task = weak.lock();
    if (!task)
        return handler.final(aborted, 0, 0);
    next_step step;
    {
        std::lock_guard<std::mutex> lock(task->mutex);
        if (!task->writer) // closed after an earlier result
            return;
        --task->reading;
        boost::system::error_code e = ec;
        // A source that shrank since its size was taken ends the copy; asking
        // again would find nothing, for ever.
        if (!e && bytes < asked)
            e = boost::asio::error::eof;
        if (!e && !task->failure) {
            task->writer->async_write(*buffer, bytes, offset,
                                      [weak, buffer, handler, bytes](
                                          const boost::system::error_code& ec, std::uint64_t n) {
                                          on_write(ec, n, bytes, weak, buffer, handler);
                                      });
            // The next reads, once the first write has created the file.
            if (task->created)
                top_up(*task, weak, nullptr, handler);
            return;
        }
        // Reported once the blocks still being written are in, so that the
        // count holds every byte written before the failure.
        if (!task->failure)
            task->failure = e;
        --task->in_flight;
        step = block_ended(*task, weak, handler);
    }
    act(step, handler);
}

void file_copier::on_write(const boost::system::error_code& ec, std::uint64_t bytes,
                           std::uint64_t expected, std::weak_ptr<copy_task> weak,
                           std::shared_ptr<stream_buffer> buffer, const copy_handler& handler) {
    auto task = weak.lock();
    if (!task)
        return handler.final(aborted, 0, 0);
    next_step step;
    bool progress = false;
    {
        std::lock_guard<std::mutex> lock(task->mutex);
        if (!task->writer)
            return;
        task->written += bytes;
        boost::system::error_code e = ec;
        if (!e && bytes < expected) // a short write lost bytes
            e = boost::system::error_code(EIO, boost::system::generic_category());
        if (e && !task->failure)
            task->failure = e;
        --task->in_flight;
        task->created = true;
        if (!task->failure && task->requested < task->size) {
            progress = task->progress_due();
            // This block's buffer carries the next one.
            top_up(*task, weak, std::move(buffer), handler);
        }
        step = block_ended(*task, weak, handler);
        step.progress = progress;
        step.written = task->written;
        step.size = task->size;
    }
    act(step, handler);
}

void file_copier::on_commit(const boost::system::error_code& ec, std::weak_ptr<copy_task> weak,
                            const copy_handler& handler) {
    auto task = weak.lock();
    if (!task)
        return handler.final(aborted, 0, 0);
    std::uint64_t written = 0, size = 0;
    {
        std::lock_guard<std::mutex> lock(task->mutex);
        written = task->written;
        size = task->size;
        task->close();
    }
    handler.final(ec, written, size);
}

} // namespace velbox::core
