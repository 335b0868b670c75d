// Moves: an item that vanished at one path and showed up at another becomes
// a MOVE on the server (found locally) or a local rename (found on the
// server), instead of a transfer and a delete. Both items of a pending move
// carry a mark that keeps the index from deciding on them until the move
// task leaves the registry.
#include "core/core/sync/item_sides.h"
#include "core/core/sync/registry_walks.h"
#include "core/core/sync/sync_side.h"

#include "core/util/file_status.h"

#include <algorithm>
#include <optional>

namespace velbox::core::detail {

namespace {
const task_engine::tag_set& remote_keep() {
    static const task_engine::tag_set s{tag_of(task_type::remote_move_task)};
    return s;
}
const task_engine::tag_set& remote_clear() {
    static const task_engine::tag_set s{
        tag_of(task_type::remote_delete_task), tag_of(task_type::upload_task),
        tag_of(task_type::mkcol_task), tag_of(task_type::link_propfind_task),
        tag_of(task_type::link_proppatch_task)};
    return s;
}
const task_engine::tag_set& local_keep() {
    static const task_engine::tag_set s{tag_of(task_type::local_move_task)};
    return s;
}
const task_engine::tag_set& local_clear() {
    static const task_engine::tag_set s{
        tag_of(task_type::local_delete_task), tag_of(task_type::download_task),
        tag_of(task_type::resolve_task), tag_of(task_type::local_mkdir_task),
        tag_of(task_type::link_update_task)};
    return s;
}
constexpr std::uint32_t local_mark = trinity::hold_local_bit;
constexpr std::uint32_t remote_mark = trinity::hold_remote_bit;
// Whether the folder at d was made after the one at s was last seen with the
// same number: the file system gave the removed folder's number to a new one
// (ext4 does so at once). A moved folder keeps its birth time, and lay there
// when it was synchronized; its modification time is never before its birth
// unless it was set back (unpacked with its old times), so both count.
bool born_after_last_seen(const trinity::node* s, const trinity::node* d,
                          const util::path& local) {
    const util::file_id fid = d->value.local_status_view().fid();
    const local_item* const seen_as[] = {s->value.local.record(), s->value.stable_record()};
    std::optional<std::int64_t> seen;
    for (const local_item* r : seen_as)
        if (r && r->status.fid() == fid)
            seen = std::max(seen.value_or(r->status.mtime), r->status.mtime);
    if (!seen)
        return false;
    if (!s->value.sync_time.is_special())
        seen = std::max(*seen, sync_time_key(s->value.sync_time) * 1000);
    util::file_id now;
    const auto born = util::birth_time(local, now);
    return born && now == fid && *born > *seen;
}
} // namespace

bool sync_side::detect_local_move(node* d) {
    const local_item* l = d->value.local.record();
    if (!l || trinity_.is_settled(d))
        return false;
    const util::file_id fid = l->status.fid();
    // An item without a file id (unreadable) cannot be matched to another.
    if (fid == util::file_id())
        return false;
    for (node* s : trinity_.items_by_moved_id(file_id_digest(fid)))
        if (s != d && is_remote_move_candidate(s) && queue_remote_move(s, d))
            return true;
    for (node* s : trinity_.items_by_file_id(fid)) {
        if (s == d || !is_remote_move_candidate(s))
            continue;
        util::file_status st;
        boost::system::error_code ec;
        util::get_file_status(st, ec, local_path(util::path(trinity::full_path(s))), true);
        if (!ec && st.id == fid)
            continue; // the file still lies at the other place too
        if (queue_remote_move(s, d))
            return true;
    }
    return false;
}

bool sync_side::try_local_move_for(node* d) {
    const util::md5& id = d->value.remote_id();
    if (id == util::md5() || trinity_.is_settled(d))
        return false;
    for (node* s : trinity_.items_by_moved_id(id))
        if (s != d && can_be_move_source(s)) {
            queue_local_move(s, d);
            return true;
        }
    return false;
}

bool sync_side::queue_remote_move(node* s, node* d) {
    if (file_on_both_sides(s->value))
        return false;
    // A folder that became a file (or the reverse) is no move: the file
    // system gave the removed item's number to a new item of another kind.
    const std::uint32_t skind = synced_local_kind(s->value), dkind = local_kind_of(d->value);
    if (skind != 0 && dkind != 0 && skind != dkind)
        return false;
    // Nor is a folder moved into itself (folders that traded places, one of
    // them now inside the other's old place): the server refuses that MOVE,
    // and the refusal would bring back what was removed below the source.
    const util::path sp(trinity::full_path(s)), dp(trinity::full_path(d));
    if (dp.is_inside(sp))
        return false;
    // Nor is a new folder that the file system gave a removed folder's
    // number: it must not take over that folder's place on the server, and
    // what the server holds there.
    if (dkind == util::file_kind_directory && born_after_last_seen(s, d, local_path(dp)))
        return false;
    std::string k;
    if (!pending_remote_target(d, &k))
        return false;
    const node* sparent = s->parent ? s->parent : s;
    const node* dparent = d->parent ? d->parent : d;
    const std::string dname =
        d->value.has_remote() ? trinity_.remote_name(d->value, d) : d->key.native();
    const std::string sname =
        s->value.has_remote() ? trinity_.remote_name(s->value, s) : s->key.native();
    if (sparent == dparent && dname == sname) {
        // The server already has the item under the destination's name.
        settle_source_subtree_tasks(sp, remote_keep(), remote_clear(), std::string());
        trinity_.test_and_clear_state_flags_at(s, trinity::remote_listed_bit);
        trinity_.test_and_clear_state_flags_at(d, trinity::remote_listed_bit);
        trinity_.transfer_stable(s, d);
        return true;
    }
    const auto id = item_id_for(s);
    if (!id)
        return false;
    std::vector<std::string> prerequisites;
    if (!(s->value.flags & trinity::remote_listed_bit))
        for (node* at = s; at && at != trinity_.root(); at = at->parent) {
            if (!(at->value.flags & remote_mark))
                continue;
            const util::path ap(trinity::full_path(at));
            const std::string& move =
                find_task_key_on_target(ap, tag_of(task_type::remote_move_task));
            const std::string& pending = find_task_key_on_path(ap, tag_of(task_type::pending_task));
            if (!move.empty())
                prerequisites.push_back(move);
            if (!pending.empty())
                prerequisites.push_back(pending);
            if (!move.empty() || !pending.empty())
                break;
        }
    const std::string key =
        unique_task_key(sp, tag_of(task_type::remote_move_task), dp.native() + sp.native());
    auto t = std::make_shared<remote_move_task>(
        weak_start([dp, sp](sync_side& self, const std::string& key) {
            self.remote_move_start(dp, sp, key);
        }),
        key, dp, sp, id, 0);
    const std::string q = queue_task_with_end(t, release_on_end(sp, dp, remote_mark));
    start_timer_after(q, boost::posix_time::seconds(1));
    park_task_waiting(q);
    for (const auto& p : prerequisites)
        add_dependency(q, p);
    settle_source_subtree_tasks(sp, remote_keep(), remote_clear(), q);
    settle_subtree_tasks(dp, remote_keep(), remote_clear(), q);
    depend_on_remote_ops(q, dp, k);
    for (node* x : {s, d}) {
        trinity_.test_and_clear_state_flags_at(x, trinity::remote_listed_bit);
        trinity_.merge_state_flags_at(x, remote_mark);
    }
    return true;
}

void sync_side::queue_local_move(node* s, node* d) {
    std::string k;
    if (!local_parent_ready(d, &k))
        return;
    const util::path sp(trinity::full_path(s)), dp(trinity::full_path(d));
    auto t = std::make_shared<local_move_task>(
        weak_start([dp, sp](sync_side& self, const std::string& key) {
            self.local_move_start(dp, sp, key);
        }),
        make_task_key(tag_of(task_type::local_move_task), dp.native() + sp.native()), dp, sp, 0);
    const std::string q = queue_task_with_end(t, release_on_end(sp, dp, local_mark));
    settle_source_subtree_tasks(sp, local_keep(), local_clear(), q);
    settle_subtree_tasks(dp, local_keep(), local_clear(), q);
    for (util::path a = sp.parent_path(); !a.empty(); a = a.parent_path()) {
        const std::string& del = find_task_key_on_path(a, tag_of(task_type::local_delete_task));
        if (!del.empty()) {
            add_dependency(del, q);
            break;
        }
    }
    depend_on_local_ops(q, dp, k);
    for (const util::path& x : {sp, dp}) {
        if (node* n = trinity_.find(x); n != trinity_.end())
            trinity_.test_and_clear_state_flags_at(n, trinity::local_listed_bit);
        trinity_.merge_state_flags(x, local_mark);
    }
}

void sync_side::release_item_marks(const util::path& p, std::uint32_t mark) {
    bool released = false;
    node* n = trinity_.find(p);
    const bool known = n != trinity_.end() && !p.empty();
    auto clear = [&](std::uint32_t bit) {
        return known && (trinity_.test_and_clear_state_flags_at(n, bit) & bit);
    };
    if ((mark & local_mark) &&
        find_task_key_on_path(p, tag_of(task_type::local_move_task)).empty() &&
        find_task_key_on_target(p, tag_of(task_type::local_move_task)).empty())
        released = clear(local_mark) || released;
    static const tag_set server_kinds{tag_of(task_type::remote_delete_task),
                                      tag_of(task_type::remote_move_task),
                                      tag_of(task_type::pending_task)};
    if ((mark & remote_mark) && find_task_key_on_path_any(p, server_kinds).empty() &&
        find_task_key_on_target_any(p, server_kinds).empty())
        released = clear(remote_mark) || released;
    if (!released)
        return;
    if (local_is_directory(n->value))
        queue_listing(p, true, duration(0, 0, 0), false);
    queue_reduce(p, 3);
}

std::function<void()> sync_side::release_on_end(const util::path& s, const util::path& d,
                                                std::uint32_t mark) {
    boost::weak_ptr<sync_side> weak = self_as<sync_side>();
    return [weak, s, d, mark] {
        if (auto self = weak.lock())
            self->release_item_marks_pair(s, d, mark);
    };
}

void sync_side::release_item_marks_pair(const util::path& a, const util::path& b,
                                        std::uint32_t mark) {
    release_item_marks(a, mark);
    release_item_marks(b, mark);
}

} // namespace velbox::core::detail
