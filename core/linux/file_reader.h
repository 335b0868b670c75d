// Reads one local file asynchronously, stretch by stretch, into a sink.
//
// Opening and reading run on the file-service thread; the reader's own steps,
// which feed the sink, and the caller's handler run on the reader's I/O
// service. A guarded reader checks every block it reads against the file's
// block digest and fails with EILSEQ as soon as one differs.
#pragma once

#include "core/linux/block_guard.h"
#include "core/linux/posix_file.h"
#include "core/linux/spare_buffer.h"
#include "core/linux/stream_buffer.h"

#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velbox::core {

class file_reader {
public:
    static constexpr std::uint64_t everything = ~std::uint64_t(0);

    using read_handler = std::function<void(const boost::system::error_code&, std::uint64_t)>;
    // Runs a job on the file-service thread.
    using side_post = std::function<void(std::function<void()>)>;

    struct buffer_type {
        explicit buffer_type(std::size_t size) : data(size) {}
        std::vector<char> data;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };

    // The receiver of one read.
    class sink_type {
    public:
        sink_type(std::uint64_t wanted, std::uint64_t position)
            : wanted(wanted), position(position) {}
        virtual ~sink_type() = default;
        // The file ended before `wanted` reached 0.
        virtual void flush() = 0;
        // Offers n bytes; returns how many were accepted (0 or less fails the
        // read). May throw a boost::system::system_error, whose code fails it.
        virtual std::int64_t write(const char* data, std::size_t n) = 0;

        std::uint64_t wanted;
        std::uint64_t position;
        std::uint64_t delivered = 0;
    };

    // Adapter over the caller's target, which must outlive the read:
    // a ring buffer (stream_buffer, or a type that has one as `ring`), an
    // output stream (through its stream buffer), or any type with its own
    // write(const char*, size_t).
    template <typename T>
    class basic_sink : public sink_type {
    public:
        basic_sink(T& target, std::uint64_t wanted, std::uint64_t position)
            : sink_type(wanted, position), target_(&target) {}

        void flush() override {
            if constexpr (std::derived_from<T, stream_buffer>) {
            } else if constexpr (requires(T & t) { t.rdbuf()->pubsync(); }) {
                target_->rdbuf()->pubsync();
            } else if constexpr (requires(T & t) { t.flush(); }) {
                target_->flush();
            }
        }
        std::int64_t write(const char* data, std::size_t n) override {
            if constexpr (std::derived_from<T, stream_buffer>) {
                return target_->store(data, n);
            } else if constexpr (requires(T & t) { t.rdbuf()->sputn(data, 1); }) {
                return target_->rdbuf()->sputn(data, static_cast<std::streamsize>(n));
            } else {
                return static_cast<std::int64_t>(target_->write(data, n));
            }
        }

    private:
        T* target_;
    };

    class implementation_base : public std::enable_shared_from_this<implementation_base> {
    public:
        implementation_base(boost::asio::io_service& io, std::string path,
                            std::uint64_t buffer_size);
        virtual ~implementation_base();

        void async_read(std::shared_ptr<sink_type> sink, read_handler handler);
        // Closes the stream at once (written data is flushed); operations still
        // pending complete with operation aborted.
        boost::system::error_code close();
        // Before the first read: see file_reader::set_continuation_reads.
        void set_continuation_reads();
        // Posts jobs onto the file-service thread of the reader's service.
        side_post file_service_post();

    protected:
        using file_ptr = std::shared_ptr<detail::file_type>;

        virtual void async_open(detail::file_type& file, const std::string& path,
                                pos::open_handler handler);
        virtual void async_read_some(const file_ptr& file, std::shared_ptr<buffer_type> buffer,
                                     std::shared_ptr<sink_type> sink, read_handler handler) = 0;

        void on_open(const boost::system::error_code& ec, const file_ptr& file,
                     std::shared_ptr<sink_type> sink, read_handler handler);
        // Hands the buffered bytes to the sink; the mutex is held.
        void deliver(const file_ptr& file, std::shared_ptr<buffer_type> buffer,
                     std::shared_ptr<sink_type> sink, read_handler handler);
        void post(const read_handler& handler, const boost::system::error_code& ec,
                  std::uint64_t n);
        // The same from the end of a completion on a thread of the service,
        // which returns right after: the handler runs next on that thread
        // instead of waking another one. Never from a step that may then
        // wait for the handler.
        void post_continuation(const read_handler& handler, const boost::system::error_code& ec,
                               std::uint64_t n);
        // A pass that came back on a file closed since, or with an error other
        // than the end of the file, ends the read: true once it is reported.
        // The mutex is held.
        bool read_failed(const boost::system::error_code& ec, const file_ptr& file,
                         const sink_type& sink, const read_handler& handler);
        // The file ended before the sink had all it wanted: flushes it and
        // reports what it was given. The mutex is held.
        void end_of_file(sink_type& sink, const read_handler& handler);
        // Whether a completion that was started on `file` finds it still in place.
        bool current(const file_ptr& file) const { return file_ && file_ == file; }
        // An empty buffer of buffer_size_ bytes, the last one let go when there is one.
        std::shared_ptr<buffer_type> new_buffer();

