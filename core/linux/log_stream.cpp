#include "core/linux/log_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <boost/intrusive/list.hpp>

namespace velbox::util {

namespace {

// Blocks are shared by every log of the process and never freed.
class log_buffer_pool {
public:
    using block = log_streambuf::log_buffer;

    static log_buffer_pool& instance() {
        static log_buffer_pool* pool = new log_buffer_pool;
        return *pool;
    }

    block* take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                block& b = free_.front();
                free_.pop_front();
                return &b;
            }
        }
        block* b = new block;
        std::memset(b->data, 0, sizeof b->data);
        b->used = 0;
        return b;
    }

    void give_back(block* b) {
        b->used = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(*b);
    }

private:
    std::mutex mutex_;
    boost::intrusive::list<block> free_;
};

constexpr long flush_delay_ms = 500;

} // namespace

namespace {

// Local time of a second, kept per thread: lines come many to a second, and
// each conversion takes the C library's time-zone lock. A zone set anew with
// tzset() shows from the next second on.
bool local_time_of(time_t seconds, struct tm& t) {
    thread_local time_t cached_seconds = 0;
    thread_local struct tm cached {};
    thread_local bool cached_valid = false;
    if (!cached_valid || cached_seconds != seconds) {
        if (!::localtime_r(&seconds, &cached)) {
            cached_valid = false;
            return false;
        }
        cached_seconds = seconds;
        cached_valid = true;
    }
    t = cached;
    return true;
}

} // namespace

namespace {

constexpr std::size_t prefix_capacity = 64;

// The time stamp written into text; returns its length.
std::size_t format_line_prefix(const struct timeval& now, char (&text)[prefix_capacity]) {
    struct tm t;
    if (!local_time_of(now.tv_sec, t))
        throw std::runtime_error("could not convert calendar time to local time");
    const int year = (t.tm_year + 1900) % 10;
    const int millis = static_cast<int>(now.tv_usec / 1000);
    // Every log line starts with this: the usual case is written digit by
    // digit, which costs a small part of what snprintf does with the format.
    if (year >= 0 && millis >= 0 && millis < 1000 && t.tm_mon >= 0 && t.tm_mon < 12 &&
        t.tm_mday >= 0 && t.tm_mday < 100 && t.tm_hour >= 0 && t.tm_hour < 100 && t.tm_min >= 0 &&
        t.tm_min < 100 && t.tm_sec >= 0 && t.tm_sec < 100) {
        const auto two = [&text](int at, int v) {
            text[at] = static_cast<char>('0' + v / 10);
            text[at + 1] = static_cast<char>('0' + v % 10);
        };
        text[0] = static_cast<char>('0' + year);
        two(1, t.tm_mon + 1);
        two(3, t.tm_mday);
        text[5] = '-';
        two(6, t.tm_hour);
        two(8, t.tm_min);
        two(10, t.tm_sec);
        text[12] = '.';
        text[13] = static_cast<char>('0' + millis / 100);
        two(14, millis % 100);
        text[16] = ' ';
        return 17;
    }
    const int n = std::snprintf(text, sizeof text, "%d%02d%02d-%02d%02d%02d.%03d ", year,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millis);
    return n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1);
}

// Starts the thread's unfinished line with the time stamp of now.
void start_line(std::string& line) {
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    char text[prefix_capacity];
    line.assign(text, format_line_prefix(now, text));
}

} // namespace

std::string log_line_prefix(const struct timeval& now) {
    char text[prefix_capacity];
    return std::string(text, format_line_prefix(now, text));
}

std::string log_line_prefix() {
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    return log_line_prefix(now);
}

log_streambuf::log_streambuf(boost::asio::io_service& writer_service, std::uint64_t max_size,
                             std::uint64_t keep_count, bool blocking_wait)
    : max_size_(max_size), keep_count_(keep_count), blocking_wait_(blocking_wait),
      writer_service_(&writer_service) {
    start_pool();
}

log_streambuf::log_streambuf(std::uint64_t max_size, std::uint64_t keep_count)
    : max_size_(max_size), keep_count_(keep_count), blocking_wait_(false),
      writer_service_(nullptr) {
    start_pool();
}

void log_streambuf::start_pool() {
    pool_ = std::make_shared<thread_pool>();
    pool_->add_thread();
    pool_->add_thread();
}

