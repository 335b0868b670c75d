/*
 * Holds an item's state as three sides, local, remote and stable, and converts between them. A
 * local or remote side may be marked redundant, which means that it equals the stable side and is
 * read from there. The stable side must therefore be changed through set_stable or detach_stable,
 * which first write out the redundant sides that would otherwise change with it. Counters, a
 * status code and alias entries sit in a separate record that is allocated on first use and freed
 * once empty. The functions at the end build item ids whose lowest bit in the first byte carries
 * meaning.
 */
#include "core/core/index/trinity_item.h"

#include "core/core/index/trinity.h"

namespace velbox::core {

using util::md5;
using util::sha256;

namespace {
// These shared defaults live until the program ends, so the getters can return references even
// when no side has a value.
const trinity_local_status& empty_status() {
    static const trinity_local_status s;
    return s;
}
const md5& zero_md5() {
    static const md5 m;
    return m;
}
const std::string& empty_string() {
    static const std::string s;
    return s;
}
// The low three bits of the same word hold the kind: 0x1a is kind 2 with flag bits 0x18.
constexpr std::uint32_t flag_bits = 0x1fffff8u; // bits 3-24
} // namespace

bool hashes_equal(const content_hashes* a, const content_hashes* b) {
    // Two missing hash sets are equal, while a missing one never equals a present one.
    if (!a || !b)
        return !a && !b;
    return *a == *b;
}

util::file_status trinity_local_status::to_status() const {
    util::file_status s;
    s.kind = kind;
    s.mtime = mtime;
    s.atime = atime;
    s.size = size;
    s.id = *id;
    return s;
}

// ---- item records --------------------------------------------------------

namespace {
// Keeps the rule that a record without content is not stored. Functions that may empty the record
// call this last, since it can free what they work on.
void drop_if_empty(trinity_item& item) {
    if (item.record && item.record->empty())
        item.record.reset();
}
item_record& ensure_record(trinity_item& item) {
    if (!item.record)
        item.record = std::make_unique<item_record>();
    return *item.record;
}
bool ids_equal(const std::optional<item_id>& a, const std::optional<item_id>& b) {
    if (!a || !b)
        return !a && !b;
    return *a == *b;
}
} // namespace

// Only the newest entry is compared. Ids A, A leave one entry, with the first version kept, while
// A, B, A leave three.
void item_record::add_alias_entry(trinity_item& item, const std::optional<item_id>& id,
                                  const std::string& version) {
    item_record& r = ensure_record(item);
    if (!r.aliases.empty() && ids_equal(r.aliases.back().id, id))
        return;
    r.aliases.push_back(alias_entry{id, version});
}

// Drops the oldest entry with this id together with those before it: popping B from A, B, C leaves
// C. An id that isn't listed changes nothing and returns false.
bool item_record::pop_alias_entries(trinity_item& item, const std::optional<item_id>& id) {
    if (!item.record)
        return false;
    auto& list = item.record->aliases;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (ids_equal(list[i].id, id)) {
            list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            // This may free the record that list refers to, so the loop must not go on.
            drop_if_empty(item);
            return true;
        }
    }
    return false;
}

namespace {
// Shared by both counters, with the field picked by member pointer. The count stops at zero: 1
// with a delta of -3 gives 0.
std::uint32_t add_count(trinity_item& item, std::uint32_t item_record::*field, int delta) {
    if (!item.record && delta <= 0)
        return 0;
    item_record& r = ensure_record(item);
    // Summed in 64 bits so that a negative delta can't wrap the unsigned counter.
    std::int64_t v = static_cast<std::int64_t>(r.*field) + delta;
    r.*field = v < 0 ? 0 : static_cast<std::uint32_t>(v);
    // Read before the drop, which may free the record.
    std::uint32_t result = r.*field;
    drop_if_empty(item);
    return result;
}
} // namespace

