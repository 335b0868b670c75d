/*
 * Wraps system calls and Boost.Filesystem for attributes, path text and symbolic links. Both
 * attribute functions translate the FAT word to flags through one helper. The assign overloads
 * normalise the text first and then run resolve_symlinks, which settles the last component and
 * recurses on the parent. No state is kept between calls.
 */
#include "core/linux/file_system.h"

#include "core/util/path.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velbox::core::lin {

namespace fs = boost::filesystem;

bool file_exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

namespace {

// Bits of the FAT word other than these two, such as system or archive, have no flag and are
// dropped.
int flags_of(std::uint32_t word) {
    int flags = 0;
    if (word & ATTR_RO)
        flags |= file_attribute_read_only;
    if (word & ATTR_HIDDEN)
        flags |= file_attribute_hidden;
    return flags;
}

} // namespace

int get_fat_attributes(const std::string& path) {
    int fd = ::open64(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::uint32_t word = 0;
    // A failed control yields no flags rather than -1, so -1 keeps meaning that the open failed.
    if (::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &word) != 0)
        word = 0;
    ::close(fd);
    return flags_of(word);
}

int set_fat_attributes(const std::string& path, unsigned set, unsigned clear) {
    int fd = ::open64(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == EISDIR) // a directory takes the control through a read-only descriptor
        fd = ::open64(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::uint32_t old_word = 0;
    if (::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &old_word) != 0)
        old_word = 0;
    // Edits start from the whole word, so that bits without a flag are written back as they were
    // read.
    std::uint32_t word = old_word;
    if (set & file_attribute_read_only)
        word |= ATTR_RO;
    if (set & file_attribute_hidden)
        word |= ATTR_HIDDEN;
    if (clear & file_attribute_read_only)
        word &= ~std::uint32_t(ATTR_RO);
    if (clear & file_attribute_hidden)
        word &= ~std::uint32_t(ATTR_HIDDEN);
    (void)::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &word);
    ::close(fd);
    return flags_of(old_word);
}

std::string relative_path_in(const std::string& base, const std::string& target) {
    fs::path b(base), t(target);
    if (!t.has_root_directory())
        return target;
    auto bi = b.begin(), ti = t.begin();
    // Skips the common prefix; each base component left becomes "..", then the rest of target
    // follows. From /a/b to /a/c/d the prefix is / and a, b gives "..", and the result is ../c/d.
    // Equal paths give an empty string.
    while (bi != b.end() && ti != t.end() && *bi == *ti) {
        ++bi;
        ++ti;
    }
    fs::path result;
    for (; bi != b.end(); ++bi)
        result /= "..";
    for (; ti != t.end(); ++ti)
        result /= *ti;
    return result.string();
}

std::string normalized_path(const std::string& text) {
    return util::path(text, util::path::normalized).string();
}

bool filesystem_supports_symlinks(const std::string&) {
    return true;
}
bool symlinks_supported() {
    return true;
}

std::string read_symlink_target(const std::string& path) {
    boost::system::error_code ec;
    fs::path target = fs::read_symlink(fs::path(path), ec);
    return ec ? std::string() : target.string();
}

bool resolve_symlinks(std::string& out, const std::string& in, boost::system::error_code& ec) {
    out = in;
    // Ends the recursion: the parent of the root, or of a single relative name, is empty.
    if (in.empty())
        return true;
    int hops = 0;
    for (;;) {
        struct stat st;
        if (::lstat(out.c_str(), &st) != 0) {
            ec.assign(errno, boost::system::generic_category());
            return false;
        }
        if (!S_ISLNK(st.st_mode))
            break;
        fs::path link = fs::read_symlink(fs::path(out), ec);
        if (ec)
            return false;
        fs::path parent = fs::path(out).parent_path();
        // A relative link target counts from the directory that holds the link, not from the
        // working directory.
        fs::path absolute = link.is_absolute() ? link : fs::absolute(link, parent, ec);
        if (ec)
            return false;
        out = normalized_path(absolute.string());
        if (++hops >= 32)
            break;
    }
    // The last component is no longer a link here, but its parents may be. With /a/l linking to
    // /b, /a/l/f passes the loop unchanged, the parent /a/l resolves to /b, and the result is
    // /b/f.
    fs::path self(out);
    std::string parent;
    if (!resolve_symlinks(parent, self.parent_path().string(), ec))
        return false;
    out = (fs::path(parent) / self.filename()).string();
    return hops < 32;
}

bool resolved_path::assign(const std::string& input, boost::system::error_code& ec) {
    // Set before resolving, so path holds the normalised text even when the call returns false.
    path = normalized_path(input);
    return resolve_symlinks(resolved, path, ec);
}

bool resolved_path::assign(const std::string& input) {
    boost::system::error_code ec;
    return assign(input, ec);
}

} // namespace velbox::core::lin
