#include "core/linux/posix_file.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/thread/condition_variable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace velbox::core::pos {

namespace {

boost::mutex observer_mutex;
boost::condition_variable observer_returned;
std::shared_ptr<const io_observer> observer;
std::atomic<bool> observer_set{false};

// 0: each stream keeps the stdio default (the file system's block size).
std::atomic<std::size_t> stream_buffer_size{0};

// The observer runs outside the lock, so that one that holds an operation
// back (a test keeping a read waiting) holds back no other file-service
// thread.
void observe(char op, const std::string& path, std::uint64_t offset, std::size_t size) {
    if (!observer_set.load(std::memory_order_acquire))
        return;
    std::shared_ptr<const io_observer> current;
    {
        boost::mutex::scoped_lock lock(observer_mutex);
        current = observer;
    }
    if (!current)
        return;
    (*current)(op, path, offset, size);
    {
        boost::mutex::scoped_lock lock(observer_mutex);
        current.reset();
    }
    observer_returned.notify_all();
}

boost::system::error_code errno_code(int fallback = EIO) {
    int e = errno;
    return boost::system::error_code(e != 0 ? e : fallback, boost::system::generic_category());
}

boost::system::error_code aborted() {
    return boost::asio::error::operation_aborted;
}

// Read-ahead starts small, so that short files cost little, and grows while
// a file keeps being read front to back. A reader that catches up with it
// waits for the file-service thread, which on a loaded machine may first
// wait for a CPU: the larger the chunk, the rarer those waits.
constexpr std::size_t first_chunk = 64 * 1024;
constexpr std::size_t largest_chunk = 1024 * 1024;

// One write counter per path, shared by every file object open on it.
struct path_registry {
    boost::mutex mutex;
    std::map<std::string, std::weak_ptr<std::atomic<std::uint64_t>>> writes;
    unsigned lookups = 0;
};

// Never destroyed: a file-service thread that its owner had to detach (its
// last reference went on that thread) can still open a file while the
// program's statics are torn down at exit.
path_registry& paths() {
    static path_registry* const registry = new path_registry;
    return *registry;
}

std::shared_ptr<std::atomic<std::uint64_t>> writes_of(const std::string& path) {
    path_registry& r = paths();
    boost::mutex::scoped_lock lock(r.mutex);
    if (++r.lookups % 256 == 0) {
        for (auto it = r.writes.begin(); it != r.writes.end();)
            it = it->second.expired() ? r.writes.erase(it) : std::next(it);
    }
    auto& slot = r.writes[path];
    auto counter = slot.lock();
    if (!counter) {
        counter = std::make_shared<std::atomic<std::uint64_t>>(0);
        slot = counter;
    }
    return counter;
}

// The file-service thread's run loop. A caller that reads or writes a file
// block by block posts its next block a few microseconds after the last one
// completed; looking for it a little while before going to sleep spares both
// sides a wake-up per block. The linger watches the post counter rather than
// polling the service, whose lock the poster would then have to fight for,
// and reads the clock only every few turns. It is only worth its CPU while
// the next post does come that soon: on a loaded machine the caller's thread
// may wait for a CPU meanwhile, perhaps for this one, and the linger would
// only delay it. So once a sleep shows that the next post came later, the
// thread goes to sleep at once until a sleep shows a short gap again.
// Returns, like run(), once nothing is queued and no work is left.
void run_file_service(boost::asio::io_service& io, const std::atomic<std::uint64_t>& posts) {
    constexpr auto linger = std::chrono::microseconds(50);
    constexpr unsigned turns_per_clock_read = 16;
    bool lingering = true;
    for (;;) {
        const std::uint64_t seen = posts.load(std::memory_order_acquire);
        if (io.poll_one() > 0)
            continue;
        if (io.stopped())
            return;
        bool posted = false;
        if (lingering) {
            const auto until = std::chrono::steady_clock::now() + linger;
            for (unsigned turn = 1;; ++turn) {
                if (posts.load(std::memory_order_acquire) != seen) {
                    posted = true;
                    break;
                }
                if (turn % turns_per_clock_read == 0 &&
                    (std::chrono::steady_clock::now() >= until || io.stopped()))
                    break;
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
        }
        if (posted)
            continue;
        const auto asleep = std::chrono::steady_clock::now();
        if (io.run_one() == 0)
            return;
        lingering = std::chrono::steady_clock::now() - asleep < linger;
    }
}

} // namespace

void set_io_observer(io_observer o) {
    auto next = o ? std::make_shared<const io_observer>(std::move(o)) : nullptr;
    std::shared_ptr<const io_observer> old;
    boost::mutex::scoped_lock lock(observer_mutex);
    old = std::exchange(observer, std::move(next));
    observer_set.store(static_cast<bool>(observer), std::memory_order_release);
    // The owner may free what the old observer uses once this returns: wait
    // for the calls still inside it.
    while (old && old.use_count() > 1)
        observer_returned.wait(lock);
}

void set_stream_buffer_size(std::size_t bytes) {
    stream_buffer_size.store(bytes, std::memory_order_relaxed);
}

boost::asio::io_service::id basic_posix_file_service::id;

basic_posix_file_service::basic_posix_file_service(boost::asio::io_service& owner)
    : boost::asio::io_service::service(owner), owner_(owner),
      io_service_(std::make_shared<boost::asio::io_service>()),
      posts_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      work_(std::make_shared<boost::asio::io_service::work>(*io_service_)) {
    auto io = io_service_;
    auto posts = posts_;
    thread_ = std::make_shared<boost::thread>([io, posts] { run_file_service(*io, *posts); });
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
      strand_(std::make_shared<boost::asio::io_service::strand>(service.private_service())),
      posts_(service.posts()) {}

basic_posix_file::~basic_posix_file() {
    boost::mutex::scoped_lock lock(mutex_);
    close_locked();
}

void basic_posix_file::counted_post(std::function<void()> body) {
    {
        boost::mutex::scoped_lock lock(ahead_mutex_);
        ++queued_;
    }
    // Posted once the lock is released: the post may wake the file-service
    // thread, which takes the lock as soon as it has run the operation.
    post_to_strand(std::move(body));
}

// On the file-service thread, once the operation's handler is posted.
void basic_posix_file::finish_op() {
    boost::mutex::scoped_lock lock(ahead_mutex_);
    --queued_;
}

void basic_posix_file::post_open(const std::string& path, bool read_only, open_handler handler) {
    auto self = shared_from_this();
    counted_post([self, path, read_only, handler = std::move(handler)] {
        self->do_open(path, read_only, handler);
    });
}

void basic_posix_file::post_create(const std::string& path, bool exclusive, open_handler handler) {
    auto self = shared_from_this();
    counted_post([self, path, exclusive, handler = std::move(handler)] {
        self->do_create(path, exclusive, handler);
    });
}

void basic_posix_file::post_read(void* buffer, std::size_t size, std::uint64_t offset,
                                 io_handler handler) {
    auto self = shared_from_this();
    {
        boost::mutex::scoped_lock lock(ahead_mutex_);
        // Only with nothing of this file queued, so that operations still run
        // and complete in the order they were posted.
        if (queued_ == 0) {
            std::size_t n = 0;
            if (serve_locked(buffer, size, offset, n)) {
                observe('r', path_, offset, size);
                after_read_locked(offset, size, n);
                boost::system::error_code ec;
                if (n == 0)
                    ec = boost::asio::error::eof;
                auto done = [handler = std::move(handler), ec, n] { handler(ec, n); };
                if (continuation_reads_)
                    boost::asio::defer(service_.owner(), std::move(done));
                else
                    service_.owner().post(std::move(done));
                return;
            }
        }
        ++queued_;
    }
    post_to_strand([self, buffer, size, offset, handler = std::move(handler)] {
        self->do_read(buffer, size, offset, handler);
    });
}

void basic_posix_file::post_write(const void* data, std::size_t size, std::uint64_t offset,
                                  io_handler handler) {
    auto self = shared_from_this();
    counted_post([self, data, size, offset, handler = std::move(handler)] {
        self->do_write(data, size, offset, handler);
    });
}

void basic_posix_file::post_truncate(std::uint64_t length, open_handler handler) {
    auto self = shared_from_this();
    counted_post(
        [self, length, handler = std::move(handler)] { self->do_truncate(length, handler); });
}

// Read-ahead state: every function below runs with ahead_mutex_ held.

// Copies the read of size bytes at offset out of the chunks when they hold all
// of it, or all of the file from offset on; n is what fread would have given.
bool basic_posix_file::serve_locked(void* buffer, std::size_t size, std::uint64_t offset,
                                    std::size_t& n) {
    if (!read_ahead_ || chunks_.empty())
        return false;
    if (writes_ && writes_->load(std::memory_order_acquire) != writes_seen_) {
        forget_locked();
        return false;
    }
    const chunk& last = *chunks_.back();
    const std::uint64_t first = chunks_.front()->offset;
    const std::uint64_t end = last.offset + last.length;
    if (offset < first || offset > end || (end - offset < size && !last.end))
        return false;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(size, end - offset));
    char* out = static_cast<char*>(buffer);
    std::uint64_t at = offset;
    for (const auto& c : chunks_) {
        const std::uint64_t c_end = c->offset + c->length;
        if (at >= c_end || at >= offset + n)
            continue;
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(c_end, offset + n) - at);
        std::memcpy(out, c->data.data() + (at - c->offset), take);
        out += take;
        at += take;
    }
    return true;
}

