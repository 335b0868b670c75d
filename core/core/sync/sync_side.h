// The core side of the sync index: index actions turned into tasks, the
// reduce, listing and remote-index queues, the state file's writer and
// reader, the remote index download, the local listing task and the digest
// tasks.
#pragma once

#include "core/core/local/local_side.h"

// --- queues, state and remote index (includes) ---
#include "core/core/index/trinity_listing.h"
#include "core/core/index/trinity_remote_sink.h"
#include "core/core/index/trinity_state.h"
#include "core/linux/file_writer.h"
#include "core/linux/tmp_file.h"
#include "core/util/bytes.h"
// --- digest tasks (includes) ---
#include "core/core/digest/digest.h"
#include "core/core/digest/digest_build.h"
#include "core/core/sync/delta_cache.h"
#include "core/core/sync/overquota_registry.h"

#include <boost/iostreams/filtering_stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velbox::core::detail {

// --- queues, state and remote index (free helpers) ---
// The lesser of two texts by bytes, an empty one giving way to the other;
// equal texts give b.
std::string min_nonempty_text(const std::string& a, const std::string& b);
// True when a leading sub-path of p is among the subdirectories the
// recursive listing still has to list.
bool listing_covers_path(const trinity_listing_task& t, const util::path& p);
void index_task_merge_version(trinity_index_task& t, const std::string& v);
// The sum with special values: infinities and not-a-date-time pass through.
boost::posix_time::time_duration later_delay(boost::posix_time::time_duration a,
                                             boost::posix_time::time_duration b);

class sync_side : public local_side {
    friend struct core_test_access;

protected:
    sync_side();
    ~sync_side() override;

    // --- index actions ---
public:
    using node = trinity::node;

    // The sync mode, set from the options when sync starts: 0 normal, 1
    // read-only, 5 read-only with overwrite. Bit 0x1 drops the actions that
    // change the server, bit 0x2 those that change the local tree.
    using core_base::sync_mode_;

    // Every action the index decides on arrives here, synchronously, inside
    // the index operation that decided it.
    void on_trinity_event(node* n, trinity::event e) override;

    // Item state reports.
    void trinity_completed(node* n);
    void trinity_incompleted(node* n);
    void trinity_failed(node* n);
    void on_event_item_gone(node* n);
    void on_event_item_synchronized(node* n);
    void on_event_retry(node* n);

    // Task placement.
    void depend_on_remote_ops(const std::string& dependent, const util::path& p,
                              const std::string& extra);
    void depend_on_local_ops(const std::string& dependent, const util::path& p,
                             const std::string& extra);
    bool pending_remote_target(node* n, std::string* out);
    bool queue_remote_dependency_for(const util::path& p, const std::string& dependent,
                                     bool check_content);
    void settle_subtree_tasks(const util::path& p, const tag_set& keep, const tag_set& clear,
                              const std::string& own);
    void settle_source_subtree_tasks(const util::path& p, const tag_set& keep, const tag_set& clear,
                                     const std::string& own);
    std::optional<item_id> item_id_for(node* n);
    std::optional<item_id> item_id_for(const util::path& p) override;
    bool is_remote_move_candidate(node* n);
    static bool can_be_move_source(const node* n);
    static bool is_local_directory_item(const node* n);
    static bool is_remote_directory_item(const node* n);

    // Moves.
    bool detect_local_move(node* d);
    bool try_local_move_for(node* d);
    bool queue_remote_move(node* s, node* d);
    void queue_local_move(node* s, node* d);
    void release_item_marks(const util::path& p, std::uint32_t mark) override;
    void release_item_marks_pair(const util::path& a, const util::path& b,
                                 std::uint32_t mark) override;

    // Transfers and creations.
    void on_event_download(node* n);
    void on_event_download_link(node* n);
    void on_event_create_directory(node* n);
    void on_event_upload(node* n);
    void on_event_upload_link(node* n);
    void on_event_create_collection(node* n);
    void queue_mkcol(const util::path& p);

    // Deletions and stale work.
    void on_event_remove_local(node* n);
    void on_event_remove_remote(node* n);
    void on_event_remote_gone(node* n);
    void on_event_local_changed(node* n);
    bool queue_local_delete(const util::path& p, const std::string& dependent, bool keep_files);

