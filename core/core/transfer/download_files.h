// The download's own files in the temporary folder: used only as regular
// files of their own, never through a link planted at their names.
#pragma once

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/iostreams/operations.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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

// The bytes a reply body may still write: no more than the file it brings
// holds. Once a write would go past them the body is refused for good.
struct body_budget {
    explicit body_budget(std::uint64_t limit) : left(limit) {}
    std::uint64_t left;
    bool exceeded = false;
};

// Passes a body on while its budget holds it; the write that would exceed
// the budget fails (EFBIG) and writes nothing.
class budget_filter {
public:
    using char_type = char;
    struct category : boost::iostreams::output_filter_tag, boost::iostreams::multichar_tag {};

    explicit budget_filter(std::shared_ptr<body_budget> budget) : budget_(std::move(budget)) {}

    template <class Sink>
    std::streamsize write(Sink& sink, const char* s, std::streamsize n) {
        if (n <= 0)
            return 0;
        if (budget_->exceeded || static_cast<std::uint64_t>(n) > budget_->left) {
            budget_->exceeded = true;
            throw boost::system::system_error(
                boost::system::errc::make_error_code(boost::system::errc::file_too_large));
        }
        budget_->left -= static_cast<std::uint64_t>(n);
        return boost::iostreams::write(sink, s, n);
    }

private:
    std::shared_ptr<body_budget> budget_;
};

// Flushes and closes every device of the chain, which finishes what they
// build, and empties it. A thrown error code lands in `ec`, anything else
// (or a stream gone bad) in `stream_error`.
void close_download_chain(const std::shared_ptr<boost::iostreams::filtering_ostream>& chain,
                          boost::system::error_code& ec, bool& stream_error);

} // namespace velbox::core::detail