std::uint32_t item_record::add_failed(trinity_item& item, int delta) {
    return add_count(item, &item_record::failed, delta);
}
std::uint32_t item_record::add_incompleted(trinity_item& item, int delta) {
    return add_count(item, &item_record::incompleted, delta);
}
void item_record::reset_failed(trinity_item& item) {
    if (item.record) {
        item.record->failed = 0;
        drop_if_empty(item);
    }
}
void item_record::reset_incompleted(trinity_item& item) {
    if (item.record) {
        item.record->incompleted = 0;
        drop_if_empty(item);
    }
}
bool item_record::set_status_code(trinity_item& item, std::uint32_t code) {
    // Setting zero on an item without a record is no change, and it avoids allocating one just to
    // free it again.
    if (!item.record && code == 0)
        return false;
    item_record& r = ensure_record(item);
    bool changed = r.status_code != code;
    r.status_code = code;
    drop_if_empty(item);
    return changed;
}
void item_record::clear_status_code(trinity_item& item) {
    set_status_code(item, 0);
}
void item_record::reset_marks(trinity_item& item) {
    // Alias entries survive this, so the record goes away only if it has none.
    if (item.record) {
        item.record->failed = 0;
        item.record->incompleted = 0;
        item.record->status_code = 0;
        drop_if_empty(item);
    }
}
void item_record::clear_aliases(trinity_item& item) {
    if (item.record) {
        item.record->aliases.clear();
        drop_if_empty(item);
    }
}

const item_id& special_item_id(int kind) {
    static const item_id removal{};
    static const item_id collection = [] {
        item_id id{};
        id.data()[0] = 1;
        return id;
    }();
    static const item_id any = [] {
        item_id id{};
        id.data()[0] = 2;
        return id;
    }();
    // Kinds other than 1 and 2 fall back to the removal id.
    return kind == 1 ? collection : kind == 2 ? any : removal;
}

// ---- construction ---------------------------------------------------------

trinity_item::trinity_item(const stable_item& s, bool remote_redundant) {
    // Leaves the local side null. The remote side is either null or marked as equal to this stable
    // record.
    stable.reset(new stable_item(s));
    if (remote_redundant)
        remote.make_redundant();
}

trinity_item::trinity_item(const remote_item& r) {
    remote.reset(new remote_item(r));
}

trinity_item::trinity_item(remote_item&& r) {
    remote.reset(new remote_item(std::move(r)));
}

trinity_item::trinity_item(const local_item& l) {
    local.reset(new local_item(l));
}

// Copies the three sides, flags, sync time and marks. The alias map holds pointers to the child
// nodes of the original, so the copy starts without one, and alias entries are left behind too.
trinity_item::trinity_item(const trinity_item& o)
    : local(o.local), remote(o.remote), stable(o.stable), flags(o.flags), sync_time(o.sync_time) {
    if (o.record) {
        auto r = std::make_unique<item_record>();
        r->incompleted = o.record->incompleted;
        r->failed = o.record->failed;
        r->status_code = o.record->status_code;
        if (!r->empty())
            record = std::move(r);
    }
}

trinity_item::trinity_item(trinity_item&& o)
    : local(std::move(o.local)), remote(std::move(o.remote)), stable(std::move(o.stable)),
      flags(o.flags), sync_time(o.sync_time) {
    const item_record* src = o.record.get();
    // Moving follows the same rule as copying: alias entries and the alias map stay with the
    // source. The record is taken over whole only when it has marks and no entries; otherwise just
    // the marks are copied.
    if (src && (src->incompleted || src->failed || src->status_code)) {
        if (src->aliases.empty()) {
            record = std::move(o.record);
        } else {
            auto r = std::make_unique<item_record>();
            r->incompleted = o.record->incompleted;
            r->failed = o.record->failed;
            r->status_code = o.record->status_code;
            record = std::move(r);
        }
    }
}

trinity_item& trinity_item::operator=(const trinity_item& o) {
    // Assignment swaps with a fresh copy, so the target loses its own alias map and alias entries.
    // Without this test, assigning an item to itself would lose them as well.
    if (this != &o) {
        trinity_item copy(o);
        copy.swap(*this);
    }
    return *this;
}