log_streambuf::~log_streambuf() {
    close();
    // Let a compression in progress, with its clean-up steps, run to its end.
    wait_rotation_semaphore();
    rotation_semaphore_.post();
    std::weak_ptr<boost::asio::deadline_timer> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending = flush_timer_;
        flush_timer_.reset();
    }
    // A flush handler that got hold of the timer before it was dropped still
    // runs; it finds the timer no longer current and leaves, and only then may
    // the log go away.
    while (!pending.expired())
        std::this_thread::yield();
    {
        std::lock_guard<std::mutex> lock(compression_mutex_);
        cleanup_timer_.reset();
        copier_.reset();
    }
    if (block_) // left over when the file went away before its hand-over
        log_buffer_pool::instance().give_back(block_);
    pool_->release_one();
    pool_.reset();
}

void log_streambuf::open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    do_open(path);
}

void log_streambuf::close() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (writer_service_ && block_ && file_)
        submit_block(false);
    // Also a write handed over earlier must be done: it runs on this object.
    if (writer_service_)
        wait_writer_idle(lock);
    drop_file();
}

bool log_streambuf::is_open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ != nullptr;
}

boost::system::error_code log_streambuf::open_error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_error_;
}

bool log_streambuf::empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_ == 0;
}

namespace {
// A thread's line stays allocated from line to line: an empty one is no
// unfinished line (a line with text starts with its time stamp), so that a
// line costs neither an allocation nor a change of the thread's slot.
std::string& thread_line(boost::thread_specific_ptr<std::string>& slot) {
    std::string* line = slot.get();
    if (!line) {
        line = new std::string;
        slot.reset(line);
    }
    return *line;
}

// The first line feed or carriage return in [p, end), or end: the library's
// scan takes words at a time, and a line has a hundred bytes or more.
const char* line_end(const char* p, const char* end) {
    const std::size_t n = static_cast<std::size_t>(end - p);
    const auto* feed = static_cast<const char*>(std::memchr(p, '\n', n));
    const char* const stop = feed ? feed : end;
    const auto* cr =
        static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(stop - p)));
    return cr ? cr : stop;
}

// Ends the thread's line; a long one gives its memory back.
void drop_line(std::string& line) {
    if (line.capacity() > 4096)
        std::string().swap(line);
    else
        line.clear();
}
} // namespace

int log_streambuf::overflow(int ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    if (!has_file_.load(std::memory_order_acquire))
        return ch;
    const char c = traits_type::to_char_type(ch);
    if (c == '\n' || c == '\r') {
        std::lock_guard<std::mutex> lock(mutex_);
        if (writer_service_)
            queue_line();
        else
            write_line();
        return ch;
    }
    std::string& line = thread_line(line_);
    if (line.empty())
        start_line(line);
    line.push_back(c);
    return ch;
}

std::streamsize log_streambuf::xsputn(const char* s, std::streamsize n) {
    if (!has_file_.load(std::memory_order_acquire))
        return n;
    const char* p = s;
    const char* const end = s + n;
    while (p < end) {
        const char* const stop = line_end(p, end);
        if (stop > p) {
            std::string& line = thread_line(line_);
            if (line.empty())
                start_line(line);
            line.append(p, stop);
        }
        if (stop == end)
            break;
        std::lock_guard<std::mutex> lock(mutex_);
        if (writer_service_)
            queue_line();
        else
            write_line();
        p = stop + 1;
    }
    return n;
}

void log_streambuf::queue_line() {
    std::string& line = thread_line(line_);
    line.push_back('\n');
    const std::uint64_t n = line.size();
    if (max_size_ != 0 && size_ + n > max_size_) {
        submit_block(true);
        size_ = 0;
    } else if (block_ && block_->used + n > block_size) {
        submit_block(false);
    }
    if (n > block_size) {
        // A line longer than a block is written here, after the blocks before it.
        // Handing it over in pieces would release the mutex between them (while
        // waiting for the writer), and other lines or a rotation could come between.
        write_long_line(line);
    } else {
        if (!block_) {
            block_ = log_buffer_pool::instance().take();
            if (!flush_timer_)
                arm_flush_timer();
        }
        std::memcpy(block_->data + block_->used, line.data(), line.size());
        block_->used += n;
    }
    size_ += n;
    drop_line(line);
}

void log_streambuf::write_long_line(const std::string& line) {
    if (block_)
        submit_block(false);
    std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
    wait_writer_idle(lock);
    lock.release();
    // The writer is idle and cannot be handed anything while we hold the mutex.
    if (file_) {
        file_->write(line.data(), static_cast<std::streamsize>(line.size()));
        file_->flush();
    }
}

