// The core's local side: the directory monitors and the registry of what
// they watch for which sync path, the handling of their events, the queue of
// pending local changes and the pass that brings them into the index one
// path at a time, and the start of the digest bank.
#pragma once

#include "core/core/local/exclude_list.h"
#include "core/core/local/special_folders.h"
#include "core/core/tasks/task_engine.h"
#include "core/linux/dir_monitor.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velbox::core::detail {

// One pending local change.
struct item_flags {
    static constexpr std::uint8_t changed_bit = 0x1;
    static constexpr std::uint8_t subtree_bit = 0x2;
    static constexpr std::uint8_t reduce_bit = 0x4;

    std::uint32_t value = 0; // 0 process, 1 skip (the core's own change)
    std::uint8_t flags = 0;

    void set(std::uint32_t v, bool changed, bool subtree, bool reduce_after_listing) {
        value = v;
        flags = static_cast<std::uint8_t>(
            (flags & ~(changed_bit | subtree_bit | reduce_bit)) | (changed ? changed_bit : 0) |
            (subtree ? subtree_bit : 0) | (reduce_after_listing ? reduce_bit : 0));
    }
    bool changed() const { return flags & changed_bit; }
    bool subtree() const { return flags & subtree_bit; }
    bool reduce_after_listing() const { return flags & reduce_bit; }
};

class local_side : public task_engine {
    friend struct core_test_access;

public:
    using monitor_type = dir_monitor;
    using duration = boost::posix_time::time_duration;
    // Runs `h` once `d` has passed unless the handle is dropped before; tests
    // put it on a clock they advance.
    using delay_function =
        std::function<std::shared_ptr<void>(duration d, std::function<void()> h)>;

    void set_local_delay_function(delay_function f);

    // --- the exclude list's edits (each takes the core mutex) -------------------
    // `forced`: the exclusion holds over unsynchronised local changes.
    void exclude_add_url(const std::string& url, bool forced);
    void exclude_add_path(const util::path& p, bool forced);
    void exclude_remove_path(const util::path& p);
    void exclude_remove_url(const std::string& url);
    void exclude_clear();
    // Whether the item at the path or one below it has a local state that
    // the last synchronised state does not describe; false without an item.
    bool has_local_changes_at(const util::path& p);

protected:
    local_side();
    ~local_side() override;

    // --- monitored paths and the monitor registry ------------------------------
    struct monitor_map_item {
        std::shared_ptr<monitor_type> monitor;
        bool file = false;
    };
    using monitor_entries = std::multimap<boost::filesystem::path, monitor_map_item>;

    void monitor_add(const util::path& local, const util::path& sync_path);
    void on_monitor_failure(const std::weak_ptr<monitor_type>& m, const boost::filesystem::path& r);
    // Takes the sync path and everything registered below it out of the registry.
    void remove_monitor_subtree(const util::path& sync_path);
    // The sync paths registered for a watched key, in registry order.
    std::vector<util::path> monitor_sync_paths(const boost::filesystem::path& key);

    // --- directory monitor events --------------------------------------------
    void on_monitor_events(const boost::system::error_code& ec, const dir_monitor_batch& batch,
                           const std::weak_ptr<monitor_type>& m, const boost::filesystem::path& r);
    void on_monitor_create(const boost::filesystem::path& r, const boost::filesystem::path& x);
    void on_monitor_delete(const boost::filesystem::path& r, const boost::filesystem::path& x);
    void on_monitor_modify(const boost::filesystem::path& r, const boost::filesystem::path& x);
    void on_monitor_rename(const boost::filesystem::path& r, const boost::filesystem::path& from,
                           const boost::filesystem::path& to);
    void on_monitor_list(const boost::filesystem::path& r, const boost::filesystem::path& x,
                         bool recursive);
    void on_monitor_missed(const boost::filesystem::path& r);
    void replay_deferred_changes();

    // --- pending local changes -------------------------------------------------
    void note_local_change(const util::path& p, bool changed, bool subtree,
                           bool reduce_after_listing, bool use_parent) override;
    // The core's own change of a path: its monitor echo is skipped.
    void skip_local_change(const util::path& p);
    void post_pending_pass();
    void process_pending_change();
    void update_local_item(const util::path& p, int changed, int subtree, int reduce) override;
    void update_file_item(const util::path& p, const util::file_status& s, bool changed);
    void update_directory_item(const util::path& p, const util::file_status& s, bool changed,
                               bool subtree, bool reduce_after_listing);
    void update_symlink_item(const util::path& p, const util::file_status& s, bool changed,
                             bool subtree);
    void remove_missing_item(const util::path& p);
    void log_skipped_change(const util::path& p);
    bool pending_local_changes() override;
    void clear_pending_local_changes() override;
    void clear_run_tables() override;

