// The sync index: every item of the sync folder and of the remote disk with
// its local, remote and stable side, the secondary indexes over them, and the
// operations that bring observations in and report what must be done.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/core/index/index_services.h"
#include "core/core/index/item_index.h"
#include "core/core/index/trinity_item.h"
#include "core/util/bytes.h"
#include "core/util/hashes.h"
#include "core/util/tree_map.h"

namespace velbox::core {

using trinity_tree = util::tree_map<util::path, trinity_item, std::less<util::path>>;
static_assert(std::is_same_v<trinity_node, trinity_tree::node_type>);

// Children of a directory whose remote name differs from their local name.
struct trinity_alias_map {
    std::map<util::path, trinity_node*> by_name; // remote name, path order
    std::unordered_map<const trinity_node*, util::path> by_node;

    bool empty() const { return by_node.empty(); }
    trinity_node* find_by_remote_name(const std::string& name) const;
};

// The encoded state record of one changed path, waiting for the next frame.
struct change_record {
    std::vector<char> bytes;
    std::size_t mark = 0;

    change_record() = default;
    change_record(const util::path& p, const trinity_item& item) { encode(p, item); }
    void encode(const util::path& p, const trinity_item& item);
};

using change_tree = util::tree_map<util::path, change_record, std::less<util::path>>;

// The change set taken out of the index as one incremental frame, whose
// bytes are produced afterwards by whoever writes them, on any one thread
// at a time, while the index records the next changes afresh. Each record
// is freed once it has been read, so that no record is held twice.
class incremental_frame {
public:
    // Takes over the contents of the change set, which is left empty; the
    // bytes are the length of its records together.
    incremental_frame(change_tree& changes, std::uint64_t bytes, const std::string& version);
    incremental_frame(const incremental_frame&) = delete;
    incremental_frame& operator=(const incremental_frame&) = delete;

    // The frame's length in bytes, its check sum included.
    std::uint64_t size() const { return size_; }
    // Up to n next bytes of the frame; -1 once all of it has been read.
    std::int64_t read(char* out, std::size_t n);

private:
    change_tree changes_;
    change_tree::node_type* at_; // the next record to read, the root after the last
    std::size_t offset_ = 0;     // read of that record, then of the tail
    // The end mark and the version, followed by the check sum once the
    // records and the tail have gone through the hasher.
    std::vector<char> tail_;
    bool summed_ = false;
    util::md5_hasher hasher_;
    std::uint64_t size_ = 0;
};

// The 64-bit key of a sync time: unset and plus infinity above every time,
// minus infinity below.
std::int64_t sync_time_key(const boost::posix_time::ptime& t);
// Microseconds since 1970 with -2 unset, -1 minus infinity, INT64_MAX plus infinity.
std::int64_t sync_time_to_saved(const boost::posix_time::ptime& t);
boost::posix_time::ptime sync_time_from_saved(std::int64_t v);

// The md5 of a file id's byte form (zero for the zero id).
util::md5 file_id_digest(const util::file_id& id);

// Process-wide tables beside the index; safe to call from any thread.
void register_uploaded_hash(const util::path& p, const util::sha256& h);
// A content that the server answered as stored under the path (a PUT's 200
// or 201): the server held it then, whatever it holds now.
void register_stored_hash(const util::path& p, const util::sha256& h);
std::size_t download_failures_of(const std::string& p);
void count_download_failure(const std::string& p);
void reset_trinity_statics();

class trinity {
public:
    using node = trinity_node;

    enum class event : int {
        remove_local = 0,
        remove_remote = 1,
        download_file = 2,
        upload_file = 3,
        download_link = 4,
        upload_link = 5,
        create_directory = 6,
        create_collection = 7,
        local_added = 8,
        index_local = 9,
        local_removed = 10,
        remote_added = 11,
        remote_removed = 12,
        synchronized = 13,
        refresh_index = 14,
        verify_remove = 15,
        verify_upload = 16,
        reduce_local = 17,
        reduce_remote = 18,
        reduce_both = 19,
        conflict = 20,
        retry = 21,
        completed = 22,
        incompleted = 23,
        failed = 24,
        removed = 25,
    };
    using event_handler = std::function<void(node*, event)>;
    using local_map = std::map<util::path, trinity_item::local_item>;
    using remote_map = std::map<std::string, trinity_item::remote_item>;

