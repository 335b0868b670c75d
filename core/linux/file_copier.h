// Copies one local file onto another through a temporary file, without
// blocking the caller: the destination changes only at the commit, once the
// whole source has been copied.
#pragma once

#include "core/linux/file_reader.h"
#include "core/linux/stream_buffer.h"
#include "core/linux/tmp_file.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <functional>
#include <memory>

namespace velbox::core {

class file_copier {
public:
    // (error, written, size): EINPROGRESS marks a progress report; the final
    // call comes exactly once.
    using handler_type =
        std::function<void(const boost::system::error_code&, std::uint64_t, std::uint64_t)>;

    struct copy_task {
        std::uint64_t size = 0;
        std::uint64_t written = 0;
        boost::posix_time::ptime last_report;
        boost::posix_time::time_duration interval;
        std::unique_ptr<file_reader> reader;
        std::unique_ptr<tmp_writer> writer;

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
    static void on_read(const boost::system::error_code& ec, std::uint64_t bytes,
                        std::uint64_t asked, std::weak_ptr<copy_task> weak,
                        std::shared_ptr<stream_buffer> buffer, handler_type handler);
    static void on_write(const boost::system::error_code& ec, std::uint64_t bytes,
                         std::uint64_t expected, std::weak_ptr<copy_task> weak,
                         std::shared_ptr<stream_buffer> buffer, handler_type handler);
    static void on_commit(const boost::system::error_code& ec, std::weak_ptr<copy_task> weak,
                          handler_type handler);
    static void read_next(copy_task& task, std::weak_ptr<copy_task> weak,
                          std::shared_ptr<stream_buffer> buffer, handler_type handler);

    boost::asio::io_service& io_service_;
    boost::mutex mutex_;
    std::shared_ptr<copy_task> task_;
};

} // namespace velbox::core
