// Bringing what the local disk shows into the index: single items, removals
// and whole directory listings.
#include "core/core/index/trinity.h"
#include "core/core/index/trinity_text.h"

namespace velbox::core {

using util::file_id;
using util::path;

namespace {

using trinity_text::join;
using node = trinity::node;
using event = trinity::event;

// Splits at the last slash: "a/b/c" gives "a/b", while a bare name gives "", which
// set_local_flagged takes to mean the root.
std::string parent_of(const std::string& p) {
    std::size_t i = p.rfind('/');
    return i == std::string::npos ? std::string() : p.substr(0, i);
}

std::string name_of(const std::string& p) {
    std::size_t i = p.rfind('/');
    return i == std::string::npos ? p : p.substr(i + 1);
}

// The kind part of a LOCAL line: " <digest> <size>" and the suffix.
std::string kind_suffix(const local_item& l, const std::string& word, bool no_blank,
                        bool file_without_hash_logs) {
    std::uint32_t k = l.status.kind_value();
    std::uint32_t w = l.status.word();
    if (k == 3) {
        // Bit 0x10 is tested before 0x20, and a link with neither bit is written as broken.
        if (w & 0x10)
            return " " + word + "link to file";
        if (w & 0x20)
            return " " + word + "link to directory";
        return " " + word + "broken link";
    }
    if (k == 2)
        return " " + word + "directory";
    // The size follows the shortened digest, so a hashed entry of size 12 with the word "list "
    // ends in "12 list file".
    if (l.hashes) {
        std::string s = no_blank ? "" : " ";
        return s + short_hex(l.hashes->sha256_) + " " + std::to_string(l.status.size) + " " + word +
               "file";
    }
    // An empty result means no line: list_local passes false and tests for it, while the
    // single-item calls pass true and log "unknown".
    if (!file_without_hash_logs)
        return std::string();
    return " " + word + "unknown";
}

} // namespace

// The low two flag bits are what a child may take over from its parent. A node without a parent
// gets 0x3, so nothing is masked out for it.
std::uint32_t trinity::parent_bits(const node* n) const {
    return n->parent ? (n->parent->value.flags & 0x3u) : 0x3u;
}

void trinity::grant(node* n, std::uint32_t bits) {
    n->value.add_state_flags(listing_bits_masked(bits, n->value.flags));
}

void trinity::log_local(node* n, const std::string& suffix, const local_item*, bool) {
    log_ << "LOCAL " << quoted_path(n) << suffix << std::endl;
}

// Reduces n after its local side changed, sweeps the local sides below it if n has none left, and
// erases n when reduce_item returned false. next becomes the following sibling, the result of
// erase_node, or end(). Callers must not touch n afterwards, as it may be gone.
void trinity::settle_local(node* n, const event_handler& h, node*& next) {
    bool keep = reduce_item(n, h, 2);
    trinity_item& it = n->value;
    if (!it.has_local()) {
        // Without a local side at n, nothing below it can keep one, so the descendants are walked
        // parents first. stop lies outside the subtree, which lets nodes inside it be erased
        // without losing the end of the walk.
        node* stop = trinity_tree::subtree_end(n);
        node* c = n->next;
        while (c != stop) {
            trinity_item& ci = c->value;
            // Local sides are added only below a parent that has one, so a descendant without one
            // ends the search in its whole subtree.
            if (!ci.has_local()) {
                c = trinity_tree::subtree_end(c);
                continue;
            }
            ci.drop_local();
            // A remote or stable side still needs the node. With neither left it is erased, and
            // the walk resumes from the result of erase_node because c can no longer be followed.
            if (ci.has_remote() || ci.has_stable()) {
                refresh_index_entry(c);
                c = c->next;
            } else {
                apply_state_bits(c, 0, incompleted_bit | failed_bit, h);
                c = erase_node(c, h);
            }
        }
    }
    node* parent = n->parent;
    path name = n->key;
    if (!keep) {
        next = erase_node(n, h);
        return;
    }
    node* s = parent ? parent->child_after(name) : nullptr;
    next = s ? s : end();
}

void trinity::set_local(const path& p, const local_item& l, const event_handler& h) {
    set_local_flagged(p, l, 0, h);
}

namespace {
struct local_set_args {
    bool merge;
};
} // namespace

// A known path goes to set_local_at. A new one is inserted only if its parent is the root, or is
// indexed with a local side and not excluded; otherwise the refusal is logged and the index stays
// unchanged.
void trinity::set_local_flagged(const path& p, const local_item& l, std::uint32_t bits,
                                const event_handler& h) {
    if (update_locked())
        return;
    node* n = find(p);
    if (n != end()) {
        set_local_at(n, l, bits, h);
        return;
    }
    const std::string text = p.string();
    const std::string ptext = parent_of(text);
    // A path such as "a" hangs directly under the root, which needs no lookup here and is exempt
    // from the local and excluded checks below.
    node* parent = ptext.empty() ? root() : find(path(ptext));
    const std::string quoted = "LOCAL \"" + text + "\"";
    if (parent == end() && !ptext.empty()) {
        log_ << quoted << " parent not found" << std::endl;
        return;
    }
    if (parent != root()) {
        if (!parent->value.has_local()) {
            log_ << quoted << " parent missing" << std::endl;
            return;
        }
        if (parent->value.flags & excluded_bit) {
            log_ << quoted << " parent excluded" << std::endl;
            return;
        }
    }
    log_ << quoted << kind_suffix(l, "new ", true, true) << std::endl;
    trinity_item item(l);
    auto [nn, inserted] = insert(parent, path(name_of(text)), item);
    if (!inserted)
        return;
    if (h)
        h(nn, event::local_added);
    // The parent's low two bits replace the caller's: bits 0x2 under a parent with flags 0x1 offer
    // 0x1. Higher bits pass through.
    std::uint32_t offer = (bits & ~0x3u) | (parent->value.flags & 0x3u);
    grant(nn, offer);
    // A false result erases the node that was just added, so the added event has to go out earlier
    // and nn must not be used past this point.
    if (!reduce_item(nn, h, 0))
        erase_node(nn, h);
}

// Unlike set_local_at, this has no shortcut for unchanged content and does not take over a stored
// digest: the given item goes to store_local as it is. An unknown path takes the normal road for
// additions.
void trinity::set_local_quiet(const path& p, const local_item& l, const event_handler& h) {
    if (update_locked())
        return;
    node* n = find(p);
    if (n == end()) {
        set_local_flagged(p, l, 0, h);
        return;
    }
    // Merge off: always stored and re-evaluated.
    trinity_item& it = n->value;
    log_ << "LOCAL " << quoted_path(n) << kind_suffix(l, "", false, true) << std::endl;
    if (!local_parent_allows(n))
        return;
    // An existing local side is offered no listing bits; a newly gained one is offered the
    // parent's local listed bit.
    store_local(n, l, it.has_local() ? 0 : (parent_bits(n) & local_listed_bit), h);
}

// A local side is taken only below a parent that has one and is not excluded.
bool trinity::local_parent_allows(node* n) {
    if (n->parent == root())
        return true;
    if (!n->parent->value.has_local()) {
        log_ << "LOCAL " << quoted_path(n) << " parent missing" << std::endl;
        return false;
    }
    if (n->parent->value.flags & excluded_bit) {
        log_ << "LOCAL " << quoted_path(n) << " parent excluded" << std::endl;
        return false;
    }
    return true;
}

// Stores the local side, reports a changed file id as a removal and an
// addition, grants the offered listing bits and settles the item.
void trinity::store_local(node* n, const local_item& l, std::uint32_t offer,
                          const event_handler& h) {
    trinity_item& it = n->value;
    const bool had_local = it.has_local();
    // Has to be read before set_local replaces the side. Without an earlier side the default id is
    // compared, so a first local side with a real id reports just an addition.
    const file_id old_fid = had_local ? it.local_status_view().fid() : file_id();
    // When set_local returns false, nothing is refreshed, reported, granted or settled.
    if (!it.set_local(l))
        return;
    refresh_index_entry(n);
    if (old_fid != l.status.fid()) {
        if (had_local && h)
            h(n, event::local_removed);
        if (h)
            h(n, event::local_added);
    }
    grant(n, offer);
    node* next = end();
    settle_local(n, h, next);
}

// Updates an indexed item in one of two ways: unchanged content just gets its status refreshed,
// and the rest goes through store_local with the listing bits worked out here.
void trinity::set_local_at(node* n, const local_item& l_in, std::uint32_t bits,
                           const event_handler& h) {
    if (update_locked() || n == root())
        return;
    trinity_item& it = n->value;
    bool merge = true;
    local_item l = l_in;
    if (!l.hashes) {
        const local_item* view = it.local_view();
        // An entry without hashes whose status matches the stored one takes over the stored item,
        // so a known digest is not lost. Turning merge off sends this case through store_local
        // instead of the refresh below.
        if (view && view->hashes && view->status.same_local(l.status)) {
            l = *view;
            merge = false;
        }
    }
    log_ << "LOCAL " << quoted_path(n) << kind_suffix(l, "", false, true) << std::endl;
    if (!local_parent_allows(n))
        return;
    const local_item* view = it.local_view();
    // The same file id with two directories or equal digests means unchanged content: no events,
    // no bits and no settling. With the same id but another digest, store_local settles the item
    // without reporting a removal and an addition.
    if (merge && view && view->status.fid() == l.status.fid()) {
        bool dirs = view->status.kind_value() == 2 && l.status.kind_value() == 2;
        bool same_digest = view->hashes && l.hashes && *view->hashes == *l.hashes;
        if (dirs || same_digest) {
            refresh_local_status(n, l);
            return;
        }
    }
    std::uint32_t offer = bits;
    // An existing side loses the listing bits its parent lacks: bits 0x3 under parent bits 0x1
    // leave 0x1. A new side takes the local listed bit from the parent, whatever the caller
    // passed, and keeps the other offered bits.
    if (it.has_local())
        offer &= ~(0x3u & ~parent_bits(n));
    else
        offer = (offer & ~local_listed_bit) | (parent_bits(n) & local_listed_bit);
    store_local(n, l, offer, h);
}

void trinity::remove_local(const path& p, const event_handler& h) {
    if (update_locked())
        return;
    node* n = find(p);
    if (n == end()) {
        log_ << "LOCAL \"" << p.string() << "\" remove path not found" << std::endl;
        return;
    }
    remove_local_at(n, h);
}

void trinity::remove_local_at(node* n, const event_handler& h) {
    if (update_locked() || n == root())
        return;
    log_ << "LOCAL " << quoted_path(n) << " remove" << std::endl;
    trinity_item& it = n->value;
    if (it.has_local()) {
        // Must come before settle_local, which sweeps the descendants only when n no longer has a
        // local side.
        it.drop_local();
        refresh_index_entry(n);
        if (h)
            h(n, event::local_removed);
        node* next = end();
        settle_local(n, h, next);
        return;
    }
    // With no local side to drop, the item is just re-evaluated with its parent's listing bits.
    update_state_flags_at(n, parent_bits(n), h, 2);
}

// Marks the root listed on one side. The first, empty listing of an empty
// folder leaves nothing to merge: it completes at once when the other side
// is listed too, and the caller stops.
bool trinity::mark_root_listed(std::uint32_t side_bit, bool empty_listing, const event_handler& h) {
    node* d = root();
    // Read before the bit is set, so that a repeated listing can be told from the first one and
    // goes on to the merge.
    const bool was = d->value.flags & side_bit;
    d->value.flags |= side_bit;
    if (was || !empty_listing || d->children_)
        return false;
    const std::uint32_t other = side_bit == local_listed_bit ? remote_listed_bit : local_listed_bit;
    if ((d->value.flags & other) && h)
        h(d, event::completed);
    return true;
}

// Merges a folder's listing with its indexed children, walking both in name order. With children
// a, c and entries b, c, the loop handles a as missing, inserts b, then compares c with c.
void trinity::list_local(const path& dir, const std::string& sync_root,
                         const std::shared_ptr<local_map>& entries, const event_handler& h) {
    if (update_locked())
        return;
    // A null map is merged like an empty one, so the folder's children count as missing from the
    // disk.
    static const local_map no_entries;
    const local_map& map = entries ? *entries : no_entries;
    node* d;
    const std::string dtext = dir.string();
    if (!dtext.empty()) {
        d = find(dir);
        const std::string quoted = "LOCAL \"" + dtext + "\"";
        if (d == end()) {
            log_ << quoted << " list parent not found" << std::endl;
            return;
        }
        if (!d->value.has_local()) {
            log_ << quoted << " list parent missing" << std::endl;
            return;
        }
        if (d->value.flags & excluded_bit) {
            log_ << quoted << " list parent excluded" << std::endl;
            return;
        }
    } else {
        d = root();
        if (mark_root_listed(local_listed_bit, map.empty(), h))
            return;
    }
    // Taken after mark_root_listed, so a first listing of the root already passes its local listed
    // bit on to the children.
    const std::uint32_t D = d->value.flags & 0x3u;
    auto line = [&](const std::string& p, const std::string& suffix) {
        log_ << "LOCAL \"" << p << "\"" << suffix << std::endl;
    };
    // The name handled last. The next child is looked up from this copy in each round, because
    // settle_local may have erased the node that a kept pointer would refer to.
    std::optional<path> after;
    auto e = map.begin();
    for (;;) {
        node* child = after ? d->child_after(*after) : d->first_child();
        if (!child && e == map.end())
            break;
        if (child && (e == map.end() || child->key < e->first)) {
            // Child without entry: it is gone from the disk.
            after = child->key;
            line(full_path(child), " list missing");
            trinity_item& ci = child->value;
            // A link on the disk whose target cannot be reached (a followed link is
            // indexed as its target's kind): the item keeps its local side.
            if (is_broken_symlink(sync_root, child)) {
                line(full_path(child), " list broken link");
                prop_update_node(child, 19, handler_);
                continue;
            }
            if (ci.status_code() == 19)
                prop_update(child, handler_);
            // An artifact stays as it is, even though the disk no longer shows it.
            if (ci.flags & artifact_bit)
                continue;
            if (ci.has_local()) {
                ci.drop_local();
                reset_failure_state(child, h);
                refresh_index_entry(child);
                if (h)
                    h(child, event::local_removed);
                node* next = end();
                settle_local(child, h, next);
            } else {
                // The child had no local side, so there is no removal to report, but the folder's
                // listing bits still reach it.
                update_state_flags_at(child, D, h, 2);
            }
            continue;
        }
        if (!child || e->first < child->key) {
            // Entry without child: new on the disk.
            const local_item& l = e->second;
            // A new name with an unreadable status is not indexed. Both after and e still move on,
            // or the loop would meet the same entry again.
            if (l.status.is_empty()) {
                line(join(dtext, e->first.string()), " list status error");
                after = e->first;
                ++e;
                continue;
            }
            // A file without hashes logs nothing: no path is built for it.
            std::string suffix = kind_suffix(l, "list new ", false, false);
            if (!suffix.empty())
                line(join(dtext, e->first.string()), suffix);
            auto [nn, inserted] = insert(d, e->first, trinity_item(l));
            after = e->first;
            ++e;
            if (inserted) {
                if (h)
                    h(nn, event::local_added);
                // Both of the folder's listing bits are offered. The loop has already moved past
                // this name, since settle_local may erase nn.
                grant(nn, D);
                node* next = end();
                settle_local(nn, h, next);
            }
            continue;
        }
        // Same name.
        after = child->key;
        const local_item& l = e->second;
        ++e;
        trinity_item& ci = child->value;
        if (ci.flags & artifact_bit) {
            line(full_path(child), " list artifact");
            continue;
        }
        if (ci.flags & excluded_bit) {
            line(full_path(child), " list excluded");
            continue;
        }
        if (l.status.is_empty()) {
            // The entry exists but its status could not be read: keep what the
            // index knows and hold the item until a later listing reads it.
            line(full_path(child), " list status error");
            prop_update_node(child, 22, handler_);
            continue;
        }
        // The status is readable again, so an item held with code 22 by an earlier listing is
        // updated before the comparison.
        if (ci.status_code() == 22)
            prop_update(child, handler_);
        const local_item* view = ci.local_view();
        // The same directory needs a status refresh and nothing more. One with another file id
        // falls through and is reported as removed and added.
        if (view && view->status.kind_value() == 2 && l.status.kind_value() == 2 &&
            view->status.fid() == l.status.fid()) {
            refresh_local_status(child, l);
            continue;
        }
        if (view && view->status.same_local(l.status))
            continue;
        // A changed entry tells links and files with hashes; other kinds
        // (a folder among them) go without a line.
        std::string suffix =
            l.status.kind_value() == 2 ? std::string() : kind_suffix(l, "list ", false, false);
        if (!suffix.empty())
            line(full_path(child), suffix);
        bool had_local = ci.has_local();
        file_id old_fid = had_local ? ci.local_status_view().fid() : file_id();
        // As in store_local_quiet's case for single items, listing bits are offered only when the
        // child gains its local side here.
        std::uint32_t offer = had_local ? 0 : (D & local_listed_bit);
        if (ci.set_local(l)) {
            refresh_index_entry(child);
            if (old_fid != l.status.fid()) {
                if (had_local && h)
                    h(child, event::local_removed);
                if (h)
                    h(child, event::local_added);
            }
            grant(child, offer);
            node* next = end();
            settle_local(child, h, next);
        }
    }
}

} // namespace velbox::core