    // State bits.
    static constexpr std::uint32_t local_listed_bit = 0x1;
    static constexpr std::uint32_t remote_listed_bit = 0x2;
    static constexpr std::uint32_t incompleted_bit = 0x4;
    static constexpr std::uint32_t failed_bit = 0x8;
    static constexpr std::uint32_t artifact_bit = 0x10;
    static constexpr std::uint32_t excluded_bit = 0x20;
    static constexpr std::uint32_t hand_back_bit = 0x40;
    static constexpr std::uint32_t delayed_alias_bit = 0x80;
    static constexpr std::uint32_t twin_wait_bit = 0x100;
    static constexpr std::uint32_t hold_local_bit = 0x200;
    static constexpr std::uint32_t hold_remote_bit = 0x400;

    explicit trinity(std::ostream& log);
    ~trinity();
    trinity(const trinity&) = delete;
    trinity& operator=(const trinity&) = delete;

    // ---- members --------------------------------------------------------
    std::string version;

    node* root() { return tree_.root(); }
    node* end() { return tree_.root(); }
    node* begin() { return tree_.root()->next; }
    std::uint64_t size() const { return tree_.size(); }
    node* find(const util::path& p) { return tree_.find(tree_.root(), p); }
    node* find_from(node* start, const util::path& p) { return tree_.find(start, p); }
    static std::string full_path(const node* n) { return trinity_tree::full_path_text(n); }
    std::string quoted_path(const node* n) const { return "\"" + full_path(n) + "\""; }

    const item_index_type& item_index() const { return item_index_; }
    std::ostream& log() { return log_; }

    // ---- setters, locks and queries ----------------------------------------
    bool update_locked(bool check = false) const;
    // A full state write holds the index while it streams it.
    void lock_updates() { ++locks_; }
    // True when the last hold is gone.
    bool unlock_updates() {
        if (locks_)
            --locks_;
        return locks_ == 0;
    }
    void set_ignore_pattern(const std::string& pattern);
    void set_listing_state(bool local, bool remote) {
        local_listed = local;
        remote_listed = remote;
    }
    void set_event_handler(const event_handler& h) { handler_ = h; }
    void set_cloud_operations(std::shared_ptr<cloud_operations> ops) {
        cloud_ops_ = std::move(ops);
    }
    void reset_cloud_operations() { cloud_ops_.reset(); }
    bool take_changed() {
        bool c = changed;
        changed = false;
        return c;
    }
    bool is_changed() const { return changed; }
    bool is_incremental_allowed() const { return incremental_allowed; }

    std::vector<node*> items_by_md5(const util::md5& remote_id) const;
    std::vector<node*> items_by_moved_id(const util::md5& id) const;
    std::vector<node*> items_by_sha256(const util::sha256& h) const;
    std::vector<node*> items_by_file_id(const util::file_id& id) const;
    bool known_sha256_set_contains(const util::sha256& h) const;
    bool known_sha256_in_index(const util::sha256& h) const;
    // Every distinct remote content digest of the index but the zero one.
    std::set<util::sha256> remote_sha256_set() const;
    // The local content digest in hex, the stable one's for a redundant
    // local side; empty for an unknown path or an unhashed local side.
    std::string local_sha256_hex(const util::path& p);
    node* next_retry_item();
    std::uint32_t other_kind_with_id(node* n);

    index_entry make_index_entry(node* n) const;
    const index_entry* entry_of(const node* n) const;

    // ORs the bits in, the listing bits only as far as the parent holds
    // them (the root is bound by its own); returns the bits that changed.
    std::uint32_t merge_state_flags_at(node* n, std::uint32_t bits);
    std::uint32_t merge_state_flags(const util::path& p, std::uint32_t bits);
    // Clears the bits, the listing bits for the whole subtree; returns those
    // that were set on the node or, for the listing bits, below it.
    std::uint32_t test_and_clear_state_flags_at(node* n, std::uint32_t bits);
    std::uint32_t test_and_clear_state_flags(const util::path& p, std::uint32_t bits);
    std::string remote_name(const trinity_item& item, const node* n) const;
    std::string item_url(const node* n) const;
    // The child of that name, or the end.
    node* find_child(node* dir, const util::path& name);
    // The same unless the child holds the given remote id (a zero id
    // never matches).
    node* find_other_child(node* dir, const util::path& name, const util::md5& remote_id);
    // The child whose upper-cased name equals the upper-cased name, or the end.
    node* find_child_case_folded(node* dir, const std::string& name);
    static util::path next_name_variant(const util::path& current, const util::path& base,
                                        bool is_directory);
    bool is_read_only_path(node* n) const;
    // Walks the path's components from the top: true at the first read-only
    // one, false at the first that the index does not hold.
    bool is_read_only_path(const util::path& p);
    // The remote side (the stable one for the marker) is read-only on the server.
    static bool is_read_only_item(const node* n);
    // A read-only item below the path's node (the node itself not counted).
    bool subtree_has_read_only(const util::path& p);
    // False for an unknown path, else true unless the remote side is the
    // redundant marker: an item without a remote side has nothing on the
    // server to hold back.
    bool has_live_remote(const util::path& p);
    // A node below the path's (the node itself not counted) has a remote
    // side that is a record: content on the server that this side has not
    // synced. Excluded subtrees are passed over.
    bool has_unsynced_remote_below(const util::path& p);
    bool is_remote_link_ready(node* n) const;
    bool holds_uploaded_content(node* n) const;
    // The local side still holds a content that the server stored under the
    // node's path: a remote side that differs came after it.
    bool holds_stored_local_content(node* n) const;
    bool can_confirm(node* n) const;
    bool is_broken_symlink(const std::string& sync_root, node* n) const;
    static bool is_excluded(const node* n); // the node or an ancestor carries 0x20