        boost::mutex mutex_;
        boost::asio::io_service& io_service_;
        std::string path_;
        std::uint64_t buffer_size_;
        file_ptr file_;
        detail::spare_buffer<buffer_type> buffers_;
        bool continuation_reads_ = false;
    };

    class implementation : public implementation_base {
    public:
        using implementation_base::implementation_base;

    protected:
        void async_read_some(const file_ptr& file, std::shared_ptr<buffer_type> buffer,
                             std::shared_ptr<sink_type> sink, read_handler handler) override;
        void on_read(const boost::system::error_code& ec, std::size_t bytes, const file_ptr& file,
                     std::shared_ptr<buffer_type> buffer, std::shared_ptr<sink_type> sink,
                     read_handler handler);
    };

    class safe_implementation : public implementation_base {
    public:
        safe_implementation(boost::asio::io_service& io, std::string path,
                            std::shared_ptr<const block_guard> d, std::uint64_t buffer_size);

    protected:
        void async_read_some(const file_ptr& file, std::shared_ptr<buffer_type> buffer,
                             std::shared_ptr<sink_type> sink, read_handler handler) override;
        // The stretches last read and checked. A source that asks for less
        // than a block reads the same stretch several times in a row: those
        // reads take it from here instead of reading and hashing it again,
        // and those started while it is still on its way wait for it.
        struct checked_stretch {
            struct waiter {
                std::shared_ptr<buffer_type> buffer;
                std::shared_ptr<sink_type> sink;
                read_handler handler;
            };
            std::uint64_t start = 0, end = 0;
            file_ptr file;
            bool ready = false;
            std::vector<char> data; // the bytes read, once ready
            std::vector<waiter> waiters;
        };
        using stretch_ptr = std::shared_ptr<checked_stretch>;

        void on_read(const boost::system::error_code& ec, std::size_t bytes, bool matches,
                     const stretch_ptr& stretch, const file_ptr& file,
                     std::shared_ptr<buffer_type> buffer, std::shared_ptr<sink_type> sink,
                     read_handler handler);
        // Hands a read the checked stretch's bytes. The mutex is held.
        void serve(const checked_stretch& stretch, const file_ptr& file,
                   std::shared_ptr<buffer_type> buffer, std::shared_ptr<sink_type> sink,
                   read_handler handler);

    private:
        // A source's reads in flight span many stretches: the file source
        // keeps a mebibyte on its way, up to sixteen reads, each of which
        // may share a stretch with the next. Fewer kept would read and hash
        // the shared blocks twice.
        static constexpr std::size_t kept_stretches = 64;

        std::shared_ptr<const block_guard> digest_;
        std::vector<stretch_ptr> stretches_; // oldest first
    };

    file_reader(boost::asio::io_service& io, const std::string& path, std::uint64_t buffer_size);
    // A guarded reader; the buffer size is rounded up to whole blocks.
    file_reader(boost::asio::io_service& io, const std::string& path,
                std::shared_ptr<const block_guard> d, std::uint64_t buffer_size);
    file_reader(const file_reader&) = delete;
    file_reader& operator=(const file_reader&) = delete;
    virtual ~file_reader();

    // Reads up to `wanted` bytes (everything: to the end of the file) from
    // `position` into target. Handler: void(error_code, uint64 delivered),
    // called once, posted to the reader's I/O service.
    // A target with use_side_thread(side_post) is given the file-service
    // thread for work of its own beside what it does with the bytes (a
    // check sum that would otherwise hold up its parse).
    template <typename T, typename Handler>
    void async_read(T& target, std::uint64_t wanted, std::uint64_t position, Handler handler) {
        if constexpr (requires(T & t, side_post p) { t.use_side_thread(std::move(p)); })
            target.use_side_thread(impl_->file_service_post());
        impl_->async_read(std::make_shared<basic_sink<T>>(target, wanted, position),
                          read_handler(std::move(handler)));
    }

    // Returns the error of flushing and closing the stream, if any.
    boost::system::error_code close();

    // Before the first read, for a reader whose sink never waits and whose
    // caller never blocks its thread for the result: the reader's passes
    // served from the file's read-ahead go on on the same thread
    // (posix_file::set_continuation_reads).
    void set_continuation_reads();

protected:
    explicit file_reader(std::shared_ptr<implementation_base> impl) : impl_(std::move(impl)) {}

    std::shared_ptr<implementation_base> impl_;
};

} // namespace velbox::core
