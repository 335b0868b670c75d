// The log archiver of the file layer: the rotation of the core logs compresses
// through the file streams (install it with util::set_log_archiver).
#pragma once

#include "core/util/log_archiver.h"

namespace velbox::core {

// A util::log_archiver: a file_sink that creates the archive, a file_source
// that reads the rotated log, both from offset 0, and a stream_copier between
// them, all on the given service.
std::shared_ptr<void> file_log_archiver(boost::iostreams::filtering_ostream& out,
                                        boost::iostreams::filtering_istream& in,
                                        const std::string& source, const std::string& archive,
                                        boost::asio::io_service& service,
                                        util::log_archive_handler done);

} // namespace velbox::core
