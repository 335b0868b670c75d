// The registry of tasks, its queries and schedule positions, and the
// dependencies between tasks.
#include "core/core/tasks/task_engine.h"

#include "core/core/base/task_texts.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

namespace velbox::core::detail {

namespace {
// The lookups below return references, so a miss needs a string that outlives the call.
const std::string& empty_key() {
    static const std::string empty;
    return empty;
}

// The order of the two keys matters: a waiting on b and b waiting on a give different digests,
// which lets has_dependency_pair test each direction on its own.
util::md5 pair_md5(const std::string& dependent, const std::string& prerequisite) {
    return util::compute_md5(dependent + prerequisite);
}
} // namespace

std::size_t task_index::md5_hash::operator()(const util::md5& m) const noexcept {
    // An MD5 digest is already evenly spread, so its leading bytes serve as the hash. Copying them
    // avoids reading the digest through a pointer of the wrong type or alignment.
    std::size_t h;
    std::memcpy(&h, m.data(), sizeof h);
    return h;
}

std::size_t task_index::key_hash::operator()(const std::string& k) const noexcept {
    return std::hash<std::string_view>{}(k);
}

std::uint64_t random_between(std::int64_t low, std::int64_t high) {
    const double w = static_cast<double>(std::rand()) / 2147483647.0;
    const double v = (1.0 - w) * static_cast<double>(low) + w * static_cast<double>(high);
    // The largest 64-bit signed bound rounds up to 2^63 as a double. The part above 2^63 is
    // converted separately and the high bit added back, so that 2^63 itself comes out exactly.
    if (v >= 9223372036854775808.0)
        return static_cast<std::uint64_t>(v - 9223372036854775808.0) + (1ULL << 63);
    return v <= 0 ? 0 : static_cast<std::uint64_t>(v);
}

std::uint64_t random_up_to(std::int64_t high) {
    return random_between(0, high);
}

void task_noop_handler() {}

task_engine::task_engine() = default;

task_engine::~task_engine() = default;

void task_engine::clear_run_tables() {}

// --- registry -----------------------------------------------------------------

namespace {
// A hashed index that is full grows to four times its buckets, not to the
// next size: each growth hashes every registered key again, reading every
// task object, and a first listing queues a task for every file.
template <class Index>
void grow_ahead(Index& index, std::size_t size) {
    // Must run before the insertion, which would otherwise grow the index by its own step. With a
    // load factor of 1, 1000 buckets and 1000 tasks, 1001 exceeds 1000 and at least 4004 buckets
    // are requested.
    if (static_cast<float>(size + 1) > index.max_load_factor() * index.bucket_count())
        index.rehash(4 * std::max<std::size_t>(index.bucket_count(), size + 1));
}
} // namespace

// Callers must use the returned key and not assume their own task was registered. The reference
// lives inside the registered task and ends with it.
const std::string& task_engine::queue_task(std::shared_ptr<task> t) {
    grow_ahead(tasks_.get<task_index::by_key>(), tasks_.size());
    grow_ahead(tasks_.get<task_index::by_md5>(), tasks_.size());
    // The keys are settled before the insertion because the indexes place the entry by them.
    t->settle_keys();
    // Inserted with the end as the hint: an ordered index links the entry
    // after its last one in one step when the key is not below that one's,
    // and searches as without a hint otherwise (equal keys go after their
    // peers either way); the sequence takes it at its end. The key index's
    // own check finds a registered task of the key: the new one is dropped
    // then, and the insertion gives the registered one.
    const std::size_t before = tasks_.size();
    auto& by_type = tasks_.get<task_index::by_type>();
    const task& queued = **by_type.insert(by_type.end(), task_index::entry(std::move(t)));
    // An unchanged size means the key was taken. Nothing new can run, so neither a scheduling pass
    // nor a log line follows.
    if (tasks_.size() == before)
        return queued.key();
    post_schedule();
    // One text, written whole: each queued file of a listing logs this.
    std::string line = "Queueing ";
    append_task_description(line, queued.key(), &queued);
    line += '\n';
    log_ << line << std::flush;
    return queued.key();
}

// When the key is already registered, the new task is dropped and its callback replaces the one
// the registered task had; the earlier callback is not chained.
const std::string& task_engine::queue_task_with_end(std::shared_ptr<task> t,
                                                    std::function<void()> f) {
    auto& by_key = tasks_.get<task_index::by_key>();
    auto found = by_key.find(t->key());
    auto callback = std::make_shared<std::function<void()>>(std::move(f));
    if (found != by_key.end()) {
        (*found)->dequeue_callback_ = std::move(callback);
        return (*found)->key();
    }
    // Attached before registration, so the task is never in the registry without its end callback.
    t->dequeue_callback_ = std::move(callback);
    return queue_task(std::move(t));
}

// An empty or unknown key gives null. Callers get shared ownership, so the task stays alive in
// their hands even if it leaves the registry meanwhile.
std::shared_ptr<core_base::task> task_engine::find_task(const std::string& key) {
    if (key.empty())
        return nullptr;
    auto& by_key = tasks_.get<task_index::by_key>();
    auto found = by_key.find(key);
    return found == by_key.end() ? nullptr : task_ptr(*found);
}

std::size_t task_engine::task_registry_size() {
    return tasks_.size();
}

// Matches the exact path only, not items below it. If several tasks of the type share the path,
// the first in index order is returned; a miss gives the empty key.
const std::string& task_engine::find_task_key_on_path(const util::path& p, std::uint64_t tag) {
    auto range = tasks_.get<task_index::by_path>().equal_range(p);
    for (auto it = range.first; it != range.second; ++it)
        if ((*it)->type_tag() == tag)
            return (*it)->key();
    return empty_key();
}

const std::string& task_engine::find_task_key_on_path_any(const util::path& p,
                                                          const tag_set& tags) {
    auto range = tasks_.get<task_index::by_path>().equal_range(p);
    // An empty tag set places no restriction on the type, so the first task on the path is taken.
    for (auto it = range.first; it != range.second; ++it)
        if (tags.empty() || tags.count((*it)->type_tag()))
            return (*it)->key();
    return empty_key();
}

const std::string& task_engine::find_task_key_on_target(const util::path& p, std::uint64_t tag) {
    return find_task_key_on_target_any(p, tag_set{tag});
}

const std::string& task_engine::find_task_key_on_target_any(const util::path& p,
                                                            const tag_set& tags) {
    auto range = tasks_.get<task_index::by_target>().equal_range(p);
    for (auto it = range.first; it != range.second; ++it)
        if (tags.empty() || tags.count((*it)->type_tag()))
            return (*it)->key();
    return empty_key();
}

// An interrupted task counts as running here, so a caller does not mistake its type for idle.
const std::string& task_engine::find_running_task_of_type(std::uint64_t tag) {
    auto range = tasks_.get<task_index::by_type>().equal_range(tag);
    for (auto it = range.first; it != range.second; ++it)
        if ((*it)->running() || (*it)->interrupted())
            return (*it)->key();
    return empty_key();
}

namespace {
// Appends the keys of one path index's run of tasks on `p` or below it.
template <class Index, class PathOf>
bool collect_run(const Index& index, PathOf path_of, std::vector<std::string>& out,
                 const util::path& p, const task_engine::tag_set& tags, bool include_self) {
    // The path order keeps an item and everything below it in one run. The scan starts at that
    // run, at or just after p, and stops at the first path outside it, without reading the rest of
    // the index.
    bool any = false;
    auto it = include_self ? index.lower_bound(p) : index.upper_bound(p);
    for (; it != index.end(); ++it) {
        const util::path& q = path_of(**it);
        const bool self = q.native() == p.native();
        if (!(self && include_self) && !q.is_inside(p))
            break;
        // A task of another type is passed over, but does not end the run.
        if (tags.empty() || tags.count((*it)->type_tag())) {
            out.push_back((*it)->key());
            any = true;
        }
    }
    return any;
}
} // namespace

bool task_engine::collect_task_keys(std::vector<std::string>& out, const util::path& p,
                                    const tag_set& tags, bool include_self) {
    // The keys are appended and out is not cleared. Both indexes are read before the results are
    // combined, so a hit by path does not hide one by target. A task whose path and target both
    // lie under p is listed twice.
    const bool a = collect_run(
        tasks_.get<task_index::by_path>(),
        [](const task& t) -> const util::path& { return t.item_path(); }, out, p, tags,
        include_self);
    const bool b = collect_run(
        tasks_.get<task_index::by_target>(),
        [](const task& t) -> const util::path& { return t.target_path(); }, out, p, tags,
        include_self);
    return a || b;
}

bool task_engine::collect_task_keys_any(std::vector<std::string>& out, const util::path& p,
                                        bool include_self) {
    return collect_task_keys(out, p, tag_set{}, include_self);
}

// The tag set is built once on the first call. A remote move is found by its source as well as by
// its target, because collect_task_keys reads both indexes.
bool task_engine::collect_remote_tasks(std::vector<std::string>& out, const util::path& p,
                                       bool include_self) {
    static const tag_set tags{
        tag_of(task_type::upload_task),        tag_of(task_type::mkcol_task),
        tag_of(task_type::remote_move_task),   tag_of(task_type::remote_delete_task),
        tag_of(task_type::link_propfind_task), tag_of(task_type::link_proppatch_task)};
    return collect_task_keys(out, p, tags, include_self);
}

bool task_engine::collect_local_tasks(std::vector<std::string>& out, const util::path& p,
                                      bool include_self) {
    static const tag_set tags{
        tag_of(task_type::download_task),     tag_of(task_type::resolve_task),
        tag_of(task_type::local_mkdir_task),  tag_of(task_type::local_move_task),
        tag_of(task_type::local_delete_task), tag_of(task_type::link_update_task)};
    return collect_task_keys(out, p, tags, include_self);
}

bool task_engine::collect_remote_creations(std::vector<std::string>& out, const util::path& p) {
    static const tag_set tags{tag_of(task_type::mkcol_task), tag_of(task_type::remote_move_task),
                              tag_of(task_type::upload_task)};
    return collect_task_keys(out, p, tags, true);
}

bool task_engine::collect_local_creations(std::vector<std::string>& out, const util::path& p) {
    static const tag_set tags{tag_of(task_type::local_mkdir_task),
                              tag_of(task_type::local_move_task), tag_of(task_type::download_task)};
    return collect_task_keys(out, p, tags, true);
}

bool task_engine::is_remote_change_key(const std::string& key) {
    auto t = find_task(key);
    // A key that is no longer registered counts as no change.
    return t && is_remote_change_task(t->type_tag());
}

bool task_engine::is_local_change_key(const std::string& key) {
    auto t = find_task(key);
    return t && is_local_change_task(t->type_tag());
}

bool task_engine::index_task_waiting_untried() {
    auto range =
        tasks_.get<task_index::by_type>().equal_range(tag_of(task_type::trinity_index_task));
    // Exactly one index task must be registered; none or several give false before any state is
    // read.
    if (range.first == range.second || std::next(range.first) != range.second)
        return false;
    const auto& t = *range.first;
    return t->effective_schedule_key().task_class == 101 && t->attempts() == 0;
}

// Wraps the key again while it belongs to an interrupted task of this type on the path, so new
// work does not collapse into one being stopped. A task that is not interrupted is not avoided:
// its key is returned, and queueing then joins it.
std::string task_engine::unique_task_key(const util::path& p, std::uint64_t tag,
                                         const std::string& name) {
    std::set<std::string> interrupted;
    auto range = tasks_.get<task_index::by_path>().equal_range(p);
    for (auto it = range.first; it != range.second; ++it)
        if ((*it)->type_tag() == tag && (*it)->interrupted())
            interrupted.insert((*it)->key());
    std::string candidate = make_task_key(tag, name);
    while (interrupted.count(candidate))
        candidate = make_task_key(tag, candidate);
    return candidate;
}

// --- schedule position ----------------------------------------------------------

void task_engine::modify_override(registry_iterator it, std::optional<schedule_key> k) {
    // A position that stays the same needs no re-link in any index.
    if ((k ? *k : (*it)->own_key_) == it->schedule) {
        (*it)->override_key_ = k;
        // The stored override still matters when it equals the task's own key: it keeps the
        // position fixed if the own key's urgency changes later.
        return;
    }
    // The change goes through modify so that every index re-links the entry. Writing the key
    // directly would leave the ordered indexes sorted by a stale position.
    tasks_.get<task_index::by_key>().modify(it, [&](task_index::entry& e) {
        e->override_key_ = k;
        e.refresh();
    });
}

void task_engine::park_task_waiting(const std::string& key) {
    set_task_override(key, schedule_key_waiting_key());
}

// An unknown key changes no task, yet a scheduling pass is still posted.
void task_engine::set_task_override(const std::string& key, const schedule_key& k) {
    auto& by_key = tasks_.get<task_index::by_key>();
    auto found = by_key.find(key);
    if (found != by_key.end())
        modify_override(found, k);
    post_schedule();
}

// Classes 100 to 102 pin the task at that class, so 101 gives the key (101, 0, 0). Any other
// number removes the override and the task returns to its own key.
void task_engine::schedule_key_assign(const std::string& key, int schedule_class) {
    if (schedule_class >= 100 && schedule_class <= 102) {
        set_task_override(key, schedule_key(static_cast<std::uint64_t>(schedule_class), 0, 0));
        return;
    }
    auto& by_key = tasks_.get<task_index::by_key>();
    auto found = by_key.find(key);
    if (found != by_key.end())
        modify_override(found, std::nullopt);
    post_schedule();
}

// Only the task's own key changes. A task held by an override keeps its place until the override
// is removed, and the new urgency counts from then on.
void task_engine::set_task_urgency(const std::string& key, std::uint64_t urgency) {
    auto& by_key = tasks_.get<task_index::by_key>();
    auto found = by_key.find(key);
    if (found != by_key.end())
        by_key.modify(found, [&](task_index::entry& e) {
            e->own_key_.urgency = urgency;
            e.refresh();
        });
}

void task_engine::wake_task(const std::string& key) {
    auto& by_key = tasks_.get<task_index::by_key>();
    auto found = by_key.find(key);
    if (found != by_key.end()) {
        task& t = **found;
        // A running task keeps its deadline and timer; for one that is not running they are
        // dropped, so an earlier delay cannot hold it back.
        if (!t.running()) {
            t.deadline_.reset();
            t.timer_.reset();
        }
        // Prerequisites are tested first: a task that still waits on another goes to the blocked
        // position, not to its own. Without any, an idle task loses its override and a running or
        // interrupted one takes the running position.
        if (has_prerequisites(key))
            modify_override(found, schedule_key_blocked());
        else if (!t.running() && !t.interrupted())
            modify_override(found, std::nullopt);
        else
            modify_override(found, schedule_key_running());
    }
    post_schedule();
}

// --- dependencies --------------------------------------------------------------

int task_engine::add_dependency(const std::string& dependent, const std::string& prerequisite) {
    // The result is 1 when the pair is recorded, now or earlier, and 0 when it is refused. Empty
    // keys and a task waiting on itself are refused, which lets transfer_dependents pass such
    // pairs without checks.
    if (dependent.empty() || prerequisite.empty() || dependent == prerequisite)
        return 0;
    // A pair already recorded changes nothing, the dependent's place included.
    if (has_dependency_pair(dependent, prerequisite))
        return 1;
    // The reverse pair is refused because two tasks waiting on each other would both stay blocked.
    if (has_dependency_pair(prerequisite, dependent))
        return 0;
    auto& by_key = tasks_.get<task_index::by_key>();
    // A prerequisite that is not registered has no end to wait for, so no pair is recorded.
    if (by_key.find(prerequisite) == by_key.end())
        return 0;
    // Only the first dependent of a prerequisite is logged; later ones add no line.
    if (dependencies_.get<task_index::by_prerequisite>().count(prerequisite) == 0)
        log_ << "Adding dependency " << task_description(dependent) << " on "
             << task_description(prerequisite) << std::endl;
    auto found = by_key.find(dependent);
    if (found == by_key.end())
        return 0;
    // The task is moved only if its position sorts before the blocked one. One already at or past
    // it keeps its place.
    if ((*found)->effective_schedule_key() < schedule_key_blocked())
        modify_override(found, schedule_key_blocked());
    dependencies_.insert(
        dependency_pair{dependent, prerequisite, pair_md5(dependent, prerequisite)});
    return 1;
}

bool task_engine::has_dependency_pair(const std::string& a, const std::string& b) {
    return dependencies_.get<task_index::by_pair>().count(pair_md5(a, b)) != 0;
}

bool task_engine::has_prerequisites(const std::string& key) {
    return dependencies_.get<task_index::by_dependent>().count(key) != 0;
}

// Returns copies, so a caller may add dependencies while going through the list without disturbing
// the index range it came from.
std::vector<std::string> task_engine::find_dependents(const std::string& key) {
    std::vector<std::string> out;
    auto range = dependencies_.get<task_index::by_prerequisite>().equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        out.push_back(it->dependent);
    return out;
}

// The old pairs stay; new ones are added beside them. If D waits on A and A waits on C, a transfer
// from A to B makes D wait on both A and B, and with keep at 0 B also waits on C.
void task_engine::transfer_dependents(const std::string& old_key, const std::string& new_key,
                                      int keep) {
    if (new_key.empty())
        return;
    for (const auto& d : find_dependents(old_key))
        add_dependency(d, new_key);
    if (keep == 0) {
        // Collected first, because add_dependency inserts into the same container that this range
        // walks.
        std::vector<std::string> prerequisites;
        auto range = dependencies_.get<task_index::by_dependent>().equal_range(old_key);
        for (auto it = range.first; it != range.second; ++it)
            prerequisites.push_back(it->prerequisite);
        for (const auto& p : prerequisites)
            add_dependency(new_key, p);
    }
}

// Does nothing unless a pending task for the path is registered. Otherwise the dependents of key
// wait on it as well, while their wait on key remains.
void task_engine::hold_dependents_on_pending(const util::path& p, const std::string& key) {
    const std::string pending_key = make_task_key(tag_of(task_type::pending_task), p.native());
    auto* pending = task_as<pending_task>(find_task(pending_key));
    if (!pending)
        return;
    pending->holds_dependents = 1;
    transfer_dependents(key, pending_key, 1);
}

// Scans on p itself count as well as those below it. True means that scans were found, not that
// each one became a new prerequisite: add_dependency may already have the pair or refuse it.
bool task_engine::wait_for_scans_under(const util::path& p, const std::string& key) {
    static const tag_set scans{tag_of(task_type::digest_task),
                               tag_of(task_type::trinity_listing_task)};
    std::vector<std::string> keys;
    if (!collect_task_keys(keys, p, scans, true))
        return false;
    for (const auto& k : keys)
        add_dependency(key, k);
    return true;
}

void task_engine::raise_prerequisite_urgency(const std::string& key) {
    std::vector<std::string> prerequisites;
    auto range = dependencies_.get<task_index::by_dependent>().equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        prerequisites.push_back(it->prerequisite);
    for (const auto& p : prerequisites) {
        auto t = find_task(p);
        // A prerequisite with a nonzero urgency is left as it is, and the walk does not go past
        // it.
        if (!t || t->own_key().urgency != 0)
            continue;
        // Raised before the recursion, so a task reached again by another route is skipped and the
        // walk ends. If A waits on B and B on C, a call for A raises B, then C, but not A.
        set_task_urgency(p, 1);
        raise_prerequisite_urgency(p);
    }
}

} // namespace velbox::core::detail

namespace velbox::core::detail {

// Only the size handed to path_task becomes 0 for empty content; status keeps the recorded size,
// so the two can differ.
upload_task::upload_task(start_function start, std::string key, util::path p,
                         const util::file_status& st, const util::md5& md5, const util::sha256& sha,
                         std::uint64_t urgency)
    : path_task(std::move(start), std::move(key), std::move(p),
                // Empty content goes first, whatever its recorded size.
                sha == util::compute_sha256(std::string()) ? 0 : st.size, urgency),
      status(st), md5(md5), sha(sha) {}

} // namespace velbox::core::detail