    // ---- structure operations ----------------------------------------------
    std::pair<node*, bool> insert(node* start, const util::path& p, const trinity_item& item);
    // The same, taking over an item that is no longer needed.
    std::pair<node*, bool> insert(node* start, const util::path& p, trinity_item&& item);
    std::pair<node*, bool> insert(const util::path& p, const trinity_item& item) {
        return insert(root(), p, item);
    }
    node* insert_path(node* start, const util::path& p, const trinity_item& item);
    node* erase(node* n);
    void erase(const util::path& p);
    node* erase_sibling(node* n);
    // Erases with the alias hand-back of a node that carried 0x40.
    node* erase_node(node* n, const event_handler& h);
    std::pair<node*, bool> insert_remote(node* start, const util::path& p, const remote_item& r);
    std::pair<node*, bool> copy_remote_to(node* start, const util::path& p, node* source);
    std::pair<node*, bool> move_node(node* start, const util::path& p, trinity& source_index,
                                     node* source);
    std::pair<node*, bool> rename(node* n, const util::path& new_name);
    void mark_changed(node* n);
    void apply_state_record(const util::path& p, const trinity_item& record);
    // The same, taking a record that is no longer needed (a state read).
    void apply_state_record(const util::path& p, trinity_item&& record);
    void transfer_stable(const util::path& source, const util::path& target);
    void transfer_stable(node* source, node* target);
    // After a completed move: the source node goes to the destination, or
    // hands its stable sides to the destination's node and goes. After a
    // local rename (`local_files_moved`) the destination's nodes that know no
    // local file yet take the source's as well: the files lie there now.
    void move_alias(const util::path& source, const util::path& destination,
                    bool local_files_moved = false);

    // ---- index maintenance -------------------------------------------------
    void unindex(node* n, bool subtree);
    node* reindex(node* n, bool aliases_subtree, bool entries_subtree);
    std::uint32_t index_node(node* n);
    std::uint32_t refresh_index_entry(node* n);

    // ---- state bookkeeping -------------------------------------------------
    void apply_state_bits(node* n, std::uint32_t set, std::uint32_t clear, const event_handler& h,
                          bool keep = false);
    void propagate_flags(node* n, const event_handler& h);
    void reset_failure_state(node* n, const event_handler& h);
    void prop_update_node(node* n, std::uint32_t code, const event_handler& h);
    void prop_update(node* n, const event_handler& h) { prop_update_node(n, 0, h); }
    void prop_update_at(const util::path& p, const event_handler& h);
    void clear_state_flags(const util::path& p, std::uint32_t bits);
    void clear_state_flags_at(node* n, std::uint32_t bits);
    // The stable side of this node alone is dropped, as the clearing of its
    // listing bits drops it, and the node is decided anew from its sides.
    void detach_stable_at(node* n);
    void clear_alias_lists(const util::path& p, bool subtree);
    std::uint32_t modify_remote_flags(node* n, std::uint32_t set, std::uint32_t clear);
    std::uint32_t modify_remote_flags(const util::path& p, std::uint32_t set, std::uint32_t clear);
    void refresh_local_status(node* n, const local_item& listed);
    void store_sync_time(node* n, const boost::posix_time::ptime& t);
    void set_sync_time_at(node* n);
    void set_sync_time(const util::path& p);
    void clear_sync_time(node* n);