    // --- tests on paths --------------------------------------------------------
    bool is_excluded(const util::path& p, bool check_parents);
    // By the index's mark on the node or an ancestor, which holds also where
    // an entry's path and the node's place disagree.
    static bool is_excluded_node(const trinity::node* n) { return trinity::is_excluded(n); }
    // The path lies in the core's own ".sync" folder (sync-relative or absolute).
    bool in_meta_dir(const util::path& p);

    // --- item status, error state and fault reports -----------------------------
    void report_item_status(const util::path& p, int code, bool recursive) override;
    void report_item_error(const util::path& p) override { report_item_status(p, 3, true); }
    void report_item_error_22(const util::path& p) { report_item_status(p, 22, true); }
    void recompute_item_errors() override;
    void recheck_local_errors() override;
    bool retry_read_only_items(trinity::node* n);
    void post_index_event();
    void report_fault(int fault);
    // Sends the fault once per task: on its third attempt only.
    void report_task_fault(const std::string& key, int fault) override;

    // --- the exclude file --------------------------------------------------------
    void read_exclude(std::function<void()> done, int flags) override;
    void on_exclude_read(const boost::system::error_code& ec,
                         const std::shared_ptr<exclude_items>& loaded, std::function<void()> done,
                         bool legacy);
    void write_exclude(bool now, std::function<void()> done) override;
    bool exclude_write_pending() override;
    void on_exclude_written(const boost::system::error_code& ec, bool written,
                            const std::weak_ptr<tmp_writer>& writer);
    std::string exclude_file_path();
    void reset_exclude_list(bool clear) override;
    void exclude_add_url_locked(const std::string& url, bool forced);
    void exclude_add_path_locked(const util::path& p, bool forced);
    void exclude_remove_path_locked(const util::path& p);
    void exclude_remove_url_locked(const std::string& url);
    void exclude_clear_locked();
    // The end of a remote index apply: the exclude edits that waited for it
    // run, in the order they came.
    void end_index_apply();
    // Runs the edit now, or at the end of the remote index apply under way.
    template <class F>
    void after_index_apply(F edit) {
        if (remote_index_applying_)
            index_apply_waiters_.push_back(std::move(edit));
        else
            edit();
    }

    // --- binding exclude entries to the index ---------------------------------
    void remap_exclude_items();
    void remap_excludes_by_url();
    void remap_excludes_by_id();
    // Answers the entry that followed the dropped one in path order.
    exclude_by_path::iterator drop_exclude_item(exclude_by_path::iterator e);
    void exclude_on_item_created(trinity::node* n);
    void exclude_on_item_removed(trinity::node* n);
    void drop_unmatched_exclude_ids();
    // The exclusion steps on the index that the bindings use.
    bool has_local_changes(trinity::node* n);
    static bool remote_is_directory(const trinity_item& item);
    void apply_exclusion(const util::path& p, bool drop_child_dirs);
    void release_exclusion(const util::path& p, bool restat);
    // Erases the first entry of each URL.
    void drop_excludes_by_url(const std::set<std::string>& urls);
    std::function<void()> exclude_added_event(const util::path& p, bool collection,
                                              const std::string& url, bool forced);

    // --- special folders (special_folders.cpp) ----------------------------------
    // A top-level directory seen for the first time may be a special folder.
    bool check_special_folder(const util::path& p, const util::file_status& s);
    void reset_special_folder(const util::path& p, const util::file_status& s);
    void drop_unbound_specials();
    void read_special(const util::path& root, std::function<void()> done) override;
    void on_special_read(const std::shared_ptr<local_special_table>& t, const util::path& root,
                         std::function<void()> done);
    void write_special(const util::path& root, bool now);
    void save_special_if_open(bool now) override;
    // Re-binds the entries to the directories at their URLs; true when the
    // table changed.
    bool verify_special_folders(const util::path& root, local_special_table& t);
    void set_default_folders(const std::vector<default_folder_element>& x);
    void apply_default_folders();
    // Pending share tasks follow a moved special folder (the sharing layer's).
    virtual void move_share_tasks(const util::path&, const util::path&) {}
    util::path special_state_dir_;
    std::shared_ptr<std::function<void()>> special_read_handler_;
    std::shared_ptr<void> special_write_timer_;
    // --- digest bank start and index path operations ---------------------------
    void initialize_digests() override;
    void on_digests_initialized(const boost::system::error_code& ec);
    std::pair<util::path, std::string> index_spelling_of_path(const std::string& p);
    void refresh_index_marks(const util::path& p);

