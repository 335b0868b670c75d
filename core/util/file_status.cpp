/*
 * Turns what the system says about a path into a comparable, hashable and storable status. The
 * reading functions reset the status and hand over to read_status, which looks at the item without
 * following it, recurses through links while levels remain, and fills the fields through
 * fill_from_stat. The kind word ties the parts together: its low bits tell what the item is, and
 * its flags tell what a link leads to or that a link was passed on the way. The stream operators
 * store and restore the same fields in one fixed order.
 */
#include "core/util/file_status.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <boost/filesystem.hpp>

#include "core/util/bytes.h"

namespace velbox::util {

namespace fs = boost::filesystem;

// The fold depends on order, so device must stay ahead of inode for hashes to remain the same.
std::size_t hash_value(const file_id& id) {
    std::size_t seed = 0;
    hash_combine_classic(seed, static_cast<std::size_t>(id.device));
    hash_combine_classic(seed, static_cast<std::size_t>(id.inode));
    return seed;
}

// A regular file with no flags has word 1 and yields 1 | 1 << 4 = 17; a directory yields 2 | 1 <<
// 5 = 34. Words with and without the implied flag therefore compare equal. A symlink kind implies
// no flag, so its word comes back unchanged.
std::uint32_t file_kind_flags::normalized_word() const {
    std::uint32_t w = word_;
    if (kind() == file_kind_regular)
        w |= 1u << (flag_shift + file_flag_regular);
    else if (kind() == file_kind_directory)
        w |= 1u << (flag_shift + file_flag_directory);
    return w;
}

bool file_kind_flags::same_kind(const file_kind_flags& o) const {
    // 0x7 selects flags 0 to 2; flags 3 to 21 drop out, so two items that differ only there still
    // count as the same kind.
    constexpr std::uint32_t mask = kind_mask | (0x7u << flag_shift) | high_mask;
    return (normalized_word() & mask) == (o.normalized_word() & mask);
}

bool file_kind_flags::set_bit(unsigned flag, bool value) {
    flag %= 32;
    if (flag >= flag_count)
        return false;
    const std::uint32_t bit = 1u << (flag_shift + flag);
    const bool old = (word_ & bit) != 0;
    if (value)
        word_ |= bit;
    else
        word_ &= ~bit;
    return old;
}

void file_kind_flags::set_flags(std::uint32_t flags) {
    // Kind bits and high bits pass through; flags beyond the 22 are cut off before the shift, so
    // they cannot spill into the high bits.
    word_ = (word_ & ~(all_flags << flag_shift)) | ((flags & all_flags) << flag_shift);
}

// Clearing wins where both masks name a flag. With flags 3, set 4 and clear 1, the new flags are 6
// and the result is 3 ^ 6 = 5.
std::uint32_t file_kind_flags::modify(std::uint32_t set_mask, std::uint32_t clear_mask) {
    const std::uint32_t old = flags();
    const std::uint32_t now = (old | set_mask) & ~clear_mask & all_flags;
    set_flags(now);
    return old ^ now;
}

file_kind_flags file_kind_flags::without(const file_kind_flags& k, std::uint32_t mask) {
    // Normalizing comes first, so the implied flag is written out and can then be masked away like
    // the others. Comparisons normalize again and count it as set all the same.
    return from_word(k.normalized_word() & ~((mask & all_flags) << flag_shift));
}

namespace {

// Any user can give a file a time stamp far outside the 64-bit nanosecond range
// (beyond the year 2262); the product wraps instead of overflowing.
std::int64_t to_nanoseconds(const struct timespec& ts) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
                                     static_cast<std::uint64_t>(ts.tv_nsec));
}

} // namespace