trinity_item::~trinity_item() = default;

void trinity_item::clear() {
    local.reset();
    remote.reset();
    stable.reset();
    alias_map.reset();
    record.reset();
    // sync_time is left as it was.
    flags = 0;
}

// Unlike copy and move, this exchanges the alias maps and the full records too.
void trinity_item::swap(trinity_item& o) noexcept {
    std::swap(local, o.local);
    std::swap(remote, o.remote);
    std::swap(stable, o.stable);
    std::swap(alias_map, o.alias_map);
    std::swap(record, o.record);
    std::swap(flags, o.flags);
    std::swap(sync_time, o.sync_time);
}

// ---- derived views --------------------------------------------------------

const trinity_local_status& trinity_item::local_status_view() const {
    // With no local view the stable status is returned, so a kind read here doesn't prove that a
    // local side exists; ask has_local() for that.
    if (const local_item* l = local_view())
        return l->status;
    if (const stable_item* s = stable.record())
        return s->status;
    return empty_status();
}

const trinity_local_status& trinity_item::stable_status() const {
    if (const stable_item* s = stable.record())
        return s->status;
    return empty_status();
}

const content_hashes* trinity_item::local_hashes() const {
    const local_item* l = local_view();
    return l ? l->hashes.get() : nullptr;
}

const content_hashes* trinity_item::remote_hashes() const {
    // A null remote side gives null here, even when a stable record with hashes exists.
    if (remote.redundant())
        return stable.record() ? stable.record()->hashes.get() : nullptr;
    return remote.record() ? remote.record()->hashes.get() : nullptr;
}

const md5& trinity_item::remote_id() const {
    // Falls back to the stable record whenever the remote side has no record, be it redundant or
    // null. An item without a remote side can thus still report an id, and the same holds for
    // remote_version and stored_remote_name.
    if (remote_item* r = remote.record())
        return r->identity.id;
    if (stable_item* s = stable.record())
        return s->identity.id;
    return zero_md5();
}

const md5& trinity_item::stable_id() const {
    if (stable_item* s = stable.record())
        return s->identity.id;
    return zero_md5();
}

const std::string& trinity_item::remote_version() const {
    if (remote_item* r = remote.record())
        return r->identity.version;
    if (stable_item* s = stable.record())
        return s->identity.version;
    return empty_string();
}

const std::string& trinity_item::stored_remote_name() const {
    if (remote_item* r = remote.record())
        return r->identity.name;
    if (stable_item* s = stable.record())
        return s->identity.name;
    return empty_string();
}

std::uint32_t trinity_item::remote_word() const {
    if (remote_item* r = remote.record())
        return r->kind_flags;
    // Stricter than remote_id: the stable word counts only for a redundant side, so a null remote
    // side has kind 0. Bits outside the kind and the flag bits are masked off.
    if (remote.redundant() && stable.record())
        return stable.record()->status.word() & (flag_bits | 7u);
    return 0;
}

std::uint32_t trinity_item::remote_kind() const {
    return remote_word() & 7u;
}

std::optional<item_id> trinity_item::newest_alias_id() const {
    // nullopt stands both for an empty list and for a newest entry that carries no id.
    if (!record || record->aliases.empty())
        return std::nullopt;
    return record->aliases.back().id;
}

bool trinity_item::drop_newest_alias() {
    if (!record || record->aliases.empty())
        return false;
    record->aliases.pop_back();
    // The result tells whether entries remain, not whether one was dropped, and it is taken before
    // the record may be freed.
    const bool remaining = !record->aliases.empty();
    if (record->empty())
        record.reset();
    return remaining;
}

// ---- comparisons and builders ----------------------------------------------

