// Builds the new version of a file from the parts an old local copy already
// holds, following a digest_patch: supplied parts are copied to their new
// positions in a temporary file beside the destination, downloaded parts
// are left as holes, and the temporary file is committed onto the
// destination. The old copy may be the destination itself.
#pragma once

#include "core/linux/file_reader.h"
#include "core/linux/stream_buffer.h"
#include "core/linux/tmp_file.h"

#include <boost/thread/recursive_mutex.hpp>

#include <functional>
#include <memory>

namespace velbox::core {

struct digest_patch;

class patch_copier {
public:
    using handler_type = std::function<void(const boost::system::error_code&)>;

    class implementation : public std::enable_shared_from_this<implementation> {
    public:
        implementation(boost::asio::io_service& io, const std::string& destination,
                       const std::string& old_copy, std::shared_ptr<const digest_patch> patch,
                       handler_type handler);
        void start();
        void close();

    private:
        void step();
        void flush();
        void finish(const boost::system::error_code& ec);
        void on_read(const boost::system::error_code& ec, std::uint64_t delivered,
                     std::uint64_t asked);
        void on_write(const boost::system::error_code& ec, std::uint64_t written,
                      std::uint64_t expected);

        boost::recursive_mutex mutex_;
        std::unique_ptr<file_reader> reader_;
        std::unique_ptr<tmp_writer> writer_;
        std::shared_ptr<const digest_patch> patch_;
        handler_type handler_;
        std::uint64_t position_ = 0;
        std::uint64_t index_ = 0;
        std::uint64_t done_ = 0;
        std::shared_ptr<stream_buffer> buffer_;
    };

    explicit patch_copier(boost::asio::io_service& io);
    ~patch_copier();
    patch_copier(const patch_copier&) = delete;
    patch_copier& operator=(const patch_copier&) = delete;

    // Handler: void(error_code), called once.
    void async_copy(const std::string& destination, const std::string& old_copy,
                    std::shared_ptr<const digest_patch> patch, handler_type handler);
    void close();

private:
    boost::asio::io_service& io_service_;
    std::shared_ptr<implementation> implementation_;
};

} // namespace velbox::core
