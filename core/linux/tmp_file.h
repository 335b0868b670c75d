// Temporary files: data goes into a new file with a generated name, and only
// a commit replaces the target with it, by one rename. A failed or
// interrupted write never leaves the target half-written, and a writer
// dropped without a commit deletes its temporary file.
#pragma once

#include "core/linux/posix_file.h"
#include "core/linux/spare_buffer.h"
#include "core/linux/stream_buffer.h"

#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velbox::core {

class tmp_file {
public:
    using create_handler =
        std::function<void(const boost::system::error_code&, const std::string& path)>;
    using commit_handler = std::function<void(const boost::system::error_code&)>;

    struct task {
        boost::mutex mutex;
        std::shared_ptr<pos::posix_file> file;
        std::string path; // empty until the creation succeeded
        // The first failed or short block write: the file lacks bytes, so it
        // must never replace the target.
        boost::system::error_code write_error;
        // Block writes started and not completed yet. A commit asked for
        // meanwhile waits for them: it runs when the last one completes.
        std::size_t writes_in_flight = 0;
        std::function<void()> waiting_commit;
    };

    explicit tmp_file(boost::asio::io_service& io);
    ~tmp_file();
    tmp_file(const tmp_file&) = delete;
    tmp_file& operator=(const tmp_file&) = delete;

    // Creates a new file "~<26 base32 digits>.tmp" in the folder; the name
    // is taken exclusively, and the next one is tried on a clash. The name
    // derives from the clock, or from `ticks` when given.
    void async_create(const std::string& directory, create_handler handler, std::int64_t ticks = 0);
    // Whether a file name has the form of those temporary files.
    static bool is_temp_name(const std::string& name);
    void async_write(const void* data, std::size_t size, std::uint64_t offset,
                     pos::io_handler handler);
    boost::system::error_code close();
    // Closes and deletes the file.
    void remove();
    // Once every write started before it has completed: flushes, fsyncs and
    // closes the file, gives it the permission bits of the file it replaces,
    // then renames it over the target. Any failure, also of one of those
    // writes, removes the temporary file and leaves the target alone.
    void commit(const std::string& target, commit_handler handler);

    // Microseconds since the Julian epoch (Unix time plus 210866803200000000).
    static std::int64_t current_ticks();
    static std::string temp_name(std::int64_t ticks);

private:
    static void try_create(std::shared_ptr<task> t, std::string directory, std::int64_t ticks,
                           int attempt, create_handler handler);
    // The commit proper; task mutex held, no write in flight.
    static boost::system::error_code replace_target(task& t, const std::string& target);

    boost::asio::io_service& io_service_;
    boost::mutex mutex_;
    std::shared_ptr<task> task_;
};

class tmp_writer {
public:
    using write_result = std::function<void(const boost::system::error_code&, std::uint64_t)>;
    static constexpr std::uint64_t everything = ~std::uint64_t(0);

    // The producer of one write request and the receiver of its result.
    class write_handler {
    public:
        virtual ~write_handler() = default;
        virtual void complete(const boost::system::error_code& ec, std::uint64_t total) = 0;
        // Up to n bytes; 0 or -1 means no more data.
        virtual std::int64_t read(char* data, std::size_t n) = 0;
    };

    template <typename Producer, typename Handler>
    class basic_write_handler : public write_handler {
    public:
        basic_write_handler(Producer& p, Handler h) : producer_(&p), handler_(std::move(h)) {}
        void complete(const boost::system::error_code& ec, std::uint64_t total) override {
            handler_(ec, total);
        }
        std::int64_t read(char* data, std::size_t n) override {
            return detail::pull_bytes(*producer_, data, n);
        }

    private:
        Producer* producer_;
        Handler handler_;
    };

    struct buffer_type {
        buffer_type(std::uint64_t remaining, std::uint64_t position, std::size_t size)
            : remaining(remaining), position(position), bytes(size) {}
        std::uint64_t remaining;
        std::uint64_t position;
        std::uint64_t total = 0;
        std::uint64_t block = 0; // length of the block in flight
        std::vector<char> bytes;
    };

    class implementation : public std::enable_shared_from_this<implementation> {
    public:
        implementation(boost::asio::io_service& io, std::string target, std::string directory,
                       std::uint64_t buffer_size);
        ~implementation();

        void async_write(std::uint64_t size, std::uint64_t offset,
                         std::shared_ptr<write_handler> handler);
        void commit(tmp_file::commit_handler handler);
        void close();

    private:
        enum class outcome { started, nothing, ended };
        outcome fill_and_write(const std::shared_ptr<buffer_type>& buffer,
                               const std::shared_ptr<write_handler>& handler);
        void handle_create(const boost::system::error_code& ec, std::shared_ptr<buffer_type> buffer,
                           std::shared_ptr<write_handler> handler);
        void handle_write(const boost::system::error_code& ec, std::size_t n,
                          std::shared_ptr<buffer_type> buffer,
                          std::shared_ptr<write_handler> handler);
        void post_complete(const std::shared_ptr<write_handler>& handler,
                           const boost::system::error_code& ec, std::uint64_t total);

        boost::mutex mutex_;
        boost::asio::io_service& io_service_;
        std::string target_;
        std::string directory_;
        std::uint64_t buffer_size_;
        std::unique_ptr<tmp_file> file_;
        detail::spare_buffer<buffer_type> buffers_;
    };

    tmp_writer(boost::asio::io_service& io, const std::string& target, const std::string& directory,
               std::uint64_t buffer_size);
    ~tmp_writer();
    tmp_writer(const tmp_writer&) = delete;
    tmp_writer& operator=(const tmp_writer&) = delete;

    // Writes what the producer yields (at most `size` bytes) at `offset` of
    // the temporary file. Handler: void(error_code, uint64 written), once.
    template <typename Producer, typename Handler>
    void async_write(Producer& producer, std::uint64_t size, std::uint64_t offset,
                     Handler handler) {
        impl_->async_write(
            size, offset,
            std::make_shared<basic_write_handler<Producer, Handler>>(producer, std::move(handler)));
    }

    // Handler: void(error_code), once.
    template <typename Handler>
    void async_commit(Handler handler) {
        impl_->commit(tmp_file::commit_handler(std::move(handler)));
    }

private:
    std::shared_ptr<implementation> impl_;
};

} // namespace velbox::core
