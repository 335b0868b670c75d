#include "core/linux/posix_file.h"

#include <boost/asio/error.hpp>

#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace velbox::core::pos {

namespace {

boost::mutex observer_mutex;
io_observer observer;
std::atomic<bool> observer_set{false};

void observe(char op, const std::string& path, std::uint64_t offset, std::size_t size) {
    if (!observer_set.load(std::memory_order_acquire))
        return;
    boost::mutex::scoped_lock lock(observer_mutex);
    if (observer)
        observer(op, path, offset, size);
}

boost::system::error_code errno_code(int fallback = EIO) {
    int e = errno;
    return boost::system::error_code(e != 0 ? e : fallback, boost::system::generic_category());
}

boost::system::error_code aborted() {
    return boost::asio::error::operation_aborted;
}

} // namespace

void set_io_observer(io_observer o) {
    boost::mutex::scoped_lock lock(observer_mutex);
    observer = std::move(o);
    observer_set.store(static_cast<bool>(observer), std::memory_order_release);
}

boost::asio::io_service::id basic_posix_file_service::id;

basic_posix_file_service::basic_posix_file_service(boost::asio::io_service& owner)
    : boost::asio::io_service::service(owner), owner_(owner),
      io_service_(std::make_shared<boost::asio::io_service>()),
      work_(std::make_shared<boost::asio::io_service::work>(*io_service_)) {
    auto io = io_service_;
    thread_ = std::make_shared<boost::thread>([io] { io->run(); });
}

basic_posix_file_service::~basic_posix_file_service() {
    shutdown_service();
    thread_.reset();
    work_.reset();
    io_service_.reset();
}

void basic_posix_file_service::shutdown_service() {
    if (!thread_)
        return;
    // Letting the work go makes the run loop finish every queued operation and
    // return; the private service is never stopped, so nothing is dropped.
    work_.reset();
    if (thread_->get_id() == boost::this_thread::get_id())
        thread_->detach(); // cannot join ourselves; the loop ends on its own
    else
        thread_->join();
    thread_.reset();
}

// basic_posix_file

basic_posix_file::basic_posix_file(basic_posix_file_service& service)
    : service_(service), private_(service.private_service_ptr()),
      strand_(std::make_shared<boost::asio::io_service::strand>(service.private_service())) {}

basic_posix_file::~basic_posix_file() {
    boost::mutex::scoped_lock lock(mutex_);
    close_locked();
}

void basic_posix_file::post_open(const std::string& path, bool read_only, open_handler handler) {
    auto self = shared_from_this();
    strand_->post([self, path, read_only, handler = std::move(handler)] {
        self->do_open(path, read_only, handler);
    });
}

void basic_posix_file::post_create(const std::string& path, bool exclusive, open_handler handler) {
    auto self = shared_from_this();
    strand_->post([self, path, exclusive, handler = std::move(handler)] {
        self->do_create(path, exclusive, handler);
    });
}

void basic_posix_file::post_read(void* buffer, std::size_t size, std::uint64_t offset,
                                 io_handler handler) {
    auto self = shared_from_this();
    strand_->post([self, buffer, size, offset, handler = std::move(handler)] {
        self->do_read(buffer, size, offset, handler);
    });
}

void basic_posix_file::post_write(const void* data, std::size_t size, std::uint64_t offset,
                                  io_handler handler) {
    auto self = shared_from_this();
    strand_->post([self, data, size, offset, handler = std::move(handler)] {
        self->do_write(data, size, offset, handler);
    });
}

void basic_posix_file::post_truncate(std::uint64_t length, open_handler handler) {
    auto self = shared_from_this();
    strand_->post(
        [self, length, handler = std::move(handler)] { self->do_truncate(length, handler); });
}

void basic_posix_file::do_open(const std::string& path, bool read_only,
                               const open_handler& handler) {
    boost::mutex::scoped_lock lock(mutex_);
    boost::system::error_code ec;
    errno = 0;
    file_ = ::fopen64(path.c_str(), read_only ? "re" : "r+e");
    if (!file_)
        ec = errno_code();
    else
        path_ = path;
    service_.owner().post([handler, ec] { handler(ec); });
}

void basic_posix_file::do_create(const std::string& path, bool exclusive,
                                 const open_handler& handler) {
    boost::mutex::scoped_lock lock(mutex_);
    boost::system::error_code ec;
    errno = 0;
    file_ = ::fopen64(path.c_str(), exclusive ? "w+xe" : "w+e");
    if (!file_) {
        // A plain create reports its own code; an exclusive one needs errno so
        // that its caller can tell a name clash (EEXIST) from other failures.
        ec = exclusive ? errno_code()
                       : boost::system::error_code(1, boost::system::system_category());
    } else {
        path_ = path;
    }
    service_.owner().post([handler, ec] { handler(ec); });
}

// Mutex held. Moves the stream to the offset of a read or write, with its
// error state and errno cleared so that what follows reports only its own.
boost::system::error_code basic_posix_file::position_locked(char op, std::uint64_t offset,
                                                            std::size_t size) {
    if (!file_)
        return aborted();
    observe(op, path_, offset, size);
    ::clearerr(file_);
    errno = 0;
    if (::fseeko64(file_, static_cast<off64_t>(offset), SEEK_SET) != 0)
        return errno_code(EINVAL);
    return {};
}

