// What the transfer files share: the waits and buffer sizes of the tasks,
// the type tags they look tasks up by, and the small texts of their log
// lines.
#pragma once

#include "core/core/base/core_task_types.h"
#include "core/core/base/core_texts.h"
#include "core/http/http_message.h"
#include "core/util/hashes.h"
#include "core/util/path.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <istream>
#include <memory>
#include <cstdint>
#include <string>

namespace velbox::core::detail {

// The wait before a failed transfer runs again.
inline const boost::posix_time::time_duration transfer_retry_wait = boost::posix_time::seconds(5);
// The spacing of progress reports while a body moves.
inline const boost::posix_time::time_duration transfer_progress_interval =
    boost::posix_time::milliseconds(300);
// The buffer of each filter chain a body passes through.
constexpr std::size_t transfer_chain_buffer = 4096;
// The buffer of each link of a file's body on its way to or from the wire:
// one pass of the stream request, rather than the library's default (128
// bytes for a filter), which cost a call down the chain every 128 bytes.
constexpr std::size_t transfer_body_buffer = 16384;
// Buffers of a download's body written at a time while the next ones fill:
// enough (4 MiB) that a file-service thread or a completion held up for a
// while by a busy machine does not stop the body's reads. With 1 MiB the
// socket's reads still waited for a free buffer a few hundred times a
// gibibyte, for about a tenth of the body's time in all.
constexpr std::size_t download_writes_in_flight = 256;

constexpr std::uint64_t upload_tag = tag_of(task_type::upload_task);
constexpr std::uint64_t download_tag = tag_of(task_type::download_task);

// The MD5 of empty content.
inline const util::md5& empty_md5() {
    static const util::md5 m = util::compute_md5(std::string());
    return m;
}

// The first value of a header, or an empty text.
inline std::string header_value(const http::header_map& h, const std::string& name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
}

// The start of a download's log lines.
inline std::string get_line(const util::path& p) {
    return "GET " + quote_text(p.string());
}

// The quoted name of a local file, for log lines.
inline std::string file_name(const std::string& path) {
    return quote_text(util::path(path).filename().string());
}

// Closes a body chain after its write and gives the error code that a
// failed close threw (none when it closed, or failed without a code).
inline boost::system::error_code close_body_chain(const std::shared_ptr<std::istream>& body) {
    if (auto chain = std::dynamic_pointer_cast<boost::iostreams::filtering_istream>(body)) {
        try {
            chain->reset();
        } catch (const boost::system::system_error& e) {
            return e.code();
        } catch (...) {
        }
    }
    return {};
}

} // namespace velbox::core::detail
