/*
 * Puts the file ends on the caller's two chains and starts a stream_copier between them, which
 * takes over the completion handler and is returned as an opaque handle.
 */
#include "core/linux/log_archiver.h"

#include "core/linux/file_sink.h"
#include "core/linux/file_source.h"
#include "core/linux/stream_copier.h"

namespace velbox::core {

std::shared_ptr<void> file_log_archiver(boost::iostreams::filtering_ostream& out,
                                        boost::iostreams::filtering_istream& in,
                                        const std::string& source, const std::string& archive,
                                        boost::asio::io_service& service,
                                        util::log_archive_handler done) {
    // A device completes a Boost.Iostreams chain, so any filters must have been pushed before this
    // call.
    out.push(file_sink(archive, 0, service));
    in.push(file_source(source, 0, service));
    auto copier = std::make_shared<stream_copier>(service);
    copier->async_copy(out, in, std::move(done));
    return copier;
}

} // namespace velbox::core
