// Copies one local file onto another through a temporary file, without
// blocking the caller: the destination changes only at the commit, once the
// whole source has been copied.
#pragma once

#include "core/linux/file_reader.h"
#include "core/linux/stream_buffer.h"
#include "core/linux/tmp_file.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velbox::core {

class file_copier {
public:
    // (error, written, size): EINPROGRESS marks a progress report; the final
    // call comes exactly once.
    using handler_type =
        std::function<void(const boost::system::error_code&, std::uint64_t, std::uint64_t)>;

    struct copy_task {
        // Guards everything below; never held while the caller's handler
        // runs.
        std::mutex mutex;
        std::uint64_t size = 0;
        std::uint64_t written = 0;
        std::uint64_t requested = 0; // where the next block read starts
        unsigned in_flight = 0;      // blocks being read or written
        unsigned reading = 0;        // of those, the ones being read
        bool created = false;        // the temporary file took its first block
        bool ending = false;         // the final result is decided
        boost::system::error_code failure;
        boost::posix_time::ptime last_report;
        boost::posix_time::time_duration interval;
        std::unique_ptr<file_reader> reader;
        std::unique_ptr<tmp_writer> writer;
        // Buffers of blocks written, for the next reads.
        std::vector<std::shared_ptr<stream_buffer>> spare;

        bool progress_due();
        void close();
    };

    explicit file_copier(boost::asio::io_service& io);
    ~file_copier();
    file_copier(const file_copier&) = delete;
    file_copier& operator=(const file_copier&) = delete;

    void async_copy(const std::string& destination, const std::string& source,
                    const std::string& temp_directory, handler_type handler,
                    boost::posix_time::time_duration interval = boost::posix_time::seconds(0));
    void cancel();

private:
    // The caller's handler, shared by the blocks of one copy: whichever of
    // them ends it makes the one final call.
    struct copy_handler {
        handler_type call;
        std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
        void progress(std::uint64_t written, std::uint64_t size) const;
        void final(const boost::system::error_code& ec, std::uint64_t written,
                   std::uint64_t size) const;
    };
    // What a block's completion leaves to do once the task's mutex is let go.
    struct next_step {
        bool progress = false;
        bool final = false;
        boost::system::error_code ec;
        std::uint64_t written = 0;
        std::uint64_t size = 0;
    };

    static void on_read(const boost::system::error_code& ec, std::uint64_t bytes,
                        std::uint64_t asked, std::uint64_t offset, std::weak_ptr<copy_task> weak,
                        std::shared_ptr<stream_buffer> buffer, const copy_handler& handler);
    static void on_write(const boost::system::error_code& ec, std::uint64_t bytes,
                         std::uint64_t expected, std::weak_ptr<copy_task> weak,
                         std::shared_ptr<stream_buffer> buffer, const copy_handler& handler);
    static void on_commit(const boost::system::error_code& ec, std::weak_ptr<copy_task> weak,
                          const copy_handler& handler);
    // The task's mutex is held by the three below.
    static void read_next(copy_task& task, const std::weak_ptr<copy_task>& weak,
                          std::shared_ptr<stream_buffer> buffer, const copy_handler& handler);
    static void top_up(copy_task& task, const std::weak_ptr<copy_task>& weak,
                       std::shared_ptr<stream_buffer> buffer, const copy_handler& handler);
    static next_step block_ended(copy_task& task, const std::weak_ptr<copy_task>& weak,
                                 const copy_handler& handler);
    static void act(const next_step& step, const copy_handler& handler);

    boost::asio::io_service& io_service_;
    boost::mutex mutex_;
    std::shared_ptr<copy_task> task_;
};

} // namespace velbox::core
