// Pending-verification tasks and remote deletes with their grace second.
#include "core/core/tasks/task_engine.h"

#include "core/util/unicode.h"

namespace velbox::core::detail {

namespace {
constexpr std::uint32_t server_mark = 1024;
} // namespace

// An alias with no id never matches. A path without a node, or a node without a record, gives
// false, so a caller may ask about a path the index does not hold.
bool task_engine::trinity_has_alias(const util::path& p, const item_id& id) {
    trinity::node* n = trinity_.find(p);
    if (!n || n == trinity_.end() || !n->value.record)
        return false;
    for (const auto& a : n->value.record->aliases)
        if (a.id && *a.id == id)
            return true;
    return false;
}

// One pending task is kept per key: a repeated call rewinds the probe stage of the registered task
// instead of queueing a second one, and still adds the alias record and the dependency. The
// returned reference points into the registered task, so it must not be used after that task
// leaves the registry.
const std::string& task_engine::queue_pending_task(const util::path& p,
                                                   const std::string& prerequisite,
                                                   const item_id& id) {
    const std::string key =
        make_task_key(tag_of(task_type::pending_task), util::utf8_or_empty(p.native()));
    const std::string* registered = nullptr;
    if (auto* existing = task_as<pending_task>(find_task(key))) {
        existing->probe_stage = 0;
        registered = &existing->key();
    } else {
        // The registry holds the task and the task holds these callbacks; a shared pointer
        // captured here would make the engine keep itself alive.
        boost::weak_ptr<task_engine> weak = self_as<task_engine>();
        auto t = std::make_shared<pending_task>(
            [weak, p](const std::string& k) {
                if (auto self = weak.lock())
                    self->pending_probe_start(p, k);
            },
            key, p);
        registered = &queue_task_with_end(t, [weak, p] {
            if (auto self = weak.lock())
                self->release_item_marks(p, server_mark);
        });
    }
    trinity_.add_alias_record(p, id, std::string());
    if (!prerequisite.empty())
        add_dependency(key, prerequisite);
    return *registered;
}

void task_engine::queue_pending_chain(const util::path& a, const util::path& b,
                                      const std::string& prerequisite, const item_id& id) {
    // The key is copied, not held as a reference into the first task, before the second task is
    // queued behind it.
    const std::string first = queue_pending_task(a, prerequisite, id);
    queue_pending_task(b, first, item_id());
}

// The lookup goes by path and type. A pending task found that way gets the alias if it lacks it,
// but no dependency on the prerequisite; a newly queued one gets both.
bool task_engine::queue_pending(const util::path& p, const std::string& prerequisite) {
    std::string key = find_task_key_on_path(p, tag_of(task_type::pending_task));
    const item_id pending_id = special_item_id(2);
    if (!key.empty()) {
        if (!trinity_has_alias(p, pending_id))
            trinity_.add_alias_record(p, pending_id, std::string());
    } else {
        key = queue_pending_task(p, prerequisite, pending_id);
        if (key.empty())
            return false;
    }
    retry_task_after(key, boost::posix_time::seconds(900), false, 3);
    // Whatever waited on the prerequisite now waits on the pending task too. The pending task may
    // itself be among those dependents, and add_dependency refuses a task that waits on itself.
    transfer_dependents(prerequisite, key, 1);
    return true;
}

bool task_engine::queue_pending_pair(const util::path& a, const util::path& b,
                                     const std::string& prerequisite) {
    const bool first = queue_pending(a, prerequisite);
    const bool second = queue_pending(b, prerequisite);
    // Both calls have run by now, so the second path is queued even when the first gave false.
    return second ? true : first;
}

std::string task_engine::queue_remote_delete(const util::path& p, bool is_directory) {
    const std::string key = unique_task_key(p, tag_of(task_type::remote_delete_task), p.native());
    boost::weak_ptr<task_engine> weak = self_as<task_engine>();
    auto t = std::make_shared<remote_delete_task>(
        [weak, p](const std::string& k) {
            if (auto self = weak.lock())
                self->remote_delete_start(p, k);
        },
        key, p, is_directory, task_now());
    t->settle_keys();
    start_timer(*t, key, task_now() + boost::posix_time::seconds(1));
    // The override can be written directly because the task is not registered yet; afterwards the
    // indexes must be re-linked, which modify_override does.
    t->override_key_ = schedule_key_waiting_key();
    if (trinity::node* n = trinity_.find(p); n && n != trinity_.end())
        trinity_.test_and_clear_state_flags_at(n, 2);
    trinity_.merge_state_flags(p, server_mark);
    // A delete that waits for a move of its item names the move's target,
    // and while it does, that target's mark outlives the target's own tasks:
    // the delete's end releases it too, or the target stays held for good.
    auto registered = std::make_shared<std::weak_ptr<task>>();
    // Which task carries the key is known only after queueing, so the shared slot is filled
    // afterwards. It holds a weak pointer because the task owns this callback, and a strong one
    // would form a cycle.
    const std::string queued = queue_task_with_end(t, [weak, p, registered] {
        auto self = weak.lock();
        if (!self)
            return;
        const auto ended = registered->lock();
        const util::path target = ended ? ended->target_path() : util::path();
        self->release_item_marks(p, server_mark);
        // The comparison with p keeps the same mark from being released twice.
        if (!target.empty() && target != p)
            self->release_item_marks(target, server_mark);
    });
    *registered = find_task(queued);
    return queued;
}

} // namespace velbox::core::detail
