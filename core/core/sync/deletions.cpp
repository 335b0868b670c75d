// Deletions and stale work from index actions: a local or remote delete
// queued behind every task that still works on the subtree, unless the item
// turns out to have moved; work made stale by a server resource leaving or a
// local item changing is removed.
#include "core/core/base/core_texts.h"
#include "core/core/sync/item_sides.h"
#include "core/core/sync/registry_walks.h"
#include "core/core/sync/sync_side.h"

#include "core/util/file_status.h"

#include <set>

namespace velbox::core::detail {

namespace {
bool listed_on_both(const trinity_item& it) {
    return (it.flags & 0x3u) == 0x3u;
}
} // namespace

void sync_side::on_event_remove_local(node* n) {
    if (const auto* s = n->value.stable_record(); s && s->identity.id != util::md5()) {
        for (node* q : trinity_.items_by_md5(s->identity.id)) {
            if (q == n || is_excluded_node(q) ||
                !listed_on_both(q->value) || trinity_.is_settled(q))
                continue;
            // The server resource synchronized here now lives at q.
            queue_local_move(n, q);
            return;
        }
    }
    const util::path p(trinity::full_path(n));
    std::vector<std::string> keys;
    collect_local_tasks(keys, p, true);
    const std::string del = queue_local_delete_task(p, is_local_directory_item(n) ? 1u : 0u);
    for (const auto& k : keys)
        add_dependency(del, k);
}

void sync_side::on_event_remove_remote(node* n) {
    if (const auto* s = n->value.stable_record(); s && s->status.fid() != util::file_id()) {
        for (node* q : trinity_.items_by_file_id(s->status.fid())) {
            if (q == n || is_excluded_node(q) ||
                !listed_on_both(q->value) || trinity_.is_settled(q))
                continue;
            if (queue_remote_move(n, q))
                return;
        }
    }
    const util::path p(trinity::full_path(n));
    std::vector<std::string> keys;
    collect_remote_tasks(keys, p, true);
    const std::string del = queue_remote_delete(p, is_remote_directory_item(n));
    for (const auto& k : keys)
        add_dependency(del, k);
}

bool sync_side::queue_local_delete(const util::path& p, const std::string& dependent,
                                   bool keep_files) {
    node* n = trinity_.find(p);
    if (n == trinity_.end() || p.empty() || n->value.local.null())
        return false;
    if (keep_files && file_on_both_sides(n->value))
        return false;
    const std::string del = queue_local_delete_task(p, local_is_directory(n->value) ? 1u : 0u);
    add_dependency(dependent, del);
    return true;
}

void sync_side::on_event_remote_gone(node* n) {
    exclude_on_item_removed(n);
    const util::path p(trinity::full_path(n));
    static const tag_set stale{tag_of(task_type::download_task), tag_of(task_type::resolve_task),
                               tag_of(task_type::local_mkdir_task),
                               tag_of(task_type::local_delete_task),
                               tag_of(task_type::link_update_task)};
    std::vector<std::string> keys;
    collect_task_keys(keys, p, stale, true);
    for (const auto& t : targets_at_or_below(tasks_, p)) {
        if (!is_of(*t, task_type::local_move_task) || !is_waiting(*t))
            continue;
        // The move's destination is gone on the server: its source goes too.
        const std::string del =
            queue_local_delete_task(t->item_path(), is_local_directory_item(n) ? 1u : 0u);
        transfer_dependents(t->key(), del, 0);
        keys.push_back(t->key());
    }
    for (const auto& k : keys)
        end_task(k, task_end_type::removed, std::nullopt);
}

void sync_side::on_event_local_changed(node* n) {
    const util::path p(trinity::full_path(n));
    static const tag_set survivors{tag_of(task_type::remote_move_task),
                                   tag_of(task_type::pending_task), tag_of(task_type::share_task)};
    std::vector<std::string> keys;
    // The items below whose work goes here. That work may have been decided
    // from what the folder holds now (a folder listed after it swapped names
    // and before its parent saw the new inode), and a listing again skips
    // entries it knows: each of them is decided again.
    std::set<util::path> redo;
    const auto ended_below = [&](const task_ptr& t) {
        keys.push_back(t->key());
        if (t->item_path() != p && !is_of(*t, task_type::trinity_listing_task))
            redo.insert(t->item_path());
    };
    for (const auto& t : tasks_at_or_below(tasks_, p)) {
        if (const auto* u = task_as<upload_task>(t)) {
            // An upload that has begun sending its body carries the old content.
            if (u->direct_upload_job.empty() && ((u->flags & 0x8) || is_waiting(*t)))
                ended_below(t);
        } else if (const auto* d = task_as<digest_task>(t)) {
            if (d->direct_upload_job.empty())
                ended_below(t);
        } else if (is_waiting(*t) && !survivors.count(t->type_tag())) {
            ended_below(t);
        }
    }
    for (const auto& t : targets_at_or_below(tasks_, p)) {
        if (is_of(*t, task_type::remote_move_task) && is_waiting(*t)) {
            keys.push_back(t->key());
        } else if (is_of(*t, task_type::remote_delete_task)) {
            log_ << quote_text(t->item_path().native()) << " move to "
                 << quote_text(t->target_path().native()) << " expectation cancelled" << std::endl;
            // Its time stamp starts anew, as the delete's waits count from it.
            if (auto* d = task_as<remote_delete_task>(t))
                d->created = task_now();
            auto& by_key = tasks_.get<task_index::by_key>();
            if (auto it = by_key.find(t->key()); it != by_key.end())
                by_key.modify(it, [](const task_ptr& x) { x->set_second_path(util::path()); });
        }
    }
    for (const auto& k : keys)
        end_task(k, task_end_type::removed, std::nullopt);
    for (const auto& q : redo) {
        node* c = trinity_.find(q);
        if (c == trinity_.end() || queue_reduce(q, trinity::local_listed_bit).empty())
            continue;
        trinity_.test_and_clear_state_flags_at(c, trinity::local_listed_bit);
    }
    util::file_status st;
    boost::system::error_code ec;
    util::get_file_status(st, ec, local_path(p), false);
    if (ec || st.kind.kind() != 3)
        remove_monitor_subtree(p);
    listing_delay_.release(p);
}

} // namespace velbox::core::detail