template <>
void basic_file_status<posix_file_status>::fill_from_stat(const struct stat& st) {
    // Anything other than a regular file, link or directory ends up with kind none.
    std::uint32_t k = file_kind_none;
    if (S_ISREG(st.st_mode)) {
        k = file_kind_regular;
        kind.set_bit(file_flag_regular, true);
    } else if (S_ISLNK(st.st_mode)) {
        k = file_kind_symlink;
        kind.set_bit(file_flag_symlink, true);
    } else if (S_ISDIR(st.st_mode)) {
        k = file_kind_directory;
        kind.set_bit(file_flag_directory, true);
    }
    // Rebuilding from kind and flags keeps flags set before the call and zeroes the high bits. A
    // caller that wants only fresh flags must start from a reset status or clear them afterwards.
    kind = file_kind_flags(k, kind.flags());
    id = file_id(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    mtime = to_nanoseconds(st.st_mtim);
    atime = to_nanoseconds(st.st_atim);
    // Directories and links report a size of their own in st_size; it is dropped so that it cannot
    // make two statuses differ.
    size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

template <>
std::string basic_file_status<posix_file_status>::identity_text() const {
    // Device 5, inode 12 and 300 bytes give "5-12-300" for a regular file and "5-12" for other
    // kinds.
    std::string text = std::to_string(id.device) + "-" + std::to_string(id.inode);
    if (kind.is_regular())
        text += "-" + std::to_string(size);
    return text;
}

// The kind is left out, which is allowed: equal statuses still hash alike, and those differing
// only in kind merely collide. The access time must stay out, because equality ignores it.
std::size_t hash_value(const file_status& s) {
    std::size_t seed = 0;
    hash_combine_classic(seed, hash_value(s.id));
    hash_combine_classic(seed, static_cast<std::size_t>(s.mtime));
    hash_combine_classic(seed, static_cast<std::size_t>(s.size));
    return seed;
}

bool same_device(const file_status& a, const file_status& b) {
    // Device 0 stands for an unknown identity, so two unknown items do not match.
    return a.id.device != 0 && a.id.device == b.id.device;
}

byte_output& operator<<(byte_output& out, const file_id& id) {
    return out.write_varint(id.device).write_varint(id.inode);
}

byte_output& operator<<(byte_output& out, const file_status& st) {
    out.write_varint32(st.kind.word());
    out << st.id;
    return out.write_varint(static_cast<std::uint64_t>(st.mtime)).write_varint(st.size);
}

byte_input& operator>>(byte_input& in, file_id& id) {
    return in.read_varint(id.device).read_varint(id.inode);
}

byte_input& operator>>(byte_input& in, file_status& st) {
    // The varint is read into 64 bits and then narrowed to the 32-bit word. If this first read
    // fails, the status is left as it was.
    std::uint64_t word = st.kind.word();
    in.read_varint(word);
    if (in.failed)
        return in;
    st.kind = file_kind_flags::from_word(static_cast<std::uint32_t>(word));
    in >> st.id;
    std::uint64_t mtime = static_cast<std::uint64_t>(st.mtime);
    in.read_varint(mtime);
    st.mtime = static_cast<std::int64_t>(mtime);
    in.read_varint(st.size);
    if (!in.failed)
        st.atime = st.mtime;
    return in;
}

std::optional<std::int64_t> birth_time(const path& p, file_id& id) {
    struct statx sx;
    // The call can succeed on a file system without birth times, so the returned mask has to be
    // tested too. In both cases id is left untouched.
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_INO, &sx) != 0 ||
        !(sx.stx_mask & STATX_BTIME))
        return std::nullopt;
    // Major and minor are joined into one number so that the id has the form fill_from_stat takes
    // from st_dev.
    id = file_id(::makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino);
    return to_nanoseconds(timespec{static_cast<time_t>(sx.stx_btime.tv_sec),
                                   static_cast<long>(sx.stx_btime.tv_nsec)});
}

