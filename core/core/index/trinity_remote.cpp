// Remote names and lookups, single remote changes and whole remote listings.
#include "core/core/index/trinity.h"
#include "core/core/index/trinity_remote_sink.h"
#include "core/core/index/trinity_text.h"

#include <algorithm>
#include <set>
#include <vector>

#include "core/util/name_text.h"
#include "core/util/path.h"
#include "core/util/unicode.h"

namespace velbox::core {

using util::md5;
using util::path;

namespace {

using trinity_text::max_name_bytes;
using trinity_text::numbered;
using node = trinity::node;
using event = trinity::event;

// A name that cannot be used as a local file name as it is.
bool unusable_name(const std::string& name) {
    // A slash would split the name into two path components, a zero byte would cut it short in
    // system calls, and the dot names point at the folder itself or its parent.
    return name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
           name.find('\0') != std::string::npos;
}

// Gives an empty text for a key that is not valid UTF-8. An empty text equals no real remote name,
// so such an item counts as having a remote name of its own, which must be stored.
std::string utf8(const path& p) {
    return util::utf8_or_empty(p.string());
}

// The kind part of a REMOTE line.
std::string kind_text(const remote_item& r, const std::string& word) {
    std::string s = " " + short_hex(r.identity.id);
    std::uint32_t k = r.kind();
    if (k == 3 && (r.kind_flags & 0x10))
        return s + " " + word + "link to file";
    if (k == 3 && (r.kind_flags & 0x20))
        return s + " " + word + "link to directory";
    if (k == 0)
        return s + " " + word + "unknown";
    // A file is recognised by its hashes and not by its kind, so whatever reaches the last line
    // without hashes is written as a collection.
    if (r.hashes)
        return s + " " + short_hex(r.hashes->sha256_) + " " + std::to_string(r.size) + " " + word +
               "file";
    return s + " " + word + "collection";
}

// Splits at the last slash: "a/b/c" gives "a/b" and "c", and "c" gives an empty folder, which
// callers take as the root. A trailing slash leaves the name empty.
void split_last(const std::string& p, std::string& dir, std::string& name) {
    std::size_t i = p.rfind('/');
    if (i == std::string::npos) {
        dir.clear();
        name = p;
    } else {
        dir = p.substr(0, i);
        name = p.substr(i + 1);
    }
}

} // namespace

// ---- remote names ---------------------------------------------------------------------

path trinity::local_name_for_remote(const std::string& name_in, bool is_directory,
                                    bool top_level) const {
    // An empty path is the refusal. Callers have to test for it before they use the name as a key.
    if (unusable_name(name_in))
        return path();
    std::string name = name_in;
    // Longer than a local name may be: shortened, the server name stays the remote name.
    if (name.size() > max_name_bytes) {
        name = util::shorten_name(name, is_directory, max_name_bytes);
        if (name.empty())
            return path();
    }
    if (!top_level || !name_filter_)
        return path(name);
    // The numbered name may match the filter too, so it is tested again. The loop gives up when
    // numbering yields nothing or the same name, which would otherwise repeat without end.
    while (std::regex_match(name, *name_filter_)) {
        std::string next =
            util::make_next_numbered_name(name, 0, 0, util::extension_length(name, is_directory));
        if (next.empty() || next == name)
            return path();
        name = next;
    }
    return path(name);
}

// Finds the local name the node should have among its siblings. The result may still be held by
// another node, as the order test below shows, so the caller cannot take it for free.
path trinity::unique_local_name(node* n, const std::string& name) {
    node* parent = n->parent;
    bool top = parent == root();
    bool dir = n->value.remote_kind() == 2;
    path candidate = local_name_for_remote(name, dir, top);
    if (candidate.empty())
        return candidate;
    const md5& id = n->value.remote_id();
    // Each round passes one holder among the siblings: the loop ends by itself.
    for (;;) {
        node* holder = parent->child(candidate);
        // A sibling with the same remote id, including the node itself, is no rival for the name.
        if (holder && !id.empty() && holder->value.remote_id() == id)
            holder = nullptr;
        if (!holder)
            return candidate;
        path holder_name = local_name_for_remote(remote_name(holder->value, holder),
                                                 holder->value.remote_kind() == 2, top);
        // Compares with the name the holder would have by its own remote name. If "b" is held by
        // an item whose remote name is "c", "b" sorts first and is given out; if the holder's
        // remote name is also "b", the candidate is numbered instead.
        if (candidate < holder_name)
            return candidate;
        path next = numbered(candidate, dir);
        if (next.empty())
            return next;
        candidate = next;
    }
}

// Follows remote names one component at a time and skips repeated slashes; an empty path gives
// start itself. The node found may have no remote side, so callers that need one must check.
trinity::node* trinity::find_remote_from(node* start, const std::string& rp) {
    node* cur = start;
    std::size_t pos = 0;
    while (pos < rp.size()) {
        if (rp[pos] == '/') {
            ++pos;
            continue;
        }
        std::size_t j = rp.find('/', pos);
        if (j == std::string::npos)
            j = rp.size();
        std::string comp = rp.substr(pos, j - pos);
        pos = j;
        // Aliases come first because such a child sits under a local key that differs from its
        // remote name. The stored name is compared as well, so a hit in the map counts only if the
        // text is exactly the same.
        if (cur->value.alias_map) {
            auto& by_name = cur->value.alias_map->by_name;
            auto it = by_name.find(path(comp));
            if (it != by_name.end() && it->second->value.stored_remote_name() == comp) {
                cur = it->second;
                continue;
            }
        }
        path name = local_name_for_remote(comp, true, cur == root());
        if (name.empty())
            return end();
        node* child = cur->child(name);
        if (!child)
            return end();
        // The key fits, but the child stands for another remote name, so this is not the item
        // asked for. A child without a remote side has no name to contradict and is accepted.
        if (child->value.has_remote() && remote_name(child->value, child) != comp)
            return end();
        cur = child;
    }
    return cur;
}

// Goes down as far as the path exists and looks at the deepest node reached. If that node has
// aliases, the missing path may be due to one, and the index is asked to refresh. The root alone
// does not count as found.
void trinity::check_pending_aliases(const path& p, const event_handler& h) {
    node* cur = root();
    bool found = false;
    for (std::string_view c : p) {
        node* ch = cur->child(c);
        if (!ch)
            break;
        cur = ch;
        found = true;
    }
    if (found && cur->value.has_aliases() && h)
        h(cur, event::refresh_index);
}

void trinity::check_pending_aliases_remote(const std::string& rp, const event_handler& h) {
    if (rp.empty())
        return;
    node* cur = root();
    bool found = false;
    std::size_t pos = 0;
    while (pos < rp.size()) {
        std::size_t j = rp.find('/', pos);
        if (j == std::string::npos)
            j = rp.size();
        if (j > pos) {
            // Searching component by component keeps the last node that matched. A search for the
            // whole path would give end() and lose it.
            node* next = find_remote_from(cur, rp.substr(pos, j - pos));
            if (next == end())
                break;
            cur = next;
            found = true;
        }
        pos = j + 1;
    }
    if (found && cur->value.has_aliases() && h)
        h(cur, event::refresh_index);
}

// ---- single remote changes -----------------------------------------------------------------

void trinity::after_remote_refresh(node* n, std::uint32_t refresh_bits, const event_handler& h,
                                   bool remote_state_stored) {
    if ((refresh_bits & 0x10) && n->value.status_code() != 0) {
        prop_update(n, h);
        n->value.flags |= parent_bits(n) & local_listed_bit;
        // A failed item lost both listing bits so that both sides are seen
        // again; the server's new state of it is that sight of the remote
        // side. Without the bit the item, its code now cleared, would never
        // be decided again: no retry pass looks at it any more.
        if (remote_state_stored)
            grant(n, parent_bits(n) & remote_listed_bit);
    }
}

void trinity::update_remote(node* n, const remote_item& r, std::uint32_t bits,
                            const event_handler& h) {
    if (update_locked() || n == root())
        return;
    update_remote_impl(n, r, bits, h);
}

// Stores one remote state on an existing node, in a fixed order: refuse stale input, fill in
// partial flags, note the old id and name, replace the record, remap the alias, then evaluate. It
// does not test the update lock, so its callers must.
void trinity::update_remote_impl(node* n, const remote_item& r_in, std::uint32_t bits,
                                 const event_handler& h) {
    trinity_item& it = n->value;
    remote_item r = r_in;
    const std::string qp = "REMOTE " + quoted_path(n);
    for (;;) {
        // An older stamp is ignored, which lets changes arrive out of order. An equal one passes,
        // since the same version may be sent again with more detail.
        if (it.has_remote() && it.remote_version() > r.identity.version) {
            log_ << qp << " update " << it.remote_version() << " to " << r.identity.version
                 << " will be ignored" << std::endl;
            return;
        }
        // Keeps the rule that a remote side exists only below a folder that has one. Children of
        // the root are exempt, as the root has no remote side. The subtree walk in
        // drop_remote_subtree relies on this.
        if (n->parent != root() && !n->parent->value.has_remote()) {
            log_ << qp << " update " << it.remote_version() << " to " << r.identity.version
                 << " will be ignored because parent's remote item is missing" << std::endl;
            return;
        }
        // Bits 14 to 24 tell which of the flag bits 3 to 13 the record states; the others are kept
        // from the current word. Example: 0x8011 over 0x1021 gives mask 2, which covers 0x10, so
        // 0x1020 stays and the result is 0x1031. The mask is gone after that, and the second round
        // leaves the loop.
        std::uint32_t mask = (r.kind_flags >> 14) & 0x7ffu;
        if (!mask)
            break;
        std::uint32_t cur = it.has_remote() ? it.remote_word() : 0;
        std::uint32_t flags = (r.kind_flags & 0x3ff8u) | (cur & 0x3ff8u & ~(mask << 3));
        r.kind_flags = (r.kind_flags & 7u) | flags;
    }
    log_ << qp << kind_text(r, "") << std::endl;
    it.flags &= ~twin_wait_bit;
    const bool had_remote = it.has_remote();
    std::uint32_t offer = bits & ~(0x3u & ~parent_bits(n));
    // An item that gains its remote side now takes the remote bit from its parent, whatever the
    // caller passed. With bits 0 below a folder whose remote side is listed, the offer is exactly
    // that bit.
    if (!had_remote)
        offer = (offer & ~remote_listed_bit) | (parent_bits(n) & remote_listed_bit);
    // The id is copied because set_remote overwrites it, and it is needed at the end to find the
    // twins. The removal event goes out while the item still shows the old id.
    const md5 old_id = had_remote ? it.remote_id() : md5();
    if (had_remote && old_id != r.identity.id && h)
        h(n, event::remote_removed);
    const std::string own = utf8(n->key);
    const std::string old_name = had_remote ? it.stored_remote_name() : std::string();
    // An item is an alias when its stored remote name differs from its local key. For key "b", an
    // empty name or "b" is no alias and "c" is one. The old state has to be worked out before the
    // record is replaced.
    const bool old_alias = !old_name.empty() && old_name != own;
    const bool new_alias = !r.identity.name.empty() && r.identity.name != own;
    const bool alias_changes =
        old_alias != new_alias || (old_alias && new_alias && old_name != r.identity.name);
    // The stored stamp is the stable side's while the remote side is gone.
    if (r.kind() == 0 && r.identity.version == it.remote_version())
        return;
    const std::string old_version = had_remote ? it.remote_version() : std::string();
    if (!it.set_remote(r)) {
        // An equal record may still bring a new version stamp, which is saved.
        if (had_remote && it.remote_version() != old_version)
            mark_changed(n);
        return;
    }
    // The alias maps follow the new name before the index entry is refreshed and the item
    // evaluated, so both steps find the item under its current name.
    if (alias_changes) {
        unmap_alias(n, new_alias);
        if (new_alias)
            map_alias(n);
    }
    after_remote_refresh(n, refresh_index_entry(n), h, true);
    mark_changed(n);
    if (r.identity.id != old_id && h)
        h(n, event::remote_added);
    if (!reduce_pending(n, h)) {
        grant(n, offer);
        reduce_item(n, h, 2);
    }
    // Items that share the old id are looked at last, when this node is fully updated, because
    // their evaluation depends on who else holds the id.
    if (r.identity.id != old_id)
        reduce_twins(old_id, h);
}

// Changes an item that is already in the tree, addressed by its local path. An unknown name is
// passed over in silence; an unknown parent is logged and may lead to an index refresh.
void trinity::update_remote_checked(const path& p, const remote_item& r, const event_handler& h) {
    if (update_locked())
        return;
    std::string dir, name;
    split_last(p.string(), dir, name);
    node* parent = dir.empty() ? root() : find(path(dir));
    if (parent == end() && !dir.empty()) {
        log_ << "REMOTE \"" << p.string() << "\" parent not found" << std::endl;
        check_pending_aliases(p, h);
        return;
    }
    node* n = parent->child(path(name));
    if (!n)
        return;
    remote_item copy = r;
    // The stored remote name is put back into the record. The path given here is a local one, and
    // without this an alias would lose its remote name and look like a renamed item.
    const std::string& cur = n->value.stored_remote_name();
    if (!cur.empty())
        copy.identity.name = cur;
    update_remote_impl(n, copy, 0, h);
}

// Stores a state addressed by remote path. It updates the node found by remote name, or else the
// child under the matching local name, or else inserts a new node, numbered if its name is in use.
void trinity::insert_remote_url(const std::string& rp_in, const remote_item& r,
                                const event_handler& h) {
    if (update_locked())
        return;
    const std::string rp = normalize_relative_path(rp_in);
    std::string dir_text, name;
    split_last(rp, dir_text, name);
    const std::string qp = "REMOTE \"" + rp + "\"";
    node* dir = find_remote(dir_text);
    if (dir == end() && !dir_text.empty()) {
        log_ << qp << " URL parent not found" << std::endl;
        check_pending_aliases_remote(rp, h);
        return;
    }
    if (name.empty())
        return;
    node* existing = find_remote_from(dir, name);
    if (existing != end()) {
        remote_item copy = r;
        const std::string& cur = existing->value.stored_remote_name();
        if (!cur.empty())
            copy.identity.name = cur;
        update_remote_impl(existing, copy, 0, h);
        return;
    }
    const bool is_dir = r.kind() == 2;
    const path form = local_name_for_remote(name, is_dir, dir == root());
    if (form.empty()) {
        log_ << qp << " URL name refused" << std::endl;
        return;
    }
    // The search above derives local names as if for a directory. Shortening and numbering depend
    // on that, so a file with a long remote name may sit under another key and is found only here.
    if (node* c = dir->child(form)) {
        if (remote_name(c->value, c) == name) {
            remote_item copy = r;
            copy.identity.name = utf8(form) == name ? std::string() : name;
            update_remote_impl(c, copy, 0, h);
            return;
        }
    }
    if (dir != root() && !dir->value.has_remote()) {
        log_ << qp << " URL update ignored" << std::endl;
        return;
    }
    log_ << qp << kind_text(r, "URL new ") << std::endl;
    std::uint32_t offer = dir->value.flags & 0x3u;
    // An empty result means the alias cannot be placed yet. The item is then inserted under a free
    // numbered name with delayed_alias_bit and without the remote bit, so that it is not
    // classified as an ordinary item.
    path u = alias_add(dir, form, name, is_dir, h);
    if (u.empty()) {
        log_ << qp << " URL delayed alias" << std::endl;
        u = numbered(form, is_dir);
        // Numbering goes on until no child has the name; it also stops when no further name can be
        // made.
        while (!u.empty() && dir->child(u))
            u = numbered(u, is_dir);
        offer = (offer & ~remote_listed_bit) | delayed_alias_bit;
    }
    remote_item copy = r;
    // As in a listing: a name kept only as the local key must read back from
    // it (remote_name), which a key that is not valid UTF-8 does not.
    copy.identity.name = utf8(u) == name ? std::string() : name;
    auto [n, inserted] = insert(dir, u, trinity_item(copy));
    if (!inserted) {
        log_ << qp << " URL insert failed" << std::endl;
        return;
    }
    if (h)
        h(n, event::remote_added);
    grant(n, offer);
    // A new item whose evaluation is put off is still marked for saving. One that reduces to
    // nothing is erased, and n must not be used after that.
    if (reduce_pending(n, h)) {
        mark_changed(n);
    } else if (reduce_item(n, h, 2)) {
        mark_changed(n);
    } else {
        erase_node(n, h);
    }
}

void trinity::remove_remote(const path& p, const std::string& version, const event_handler& h) {
    if (update_locked())
        return;
    node* n = find(p);
    const std::string qp = "REMOTE \"" + p.string() + "\"";
    if (n == end()) {
        log_ << qp << " remove path not found" << std::endl;
        check_pending_aliases(p, h);
        return;
    }
    if (!n->value.has_remote()) {
        log_ << qp << " remove already missing" << std::endl;
        if (n->value.has_aliases() && h)
            h(n, event::refresh_index);
        return;
    }
    log_ << qp << " remove" << std::endl;
    remove_remote_on(n, version, h);
}

void trinity::remove_remote_url(const std::string& rp_in, const std::string& version,
                                const event_handler& h) {
    if (update_locked())
        return;
    const std::string rp = normalize_relative_path(rp_in);
    const std::string qp = "REMOTE \"" + rp + "\"";
    // The empty path is the root, which has no remote side of its own.
    node* n = find_remote(rp);
    if (n == end() && !rp.empty()) {
        log_ << qp << " URL remove path not found" << std::endl;
        check_pending_aliases_remote(rp, h);
        return;
    }
    // The event is sent whether or not the item has aliases, unlike in remove_remote: a remote
    // path that leads to an item without a remote side already shows that the tree and the server
    // disagree.
    if (!n->value.has_remote()) {
        log_ << qp << " URL remove already missing" << std::endl;
        if (h)
            h(n, event::refresh_index);
        return;
    }
    log_ << qp << " URL remove" << std::endl;
    remove_remote_on(n, version, h);
}

// Takes the remote side off one node and everything below it. The caller must have tested the lock
// and made sure the node has a remote side. The node may be erased on the way, so nothing may
// touch it after settle_remote.
void trinity::remove_remote_on(node* n, const std::string& version, const event_handler& h) {
    trinity_item& it = n->value;
    node* parent = n->parent;
    // Ignores a removal that is older than the item or than its parent. If the parent was stored
    // at a later version, what is known below it is newer than this removal as well.
    if (version < it.remote_version() ||
        (parent != root() &&
         (!parent->value.has_remote() || parent->value.remote_version() > version))) {
        log_ << "REMOTE " << quoted_path(n) << " remove ignored" << std::endl;
        return;
    }
    if (h)
        h(n, event::remote_removed);
    // Copied by value, since the record is dropped below and the node may be gone when the twins
    // are looked up. The alias is unmapped while the remote name it is filed under is still there.
    const md5 old_id = it.remote_id();
    if (unmap_alias(n, false))
        it.flags |= hand_back_bit;
    it.flags &= ~twin_wait_bit;
    it.drop_remote();
    after_remote_refresh(n, refresh_index_entry(n), h);
    mark_changed(n);
    // The map points at child nodes, and the next call may erase them, so it has to go first.
    it.alias_map.reset();
    drop_remote_subtree(n, h);
    if (!reduce_pending(n, h))
        settle_remote(n, h);
    reduce_twins(old_id, h);
}

// Evaluates a node after its remote side changed and erases it if nothing is left. If it ends up
// without a remote side, its descendants must lose theirs too, to keep the rule that a remote item
// has a remote parent.
void trinity::settle_remote(node* n, const event_handler& h) {
    if (!reduce_item(n, h, 2)) {
        erase_node(n, h);
        return;
    }
    if (!n->value.has_remote()) {
        n->value.alias_map.reset();
        drop_remote_subtree(n, h);
    }
}

// Walks the nodes below n in tree order; n itself is left to the caller. The end is fixed before
// the loop, which holds because the erased nodes all lie in front of it.
void trinity::drop_remote_subtree(node* n, const event_handler& h) {
    std::vector<md5> old_ids;
    node* stop = trinity_tree::subtree_end(n);
    node* c = n->next;
    while (c != stop) {
        trinity_item& ci = c->value;
        // Below a node without a remote side there can be none either, so its whole subtree is
        // skipped.
        if (!ci.has_remote()) {
            c = trinity_tree::subtree_end(c);
            continue;
        }
        old_ids.push_back(ci.remote_id());
        ci.drop_remote();
        ci.flags &= ~twin_wait_bit;
        refresh_index_entry(c);
        // A node with a local or stable side stays, since its loss on the server still has to be
        // weighed against them. The rest is erased, and erase_node gives the node to go on with.
        if (ci.has_local() || ci.has_stable()) {
            ci.alias_map.reset();
            c = c->next;
        } else {
            c = erase_node(c, h);
        }
    }
    // The twins are looked at once the walk is done: the step may rename nodes.
    for (const md5& id : old_ids)
        reduce_twins(id, h);
}

// Caps every stamp in the tree at v and returns whether one was lowered. Newer stamps cause
// incoming states to be ignored, so afterwards states from v onward are accepted again. Stamps are
// compared as text: with v "5", "7" becomes "5" and "3" stays.
bool trinity::lower_stamps(const std::string& v) {
    if (update_locked())
        return false;
    const auto lower = [&v](trinity_item& it) {
        bool lowered = false;
        const auto stamp = [&](util::shared_text& t) {
            if (t.str() > v) {
                t = v;
                lowered = true;
            }
        };
        if (remote_item* r = it.remote.record())
            stamp(r->identity.version);
        if (stable_item* s = it.stable.record())
            stamp(s->identity.version);
        if (it.record)
            for (alias_entry& a : it.record->aliases)
                if (a.version > v) {
                    a.version = v;
                    lowered = true;
                }
        return lowered;
    };
    // The root is handled apart from the loop over the nodes. It is not marked by itself; the
    // changed flag set at the end covers it.
    bool any = lower(root()->value);
    for (node* n = begin(); n != end(); n = n->next)
        if (lower(n->value)) {
            mark_changed(n);
            any = true;
        }
    if (version > v) {
        version = v;
        any = true;
    }
    if (any)
        changed = true;
    return any;
}

// ---- remote listings ------------------------------------------------------------------------

void trinity::list_remote(const std::string& rp_in, const std::shared_ptr<remote_map>& entries,
                          const std::string& version, const event_handler& h) {
    if (update_locked())
        return;
    // A null listing is read as an empty one, so the children lose their remote side unless their
    // stamp is newer than the listing.
    static const remote_map no_entries;
    const remote_map& map = entries ? *entries : no_entries;
    // A listing that nobody else holds gives its records to the new items
    // instead of having them copied.
    const bool owned = entries && entries.use_count() == 1;
    const std::string rp = normalize_relative_path(rp_in);
    node* d;
    if (!rp.empty()) {
        d = find_remote(rp);
        if (d == end()) {
            log_ << "REMOTE \"" << rp << "\" list parent not found" << std::endl;
            check_pending_aliases_remote(rp, h);
            return;
        }
        if (!d->value.has_remote()) {
            log_ << "REMOTE " << quoted_path(d) << " list update ignored" << std::endl;
            return;
        }
    } else {
        d = root();
        // The root has no remote record to check. A true result means that there is nothing more
        // to do for this listing.
        if (mark_root_listed(remote_listed_bit, map.empty(), h))
            return;
    }
    const std::uint32_t D = d->value.flags & 0x3u;
    const bool top = d == root();
    const std::string dpath = full_path(d);
    auto join = [&](const path& name) {
        return dpath.empty() ? name.native() : dpath + "/" + name.native();
    };

    // The ids met more than once, found by sorting them all: one allocation
    // for the listing instead of one per entry.
    std::vector<md5> dups;
    {
        std::vector<md5> ids;
        ids.reserve(map.size());
        // Empty ids are left out, otherwise entries without an id would all count as copies of one
        // another.
        for (const auto& entry : map)
            if (!entry.second.identity.id.empty())
                ids.push_back(entry.second.identity.id);
        std::sort(ids.begin(), ids.end());
        for (std::size_t i = 1; i < ids.size(); ++i)
            if (ids[i] == ids[i - 1] && (dups.empty() || dups.back() != ids[i]))
                dups.push_back(ids[i]);
    }
    // The binary search needs dups in order. It is, because the ids were sorted before the
    // repeated ones were picked; an id met three times is entered once.
    const auto duplicated = [&dups](const md5& id) {
        return !dups.empty() && std::binary_search(dups.begin(), dups.end(), id);
    };

    // Local names for the entries; the first entry to claim a name keeps it.
    std::map<path, const remote_map::value_type*> assigned;
    for (const auto& entry : map) {
        const std::string& name = entry.first;
        const remote_item& r = entry.second;
        const bool is_dir = r.kind() == 2;
        path form = local_name_for_remote(name, is_dir, top);
        if (form.empty()) {
            log_ << "REMOTE \"" << (dpath.empty() ? name : dpath + "/" + name)
                 << "\" list name refused" << std::endl;
            continue;
        }
        path u = form;
        // An entry with an id of its own moves to the next number while its name is claimed by
        // another entry or is the exact remote name of one.
        if (!duplicated(r.identity.id)) {
            while (!u.empty()) {
                // Names mostly come after every name assigned so far.
                auto a = assigned.empty() || assigned.rbegin()->first < u ? assigned.end()
                                                                          : assigned.find(u);
                bool taken = a != assigned.end() && a->second != &entry;
                // A name that is not UTF-8 is nobody's remote name, not
                // even that of an entry without one.
                std::string us = utf8(u);
                // Leaves a name to the entry that really bears it. If a long name is shortened to
                // "x" and the listing also has an "x", the shortened one is numbered even when it
                // comes first.
                bool other_name = !us.empty() && us != name && map.count(us) != 0;
                if (!taken && !other_name)
                    break;
                u = numbered(u, is_dir);
            }
        } else {
            // Copies of one file share an id, so the id alone cannot tell them apart. A child that
            // already has this id under this remote name keeps its key; otherwise a listing could
            // swap the local names of the copies.
            node* keep = nullptr;
            if (d->children_) {
                for (node& c : *d->children_) {
                    if (c.value.has_remote() && c.value.remote_id() == r.identity.id &&
                        remote_name(c.value, &c) == name) {
                        keep = &c;
                        break;
                    }
                }
            }
            if (keep) {
                u = keep->key;
            } else {
                while (!u.empty()) {
                    // With no such child, keys held by items of another remote name are passed
                    // over, so the entry does not take over a node that stands for something else.
                    node* c = d->child(u);
                    if (!(c && c->value.has_remote() && remote_name(c->value, c) != name))
                        break;
                    u = numbered(u, is_dir);
                }
            }
        }
        if (u.empty())
            continue;
        assigned.emplace_hint(assigned.end(), std::move(u), &entry);
    }

    // From here two ordered sequences are merged, the children and the assigned names. Children a
    // and c with entries b and c give: a is missing, b is new, c is updated. The position is kept
    // as a key, since evaluating an item can erase or rename nodes.
    std::optional<path> after;
    auto e = assigned.begin();
    for (;;) {
        // Past the last child there is none: a folder filled in name order
        // (a first listing) is walked without a search for each entry.
        node* child = !after ? d->first_child()
                      : (!d->children_ || !(*after < d->last_child()->key))
                          ? nullptr
                          : d->child_after(*after);
        if (!child && e == assigned.end())
            break;
        if (child && (e == assigned.end() || child->key < e->first)) {
            after = child->key;
            trinity_item& ci = child->value;
            // The child changed after this listing was made, so its absence from the listing
            // proves nothing.
            if (ci.has_remote() && ci.remote_version() > version) {
                log_ << "REMOTE " << quoted_path(child) << " list missing ignored" << std::endl;
                continue;
            }
            log_ << "REMOTE " << quoted_path(child) << " list missing" << std::endl;
            if (!ci.has_remote())
                continue;
            if (h)
                h(child, event::remote_removed);
            const md5 old_id = ci.remote_id();
            if (unmap_alias(child, false))
                ci.flags |= hand_back_bit;
            ci.flags &= ~twin_wait_bit;
            ci.drop_remote();
            after_remote_refresh(child, refresh_index_entry(child), h);
            mark_changed(child);
            ci.alias_map.reset();
            drop_remote_subtree(child, h);
            if (!reduce_pending(child, h))
                settle_remote(child, h);
            reduce_twins(old_id, h);
            continue;
        }
        const path u = e->first;
        const std::string& name = e->second->first;
        const remote_item& entry = e->second->second;
        // Advanced before the work starts, so that each continue below moves on to the next entry.
        ++e;
        const bool is_new = !child || u < child->key;
        // A record is moved out of the listing only if nobody else holds the listing and the item
        // is new. An update works on a copy.
        remote_item r = (owned && is_new) ? std::move(const_cast<remote_item&>(entry)) : entry;
        r.identity.name = (utf8(u) == name) ? std::string() : name;
        if (is_new) {
            // New item.
            after = u;
            // Written before the insert, because r is moved from there and its id and hashes could
            // no longer be printed.
            log_ << "REMOTE \"" << join(u) << "\"" << kind_text(r, "list new ") << std::endl;
            auto [nn, inserted] = insert(d, u, trinity_item(std::move(r)));
            if (!inserted)
                continue;
            mark_changed(nn);
            if (h)
                h(nn, event::remote_added);
            grant(nn, D);
            settle_remote(nn, h);
            continue;
        }
        // Update of a listed child.
        after = child->key;
        trinity_item& ci = child->value;
        if (ci.has_remote() && ci.remote_version() > version) {
            log_ << "REMOTE " << quoted_path(child) << " list update ignored" << std::endl;
            continue;
        }
        log_ << "REMOTE " << quoted_path(child) << kind_text(r, "list ") << std::endl;
        ci.flags &= ~twin_wait_bit;
        const bool had_remote = ci.has_remote();
        // A known child is offered the bits it already has, not those of the folder. Only a child
        // that gains its remote side takes the remote bit from the folder.
        std::uint32_t offer = ci.flags & 0x3u;
        if (!had_remote)
            offer = (offer & ~remote_listed_bit) | (D & remote_listed_bit);
        const md5 old_id = had_remote ? ci.remote_id() : md5();
        if (had_remote && old_id != r.identity.id && h)
            h(child, event::remote_removed);
        const std::string own = utf8(child->key);
        // Read before set_remote replaces the record, as in update_remote_impl; afterwards the old
        // name could not be compared with the new one.
        const std::string old_name = had_remote ? ci.stored_remote_name() : std::string();
        const bool old_alias = !old_name.empty() && old_name != own;
        const bool new_alias = !r.identity.name.empty() && r.identity.name != own;
        const bool alias_changes =
            old_alias != new_alias || (old_alias && new_alias && old_name != r.identity.name);
        // Servers may list a link as unknown each time. With an unchanged stamp the kind found
        // earlier is kept, and the item is not evaluated.
        if (r.kind() == 0 && r.identity.version == ci.remote_version())
            continue;
        const std::string old_version = had_remote ? ci.remote_version() : std::string();
        // False means the record is equal to the stored one, so no events, alias changes or twin
        // checks are needed.
        if (!ci.set_remote(r)) {
            if (had_remote && ci.remote_version() != old_version)
                mark_changed(child);
            // Unchanged: the listing still grants its bits and evaluates the
            // item afresh.
            if (!reduce_pending(child, h)) {
                grant(child, offer);
                settle_remote(child, h);
            }
            continue;
        }
        if (alias_changes) {
            unmap_alias(child, new_alias);
            if (new_alias)
                map_alias(child);
        }
        after_remote_refresh(child, refresh_index_entry(child), h);
        mark_changed(child);
        if (old_id != r.identity.id && h)
            h(child, event::remote_added);
        // An item whose evaluation is put off gets no bits here. The others get theirs first,
        // because without both listing bits reduce_item would stop before classifying them.
        if (!reduce_pending(child, h)) {
            grant(child, offer);
            settle_remote(child, h);
        }
        // The child may have been erased by now, so the lookup uses the saved id and the copied
        // record and not the node.
        if (old_id != r.identity.id)
            reduce_twins(old_id, h);
    }
}

} // namespace velbox::core
