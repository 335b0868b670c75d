// Items kept under another local name than their server name, and the twin
// step that re-places an item once the resource it shared an id with is gone.
#include "core/core/index/trinity.h"
#include "core/core/index/trinity_text.h"

#include "core/util/path.h"
#include "core/util/unicode.h"

namespace velbox::core {

using util::md5;
using util::path;

namespace {

using trinity_text::join;
using trinity_text::numbered;
using trinity_text::q;
using node = trinity::node;
using event = trinity::event;

} // namespace

// An alias exists only while the node has a remote side whose stored name is non-empty and differs
// from its local key. The pair is kept twice in the parent's alias_map, by_name and by_node, and
// the two must stay exact inverses. Every path through here that adds or drops a pair touches
// both.
void trinity::map_alias(node* n) {
    if (n == root())
        return;
    const trinity_item& it = n->value;
    const std::string& name = it.stored_remote_name();
    // An item that no longer qualifies also loses an older mapping, so calling this after a change
    // of name is enough to refresh it.
    if (!it.has_remote() || name.empty() || name == util::utf8_or_empty(n->key.native())) {
        unmap_alias(n, false);
        return;
    }
    trinity_item& parent = n->parent->value;
    if (!parent.alias_map)
        parent.alias_map = std::make_unique<trinity_alias_map>();
    trinity_alias_map& m = *parent.alias_map;
    auto existing = m.by_node.find(n);
    if (existing != m.by_node.end()) {
        if (existing->second.string() == name) {
            // Mapped as it was: the line still tells every mapping.
            log_ << "ALIAS mapping " << quoted_path(n) << " to " << q(name) << std::endl;
            return;
        }
        // existing->second is the key for by_name and lives inside the by_node entry, so that
        // entry has to go last.
        m.by_name.erase(existing->second);
        m.by_node.erase(existing);
    }
    // One remote name maps to one node: the newest mapping wins and the former holder loses its
    // pair in both maps.
    auto clash = m.by_name.find(path(name));
    if (clash != m.by_name.end()) {
        m.by_node.erase(clash->second);
        m.by_name.erase(clash);
    }
    m.by_name.emplace(path(name), n);
    m.by_node.emplace(n, path(name));
    log_ << "ALIAS mapping " << quoted_path(n) << " to " << q(name) << std::endl;
}

// The result tells whether the folder still has other mappings, not whether n had one. With keep
// unset, the last mapping takes the whole alias_map with it, so references into the map must not
// be held across this call.
bool trinity::unmap_alias(node* n, bool keep) {
    if (n == root() || !n->parent)
        return false;
    trinity_item& parent = n->parent->value;
    if (!parent.alias_map)
        return false;
    trinity_alias_map& m = *parent.alias_map;
    auto it = m.by_node.find(n);
    if (it != m.by_node.end()) {
        log_ << "ALIAS unmapping " << quoted_path(n) << std::endl;
        m.by_name.erase(it->second);
        m.by_node.erase(it);
    }
    bool more = !m.empty();
    if (!more && !keep) {
        parent.alias_map.reset();
    }
    return more;
}

// Finds the local name for a new item in dir, starting from form. A free name is returned at once;
// a taken one is either won from its occupant or stepped past with numbered(). An empty path means
// that no name could be had, and the caller has to cope with that.
path trinity::alias_add(node* dir, const path& form, const std::string& remote_name_text,
                        bool is_dir, const event_handler& h) {
    path candidate = form;
    bool stepped = false;
    const bool top = dir == root();
    // Each round passes one child of the folder: the loop ends by itself.
    while (!candidate.empty()) {
        node* occupant = dir->child(candidate);
        if (!occupant) {
            if (stepped)
                log_ << "ALIAS add " << q(join(full_path(dir), candidate.string())) << " for "
                     << q(remote_name_text) << std::endl;
            return candidate;
        }
        path occupant_form = local_name_for_remote(remote_name(occupant->value, occupant),
                                                   occupant->value.remote_kind() == 2, top);
        // The occupant is judged by the name its own remote name asks for, not by the key it sits
        // on. Candidate "a" against an occupant form "b" wins and pushes the occupant on; equal
        // forms do not, so the item already there keeps its place.
        if (candidate < occupant_form)
            return alias_release(dir, candidate, h, md5()) ? candidate : path();
        candidate = numbered(candidate, is_dir);
        stepped = true;
    }
    return path();
}

// Frees name by shifting its occupant, and those on the numbered names that follow, one place
// along. An empty chain counts as success. A failure midway leaves the moves already made in
// place.
bool trinity::alias_release(node* dir, const path& name, const event_handler& h,
                            const md5& remote_id) {
    log_ << "ALIAS release " << q(join(full_path(dir), name.native())) << std::endl;
    std::vector<node*> chain;
    node* occupant = find_other_child(dir, name, remote_id);
    while (occupant != end()) {
        chain.push_back(occupant);
        bool is_dir = occupant->value.remote_kind() == 2;
        occupant = find_other_child(dir, numbered(occupant->key, is_dir), remote_id);
    }
    // Back to front, so that each item moves towards a place its follower has just left. With
    // occupants on n0, n1 and n2, the one on n2 goes first, then n1 and then n0.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        node* o = *it;
        bool is_dir = o->value.remote_kind() == 2;
        path target = numbered(o->key, is_dir);
        // A moved node can stay in the tree with its local side, since alias_move takes off only
        // the remote one. Its old name is then still taken, and the target steps on until no child
        // is there.
        while (!target.empty() && dir->child(target))
            target = numbered(target, is_dir);
        if (target.empty() || !alias_move(o, target, h))
            return false;
    }
    return true;
}

