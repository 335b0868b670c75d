// The core's task engine: the registry of queued and running tasks with its
// indexes, their dependencies, their start, cancellation and ends, the
// scheduling pass under the concurrency limits, task timers, timeouts and the
// watchdog, retries and the waits for the network and the activity guard,
// pending-verification tasks, remote deletes and the conflict checks.
#pragma once

#include "core/core/base/core_base.h"
#include "core/core/base/core_task_types.h"
#include "core/core/tasks/task_types.h"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace velbox::core::detail {

// The schedule class of a parked task (kept for tasks that park themselves
// through their schedule class).
constexpr int schedule_key_waiting = 101;

using task_ptr = std::shared_ptr<core_base::task>;

namespace task_index {
struct by_key {};
struct by_type {};
struct by_path {};
struct by_md5 {};
struct by_schedule {};
struct by_target {};
struct md5_hash {
    std::size_t operator()(const util::md5& m) const noexcept;
};
// Task keys: the library's word-at-a-time string hash; the default hash of
// this Boost combines the bytes one at a time, and a first listing hashes a
// key at every look-up and re-link of each file's task.
struct key_hash {
    std::size_t operator()(const std::string& k) const noexcept;
};
namespace mi = boost::multi_index;
// A registered task with copies of the keys that only change through the
// registry (its type, its schedule position and its path md5) and the
// addresses of its two paths: a search or a re-link reads them from the index
// node instead of from the task object, which on a large registry is a cache
// miss at every level of every index. The paths live in the task object,
// which every copy of the entry shares; a second path changes in place.
struct entry : task_ptr {
    entry(task_ptr t) : task_ptr(std::move(t)) { refresh(); }
    // Called by every change of the schedule position (the registry's modify).
    void refresh() {
        if (const task_ptr& t = *this) {
            type_tag = t->type_tag();
            schedule = t->effective_schedule_key();
            md5 = t->path_md5();
            path = &t->item_path();
            target = &t->target_path();
        }
    }
    std::uint64_t type_tag = 0;
    schedule_key schedule;
    util::md5 md5;
    const util::path* path = nullptr;
    const util::path* target = nullptr;
};
// The key extractors of the two path indexes.
struct entry_path {
    using result_type = util::path;
    const util::path& operator()(const entry& e) const { return *e.path; }
};
struct entry_target {
    using result_type = util::path;
    const util::path& operator()(const entry& e) const { return *e.target; }
};
using registry = mi::multi_index_container<
    entry,
    mi::indexed_by<
        mi::sequenced<>,
        mi::hashed_unique<mi::tag<by_key>,
                          mi::const_mem_fun<core_base::task, const std::string&,
                                            &core_base::task::key>,
                          key_hash>,
        mi::ordered_non_unique<mi::tag<by_type>,
                               mi::member<entry, std::uint64_t, &entry::type_tag>>,
        mi::ordered_non_unique<mi::tag<by_path>, entry_path, util::path_less>,
        mi::hashed_non_unique<mi::tag<by_md5>, mi::member<entry, util::md5, &entry::md5>, md5_hash>,
        mi::ordered_non_unique<mi::tag<by_schedule>,
                               mi::member<entry, schedule_key, &entry::schedule>>,
        mi::ordered_non_unique<mi::tag<by_target>, entry_target, util::path_less>>>;

struct dependency_pair {
    std::string dependent;
    std::string prerequisite;
    util::md5 pair_md5;
};
struct by_pair {};
struct by_prerequisite {};
struct by_dependent {};
using dependencies = mi::multi_index_container<
    dependency_pair,
    mi::indexed_by<
        mi::hashed_unique<mi::tag<by_pair>,
                          mi::member<dependency_pair, util::md5, &dependency_pair::pair_md5>,
                          md5_hash>,
        mi::hashed_non_unique<
            mi::tag<by_prerequisite>,
            mi::member<dependency_pair, std::string, &dependency_pair::prerequisite>, key_hash>,
        mi::hashed_non_unique<mi::tag<by_dependent>,
                              mi::member<dependency_pair, std::string, &dependency_pair::dependent>,
                              key_hash>>>;
} // namespace task_index

