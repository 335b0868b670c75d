// The special-folder tables: the local special folders and the server's
// default folders.
#pragma once

#include "core/util/file_status.h"

#include <string>
#include <vector>

namespace velbox::core::detail {

// Special-folder kinds.
constexpr int special_none = -1;
constexpr int special_downloads = 1;
constexpr int special_photostream = 2;
constexpr int special_screenshots = 3;

struct local_special_url {
    int type_ = special_none;
    std::string url_;
    util::file_id inode_;
    unsigned char flags_ = 0; // bit 0 customised, bit 1 safe
};

struct default_special_url {
    int type_ = special_none;
    std::string url_;
    bool classify_ = false;
};

using local_special_table = std::vector<local_special_url>;
using default_special_table = std::vector<default_special_url>;

} // namespace velbox::core::detail
