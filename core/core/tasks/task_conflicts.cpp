// Conflict checks before a task runs, and the resolve and conflict-rename
// tasks that settle a conflicting item.
#include "core/core/tasks/task_engine.h"

namespace velbox::core::detail {

namespace {
std::uint64_t type_of(const task_ptr& t) {
    return t ? t->type_tag() : 0;
}
// Only "no such file" means that the local item is gone.
bool local_path_gone(const util::path& local) {
    util::file_status st;
    boost::system::error_code ec;
    util::get_file_status(st, ec, local, false);
    // Any other failure, such as denied access, gives false, so the item then counts as still
    // there. ENOTDIR arises when a parent of the path is no longer a folder.
    return ec && (ec.value() == ENOENT || ec.value() == ENOTDIR);
}
} // namespace

// Calls f with the tasks at p, then at each parent up to and including the empty path, until f
// returns true. A relative a/b gives a/b, a and the empty path; f also sees levels without tasks.
template <class F>
void task_engine::walk_up(const util::path& p, F f) {
    util::path level = p;
    for (;;) {
        const util::md5 m = level.empty() ? util::md5() : util::compute_md5(level.native());
        // Copied out before f runs, because f may end tasks and erase the registry nodes in the
        // range. Paths are compared too, since equal md5 values do not prove equal paths.
        std::vector<task_ptr> here;
        auto range = tasks_.get<task_index::by_md5>().equal_range(m);
        for (auto it = range.first; it != range.second; ++it)
            if ((*it)->item_path().native() == level.native())
                here.push_back(*it);
        if (f(here))
            return;
        if (level.empty())
            return;
        level = level.parent_path();
    }
}

// A task on p itself counts. If the nearest level holds both types, the one the md5 index yields
// first decides.
bool task_engine::check_ancestor_tasks(const util::path& p, std::uint64_t first,
                                       std::uint64_t second,
                                       const std::function<void(const task_ptr&)>& on_first,
                                       const std::function<void(const task_ptr&)>& on_second) {
    bool found = false;
    walk_up(p, [&](const std::vector<task_ptr>& here) {
        for (const auto& t : here) {
            if (t->type_tag() == first)
                on_first(t);
            else if (t->type_tag() == second)
                on_second(t);
            else
                continue;
            found = true;
            return true;
        }
        return false;
    });
    return found;
}

// A remote delete at or above p is dropped and its item reduced again from the local side. Under a
// remote move the local tasks go instead and the remote side is reduced again.
bool task_engine::check_remote_ancestor_tasks(const util::path& p) {
    return check_ancestor_tasks(
        p, tag_of(task_type::remote_delete_task), tag_of(task_type::remote_move_task),
        [this](const task_ptr& t) { reevaluate_item_local(util::path(t->item_path())); },
        [this](const task_ptr& t) { reevaluate_item_remote(util::path(t->item_path())); });
}

// Mirrors the check above except under a local move: only the remote tasks on p are dropped, and
// nothing is reduced again.
bool task_engine::check_local_ancestor_tasks(const util::path& p) {
    return check_ancestor_tasks(
        p, tag_of(task_type::local_delete_task), tag_of(task_type::local_move_task),
        [this](const task_ptr& t) { reevaluate_item_remote(util::path(t->item_path())); },
        [this, &p](const task_ptr&) { remove_remote_tasks_on_path(p); });
}

// True means the conflict was handled here: tasks were dropped, the item was decided anew or the
// task was left waiting. False lets the task go on, and is also the answer for an unknown key.
bool task_engine::resolve_task_conflicts(const std::string& key) {
    auto t = find_task(key);
    if (!t)
        return false;
    const util::path p = t->item_path();
    const util::path d = t->target_path();
    std::vector<std::string> keys;
    switch (static_cast<task_type>(type_of(t))) {
    case task_type::local_delete_task: {
        if (collect_remote_creations(keys, p)) {
            reevaluate_item(p);
            return true;
        }
        if (wait_for_scans_under(p, key))
            return true;
        // False here lets the delete go ahead. Otherwise 1 means try again in 5 seconds with a
        // limit of 3 attempts; once no retry is granted, the error is reported and the delete
        // dequeued.
        int empty = 0;
        if (!subtree_local_items_empty(p, empty))
            return false;
        if (empty == 1) {
            if (!retry_task_after(key, boost::posix_time::seconds(5), true, 3)) {
                report_item_error(p);
                end_task(key, 2, std::nullopt);
            }
            return true;
        }
        // Bits 1 and 4 together let the delete take the local content. Bit 1 alone reports status
        // 17 and drops the local tasks on the path, this delete included.
        if (start_flags_ & 1) {
            if (start_flags_ & 4)
                return false;
            report_item_status(p, 17, true);
            remove_local_tasks_on_path(p);
            return true;
        }
        // The folder left this place on disk meanwhile (a local move that
        // the index has not followed yet): there is nothing here to keep.
        if (local_path_gone(local_path(p)))
            return false;
        keep_local_content_below(p);
        return true;
    }
    case task_type::remote_delete_task:
        if (collect_local_creations(keys, p)) {
            reevaluate_item_remote(p);
            return true;
        }
        if ((start_flags_ & 2) && !(start_flags_ & 4) && subtree_has_remote_item(p)) {
            report_item_status(p, 17, true);
            remove_remote_tasks_on_path(p);
            return true;
        }
        return false;
    case task_type::local_move_task:
        if (check_remote_ancestor_tasks(d))
            return true;
        if (wait_for_scans_under(p, key))
            return true;
        collect_remote_creations(keys, p);
        for (const auto& k : keys)
            if (auto other = find_task(k))
                remove_remote_tasks_on_path(util::path(other->item_path()));
        return false;
    case task_type::remote_move_task:
        if (check_local_ancestor_tasks(d))
            return true;
        collect_local_creations(keys, p);
        for (const auto& k : keys)
            if (auto other = find_task(k))
                remove_local_tasks_on_path(util::path(other->item_path()));
        return false;
    case task_type::download_task:
    case task_type::local_mkdir_task:
    case task_type::link_update_task:
        return check_remote_ancestor_tasks(p);
    default:
        if (is_remote_change_task(type_of(t)))
            return check_local_ancestor_tasks(p);
        return false;
    }
}

// start_flags_ picks the side that gives way: bit 1 the local, tested first, bit 2 the remote; bit
// 4 turns the rename into a delete. So 1 queues a local rename, 5 a local delete, 2 a remote
// rename and 6 a remote delete.
void task_engine::queue_resolve_task(const util::path& p, bool drop_others) {
    if (start_flags_ & 1) {
        if (start_flags_ & 4)
            queue_local_delete_task(p, is_directory(p) ? 1 : 0);
        else
            queue_local_conflict_rename(p, is_directory(p));
        return;
    }
    if (start_flags_ & 2) {
        if (start_flags_ & 4)
            queue_remote_delete(p, is_directory(p));
        else
            queue_remote_conflict_rename(p, is_directory(p));
        return;
    }
    // Must precede the queueing below: group 1 includes resolve tasks, so a later removal would
    // take the new one too.
    if (drop_others)
        remove_tasks_on_path(p, 3);
    // The registry owns the task and the task its handler, so a strong pointer here would keep the
    // engine alive through its own registry.
    boost::weak_ptr<task_engine> weak = self_as<task_engine>();
    queue_task(std::make_shared<resolve_task>(
        [weak, p](const std::string& k) {
            if (auto self = weak.lock())
                self->conflict_rename_start(p, k);
        },
        make_task_key(tag_of(task_type::resolve_task), p.native()), p));
}

// With the parent not in the index, the first numbered name is returned untested. An empty result
// means no further name could be made.
util::path free_numbered_name(trinity& index, const util::path& p, bool is_directory) {
    const util::path parent = p.parent_path();
    trinity::node* dir = parent.empty() ? index.root() : index.find(parent);
    if (dir == index.end() && !parent.empty())
        dir = nullptr;
    util::path candidate = p;
    for (;;) {
        candidate = candidate.with_numbered_name(is_directory, 0);
        if (candidate.empty())
            return candidate;
        if (!dir || !index.find_from(dir, candidate.filename()) ||
            index.find_from(dir, candidate.filename()) == index.end())
            return candidate;
    }
}

namespace {
void mark_both(trinity& index, const util::path& a, const util::path& b, std::uint32_t clear,
               std::uint32_t mark) {
    for (const auto* p : {&a, &b}) {
        if (trinity::node* n = index.find(*p); n && n != index.end())
            index.test_and_clear_state_flags_at(n, clear);
        index.merge_state_flags(*p, mark);
    }
}
} // namespace

// Bit 1 is cleared on the old and the new name, and both carry mark 512 until the end handler
// releases it.
void task_engine::queue_local_conflict_rename(const util::path& p, bool is_directory) {
    const util::path e = free_numbered_name(trinity_, p, is_directory);
    boost::weak_ptr<task_engine> weak = self_as<task_engine>();
    auto t = std::make_shared<local_move_task>(
        [weak, e, p](const std::string& k) {
            if (auto self = weak.lock())
                self->local_move_start(e, p, k);
        },
        make_task_key(tag_of(task_type::local_move_task), e.native() + p.native()), e, p, 1);
    queue_task_with_end(t, [weak, p, e] {
        if (auto self = weak.lock())
            self->release_item_marks_pair(p, e, 512);
    });
    mark_both(trinity_, p, e, 1, 512);
}

// Remote counterpart: clears bit 2, marks with 1024 and also gives the task the item id found for
// the old path.
void task_engine::queue_remote_conflict_rename(const util::path& p, bool is_directory) {
    const util::path e = free_numbered_name(trinity_, p, is_directory);
    boost::weak_ptr<task_engine> weak = self_as<task_engine>();
    auto t = std::make_shared<remote_move_task>(
        [weak, e, p](const std::string& k) {
            if (auto self = weak.lock())
                self->remote_move_start(e, p, k);
        },
        make_task_key(tag_of(task_type::remote_move_task), e.native() + p.native()), e, p,
        item_id_for(p), 1);
    queue_task_with_end(t, [weak, p, e] {
        if (auto self = weak.lock())
            self->release_item_marks_pair(p, e, 1024);
    });
    mark_both(trinity_, p, e, 2, 1024);
}

} // namespace velbox::core::detail