// Spreads a delay: a value between low and high from one draw of rand().
std::uint64_t random_between(std::int64_t low, std::int64_t high);
std::uint64_t random_up_to(std::int64_t high);
// The file size of a digest or photo index task, of an upload or photo
// upload task; none for other types.
std::optional<std::uint64_t> digest_task_size(const task_ptr& t);
std::optional<std::uint64_t> upload_task_size(const task_ptr& t);

// A handler that does nothing, bound where one is required.
void task_noop_handler();

// --- numbered names ---
// The next numbered name beside `p` that no child of its parent in the index
// holds (" (2)" before the extension, then the next number).
util::path free_numbered_name(trinity& index, const util::path& p, bool is_directory);
// --- end of numbered names ---

class task_engine : public core_base {
    friend struct core_test_access;

public:
    using task = core_base::task;
    using task_registry = task_index::registry;
    using dependency_table = task_index::dependencies;
    using dependency_pair = task_index::dependency_pair;
    using tag_set = std::set<std::uint64_t>;
    using ptime = boost::posix_time::ptime;
    using duration = boost::posix_time::time_duration;

    // Type tags of the engine's own tasks.
    static constexpr std::uint64_t fallback_type = tag_of(task_type::fallback_task);
    static constexpr std::uint64_t activity_guard_type = tag_of(task_type::activity_guard_task);
    static constexpr std::uint64_t cloud_operation_type = tag_of(task_type::cloud_operation_task);

    // A task of any type made from a start handler.
    class handler_task : public task {
    public:
        using start_handler = start_function;
        handler_task(std::string key, std::uint64_t type_tag, int schedule_class,
                     start_handler start)
            : task(std::move(start), std::move(key), schedule_key::of(type_tag)),
              type_tag_(type_tag), class_(schedule_class) {}
        std::uint64_t type_tag() const override { return type_tag_; }
        int schedule_class() const override { return class_; }

    private:
        std::uint64_t type_tag_;
        int class_;
    };

    // --- clock of task timers and the watchdog (tests set a manual one) -----
    using arm_function = std::function<std::shared_ptr<void>(boost::asio::io_service& io, ptime at,
                                                             std::function<void()> h)>;
    // `arm` runs `h` once at `at` unless the returned handle went first; `h`
    // takes the core mutex itself. Empty functions restore the system's.
    void set_task_clock(std::function<ptime()> now, arm_function arm);
    ptime task_now() const;
    // The functions that set_task_clock installed; empty for the system's.
    std::function<ptime()> task_clock_now() const { return clock_now_; }
    arm_function task_clock_arm() const { return clock_arm_; }
    // The processor count behind the digest slots; 0 restores the machine's.
    void set_processor_count(std::size_t n);
    std::uint64_t cpu_slots() const;

    // --- registry (hooks of the layer below and the engine's own) ----------
    const std::string& queue_task(std::shared_ptr<task> t) override;
    const std::string& queue_task_with_end(std::shared_ptr<task> t, std::function<void()> f);
    std::shared_ptr<task> find_task(const std::string& key) override;
    std::size_t task_registry_size() override;
    const task_registry& registry() const { return tasks_; }
    const dependency_table& dependencies() const { return dependencies_; }
    const std::string& find_task_key_on_path(const util::path& p, std::uint64_t tag);
    const std::string& find_task_key_on_path_any(const util::path& p, const tag_set& tags);
    const std::string& find_task_key_on_target(const util::path& p, std::uint64_t tag);
    const std::string& find_task_key_on_target_any(const util::path& p, const tag_set& tags);
    const std::string& find_running_task_of_type(std::uint64_t tag);
    bool collect_task_keys(std::vector<std::string>& out, const util::path& p, const tag_set& tags,
                           bool include_self);
    bool collect_task_keys_any(std::vector<std::string>& out, const util::path& p,
                               bool include_self);
    bool collect_remote_tasks(std::vector<std::string>& out, const util::path& p,
                              bool include_self);
    bool collect_local_tasks(std::vector<std::string>& out, const util::path& p, bool include_self);
    bool collect_remote_creations(std::vector<std::string>& out, const util::path& p);
    bool collect_local_creations(std::vector<std::string>& out, const util::path& p);
    bool is_remote_change_key(const std::string& key);
    bool is_local_change_key(const std::string& key);
    bool index_task_waiting_untried();
    std::string unique_task_key(const util::path& p, std::uint64_t tag, const std::string& name);