    // Conflicts.
    void resolve_conflict(node* n);
    bool is_broken_local_link(node* n);

protected:
    // Start routines of the transfer and WebDAV tasks that the index actions
    // queue (the layers above own them).
    virtual void upload_start(const util::path& p, const std::string& key) = 0;
    virtual void download_start(const util::path& p, const std::string& key) = 0;
    virtual void mkcol_start(const util::path& p, int special, const std::string& key) = 0;
    virtual void local_mkdir_start(const util::path& p, const std::string& key) = 0;
    // Verification of slow or failed MKCOL, PUT and DELETE requests.
    virtual void pending_verification(node* n) = 0;
    virtual void pending_delete_verification(node* n) = 0;
    // Links and shares (the sharing layer's).
    virtual std::string queue_link_propfind_task(const util::path& p) = 0;
    virtual std::string queue_link_proppatch_task(const util::path& p, const std::string& target,
                                                  const util::sha256& local_sha) = 0;
    virtual std::string symlink_aliased_path(const util::path& p) = 0;
    virtual std::string absolute_local_path(const std::string& target) = 0;
    virtual std::string make_symlink_alias(const std::string& area, const std::string& target) = 0;
    virtual bool boost_upload_task_priority(const util::path& p, const std::string& share_key) = 0;

private:
    // A start routine that calls `f` on the core while the core lives.
    template <class F>
    task_base::start_function weak_start(F f) {
        boost::weak_ptr<sync_side> weak = self_as<sync_side>();
        return [weak, f](const std::string& key) {
            if (auto self = weak.lock())
                f(*self, key);
        };
    }
    // The dequeue callback of a move: releases the marks of both its items.
    std::function<void()> release_on_end(const util::path& s, const util::path& d,
                                         std::uint32_t mark);
    void index_local_file(node* n);
    std::string queue_delayed(std::shared_ptr<task> t);
    void listing_after_missing(node* n);
    void resolve_link_conflict(node* n, const util::path& p);
    // --- end of index actions ---

    // --- queues, state and remote index ---
    friend struct sync_test_access;

public:
    // Local path of the state file: "~state2" for format 1, "~state" else.
    std::string state_file_name(int format);

protected:
    // Reduce, listing and index request queueing.
    std::string queue_reduce(const util::path& p, std::uint32_t flags) override;
    void on_reduce_task_start(const std::string& key, const util::path& p, std::uint32_t flags);
    void queue_listing(const util::path& p, bool recursive, duration delay,
                       bool second_flag) override;
    std::string queue_listing_task(const util::path& p, bool recursive, duration delay,
                                   bool second_flag);
    void queue_listing_locked(const util::path& p, bool recursive);
    void on_event_directory_appeared(node* n) override;
    std::string queue_index_request(const std::string& version, bool incremental,
                                    duration& delay) override;
    std::string create_index_task(const std::string& version, bool incremental, duration delay,
                                  const std::string& running);
    void bring_index_task_forward(const std::string& key, duration delay);
    duration index_request_wait(bool incremental);
    std::string index_version_to_request(const std::string& version);
    void schedule_index(bool incremental, duration delay) override;
    std::string find_index_task();

    // The state writer.
    void write_state(bool now) override;
    bool write_state_incremental(bool large);
    bool state_write_pending() override;
    void reset_state_writer() override;
    void on_state_timer(const std::shared_ptr<void>& handle);
    void start_full_write(const std::shared_ptr<trinity_source>& source,
                          const std::string& version);
    void on_state_written(const boost::system::error_code& ec,
                          const std::shared_ptr<trinity_source>& source, const std::string& version,
                          const std::weak_ptr<tmp_writer>& writer);
    void on_state_appended(const boost::system::error_code& ec, const std::string& version,
                           const std::weak_ptr<file_writer>& writer);
    void build_state_image(const std::string& version);
    void on_state_image_ready(const std::shared_ptr<trinity_source>& source,
                              const std::string& version);
    // A state that cannot be saved is the core's error until a write
    // succeeds: shown as a pending error on the state file, kept through the
    // passes that clear item errors, and written again at each error re-check.
    void note_state_write_error(const boost::system::error_code& ec);
    void note_state_written();
    void show_state_write_error();
    void recompute_item_errors() override;
    void recheck_local_errors() override;
    // Index work that must not run while the index is update-locked: runs
    // now, or after the unlock.
    void when_unlocked(std::function<void()> f);

    // The state reader and the installation.
    void read_state(int format) override;
    void on_state_read(const boost::system::error_code& ec, int format,
                       const std::shared_ptr<trinity>& index,
                       const std::shared_ptr<trinity_sink_data>& data);
    void on_state_resized(const std::shared_ptr<trinity>& index, std::uint64_t length);
    void swap_trinity(const std::shared_ptr<trinity>& index, bool write_now);
    void install_trinity(const std::shared_ptr<trinity>& index, bool write_now);

