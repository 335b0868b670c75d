#include "core/core/transfer/download_files.h"

#include "core/core/transfer/transfer_side.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>

namespace velbox::core::detail {

namespace {
boost::system::error_code last_error() {
    return boost::system::error_code(errno, boost::system::system_category());
}
} // namespace

bool is_download_file(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_download_file(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        ::unlink(path.c_str());
}

bool download_file_size(const std::string& path, std::uint64_t& size,
                        boost::system::error_code& ec) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        ec = last_error();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ec.assign(EINVAL, boost::system::system_category());
        return false;
    }
    ec.clear();
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool prepare_download_file(const std::string& path, std::uint64_t offset,
                           boost::system::error_code& ec) {
    int fd;
    if (offset == 0) {
        remove_download_file(path);
        // The file becomes the user's file as it stands: its mode is the
        // user's umask applied, as for a file the user copied in.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } else {
        fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        ec = last_error();
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        ec.assign(EINVAL, boost::system::system_category());
    else if (offset > 0 && ::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
        ec = last_error();
        ok = false;
    }
    ::close(fd);
    if (ok)
        ec.clear();
    return ok;
}

std::string partial_range_value(const std::string& temp_path) {
    std::uint64_t size = 0;
    boost::system::error_code ec;
    if (temp_path.empty() || !download_file_size(temp_path, size, ec))
        return std::string();
    return "bytes=" + std::to_string(size) + "-";
}

namespace {

// The pieces of the indexing read: the file reader's buffer for each read,
// and the digest's stream buffer for each pass into the digest, whose
// per-chunk callback (the CPU limiter) so comes as often as before.
constexpr std::size_t trail_read = 16384;
constexpr std::size_t trail_chunk = 4096;
// Bytes written before a read is started while the body still comes, so
// that a read is not posted for every buffer the sink writes.
constexpr std::uint64_t trail_step = std::uint64_t{1} << 20;

} // namespace

trailing_index::trailing_index(util::thread_pool& pool, std::string path, std::uint64_t size,
                               std::uint64_t from, chunk_callback callback)
    : pool_(pool), io_(pool.get_io_service()), path_(std::move(path)),
      digest_(std::make_shared<digest>(digest::block_size_for(size), size)),
      sink_(digest_, std::move(callback)), buffer_(trail_read), ready_(from) {
    // The file the body goes to is a regular file of the download's own
    // (made so before the body starts); a link is not followed.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0)
        error_ = last_error();
    pool_.reserve_one();
}

trailing_index::~trailing_index() {
    if (fd_ >= 0)
        ::close(fd_);
    pool_.release_one();
}

void trailing_index::written(std::uint64_t end) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finishing_ || end <= ready_)
        return;
    ready_ = end;
    if (ready_ - read_ >= trail_step)
        start_locked();
}

bool trailing_index::finish(std::uint64_t size, completion done) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size != digest_->size || finishing_)
        return false;
    finishing_ = true;
    // The sink is closed: every byte of the file is written.
    ready_ = size;
    done_ = std::move(done);
    if (cancelled_)
        post_done_locked(boost::asio::error::operation_aborted);
    else
        start_locked();
    return true;
}

void trailing_index::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    if (!running_ && done_)
        post_done_locked(boost::asio::error::operation_aborted);
}

std::uint64_t trailing_index::read_through() {
    std::lock_guard<std::mutex> lock(mutex_);
    return read_;
}

// The mutex is held.
void trailing_index::start_locked() {
    if (running_ || cancelled_)
        return;
    running_ = true;
    auto self = shared_from_this();
    io_.post([self] { self->run(); });
}

// The mutex is held.
void trailing_index::post_done_locked(const boost::system::error_code& ec) {
    auto done = std::move(done_);
    done_ = nullptr;
    io_.post([done, ec] { done(ec); });
}

void trailing_index::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (cancelled_) {
            running_ = false;
            if (done_)
                post_done_locked(boost::asio::error::operation_aborted);
            return;
        }
        if (error_ || read_ >= ready_) {
            if (finishing_ && done_) {
                // Closing finishes the digest; a file that ended early
                // leaves it short, and its hashes decide. The run counts as
                // running meanwhile, so a cancel leaves the completion to it.
                lock.unlock();
                boost::system::error_code ec;
                try {
                    sink_.close();
                } catch (const boost::system::system_error& e) {
                    ec = e.code();
                } catch (...) {
                    ec.assign(EIO, boost::system::system_category());
                }
                lock.lock();
                if (!error_)
                    error_ = ec;
                post_done_locked(error_);
            }
            running_ = false;
            return;
        }
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(ready_ - read_, buffer_.size()));
        const std::uint64_t at = read_;
        lock.unlock();
        const ssize_t n = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(at));
        boost::system::error_code ec;
        if (n < 0) {
            ec = last_error();
        } else if (n > 0) {
            try {
                for (ssize_t at_chunk = 0; at_chunk < n;) {
                    const auto k = std::min<ssize_t>(n - at_chunk, trail_chunk);
                    sink_.write(buffer_.data() + at_chunk, k);
                    at_chunk += k;
                }
            } catch (const boost::system::system_error& e) {
                ec = e.code();
            } catch (...) {
                ec.assign(EIO, boost::system::system_category());
            }
        }
        lock.lock();
        if (ec) {
            if (ec != boost::system::errc::interrupted || n > 0)
                error_ = ec;
            continue;
        }
        if (n == 0) {
            // The file is shorter than its writes said: stop here.
            ready_ = read_;
            continue;
        }
        read_ += static_cast<std::uint64_t>(n);
    }
}

void close_download_chain(const std::shared_ptr<boost::iostreams::filtering_ostream>& chain,
                          boost::system::error_code& ec, bool& stream_error) {
    if (!chain)
        return;
    try {
        chain->flush();
        stream_error = stream_error || (chain->bad() && !ec);
        chain->reset();
    } catch (const boost::system::system_error& e) {
        ec = e.code();
    } catch (...) {
        stream_error = true;
    }
}

} // namespace velbox::core::detail