void basic_posix_file::do_read(void* buffer, std::size_t size, std::uint64_t offset,
                               const io_handler& handler) {
    boost::mutex::scoped_lock lock(mutex_);
    std::size_t n = 0;
    boost::system::error_code ec = position_locked('r', offset, size);
    if (!ec) {
        n = size ? ::fread(buffer, 1, size, file_) : 0;
        if (n == 0)
            ec = ::ferror(file_) ? errno_code() : boost::asio::error::eof;
    }
    service_.owner().post([handler, ec, n] { handler(ec, n); });
}

void basic_posix_file::do_write(const void* data, std::size_t size, std::uint64_t offset,
                                const io_handler& handler) {
    boost::mutex::scoped_lock lock(mutex_);
    std::size_t n = 0;
    boost::system::error_code ec = position_locked('w', offset, size);
    if (!ec) {
        n = size ? ::fwrite(data, 1, size, file_) : 0;
        // A write the stream refused (no space, file size limit, a
        // read-only stream) carries its errno; the count still tells how
        // much was taken.
        if (n < size && ::ferror(file_))
            ec = errno_code();
    }
    service_.owner().post([handler, ec, n] { handler(ec, n); });
}

void basic_posix_file::do_truncate(std::uint64_t length, const open_handler& handler) {
    boost::mutex::scoped_lock lock(mutex_);
    boost::system::error_code ec;
    if (!file_) {
        ec = aborted();
    } else {
        // Buffered output written after the new end would otherwise grow the
        // file again when it is flushed later.
        errno = 0;
        if (::fflush(file_) != 0)
            ec = errno_code();
        else if (::ftruncate64(::fileno(file_), static_cast<off64_t>(length)) != 0)
            ec = errno_code();
    }
    service_.owner().post([handler, ec] { handler(ec); });
}

boost::system::error_code basic_posix_file::flush_locked() {
    boost::system::error_code ec;
    if (!file_)
        return ec;
    errno = 0;
    if (::fflush(file_) != 0)
        ec = errno_code();
    ::fseeko64(file_, 0, SEEK_END);
    return ec;
}

boost::system::error_code basic_posix_file::close_locked() {
    if (!file_)
        return {};
    boost::system::error_code ec = flush_locked();
    errno = 0;
    if (::fclose(file_) != 0 && !ec)
        ec = errno_code();
    file_ = nullptr;
    return ec;
}

boost::system::error_code basic_posix_file::flush() {
    boost::mutex::scoped_lock lock(mutex_);
    return flush_locked();
}

boost::system::error_code basic_posix_file::sync() {
    boost::mutex::scoped_lock lock(mutex_);
    if (!file_)
        return boost::asio::error::operation_aborted;
    boost::system::error_code ec = flush_locked();
    if (ec)
        return ec;
    errno = 0;
    if (::fsync(::fileno(file_)) != 0)
        ec = errno_code();
    return ec;
}

boost::system::error_code basic_posix_file::close() {
    boost::mutex::scoped_lock lock(mutex_);
    return close_locked();
}

boost::system::error_code basic_posix_file::set_permissions(unsigned mode) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!file_)
        return boost::asio::error::operation_aborted;
    errno = 0;
    if (::fchmod(::fileno(file_), static_cast<mode_t>(mode)) != 0)
        return errno_code();
    return {};
}

boost::system::error_code basic_posix_file::size(std::uint64_t& bytes) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!file_)
        return boost::asio::error::operation_aborted;
    struct stat64 st {};
    errno = 0;
    if (::fstat64(::fileno(file_), &st) != 0)
        return errno_code();
    bytes = static_cast<std::uint64_t>(st.st_size);
    return {};
}

bool basic_posix_file::is_open() {
    boost::mutex::scoped_lock lock(mutex_);
    return file_ != nullptr;
}

// posix_file

posix_file::posix_file(boost::asio::io_service& owner)
    : impl_(std::make_shared<basic_posix_file>(
          boost::asio::use_service<basic_posix_file_service>(owner))) {}

posix_file::~posix_file() = default;

void posix_file::async_open(const std::string& path, bool read_only, open_handler handler) {
    impl_->post_open(path, read_only, std::move(handler));
}

void posix_file::async_create(const std::string& path, open_handler handler) {
    impl_->post_create(path, false, std::move(handler));
}

void posix_file::async_create_exclusive(const std::string& path, open_handler handler) {
    impl_->post_create(path, true, std::move(handler));
}

void posix_file::async_read(void* buffer, std::size_t size, std::uint64_t offset,
                            io_handler handler) {
    impl_->post_read(buffer, size, offset, std::move(handler));
}

void posix_file::async_write(const void* data, std::size_t size, std::uint64_t offset,
                             io_handler handler) {
    impl_->post_write(data, size, offset, std::move(handler));
}

void posix_file::async_truncate(std::uint64_t length, open_handler handler) {
    impl_->post_truncate(length, std::move(handler));
}

boost::system::error_code posix_file::flush() {
    return impl_->flush();
}
boost::system::error_code posix_file::sync() {
    return impl_->sync();
}
boost::system::error_code posix_file::close() {
    return impl_->close();
}
boost::system::error_code posix_file::set_permissions(unsigned mode) {
    return impl_->set_permissions(mode);
}
boost::system::error_code posix_file::size(std::uint64_t& bytes) {
    return impl_->size(bytes);
}
bool posix_file::is_open() {
    return impl_->is_open();
}

} // namespace velbox::core::pos