// Carries the remote sides of a's descendants over to b under unchanged keys. Children without a
// remote side stay where they are, and so does a child whose key b already holds.
void trinity::move_children_under(node* a, node* b, bool listed, const event_handler& h) {
    if (!a->children_)
        return;
    // The children are listed up front because erase_node below may take them out of children_
    // during the walk.
    std::vector<node*> kids;
    for (node& c : *a->children_)
        kids.push_back(&c);
    for (node* c : kids) {
        if (!c->value.has_remote())
            continue;
        auto [nc, inserted] = copy_remote_to(b, c->key, c);
        if (!inserted || nc == root())
            continue;
        nc->value.flags |= c->value.flags & 0x3u;
        mark_changed(nc);
        if (listed) {
            if (reduce_item(nc, h, 2))
                move_children_under(c, nc, listed, h);
            else
                erase_node(nc, h);
        } else {
            move_children_under(c, nc, listed, h);
        }
        // The source gives up its remote side only after its own children were moved, and it may
        // be erased at the very end; the recursion still needs it and its children.
        c->value.drop_remote();
        refresh_index_entry(c);
        mark_changed(c);
        unmap_alias(c, false);
        if (listed && !reduce_item(c, h, 2))
            erase_node(c, h);
    }
}

// Copies a's remote side to new_name in the same folder, then takes it off a. True means that the
// remote side moved or that a was erased, so a caller must not touch a afterwards. False means
// that the name is still held, with the delayed bit set on whichever node stood in the way.
bool trinity::alias_move(node* a, const path& new_name, const event_handler& h) {
    trinity_item& it = a->value;
    node* dir = a->parent;
    // Read once before the moves. With both bits set the nodes are reduced right here; otherwise
    // the reduction is left to the handler through events.
    const bool listed = (it.flags & 0x3u) == 0x3u;
    if (it.has_remote()) {
        log_ << "ALIAS " << quoted_path(a) << " move to " << q(new_name.native()) << std::endl;
        auto [b, inserted] = copy_remote_to(dir, new_name, a);
        if (!inserted || b == root()) {
            log_ << "ALIAS " << q(join(full_path(dir), new_name.native())) << " insert failed"
                 << std::endl;
            if (node* existing = dir->child(new_name))
                existing->value.flags |= delayed_alias_bit;
            return false;
        }
        mark_changed(b);
        if (h)
            h(b, event::remote_added);
        b->value.flags |= it.flags & 0x3u;
        if (listed) {
            if (reduce_item(b, h, 2))
                move_children_under(a, b, true, h);
            else
                erase_node(b, h);
        } else {
            move_children_under(a, b, false, h);
            if (h)
                h(b, event::reduce_both);
        }
        if (h)
            h(a, event::remote_removed);
        // The handler or the reductions above may already have taken the remote side off, which
        // leaves nothing to drop.
        if (!it.has_remote())
            return true;
        it.drop_remote();
        refresh_index_entry(a);
        mark_changed(a);
        if (!listed || reduce_item(a, h, 2)) {
            unmap_alias(a, false);
            return true;
        }
        erase_node(a, h);
        return true;
    }
    log_ << "ALIAS " << quoted_path(a) << " can't be moved to " << q(new_name.native())
         << std::endl;
    // An item without a remote side has nothing to move, so it is marked for resume_delayed_alias.
    // If the reduction keeps the node, its name stays taken and the result is false; if the node
    // is erased, the name is free and the result is true.
    it.flags |= delayed_alias_bit;
    if (!listed) {
        if (h)
            h(a, event::reduce_remote);
        return false;
    }
    if (reduce_item(a, h, 0))
        return false;
    erase_node(a, h);
    return true;
}

