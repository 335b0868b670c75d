// Where the tasks of index actions go: which queued work they wait for,
// whether a parent exists or will exist on the server, how a move clears the
// way on a subtree, and the item id that a remote move carries.
#include "core/core/sync/item_sides.h"
#include "core/core/sync/registry_walks.h"
#include "core/core/sync/sync_side.h"

namespace velbox::core::detail {

namespace {
bool newest_alias_is_removal(const trinity_item& it) {
    const auto id = it.newest_alias_id();
    return id && *id == removal_item_id();
}

// Searches the whole alias list, not just the newest entry as newest_alias_is_removal does; an
// item without a record has no aliases and gives false.
bool alias_list_contains(const trinity_item& it, const item_id& id) {
    if (!it.record)
        return false;
    for (const auto& a : it.record->aliases)
        if (a.id && *a.id == id)
            return true;
    return false;
}

// The identity of an item's synchronized state.
item_id stable_identity(const stable_item& s) {
    // A status with bit 0x10 set counts as a file whatever its kind, so the id is built the same
    // way as for kind 1.
    const bool is_file = s.status.kind_value() == 1 || (s.status.word() & 0x10) != 0;
    return move_item_id(s.identity.id, is_file);
}

// Makes the dependent wait for the first task of type a or b on the path and no further one;
// extra, when given, is added whether or not such a task was found.
void depend_on_first(sync_side& core, const task_engine::task_registry& r,
                     const std::string& dependent, const util::path& p, task_type a, task_type b,
                     const std::string& extra) {
    for (const auto& t : tasks_on_path(r, p)) {
        // The dependent may itself be registered on this path, and a task waiting for itself would
        // never start.
        if (t->key() == dependent)
            continue;
        if (is_of(*t, a) || is_of(*t, b)) {
            core.add_dependency(dependent, t->key());
            break;
        }
    }
    if (!extra.empty())
        core.add_dependency(dependent, extra);
}
} // namespace

void sync_side::depend_on_remote_ops(const std::string& dependent, const util::path& p,
                                     const std::string& extra) {
    depend_on_first(*this, tasks_, dependent, p, task_type::remote_delete_task,
                    task_type::remote_move_task, extra);
}

void sync_side::depend_on_local_ops(const std::string& dependent, const util::path& p,
                                    const std::string& extra) {
    depend_on_first(*this, tasks_, dependent, p, task_type::local_delete_task,
                    task_type::local_move_task, extra);
}

// Tells whether the parent of n exists on the server or is expected to. True with out untouched
// means there is nothing to wait for; true with out set names the task that the caller has to wait
// for.
bool sync_side::pending_remote_target(node* n, std::string* out) {
    node* parent = n->parent ? n->parent : n;
    if (parent == trinity_.root())
        return true;
    const trinity_item& it = parent->value;
    if (it.has_remote() && (remote_is_collection(it) ||
                            (it.remote.record() && (it.remote.record()->kind_flags & 0x20))))
        return true;
    const util::path pp(trinity::full_path(parent));
    for (const auto& t : tasks_on_path(tasks_, pp)) {
        const auto* pending = task_as<pending_task>(t);
        if ((is_of(*t, task_type::mkcol_task) && !t->interrupted()) ||
            (pending && pending->holds_dependents)) {
            if (out)
                *out = t->key();
            return true;
        }
    }
    // A parent that a queued move will bring into place is registered under the move's target, so
    // it needs this second search. Interrupted moves don't count, as with the MKCOL tasks above.
    for (const auto& t : tasks_on_target(tasks_, pp))
        if (is_of(*t, task_type::remote_move_task) && !t->interrupted()) {
            if (out)
                *out = t->key();
            return true;
        }
    // With no task to name, a collection id among the parent's aliases is still enough for true,
    // and out stays as it was.
    return alias_list_contains(it, collection_item_id());
}

// Makes the dependent wait until the remote item at p is out of the way, through a delete or move
// already queued there or else a new delete. False means that no dependency was added.
bool sync_side::queue_remote_dependency_for(const util::path& p, const std::string& dependent,
                                            bool check_content) {
    node* n = trinity_.find(p);
    if (n == trinity_.end() || n->value.remote.null())
        return false;
    const trinity_item& it = n->value;
    if (newest_alias_is_removal(it))
        return false;
    // With check_content, an item that has local hashes and either remote hashes or the side flag
    // is not queued for deletion, so the dependent gets no prerequisite here.
    if (check_content && it.local_hashes() &&
        (it.remote_hashes() || item_id_side_flag(it.record.get())))
        return false;
    for (const auto& t : tasks_on_path(tasks_, p))
        if (is_of(*t, task_type::remote_delete_task) || is_of(*t, task_type::remote_move_task)) {
            add_dependency(dependent, t->key());
            return true;
        }
    const std::string key = queue_remote_delete(p, is_remote_directory_item(n));
    add_dependency(dependent, key);
    return true;
}

namespace {
void settle(task_engine& core, const task_engine::task_registry& r, const util::path& p,
            const task_engine::tag_set& keep, const task_engine::tag_set& clear,
            const std::string& own, bool source) {
    auto considered = [&](const task_base& t) {
        if (t.key() == own)
            return false;
        // An empty clear set puts every task except own in scope. Otherwise a task whose type is
        // in neither set is left alone: neither removed nor waited for.
        return clear.empty() || keep.count(t.type_tag()) || clear.count(t.type_tag());
    };
    // A task whose path and target both lie in the subtree is placed by each
    // pass: a waiting move within a destination goes, since the move replaces
    // what it would rename. A removed task is no prerequisite any more. Every
    // listed key is ended, also one an earlier end has taken already: its end
    // is then the clean-up of an unknown key.
    std::vector<std::string> wait, remove;
    auto place = [&](const task_base& t, bool waits) {
        (waits ? wait : remove).push_back(t.key());
    };
    // Only waiting tasks can be removed. One that is no longer waiting is always waited for, even
    // if its type is in clear.
    for (const auto& t : tasks_at_or_below(r, p))
        if (considered(*t))
            place(*t, !is_waiting(*t) || keep.count(t->type_tag()));
    // For a task that only targets the subtree, keep counts in the source variant alone. A waiting
    // move into the subtree with its type in keep is waited for by settle_source_subtree_tasks but
    // removed by settle_subtree_tasks.
    for (const auto& t : targets_at_or_below(r, p))
        if (considered(*t))
            place(*t, !is_waiting(*t) || (source && keep.count(t->type_tag())));
    for (const auto& k : remove)
        core.end_task(k, task_end_type::removed, std::nullopt);
    if (!own.empty())
        for (const auto& k : wait)
            core.add_dependency(own, k);
}
} // namespace

void sync_side::settle_subtree_tasks(const util::path& p, const tag_set& keep, const tag_set& clear,
                                     const std::string& own) {
    settle(*this, tasks_, p, keep, clear, own, false);
}

void sync_side::settle_source_subtree_tasks(const util::path& p, const tag_set& keep,
                                            const tag_set& clear, const std::string& own) {
    settle(*this, tasks_, p, keep, clear, own, true);
}

std::optional<item_id> sync_side::item_id_for(const util::path& p) {
    node* n = trinity_.find(p);
    if (n == trinity_.end())
        return std::nullopt;
    return item_id_for(n);
}

// Sources are tried in order: the synchronized state, the newest alias unless it is a removal,
// then a pending move of the item or a directory above it.
std::optional<item_id> sync_side::item_id_for(node* n) {
    const trinity_item& it = n->value;
    if (const auto* s = it.stable_record())
        return stable_identity(*s);
    if (it.has_aliases()) {
        const auto newest = it.newest_alias_id();
        if (!newest || *newest != removal_item_id())
            return newest;
    }
    // An item below a directory whose MOVE is pending takes its identity
    // from the same place under the move's source.
    util::path rel;
    node* at = n;
    // Moves may chain; a cycle among them must not hang the core.
    for (int guard = 0; at && at != trinity_.root() && guard < 4096; ++guard) {
        if (at->value.flags & trinity::hold_remote_bit) {
            const std::string key = find_task_key_on_target(util::path(trinity::full_path(at)),
                                                            tag_of(task_type::remote_move_task));
            if (!key.empty()) {
                const auto move = find_task(key);
                node* s = trinity_.find(move->item_path());
                if (s == trinity_.end())
                    return std::nullopt;
                // Example: with a move from a to b pending, b/c/d climbs to b with rel c/d, so the
                // identity is taken from a/c/d.
                node* below = rel.empty() ? s : trinity_.find_from(s, rel);
                if (below && below != trinity_.end() && below->value.stable_record())
                    return stable_identity(*below->value.stable_record());
                at = s;
            }
        }
        rel = rel.empty() ? util::path(at->key) : util::path(at->key) / rel;
        at = at->parent;
    }
    return std::nullopt;
}

// The item and all its ancestors must pass: a removal id anywhere in an alias list, or a move or
// delete there that is past waiting, rules the item out. Tasks still waiting don't.
bool sync_side::is_remote_move_candidate(node* n) {
    for (node* at = n; at; at = at->parent) {
        if (alias_list_contains(at->value, removal_item_id()))
            return false;
        if (at->value.flags & trinity::hold_remote_bit)
            for (const auto& t : tasks_on_path(tasks_, util::path(trinity::full_path(at))))
                if ((is_of(*t, task_type::remote_move_task) ||
                     is_of(*t, task_type::remote_delete_task)) &&
                    !is_waiting(*t))
                    return false;
    }
    return true;
}

// With a redundant local side, the remote side decides. Otherwise the local file id must equal the
// synchronized one, so a different file now at the same path is refused, as is an item lacking
// either record.
bool sync_side::can_be_move_source(const node* n) {
    const trinity_item& it = n->value;
    if (it.local.redundant())
        return !it.remote.redundant();
    const auto* l = it.local.record();
    const auto* s = it.stable_record();
    return l && s && l->status.fid() == s->status.fid();
}

bool sync_side::is_local_directory_item(const node* n) {
    return local_is_directory(n->value);
}

// The remote record decides whenever there is one, even against the synchronized state, which is
// only the fallback; with neither, the answer is false.
bool sync_side::is_remote_directory_item(const node* n) {
    const trinity_item& it = n->value;
    if (const auto* r = it.remote.record())
        return r->kind() == 2;
    if (const auto* s = it.stable_record())
        return s->status.kind_value() == 2;
    return false;
}

} // namespace velbox::core::detail
