// Asynchronous file operations on a dedicated file-service thread.
//
// Every operation of a posix_file runs on one private thread per owner I/O
// service (so blocking disk I/O never occupies the owner's threads); its result
// is posted back to the owner's I/O service, never delivered inline.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velbox::core::pos {

class basic_posix_file;

// Owns the private I/O service and the file-service thread of one owner I/O service.
class basic_posix_file_service : public boost::asio::io_service::service {
public:
    static boost::asio::io_service::id id;

    explicit basic_posix_file_service(boost::asio::io_service& owner);
    ~basic_posix_file_service() override;

    boost::asio::io_service& owner() { return owner_; }
    boost::asio::io_service& private_service() { return *io_service_; }
    const std::shared_ptr<boost::asio::io_service>& private_service_ptr() { return io_service_; }
    const std::shared_ptr<std::atomic<std::uint64_t>>& posts() { return posts_; }

private:
    void shutdown_service() override;

    boost::asio::io_service& owner_;
    std::shared_ptr<boost::asio::io_service> io_service_;
    // Bumped after every post to the private service, so that the run loop
    // can watch for new work without taking the service's lock.
    std::shared_ptr<std::atomic<std::uint64_t>> posts_;
    std::shared_ptr<boost::asio::io_service::work> work_;
    std::shared_ptr<boost::thread> thread_;
};

using open_handler = std::function<void(const boost::system::error_code&)>;
using io_handler = std::function<void(const boost::system::error_code&, std::size_t)>;

// Observer of the positioned reads and writes, for diagnostics and tests:
// called with 'r' or 'w', the file's path, the offset and the size asked for,
// before the operation runs, on the file-service thread (a read served from
// the read-ahead, on the reader's thread); it may hold the operation back.
// Setting another observer returns once every call of the old one has.
using io_observer =
    std::function<void(char op, const std::string& path, std::uint64_t offset, std::size_t size)>;
void set_io_observer(io_observer observer);

// The stdio buffer size of the streams opened from now on; 0 (as at the
// start) keeps the stdio default, the file system's block size. Lets tests
// stand in for file systems whose blocks are large (NFS, ZFS).
void set_stream_buffer_size(std::size_t bytes);

// The state of one open file and the operation bodies that run on the
// file-service thread.
class basic_posix_file : public std::enable_shared_from_this<basic_posix_file> {
public:
    explicit basic_posix_file(basic_posix_file_service& service);
    ~basic_posix_file();
    basic_posix_file(const basic_posix_file&) = delete;
    basic_posix_file& operator=(const basic_posix_file&) = delete;

    void post_open(const std::string& path, bool read_only, open_handler handler);
    void post_create(const std::string& path, bool exclusive, open_handler handler);
    void post_read(void* buffer, std::size_t size, std::uint64_t offset, io_handler handler);
    void post_write(const void* data, std::size_t size, std::uint64_t offset, io_handler handler);
    void post_truncate(std::uint64_t length, open_handler handler);

    boost::system::error_code flush();
    boost::system::error_code sync();
    boost::system::error_code close();
    boost::system::error_code set_permissions(unsigned mode);
    boost::system::error_code size(std::uint64_t& bytes);
    bool is_open();
    void set_write_behind();
    void set_write_through();
    void set_continuation_reads();

private:
    void do_open(const std::string& path, bool read_only, const open_handler& handler);
    void do_create(const std::string& path, bool exclusive, const open_handler& handler);
    void do_read(void* buffer, std::size_t size, std::uint64_t offset, const io_handler& handler);
    void do_write(const void* data, std::size_t size, std::uint64_t offset,
                  const io_handler& handler);
    void do_truncate(std::uint64_t length, const open_handler& handler);
    boost::system::error_code close_locked();
    boost::system::error_code flush_locked();
    boost::system::error_code position_locked(char op, std::uint64_t offset, std::size_t size);

    // Read-ahead of a read-only file read front to back: the file-service
    // thread reads the stretch after the last read in chunks, and a read that
    // the chunks cover completes from them, without a round trip through that
    // thread when nothing else of the file is queued. Everything a caller sees
    // stays as if each read had run on its own.
    struct chunk {
        std::vector<char> data;
        std::uint64_t offset = 0;
        std::size_t length = 0;
        bool end = false; // the file ended inside this chunk
    };
    void counted_post(std::function<void()> body);
    template <typename F>
    void post_to_strand(F&& body) {
        strand_->post(std::forward<F>(body));
        posts_->fetch_add(1, std::memory_order_release);
    }
    void finish_op();
    bool serve_locked(void* buffer, std::size_t size, std::uint64_t offset, std::size_t& n);
    void after_read_locked(std::uint64_t offset, std::size_t size, std::size_t n);
    void forget_locked();
    void do_fill(std::uint64_t offset, std::size_t size, std::uint64_t generation);
    void opened_locked(const std::string& path, bool read_only);
    void changed();

    basic_posix_file_service& service_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> stream_buffer_; // when not the stream's own
    std::string path_;
    // Kept so that the strand never outlives the I/O service it belongs to.
    std::shared_ptr<boost::asio::io_service> private_;
    std::shared_ptr<boost::asio::io_service::strand> strand_;
    std::shared_ptr<std::atomic<std::uint64_t>> posts_;
    boost::mutex mutex_;