// Runs when freed has become available: the item whose remote name is freed moves closer to that
// name, and its followers close the gap. With items on n1 and n2 and n0 freed, n1 goes to n0 and
// then n2 to n1.
void trinity::alias_remove(node* dir, const path& freed, const event_handler& h) {
    if (!dir->value.alias_map)
        return;
    auto& by_name = dir->value.alias_map->by_name;
    auto found = by_name.find(freed);
    if (found == by_name.end())
        return;
    log_ << "ALIAS remove " << q(join(full_path(dir), freed.string())) << std::endl;
    // Copied out now, because the moves below may unmap aliases and free the map that found points
    // into.
    node* m = found->second;
    const bool top = dir == root();
    while (m) {
        bool is_dir = m->value.remote_kind() == 2;
        path target = local_name_for_remote(remote_name(m->value, m), is_dir, top);
        bool stop = target.empty();
        while (!stop) {
            // Reaching its own key means that the item already has the best name open to it, which
            // ends the whole chain.
            if (target.string() == m->key.native()) {
                stop = true;
                break;
            }
            node* c = dir->child(target);
            // Only children with a remote side block a name. A node that alias_move has just
            // stripped may still stand there, and its follower must be able to take that place.
            if (!(c && c->value.has_remote()))
                break;
            target = numbered(target, is_dir);
        }
        if (stop)
            return;
        // Kept by value, since alias_move may erase m and its key is needed to find the follower.
        path previous = m->key;
        if (!alias_move(m, target, h))
            return;
        node* next = dir->child(numbered(previous, is_dir));
        if (!next || next->value.stored_remote_name().empty())
            return;
        m = next;
    }
}