    // --- schedule position --------------------------------------------------
    void park_task_waiting(const std::string& key);
    void set_task_override(const std::string& key, const schedule_key& k);
    // Parks a task under the given schedule class (101 waiting, 102 blocked,
    // 100 running); any other class drops its override key.
    void schedule_key_assign(const std::string& key, int schedule_class) override;
    void wake_task(const std::string& key);
    void set_task_urgency(const std::string& key, std::uint64_t urgency);

    // --- dependencies ------------------------------------------------------
    int add_dependency(const std::string& dependent, const std::string& prerequisite);
    bool has_dependency_pair(const std::string& a, const std::string& b);
    bool has_prerequisites(const std::string& key);
    std::vector<std::string> find_dependents(const std::string& key);
    void transfer_dependents(const std::string& old_key, const std::string& new_key,
                             int keep) override;
    void hold_dependents_on_pending(const util::path& p, const std::string& key);
    bool wait_for_scans_under(const util::path& p, const std::string& key);
    void raise_prerequisite_urgency(const std::string& key);

    // --- start, cancellation, clean-up ---------------------------------------
    std::vector<std::string> async_operation_names() override;
    void begin_async(const std::string& key) override;
    void end_async(const std::string& key) override;
    bool async_pending(const std::string& key);
    std::size_t async_count();
    void start_task(const std::string& key, std::function<void()> cancel);
    void replace_cancel_handler(const std::string& key, std::function<void()> cancel);
    void interrupt_task(const std::string& key);
    void cancel_task_deadline(const std::string& key);
    bool fail_task(const std::string& key, std::uint64_t max_attempts);
    void cleanup_after_end(const std::string& key);
    void report_idle_share_task(const std::shared_ptr<task>& t);
    void abort_queued_tasks(bool all) override;
    bool sync_task_started() const { return sync_task_started_; }
    bool task_ignore_end(const std::string& key);

    // --- engine state queries and shortcuts ----------------------------------
    bool ancestor_status_test(const util::path& p);
    bool ancestor_has_share_flags(const util::path& p);
    bool subtree_has_share_flags(const util::path& p);
    bool subtree_has_remote_item(const util::path& p);
    bool subtree_local_items_empty(const util::path& p, int& out);
    bool local_file_unchanged(const util::path& p);
    std::string queue_noop_propfind(const util::path& p);
    std::string queue_activity_guard() override;
    std::string queue_local_delete_task(const util::path& p, std::uint32_t flags);
    void clear_item_state_flags(const util::path& p, std::uint32_t flags);

    // --- scheduling pass -----------------------------------------------------
    void post_schedule();
    void schedule_tasks();
    void set_concurrency_override(const concurrency_limits_type* limits);
    bool schedule_posted() const { return schedule_posted_; }

    // --- ends ----------------------------------------------------------------
    bool end_task(const std::string& key, int end_type,
                  std::optional<boost::system::error_code> error) override;
    int dequeue_task(const std::string& key);
    void remove_tasks_on_path(const util::path& p, int groups);
    void remove_local_tasks_on_path(const util::path& p);
    void remove_remote_tasks_on_path(const util::path& p);
    void reevaluate_item(const util::path& p);
    // A folder whose local delete meets local content below it that the
    // server never saw: only the folder's own synced state goes, and what
    // below it is as it was synced is deleted here item by item.
    void keep_local_content_below(const util::path& p);
    void reevaluate_item_local(const util::path& p);
    void reevaluate_item_remote(const util::path& p);
    void remove_pending_under_path(const util::path& p);
    void remove_pending_task(const util::path& p);
    void remove_pending_tasks(const util::path& a, const util::path& b);