    // ---- local side --------------------------------------------------------
    void set_local(const util::path& p, const local_item& l, const event_handler& h);
    void set_local_flagged(const util::path& p, const local_item& l, std::uint32_t bits,
                           const event_handler& h);
    void set_local_quiet(const util::path& p, const local_item& l, const event_handler& h);
    void set_local_at(node* n, const local_item& l, std::uint32_t bits, const event_handler& h);
    void set_local_at_default(node* n, const local_item& l, const event_handler& h) {
        set_local_at(n, l, 0, h);
    }
    void remove_local(const util::path& p, const event_handler& h);
    void remove_local_at(node* n, const event_handler& h);
    void list_local(const util::path& dir, const std::string& sync_root,
                    const std::shared_ptr<local_map>& entries, const event_handler& h);

    // ---- remote side -------------------------------------------------------
    void update_remote(node* n, const remote_item& r, std::uint32_t bits, const event_handler& h);
    void update_remote_checked(const util::path& p, const remote_item& r, const event_handler& h);
    void insert_remote_url(const std::string& remote_path, const remote_item& r,
                           const event_handler& h);
    void remove_remote(const util::path& p, const std::string& version, const event_handler& h);
    void remove_remote_url(const std::string& remote_path, const std::string& version,
                           const event_handler& h);
    void list_remote(const std::string& remote_path, const std::shared_ptr<remote_map>& entries,
                     const std::string& version, const event_handler& h);
    // Every stamp newer than the version (remote and stable sides, alias
    // entries, the index's own) becomes that version; true when one did.
    bool lower_stamps(const std::string& version);

    // ---- remote names ------------------------------------------------------
    util::path local_name_for_remote(const std::string& name, bool is_directory,
                                     bool top_level) const;
    util::path unique_local_name(node* n, const std::string& name);
    node* find_remote(const std::string& remote_path) {
        return find_remote_from(root(), remote_path);
    }
    node* find_remote_from(node* start, const std::string& remote_path);
    void check_pending_aliases(const util::path& p, const event_handler& h);
    void check_pending_aliases_remote(const std::string& remote_path, const event_handler& h);

    // ---- reduce ------------------------------------------------------------
    bool reduce_item(node* n, const event_handler& h, int mode);
    void update_state_flags(const util::path& p, std::uint32_t bits, const event_handler& h,
                            int mode);
    node* update_state_flags_at(node* n, std::uint32_t bits, const event_handler& h, int mode);
    void reduce(const util::path& p, const event_handler& h) { update_state_flags(p, 3, h, 2); }
    void reduce_local(const util::path& p, const event_handler& h) {
        update_state_flags(p, 3, h, 0);
    }
    void reduce_remote(const util::path& p, const event_handler& h) {
        update_state_flags(p, 3, h, 1);
    }
    void set_state_flags(const util::path& p, std::uint32_t bits, const event_handler& h) {
        update_state_flags(p, bits, h, 2);
    }
    void set_tree_state_flags(std::uint32_t bits, const event_handler& h);
    // The same walk in steps, so that a large index can be walked in slices:
    // begin grants the root its bits, each step walks the subtree of the
    // next child of the root and answers true once the walk is over.
    struct tree_walk {
        std::uint32_t bits = 0;
        std::uint32_t old = 0;
        std::optional<util::path> last; // the child of the root walked last
    };
    tree_walk begin_tree_state_flags(std::uint32_t bits);
    bool step_tree_state_flags(tree_walk& w, const event_handler& h);

    // ---- aliases and twins -------------------------------------------------
    void map_alias(node* n);
    bool unmap_alias(node* n, bool keep);
    util::path alias_add(node* dir, const util::path& local_form, const std::string& remote_name,
                         bool is_dir, const event_handler& h);
    bool alias_move(node* a, const util::path& new_name, const event_handler& h);
    bool alias_release(node* dir, const util::path& name, const event_handler& h,
                       const util::md5& remote_id);
    void alias_remove(node* dir, const util::path& freed, const event_handler& h);
    void resume_delayed_alias(node* a, const event_handler& h);
    void reduce_twins(const util::md5& remote_id, const event_handler& h);

    // ---- pending operations --------------------------------------------------
    void add_alias_record(const util::path& p, const item_id& id, const std::string& version);
    // Drops the newest alias entry of the path's item; true while entries
    // remain, false for an unknown path.
    bool drop_newest_alias_at(const util::path& p);
    bool reduce_pending(node* n, const event_handler& h);
    bool confirm(const util::path& p, const event_handler& h);

    // ---- state frames ------------------------------------------------------
    bool write_incremental_frame(util::byte_output& out);
    // The same frame taken out for writing later; null when
    // write_incremental_frame would write nothing. The change set is empty
    // afterwards either way.
    std::unique_ptr<incremental_frame> take_incremental_frame();
    // A frame that did not reach the file: its changes are only safe in a
    // full image, so no frame is written until one has been built.
    void incremental_write_failed() { full_image_needed_ = true; }
    bool full_image_needed() const { return full_image_needed_; }
    void full_image_built() { full_image_needed_ = false; }
    void adopt_state(trinity& other);
    void clear();
    void allow_incremental() { incremental_allowed = true; }

