// The value kept for every path of the sync index: a local, a remote and a
// stable side, plus the little bookkeeping an item needs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "core/util/file_status.h"
#include "core/util/hashes.h"
#include "core/util/node_pool.h"
#include "core/util/shared_text.h"

namespace velbox::core {

// Owning pointer with value semantics: copies copy the pointee.
template <class T>
class deep_ptr {
public:
    deep_ptr() = default;
    explicit deep_ptr(const T& v) : p_(new T(v)) {}
    deep_ptr(const deep_ptr& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
    deep_ptr(deep_ptr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    deep_ptr& operator=(const deep_ptr& o) {
        if (this != &o)
            reset(o.p_ ? new T(*o.p_) : nullptr);
        return *this;
    }
    deep_ptr& operator=(deep_ptr&& o) noexcept {
        if (this != &o) {
            delete p_;
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~deep_ptr() { delete p_; }

    void reset(T* p = nullptr) {
        delete p_;
        p_ = p;
    }
    T* get() const { return p_; }
    T& operator*() const { return *p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// A value that reads like an owning pointer which always points at one: the
// file id of a status is used through `*id`, kept inside the record itself.
template <class T>
class inline_value {
public:
    inline_value() = default;
    inline_value(const T& v) : v_(v) {} // NOLINT: stands in for a pointer's braced init
    T* get() { return &v_; }
    const T* get() const { return &v_; }
    T& operator*() { return v_; }
    const T& operator*() const { return v_; }
    T* operator->() { return &v_; }
    const T* operator->() const { return &v_; }
    explicit operator bool() const { return true; }

private:
    T v_{};
};

// Digests of an item's content.
struct content_hashes {
    util::md5 md5_;
    util::sha256 sha256_;

    VELBOX_POOLED_OBJECT(content_hashes)

    bool operator==(const content_hashes& o) const {
        return md5_ == o.md5_ && sha256_ == o.sha256_;
    }
};

// Both absent, or both present with equal digests.
bool hashes_equal(const content_hashes* a, const content_hashes* b);

// The local status of an item as the index keeps it; `id` always holds a
// file id.
struct trinity_local_status {
    util::file_kind_flags kind;
    std::int64_t mtime = 0; // nanoseconds since the epoch
    std::int64_t atime = 0; // nanoseconds since the epoch
    std::uint64_t size = 0;
    inline_value<util::file_id> id{util::file_id()};

    trinity_local_status() = default;
    explicit trinity_local_status(const util::file_status& s) { s.copy_to_local(*this); }

    util::file_status to_status() const;
    const util::file_id& fid() const { return *id; }
    std::uint32_t word() const { return kind.word(); }
    std::uint32_t kind_value() const { return kind.kind(); }

    // Kind and flags, file id, modification time and size; the access time is ignored.
    bool operator==(const trinity_local_status& o) const {
        return kind == o.kind && *id == *o.id && mtime == o.mtime && size == o.size;
    }
    bool operator!=(const trinity_local_status& o) const { return !(*this == o); }
    // Compares with a stable status, whose flags hold the remote side's: only
    // the kind and the file-kind flags count there.
    bool same_local(const trinity_local_status& o) const {
        return kind.same_kind(o.kind) && *id == *o.id && mtime == o.mtime && size == o.size;
    }
    // Every field zero: the status of an item that could not be read.
    bool is_empty() const {
        return kind.word() == 0 && mtime == 0 && atime == 0 && size == 0 && *id == util::file_id();
    }
};

// The server's view of an item: which resource, under which name, seen when.
struct remote_identity {
    util::md5 id;
    util::shared_text name;
    util::shared_text version;

    // The version is a stamp, not part of the identity.
    bool same(const remote_identity& o) const { return id == o.id && name == o.name; }
};

// 32 bytes naming what a pending remote operation expects.
using item_id = util::sha256;

// The ids that stand for an expected outcome rather than content: kind 1 an
// expected collection, kind 2 any outcome (pending on a server operation),
// every other kind the all-zero expected removal.
const item_id& special_item_id(int kind);

struct alias_entry {
    std::optional<item_id> id;
    std::string version;
};

struct trinity_alias_map; // defined with the index, which knows its nodes

class trinity_item {
public:
    using local_status = trinity_local_status;
    using state_flags = std::uint32_t;

    struct local_item {
        deep_ptr<content_hashes> hashes;
        local_status status;

        local_item() = default;
        explicit local_item(const local_status& s) : status(s) {}
        local_item(const local_status& s, const content_hashes& h) : hashes(h), status(s) {}
        VELBOX_POOLED_OBJECT(local_item)

        bool operator==(const local_item& o) const {
            return hashes_equal(hashes.get(), o.hashes.get()) && status == o.status;
        }
        bool operator!=(const local_item& o) const { return !(*this == o); }
    };

    struct remote_item {
        deep_ptr<content_hashes> hashes;
        remote_identity identity;
        std::uint32_t kind_flags = 0; // kind in bits 0-2, flags in bits 3-24
        std::uint64_t size = 0;

        VELBOX_POOLED_OBJECT(remote_item)

        std::uint32_t kind() const { return kind_flags & 7u; }
        bool operator==(const remote_item& o) const {
            return hashes_equal(hashes.get(), o.hashes.get()) && identity.same(o.identity) &&
                   kind_flags == o.kind_flags && size == o.size;
        }
        bool operator!=(const remote_item& o) const { return !(*this == o); }
    };

    // The state both sides had when they last agreed: a local item followed by
    // the remote identity; the 22 flag bits of its status hold the remote flags.
    struct stable_item : local_item {
        remote_identity identity;

        stable_item() = default;
        stable_item(const local_item& l, const remote_identity& i) : local_item(l), identity(i) {}
        VELBOX_POOLED_OBJECT(stable_item)

        bool operator==(const stable_item& o) const {
            return local_item::operator==(o) && identity.same(o.identity);
        }
        bool operator!=(const stable_item& o) const { return !(*this == o); }
    };

    struct item_record {
        std::uint32_t incompleted = 0;
        std::uint32_t failed = 0;
        std::vector<alias_entry> aliases; // oldest first
        std::uint32_t status_code = 0;

        bool empty() const {
            return incompleted == 0 && failed == 0 && aliases.empty() && status_code == 0;
        }
        std::uint32_t get_incompleted() const { return incompleted; }
        std::uint32_t get_failed() const { return failed; }

        // Both operate on an item's record slot, creating or deleting the record.
        static void add_alias_entry(trinity_item& item, const std::optional<item_id>& id,
                                    const std::string& version);
        static bool pop_alias_entries(trinity_item& item, const std::optional<item_id>& id);
        static std::uint32_t add_failed(trinity_item& item, int delta);
        static std::uint32_t add_incompleted(trinity_item& item, int delta);
        static void reset_failed(trinity_item& item);
        static void reset_incompleted(trinity_item& item);
        static bool set_status_code(trinity_item& item, std::uint32_t code);
        static void clear_status_code(trinity_item& item);
        static void reset_marks(trinity_item& item);
        static void clear_aliases(trinity_item& item);
    };

    // A side pointer: null, the redundant marker, or an owned record.
    template <class T>
    class side {
    public:
        side() = default;
        side(const side& o) : p_(o.copy()) {}
        side& operator=(const side& o) {
            if (this != &o)
                reset(o.copy());
            return *this;
        }
        side(side&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
        side& operator=(side&& o) noexcept {
            if (this != &o) {
                reset(o.p_);
                o.p_ = nullptr;
            }
            return *this;
        }
        ~side() { reset(); }

        static T* marker() { return reinterpret_cast<T*>(std::uintptr_t(1)); }

        bool null() const { return p_ == nullptr; }
        bool redundant() const { return p_ == marker(); }
        bool present() const { return p_ != nullptr; }
        T* record() const { return redundant() ? nullptr : p_; }
        T* raw() const { return p_; }

        // Stores p (a record, the marker or null) and frees the old record.
        void reset(T* p = nullptr) {
            if (p_ && p_ != marker())
                delete p_;
            p_ = p;
        }
        void make_redundant() { reset(marker()); }
        T* release() {
            T* p = record();
            p_ = nullptr;
            return p;
        }

    private:
        T* copy() const { return (p_ && p_ != marker()) ? new T(*p_) : p_; }
        T* p_ = nullptr;
    };

    side<local_item> local;
    side<remote_item> remote;
    side<stable_item> stable;
    std::unique_ptr<trinity_alias_map> alias_map; // children with another remote name
    std::unique_ptr<item_record> record;
    state_flags flags = 0;
    // The slot of the node's entry in the index. It belongs to the node, not
    // to the value: copies and moves start without one, assignment and swap
    // leave it where it is.
    mutable std::uint32_t index_slot = ~std::uint32_t(0);
    boost::posix_time::ptime sync_time; // not-a-date-time when unset

    trinity_item() = default;
    trinity_item(const stable_item& s, bool remote_redundant);
    explicit trinity_item(const stable_item& s) : trinity_item(s, false) {}
    explicit trinity_item(const remote_item& r);
    explicit trinity_item(remote_item&& r);
    explicit trinity_item(const local_item& l);
    // Copies sides, counters, status code, flags and time; not the alias map
    // and not the alias entries.
    trinity_item(const trinity_item& o);
    trinity_item& operator=(const trinity_item& o);
    // Takes the sides over instead of copying them; otherwise as the copy
    // (the alias map and alias entries stay with the source).
    trinity_item(trinity_item&& o);
    ~trinity_item();

    void clear();
    // Exchanges every field with another item.
    void swap(trinity_item& o) noexcept;

    // Derived views.
    const stable_item* stable_record() const { return stable.record(); }
    const local_item* local_view() const {
        return local.redundant() ? stable.record() : local.record();
    }
    const local_status& local_status_view() const; // effective local status
    const local_status& stable_status() const;
    const content_hashes* local_hashes() const;
    const content_hashes* remote_hashes() const;
    const content_hashes* stable_hashes() const {
        return stable.record() ? stable.record()->hashes.get() : nullptr;
    }
    bool has_local() const { return local.present(); }
    bool has_remote() const { return remote.present(); }
    bool has_stable() const { return stable.record() != nullptr; }
    const util::md5& remote_id() const; // effective remote id
    const util::md5& stable_id() const;
    const std::string& remote_version() const; // effective remote version
    const std::string& stored_remote_name() const;
    // The remote kind: the record's, or the stable status kind when redundant; 0 without.
    std::uint32_t remote_kind() const;
    std::uint32_t remote_word() const;
    std::uint32_t status_code() const { return record ? record->status_code : 0; }
    bool has_aliases() const { return record && !record->aliases.empty(); }

    // Setters; each returns whether the item changed.
    bool set_local(const local_item& l);
    bool set_remote(const remote_item& r);
    bool set_stable(const stable_item& s);
    bool detach_stable();
    bool make_local_redundant();
    bool make_remote_redundant();
    bool drop_local();
    bool drop_remote();
    void replace_local(local_item* l) { local.reset(l); }
    void replace_remote(remote_item* r) { remote.reset(r); }
    void replace_stable(stable_item* s) { stable.reset(s); }

    // The newest alias id, absent without record or entries.
    std::optional<item_id> newest_alias_id() const;
    // Removes the newest alias entry, whatever its id; true while entries
    // remain. The record goes once it holds nothing.
    bool drop_newest_alias();

    // OR the bits in, or clear them; each returns the bits it changed.
    std::uint32_t add_state_flags(std::uint32_t bits) {
        const std::uint32_t added = bits & ~flags;
        flags |= bits;
        return added;
    }
    std::uint32_t remove_state_flags(std::uint32_t bits) {
        const std::uint32_t removed = bits & flags;
        flags &= ~bits;
        return removed;
    }
};

// The listing bits that an item's marks let through: excluded (0x20) and a
// local move (0x200) hold back the local bit, a twin wait (0x100) and a
// remote move (0x400) the remote bit.
constexpr std::uint32_t listing_bits_masked(std::uint32_t bits, std::uint32_t marks) {
    if (marks & (0x20u | 0x200u))
        bits &= ~0x1u;
    if (marks & (0x100u | 0x400u))
        bits &= ~0x2u;
    return bits;
}

// Whether two state words differ in the failed, excluded, hand-back or
// delayed-alias bit (0xe8).
constexpr bool state_flags_differ(std::uint32_t a, std::uint32_t b) {
    return ((a ^ b) & 0xe8u) != 0;
}

using local_item = trinity_item::local_item;
using remote_item = trinity_item::remote_item;
using stable_item = trinity_item::stable_item;
using item_record = trinity_item::item_record;

// Equality between the stable side and a remote item: kind, the 22 flags,
// hashes and identity (not the version).
bool stable_equals_remote(const stable_item& s, const remote_item& r);

// Builders.
stable_item stable_from_local_remote(const local_item& l, const remote_item& r);
stable_item stable_with_status(const stable_item& s, const trinity_local_status& status);
// The stable record with a new local status; its remote flag bits stay.
stable_item stable_with_local_status(const stable_item& s, const trinity_local_status& status);
stable_item stable_from_remote(const remote_item& r);
stable_item stable_from_local(const local_item& l);
remote_item remote_from_stable(const stable_item& s);
remote_item remote_with_name(const remote_item& r, const std::string& name);
local_item local_from_stable(const stable_item& s);

local_item local_item_from_status(const util::file_status& s, const util::md5& m,
                                  const util::sha256& h);
local_item local_item_from_status_unhashed(const util::file_status& s);

// True when the newest alias entry's id is not zero and bit 0 of its first byte is clear.
bool item_id_side_flag(const item_record* r);

// Item ids of pending operations.
item_id content_item_id(const util::sha256& content);
item_id move_item_id(const util::md5& remote_id, bool is_file);
item_id removal_item_id();
item_id collection_item_id();
item_id any_outcome_item_id();

} // namespace velbox::core