bool stable_equals_remote(const stable_item& s, const remote_item& r) {
    // Kind, flag bits, hashes and identity must match. Size, times and word bits above 24 take no
    // part.
    std::uint32_t sw = s.status.word();
    return (sw & 7u) == r.kind() && (sw & flag_bits) == (r.kind_flags & flag_bits) &&
           hashes_equal(s.hashes.get(), r.hashes.get()) && s.identity.same(r.identity);
}

stable_item stable_from_local_remote(const local_item& l, const remote_item& r) {
    stable_item s(l, r.identity);
    // The kind and the bits above 24 come from the local side, the flag bits from the remote one:
    // local 0x1 with remote 0xa gives 0x9.
    std::uint32_t w = (l.status.word() & ~flag_bits) | (r.kind_flags & flag_bits);
    s.status.kind = util::file_kind_flags::from_word(w);
    return s;
}

stable_item stable_with_status(const stable_item& s, const trinity_local_status& status) {
    stable_item n(s);
    n.status = status;
    return n;
}

stable_item stable_with_local_status(const stable_item& s, const trinity_local_status& status) {
    stable_item n(s);
    n.status = status;
    // Takes the kind from the new status but keeps the flag bits of the old stable record: status
    // 0x2 over stable 0x19 gives 0x1a. stable_with_status replaces the whole word instead.
    std::uint32_t w = (status.word() & 7u) | (s.status.word() & flag_bits);
    n.status.kind = util::file_kind_flags::from_word(w);
    return n;
}

stable_item stable_from_remote(const remote_item& r) {
    stable_item s;
    if (r.hashes)
        s.hashes.reset(new content_hashes(*r.hashes));
    s.identity = r.identity;
    // Only kind and size are filled in the status; the remote item supplies no times or file id.
    s.status.kind = util::file_kind_flags::from_word(r.kind_flags & (flag_bits | 7u));
    s.status.size = r.size;
    return s;
}

stable_item stable_from_local(const local_item& l) {
    // The identity stays empty, as no remote item is known yet.
    return stable_item(l, remote_identity());
}

remote_item remote_from_stable(const stable_item& s) {
    remote_item r;
    if (s.hashes)
        r.hashes.reset(new content_hashes(*s.hashes));
    r.identity = s.identity;
    r.kind_flags = s.status.word() & (flag_bits | 7u);
    std::uint32_t k = r.kind_flags & 7u;
    // Kinds 2 and 3 carry no size on the remote side, whatever the stable status says.
    r.size = (k == 2 || k == 3) ? 0 : s.status.size;
    return r;
}

remote_item remote_with_name(const remote_item& r, const std::string& name) {
    remote_item n(r);
    n.identity.name = name;
    return n;
}

local_item local_from_stable(const stable_item& s) {
    local_item l;
    // The hashes are copied into a new object, so the local side stays valid once the stable
    // record is replaced.
    if (s.hashes)
        l.hashes.reset(new content_hashes(*s.hashes));
    l.status = s.status;
    return l;
}

local_item local_item_from_status(const util::file_status& s, const md5& m, const sha256& h) {
    content_hashes c;
    c.md5_ = m;
    c.sha256_ = h;
    return local_item(trinity_local_status(s), c);
}

local_item local_item_from_status_unhashed(const util::file_status& s) {
    return local_item(trinity_local_status(s));
}

// ---- setters ---------------------------------------------------------------

bool trinity_item::set_local(const local_item& l) {
    // As in the other setters, true means that the side was replaced, while false means that the
    // given value was treated as already present.
    if (local.redundant()) {
        if (stable.record() && stable.record()->status.same_local(l.status))
            return false;
    } else if (local.record() && *local.record() == l) {
        return false;
    }
    local.reset(new local_item(l));
    return true;
}

bool trinity_item::set_remote(const remote_item& r) {
    if (remote.redundant() && stable.record()) {
        stable_item* s = stable.record();
        // A match keeps the side redundant. A new version alone is written into the stable record
        // and still returns false, so callers see no change.
        if (stable_equals_remote(*s, r)) {
            if (s->identity.version != r.identity.version)
                s->identity.version = r.identity.version;
            return false;
        }
    } else if (remote_item* cur = remote.record()) {
        if (*cur == r) {
            if (cur->identity.version != r.identity.version)
                cur->identity.version = r.identity.version;
            return false;
        }
    }
    remote.reset(new remote_item(r));
    return true;
}

