// The core's log streams: any thread writes whole lines with the ordinary
// stream operators; each line gets a local time stamp and is appended to the
// log file, either collected in blocks written on an I/O service or written
// directly. A file that grows past its maximum size is rotated into numbered
// gzip archives.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

#include <ext/stdio_filebuf.h>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/interprocess/sync/interprocess_semaphore.hpp>
#include <boost/intrusive/list_hook.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/tss.hpp>

#include "core/util/thread_pool.h"

namespace velbox::util {

// "%d%02d%02d-%02d%02d%02d.%03d ": last digit of the year, month, day, time and
// milliseconds, in local time. Throws std::runtime_error when the local time
// cannot be computed.
std::string log_line_prefix();
std::string log_line_prefix(const struct timeval& now);

// The name of an archive (".gz" after the file name) or of a file being
// compressed ("." + suffix + ".tmp" after it), beside path.
std::string rotated_log_name(const std::string& path, bool temporary, const std::string& suffix);

// The output stream of one open log file, over a descriptor that the log
// opened itself (so that it can refuse a symbolic link and choose the mode).
// Without a descriptor the stream is failed: every write through it is lost.
class log_file : public std::ostream {
public:
    explicit log_file(int fd);
    ~log_file() override;
    bool is_open() const { return buf_ && buf_->is_open(); }
    // A failed close marks the stream failed.
    void close();

private:
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf_;
};

class log_streambuf : public std::streambuf {
public:
    static constexpr std::size_t block_size = 262144;

    struct log_buffer : boost::intrusive::list_base_hook<> {
        char data[block_size];
        std::uint64_t used = 0;
    };

    // Buffered: lines are collected in blocks written on writer_service.
    log_streambuf(boost::asio::io_service& writer_service, std::uint64_t max_size,
                  std::uint64_t keep_count, bool blocking_wait);
    // Direct: each line is written and flushed by the thread that ends it.
    log_streambuf(std::uint64_t max_size, std::uint64_t keep_count);
    ~log_streambuf() override;

    log_streambuf(const log_streambuf&) = delete;
    log_streambuf& operator=(const log_streambuf&) = delete;

    // Call right after construction, before the log is used.
    void set_keep_count(std::uint64_t n) { keep_count_ = n; }

    void open(const std::string& path);
    // In buffered mode the last block is in the file when this returns. Do not
    // call from a handler running on the writer service.
    void close();
    // True while a file stream is held, also one whose opening failed.
    bool is_open();
    bool empty();
    // Why the last open found no file to write: a symbolic link in the log's
    // place (too_many_symbolic_link_levels), which is never followed, or the
    // system's reason; success after an open that worked.
    boost::system::error_code open_error();

protected:
    int overflow(int ch) override;
    // Texts are taken a run at a time: the character path costs a virtual
    // call and a thread-local look-up per byte.
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    void start_pool();
    void queue_line();
    void write_long_line(const std::string& line);
    void write_line();
    void submit_block(bool rotate);
    void write_block(std::shared_ptr<log_file> file, log_buffer* block, bool rotate);
    void arm_flush_timer();
    void on_flush_timer(const std::shared_ptr<boost::asio::deadline_timer>& timer);
    void wait_writer_idle(std::unique_lock<std::mutex>& lock);
    void do_open(const std::string& path);
    void drop_file();

    // Rotation (log_rotation.cpp).
    using rotation_guard = std::shared_ptr<void>;
    void reopen_rotated();
    void rotate_and_open(const std::string& path);
    void rotate(const std::string& path);
    void start_compression(const std::string& temporary, const std::string& archive,
                           rotation_guard guard);
    struct compression;
    void on_compressed(const boost::system::error_code& ec, std::uint64_t bytes,
                       std::shared_ptr<compression> job);
    void remove_compressed_source(const boost::system::error_code& ec, const std::string& temporary,
                                  std::weak_ptr<boost::asio::deadline_timer> timer, int attempts,
                                  rotation_guard guard);
    void on_rotation_done(rotation_guard guard);
    void wait_rotation_semaphore();

    std::mutex mutex_;
    std::string file_name_;
    std::shared_ptr<log_file> file_;
    boost::system::error_code open_error_;
    // Whether the owner has the log open, for the lock-free character path:
    // set by open, cleared by close, and left set across a rotation.
    std::atomic<bool> has_file_{false};
    boost::thread_specific_ptr<std::string> line_;
    std::uint64_t max_size_;
    std::uint64_t size_ = 0;
    std::uint64_t keep_count_;
    bool blocking_wait_;
    boost::asio::io_service* writer_service_;
    std::shared_ptr<thread_pool> pool_;
    log_buffer* block_ = nullptr;
    std::shared_ptr<boost::asio::deadline_timer> flush_timer_;
    bool writer_idle_ = true;
    std::condition_variable writer_idle_changed_;
    std::shared_ptr<void> copier_; // the last compression's copy
    std::shared_ptr<boost::asio::deadline_timer> cleanup_timer_;
    boost::interprocess::interprocess_semaphore rotation_semaphore_{1};
    std::int32_t rotation_count_ = 0;
    std::mutex compression_mutex_;
};

class log_stream : public std::ostream {
public:
    log_stream(boost::asio::io_service& writer_service, std::uint64_t max_size,
               std::uint64_t keep_count, bool blocking_wait)
        : std::ostream(nullptr), buf_(writer_service, max_size, keep_count, blocking_wait) {
        rdbuf(&buf_);
    }
    log_stream(std::uint64_t max_size, std::uint64_t keep_count)
        : std::ostream(nullptr), buf_(max_size, keep_count) {
        rdbuf(&buf_);
    }
    ~log_stream() override = default;

    log_streambuf& buffer() { return buf_; }
    log_streambuf* operator->() { return &buf_; }

private:
    log_streambuf buf_;
};

} // namespace velbox::util