    // --- timers, timeouts, watchdog --------------------------------------------
    void start_timer_at(const std::string& key, ptime at);
    void start_timer_after(const std::string& key, duration d) override;
    void arm_task_timeout(const std::string& key, duration d);
    void reset_task_timeout(const std::string& key, duration d);
    void start_task_with_timeout(const std::string& key, std::function<void()> cancel,
                                 duration limit) override;
    void on_task_timer(const boost::system::error_code& ec, const std::string& key);
    void on_task_timeout(const boost::system::error_code& ec, const std::string& key);
    void restart_watchdog();
    bool watchdog_armed() const { return static_cast<bool>(watchdog_timer_); }

    // --- retries and waits ----------------------------------------------------
    bool retry_task(const std::string& key, duration d, bool count_attempt,
                    std::uint64_t max_attempts);
    bool retry_task_at(const std::string& key, ptime at, bool count_attempt,
                       std::uint64_t max_attempts);
    bool retry_task_after(const std::string& key, duration d, bool count_attempt,
                          std::uint64_t max_attempts);
    bool queue_until_network(const std::string& key) override;
    void queue_fallback_backoff() override;
    void queue_fallback_for() override;
    bool wait_for_activity_guard(const std::string& key) override;
    void end_activity_guard() override;
    // The fallback task's start: gives way once the network is enabled.
    void fallback_start(const std::string& key);

    // --- pending tasks and remote deletes ---------------------------------------
    // The index node at `p` holds an alias record of the item `id`.
    bool trinity_has_alias(const util::path& p, const item_id& id);
    const std::string& queue_pending_task(const util::path& p, const std::string& prerequisite,
                                          const item_id& id);
    void queue_pending_chain(const util::path& a, const util::path& b,
                             const std::string& prerequisite, const item_id& id);
    bool queue_pending(const util::path& p, const std::string& prerequisite);
    bool queue_pending_pair(const util::path& a, const util::path& b,
                            const std::string& prerequisite);
    std::string queue_remote_delete(const util::path& p, bool is_directory);

    // --- conflict checks and resolve tasks ---------------------------------------
    bool resolve_task_conflicts(const std::string& key);
    bool check_remote_ancestor_tasks(const util::path& p);
    bool check_local_ancestor_tasks(const util::path& p);
    void queue_resolve_task(const util::path& p, bool drop_others);
    void queue_local_conflict_rename(const util::path& p, bool is_directory);
    void queue_remote_conflict_rename(const util::path& p, bool is_directory);

protected:
    // A timer on the task clock: `h` runs once at `at` unless the returned
    // handle went first.
    std::shared_ptr<void> arm_at(ptime at, std::function<void()> h);
    // A transfer made progress: its failures so far no longer count.
    void reset_task_attempts(const std::string& key) {
        if (auto t = find_task(key))
            t->reset_attempts();
    }
    task_engine();
    ~task_engine() override;

    void clear_run_tables() override;

    // --- hooks: work of the layers above that the engine asks for -----------
    // Index requests (sync index layer).
    virtual void schedule_index(bool now, duration delay) = 0;
    virtual void release_item_marks(const util::path& p, std::uint32_t mark) = 0;
    virtual void release_item_marks_pair(const util::path& a, const util::path& b,
                                         std::uint32_t mark) = 0;
    virtual std::optional<item_id> item_id_for(const util::path& p) = 0;
    // Item status and faults (local side).
    virtual void report_item_status(const util::path& p, int code, bool recursive) = 0;
    virtual void report_item_error(const util::path& p) = 0;
    virtual void report_task_fault(const std::string& key, int fault) = 0;
    // Uploads: hands a task that carries a direct-upload job to its job.
    virtual void end_direct_upload_job(const std::string& key, const util::path& p, int status,
                                       const std::string& message) = 0;
    // WebDAV: a PROPFIND of the path whose completion calls `done`.
    virtual std::string queue_propfind(const util::path& p, std::function<void()> done) = 0;
    // Start routines of the WebDAV, local and conflict tasks the engine queues.
    virtual void pending_probe_start(const util::path& p, const std::string& key) = 0;
    virtual void remote_delete_start(const util::path& p, const std::string& key) = 0;
    virtual void local_delete_start(const util::path& p, const std::string& key) = 0;
    virtual void local_move_start(const util::path& destination, const util::path& source,
                                  const std::string& key) = 0;
    virtual void remote_move_start(const util::path& destination, const util::path& source,
                                   const std::string& key) = 0;
    virtual void conflict_rename_start(const util::path& p, const std::string& key) = 0;
    // Sharing: answers of share tasks that never ran.
    virtual void report_share_result(const util::path& p, const std::shared_ptr<task>& t,
                                     int status) = 0;
    virtual void report_unshare_result(const util::path& p, const std::shared_ptr<task>& t,
                                       int status) = 0;
    virtual void report_share_query_result(const util::path& p, const std::shared_ptr<task>& t,
                                           int status, const std::string& link) = 0;
    // Photos: whether the photostream folder has an index path that is not
    // excluded.
    virtual bool photostream_folder_usable() = 0;

