// Task ends, removal of the tasks on a path and the pending tasks of a path.
#include "core/core/tasks/task_engine.h"

namespace velbox::core::detail {

namespace {
bool carries_direct_upload(const task_ptr& t) {
    if (auto* u = task_as<upload_task>(t))
        return !u->direct_upload_job.empty();
    if (auto* d = task_as<digest_task>(t))
        return !d->direct_upload_job.empty();
    return false;
}

bool is_share_kind(std::uint64_t tag) {
    return tag == tag_of(task_type::share_task) || tag == tag_of(task_type::unshare_task) ||
           tag == tag_of(task_type::share_query_task);
}
} // namespace

// Drops the registry's own reference. A caller that uses the task afterwards, as end_task does for
// the dequeue callback, must hold a task_ptr of its own.
void task_engine::erase_task(registry_iterator it) {
    tasks_.get<task_index::by_key>().erase(it);
}

// A move stamps its target path, the other listed types their item path. Types not listed, deletes
// among them, leave no sync time.
void task_engine::stamp_end(const std::shared_ptr<task>& t) {
    const util::path* p = nullptr;
    switch (static_cast<task_type>(t->type_tag())) {
    case task_type::upload_task:
    case task_type::download_task:
    case task_type::photo_upload_task:
    case task_type::mkcol_task:
    case task_type::share_task:
    case task_type::local_mkdir_task:
        p = &t->item_path();
        break;
    case task_type::remote_move_task:
    case task_type::local_move_task:
        p = &t->target_path();
        break;
    default:
        break;
    }
    if (p && !p->empty())
        trinity_.set_sync_time(*p);
}

// End type 0 erases a finished task and stamps its sync time, 1 puts it back in the queue, 2
// dequeues an idle task or interrupts a running one, and 3 erases without a stamp. The result is
// true only when type 2 dequeued an idle task.
bool task_engine::end_task(const std::string& key, int end_type,
                           std::optional<boost::system::error_code>) {
    auto& by_key = tasks_.get<task_index::by_key>();
    auto found = by_key.find(key);
    // One look-up serves the line and the end; the line goes in whole. An
    // empty key describes no task, as find_task finds none for it.
    const task* described = key.empty() || found == by_key.end() ? nullptr : found->get();
    log_ << ("Ending " + task_description(key, described) + " : " + task_end_type_name(end_type) +
             "\n")
         << std::flush;
    if (end_type < 0 || end_type > 3) {
        log_ << "Unknown ask ending code " << end_type << " \x07" << std::endl;
        post_schedule();
        return false;
    }
    // Type 2 closes no async operation, so one held by an interrupted task stays counted until a
    // later end.
    if (end_type != 2) {
        end_async(key);
        // The last operation's end may have stopped the core: look again.
        if (async_total_ == 0)
            found = by_key.find(key);
    }
    const task_ptr t = found == by_key.end() ? task_ptr() : task_ptr(*found);
    bool result = false;
    if (end_type == 2) {
        if (!t) {
            log_ << "Dequeueing unknown \"" << key << "\"" << std::endl;
        } else if (t->running()) {
            log_ << "Interrupting " << task_description(key) << std::endl;
            interrupt(*t);
            restart_watchdog();
        } else if (t->interrupted()) {
            // A repeated request for a task already told to stop changes nothing: no clean-up and
            // no scheduling pass.
            return false;
        } else {
            log_ << "Dequeueing " << task_description(key) << std::endl;
            if (is_share_kind(t->type_tag()))
                report_idle_share_task(t);
            erase_task(by_key.find(key));
            // The key is already free here, so the callback can queue the same key again.
            t->run_dequeue_callback();
            result = true;
            restart_watchdog();
        }
        cleanup_after_end(key);
        release_job_waits(key);
    } else if (t) {
        clear_running_state(*t);
        if (end_type == 1) {
            // A task parked in class 101 stays parked under the plain waiting key; any other loses
            // its override and goes back to its own schedule position.
            if (t->effective_schedule_key().task_class == 101)
                modify_override(found, schedule_key_waiting_key());
            else
                modify_override(found, std::nullopt);
            restart_watchdog();
        } else {
            if (end_type == 0)
                stamp_end(t);
            erase_task(found);
            if (is_share_kind(t->type_tag()))
                report_idle_share_task(t);
            t->run_dequeue_callback();
            restart_watchdog();
            cleanup_after_end(key);
            release_job_waits(key);
        }
    } else if (end_type != 1) {
        cleanup_after_end(key);
        release_job_waits(key);
    }
    post_schedule();
    return result;
}

// Returns 1 and changes nothing for a running task, and 0 otherwise, for an unknown key as well.
// Unlike end_task with type 2, it closes the key's async operation and hands a task with a
// direct-upload job to that job's end instead of erasing it here.
int task_engine::dequeue_task(const std::string& key) {
    auto t = find_task(key);
    if (t && t->running())
        return 1;
    end_async(key);
    if (t) {
        if (carries_direct_upload(t)) {
            end_direct_upload_job(key, t->item_path(), 1, std::string());
        } else {
            auto& by_key = tasks_.get<task_index::by_key>();
            auto found = by_key.find(key);
            if (found != by_key.end())
                erase_task(found);
            t->run_dequeue_callback();
        }
    }
    cleanup_after_end(key);
    restart_watchdog();
    post_schedule();
    return 0;
}

void task_engine::remove_tasks_on_path(const util::path& p, int groups) {
    using T = task_type;
    tag_set filter;
    // Bits 1, 2 and 4 select local types, remote types, and index and share types; bit 8 spares
    // tasks with a direct-upload job. The first three together take every type, which is more than
    // the lists below: pending and photo upload tasks stand in none of them. So 3 leaves a pending
    // task alone and 7 takes it.
    if ((groups & 7) != 7) {
        if (groups & 1)
            for (auto t : {T::download_task, T::resolve_task, T::local_mkdir_task,
                           T::local_move_task, T::local_delete_task, T::link_update_task})
                filter.insert(tag_of(t));
        if (groups & 2)
            for (auto t :
                 {T::upload_task, T::mkcol_task, T::remote_move_task, T::remote_delete_task,
                  T::link_propfind_task, T::link_proppatch_task, T::operations_listing_task})
                filter.insert(tag_of(t));
        if (groups & 4)
            for (auto t : {T::trinity_listing_task, T::trinity_reduce_task, T::digest_task,
                           T::share_task, T::unshare_task, T::share_query_task})
                filter.insert(tag_of(t));
        // With none of the three bits the filter stays empty, which takes
        // every type.
    }
    std::vector<std::string> keys;
    if (!collect_task_keys(keys, p, filter, true))
        return;
    for (const auto& key : keys) {
        // Looked up again, because ending an earlier task runs its callback and may have removed
        // this one.
        auto t = find_task(key);
        if (!t)
            continue;
        if ((groups & 8) && carries_direct_upload(t))
            continue;
        // end_task tests running before interrupted, so without this a task still running after
        // its interruption would be interrupted a second time.
        if (t->interrupted())
            continue;
        end_task(key, 2, std::nullopt);
    }
}

void task_engine::remove_local_tasks_on_path(const util::path& p) {
    remove_tasks_on_path(p, 1);
}

void task_engine::remove_remote_tasks_on_path(const util::path& p) {
    remove_tasks_on_path(p, 2);
}

// Order matters: a removal after the reduction would also drop the tasks that the reduction
// queues. The 3 covers both sides in each call, as flag bits 1 and 2 and as groups 1 and 2.
void task_engine::reevaluate_item(const util::path& p) {
    trinity_.clear_state_flags(p, 3);
    remove_tasks_on_path(p, 3);
    trinity_.reduce(p, trinity_handler_);
}

void task_engine::keep_local_content_below(const util::path& p) {
    trinity::node* n = trinity_.find(p);
    if (n == trinity_.end()) {
        reevaluate_item(p);
        return;
    }
    remove_tasks_on_path(p, 3);
    // Children the server dropped and this side left as they were synced
    // go as the folder's delete would have taken them; each one's own
    // delete meets this check again when it holds new content.
    std::vector<std::pair<util::path, bool>> untouched;
    if (n->children_)
        for (trinity::node& c : *n->children_)
            if (c.value.local.redundant() && c.value.remote.null() && c.value.stable_record() &&
                !(c.value.flags & trinity::excluded_bit))
                untouched.emplace_back(util::path(trinity::full_path(&c)),
                                       c.value.stable_record()->status.kind_value() == 2);
    // Without its stable side the folder is new here and is made on the
    // server again; every item below is decided anew from its own sides.
    trinity_.detach_stable_at(n);
    trinity_.test_and_clear_state_flags_at(n, trinity::remote_listed_bit);
    trinity_.reduce(p, trinity_handler_);
    // Queued last, since the removal of groups 1 and 2 above would have taken these deletes. The
    // list holds copies of the paths, so it does not depend on nodes that the reduction may
    // change.
    for (const auto& [q, dir] : untouched)
        queue_local_delete_task(q, dir ? 1u : 0u);
}

// The sides cross: a local change is carried out by remote tasks, so those are dropped before the
// local side is reduced again. reevaluate_item_remote works the other way round.
void task_engine::reevaluate_item_local(const util::path& p) {
    trinity_.clear_state_flags(p, 1);
    remove_remote_tasks_on_path(p);
    trinity_.reduce_local(p, trinity_handler_);
}

void task_engine::reevaluate_item_remote(const util::path& p) {
    trinity_.clear_state_flags(p, 2);
    remove_local_tasks_on_path(p);
    trinity_.reduce_remote(p, trinity_handler_);
}

void task_engine::remove_pending_under_path(const util::path& p) {
    trinity_.clear_alias_lists(p, true);
    std::vector<std::string> keys;
    collect_task_keys(keys, p, tag_set{tag_of(task_type::pending_task)}, true);
    for (const auto& key : keys)
        end_task(key, 2, std::nullopt);
}

void task_engine::remove_pending_task(const util::path& p) {
    trinity_.clear_alias_lists(p, false);
    // Must be a copy: the look-up returns a reference, which may belong to the very task that
    // end_task erases.
    const std::string key = find_task_key_on_path(p, tag_of(task_type::pending_task));
    if (!key.empty())
        end_task(key, 2, std::nullopt);
}

void task_engine::remove_pending_tasks(const util::path& a, const util::path& b) {
    remove_pending_task(a);
    remove_pending_task(b);
}

} // namespace velbox::core::detail
