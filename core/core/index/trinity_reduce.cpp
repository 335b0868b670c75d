// Classification of one item into the action that brings its sides together,
// and the walks that grant listing bits and evaluate what changed.
#include "core/core/index/trinity.h"

namespace velbox::core {

using util::path;

namespace {

using node = trinity::node;
using event = trinity::event;

// L and R of one evaluation: absent, redundant or a record.
enum class side_state { absent, redundant, record };

// Null is tested ahead of the redundant marker because the two lead to opposite actions: an absent
// side can mean a deletion, a redundant one means the side has nothing to bring.
template <class T>
side_state state_of(const trinity_item::side<T>& s) {
    if (s.null())
        return side_state::absent;
    return s.redundant() ? side_state::redundant : side_state::record;
}

// Compares the kind in the low three bits, then bits 0x30, then the hashes. Two links with equal
// hashes still differ when one carries 0x10 (link to file) and the other 0x20 (link to directory),
// so that pair does not count as synchronized.
bool local_equals_remote(const local_item& l, const remote_item& r) {
    std::uint32_t lw = l.status.word();
    if ((lw & 7u) != r.kind())
        return false;
    if ((lw & 0x30u) != (r.kind_flags & 0x30u))
        return false;
    return hashes_equal(l.hashes.get(), r.hashes.get());
}

} // namespace

// Runs the item through the phases below and stops at the first one that settles it. Mode 0 acts
// on local changes, 1 on remote changes, 2 on both. The result false comes from the branch where
// both sides are absent, and tells the caller to erase the node; true keeps it. The handler is
// called in the middle of the work and gets the node, so records are fetched again after events.
// Some branches change the item and start over through recursion.
bool trinity::reduce_item(node* n, const event_handler& h, int mode) {
    trinity_item& it = n->value;
    std::string buf;
    const std::string prefix = "REDUCE " + quoted_path(n);
    // Lines gather in buf and reach the log when flush runs. A return that does not flush drops
    // them, so an item that is still waiting for its listings adds no lines.
    auto note = [&](const std::string& suffix) { buf += prefix + suffix + "\n"; };
    auto flush = [&]() {
        if (!buf.empty()) {
            log_ << buf;
            log_.flush();
        }
        buf.clear();
    };
    auto emit = [&](event e) {
        if (h)
            h(n, e);
    };

    // Phase 1: the local side.
    if (local_item* l = it.local.record()) {
        // With artifact_bit the stable side is rebuilt from the local record, so the comparison
        // below finds the two in agreement. The pointer l is fetched again because set_stable
        // worked on the item it points into.
        if (it.flags & artifact_bit) {
            if (it.set_stable(stable_from_local(*l)))
                mark_changed(n);
            l = it.local.record();
        }
        if (l && l->status.is_empty() && it.status_code() == 0) {
            note(" retry local item");
            emit(event::retry);
        }
        l = it.local.record();
        stable_item* s = it.stable.record();
        if (l && s) {
            std::uint32_t lk = l->status.kind_value();
            std::uint32_t sk = s->status.kind_value();
            // The entry's moved id still names the file id the stable side
            // held: once the stable side takes the new one, the entry must
            // follow, or a later move of the item that now holds the old id
            // would be taken for a move of this one.
            bool restated = false;
            // Directories have no content to compare, so being a directory on both the local and
            // the stable side is enough. A differing status is first copied into the stable
            // record, since the local record that holds it is given up right after.
            if (lk == 2 && sk == 2) {
                if (!s->status.same_local(l->status)) {
                    it.stable.reset(new stable_item(stable_with_local_status(*s, l->status)));
                    mark_changed(n);
                    restated = true;
                }
                note(" local redundant directory");
                it.make_local_redundant();
            } else if (l->hashes && s->hashes && l->hashes->sha256_ == s->hashes->sha256_) {
                // Equal content with another local status, such as a file that was touched but not
                // edited: the stable record takes the new status, and nothing is uploaded for it.
                if (!s->status.same_local(l->status)) {
                    it.stable.reset(new stable_item(stable_with_local_status(*s, l->status)));
                    mark_changed(n);
                    restated = true;
                }
                if (lk == 3)
                    note(std::string(" local redundant symlink to ") +
                         ((l->status.word() & 0x10) ? "file" : "directory"));
                else
                    note(" local redundant file");
                it.make_local_redundant();
            } else if (s->hashes && l->status.same_local(s->status)) {
                // Reached when the hashes are missing or differ but the local status equals the
                // stable one. The status is trusted in place of the content, which spares hashing
                // the file again.
                note(" local assumed file");
                it.make_local_redundant();
                refresh_index_entry(n);
            }
            if (restated)
                refresh_index_entry(n);
        }
        l = it.local.record();
        // A file or link that is still a record here but has no hashes cannot be compared with the
        // remote side, so classification has to wait until it is indexed. Directories are exempt
        // because they carry no hash.
        if (l && l->status.kind_value() != 2 && !l->hashes) {
            if (it.remote.null() && is_read_only_path(n)) {
                prop_update_node(n, 5, h);
                return true;
            }
            // The old code is cleared before indexing is asked for. This path returns ahead of the
            // status code phase, so codes 22 and 19 do not hold back an item whose content has yet
            // to be hashed.
            item_record::clear_status_code(it);
            apply_state_bits(n, incompleted_bit, failed_bit, h);
            emit(event::index_local);
            return true;
        }
    }

    // Phase 2: the status code.
    if (it.record) {
        std::uint32_t code = it.record->status_code;
        // Codes 22 and 19 end the evaluation with no event at all, and the item keeps its flags as
        // they are. Any other code asks for a retry and goes on to be classified.
        if (code == 22) {
            note(" do not reduce item with local access error until retry timeout happens");
            flush();
            return true;
        }
        if (code == 19) {
            note(" broken symlink");
            flush();
            return true;
        }
        if (code != 0) {
            note(" retry failed item");
            emit(event::retry);
        }
    }

    // Phase 3: the remote side.
    if (remote_item* r = it.remote.record()) {
        if (r->kind() == 0) {
            bool go_link = false;
            std::uint32_t k;
            // Kind 0 is unknown. If the link data is ready, the kind is taken from another item
            // with the same id; if that gives neither file (1) nor directory (2), the item is
            // fetched as a link. Otherwise the hashes decide: present means file, missing means
            // collection.
            if (is_remote_link_ready(n)) {
                k = other_kind_with_id(n);
                if (k != 1 && k != 2)
                    go_link = true;
            } else {
                k = r->hashes ? 1 : 2;
            }
            // The item is evaluated again only if update_remote really replaced kind 0. It can
            // refuse, for instance while updates are locked, and recursing then would come back
            // here without end; the link download is the way out. Flags example: 0x3000 becomes
            // 0x11 for a file and 0x22 for a collection.
            if (!go_link) {
                remote_item copy(*r);
                // With the flag of its new kind as well, as the state reader
                // gives every file and collection: else a restart would read
                // back another item than the one saved.
                copy.kind_flags =
                    (copy.kind_flags & ~7u & ~0x3000u) | k | (k == 1 ? 0x10u : 0x20u);
                update_remote(n, copy, remote_listed_bit, h);
                const remote_item* now = it.remote.record();
                if (!(now && now->kind() == 0))
                    return reduce_item(n, h, mode);
            }
            note(" download link");
            emit(event::download_link);
            // Taking the remote bit off keeps the item out of the classification below until the
            // remote side is granted again, so the link is not acted on while its download is
            // under way.
            test_and_clear_state_flags_at(n, remote_listed_bit);
            flush();
            return true;
        }
        if (stable_item* s = it.stable.record()) {
            // The remote side shows what the stable record already holds, so it brings no change
            // of content. Its details and version are merged into the stable record first, because
            // make_remote_redundant gives up the record they are read from.
            if (r->kind() == s->status.kind_value() &&
                hashes_equal(r->hashes.get(), s->hashes.get())) {
                changed = true;
                note(" remote redundant");
                stable_item candidate = stable_from_local_remote(local_from_stable(*s), *r);
                if (candidate != *s)
                    it.replace_stable(new stable_item(std::move(candidate)));
                else if (s->identity.version != r->identity.version)
                    s->identity.version = r->identity.version;
                it.make_remote_redundant();
                refresh_index_entry(n);
                // The saved record changes with it (the marker, and S' when built).
                mark_changed(n);
            }
        }
    }

    if ((it.flags & 0x3u) != 0x3u) {
        // Phase 5: not listed on both sides.
        node* head = n;
        // Climbs through the unbroken run of ancestors that lack a listing bit. For a/b/c with
        // neither a nor b fully listed, head ends at a; if b is fully listed, head stays at c.
        // Code 5 on that topmost folder is passed down to this item.
        while (head->parent && head->parent != root() && (head->parent->value.flags & 0x3u) != 0x3u)
            head = head->parent;
        if (head->value.status_code() == 5) {
            prop_update_node(n, 5, h);
            return true;
        }
        // With no record on any side there is nothing to wait for, so the item is not marked
        // incompleted.
        if (!it.local.record() && !it.remote.record() && !it.stable.record())
            return true;
        if (is_excluded(n))
            return true;
        apply_state_bits(n, incompleted_bit, failed_bit, h);
        return true;
    }

    // Phase 4: classification.
    const side_state L = state_of(it.local);
    const side_state R = state_of(it.remote);
    const bool aliases = it.has_aliases();
    const std::uint32_t code = it.status_code();
    // A side is quiet when it has no change to bring: it equals the stable record, or it is absent
    // and no stable record says it ever existed. Absent with a stable record is a deletion, which
    // is a change and therefore not quiet.
    const bool local_quiet =
        L == side_state::redundant || (L == side_state::absent && !it.has_stable());
    const bool remote_quiet =
        R == side_state::redundant || (R == side_state::absent && !it.has_stable());
    const bool local_mode = mode == 0 || mode == 2;
    const bool remote_mode = mode == 1 || mode == 2;
    const std::string p = full_path(n);

    if (L == side_state::redundant && R == side_state::redundant && !aliases) {
        // The usual result of a repeated evaluation: the gathered lines are thrown away, so an
        // item that is already in step leaves no trace in the log.
        buf.clear();
        emit(event::synchronized);
        if (it.sync_time.is_not_a_date_time())
            set_sync_time_at(n);
        drop_uploaded_hashes(p);
        drop_download_failures(p);
    } else if (L == side_state::absent && R == side_state::absent && !aliases) {
        // The one branch that returns false. The delayed alias is resumed before returning because
        // the caller erases n next, and the lookup needs the node.
        note(" empty");
        emit(event::removed);
        reset_failure_state(n, h);
        if (it.detach_stable())
            mark_changed(n);
        flush();
        resume_delayed_alias(n, h);
        return false;
    } else if (L == side_state::record && R == side_state::record && !aliases &&
               local_equals_remote(*it.local.record(), *it.remote.record())) {
        note(" both are redundant");
        emit(event::synchronized);
        changed = true;
        drop_uploaded_hashes(p);
        drop_download_failures(p);
        // Both sides hold the same new content, so no transfer is needed. The stable record has to
        // be built before the two calls below turn the records it is read from into markers.
        it.set_stable(stable_from_local_remote(*it.local.record(), *it.remote.record()));
        it.make_local_redundant();
        it.make_remote_redundant();
        refresh_index_entry(n);
        if (it.sync_time.is_not_a_date_time())
            set_sync_time_at(n);
        else
            mark_changed(n);
        // The mark does not last when no status code is set: both sides are redundant by now, so
        // the end of this method takes it off again.
        if (!(it.flags & incompleted_bit))
            apply_state_bits(n, incompleted_bit, failed_bit, h);
    } else if (local_mode && L == side_state::record && (remote_quiet || aliases)) {
        // The local side changed and the remote side did not, or the item has aliases. With
        // aliases the local state is sent even if the remote side is a record of its own.
        std::uint32_t k = it.local.record()->status.kind_value();
        if (k == 2) {
            note(" create collection");
            emit(event::create_collection);
        } else if (k == 3) {
            note(" upload link");
            emit(event::upload_link);
        } else if (k == 1) {
            note(" upload file");
            emit(event::upload_file);
        } else {
            note(" not directory, symlink or file");
        }
    } else if (remote_mode && R == side_state::record && local_quiet) {
        // Kind 0 needs no case here, since the remote phase has either given it a real kind or
        // returned.
        std::uint32_t k = it.remote.record()->kind();
        if (k == 2) {
            note(" create directory");
            emit(event::create_directory);
        } else if (k == 3) {
            note(" update link");
            emit(event::download_link);
        } else if (k == 1) {
            note(" download file");
            emit(event::download_file);
        }
    } else if (local_mode && L == side_state::absent &&
               ((R == side_state::redundant && code != 22) ||
                (R != side_state::redundant && aliases && code != 22))) {
        // The local side is gone while the remote side still equals the stable record, so the
        // deletion is carried over to the server. On a read-only path the item is marked
        // incompleted before the event goes out.
        note(" remove remote");
        if (is_read_only_path(n))
            apply_state_bits(n, incompleted_bit, 0, h);
        emit(event::remove_remote);
    } else if (remote_mode && R == side_state::absent && L == side_state::redundant) {
        // The mirror case: the server lost the item and the local side is unchanged. An item with
        // aliases keeps its local copy.
        if (aliases) {
            note(" remove local skipped");
        } else {
            note(" remove local");
            emit(event::remove_local);
        }
    } else if (mode == 1 && remote_quiet) {
        // A pass for one side leaves the other side's work alone. With mode 1, a changed local
        // file and a quiet remote side, the upload waits for a pass with mode 0 or 2.
        note(" local skipped");
    } else if (mode == 0 && local_quiet) {
        note(" remote skipped");
    } else if (holds_uploaded_content(n)) {
        const remote_item* r = it.remote.record();
        const stable_item* s = it.stable.record();
        // The version texts are read for the log before set_stable replaces the stable record that
        // s points to.
        note(" confirming upload and preventing conflict between " + r->identity.version + " and " +
             (s ? s->identity.version.str() : std::string("local file")));
        // The hash is forgotten before the item is evaluated again, so the same upload is not
        // confirmed twice. With the stable record taken from the remote side, the second round
        // finds that side redundant, and a changed local file becomes a plain upload instead of a
        // conflict.
        forget_uploaded_hash(p, r->hashes->sha256_);
        flush();
        it.set_stable(stable_from_remote(*r));
        refresh_index_entry(n);
        return reduce_item(n, h, mode);
    } else if (holds_stored_local_content(n)) {
        // The server stored the local content, so what it shows now was
        // made after it: a change of the server's side alone.
        const local_item* l = it.local.record();
        const remote_item* r = it.remote.record();
        note(" confirming upload of the local file: " + r->identity.version.str() +
             " came after it");
        forget_stored_hash(p, l->hashes->sha256_);
        flush();
        it.set_stable(stable_from_local_remote(*l, *r));
        refresh_index_entry(n);
        return reduce_item(n, h, mode);
    } else {
        // Left over are changes on both sides. One example in mode 2: the file was deleted locally
        // (absent, with a stable record) while the server has new content. Neither side is quiet,
        // so neither may overwrite the other.
        note(" conflict");
        emit(event::conflict);
    }

    // Tail.
    flush();
    resume_delayed_alias(n, h);
    // The code is read anew instead of using the copy from above, because a handler may have set
    // one during its event. A failure takes precedence over both the completed and the incompleted
    // state.
    if (it.status_code() != 0) {
        apply_state_bits(n, failed_bit, incompleted_bit, h);
    } else if (it.local.redundant() && it.remote.redundant()) {
        apply_state_bits(n, 0, incompleted_bit | failed_bit, h);
    } else if (!it.local.record() && !it.remote.record() && !it.has_stable()) {
        // nothing left to mark
    } else if (!is_excluded(n)) {
        apply_state_bits(n, incompleted_bit, failed_bit, h);
    }
    return true;
}

void trinity::update_state_flags(const path& p, std::uint32_t bits, const event_handler& h,
                                 int mode) {
    if (update_locked())
        return;
    node* n = find(p);
    if (n == end())
        return;
    update_state_flags_at(n, bits, h, mode);
}

// Returns the node at which a caller's own walk can go on. The caller must use it in place of n,
// which may have been erased.
trinity::node* trinity::update_state_flags_at(node* n, std::uint32_t bits, const event_handler& h,
                                              int mode) {
    node* next = end();
    update_walk(n, bits, h, mode, next);
    return next;
}

// Grants bits to n, evaluates it when that changed something and descends;
// `next` receives the sibling at which an enclosing walk goes on.
void trinity::update_walk(node* n, std::uint32_t bits, const event_handler& h, int mode,
                          node*& next) {
    node* parent = n->parent;
    // The parent and a copy of the key are kept because n can be erased below. The sibling is then
    // found by name, which works whether or not the node still exists.
    const path name = n->key;
    auto sibling = [&]() {
        node* s = parent ? parent->child_after(name) : nullptr;
        return s ? s : end();
    };
    if ((mode == 1 || mode == 2) && reduce_pending(n, h)) {
        next = sibling();
        return;
    }
    std::uint32_t pflags = parent ? parent->value.flags : 0x3u;
    // A listing bit passes down only if the parent has it. With bits 3 and parent flags 1, the
    // mask is 3 & ~1 = 2 and the offer shrinks to 1. Bits above 0x3 pass unchanged.
    std::uint32_t offer = bits & ~(0x3u & ~pflags);
    trinity_item& it = n->value;
    constexpr std::uint32_t special =
        excluded_bit | delayed_alias_bit | twin_wait_bit | hold_local_bit | hold_remote_bit;
    if (it.flags & special) {
        if (it.flags & (excluded_bit | hold_local_bit))
            offer &= ~local_listed_bit;
        if (it.flags & (twin_wait_bit | hold_remote_bit))
            offer &= ~remote_listed_bit;
        // A delayed alias that has no remote side left has nothing to wait for, so it is evaluated
        // at once and may turn out empty. Its children are not visited in this round.
        if ((it.flags & delayed_alias_bit) && !it.has_remote()) {
            it.flags |= offer;
            if (!reduce_item(n, h, mode)) {
                erase_node(n, h);
            }
            next = sibling();
            return;
        }
        if (it.flags & delayed_alias_bit)
            offer &= ~remote_listed_bit;
        // The rest of the subtree receives the bits without being evaluated, so that they are in
        // place once the special state ends.
        node* stop = trinity_tree::subtree_end(n);
        for (node* c = n; c != stop; c = c->next)
            c->value.flags |= offer;
        next = sibling();
        return;
    }
    std::uint32_t old = it.flags;
    it.flags |= offer;
    // An item listed on both sides but present only remotely is evaluated even when no flag is
    // new, so a download that is still outstanding is asked for again.
    bool evaluate =
        it.flags != old || ((it.flags & 0x3u) == 0x3u && !it.has_local() && it.has_remote());
    if (evaluate && !reduce_item(n, h, mode)) {
        erase_node(n, h);
        next = sibling();
        return;
    }
    // Children can have work only on a side that exists here. Mode 2 becomes 0 without a remote
    // side and 1 without a local side; if both are missing it ends at -1 and the walk does not
    // descend.
    int child_mode = mode;
    if (!it.has_remote()) {
        if (child_mode == 1)
            child_mode = -1;
        else if (child_mode == 2)
            child_mode = 0;
    }
    if (child_mode >= 0 && !it.has_local()) {
        if (child_mode == 0)
            child_mode = -1;
        else if (child_mode == 2)
            child_mode = 1;
    }
    if (child_mode >= 0 && n->children_) {
        node* c = n->first_child();
        // The loop goes on from the node the inner walk reports, since c itself may be gone by
        // then.
        while (c && c != end()) {
            node* after = end();
            update_walk(c, offer, h, child_mode, after);
            c = after;
        }
    }
    next = sibling();
}

// Runs the stepwise walk to its end in one go. The lock is tested here and not in the two methods
// it uses, so a caller that steps by itself has to test it on its own.
void trinity::set_tree_state_flags(std::uint32_t bits, const event_handler& h) {
    if (update_locked())
        return;
    tree_walk w = begin_tree_state_flags(bits);
    while (!step_tree_state_flags(w, h))
        ;
}

// The root takes the bits before any child is visited, because update_walk passes on only what the
// parent has. The earlier flags are kept so the last step can tell whether the grant was new.
trinity::tree_walk trinity::begin_tree_state_flags(std::uint32_t bits) {
    tree_walk w;
    w.bits = bits;
    node* r = root();
    w.old = r->value.flags;
    r->value.flags |= bits;
    return w;
}

// Handles one child of the root per call and returns true when none is left. The place is
// remembered as a key and not as a node, so the tree may change between two steps.
bool trinity::step_tree_state_flags(tree_walk& w, const event_handler& h) {
    node* r = root();
    if (r->children_) {
        node* c = w.last ? r->child_after(*w.last) : r->first_child();
        if (c && c != end()) {
            w.last = c->key;
            node* after = end();
            update_walk(c, w.bits, h, 2, after);
            return false;
        }
    }
    // With no children there is no item to report progress, so the root reports completion itself,
    // provided this grant added a listing bit and both are now set. Old flags 1 with bits 2 report
    // it; old flags 3 do not.
    if (!r->children_ && (w.bits & 0x3u & ~w.old) && (r->value.flags & 0x3u) == 0x3u) {
        item_record::reset_failed(r->value);
        item_record::reset_incompleted(r->value);
        if (h)
            h(r, event::completed);
    }
    return true;
}

} // namespace velbox::core
