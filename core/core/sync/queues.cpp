// The queues that feed the index itself: reduce passes, directory listings
// and remote index requests, each reusing a queued task that already covers
// a request; and the application of a remote index to the index.
#include "core/core/base/core_texts.h"
#include "core/core/sync/sync_side.h"
#include "core/linux/file_system.h"

namespace velbox::core::detail {

namespace {

using boost::posix_time::time_duration;

constexpr std::uint64_t listing_tag = tag_of(task_type::trinity_listing_task);
constexpr std::uint64_t reduce_tag = tag_of(task_type::trinity_reduce_task);
constexpr std::uint64_t index_tag = tag_of(task_type::trinity_index_task);
constexpr std::uint64_t cloud_tag = tag_of(task_type::cloud_operation_task);

// Infinite and not-a-time values are refused before the comparison, so a true result can be used
// as a real timer length.
bool positive_finite(const time_duration& d) {
    return !d.is_special() && d > time_duration(0, 0, 0);
}

bool is_waiting(const task_ptr& t) {
    return t->effective_schedule_key() == schedule_key_waiting_key();
}

} // namespace

std::string min_nonempty_text(const std::string& a, const std::string& b) {
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    // Byte order, the shorter first on a common prefix; equal gives b.
    return a < b ? a : b;
}

// Tries each leading part of the path against the directories the listing still has to read: for
// a/b/c that is a, then a/b, then a/b/c. One hit is enough, since a recursive listing comes down
// from there. The root's empty path has no non-empty part and gives false.
bool listing_covers_path(const trinity_listing_task& t, const util::path& p) {
    if (t.pending_dirs.empty())
        return false;
    const std::string& text = p.native();
    for (std::size_t at = 0;;) {
        const std::size_t slash = text.find('/', at);
        const std::string lead = text.substr(0, slash);
        if (!lead.empty() && t.pending_dirs.count(util::path(lead)))
            return true;
        if (slash == std::string::npos)
            return false;
        at = slash + 1;
    }
}

void index_task_merge_version(trinity_index_task& t, const std::string& v) {
    t.text = min_nonempty_text(t.text, v);
}

// Special values are settled before the ordinary comparison: if either side is not a time the
// first is returned, and otherwise positive infinity wins and negative infinity loses.
time_duration later_delay(time_duration a, time_duration b) {
    if (a.is_not_a_date_time() || b.is_not_a_date_time())
        return a;
    if (a.is_pos_infinity() || b.is_neg_infinity())
        return a;
    if (b.is_pos_infinity() || a.is_neg_infinity())
        return b;
    return a < b ? b : a;
}

// --- reduce -------------------------------------------------------------------

std::string sync_side::queue_reduce(const util::path& p, std::uint32_t flags) {
    // Nothing is re-evaluated before the first complete local listing and
    // the first remote index.
    if (!index_ready_ || !remote_index_ready_ || flags == 0)
        return std::string();
    // The task's callback holds the core weakly: the core owns the registry that keeps the task,
    // so a strong pointer here would close an ownership cycle.
    auto weak = weak_self_as<sync_side>();
    auto t = std::make_shared<trinity_reduce_task>(
        [weak, p, flags](const std::string& key) {
            if (auto core = weak.lock())
                core->on_reduce_task_start(key, p, flags);
        },
        unique_task_key(p, reduce_tag, p.native()), p, flags);
    const std::string key = queue_task(t);
    // Each low bit of the flags names a source that must be up to date first: 1 a listing, 2 an
    // index. The value 3 that release_item_marks passes waits for both.
    if (flags & 0x1) {
        const std::string listing = find_running_task_of_type(listing_tag);
        if (!listing.empty())
            add_dependency(key, listing);
    }
    if (flags & 0x2) {
        const std::string index = find_running_task_of_type(index_tag);
        if (!index.empty())
            add_dependency(key, index);
    }
    return key;
}

// Can run more than once for the same key, as the unlock waiter below calls it again. The blockers
// are therefore looked up afresh on each entry instead of being remembered.
void sync_side::on_reduce_task_start(const std::string& key, const util::path& p,
                                     std::uint32_t flags) {
    const tag_set blockers{listing_tag, tag_of(task_type::local_move_task),
                           tag_of(task_type::remote_delete_task),
                           tag_of(task_type::remote_move_task), tag_of(task_type::pending_task)};
    const std::string on_path = find_task_key_on_path_any(p, blockers);
    if (!on_path.empty() && add_dependency(key, on_path) == 1)
        return;
    // A move also touches its destination, which the registry holds as a target, so the search by
    // path alone would miss it.
    const std::string on_target = find_task_key_on_target_any(p, blockers);
    if (!on_target.empty() && add_dependency(key, on_target) == 1)
        return;
    if (trinity_.update_locked()) {
        // The flags are set once the full state write lets go of the index.
        auto weak = weak_self_as<sync_side>();
        // The task may have been ended while the state was written, so the waiter checks that the
        // key still exists before it goes on.
        unlock_waiters_.push_back([weak, key, p, flags] {
            if (auto core = weak.lock())
                if (core->find_task(key))
                    core->on_reduce_task_start(key, p, flags);
        });
        return;
    }
    trinity_.set_state_flags(p, flags, trinity_handler_);
    end_task(key, task_end_type::removed, std::nullopt);
}

// --- listings -------------------------------------------------------------------

void sync_side::queue_listing(const util::path& p, bool recursive, duration delay,
                              bool second_flag) {
    queue_listing_task(p, recursive, delay, second_flag);
}

std::string sync_side::queue_listing_task(const util::path& p, bool recursive, duration delay,
                                          bool second_flag) {
    // A zero, negative or infinite delay leaves the task's timing as it is. A positive one also
    // applies to a task that is being reused, so every way out of this function that returns a key
    // passes through here.
    auto retime = [&](const std::string& key) {
        if (positive_finite(delay)) {
            start_timer_after(key, delay);
            set_task_override(key, schedule_key_waiting_key());
        }
    };
    // A recursive listing of an ancestor that will still reach the path.
    if (!p.native().empty()) {
        util::path a = p;
        // The test stands at the end so that the root is looked at too: a/b tries a, then the
        // empty path, and only then stops.
        do {
            a = a.parent_path();
            auto range = tasks_.get<task_index::by_path>().equal_range(a);
            for (auto it = range.first; it != range.second; ++it) {
                auto* t = task_as<trinity_listing_task>(*it);
                if (!t || !t->recursive || t->interrupted())
                    continue;
                // A listing that has not started will read everything below it. A running one
                // counts only while the path is still ahead of it; what it has already read may
                // predate this request.
                if (!t->running() || listing_covers_path(*t, p)) {
                    const std::string key = t->key();
                    retime(key);
                    return key;
                }
            }
        } while (!a.native().empty());
    }
    // The path's own task, while it has not started.
    std::string key = make_task_key(listing_tag, p.native());
    // A task that has started or was interrupted cannot take the request, so a further key is
    // derived from the taken one. The derivation is repeatable: the next request for this path
    // walks the same chain of keys and finds the successor queued here.
    while (auto found = find_task(key)) {
        auto* t = task_as<trinity_listing_task>(found);
        if (t && !t->running() && !t->interrupted()) {
            // Reuse only widens a listing; a request without recursion must not narrow what an
            // earlier caller asked for.
            if (recursive)
                t->recursive = true;
            // Waking comes before the new timing, so a request without delay starts the task now,
            // while one with a positive delay parks it again.
            if (is_waiting(found))
                wake_task(key);
            retime(key);
            return key;
        }
        key = make_task_key(listing_tag, key + "/" + p.native());
    }
    auto weak = weak_self_as<sync_side>();
    auto t = std::make_shared<trinity_listing_task>(
        [weak](const std::string& k) {
            if (auto core = weak.lock())
                core->run_listing_task(k);
        },
        key, p, recursive, second_flag);
    queue_task(t);
    retime(key);
    return key;
}

// For callers that do not hold the mutex. It is not recursive, so calling this with the lock
// already held would deadlock.
void sync_side::queue_listing_locked(const util::path& p, bool recursive) {
    boost::mutex::scoped_lock lock(mutex_);
    queue_listing_task(p, recursive, duration(0, 0, 0), false);
}

// Handles files and links as well as directories, in separate steps: a directory is listed, a
// link's target gets watched, and an item marked for a server operation holds back the deletes of
// the places its file came from.
void sync_side::on_event_directory_appeared(node* n) {
    if (!n || !n->value.local.record())
        return;
    const util::path p(trinity::full_path(n));
    const auto& status = n->value.local.record()->status;
    if (status.kind_value() == util::file_kind_directory) {
        queue_listing_task(p, true, duration(0, 0, 0), false);
        if (index_ready_)
            check_special_folder(p, status.to_status());
    }
    if (status.word() & 0x8) {
        // A link into the tree: its target is watched for the link's path.
        std::string resolved;
        boost::system::error_code ec;
        const std::string local = local_path(p).string();
        if (lin::resolve_symlinks(resolved, local, ec) && !ec &&
            resolved != lin::normalized_path(local))
            monitor_add(util::path(resolved), p);
    }
    if (n->value.flags & trinity::hold_remote_bit) {
        const std::string pending = find_task_key_on_path(p, tag_of(task_type::pending_task));
        if (pending.empty())
            return;
        // The items whose file moved away to this one: their deletes wait.
        for (node* q : trinity_.items_by_moved_id(file_id_digest(status.fid()))) {
            if (q == n)
                continue;
            const std::string del = find_task_key_on_path(util::path(trinity::full_path(q)),
                                                          tag_of(task_type::remote_delete_task));
            if (!del.empty())
                add_dependency(del, pending);
        }
    }
}

// --- index requests -----------------------------------------------------------------

sync_side::duration sync_side::index_request_wait(bool incremental) {
    const duration interval =
        incremental ? (forced_diff_delay_.is_special() ? boost::posix_time::seconds(15)
                                                       : forced_diff_delay_)
                    : boost::posix_time::seconds(600);
    const ptime last = incremental ? last_incremental_index_request_ : last_full_index_request_;
    const ptime now = task_now();
    if (last.is_neg_infinity() || last.is_special() || now < last)
        return duration(0, 0, 0);
    if (now < last + interval)
        return last + interval - now;
    return duration(0, 0, 0);
}

std::string sync_side::queue_index_request(const std::string& version, bool incremental,
                                           duration& delay) {
    delay = later_delay(delay, index_request_wait(incremental));
    std::string running;
    // Copied out of the view first, because bringing a task forward below may reorder the registry
    // while its range is being walked.
    std::vector<task_ptr> of_type;
    auto range = tasks_.get<task_index::by_type>().equal_range(index_tag);
    for (auto it = range.first; it != range.second; ++it)
        of_type.push_back(*it);
    for (const auto& found : of_type) {
        auto* t = task_as<trinity_index_task>(found);
        if (!t || (t->mode != 0) != incremental)
            continue;
        // Its request may already have gone out, so it cannot answer for this one. Its key is
        // kept, and a newly created task is made to wait for it.
        if (t->running() || t->interrupted()) {
            running = t->key();
            continue;
        }
        const std::string key = t->key();
        bring_index_task_forward(key, delay);
        index_task_merge_version(*t, version);
        return key;
    }
    return create_index_task(version, incremental, delay, running);
}

// Chains the tasks: the index task waits for a cloud operation task that carries the delay, and
// that one waits for the index task already under way, if there is one.
std::string sync_side::create_index_task(const std::string& version, bool incremental,
                                         duration delay, const std::string& running) {
    const std::string gate = queue_cloud_operation_task(delay, 0);
    std::string key = make_task_key(index_tag, "");
    while (find_task(key))
        key = make_task_key(index_tag, key);
    auto weak = weak_self_as<sync_side>();
    auto t = std::make_shared<trinity_index_task>(
        [weak, version, incremental](const std::string& k) {
            if (auto core = weak.lock())
                core->start_index_task(k, version, incremental);
        },
        key, incremental ? 1 : 0);
    t->text = version;
    queue_task(t);
    add_dependency(key, gate);
    if (!running.empty())
        add_dependency(gate, running);
    return key;
}

// Moves a waiting task only to an earlier time. With a delay of 11 seconds, a deadline 20 seconds
// away is pulled in to 11, while one 3 seconds away stays.
void sync_side::bring_index_task_forward(const std::string& key, duration delay) {
    const ptime at = task_now() + delay;
    auto bring = [&](const task_ptr& t) {
        if (!is_waiting(t))
            return;
        const auto [deadline, set] = t->deadline();
        if (set && deadline < at)
            return;
        // Infinity is tested on its own because positive_finite refuses it; without that an
        // endless delay would fall through to the immediate wake.
        if (delay.is_pos_infinity() || positive_finite(delay))
            retry_task_after(t->key(), delay, false, 3);
        else
            wake_task(t->key());
    };
    for (const auto& d : find_dependents(key)) {
        auto t = find_task(d);
        if (t && t->type_tag() == cloud_tag)
            bring(t);
    }
    if (auto t = find_task(key))
        bring(t);
}

// The lowest known version is the one to ask from, so that no change after it is left out. If all
// three are empty the result is empty too, and index_request then sends no version and fetches the
// full index.
std::string sync_side::index_version_to_request(const std::string& version) {
    return min_nonempty_text(min_nonempty_text(version, trinity_.version), known_index_version_);
}

std::string sync_side::find_index_task() {
    return find_running_task_of_type(index_tag);
}

void sync_side::schedule_index(bool incremental, duration delay) {
    queue_index_request(std::string(), incremental, delay);
}

} // namespace velbox::core::detail