void log_streambuf::submit_block(bool rotate) {
    // Callers hold mutex_; the wait releases it while the writer runs.
    std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
    wait_writer_idle(lock);
    lock.release();
    if (block_) {
        if (file_) {
            writer_idle_ = false;
            writer_service_->post(
                [this, file = file_, block = block_, rotate] { write_block(file, block, rotate); });
        } else {
            log_buffer_pool::instance().give_back(block_);
        }
        block_ = nullptr;
    } else if (rotate) {
        reopen_rotated();
    } else {
        flush_timer_.reset();
    }
}

void log_streambuf::write_block(std::shared_ptr<log_file> file, log_buffer* block, bool rotate) {
    file->write(block->data, static_cast<std::streamsize>(block->used));
    file->flush();
    std::lock_guard<std::mutex> lock(mutex_);
    if (rotate) {
        file->close();
        reopen_rotated();
    }
    writer_idle_ = true;
    writer_idle_changed_.notify_all();
    arm_flush_timer();
    log_buffer_pool::instance().give_back(block);
}

void log_streambuf::arm_flush_timer() {
    auto timer = std::make_shared<boost::asio::deadline_timer>(*writer_service_);
    flush_timer_ = timer;
    timer->expires_from_now(boost::posix_time::milliseconds(flush_delay_ms));
    std::weak_ptr<boost::asio::deadline_timer> weak = timer;
    timer->async_wait([this, weak](const boost::system::error_code& ec) {
        // A cancelled wait, or a timer that is gone with its log, touches nothing.
        if (ec)
            return;
        if (std::shared_ptr<boost::asio::deadline_timer> held = weak.lock())
            on_flush_timer(held);
    });
}

void log_streambuf::on_flush_timer(const std::shared_ptr<boost::asio::deadline_timer>& timer) {
    // The caller holds the timer, which keeps the log's destructor waiting.
    std::lock_guard<std::mutex> lock(mutex_);
    if (flush_timer_ == timer && writer_idle_)
        submit_block(false);
}

void log_streambuf::wait_writer_idle(std::unique_lock<std::mutex>& lock) {
    while (!writer_idle_) {
        if (blocking_wait_) {
            blocking_scope scope;
            writer_idle_changed_.wait(lock);
        } else {
            writer_idle_changed_.wait(lock);
        }
    }
}

void log_streambuf::write_line() {
    std::string& line = thread_line(line_);
    const std::uint64_t n = line.size() + 1;
    if (max_size_ != 0 && size_ + n > max_size_) {
        reopen_rotated();
        size_ = 0;
    }
    if (file_) {
        file_->write(line.data(), static_cast<std::streamsize>(line.size()));
        file_->put('\n');
        file_->flush();
    }
    drop_line(line);
    size_ += n;
}

log_file::log_file(int fd) : std::ostream(nullptr) {
    if (fd >= 0) {
        buf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::app |
                                                                        std::ios::binary);
        rdbuf(buf_.get());
    } else {
        setstate(std::ios::badbit);
    }
}

log_file::~log_file() {
    if (buf_)
        buf_->close();
}

void log_file::close() {
    if (buf_ && buf_->is_open() && !buf_->close())
        setstate(std::ios::failbit);
}

namespace {

int open_log_file(const std::string& path) {
    // A link in the log's place (planted to make us append to another file)
    // is refused, never followed. The log lists the user's file names: it is
    // the user's alone, also when an older run left it readable to others.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        struct stat sb;
        if (::fstat(fd, &sb) == 0 && (sb.st_mode & 07777) != 0600)
            (void)::fchmod(fd, 0600);
    }
    return fd;
}

} // namespace

void log_streambuf::do_open(const std::string& path) {
    file_name_.clear();
    open_error_.clear();
    try {
        struct stat sb;
        size_ = ::lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)
                    ? static_cast<std::uint64_t>(sb.st_size)
                    : 0;
        const int fd = open_log_file(path);
        if (fd < 0)
            open_error_ = boost::system::error_code(errno, boost::system::system_category());
        file_ = std::make_shared<log_file>(fd);
        if (file_->is_open())
            file_name_ = path;
    } catch (...) {
        file_.reset();
        file_name_.clear();
    }
    has_file_.store(file_ != nullptr, std::memory_order_release);
}

void log_streambuf::drop_file() {
    file_.reset();
    has_file_.store(false, std::memory_order_release);
    file_name_.clear();
}

} // namespace velbox::util