// Follows what was just read (n of size bytes at offset): drops what lies
// behind and, for a file read front to back, has the next chunk read.
void basic_posix_file::after_read_locked(std::uint64_t offset, std::size_t size, std::size_t n) {
    if (!read_ahead_)
        return;
    const bool in_order = offset == next_;
    streak_ = in_order ? streak_ + 1 : 1;
    next_ = offset + n;
    if (!chunks_.empty() && (offset < chunks_.front()->offset ||
                             next_ > chunks_.back()->offset + chunks_.back()->length))
        forget_locked();
    while (!chunks_.empty() && chunks_.front()->offset + chunks_.front()->length <= next_) {
        if (chunks_.size() == 1 && chunks_.front()->end) {
            // Keep only where the file ends, for the read that finds the end.
            chunk& c = *chunks_.front();
            c.offset += c.length;
            c.length = 0;
            break;
        }
        if (!spare_)
            spare_ = std::move(chunks_.front());
        chunks_.pop_front();
    }
    if (n < size || streak_ < 2 || filling_)
        return;
    std::uint64_t from = next_;
    if (!chunks_.empty()) {
        if (chunks_.back()->end)
            return;
        from = chunks_.back()->offset + chunks_.back()->length;
    }
    if (chunk_size_ == 0)
        chunk_size_ = first_chunk;
    if (from - next_ >= chunk_size_)
        return;
    const std::size_t size_now = chunk_size_;
    chunk_size_ = std::min(chunk_size_ * 2, largest_chunk);
    filling_ = true;
    auto self = shared_from_this();
    post_to_strand([self, from, size_now, g = generation_] { self->do_fill(from, size_now, g); });
}

