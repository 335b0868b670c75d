// The download's own files in the temporary folder: used only as regular
// files of their own, never through a link planted at their names.
#pragma once

#include <boost/iostreams/filtering_stream.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace velbox::core::detail {

// A regular file at the path itself (a link is not followed).
bool is_download_file(const std::string& path);
// Removes whatever is at the path but a directory (a link as a link).
void remove_download_file(const std::string& path);
// The size of the regular file at the path itself; a link or another kind
// fails with EINVAL.
bool download_file_size(const std::string& path, std::uint64_t& size,
                        boost::system::error_code& ec);
// Readies the file for a body written from the offset: at 0 a new file,
// created exclusively after anything at the name went; further on the
// existing regular file, opened without following a link and cut to the
// offset.
bool prepare_download_file(const std::string& path, std::uint64_t offset,
                           boost::system::error_code& ec);

// Flushes and closes every device of the chain, which finishes what they
// build, and empties it. A thrown error code lands in `ec`, anything else
// (or a stream gone bad) in `stream_error`.
void close_download_chain(const std::shared_ptr<boost::iostreams::filtering_ostream>& chain,
                          boost::system::error_code& ec, bool& stream_error);

} // namespace velbox::core::detail
