#include "core/linux/file_source.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velbox::core {

namespace {

// Reads up to `limit` bytes at `offset` with as few calls as the system
// needs; the count read, or -1 on a read error.
std::int64_t read_stretch(int fd, char* out, std::uint64_t limit, std::uint64_t offset) {
    std::uint64_t got = 0;
    while (got < limit) {
        const ssize_t n = ::pread(fd, out + got, static_cast<std::size_t>(limit - got),
                                  static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::uint64_t>(n);
    }
    return static_cast<std::int64_t>(got);
}

} // namespace

void file_source::task_type::async_read(const std::shared_ptr<run_type>& run,
                                        std::uint64_t length, file_reader::read_handler handler) {
    boost::mutex::scoped_lock lock(mutex);
    reader->async_read(*run, length, offset, std::move(handler));
    offset += length;
}

std::int64_t file_source::run_type::write(const char* in, std::size_t n) {
    std::size_t taken = 0;
    while (taken < n && next < buffers.size()) {
        buffer_type& b = *buffers[next];
        taken += static_cast<std::size_t>(b.write(in + taken, n - taken));
        if (b.filled == buffer_size)
            ++next;
    }
    return static_cast<std::int64_t>(taken);
}

file_source::file_source(const std::string& path, std::uint64_t offset, boost::asio::io_service& io)
    : mutex_(std::make_unique<boost::mutex>()), task_(std::make_shared<task_type>()) {
    task_->offset = offset;
    task_->reader = std::make_shared<file_reader>(io, path, buffer_size);
    task_->path = path;
}

file_source::file_source(const std::string& path, std::shared_ptr<const block_guard> d,
                         std::uint64_t offset, boost::asio::io_service& io)
    : mutex_(std::make_unique<boost::mutex>()), task_(std::make_shared<task_type>()) {
    task_->offset = offset;
    task_->path = path;
    task_->guarded = true;
    task_->guard = d;
    task_->reader = std::make_shared<file_reader>(io, path, std::move(d), buffer_size);
}

file_source::file_source(const file_source& other)
    : mutex_(std::make_unique<boost::mutex>()), task_(other.task_) {}

// Anything out of the ordinary (a file that cannot be opened here, is no
// regular file, is larger, grows while read or fails a read) is left to the
// reader, which meets and reports it as it always does. A guarded read takes
// whole blocks from the start of the offset's block, checks each, and hands
// out only the bytes before the first block that no longer matches.
bool file_source::read_at_once() {
    task_type& t = *task_;
    boost::mutex::scoped_lock lock(t.mutex);
    if (t.at_once_tried)
        return false;
    t.at_once_tried = true;
    const std::uint64_t b = !t.guarded ? 1 : t.guard ? t.guard->guard_block_size() : 0;
    if (b == 0)
        return false; // nothing to check against: the reader refuses it
    const std::uint64_t start = t.offset / b * b;
    // Non-blocking, so that a FIFO under the name does not hold the open;
    // it is no regular file and goes to the reader.
    const int fd = ::open(t.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    std::unique_ptr<char[]> data;
    std::uint64_t room = 0;
    std::int64_t got = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) <= start + at_once_limit) {
        // One byte more than the file holds tells a file that has grown since.
        const auto size = static_cast<std::uint64_t>(st.st_size);
        room = (size > start ? size - start : 0) + 1;
        data = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(room));
        got = read_stretch(fd, data.get(), room, start);
    }
    ::close(fd);
    if (got < 0 || static_cast<std::uint64_t>(got) >= room)
        return false;
    const auto read = static_cast<std::uint64_t>(got);
    const std::uint64_t good = t.guarded ? t.guard->matching_bytes(data.get(), read, start) : read;
    const bool changed = good < read;
    const std::uint64_t end = start + good;
    // Whole buffers from the offset on; the first that is not full carries
    // the end of the file, or the changed block after it.
    std::uint64_t at = t.offset;
    for (;;) {
        auto buffer = std::make_shared<buffer_type>();
        buffer->done.reset();
        const std::uint64_t n = at < end ? std::min<std::uint64_t>(buffer_size, end - at) : 0;
        if (n > 0)
            std::memcpy(buffer->data.data(), data.get() + (at - start), n);
        buffer->filled = n;
        at += n;
        buffers_.push_back(buffer);
        if (n < buffer_size) {
            buffer->error =
                changed ? boost::system::error_code(EILSEQ, boost::system::generic_category())
                        : boost::system::error_code(boost::asio::error::eof);
            break;
        }
    }
    t.offset = at;
    return true;
}

void file_source::start_run() {
    auto run = std::make_shared<run_type>();
    std::vector<std::shared_ptr<detail::done_event>> done;
    for (std::size_t i = 0; i < run_length; ++i) {
        buffers_.push_back(std::make_shared<buffer_type>());
        run->buffers.push_back(buffers_.back());
        done.push_back(buffers_.back()->done);
    }
    std::weak_ptr<task_type> weak = task_;
    // The completion holds the events itself: the reading thread drops a
    // buffer's reference to its event as soon as its wait returns.
    task_->async_read(run, run_length * buffer_size,
                      [run, done = std::move(done), weak](const boost::system::error_code& ec,
                                                          std::uint64_t) {
                          on_read(ec, *run, done, weak);
                      });
}

// Each buffer of the run gets the result of its own stretch: a full one was
// read whole whatever came after it; the first that is not full is where the
// file ended (the reader reports a file that ends early as success) or where
// the read failed, and so is every one after it.
void file_source::on_read(const boost::system::error_code& ec, const run_type& run,
                          const std::vector<std::shared_ptr<detail::done_event>>& done,
                          const std::weak_ptr<task_type>& weak) {
    const bool gone = !weak.lock();
    bool short_seen = false;
    for (std::size_t i = 0; i < run.buffers.size(); ++i) {
        boost::system::error_code result;
        if (gone)
            result = boost::asio::error::operation_aborted;
        else if (short_seen || run.buffers[i]->filled < buffer_size)
            result = ec ? ec : boost::system::error_code(boost::asio::error::eof);
        short_seen = short_seen || run.buffers[i]->filled < buffer_size;
        done[i]->set(result);
    }
}

std::streamsize file_source::read(char* s, std::streamsize n) {
    boost::mutex::scoped_lock lock(*mutex_);
    if (n <= 0 || !task_)
        return 0;
    if (buffers_.empty())
        read_at_once();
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
        while (!failed && buffers_.size() + run_length <= read_ahead + 1) {
            if (!buffers_.empty()) {
                auto& last = buffers_.back();
                if (last->done ? last->done->failed() : static_cast<bool>(last->error))
                    break;
            }
            start_run();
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
