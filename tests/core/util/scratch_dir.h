// A folder of its own under /tmp for each test case, and the file helpers
// the file tests of the utility layer share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

namespace velbox::test {

// Makes /tmp/<prefix>XXXXXX; an empty path when that fails.
inline boost::filesystem::path make_scratch_dir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
        return {};
    return tmpl;
}

// Removes the folder and everything in it, first giving back the access a
// case took away from any of it.
inline void remove_scratch_dir(const boost::filesystem::path& base) {
    namespace fs = boost::filesystem;
    ::chmod(base.c_str(), 0700);
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
        if (!fs::is_symlink(it->symlink_status()))
            ::chmod(it->path().c_str(), 0700);
    fs::remove_all(base, ec);
}

inline std::string read_file(const boost::filesystem::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The permission bits of a file, links not followed; -1 when it is missing.
inline int file_mode(const boost::filesystem::path& p) {
    struct stat sb;
    return ::lstat(p.c_str(), &sb) == 0 ? int(sb.st_mode & 07777) : -1;
}

} // namespace velbox::test