    // --- the index's core side (the next layer's) ---
    virtual void queue_listing(const util::path& p, bool subtree, duration delay,
                               bool reduce_after_listing) = 0;
    virtual void read_state(int version) = 0;
    virtual const std::string& queue_digest_task(const util::path& p, const util::file_status& s,
                                                 duration& delay) = 0;
    // Index requests that the index actions make (the next layer's).
    virtual std::string queue_reduce(const util::path& p, std::uint32_t flags) = 0;
    // Answers the index task's key; the delay goes in and comes out as the
    // one the task got.
    virtual std::string queue_index_request(const std::string& version, bool incremental,
                                            duration& delay) = 0;
    // True when the node's parent exists locally or a queued task will make
    // it; that task's key goes to `out`.
    virtual bool local_parent_ready(trinity::node* n, std::string* out) = 0;
    // A local item with a new file id was set at the node.
    virtual void on_event_directory_appeared(trinity::node* n) = 0;

    // --- members ---------------------------------------------------------------
    struct pending_entry {
        util::path path;
        item_flags record;
        std::uint64_t sequence = 0;
    };
    struct pending_change_queue {
        std::list<pending_entry> order;
        std::map<util::path, std::list<pending_entry>::iterator, util::path_less> paths;
        bool posted = false;
        std::uint64_t sequence = 0;

        bool empty() const { return order.empty(); }
        void put(const util::path& p, const item_flags& f);
        void erase_front();
        void clear();
    } pending_changes_;

    struct deferred_change {
        std::string path;
        bool use_parent = false, changed = false, subtree = false;
    };
    std::list<deferred_change> deferred_changes_;
    bool local_change_seen_ = false;

    // The registry: entries by watched path, the entry of each sync path, and
    // each entry's sync path.
    monitor_entries monitor_entries_;
    std::map<util::path, monitor_entries::iterator, util::path_less> monitor_paths_;
    std::map<const monitor_map_item*, util::path> monitor_back_;
    struct watched_dir {
        std::weak_ptr<monitor_type> monitor;
        bool recursive = true;
    };
    std::map<boost::filesystem::path, watched_dir> monitors_by_dir_;
    // Rename halves waiting for their partner.
    boost::filesystem::path pending_old_name_, pending_new_name_;
    // Re-registration back-off per failed root: the next delay and the timer.
    struct monitor_backoff {
        duration next;
        std::shared_ptr<void> timer;
    };
    std::map<boost::filesystem::path, monitor_backoff> monitor_backoff_;
    duration monitor_backoff_min_ = boost::posix_time::seconds(1);
    duration monitor_backoff_max_ = boost::posix_time::seconds(60);

    exclude_items excludes_;
    std::shared_ptr<void> exclude_timer_;
    std::shared_ptr<tmp_writer> exclude_writer_;
    bool exclude_rewrite_ = false;
    std::list<std::function<void()>> exclude_waiters_;
    // Index work that waits while a full state write holds the index locked.
    std::list<std::function<void()>> unlock_waiters_;
    // Exclude edits held back while a remote index is applied in slices.
    std::list<std::function<void()>> index_apply_waiters_;
    delay_function delay_;

    // Runs h on the core strand once d has passed (the delay function's
    // clock, else a deadline timer); dropping the handle cancels it.
    std::shared_ptr<void> call_after(duration d, std::function<void()> h);

private:
    std::shared_ptr<monitor_type> make_monitor(const boost::filesystem::path& l, bool recursive);
    void start_monitor_wait(const std::shared_ptr<monitor_type>& m,
                            const boost::filesystem::path& l);
    void register_monitor_entry(const util::path& sync_path, const boost::filesystem::path& key,
                                monitor_map_item item);
    void erase_monitor_entry(const util::path& sync_path);
    void readd_monitors(const std::vector<std::pair<util::path, boost::filesystem::path>>& pairs);
    // Entries whose key equals r, as (sync path joined with x, entry) pairs.
    std::vector<std::pair<util::path, const monitor_map_item*>>
    monitor_targets(const boost::filesystem::path& r, const boost::filesystem::path& x);
    // Sync paths of the file entries whose key is exactly k.
    std::vector<util::path> file_entry_paths(const boost::filesystem::path& k);
    // Sync paths of the file entries below r whose key's parent is r.
    std::vector<util::path> file_entries_in(const boost::filesystem::path& r);
    std::optional<bool> filtered_is_directory(const util::path& p);
    void clear_item_errors();
    template <class Pick>
    std::vector<util::path> collect_failed(trinity::node* from, trinity::node* stop, Pick pick);
    void post_on_strand(std::function<void()> f);
    void log_line(const std::string& text);
};

} // namespace velbox::core::detail
