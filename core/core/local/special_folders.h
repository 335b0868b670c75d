// The special-folder table's file "~special": its image, the parser that
// takes it while it streams in, and the producer of one write. Also the
// parse of the server's default folders and the rename that falls back to
// a copy across devices.
#pragma once

#include "core/core/base/core_special.h"
#include "core/util/bytes.h"
#include "core/util/hashes.h"
#include "core/util/path.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velbox::core::detail {

extern const char* const special_file_name;

// Table entries in kind order, one kind's entries in insertion order.
std::vector<std::size_t> special_kind_order(const local_special_table& t);

void serialize_special_items(const local_special_table& t,
                             util::byte_output_vector<std::vector<char>>& out);

// Parses the file while it streams in and hands the table over only when
// the closing digest matches. A digest that does not match leaves the write
// by a thrown system error EINVAL, and so does a name longer than max_url,
// at its length; the target keeps what it held, later
// writes take nothing (0) and close() gives EINVAL. Bytes after the end
// record are not taken either.
class special_sink {
public:
    static constexpr std::size_t max_url = 100000;

    explicit special_sink(std::shared_ptr<local_special_table> target)
        : target_(std::move(target)) {}

    std::size_t write(const char* data, std::size_t n);
    boost::system::error_code close();
    bool completed() const { return !target_ && !error_; }

private:
    std::shared_ptr<local_special_table> target_;
    local_special_table building_;
    std::deque<char> queue_;
    util::md5_hasher hasher_;
    boost::system::error_code error_;
};

class special_source {
public:
    explicit special_source(std::vector<char> bytes) : bytes_(std::move(bytes)) {}
    std::int64_t read(char* buffer, std::size_t n);

private:
    std::vector<char> bytes_;
    std::size_t position_ = 0;
};

// One child of the quota reply's "default-folders" element.
struct default_folder_element {
    std::string name; // may carry a namespace prefix
    std::string text;
};

// The default folders that the element names. Values that are not a single
// safe top-level name below "disk/" are skipped; each skipped value goes to
// `refused`.
default_special_table parse_default_folders(const std::vector<default_folder_element>& x,
                                            std::vector<std::string>* refused);

// rename(2), or across devices a copy of a file or link and the removal of
// the source. A directory is never copied: it fails with EXDEV.
bool rename_or_copy(const util::path& from, const util::path& to, boost::system::error_code& ec);

} // namespace velbox::core::detail
