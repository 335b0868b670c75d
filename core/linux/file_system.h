// Small synchronous file-system helpers of the Linux platform layer.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace velbox::core::lin {

enum file_attribute_flags : unsigned {
    file_attribute_hidden = 1,
    file_attribute_read_only = 2,
};

// True when access(F_OK) succeeds; symbolic links are followed.
bool file_exists(const std::string& path);

// FAT attributes as file_attribute_flags; -1 when the path cannot be opened.
int get_fat_attributes(const std::string& path);
// Sets, then clears (clearing wins) the flags; returns the flags as they were
// before, or -1 when the path cannot be opened for reading and writing.
int set_fat_attributes(const std::string& path, unsigned set, unsigned clear);

// The path that leads from the directory base to target; a relative target is
// returned unchanged.
std::string relative_path_in(const std::string& base, const std::string& target);

// The lexically normalised text of a path.
std::string normalized_path(const std::string& path);

bool filesystem_supports_symlinks(const std::string& path);
bool symlinks_supported();

// The stored target of a symbolic link; empty when it cannot be read.
std::string read_symlink_target(const std::string& path);

// Resolves every symbolic link along in (at most 32 hops per component).
bool resolve_symlinks(std::string& out, const std::string& in, boost::system::error_code& ec);

struct resolved_path {
    std::string path;
    std::string resolved;

    bool assign(const std::string& input, boost::system::error_code& ec);
    bool assign(const std::string& input);
};

} // namespace velbox::core::lin