bool is_outside_directory(const std::string& root, const std::string& target) {
    if (path(target).is_inside(path(root)))
        return false;
    fs::path t(target);
    // For root /a/b this compares /a/b, /a and / with the target by identity, which catches
    // ancestors reached through links. A failed comparison, for instance with a missing target,
    // counts as no match.
    for (fs::path p(root); !p.empty(); p = p.parent_path()) {
        boost::system::error_code ec;
        if (fs::equivalent(p, t, ec) && !ec)
            return false;
    }
    return true;
}

namespace {

void set_errno(boost::system::error_code& ec, int value) {
    ec.assign(value, boost::system::generic_category());
}

// The common step behind every reading function; links are followed up to
// `levels` deep, and under a root only when they lead out of its tree.
bool read_status(file_status& st, boost::system::error_code& ec, const std::string& p,
                 const std::string* root, int levels) {
    struct stat sb;
    if (::lstat(p.c_str(), &sb) != 0) {
        set_errno(ec, errno);
        return false;
    }
    // These are final whether or not links are followed, and they end the recursion.
    if (S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode)) {
        st.fill_from_stat(sb);
        ec.clear();
        return true;
    }
    // Sockets, pipes and devices have no status here and fail with EINVAL.
    if (!S_ISLNK(sb.st_mode)) {
        set_errno(ec, EINVAL);
        return false;
    }
    fs::path link_text = fs::read_symlink(fs::path(p), ec);
    if (ec)
        return false;
    // Relative link text counts from the folder that holds the link, not from the working
    // directory.
    const fs::path target = fs::absolute(link_text, fs::path(p).parent_path()).lexically_normal();

    // Without a root, every link is followed while levels remain. With one, a link back into the
    // tree or to an ancestor stops here, as following it could lead round in a circle.
    if (levels > 0 && (!root || is_outside_directory(*root, target.string()))) {
        if (!read_status(st, ec, target.string(), root, levels - 1))
            return false;
        // The status now describes the target; this flag is the trace that a link led there. It
        // has to come after the recursion, which fills the kind.
        st.kind.set_bit(file_flag_symlink, true);
        ec.clear();
        return true;
    }

    st.fill_from_stat(sb);
    // fill_from_stat has just set the symlink flag. Dropping it leaves kind symlink with flags
    // that speak only of the target, while id and times remain those of the link itself.
    st.kind.set_flags(0);
    struct stat tb;
    if (::stat(p.c_str(), &tb) != 0) {
        // With no levels left, a dangling link is still a valid item and is reported without
        // flags. With levels left, the same link is an error.
        if (levels == 0) {
            ec.clear();
            return true;
        }
        set_errno(ec, errno);
        return false;
    }
    ec.clear();
    if (S_ISREG(tb.st_mode)) {
        st.kind.set_bit(file_flag_regular, true);
        return true;
    }
    if (S_ISDIR(tb.st_mode)) {
        st.kind.set_bit(file_flag_directory, true);
        return true;
    }
    return false;
}

// Each followed link uses one level, so in a longer chain the eleventh link is itself reported as
// a link.
constexpr int link_levels = 10;

} // namespace

bool get_file_status(file_status& st, boost::system::error_code& ec, const path& p, bool follow) {
    st = file_status();
    return read_status(st, ec, p.string(), nullptr, follow ? link_levels : 0);
}

// The error is dropped. A missing item shows as the default status, with kind none.
void get_file_status_nothrow(file_status& st, const path& p, bool follow) {
    boost::system::error_code ec;
    get_file_status(st, ec, p, follow);
}

bool get_file_status_within(file_status& st, boost::system::error_code& ec, const path& p,
                            const path& root) {
    st = file_status();
    // The recursion keeps a pointer to this string, so it must live until read_status returns.
    const std::string r = root.string();
    return read_status(st, ec, p.string(), &r, link_levels);
}

void get_file_status_within(file_status& st, const path& p, const path& root) {
    boost::system::error_code ec;
    get_file_status_within(st, ec, p, root);
}

} // namespace velbox::util