    // ---- views ---------------------------------------------------------------
    void collect_recent_items(recent_item_list& list, std::size_t maximum,
                              const std::string& folder);
    std::vector<node*> nodes_with_status(std::uint32_t code);
    void dump(std::ostream& out);

    // ---- settled items and status queries -------------------------------------
    // True when nothing is left to do for the item: both sides redundant, a
    // directory on both sides or the same file content on both sides, or no
    // side at all; never while alias entries wait.
    bool is_settled(const node* n) const;
    bool is_settled_at(const util::path& p);
    // The item whose status ranks highest (the first in path order among
    // equals), or the end when no item has a status to report.
    node* top_status_item();
    // The server paths of every remote folder below the node (all depths),
    // each losing its state bit 0x20.
    std::set<std::string> subdirectories_of(node* n);

    // The process-wide uploaded hashes table.
    static bool uploaded_hash_known(const std::string& p, const util::sha256& h);
    static void forget_uploaded_hash(const std::string& p, const util::sha256& h);
    static void drop_uploaded_hashes(const std::string& p);
    static bool stored_hash_known(const std::string& p, const util::sha256& h);
    static void forget_stored_hash(const std::string& p, const util::sha256& h);
    static void drop_download_failures(const std::string& p);

private:
    friend class trinity_state_access;

    template <class Item>
    void apply_record(const util::path& p, Item&& rec);
    void log_prop(node* n, const index_entry& e);
    util::md5 moved_id_candidate(const node* n) const;
    void fill_entry_keys(const node* n, index_entry& e) const;
    std::uint32_t presence_bits(const node* n) const;
    void erase_entries(node* n, bool subtree);
    void erase_change_subtree(const std::string& p);
    // Records the saved content of a path: the item's record, or a removal
    // of the path and everything below it when the item has no saved side.
    void record_change(const std::string& p, const trinity_item& item);
    // A node that leaves its place takes its saved records with it: the old
    // place is recorded as removed, so that no read of the state brings it
    // back.
    void record_departure(const node* n);
    void transfer_between(node* s, node* t, bool with_local = false);

    // local side helpers
    void grant(node* n, std::uint32_t bits);
    void settle_local(node* n, const event_handler& h, node*& next);
    bool local_parent_allows(node* n);
    bool mark_root_listed(std::uint32_t side_bit, bool empty_listing, const event_handler& h);
    void store_local(node* n, const local_item& l, std::uint32_t offer, const event_handler& h);
    std::uint32_t parent_bits(const node* n) const;
    void log_local(node* n, const std::string& suffix, const local_item* l, bool digest);

    // remote side helpers
    void update_remote_impl(node* n, const remote_item& r, std::uint32_t bits,
                            const event_handler& h);
    void remove_remote_on(node* n, const std::string& version, const event_handler& h);
    void settle_remote(node* n, const event_handler& h);
    void drop_remote_subtree(node* n, const event_handler& h);
    // `remote_state_stored`: a single item's new remote state was just
    // stored (no listing that grants the remote bit follows).
    void after_remote_refresh(node* n, std::uint32_t refresh_bits, const event_handler& h,
                              bool remote_state_stored = false);
    void move_children_under(node* a, node* b, bool listed, const event_handler& h);

    // reduce helpers
    void update_walk(node* n, std::uint32_t bits, const event_handler& h, int mode, node*& next);

    trinity_tree tree_;
    bool changed = false;
    std::ostream& log_;
    item_index_type item_index_{node_slot_hook{
        [](const trinity_node* n) noexcept { return n->value.index_slot; },
        [](const trinity_node* n, std::uint32_t s) noexcept { n->value.index_slot = s; }}};
    std::size_t locks_ = 0;
    std::unique_ptr<std::regex> name_filter_;
    change_tree changes_;
    // The length of the change set's records together: a frame's length is
    // known without a walk over them.
    std::uint64_t change_bytes_ = 0;
    bool incremental_allowed = false;
    bool full_image_needed_ = false;
    bool local_listed = false;
    bool remote_listed = false;
    event_handler handler_;
    std::shared_ptr<cloud_operations> cloud_ops_;
};

// First 8 hex digits of a digest, "0" for an all-zero value.
std::string short_hex(const util::md5& m);
std::string short_hex(const util::sha256& h);

} // namespace velbox::core