    // Guards the read-ahead state; taken after mutex_, never before it.
    boost::mutex ahead_mutex_;
    bool read_ahead_ = false;                   // open read-only: reads may be served from chunks
    bool continuation_reads_ = false;           // see posix_file::set_continuation_reads
    unsigned queued_ = 0;                       // operations posted whose handler is not posted yet
    std::deque<std::unique_ptr<chunk>> chunks_; // contiguous, oldest first
    std::unique_ptr<chunk> spare_;
    bool filling_ = false;
    std::uint64_t generation_ = 0; // moves on whenever the chunks are dropped
    std::uint64_t next_ = 0;       // where a front-to-back reader reads next
    unsigned streak_ = 0;          // reads in a row that started at next_
    std::size_t chunk_size_ = 0;
    // Counts the writes to this path through any file object of the process,
    // so that chunks read before such a write are not served after it.
    std::shared_ptr<std::atomic<std::uint64_t>> writes_;
    std::uint64_t writes_seen_ = 0;

    // Write-behind (under mutex_): the stretch written front to back whose
    // write-back has not been started yet.
    bool write_behind_ = false;
    // Write-through (under mutex_): see posix_file::set_write_through.
    bool write_through_ = false;
    std::uint64_t unstarted_from_ = 0;
    std::uint64_t unstarted_to_ = 0;
    void start_write_back_locked(std::uint64_t offset, std::size_t n);
};

// The file object the core holds. Not copyable; share it by shared pointer.
class posix_file {
public:
    explicit posix_file(boost::asio::io_service& owner);
    virtual ~posix_file();
    posix_file(const posix_file&) = delete;
    posix_file& operator=(const posix_file&) = delete;

    // Opens an existing file: "r" when read_only, else "r+" (no creation, no truncation).
    void async_open(const std::string& path, bool read_only, open_handler handler);
    // Opens with "w+": created when missing, truncated when present.
    void async_create(const std::string& path, open_handler handler);
    // Creates a new file that must not exist yet (O_EXCL), so that a planted
    // file or link is never written through. Failure carries errno (generic).
    void async_create_exclusive(const std::string& path, open_handler handler);
    void async_read(void* buffer, std::size_t size, std::uint64_t offset, io_handler handler);
    void async_write(const void* data, std::size_t size, std::uint64_t offset, io_handler handler);
    void async_truncate(std::uint64_t length, open_handler handler);

    // Synchronous; act at once between two queued operations.
    boost::system::error_code flush();
    // Flushes the stream and fsyncs the descriptor.
    boost::system::error_code sync();
    boost::system::error_code close();
    // Sets the permission bits of the open file (fchmod).
    boost::system::error_code set_permissions(unsigned mode);
    // The length of the open file as the system has it (fstat); bytes still
    // in the stream's buffer do not count.
    boost::system::error_code size(std::uint64_t& bytes);
    bool is_open();
    // For a file that will be synced: while it is written front to back, the
    // system is asked every few MiB to start writing out what it holds, so
    // that the sync at the end waits only for the tail instead of the whole
    // file. What the file holds and when the sync returns are unchanged.
    void set_write_behind();
    // A write completes once its bytes are in the file, none left in the
    // stream's buffer, so that whoever its completion tells can read them
    // back through a descriptor of their own. A failure to pass them on is
    // that write's error.
    void set_write_through();
    // For a caller that asks for every read from a handler of the owner's
    // service that returns right after, and never waits for a result: a read
    // served from what was read ahead completes as a continuation of the
    // asking handler, run next on the same thread, instead of waking another
    // thread of the owner for every block. A caller that blocks its thread
    // until the result is in (a stream device read by a pool thread) must
    // not ask for this: the result would wait behind the blocked handler.
    void set_continuation_reads();

private:
    std::shared_ptr<basic_posix_file> impl_;
};

} // namespace velbox::core::pos

namespace velbox::core::detail {

// Boost.Asio-style service through which readers and writers hold their files.
template <typename File>
class basic_file_service : public boost::asio::io_service::service {
public:
    static boost::asio::io_service::id id;
    using file_type = File;
    explicit basic_file_service(boost::asio::io_service& owner)
        : boost::asio::io_service::service(owner), owner_(owner) {}
    boost::asio::io_service& owner() { return owner_; }

private:
    void shutdown_service() override {}
    boost::asio::io_service& owner_;
};

template <typename File>
boost::asio::io_service::id basic_file_service<File>::id;

// I/O object over a file of the service; forwards every operation unchanged.
template <typename Service>
class basic_file {
public:
    using file_type = typename Service::file_type;

    explicit basic_file(boost::asio::io_service& io)
        : service_(boost::asio::use_service<Service>(io)),
          file_(std::make_shared<file_type>(service_.owner())) {}
    basic_file(const basic_file&) = delete;
    basic_file& operator=(const basic_file&) = delete;

    Service& service() { return service_; }
    const std::shared_ptr<file_type>& file() const { return file_; }

    template <typename H>
    void async_open(const std::string& path, bool read_only, H&& h) {
        file_->async_open(path, read_only, std::forward<H>(h));
    }
    template <typename H>
    void async_create(const std::string& path, H&& h) {
        file_->async_create(path, std::forward<H>(h));
    }
    template <typename H>
    void async_read(void* buffer, std::size_t size, std::uint64_t offset, H&& h) {
        file_->async_read(buffer, size, offset, std::forward<H>(h));
    }
    template <typename H>
    void async_write(const void* data, std::size_t size, std::uint64_t offset, H&& h) {
        file_->async_write(data, size, offset, std::forward<H>(h));
    }
    template <typename H>
    void async_truncate(std::uint64_t length, H&& h) {
        file_->async_truncate(length, std::forward<H>(h));
    }
    boost::system::error_code flush() { return file_->flush(); }
    boost::system::error_code close() { return file_->close(); }

private:
    Service& service_;
    std::shared_ptr<file_type> file_;
};

using posix_file_service = basic_file_service<pos::posix_file>;
using file_type = basic_file<posix_file_service>;

} // namespace velbox::core::detail