void basic_posix_file::forget_locked() {
    if (!spare_ && !chunks_.empty())
        spare_ = std::move(chunks_.front());
    chunks_.clear();
    ++generation_;
    filling_ = false;
    chunk_size_ = 0;
}

// On the file-service thread: reads one chunk ahead, unless the chunks were
// dropped since it was asked for.
void basic_posix_file::do_fill(std::uint64_t offset, std::size_t size, std::uint64_t generation) {
    boost::mutex::scoped_lock lock(mutex_);
    std::unique_ptr<chunk> c;
    std::uint64_t seen = 0;
    {
        boost::mutex::scoped_lock ahead(ahead_mutex_);
        if (generation != generation_)
            return;
        if (!file_ || !read_ahead_) {
            filling_ = false;
            return;
        }
        c = spare_ ? std::move(spare_) : std::make_unique<chunk>();
        seen = writes_ ? writes_->load(std::memory_order_acquire) : 0;
    }
    c->data.resize(size);
    ::clearerr(file_);
    std::size_t n = 0;
    bool failed = ::fseeko64(file_, static_cast<off64_t>(offset), SEEK_SET) != 0;
    if (!failed) {
        n = ::fread(c->data.data(), 1, size, file_);
        failed = ::ferror(file_) != 0;
    }
    boost::mutex::scoped_lock ahead(ahead_mutex_);
    if (generation != generation_)
        return;
    filling_ = false;
    // A failing read is left to the read asked for, which meets it itself.
    if (failed || (writes_ && writes_->load(std::memory_order_acquire) != seen)) {
        if (!spare_)
            spare_ = std::move(c);
        return;
    }
    if (!chunks_.empty() && writes_seen_ != seen)
        chunks_.clear();
    writes_seen_ = seen;
    c->offset = offset;
    c->length = n;
    c->end = n < size;
    chunks_.push_back(std::move(c));
}

// Both mutexes' holder: a file was opened or created on this object.
void basic_posix_file::opened_locked(const std::string& path, bool read_only) {
    if (const std::size_t size = stream_buffer_size.load(std::memory_order_relaxed)) {
        // glibc ignores the size unless it is given the buffer too.
        stream_buffer_.reset(new char[size]);
        ::setvbuf(file_, stream_buffer_.get(), _IOFBF, size);
    }
    auto writes = writes_of(path);
    boost::mutex::scoped_lock ahead(ahead_mutex_);
    path_ = path;
    writes_ = std::move(writes);
    forget_locked();
    read_ahead_ = read_only;
    streak_ = 0;
    next_ = 0;
}

