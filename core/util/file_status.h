// Identity and status of local files: what the core last saw of an item and
// how it reads the same view from the file system.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/util/path.h"

namespace velbox::util {

class byte_output;
class byte_input;

// Folds one hash into a seed the way Boost's classic hash_combine does.
inline void hash_combine_classic(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b9 + (seed << 6) + (seed >> 2);
}

// Which object on which device; all zero means that no identity is known.
struct file_id {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    file_id() = default;
    file_id(std::uint64_t dev, std::uint64_t ino) : device(dev), inode(ino) {}

    bool operator==(const file_id& o) const { return device == o.device && inode == o.inode; }
    bool operator!=(const file_id& o) const { return !(*this == o); }
    bool operator<(const file_id& o) const {
        return device != o.device ? device < o.device : inode < o.inode;
    }
};

std::size_t hash_value(const file_id& id);

enum file_kind : std::uint32_t {
    file_kind_none = 0,
    file_kind_regular = 1,
    file_kind_directory = 2,
    file_kind_symlink = 3,
};

// Flag numbers with a meaning here; the other flags belong to the sync index.
enum file_flag : std::uint32_t {
    file_flag_symlink = 0,
    file_flag_regular = 1,
    file_flag_directory = 2,
};

// The kind of an item (bits 0-2) and 22 flags (bits 3-24) in one word.
class file_kind_flags {
public:
    static constexpr std::uint32_t kind_mask = 0x7;
    static constexpr unsigned flag_shift = 3;
    static constexpr unsigned flag_count = 22;
    static constexpr std::uint32_t all_flags = (1u << flag_count) - 1;
    static constexpr std::uint32_t high_mask = ~((all_flags << flag_shift) | kind_mask);

    file_kind_flags() = default;
    file_kind_flags(std::uint32_t kind, std::uint32_t flags)
        : word_((kind & kind_mask) | ((flags & all_flags) << flag_shift)) {}

    static file_kind_flags from_word(std::uint32_t word) {
        file_kind_flags k;
        k.word_ = word;
        return k;
    }

    std::uint32_t word() const { return word_; }
    std::uint32_t kind() const { return word_ & kind_mask; }
    std::uint32_t flags() const { return (word_ >> flag_shift) & all_flags; }
    bool test(unsigned flag) const { return flag < flag_count && (flags() >> flag) & 1u; }

    bool is_regular() const { return kind() == file_kind_regular; }
    bool is_directory() const { return kind() == file_kind_directory; }
    bool is_symlink() const { return kind() == file_kind_symlink; }

    void assign(const file_kind_flags& o) { word_ = o.word_; }

    // The word with the flag implied by its kind counted as set.
    std::uint32_t normalized_word() const;

    bool operator==(const file_kind_flags& o) const {
        return normalized_word() == o.normalized_word();
    }
    bool operator!=(const file_kind_flags& o) const { return !(*this == o); }

    // Compares only the kind, flags 0 to 2 and bits 25 to 31.
    bool same_kind(const file_kind_flags& o) const;

    // Returns the previous value of the flag; numbers of 22 or more change nothing.
    bool set_bit(unsigned flag, bool value);
    void set_flags(std::uint32_t flags);
    // Flags become (old | set) & ~clear; returns the flags that changed.
    std::uint32_t modify(std::uint32_t set_mask, std::uint32_t clear_mask);

    static file_kind_flags without(const file_kind_flags& k, std::uint32_t mask);

private:
    std::uint32_t word_ = 0;
};

// The fields of a status, as they are kept on disk and in the index.
struct posix_file_status {};

template <class Traits>
class basic_file_status {
public:
    file_kind_flags kind;
    std::int64_t mtime = 0; // nanoseconds since the epoch
    std::int64_t atime = 0; // nanoseconds since the epoch
    std::uint64_t size = 0; // 0 for anything but a regular file
    file_id id;

    basic_file_status() = default;
    explicit basic_file_status(bool directory)
        : kind(directory ? file_kind_directory : file_kind_none, 0) {}
    explicit basic_file_status(std::uint64_t file_size)
        : kind(file_kind_regular, 0), size(file_size) {}
    basic_file_status(std::uint32_t file_kind, const file_id& fid, std::uint64_t file_size,
                      std::int64_t modification_time)
        : kind(file_kind, 0), mtime(modification_time), size(file_size), id(fid) {}

    void assign(const basic_file_status& o) { *this = o; }

    void fill_from_stat(const struct stat& st);

    // The access time is left out: reading a file must not count as a change.
    bool operator==(const basic_file_status& o) const {
        return kind == o.kind && id == o.id && mtime == o.mtime && size == o.size;
    }
    bool operator!=(const basic_file_status& o) const { return !(*this == o); }

    // Compares with an index item's local side, which holds its file id by pointer.
    template <class Local>
    bool equals_local(const Local& local) const {
        const file_id none;
        const file_id& other = local.id ? *local.id : none;
        return kind.same_kind(local.kind) && id == other && mtime == local.mtime &&
               size == local.size;
    }

    // Fills an index item's local side; its file id must already point somewhere.
    template <class Local>
    void copy_to_local(Local& local) const {
        local.kind.assign(kind);
        if (local.id)
            *local.id = id;
        local.mtime = mtime;
        local.atime = atime;
        local.size = size;
    }

    std::string identity_text() const;
};

using file_status = basic_file_status<posix_file_status>;

std::size_t hash_value(const file_status& s);
bool same_device(const file_status& a, const file_status& b);

// Record form: kind word, device, inode, modification time (two's complement) and
// size, each a varint. The access time is not stored; reading sets it to the
// modification time once the whole record has arrived.
byte_output& operator<<(byte_output& out, const file_id& id);
byte_output& operator<<(byte_output& out, const file_status& st);
byte_input& operator>>(byte_input& in, file_id& id);
byte_input& operator>>(byte_input& in, file_status& st);

// Reading a status from the file system; each first resets the status. A failure
// carries errno in the generic category, and the status keeps what was filled.
// Symbolic links are followed up to 10 levels when `follow` is set, never otherwise.
bool get_file_status(file_status& st, boost::system::error_code& ec, const path& p, bool follow);
void get_file_status_nothrow(file_status& st, const path& p, bool follow);
// When the item at p (links not followed) was made, in nanoseconds since the
// epoch, and its file id; nothing where the file system keeps no birth time.
std::optional<std::int64_t> birth_time(const path& p, file_id& id);
// True when target lies outside the tree of root and is neither root itself
// nor one of its ancestors (found by text or, through links, by identity).
bool is_outside_directory(const std::string& root, const std::string& target);

// Follows a link only when its target lies outside the tree of root and is neither
// the root nor one of its ancestors; other links are reported as links.
bool get_file_status_within(file_status& st, boost::system::error_code& ec, const path& p,
                            const path& root);
void get_file_status_within(file_status& st, const path& p, const path& root);

} // namespace velbox::util