    // The local listing task.
    void run_listing_task(const std::string& key);
    bool start_local_listing(const std::string& key, const util::path& dir);
    void on_local_listing(const boost::system::error_code& ec,
                          const std::shared_ptr<trinity::local_map>& listing,
                          const std::string& key, const util::path& dir);
    void apply_local_listing(const boost::system::error_code& ec,
                             const std::shared_ptr<trinity::local_map>& listing,
                             const std::string& key, const util::path& dir);
    bool local_parent_ready(node* n, std::string* key) override;

    // The remote index download.
    struct index_exchange;
    void start_index_task(const std::string& key, const std::string& version, bool incremental);
    void index_request(const std::string& key, const std::string& version,
                       const std::shared_ptr<index_exchange>& x);
    void on_index_request_sent(const boost::system::error_code& ec, const std::string& key,
                               const std::string& version,
                               const std::shared_ptr<index_exchange>& x);
    void on_index_response(const boost::system::error_code& ec, std::int64_t status,
                           const std::string& key, const std::string& version,
                           const std::shared_ptr<index_exchange>& x);
    void extend_index_deadline(const std::string& key);
    void on_index_received(const boost::system::error_code& ec, const std::string& key,
                           const std::string& version, const std::string& new_version,
                           const std::shared_ptr<index_exchange>& x,
                           const std::shared_ptr<trinity_remote_events>& events);
    // A received index is applied in slices that re-post themselves, so
    // that the core mutex is never held for long.
    struct index_apply;
    void apply_index_slice(const std::shared_ptr<index_apply>& a);
    void post_index_slice(const std::shared_ptr<index_apply>& a);
    // The events phase: applies events until the slice's time is up (the
    // rest goes on in a later slice) and, once all are in, raises the
    // index's version and drops the exclude ids nobody carries any more.
    // Answers true when that last step ran.
    bool apply_remote_events(const std::shared_ptr<index_apply>& a,
                             std::chrono::steady_clock::time_point until);
    // Parks the apply while a full state write holds the index locked.
    bool wait_for_index_unlock(const std::shared_ptr<index_apply>& a);
    // A slice stops at the first step that ends after this long.
    std::chrono::steady_clock::duration index_slice_time_ = std::chrono::milliseconds(10);
    void reduce_paths();
    void cancel_all_jobs();

public:
    // Takes the core mutex. Asks for the remote index now and returns the
    // check's number: once an index asked for at or after this call is
    // applied and no sync work is left, the check is settled.
    std::uint64_t request_remote_check();
    bool remote_check_settled(std::uint64_t check);

protected:
    // --- uploads refused for lack of space ---
    // Two registries: refusals for the user's own space, and for the owner's
    // (of a shared folder).
    overquota_registry::entries::iterator
    add_overquota_item(overquota_registry& r, const util::path& p, std::uint64_t size) {
        return r.add(p, size);
    }
    void remove_overquota_item(overquota_registry& r, const util::path& p) { r.remove(p); }
    // A listed file's size against its entry in one registry (`owner` picks
    // the owner's): none when the path has no entry there, else whether the
    // entry shrank; an entry of another size takes the listed one.
    std::optional<bool> update_overquota_size(const util::path& p, std::uint64_t size, bool owner);
    // The uploading layer's: retry the refused uploads that fit into the
    // available bytes, and re-examine the owner's refusals.
    virtual void retry_uploads_fitting(std::uint64_t available) = 0;
    virtual bool retry_next_owner_quota_upload() = 0;
    overquota_registry overquota_own_, overquota_owner_;

    // Members.
    std::shared_ptr<void> state_timer_;
    std::shared_ptr<tmp_writer> full_state_writer_;
    std::shared_ptr<file_writer> incremental_state_writer_;
    bool state_write_requested_ = false;
    // The core error of the last failed state write (0: the last one
    // succeeded).
    int state_write_error_ = 0;
    boost::posix_time::ptime last_full_index_request_{boost::posix_time::neg_infin};
    boost::posix_time::ptime last_incremental_index_request_{boost::posix_time::neg_infin};
    std::string known_index_version_;
    // Indexes installed so far, readable without the core mutex: the first
    // listing that an installation queues holds that mutex for a long time
    // with a large index, and benchmarks time the read up to the install.
    std::atomic<std::uint64_t> trinity_installs_{0};
    // Remote checks (a `sync` command's question whether the folder is in step
    // with the server): asked, and covered by an applied index.
    std::uint64_t remote_checks_asked_ = 0;
    std::uint64_t remote_checks_applied_ = 0;
    // The running listings by task key.
    std::map<std::string, std::shared_ptr<trinity_listing>> listings_;
    // --- end of queues, state and remote index ---