// mutex_ held: the file's content may have changed through this object.
void basic_posix_file::changed() {
    if (writes_)
        writes_->fetch_add(1, std::memory_order_acq_rel);
    boost::mutex::scoped_lock ahead(ahead_mutex_);
    forget_locked();
    streak_ = 0;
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
        opened_locked(path, read_only);
    service_.owner().post([handler, ec] { handler(ec); });
    finish_op();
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
        opened_locked(path, false);
        changed(); // emptied: what other file objects read ahead of it is gone
    }
    service_.owner().post([handler, ec] { handler(ec); });
    finish_op();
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
    boost::system::error_code ec;
    bool served = false;
    if (file_) {
        boost::mutex::scoped_lock ahead(ahead_mutex_);
        served = serve_locked(buffer, size, offset, n);
    }
    if (served) {
        observe('r', path_, offset, size);
        if (n == 0)
            ec = boost::asio::error::eof;
    } else {
        ec = position_locked('r', offset, size);
        if (!ec) {
            n = size ? ::fread(buffer, 1, size, file_) : 0;
            if (n == 0)
                ec = ::ferror(file_) ? errno_code() : boost::asio::error::eof;
        }
    }
    if (file_ && (!ec || ec == boost::asio::error::eof)) {
        boost::mutex::scoped_lock ahead(ahead_mutex_);
        after_read_locked(offset, size, n);
    }
    service_.owner().post([handler, ec, n] { handler(ec, n); });
    finish_op();
}

void basic_posix_file::do_write(const void* data, std::size_t size, std::uint64_t offset,
                                const io_handler& handler) {
    boost::mutex::scoped_lock lock(mutex_);
    std::size_t n = 0;
    boost::system::error_code ec = position_locked('w', offset, size);
    if (!ec) {
        changed();
        n = size ? ::fwrite(data, 1, size, file_) : 0;
        // A write the stream refused (no space, file size limit, a
        // read-only stream) carries its errno; the count still tells how
        // much was taken.
        if (n < size && ::ferror(file_)) {
            ec = errno_code();
        } else if (const std::size_t held = write_through_ ? ::__fpending(file_) : 0; held > 0) {
            // The stream passes on only whole multiples of its buffer (the
            // file system's block size, up to 1 MiB on NFS or ZFS) and keeps
            // the rest; the next operation's seek would flush it, so passing
            // it on now costs no extra call.
            errno = 0;
            if (::fflush(file_) != 0) {
                ec = errno_code();
                n -= std::min(n, held); // the stream drops what it could not pass on
            }
        }
        if (!ec && write_behind_)
            start_write_back_locked(offset, n);
    }
    service_.owner().post([handler, ec, n] { handler(ec, n); });
    finish_op();
}

void basic_posix_file::do_truncate(std::uint64_t length, const open_handler& handler) {
    boost::mutex::scoped_lock lock(mutex_);
    boost::system::error_code ec;
    if (!file_) {
        ec = aborted();
    } else {
        // Buffered output written after the new end would otherwise grow the
        // file again when it is flushed later.
        changed();
        errno = 0;
        if (::fflush(file_) != 0)
            ec = errno_code();
        else if (::ftruncate64(::fileno(file_), static_cast<off64_t>(length)) != 0)
            ec = errno_code();
    }
    service_.owner().post([handler, ec] { handler(ec); });
    finish_op();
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
    stream_buffer_.reset();
    boost::mutex::scoped_lock ahead(ahead_mutex_);
    read_ahead_ = false;
    forget_locked();
    return ec;
}

boost::system::error_code basic_posix_file::flush() {
    boost::mutex::scoped_lock lock(mutex_);
    return flush_locked();
}

void basic_posix_file::set_write_behind() {
    boost::mutex::scoped_lock lock(mutex_);
    write_behind_ = true;
}

void basic_posix_file::set_write_through() {
    boost::mutex::scoped_lock lock(mutex_);
    write_through_ = true;
}

void basic_posix_file::set_continuation_reads() {
    boost::mutex::scoped_lock lock(ahead_mutex_);
    continuation_reads_ = true;
}

// mutex_ held, after a write of n bytes at offset.
void basic_posix_file::start_write_back_locked(std::uint64_t offset, std::size_t n) {
    constexpr std::uint64_t stretch = 8u << 20;
    if (offset != unstarted_to_) // not front to back: start over from here
        unstarted_from_ = offset;
    unstarted_to_ = offset + n;
    if (unstarted_to_ - unstarted_from_ < stretch)
        return;
    // Only a hint: it starts the write-out of the pages the kernel already
    // holds and waits for none of it (bytes still in the stream's buffer go
    // with the next stretch or the sync). A failure here would show again at
    // the sync, which reports it.
    (void)::sync_file_range(::fileno(file_), static_cast<off64_t>(unstarted_from_),
                            static_cast<off64_t>(unstarted_to_ - unstarted_from_),
                            SYNC_FILE_RANGE_WRITE);
    unstarted_from_ = unstarted_to_;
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
void posix_file::set_write_behind() {
    impl_->set_write_behind();
}
void posix_file::set_write_through() {
    impl_->set_write_through();
}
void posix_file::set_continuation_reads() {
    impl_->set_continuation_reads();
}

} // namespace velbox::core::pos