    // --- members ---------------------------------------------------------------
    task_registry tasks_;
    dependency_table dependencies_;
    // The outstanding operations, each name with its count: a bank that
    // catches up holds thousands of names, so that begin and end are one
    // hashed look-up each; the names come out sorted when asked for.
    std::unordered_map<std::string, std::size_t> async_operations_;
    std::size_t async_total_ = 0;
    bool schedule_posted_ = false;
    bool sync_task_started_ = false;
    // Set by the state writer when a full write waits for sync tasks to end.
    bool full_write_due_ = false;
    std::shared_ptr<void> watchdog_timer_;
    // When the watchdog is due (60 s after the latest task end), and the
    // time its armed timer fires, which may be earlier.
    ptime watchdog_due_;
    ptime watchdog_armed_for_;
    std::string fallback_key_;
    std::string activity_guard_key_;

private:
    using registry_iterator = task_registry::index<task_index::by_key>::type::iterator;
    struct pass_state;

    void modify_override(registry_iterator it, std::optional<schedule_key> k);
    void erase_task(registry_iterator it);
    // A task's delay (timeout false) or timeout timer at `at`.
    std::shared_ptr<void> arm_key_timer(ptime at, const std::string& key, bool timeout);
    void extend_timeout(const std::shared_ptr<task>& t, const std::string& key, duration d);
    void arm_watchdog(ptime at);
    void dump_stuck_tasks(const std::weak_ptr<void>& timer);
    void interrupt(task& t);
    void clear_running_state(task& t);
    void start_timer(task& t, const std::string& key, ptime at);
    std::shared_ptr<task> make_fallback_task();
    void stamp_end(const std::shared_ptr<task>& t);
    bool walk_remote_word(const util::path& p, std::uint32_t bits, bool share_test);
    // Walks up from the path; at the first level with a task of one of the
    // two types, calls `on_first` or `on_second` with that task and is true.
    bool check_ancestor_tasks(const util::path& p, std::uint64_t first, std::uint64_t second,
                              const std::function<void(const task_ptr&)>& on_first,
                              const std::function<void(const task_ptr&)>& on_second);
    template <class F>
    void walk_up(const util::path& p, F f);

    // Pass helpers.
    const std::shared_ptr<task>* first_from(const schedule_key& k);
    // The first task from the key, and the last task of the tag's class,
    // that this pass has not started yet.
    const std::shared_ptr<task>* first_unstarted_from(const pass_state& s, const schedule_key& k);
    const std::shared_ptr<task>* last_unstarted_of_class(const pass_state& s, std::uint64_t tag);
    bool start_in_pass(pass_state& s, const std::shared_ptr<task>& t);
    using size_function = std::optional<std::uint64_t> (*)(const task_ptr&);
    // The loop of the digest and upload categories: urgent slot, sizes and
    // the large-file rule.
    void sized_loop(pass_state& s, std::uint64_t task_class, std::uint64_t tag, bool large_rule,
                    size_function size_of, std::uint64_t& slots, std::uint64_t& urgent_slots,
                    std::uint64_t& largest, std::set<std::string>& keys);
    void update_engine_status(const pass_state& s);

    std::function<ptime()> clock_now_;
    arm_function clock_arm_;
    std::size_t processor_count_ = 0;
};

} // namespace velbox::core::detail