    // --- digest tasks ---
    friend struct digest_test_access;

public:
    // The key of the digest task that will give the digest of the file in
    // this state: a task already queued or a new one. `delay` comes out
    // changed when older tasks of the path were replaced.
    const std::string& queue_digest_task(const util::path& p, const util::file_status& s,
                                         duration& delay) override;
    // The file size a digest or photo index task weighs with.
    static bool task_digest_source(const task_ptr& t, std::uint64_t& size);
    // Two statuses of one file content: kind, file id, modification time, size.
    static bool same_file_state(const util::file_status& a, const util::file_status& b);
    // The queued share task of exactly this path, or none.
    task_ptr find_share_task(const util::path& p);

    // The delta cache (core mutex held).
    void add_delta(const std::shared_ptr<digest_diff>& diff, const util::sha256& from,
                   const util::sha256& to);
    std::shared_ptr<digest_diff> find_delta(const util::sha256& key) const;
    void prune_delta_cache();
    void clear_idle_tables() override {
        delta_cache_.clear();
        overquota_own_.clear();
        overquota_owner_.clear();
    }

    // The digest task run.
    using digest_chain = boost::iostreams::filtering_ostream;
    void on_digest_file_status(const std::string& key, const util::path& p);
    void build_digest(const std::shared_ptr<digest_task>& t, const util::file_status& s);
    void on_digest_progress(std::uint64_t done, std::uint64_t total, const util::path& p,
                            const std::string& key);
    // The same with the core mutex held.
    void report_digest_progress(std::uint64_t done, std::uint64_t total, const std::string& key);
    void on_digest_built(const boost::system::error_code& ec, const digest_ptr& d,
                         const util::path& p, const std::string& key, const util::file_status& s,
                         const std::shared_ptr<digest_chain>& chain);
    void on_digest_file_read(const boost::system::error_code& ec, const digest_ptr& base,
                             const util::path& p, const std::string& key,
                             const util::file_status& s);
    void on_delta_built(const boost::system::error_code& ec,
                        const std::shared_ptr<digest_diff>& diff, const digest_ptr& fresh,
                        const digest_ptr& base, const util::path& p, const std::string& key,
                        const util::file_status& s, const std::shared_ptr<digest_chain>& chain);
    void add_digest_to_bank(const digest_ptr& d);
    void add_digest_to_bank(const digest_ptr& d, const util::file_status& s);
    void add_digest_to_bank(const util::sha256& sha, const util::file_status& s);
    static bool is_permission_denied(const boost::system::error_code& ec);

protected:
    // Sharing: lets the digest of the path go first so that its share can
    // proceed (the sharing layer's).
    virtual bool boost_digest_task_priority(const util::path& p, const std::string& share_key) = 0;

    delta_cache delta_cache_;

    // Reads the file through the chain into `on_done`, with the reader's
    // close as the task's cancel handler.
    void read_into_chain(const std::string& key, const std::string& file,
                         const util::file_status& s, const std::shared_ptr<digest_chain>& chain,
                         std::function<void(const boost::system::error_code&)> on_done);
    // The per-chunk callback of digest builds: lets the CPU-load limiter pause.
    chunk_callback yield_to_cpu_limiter();

private:
    // The file a digest task reads and the "DIGEST " pair that names it.
    std::string digest_file(const digest_task& t);
    static std::string digest_pair(const digest_task& t);
    // The index still holds the file in this state.
    bool index_holds_state(const util::path& p, const util::file_status& s);
    std::shared_ptr<digest_chain> progress_chain(const util::path& p, const std::string& key,
                                                 std::uint64_t total);
    void on_digest_written(const digest_ptr& d);
    void attach_digest(const util::path& p, const util::file_status& s, const digest_ptr& d,
                       bool exact);
    std::vector<std::string> pointless_tasks(const util::path& p, const util::file_status& s,
                                             const std::string& key);
    // The build completion once the chain is closed (core mutex held).
    void finish_digest_build(boost::system::error_code ec, bool stream_error, const digest_ptr& d,
                             const util::path& p, const std::string& key,
                             const util::file_status& s);
    // --- end of digest tasks ---
};

} // namespace velbox::core::detail
