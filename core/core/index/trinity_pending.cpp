// Remote operations whose outcome the index waits for, and the confirmation
// that folds a finished operation into the stable state.
#include "core/core/index/trinity.h"

namespace velbox::core {

using util::path;

namespace {
using node = trinity::node;
using event = trinity::event;
} // namespace

// Creates the path with an empty item when it is not indexed yet, so that the record has a node to
// hang on. The root takes no records.
void trinity::add_alias_record(const path& p, const item_id& id, const std::string& version) {
    node* n = find(p);
    if (n == end())
        n = insert_path(root(), p, trinity_item());
    if (n == root())
        return;
    item_record::add_alias_entry(n->value, id, version);
}

// Returns true while the item still has to wait for a remote operation. Records that match the
// present remote side are popped, the stable side is brought up to date from the match, and the
// result then tells whether further records remain.
bool trinity::reduce_pending(node* n, const event_handler& h) {
    trinity_item& it = n->value;
    const std::string prefix = "REDUCE " + quoted_path(n);
    if (cloud_ops_) {
        const std::string url = item_url(n);
        // An active operation of kind 1 on the item's URL holds it before its records are looked
        // at, so they stay in place for a later call.
        for (const operation_info& op : cloud_ops_->operations_on(url)) {
            if (op.kind == 1) {
                log_ << prefix << " pending: active move operation on " << url << std::endl;
                return true;
            }
        }
    }
    if (!it.has_aliases())
        return false;
    auto pop = [&](const item_id& id) { return item_record::pop_alias_entries(it, id); };
    bool any = false;
    // This record fits whatever the remote side shows. Alone it leads to an event but leaves the
    // stable side untouched, which changes only on a specific match.
    if (pop(any_outcome_item_id())) {
        log_ << prefix << " pending any" << std::endl;
        any = true;
    }
    bool matched = false;
    remote_item* r = it.remote.record();
    if (!it.has_remote()) {
        if (pop(removal_item_id())) {
            log_ << prefix << " pending remove" << std::endl;
            matched = true;
        }
    } else {
        // The specific records are tried in the order collection, content, move, and a later one
        // is popped only if the earlier ones did not match.
        if (it.remote_kind() == 2 && pop(collection_item_id())) {
            log_ << prefix << " pending collection" << std::endl;
            matched = true;
        }
        if (!matched && r && r->kind() == 0)
            return false;
        if (!matched && r && r->hashes && pop(content_item_id(r->hashes->sha256_))) {
            if (r->kind() != 3)
                log_ << prefix << " pending file" << std::endl;
            else if (r->kind_flags & 0x10)
                log_ << prefix << " pending link to file" << std::endl;
            else if (r->kind_flags & 0x20)
                log_ << prefix << " pending link to directory" << std::endl;
            matched = true;
        }
        if (!matched && r && pop(move_item_id(r->identity.id, r->kind() == 1))) {
            log_ << prefix << " pending move" << std::endl;
            matched = true;
        }
    }
    // Records exist but none fits the remote side yet, so the item goes on waiting.
    if (!matched && !any)
        return true;
    if (!it.has_remote()) {
        // The awaited removal has happened, so the stable side goes too. With just the any record
        // it stays, though verify_remove is still sent.
        if (matched)
            it.detach_stable();
        if (h)
            h(n, event::verify_remove);
    } else if (r) {
        bool emitted = false;
        if (matched) {
            const local_item* l = it.local_view();
            const stable_item* s = it.stable.record();
            const std::uint32_t lk = l ? l->status.kind_value() : 0;
            const bool remote_dir = r->kind() == 2;
            // Picks the source of the new stable item. Matching local and remote content uses
            // both; otherwise a stable item that agrees with the remote lends its local part, and
            // failing that the remote stands alone. With local C, stable A and remote B, the
            // result comes from B; with remote A, it keeps the local part of A.
            if (remote_dir && l && lk == 2) {
                it.replace_stable(new stable_item(stable_from_local_remote(*l, *r)));
            } else if (r->hashes && l && l->hashes && l->hashes->sha256_ == r->hashes->sha256_) {
                it.replace_stable(new stable_item(stable_from_local_remote(*l, *r)));
                if (h)
                    h(n, event::verify_upload);
                // Keeps the common verify_upload below from being sent a second time.
                emitted = true;
            } else if (remote_dir && s && s->status.kind_value() == 2) {
                it.replace_stable(
                    new stable_item(stable_from_local_remote(local_from_stable(*s), *r)));
            } else if (!r->hashes || !s || !s->hashes || s->hashes->sha256_ != r->hashes->sha256_) {
                // An excluded item gets the event but keeps its old stable side.
                if (is_excluded(n)) {
                    if (h)
                        h(n, event::verify_upload);
                    emitted = true;
                } else {
                    it.replace_stable(new stable_item(stable_from_remote(*r)));
                }
            } else {
                it.replace_stable(
                    new stable_item(stable_from_local_remote(local_from_stable(*s), *r)));
            }
            refresh_index_entry(n);
        }
        if (!emitted && h)
            h(n, event::verify_upload);
    }
    mark_changed(n);
    return it.has_aliases();
}

// Folds the present local and remote sides into the stable item and marks them redundant, meaning
// that the stable item now speaks for them. Returns false if updates are locked, the path is
// unknown or can_confirm refuses.
bool trinity::confirm(const path& p, const event_handler& h) {
    if (update_locked())
        return false;
    node* n = find(p);
    if (n == end() || !can_confirm(n))
        return false;
    // Runs before the early return below, so an item whose sides are both redundant already has
    // these bits cleared too.
    apply_state_bits(n, 0, incompleted_bit | failed_bit, h);
    trinity_item& it = n->value;
    if (it.local.redundant() && it.remote.redundant())
        return true;
    if (!it.has_local() && !it.has_remote()) {
        // The handler is called while the node still exists; erase_node comes last.
        if (h)
            h(n, event::removed);
        if (it.detach_stable())
            mark_changed(n);
        erase_node(n, h);
        return true;
    }
    // A redundant local side has no record of its own, so its part is read back from the stable
    // item, which must therefore exist here.
    if (it.local.redundant() && it.remote.record()) {
        const stable_item* s = it.stable.record();
        it.replace_stable(
            new stable_item(stable_from_local_remote(local_from_stable(*s), *it.remote.record())));
        // The remote record is needed to build the stable item, so it is given up only afterwards.
        it.make_remote_redundant();
    } else if (it.local.record() && it.remote.record()) {
        it.replace_stable(
            new stable_item(stable_from_local_remote(*it.local.record(), *it.remote.record())));
        it.make_local_redundant();
        it.make_remote_redundant();
    } else if (it.local.record() && it.remote.redundant()) {
        const stable_item* s = it.stable.record();
        // The remote part of the stable item still holds, so only the local status is replaced in
        // it.
        it.replace_stable(new stable_item(stable_with_local_status(*s, it.local.record()->status)));
        it.make_local_redundant();
    }
    // The index entry is refreshed and the change marked before the handler hears of the
    // synchronization.
    refresh_index_entry(n);
    mark_changed(n);
    if (h)
        h(n, event::synchronized);
    return true;
}

} // namespace velbox::core
