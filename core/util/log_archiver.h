// The file layer's part of a log rotation. The foundation has no file streams
// of its own, so the log's owner installs an archiver at start-up; the file
// layer provides one (core/linux/log_archiver.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/system/error_code.hpp>

namespace velbox::util {

using log_archive_handler = std::function<void(const boost::system::error_code&, std::uint64_t)>;

// Completes `out`, whose compressor is in place, with a device that creates the
// file `archive`, and `in` with a device that reads the file `source`, both on
// `service`, and starts copying `in` into `out` there. `done` gets the copy's
// error code and byte count once. Returns the running copy: dropping the last
// reference to it drops a copy in progress.
using log_archiver = std::function<std::shared_ptr<void>(
    boost::iostreams::filtering_ostream& out, boost::iostreams::filtering_istream& in,
    const std::string& source, const std::string& archive, boost::asio::io_service& service,
    log_archive_handler done)>;

// Sets the archiver that every log's rotation uses from then on. Without one a
// rotated log stays under its temporary name, as after a failed compression.
void set_log_archiver(log_archiver archiver);

} // namespace velbox::util