bool trinity_item::set_stable(const stable_item& s) {
    stable_item* old = stable.record();
    if (old && *old == s)
        return false;
    // Redundant sides still describe the old stable record. Where the new one differs from it, the
    // side gets its own copy of the old values before old is destroyed; where it agrees, the side
    // stays redundant against the new record.
    if (old) {
        if (local.redundant()) {
            local_item l = local_from_stable(*old);
            if (!l.status.same_local(s.status) || !hashes_equal(l.hashes.get(), s.hashes.get()))
                local.reset(new local_item(std::move(l)));
        }
        if (remote.redundant()) {
            remote_item r = remote_from_stable(*old);
            if (!stable_equals_remote(s, r))
                remote.reset(new remote_item(std::move(r)));
        }
    }
    stable.reset(new stable_item(s));
    return true;
}

// Both redundant sides get records of their own before the stable one goes, so the local and
// remote views keep their values.
bool trinity_item::detach_stable() {
    stable_item* s = stable.record();
    if (!s)
        return false;
    if (local.redundant())
        local.reset(new local_item(local_from_stable(*s)));
    if (remote.redundant())
        remote.reset(new remote_item(remote_from_stable(*s)));
    stable.reset();
    return true;
}

// Nothing is compared here: the caller must know that the stable record already says the same,
// because the side is read from there from now on.
bool trinity_item::make_local_redundant() {
    if (local.redundant())
        return false;
    local.make_redundant();
    return true;
}

bool trinity_item::make_remote_redundant() {
    if (remote.redundant())
        return false;
    remote.make_redundant();
    return true;
}

bool trinity_item::drop_local() {
    // A redundant mark counts as a side and is dropped as well; the stable record stays untouched.
    if (local.null())
        return false;
    local.reset();
    return true;
}

bool trinity_item::drop_remote() {
    if (remote.null())
        return false;
    remote.reset();
    return true;
}

// ---- item ids ----------------------------------------------------------------

bool item_id_side_flag(const item_record* r) {
    if (!r || r->aliases.empty() || !r->aliases.back().id)
        return false;
    // True for a non-empty newest id whose first byte is even. Content ids, file moves and the
    // any-outcome id qualify, while the collection id and moves of non-files are odd.
    const item_id& id = *r->aliases.back().id;
    return !id.empty() && (id.data()[0] & 1u) == 0;
}

item_id content_item_id(const sha256& content) {
    item_id id = content;
    // Clears the lowest bit of the first byte, so 0x7f becomes 0x7e. Ids that differ only in this
    // bit become the same.
    id.data()[0] &= 0xfe;
    return id;
}

item_id move_item_id(const md5& remote_id, bool is_file) {
    // Hashes the 16 raw bytes of the remote id, then overwrites the lowest bit with the type: a
    // first byte of 0x7f becomes 0x7e for a file and stays 0x7f otherwise.
    item_id id = util::compute_sha256(reinterpret_cast<const char*>(remote_id.data()), 16);
    if (is_file)
        id.data()[0] &= 0xfe;
    else
        id.data()[0] |= 0x01;
    return id;
}

item_id removal_item_id() {
    // The same value that special_item_id returns for kind 0, here as a copy of its own.
    return item_id();
}

item_id collection_item_id() {
    item_id id;
    // Odd, so item_id_side_flag is false for it; equal to special_item_id(1).
    id.data()[0] = 1;
    return id;
}

item_id any_outcome_item_id() {
    item_id id;
    // Even and not empty, so item_id_side_flag is true for it; equal to special_item_id(2).
    id.data()[0] = 2;
    return id;
}

} // namespace velbox::core