void trinity::resume_delayed_alias(node* a, const event_handler& h) {
    trinity_item& it = a->value;
    if (!(it.flags & delayed_alias_bit))
        return;
    // A local-only item keeps its delayed bit; clearing the listed bit comes in place of a retry
    // here.
    if (!it.has_remote() && it.has_local()) {
        log_ << "REDUCE " << quoted_path(a) << " delayed alias" << std::endl;
        test_and_clear_state_flags_at(a, remote_listed_bit);
        return;
    }
    it.flags &= ~delayed_alias_bit;
    node* dir = a->parent;
    if (!dir)
        return;
    const bool top = dir == root();
    const path k = local_name_for_remote(remote_name(it, a), it.remote_kind() == 2, top);
    if (k.empty())
        return;
    // Walks from the holder of a's wanted name towards a and wakes delayed items whose own form
    // sorts before it. Items without the bit are stepped over, and the first delayed one that does
    // not sort before k ends the walk.
    node* s = dir->child(k);
    while (s && s != end() && s != a) {
        trinity_item& si = s->value;
        if (!(si.flags & delayed_alias_bit)) {
            s = s->next;
            continue;
        }
        const std::string sname = remote_name(si, s);
        const bool s_top = s->parent == root();
        path s_form = local_name_for_remote(sname, si.remote_kind() == 2, s_top);
        if (!(s_form < k))
            break;
        path p = unique_local_name(s, sname);
        // If a carries a record on some side, names are freed by shifting the occupants. If it
        // carries none, s is simply renamed to its unique name.
        bool a_has_record = it.local.record() || it.remote.record() || it.stable.record();
        if (a_has_record) {
            if (!alias_release(s->parent, s_form, h, si.remote_id())) {
                log_ << "REDUCE " << quoted_path(s) << " delayed alias can't resume" << std::endl;
                s = s->next;
                continue;
            }
        } else if (!p.empty() && p.string() != s->key.native()) {
            // rename may hand back a different node, and the rest of the round must work on that
            // one.
            auto [moved, ok] = rename(s, p);
            if (ok)
                s = moved;
        }
        log_ << "REDUCE " << quoted_path(s) << " delayed alias resume" << std::endl;
        s->value.flags &= ~delayed_alias_bit;
        if (h)
            h(s, event::reduce_remote);
        s = s->next;
    }
}

void trinity::reduce_twins(const md5& id, const event_handler& h) {
    if (id.empty())
        return;
    std::vector<node*> holders = items_by_md5(id);
    // Twins wait while several items share the id. Only when exactly one holder is left, and it
    // was waiting, does it get placed anew.
    if (holders.size() != 1)
        return;
    node* t = holders.front();
    trinity_item& it = t->value;
    bool was = it.flags & twin_wait_bit;
    it.flags &= ~twin_wait_bit;
    if (!was)
        return;
    unmap_alias(t, false);
    if (!it.has_remote())
        return;
    path p = unique_local_name(t, remote_name(it, t));
    // If the name can't be freed now, the delayed bit hands the item over to resume_delayed_alias.
    if (p.empty() || !alias_release(t->parent, p, h, id)) {
        it.flags |= delayed_alias_bit;
        return;
    }
    if (p.string() == t->key.native()) {
        const std::string& stored = it.stored_remote_name();
        // The stored name now equals the local one and is cleared. A redundant remote side has no
        // record of its own, so one is built from the stable side; that record must exist, as the
        // non-empty stored name was read from it.
        if (!stored.empty() && util::utf8_or_empty(p.string()) == stored) {
            remote_item r =
                it.remote.record() ? *it.remote.record() : remote_from_stable(*it.stable.record());
            r.identity.name.clear();
            it.set_remote(r);
            refresh_index_entry(t);
            mark_changed(t);
        } else {
            map_alias(t);
        }
    } else if (!it.has_local() && !it.has_stable()) {
        auto [moved, ok] = rename(t, p);
        if (ok)
            t = moved;
    }
    node* parent = t->parent;
    if (parent != root()) {
        // Below the root, the item is reduced only once its folder is listed and the folder's own
        // id is unique. Otherwise it stays as placed, without a reduction.
        if (!(parent->value.flags & remote_listed_bit))
            return;
        if (items_by_md5(parent->value.remote_id()).size() > 1)
            return;
    }
    log_ << "TWIN id " << short_hex(id) << " " << quoted_path(t) << " reduce" << std::endl;
    if (!reduce_pending(t, h) && h)
        h(t, event::reduce_remote);
}

} // namespace velbox::core
