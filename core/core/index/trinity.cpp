/*
 * Keeps a tree of items, whose values can hold a local, a remote and a stable side, together with
 * an index that finds nodes by hash, id, moved id and status code. Insert, move, erase and apply
 * methods change the tree and bring the index, the alias map and the pending change records along
 * with it. A redundant side has no record of its own and is read from the stable side, so it is
 * turned into a record before that stable side is replaced or handed on. Failed and incompleted
 * marks are counted up the chain of parents and reported through an event handler. The uploaded,
 * stored and failure tables belong to the whole process and share one mutex, which does not cover
 * the tree or the index.
 */
#include "core/core/index/trinity.h"

#include <cassert>
#include <cstring>
#include <limits>
#include <mutex>
#include <sys/stat.h>

#include "core/util/bytes.h"
#include "core/util/name_text.h"
#include "core/util/unicode.h"

namespace velbox::core {

using util::file_id;
using util::md5;
using util::path;
using util::sha256;

namespace pt = boost::posix_time;

// ---- small helpers ---------------------------------------------------------------

std::string short_hex(const md5& m) {
    // An empty digest becomes the single character "0", which cannot be confused with the eight
    // digits that any other digest gives.
    return m.empty() ? "0" : m.to_hex().substr(0, 8);
}
std::string short_hex(const sha256& h) {
    return h.empty() ? "0" : h.to_hex().substr(0, 8);
}

namespace {
const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
}

// Maps a time to a number that orders the special values as well: negative infinity lowest, then
// the real times, then an unset time one below the maximum, then positive infinity. This is the
// key used in index entries and differs from the saved form, where an unset time is -2.
std::int64_t sync_time_key(const pt::ptime& t) {
    if (t.is_pos_infinity())
        return std::numeric_limits<std::int64_t>::max();
    if (t.is_not_a_date_time())
        return std::numeric_limits<std::int64_t>::max() - 1;
    if (t.is_neg_infinity())
        return std::numeric_limits<std::int64_t>::min();
    return (t - epoch).total_microseconds();
}

// The saved form takes -1 for negative infinity and -2 for an unset time, and the maximum for
// positive infinity. sync_time_from_saved must keep the same three values, or lists already saved
// would read back differently.
std::int64_t sync_time_to_saved(const pt::ptime& t) {
    if (t.is_pos_infinity())
        return std::numeric_limits<std::int64_t>::max();
    if (t.is_not_a_date_time())
        return -2;
    if (t.is_neg_infinity())
        return -1;
    return (t - epoch).total_microseconds();
}

pt::ptime sync_time_from_saved(std::int64_t v) {
    // The three special values are tested before the range check: -2 and -1 lie inside the valid
    // range and would otherwise become moments just before 1970, while the maximum lies outside it
    // and would read as unset.
    if (v == -2)
        return pt::ptime(pt::not_a_date_time);
    if (v == -1)
        return pt::ptime(pt::neg_infin);
    if (v == std::numeric_limits<std::int64_t>::max())
        return pt::ptime(pt::pos_infin);
    // The time type holds the years 1400 to 9999; a saved value outside them
    // is damage, and rebuilding the time from it would overflow.
    static const std::int64_t earliest =
        (pt::ptime(boost::gregorian::date(1400, 1, 1)) - epoch).total_microseconds();
    // The last microsecond of the year 9999, so that the whole final day still counts as valid.
    static const std::int64_t latest =
        (pt::ptime(boost::gregorian::date(9999, 12, 31), pt::hours(24) - pt::microseconds(1)) -
         epoch)
            .total_microseconds();
    // A damaged value gives the same result as a saved -2, so callers see an item without a sync
    // time and need no separate error path.
    if (v < earliest || v > latest)
        return pt::ptime(pt::not_a_date_time);
    return epoch + pt::microseconds(v);
}

// A default id gives an empty digest instead of the hash of its bytes, so "no file id" stays
// recognisable through empty() and is left out where empty ids are.
md5 file_id_digest(const file_id& id) {
    if (id == file_id())
        return md5();
    // The whole byte form is hashed: two varints can exceed 16 bytes, and
    // cutting them would let distinct ids collide.
    std::vector<char> bytes;
    util::byte_output_vector<std::vector<char>> out(bytes);
    out << id;
    return util::compute_md5(bytes.data(), bytes.size());
}

// A linear search in the map's order: with two aliases of the same stored name the first one wins.
// Null means that no alias has the name.
trinity_node* trinity_alias_map::find_by_remote_name(const std::string& name) const {
    for (const auto& [n, p] : by_node)
        if (n->value.stored_remote_name() == name)
            return const_cast<trinity_node*>(n);
    return nullptr;
}

// ---- process-wide tables -----------------------------------------------------------

namespace {
// Upload completions on pool threads write these while the reduce step reads
// them on the core strand, so every access holds the mutex.
struct process_tables {
    std::mutex mutex;
    // Hashes registered for a path; one path can hold several until they are forgotten one by one
    // or dropped together.
    std::map<path, std::set<sha256>> uploaded;
    std::map<path, std::set<sha256>> stored;
    std::map<std::string, std::size_t> failures;
};
// The tables are built on first use, so a call made while other statics are still being
// initialised finds them ready.
process_tables& tables() {
    static process_tables t;
    return t;
}
using path_hashes = std::map<path, std::set<sha256>>;
// The member pointer selects the table, so the uploaded and the stored hashes share the same
// locking and lookup code. The first hash of a path creates its set.
void add_path_hash(path_hashes process_tables::*table, const path& p, const sha256& h) {
    auto& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    (t.*table)[p].insert(h);
}
bool path_hash_known(path_hashes process_tables::*table, const std::string& p, const sha256& h) {
    auto& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    // find is used instead of operator[], so that asking about an unknown path does not leave an
    // empty set behind.
    auto it = (t.*table).find(path(p));
    return it != (t.*table).end() && it->second.count(h) != 0;
}
// Only the one hash goes. A set that becomes empty stays under its path and answers "unknown" just
// as an absent path does; drop_uploaded_hashes removes the path itself.
void forget_path_hash(path_hashes process_tables::*table, const std::string& p, const sha256& h) {
    auto& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = (t.*table).find(path(p));
    if (it != (t.*table).end())
        it->second.erase(h);
}
} // namespace

void register_uploaded_hash(const path& p, const sha256& h) {
    add_path_hash(&process_tables::uploaded, p, h);
}

void register_stored_hash(const path& p, const sha256& h) {
    add_path_hash(&process_tables::stored, p, h);
}

// A path that was not counted reads as 0 and is not added to the table by the question.
std::size_t download_failures_of(const std::string& p) {
    auto& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.failures.find(p);
    return it == t.failures.end() ? 0 : it->second;
}

void count_download_failure(const std::string& p) {
    auto& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    ++t.failures[p];
}

void reset_trinity_statics() {
    auto& t = tables();
    // One lock spans the three clears, so another thread sees the tables either all filled or all
    // empty.
    std::lock_guard<std::mutex> lock(t.mutex);
    t.uploaded.clear();
    t.stored.clear();
    t.failures.clear();
}

bool trinity::uploaded_hash_known(const std::string& p, const sha256& h) {
    return path_hash_known(&process_tables::uploaded, p, h);
}

void trinity::forget_uploaded_hash(const std::string& p, const sha256& h) {
    forget_path_hash(&process_tables::uploaded, p, h);
}

// Drops the stored hashes of the path too, not only the uploaded ones, both under the same lock.
void trinity::drop_uploaded_hashes(const std::string& p) {
    auto& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.uploaded.erase(path(p));
    t.stored.erase(path(p));
}

bool trinity::stored_hash_known(const std::string& p, const sha256& h) {
    return path_hash_known(&process_tables::stored, p, h);
}

void trinity::forget_stored_hash(const std::string& p, const sha256& h) {
    forget_path_hash(&process_tables::stored, p, h);
}

void trinity::drop_download_failures(const std::string& p) {
    auto& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.failures.erase(p);
}

// ---- construction -----------------------------------------------------------------

trinity::trinity(std::ostream& log) : log_(log) {}

trinity::~trinity() {
    // Index entries hold plain pointers to tree nodes, so the index is emptied while the nodes
    // still exist.
    item_index_.clear();
    tree_.clear();
}

// With check set, this asserts that no lock is held and answers false, so in a build without
// assertions the caller goes on. Without it the answer tells callers to leave the tree alone, and
// the changing methods that ask it return early.
bool trinity::update_locked(bool check) const {
    if (check) {
        assert(locks_ == 0 && "locks_ == 0");
        return false;
    }
    return locks_ != 0;
}

// An empty pattern switches the filter off. A malformed one throws std::regex_error while the new
// filter is being built, before the assignment, so the previous filter stays in force.
void trinity::set_ignore_pattern(const std::string& pattern) {
    if (pattern.empty())
        name_filter_.reset();
    else
        name_filter_ = std::make_unique<std::regex>(pattern, std::regex::ECMAScript);
}

// The bit is not copied down to children, so the parents have to be asked too: an item is excluded
// when it or any folder above it carries the bit.
bool trinity::is_excluded(const node* n) {
    for (const node* c = n; c; c = c->parent)
        if (c->value.flags & excluded_bit)
            return true;
    return false;
}

// ---- entries ------------------------------------------------------------------------

namespace {
const md5& zero_id() {
    static const md5 zero;
    return zero;
}
} // namespace

// Gives the id under which an item that left this place can be found from its new one. A changed
// file id comes first and yields the digest of the stable file id; otherwise a remote id that
// differs from the stable one yields the stable id. With stable id A, a remote side that is gone
// gives A, and a remote side that still has A gives an empty id.
md5 trinity::moved_id_candidate(const node* n) const {
    const trinity_item& it = n->value;
    const stable_item* s = it.stable.record();
    if (!s)
        return md5();
    if (it.local_status_view().fid() != s->status.fid())
        return file_id_digest(s->status.fid());
    // A remote side that is gone has no id: the resource left this place.
    const md5& remote = it.remote.null() ? zero_id() : it.remote_id();
    if (it.stable_id() != remote)
        return it.stable_id();
    return md5();
}

// Fills every key except moved_id, which refresh_index_entry decides with the help of the previous
// entry. A side without hashes gives an empty hash as its key.
void trinity::fill_entry_keys(const node* n, index_entry& e) const {
    const trinity_item& it = n->value;
    const content_hashes* lh = it.local_hashes();
    e.local_sha256 = lh ? lh->sha256_ : sha256();
    const content_hashes* rh = it.remote_hashes();
    e.remote_sha256 = rh ? rh->sha256_ : sha256();
    e.remote_id = it.remote_id();
    e.status_code = it.status_code();
    e.fid = it.local_status_view().fid();
    e.sync_time = sync_time_key(it.sync_time);
}

index_entry trinity::make_index_entry(node* n) const {
    index_entry e;
    e.node = n;
    fill_entry_keys(n, e);
    e.moved_id = moved_id_candidate(n);
    return e;
}

const index_entry* trinity::entry_of(const node* n) const {
    return item_index_.find(n);
}

// Tells which sides an item has: 0x1 local, 0x2 local hashes, 0x4 a status code, 0x8 remote, 0x10
// remote hashes. An item with a hashed local side and a remote side without hashes gives 0x1 + 0x2
// + 0x8 = 0xb. refresh_index_entry answers with the same bits for what changed, so callers can
// treat both answers alike.
std::uint32_t trinity::presence_bits(const node* n) const {
    const trinity_item& it = n->value;
    std::uint32_t b = 0;
    if (it.has_local()) {
        b |= 0x1;
        if (it.local_hashes())
            b |= 0x2;
    }
    if (it.status_code())
        b |= 0x4;
    if (it.has_remote()) {
        b |= 0x8;
        if (it.remote_hashes())
            b |= 0x10;
    }
    return b;
}

void trinity::log_prop(node* n, const index_entry& e) {
    // Until both listings are complete, items would be logged half known, so nothing is written
    // before that, nor for excluded items.
    if (!local_listed || !remote_listed || is_excluded(n))
        return;
    std::string line = "PROP " + quoted_path(n);
    bool first = true;
    auto add = [&](const char* key, const std::string& value) {
        // The first value follows the path after a space and the later ones after a comma, as in
        // "lh=...,id=...,e=5".
        line += first ? " " : ",";
        first = false;
        line += key;
        line += "=";
        line += value;
    };
    if (!e.local_sha256.empty())
        add("lh", e.local_sha256.to_hex());
    if (!e.remote_sha256.empty())
        add("rh", e.remote_sha256.to_hex());
    if (e.fid != file_id())
        add("in", file_id_digest(e.fid).to_hex());
    if (!e.remote_id.empty())
        add("id", e.remote_id.to_hex());
    if (!e.moved_id.empty())
        add("rm", e.moved_id.to_hex());
    if (e.status_code)
        add("e", std::to_string(e.status_code));
    log_ << line << std::endl;
}

// Adds an entry only when the node has none. An existing entry is left as it is even if its keys
// are out of date; refresh_index_entry is the method that updates them. The root has no entry.
std::uint32_t trinity::index_node(node* n) {
    if (n == root())
        return 0;
    std::uint32_t bits = presence_bits(n);
    if (item_index_.contains(n))
        return bits;
    auto inserted = item_index_.insert(make_index_entry(n));
    // A node with nothing but an unhashed local side is not logged, as the line would tell little
    // more than its path.
    if (bits != 0x1)
        log_prop(n, *inserted.first);
    return bits;
}

// Compares the stored entry with the node's present state and returns a bit for each key that
// differs: 0x1 file id, 0x2 local hash, 0x4 status code, 0x8 remote id, 0x10 remote hash, 0x20
// moved id, 0x40 sync time. Call it after changing a node's sides, or lookups go on using the old
// keys. A node without an entry is indexed instead and gives its presence bits.
std::uint32_t trinity::refresh_index_entry(node* n) {
    if (n == root())
        return 0;
    const index_entry* it = item_index_.find(n);
    if (!it)
        return index_node(n);
    index_entry cur;
    cur.node = n;
    fill_entry_keys(n, cur);
    md5 candidate = moved_id_candidate(n);
    // The changes are made on a copy and put in with replace, because altering a key inside the
    // index would leave the entry sorted under its old value.
    index_entry e = *it;
    std::uint32_t bits = 0;
    if (e.local_sha256 != cur.local_sha256) {
        e.local_sha256 = cur.local_sha256;
        bits |= 0x2;
    }
    if (e.remote_sha256 != cur.remote_sha256) {
        e.remote_sha256 = cur.remote_sha256;
        bits |= 0x10;
    }
    if (e.remote_id != cur.remote_id) {
        e.remote_id = cur.remote_id;
        bits |= 0x8;
    }
    if (e.status_code != cur.status_code) {
        e.status_code = cur.status_code;
        bits |= 0x4;
    }
    if (e.fid != cur.fid) {
        // When the file id changes from F1 to F2, the digest of F1 becomes the moved id and
        // overrides the candidate from the stable side, so the file that had F1 can still be
        // traced to this path. A default F1 stands for no file and leaves the candidate as it was.
        if (e.fid != file_id())
            candidate = file_id_digest(e.fid);
        e.fid = cur.fid;
        bits |= 0x1;
    }
    if (e.moved_id != candidate) {
        e.moved_id = candidate;
        bits |= 0x20;
    }
    if (e.sync_time != cur.sync_time) {
        e.sync_time = cur.sync_time;
        bits |= 0x40;
    }
    if (bits)
        item_index_.replace(it, e);
    // A change of the sync time alone is not logged, since the line does not show that time.
    if (bits != 0 && bits != 0x40)
        log_prop(n, e);
    return bits;
}

void trinity::erase_entries(node* n, bool subtree) {
    if (!subtree) {
        item_index_.erase(n);
        return;
    }
    // The list runs in pre-order, so a subtree is the unbroken run from its top up to subtree_end,
    // and the top itself is included.
    node* stop = trinity_tree::subtree_end(n);
    for (node* c = n; c != stop; c = c->next)
        item_index_.erase(c);
}

// Call this while the node is still in its tree, because finding the end of the subtree needs its
// links. The subtree flag applies to the entries only; the alias call is made for the top node in
// both cases.
void trinity::unindex(node* n, bool subtree) {
    if (n == root())
        return;
    unmap_alias(n, false);
    erase_entries(n, subtree);
}

// The two flags widen the aliases and the entries from the node to its subtree independently of
// each other; the node itself gets both in every case. For the root nothing is done, not even for
// the nodes below it.
trinity::node* trinity::reindex(node* n, bool aliases_subtree, bool entries_subtree) {
    if (n == root())
        return n;
    node* stop = trinity_tree::subtree_end(n);
    if (aliases_subtree) {
        for (node* c = n; c != stop; c = c->next)
            map_alias(c);
    } else {
        map_alias(n);
    }
    if (entries_subtree) {
        for (node* c = n; c != stop; c = c->next)
            index_node(c);
    } else {
        index_node(n);
    }
    return n;
}

// ---- queries --------------------------------------------------------------------------

namespace {
// Collects the nodes into a vector, so a caller may change the index while going through the
// result. The pointers are still only good as long as their nodes are not erased.
template <class Tag, class Key>
std::vector<trinity_node*> nodes_by(const item_index_type& index, const Key& key) {
    std::vector<trinity_node*> out;
    auto range = index.get<Tag>().equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        out.push_back(it->node);
    return out;
}
} // namespace

std::vector<trinity::node*> trinity::items_by_md5(const md5& id) const {
    return nodes_by<by_remote_id>(item_index_, id);
}
std::vector<trinity::node*> trinity::items_by_moved_id(const md5& id) const {
    return nodes_by<by_moved_id>(item_index_, id);
}
std::vector<trinity::node*> trinity::items_by_sha256(const sha256& h) const {
    return nodes_by<by_local_sha256>(item_index_, h);
}
std::vector<trinity::node*> trinity::items_by_file_id(const file_id& id) const {
    return nodes_by<by_file_id>(item_index_, id);
}
// Asks about remote hashes, while known_sha256_in_index asks about local ones; the two are easily
// mixed up.
bool trinity::known_sha256_set_contains(const sha256& h) const {
    return item_index_.get<by_remote_sha256>().contains(h);
}
bool trinity::known_sha256_in_index(const sha256& h) const {
    return item_index_.get<by_local_sha256>().contains(h);
}
std::set<sha256> trinity::remote_sha256_set() const {
    std::set<sha256> out;
    // Items without a remote hash are in this view too, under the empty hash, and are skipped.
    for (const auto& e : item_index_.get<by_remote_sha256>())
        if (!e.remote_sha256.empty())
            out.insert(e.remote_sha256);
    return out;
}

// An empty string stands both for a path that is not in the tree and for an item whose local side
// has no hashes.
std::string trinity::local_sha256_hex(const path& p) {
    node* n = find(p);
    if (n == end())
        return std::string();
    const content_hashes* h = n->value.local_hashes();
    return h ? h->sha256_.to_hex() : std::string();
}

bool trinity::drop_newest_alias_at(const path& p) {
    node* n = find(p);
    return n != end() && n->value.drop_newest_alias();
}

trinity::node* trinity::next_retry_item() {
    auto idx = item_index_.get<by_status_rank>();
    // This relies on the view placing entries with a status code ahead of those without: when the
    // first one has code 0, no item is waiting for a retry.
    if (idx.empty() || idx.begin()->status_code == 0)
        return end();
    return idx.begin()->node;
}

// Finds the kind of another item that has, or had, the same remote id as this one. Kinds 1 and 2
// are returned at once, anything else is only kept as a fallback while the search goes on. With a
// stable side of kind 3 followed by a remote side of kind 1, the answer is 1. Zero means that
// nothing was found.
std::uint32_t trinity::other_kind_with_id(node* n) {
    const remote_item* r = n->value.remote.record();
    if (!r)
        return 0;
    std::vector<node*> nodes = items_by_md5(r->identity.id);
    // Items that the id has moved away from count as well, so a moved item is recognised from its
    // old place. A node present in both lists is merely looked at twice.
    std::vector<node*> moved = items_by_moved_id(r->identity.id);
    nodes.insert(nodes.end(), moved.begin(), moved.end());
    std::uint32_t answer = 0;
    for (node* o : nodes) {
        if (o == n)
            continue;
        const trinity_item& it = o->value;
        if (const remote_item* orr = it.remote.record()) {
            std::uint32_t k = orr->kind();
            if (k == 1 || k == 2)
                return k;
            answer = k;
        } else if (const stable_item* s = it.stable.record()) {
            std::uint32_t k = s->status.kind_value();
            if (k == 1 || k == 2)
                return k;
            if (k == 3)
                answer = 3;
        }
    }
    return answer;
}

std::uint32_t trinity::merge_state_flags_at(node* n, std::uint32_t bits) {
    // The two lowest bits are granted only where the parent has them, which keeps the rule that
    // test_and_clear_state_flags_at depends on when it skips subtrees. Asked for 0x3 below a
    // parent with 0x1, the item gains 0x1 only; the other bits pass unfiltered. The root is
    // measured against its own flags and so gains neither of the two here.
    const std::uint32_t pb = n->parent ? n->parent->value.flags : n->value.flags;
    return n->value.add_state_flags(bits & (pb | ~0x3u));
}

std::uint32_t trinity::merge_state_flags(const path& p, std::uint32_t bits) {
    node* n = find(p);
    return n == end() ? 0 : merge_state_flags_at(n, bits);
}

std::uint32_t trinity::test_and_clear_state_flags_at(node* n, std::uint32_t bits) {
    std::uint32_t was = n->value.remove_state_flags(bits);
    // The listing bits go for the whole subtree, and any that an item below
    // had counts as found; the root's own bits leave the tree's as they are.
    // No item holds a listing bit that its parent lacks, so an item that had
    // none is passed over with everything below it.
    if ((bits & 0x3) && n != root()) {
        node* stop = trinity_tree::subtree_end(n);
        for (node* c = n->next; c != stop;) {
            const std::uint32_t had = c->value.remove_state_flags(bits & 0x3);
            was |= had;
            c = had ? c->next : trinity_tree::subtree_end(c);
        }
    }
    return was;
}

std::uint32_t trinity::test_and_clear_state_flags(const path& p, std::uint32_t bits) {
    node* n = find(p);
    return n == end() ? 0 : test_and_clear_state_flags_at(n, bits);
}

// A stored name wins over the key. A key that is not valid UTF-8 gives an empty name, which the
// caller has to expect.
std::string trinity::remote_name(const trinity_item& item, const node* n) const {
    const std::string& stored = item.stored_remote_name();
    if (!stored.empty())
        return stored;
    return util::utf8_or_empty(n->key.native());
}

std::string trinity::item_url(const node* n) const {
    // From the node up: each level's name goes in front, a name that is not
    // valid UTF-8 as an empty component.
    std::string out;
    for (const node* c = n; c && c->parent; c = c->parent) {
        const trinity_item& item = c->value;
        std::string name;
        // The name in the remote record comes first, then the one in the stable record, and the
        // local key only when both are empty or absent.
        if (const remote_item* r = item.remote.record())
            name = r->identity.name;
        if (name.empty())
            if (const stable_item* s = item.stable.record())
                name = s->identity.name;
        if (name.empty())
            name = util::utf8_or_empty(c->key.native());
        out = out.empty() ? name : name + "/" + out;
    }
    return out;
}

trinity::node* trinity::find_child(node* dir, const path& name) {
    node* c = dir->child(name);
    return c ? c : end();
}

// Finds a child that would stand in the way of the given remote id: a child that already has this
// id is the same item and is answered with end(). With an empty id any child of that name counts.
trinity::node* trinity::find_other_child(node* dir, const path& name, const md5& remote_id) {
    node* c = find_child(dir, name);
    if (c != end() && !remote_id.empty() && c->value.remote_id() == remote_id)
        return end();
    return c;
}

trinity::node* trinity::find_child_case_folded(node* dir, const std::string& name) {
    if (!dir->children_)
        return end();
    // Built once and used for folding both the wanted name and the stored key, so the exceptions
    // affect the two alike.
    static const std::vector<util::code_point> exceptions = util::upper_case_exceptions();
    const std::string folded = util::utf8_to_upper(name, exceptions);
    util::detail::tree_map_component_less<path, std::less<path>> less;
    auto pos = dir->children_->lower_bound(std::string_view(folded), less);
    if (pos == dir->children_->end() ||
        util::utf8_to_upper(pos->key.native(), exceptions) != folded)
        return end();
    return &*pos;
}

// The first call, where current still equals base, numbers the base name; later calls go on from
// the variant tried before, so a caller can loop until a name is free.
path trinity::next_name_variant(const path& current, const path& base, bool is_directory) {
    if (current.string() != base.string())
        return current.with_numbered_name(is_directory, 0);
    return base.with_numbered_name(is_directory, 0);
}

bool trinity::is_read_only_item(const node* n) {
    // The bit is tested in the whole remote word. modify_remote_flags numbers its flags from bit
    // 3, so there the same bit is 0x400 >> 3 = 0x80.
    return (n->value.remote_word() & 0x400) != 0;
}

bool trinity::is_read_only_path(node* n) const {
    // The root is left out of the test, as it has no parent.
    for (node* c = n; c && c->parent; c = c->parent)
        if (is_read_only_item(c))
            return true;
    return false;
}

// Walks down from the root instead of finding the node first, so a path that is not in the tree
// yet is still read-only when a folder above it is. The walk ends with false at the first
// component that has no node.
bool trinity::is_read_only_path(const path& p) {
    node* at = root();
    for (const auto& component : p) {
        at = at->child(component);
        if (!at)
            return false;
        if (is_read_only_item(at))
            return true;
    }
    return false;
}

bool trinity::subtree_has_read_only(const path& p) {
    node* n = find(p);
    if (n == end())
        return false;
    node* stop = trinity_tree::subtree_end(n);
    // Starts after the node itself: only what lies below it is asked about.
    for (node* c = n->next; c != stop; c = c->next)
        if (is_read_only_item(c))
            return true;
    return false;
}

bool trinity::has_live_remote(const path& p) {
    node* n = find(p);
    return n != end() && !n->value.remote.redundant();
}

bool trinity::has_unsynced_remote_below(const path& p) {
    node* n = find(p);
    if (n == end())
        return false;
    node* stop = trinity_tree::subtree_end(n);
    for (node* c = n->next; c != stop;) {
        // An excluded item hides everything below it, so its whole subtree is jumped over.
        if (c->value.flags & excluded_bit) {
            c = trinity_tree::subtree_end(c);
            continue;
        }
        // A redundant remote side has no record and does not count, since it agrees with the
        // stable side.
        if (c->value.remote.record())
            return true;
        c = c->next;
    }
    return false;
}

// The node needs a parent and a remote record of its own; a redundant remote side is not enough.
// Flag 0x10 then requires a size of zero, and flag 0x20 requires that no direct child has a remote
// side.
bool trinity::is_remote_link_ready(node* n) const {
    const remote_item* r = n->value.remote.record();
    if (!n->parent || !r)
        return false;
    if ((r->kind_flags & 0x10) && r->size != 0)
        return false;
    if ((r->kind_flags & 0x20) && n->children_) {
        for (node& c : *n->children_)
            if (c.value.has_remote())
                return false;
    }
    return true;
}

bool trinity::holds_uploaded_content(node* n) const {
    const remote_item* r = n->value.remote.record();
    if (!r || !r->hashes)
        return false;
    return uploaded_hash_known(full_path(n), r->hashes->sha256_);
}

bool trinity::holds_stored_local_content(node* n) const {
    const local_item* l = n->value.local.record();
    // The hash compared is the local one, but without a remote record there is nothing to match it
    // with, so the answer is no.
    if (!l || !l->hashes || !n->value.remote.record())
        return false;
    return stored_hash_known(full_path(n), l->hashes->sha256_);
}

// Tells whether the two sides agree well enough to be recorded as in sync. The order matters: two
// redundant sides pass even when there are aliases, and aliases block every later case. After that
// an item passes with neither side present, with two folders, or with two items of kind 1 whose
// SHA-256 hashes are both known and equal; a single side fails.
bool trinity::can_confirm(node* n) const {
    const trinity_item& it = n->value;
    if (it.local.redundant() && it.remote.redundant())
        return true;
    if (it.has_aliases())
        return false;
    if (!it.has_local() && !it.has_remote())
        return true;
    if (!it.has_local() || !it.has_remote())
        return false;
    std::uint32_t lk = it.local_status_view().kind_value();
    std::uint32_t rk = it.remote_kind();
    if (lk == 2 && rk == 2)
        return true;
    const content_hashes* lh = it.local_hashes();
    const content_hashes* rh = it.remote_hashes();
    if (lk == 1 && lh && rh && lh->sha256_ == rh->sha256_)
        return true;
    return false;
}

bool trinity::is_broken_symlink(const std::string& sync_root, node* n) const {
    std::string p = sync_root;
    // Roots "/a" and "/a/" both lead to "/a/name"; an empty root leaves the path relative.
    if (!p.empty() && p.back() != '/')
        p += '/';
    p += full_path(n);
    struct stat st;
    // lstat looks at the link itself and stat follows it, so the link counts as broken when only
    // the second one fails. A path that does not exist, or is no link, is not a broken link.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    return ::stat(p.c_str(), &st) != 0;
}

// ---- structure operations ------------------------------------------------------------

std::pair<trinity::node*, bool> trinity::insert(node* start, const path& p,
                                                const trinity_item& item) {
    auto [n, inserted] = tree_.insert(start, p, item);
    // The root with false is how the insert methods report failure; transfer_between tests for it.
    if (n == end())
        return {root(), false};
    // Also a node that was there already: one made as an intermediate
    // component has no entry until something indexes it.
    reindex(n, false, false);
    return {n, inserted};
}

std::pair<trinity::node*, bool> trinity::insert(node* start, const path& p, trinity_item&& item) {
    std::string_view name;
    // The parent is looked up first, so when it cannot be found the method returns before anything
    // has been moved out of the caller's item.
    node* parent = trinity_tree::parent_for(start, p, name);
    if (!parent)
        return {root(), false};
    auto [n, inserted] = tree_.insert_child(parent, path(std::string(name)), std::move(item));
    reindex(n, false, false);
    return {n, inserted};
}

// Levels that do not exist yet are created with a copy of the given item. Only the last one is
// indexed here; the levels above it wait until something indexes them. An empty path gives back
// the start node.
trinity::node* trinity::insert_path(node* start, const path& p, const trinity_item& item) {
    node* cur = start;
    for (std::string_view c : p)
        cur = tree_.insert_child(cur, path(std::string(c)), item).first;
    if (cur != root())
        reindex(cur, false, false);
    return cur;
}

// Recording an empty item marks the path as gone for the saved state. It has to run while the node
// is still in the tree, because the full path is built from its parents.
void trinity::record_departure(const node* n) {
    if (incremental_allowed)
        record_change(full_path(n), trinity_item());
}

trinity::node* trinity::erase(node* n) {
    if (n == root())
        return end();
    // The order is fixed: the path and the subtree can only be read before the node is destroyed,
    // and the index must lose its pointers before that as well.
    record_departure(n);
    unindex(n, true);
    return tree_.erase(n);
}

void trinity::erase(const path& p) {
    node* n = find(p);
    if (n != end())
        erase(n);
}

trinity::node* trinity::erase_sibling(node* n) {
    if (n == root())
        return end();
    record_departure(n);
    unindex(n, true);
    return tree_.erase_sibling(n);
}

trinity::node* trinity::erase_node(node* n, const event_handler& h) {
    if (n == root())
        return end();
    // The flag, the parent and a copy of the name are taken first, since the node no longer exists
    // when alias_remove needs them.
    bool hand_back = n->value.flags & hand_back_bit;
    node* parent = n->parent;
    path name = n->key;
    node* next = erase(n);
    if (hand_back)
        alias_remove(parent, name, h);
    return next;
}

// A remote side that is already there is kept and answered with false. True means that this call
// gave the node its remote side, even if the node itself existed before.
std::pair<trinity::node*, bool> trinity::insert_remote(node* start, const path& p,
                                                       const remote_item& r) {
    node* existing = find_from(start, p);
    if (existing != end()) {
        if (!existing->value.has_remote()) {
            existing->value.set_remote(r);
            refresh_index_entry(existing);
            return {existing, true};
        }
        return {existing, false};
    }
    return insert(start, p, trinity_item(r));
}

std::pair<trinity::node*, bool> trinity::copy_remote_to(node* start, const path& p, node* source) {
    const trinity_item& s = source->value;
    remote_item r;
    // A redundant remote side has no record to copy, so an equal one is built from the stable
    // side.
    if (s.remote.redundant() && s.stable.record())
        r = remote_from_stable(*s.stable.record());
    else if (s.remote.record())
        r = *s.remote.record();
    else
        return {root(), false};
    // When the target name differs from the source key, the key is stored as the remote name so
    // that it is not lost: copying "a.txt" to "a (1).txt" keeps "a.txt" as the name.
    if (r.identity.name.empty() && p.filename().native() != source->key.native())
        r.identity.name = util::utf8_or_empty(source->key.native());
    return insert_remote(start, p, r);
}

std::pair<trinity::node*, bool> trinity::move_node(node* start, const path& p, trinity& src_index,
                                                   node* source) {
    bool other = &src_index != this;
    // The old place's saved records go with the node (only known before the move).
    const std::string from = !other && incremental_allowed ? full_path(source) : std::string();
    // Within one index the entries below the node can stay, as they refer to nodes and not to
    // paths. When the node comes from another index, its whole subtree has to leave that one.
    src_index.unindex(source, other);
    auto [n, moved] = tree_.move(start, p, src_index.tree_, source);
    if (n == end())
        return {root(), false};
    map_alias(n);
    if (moved && n->children_)
        for (node& c : *n->children_)
            map_alias(&c);
    if (other)
        reindex(n, true, true);
    else
        index_node(n);
    if (moved && incremental_allowed) {
        if (!other)
            record_change(from, trinity_item());
        // Every saved item of the subtree stands at a new path now.
        node* stop = trinity_tree::subtree_end(n);
        for (node* c = n; c != stop; c = c->next)
            if (c->value.has_remote() || c->value.has_stable())
                mark_changed(c);
    }
    return {n, moved};
}

std::pair<trinity::node*, bool> trinity::rename(node* n, const path& new_name) {
    return move_node(n->parent, new_name, *this, n);
}

// change_bytes_ is the sum of the encoded sizes of all pending records, so the sizes of the whole
// subtree are taken off before its records are erased.
void trinity::erase_change_subtree(const std::string& p) {
    auto cn = changes_.find(path(p));
    if (cn == changes_.end())
        return;
    // The subtree is one run of the pre-order list from its top.
    auto* n = cn.node();
    for (std::uint64_t k = n->count; k > 0; --k, n = n->next)
        change_bytes_ -= n->value.bytes.size();
    changes_.erase(cn);
}

void trinity::mark_changed(node* n) {
    if (n == root())
        return;
    record_change(full_path(n), n->value);
}

void trinity::record_change(const std::string& p, const trinity_item& item) {
    // An item with neither a remote nor a stable side is a departure and makes the pending records
    // below it pointless. With "d/a" and "d/b" pending, the departure of "d" removes both and
    // leaves one empty record at "d".
    if (!item.has_remote() && !item.has_stable())
        erase_change_subtree(p);
    const path key(p);
    auto* cur = changes_.root();
    for (auto it = key.begin(); it != key.end();) {
        // A component is looked up in place; only a new node takes a copy.
        const std::string_view name = *it;
        // The iterator is advanced here, after the name was read, so that the final component is
        // known before its node is made. Components above it get empty records when they are new,
        // and existing ones are left alone.
        const bool last = ++it == key.end();
        // A path past the folder's last change (items recorded in name
        // order) needs no search.
        auto* ch = cur->children_ && util::path_text_less(cur->last_child()->key.native(), name)
                       ? nullptr
                       : cur->child(name);
        if (!ch) {
            ch = changes_
                     .insert_child(cur, path{std::string(name)},
                                   last ? change_record(key, item) : change_record())
                     .first;
            change_bytes_ += ch->value.bytes.size();
        } else if (last) {
            // The old size is taken off before the record is encoded anew: one that grows from 40
            // to 55 bytes raises the total by 15.
            change_bytes_ -= ch->value.bytes.size();
            ch->value.encode(key, item);
            change_bytes_ += ch->value.bytes.size();
        }
        cur = ch;
    }
    changed = true;
}

void trinity::apply_state_record(const path& p, const trinity_item& rec) {
    apply_record(p, rec);
}

// When the path has no node yet, this overload moves the record's sides into the new node instead
// of copying them.
void trinity::apply_state_record(const path& p, trinity_item&& rec) {
    apply_record(p, std::move(rec));
}

// Brings one node to the state of a saved record and leaves its local side to the node. A record
// with neither saved side erases the path, an unknown path gets a new node, and a path without a
// reachable parent is ignored. If the record lacks one of the two sides, that side is also taken
// from the nodes below.
template <class Item>
void trinity::apply_record(const path& p, Item&& rec) {
    if (!rec.has_remote() && !rec.has_stable()) {
        erase(p);
        return;
    }
    // One descent finds the node or the place of a new one.
    std::string_view name;
    node* parent = tree_.parent_for(root(), p, name);
    if (!parent)
        return;
    node* n = parent->child(name);
    if (!n) {
        n = tree_.insert_child(parent, path(std::string(name)), std::forward<Item>(rec)).first;
        reindex(n, false, false);
        return;
    }
    trinity_item& it = n->value;
    if (it.sync_time != rec.sync_time)
        it.sync_time = rec.sync_time;
    if (!rec.has_remote()) {
        if (it.drop_remote())
            item_index_.erase(n);
        node* stop = trinity_tree::subtree_end(n);
        node* c = n->next;
        while (c != stop) {
            item_index_.erase(c);
            // Below an item without a remote side, a node that has no stable side either has
            // nothing left to save and is erased with its subtree.
            if (!c->value.has_stable()) {
                node* last = c->last();
                // Asked before the erase, because the node holding this link is destroyed by it.
                // The stop node lies outside the erased run and stays valid.
                bool stop_reached = last->next == stop;
                node* after = erase(c);
                c = stop_reached ? stop : after;
                continue;
            }
            if (!c->value.drop_remote()) {
                // A node that had no remote side to drop ends the descent, and the walk goes on
                // after its subtree.
                c = trinity_tree::subtree_end(c);
                continue;
            }
            c = c->next;
        }
    } else if (!rec.has_stable()) {
        // The remote side was read from the stable side that is about to go, so it gets a record
        // of its own first.
        if (it.remote.redundant() && it.stable.record())
            it.remote.reset(new remote_item(remote_from_stable(*it.stable.record())));
        it.detach_stable();
        node* stop = trinity_tree::subtree_end(n);
        node* c = n->next;
        while (c != stop) {
            trinity_item& ci = c->value;
            // The mirror of the case above: here the nodes without a remote side are erased, and
            // the others lose their stable side.
            if (!ci.has_remote()) {
                node* last = c->last();
                bool stop_reached = last->next == stop;
                node* after = erase(c);
                c = stop_reached ? stop : after;
                continue;
            }
            if (!ci.detach_stable()) {
                c = trinity_tree::subtree_end(c);
                continue;
            }
            c = c->next;
        }
    }
    if (const stable_item* s = rec.stable.record()) {
        // Without this a redundant remote side would silently take on the content of the new
        // stable side. The lines below make it redundant again when the record says so.
        if (it.remote.redundant() && it.stable.record())
            it.remote.reset(new remote_item(remote_from_stable(*it.stable.record())));
        it.set_stable(*s);
    }
    if (rec.remote.redundant()) {
        if (it.has_stable())
            it.make_remote_redundant();
    } else if (const remote_item* r = rec.remote.record()) {
        it.set_remote(*r);
    }
    refresh_index_entry(n);
}

void trinity::transfer_stable(const path& source, const path& target) {
    if (update_locked())
        return;
    node* s = find(source);
    if (s == end())
        return;
    // Creates the target, and the folders leading to it, when they do not exist yet.
    node* t = insert_path(root(), target, trinity_item());
    transfer_between(s, t);
    mark_changed(s);
}

void trinity::transfer_stable(node* source, node* target) {
    if (update_locked())
        return;
    transfer_between(source, target);
    mark_changed(source);
}

// Moves the stable side, the sync time and, child by child, the stable sides below from s to t; a
// source without a stable side does nothing. The target's own stable side is replaced. It marks
// the target as changed but leaves marking the top source to the caller.
void trinity::transfer_between(node* s, node* t, bool with_local) {
    trinity_item& si = s->value;
    if (!si.has_stable())
        return;
    t->value.detach_stable();
    // Redundant sides of the source are turned into records while the stable side is still here to
    // build them from.
    if (si.local.redundant())
        si.local.reset(new local_item(local_from_stable(*si.stable.record())));
    if (si.remote.redundant())
        si.remote.reset(new remote_item(remote_from_stable(*si.stable.record())));
    refresh_index_entry(s);
    // Without its file the moved stable side would read as deleted here
    // until the next listing, and a decision taken before that listing
    // would remove the server's item or copy it away as a conflict.
    if (with_local && t->value.local.null() && si.local.record())
        t->value.set_local(*si.local.record());
    // Ownership passes to the target with release, which leaves the source without a stable side.
    t->value.stable.reset(si.stable.release());
    // A folder is the one at its path: the stable side takes the status of
    // the folder now at the target, or the folder that stood at the source
    // before would count as moved here (two folders that swapped names).
    const local_item* tl = t->value.local.record();
    stable_item* ts = t->value.stable.record();
    if (tl && tl->status.kind_value() == 2 && ts->status.kind_value() == 2 &&
        !ts->status.same_local(tl->status))
        t->value.stable.reset(new stable_item(stable_with_local_status(*ts, tl->status)));
    t->value.sync_time = si.sync_time;
    refresh_index_entry(t);
    mark_changed(t);
    if (!s->children_)
        return;
    // The recursion can insert nodes, even into the child list being walked when source and target
    // overlap, so the children are collected first.
    std::vector<node*> kids;
    for (node& c : *s->children_)
        if (c.value.has_stable())
            kids.push_back(&c);
    for (node* c : kids) {
        node* tc = t->child(c->key);
        if (!tc)
            tc = insert(t, c->key, trinity_item()).first;
        if (tc != root()) {
            transfer_between(c, tc, with_local);
            // The child's saved sides changed as much as the top's did.
            mark_changed(c);
        }
    }
}

void trinity::move_alias(const path& source, const path& destination, bool local_files_moved) {
    if (update_locked())
        return;
    node* n = find(source);
    if (n == end())
        return;
    node* at = find(destination);
    if (at == end()) {
        move_node(root(), destination, *this, n);
        return;
    }
    // The destination stands in the index already (its local side, or the
    // server's items there): it takes the source's stable side, and the
    // source goes. When another of the server's items stands at the source
    // (two files that swapped names there), its remote side stays, to be
    // decided at its own path.
    const remote_item* r = n->value.remote.record();
    const stable_item* st = n->value.stable.record();
    // Decided before the transfer, which takes the stable side away from the source.
    const bool another_there = r && st && r->identity.id != st->identity.id;
    transfer_between(n, at, local_files_moved);
    mark_changed(n);
    if (another_there)
        return;
    erase(source);
}

// ---- state bookkeeping ----------------------------------------------------------------

void trinity::apply_state_bits(node* n, std::uint32_t set, std::uint32_t clear,
                               const event_handler& h, bool keep) {
    std::uint32_t old = n->value.flags;
    n->value.flags = old | set;
    std::uint32_t after1 = n->value.flags;
    std::uint32_t falling;
    if (!keep) {
        n->value.flags &= ~clear;
        falling = clear & after1;
    } else {
        falling = clear;
    }
    // Only a bit the node did not have yet counts as rising, so setting it twice is counted once.
    // With keep, the node's own flags do not lose the cleared bits and the counts are lowered
    // regardless; reset_failure_state uses this to withdraw a child's share from its parent.
    std::uint32_t rising = set & ~old;
    node* cur = n;
    for (;;) {
        trinity_item& it = cur->value;
        if (rising & failed_bit) {
            // A count covers the node's own mark and each direct child with a count above zero, so
            // only the step from 0 to 1 goes on to the parent. If "a" and "b" fail in folder "d",
            // "a" raises "d" and the root to 1, and "b" raises "d" to 2 and stops there.
            if (item_record::add_failed(it, 1) != 1)
                rising &= ~failed_bit;
        }
        if (rising & incompleted_bit) {
            if (item_record::add_incompleted(it, 1) != 1)
                rising &= ~incompleted_bit;
        }
        if (rising & failed_bit) {
            if (h)
                h(cur, event::failed);
        } else if (rising & incompleted_bit) {
            // A failure outranks an incomplete state: this event is held back while the node still
            // counts a failure.
            if (!(it.record && it.record->failed) && h)
                h(cur, event::incompleted);
        }
        // The counts are read before they are lowered. A level that had nothing to give up ends
        // the fall further down, so that its parents do not lose a count that came from elsewhere.
        std::uint32_t rem_failed = it.record ? it.record->failed : 0;
        std::uint32_t rem_incompleted = it.record ? it.record->incompleted : 0;
        if (falling & failed_bit) {
            // Only the step from 1 to 0 goes on. After "a" recovers, "d" still has 1 and the root
            // is left alone; after "b" recovers too, both reach 0 and report completed. Rising
            // bits were counted above, so a node that changes from incompleted to failed in one
            // call does not report completed in between.
            if (item_record::add_failed(it, -1) != 0)
                falling &= ~failed_bit;
        }
        if (falling & incompleted_bit) {
            if (item_record::add_incompleted(it, -1) != 0)
                falling &= ~incompleted_bit;
        }
        if (falling & failed_bit) {
            if (h)
                h(cur,
                  (it.record && it.record->incompleted) ? event::incompleted : event::completed);
        } else if (falling & incompleted_bit) {
            if ((!it.record || it.record->failed == 0) && h)
                h(cur, event::completed);
        }
        if (rem_failed == 0)
            falling &= ~failed_bit;
        if (rem_incompleted == 0)
            falling &= ~incompleted_bit;
        if (cur == root() || (rising == 0 && falling == 0))
            break;
        cur = cur->parent;
    }
}

// Withdraws the incompleted mark item by item over the subtree, so that the counts of all the
// parents follow and the handler hears of each folder that becomes complete.
void trinity::propagate_flags(node* n, const event_handler& h) {
    if (update_locked() || n == root())
        return;
    node* stop = trinity_tree::subtree_end(n);
    for (node* c = n; c != stop; c = c->next)
        apply_state_bits(c, 0, incompleted_bit, h, false);
}

void trinity::reset_failure_state(node* n, const event_handler& h) {
    trinity_item& it = n->value;
    if (it.record) {
        node* parent = n->parent ? n->parent : n;
        const item_record* pr = parent->value.record.get();
        // However many items below are marked, a child adds at most one to each of its parent's
        // counts, so one withdrawal per kind is enough, and only where both counts are above zero.
        std::uint32_t inc = (it.record->incompleted && pr && pr->incompleted) ? incompleted_bit : 0;
        if (it.record->failed && pr && pr->failed)
            apply_state_bits(parent, 0, inc | failed_bit, h, true);
        else if (inc)
            apply_state_bits(parent, 0, incompleted_bit, h, true);
    }
    if (n == root())
        return;
    // The parents are already settled, so the marks below are wiped in place without another climb
    // for each node.
    node* stop = trinity_tree::subtree_end(n);
    for (node* c = n; c != stop; c = c->next) {
        item_record::reset_marks(c->value);
        c->value.flags &= ~(incompleted_bit | failed_bit);
        refresh_index_entry(c);
    }
}

// A code other than zero marks the item as failed and ends its incompleted state; code zero takes
// the failed mark away. When the code did not change, the counts and events are left alone.
void trinity::prop_update_node(node* n, std::uint32_t code, const event_handler& h) {
    if (!item_record::set_status_code(n->value, code))
        return;
    refresh_index_entry(n);
    if (code)
        apply_state_bits(n, failed_bit, incompleted_bit, h, false);
    else
        apply_state_bits(n, 0, failed_bit, h, false);
}

void trinity::prop_update_at(const path& p, const event_handler& h) {
    node* n = find(p);
    if (n != end())
        prop_update_node(n, 0, h);
}

void trinity::clear_state_flags(const path& p, std::uint32_t bits) {
    if (update_locked())
        return;
    node* n = find(p);
    if (n != end())
        clear_state_flags_at(n, bits);
}

// Clears the bits and detaches the stable sides over a subtree. A node that lost a stable side has
// its children visited; one that had none is entered only if one of its two lowest bits went. With
// bits 0x1, an item with flags 0x3 is entered and one with 0x2 is skipped with everything below
// it.
void trinity::clear_state_flags_at(node* n, std::uint32_t bits) {
    if (update_locked() || n == root())
        return;
    node* stop = trinity_tree::subtree_end(n);
    node* c = n;
    while (c != stop) {
        std::uint32_t old = c->value.flags;
        c->value.flags &= ~bits;
        if (c->value.detach_stable()) {
            if (const index_entry* it = item_index_.find(c)) {
                index_entry e = *it;
                // Without a stable side there is no earlier id to have moved from, the same answer
                // that moved_id_candidate gives.
                e.moved_id = md5();
                item_index_.replace(it, e);
            }
            mark_changed(c);
            c = c->next;
            continue;
        }
        if ((old ^ c->value.flags) & 0x3)
            c = c->next;
        else
            c = trinity_tree::subtree_end(c);
    }
}

// Does for a single node what clear_state_flags_at does for a subtree, without touching its flags.
// A node that has no stable side is not marked as changed.
void trinity::detach_stable_at(node* n) {
    if (update_locked() || n == root() || !n->value.detach_stable())
        return;
    if (const index_entry* it = item_index_.find(n)) {
        index_entry e = *it;
        e.moved_id = md5();
        item_index_.replace(it, e);
    }
    mark_changed(n);
}

void trinity::clear_alias_lists(const path& p, bool subtree) {
    node* n = find(p);
    if (n == end())
        return;
    if (!subtree) {
        item_record::clear_aliases(n->value);
        return;
    }
    node* stop = trinity_tree::subtree_end(n);
    for (node* c = n; c != stop; c = c->next)
        item_record::clear_aliases(c->value);
}

// Sets and clears flags on the remote side and returns those that really changed, numbered as in
// the arguments. The result is 0 during a locked update or without a remote side, the same as for
// no change.
std::uint32_t trinity::modify_remote_flags(node* n, std::uint32_t set, std::uint32_t clear) {
    if (update_locked())
        return 0;
    trinity_item& it = n->value;
    auto apply = [&](std::uint32_t& word) {
        // The flags are the 22 bits from bit 3 up, and the bits around them are kept. For word
        // 0x402 with clear 0x80, the old flags are 0x402 >> 3 = 0x80 and the new ones 0, so the
        // word becomes 0x2 and 0x80 is returned. A flag that is both set and cleared ends up
        // cleared.
        std::uint32_t old = (word >> 3) & 0x3fffff;
        std::uint32_t nw = (old | set) & ~clear & 0x3fffff;
        word = (word & ~0x1fffff8u) | (nw << 3);
        return old ^ nw;
    };
    std::uint32_t changed_flags = 0;
    if (remote_item* r = it.remote.record()) {
        changed_flags = apply(r->kind_flags);
    } else if (it.remote.redundant() && it.stable.record()) {
        // The flags of a redundant remote side live in the stable status, so they are edited on a
        // copy of its word and written back there.
        std::uint32_t w = it.stable.record()->status.word();
        changed_flags = apply(w);
        it.stable.record()->status.kind = util::file_kind_flags::from_word(w);
    } else {
        return 0;
    }
    if (changed_flags)
        mark_changed(n);
    return changed_flags;
}

std::uint32_t trinity::modify_remote_flags(const path& p, std::uint32_t set, std::uint32_t clear) {
    node* n = find(p);
    if (n == end())
        return 0;
    return modify_remote_flags(n, set, clear);
}

void trinity::refresh_local_status(node* n, const local_item& listed) {
    trinity_item& it = n->value;
    if (it.local.redundant()) {
        // A redundant local side is described by the stable status, so a differing listing goes
        // into the stable side. That side is saved, hence the change record; a local record of its
        // own is replaced without one.
        stable_item* s = it.stable.record();
        if (s && !s->status.same_local(listed.status)) {
            it.stable.reset(new stable_item(stable_with_local_status(*s, listed.status)));
            mark_changed(n);
        }
        return;
    }
    if (!it.local.record() || it.local.record()->status != listed.status)
        it.set_local(listed);
}

void trinity::store_sync_time(node* n, const pt::ptime& t) {
    if (n == root() || n->value.sync_time == t)
        return;
    // Special values are compared by sort, without relying on how == treats them, so clearing an
    // unset time again causes no index update and no change record.
    if (n->value.sync_time.is_special() && t.is_special() &&
        n->value.sync_time.is_not_a_date_time() == t.is_not_a_date_time() &&
        n->value.sync_time.is_pos_infinity() == t.is_pos_infinity() &&
        n->value.sync_time.is_neg_infinity() == t.is_neg_infinity())
        return;
    n->value.sync_time = t;
    // The new time must be in place first, as the index entry and the change record are both built
    // from the node.
    refresh_index_entry(n);
    mark_changed(n);
    changed = true;
}

void trinity::set_sync_time_at(node* n) {
    store_sync_time(n, pt::microsec_clock::universal_time());
}

void trinity::set_sync_time(const path& p) {
    node* n = find(p);
    if (n != end())
        set_sync_time_at(n);
}

// An unset time is stored in the index as the maximum minus one, so a cleared item sorts after
// every real time there.
void trinity::clear_sync_time(node* n) {
    store_sync_time(n, pt::ptime(pt::not_a_date_time));
}

} // namespace velbox::core
