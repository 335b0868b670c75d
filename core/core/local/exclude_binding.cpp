// Keeps the exclude entries bound to the index items they mean: by URL and
// by remote id once an index is there, through a server move (the remote
// side leaves, the same id shows up elsewhere), and drops entries whose id
// is gone from the index.
#include "core/core/base/core_paths.h"
#include "core/core/base/core_texts.h"
#include "core/core/local/exclude_events.h"
#include "core/core/local/local_side.h"

namespace velbox::core::detail {

// Binds exclude entries, which may hold just a URL or an id, to index nodes, and marks or unmarks
// those nodes. The two remap passes walk the whole list, while the created and removed handlers
// follow one node; a removal leaves an entry with just its id, and a later creation with that id
// binds it again. apply_exclusion puts a binding into effect, release_exclusion takes it back, and
// changes to the list are saved through the debounced write_exclude.
bool local_side::remote_is_directory(const trinity_item& item) {
    if (!item.has_remote())
        return false;
    const std::uint32_t word = item.remote_word();
    return (word & 7u) == 2 || (word & 0x20u) != 0;
}

// The run from n up to the node after n->last() is n and everything below it; one local record in
// that run is enough. The root is answered with false whatever lies below.
bool local_side::has_local_changes(trinity::node* n) {
    if (n == trinity_.root())
        return false;
    trinity::node* stop = n->last()->next;
    for (trinity::node* i = n; i != stop; i = i->next)
        if (i->value.local.record())
            return true;
    return false;
}

// The work is a closure because the index may be locked for an update; it then waits in
// unlock_waiters_. It holds self and a copy of p, and looks the node up when it runs, as a node
// pointer taken now could be stale by then. A path the index does not hold changes nothing.
void local_side::apply_exclusion(const util::path& p, bool drop_child_dirs) {
    auto self = self_as<local_side>();
    auto step = [self, p, drop_child_dirs] {
        trinity& index = self->trinity_;
        trinity::node* n = index.find(p);
        if (n == index.end())
            return;
        index.merge_state_flags(p, trinity::excluded_bit);
        // This erases from excludes_, so a caller that is walking that container must pass false,
        // as the remap passes do.
        if (drop_child_dirs)
            self->drop_excludes_by_url(index.subdirectories_of(n));
        trinity::node* stop = n->last()->next;
        for (trinity::node* i = n; i != stop; i = i->next) {
            index.prop_update(i, self->trinity_handler_);
            // A default ptime is not_a_date_time, so no node of the subtree keeps its earlier sync
            // time.
            index.store_sync_time(i, boost::posix_time::ptime());
        }
        index.clear_state_flags_at(n, trinity::local_listed_bit);
        index.remove_local_at(n, self->trinity_handler_);
        index.propagate_flags(n, self->trinity_handler_);
        self->write_state(false);
        self->remove_tasks_on_path(p, 11);
    };
    if (trinity_.update_locked())
        unlock_waiters_.push_back(step);
    else
        step();
}

// Unmarks p's own node, not those below, and does so before the re-read so that update_local_item
// meets an item no longer marked. An entry without a path has nothing to release.
void local_side::release_exclusion(const util::path& p, bool restat) {
    if (p.empty())
        return;
    if (trinity::node* n = trinity_.find(p); n != trinity_.end())
        trinity_.test_and_clear_state_flags_at(n, trinity::excluded_bit);
    if (restat)
        update_local_item(p, 0, 1, 0);
}

// The URL pass goes first because it can give an entry the id that the second pass needs.
void local_side::remap_exclude_items() {
    remap_excludes_by_url();
    remap_excludes_by_id();
}

void local_side::remap_excludes_by_url() {
    auto& by_url = excludes_.get<exclude_url_tag>();
    // Entries without a URL sort first and are passed over: they have nothing to look up here.
    for (auto it = by_url.upper_bound(std::string()); it != by_url.end();) {
        if (!it->path_.empty() && !it->id_.empty()) {
            ++it;
            continue;
        }
        trinity::node* n = trinity_.find_remote(it->url_);
        // An item without a remote id leaves the entry as it is, since a bound entry would lack
        // the key that follows it through a move.
        if (n == trinity_.end() || n->value.remote_id().empty()) {
            ++it;
            continue;
        }
        const util::path p(trinity::full_path(n));
        const std::string url = it->url_;
        const bool forced = it->forced_;
        // Local changes win over an unforced exclusion: the entry is dropped and reported with
        // state 1, and the item stays unmarked by this pass.
        if (!forced && has_local_changes(n)) {
            post_core_events(exclude_event(p, is_directory_node(n), url, 1));
            log_line("EXCLUDE " + quote_text(p.string()) + " modified / map URL");
            it = by_url.erase(it);
            write_exclude(false, nullptr);
            continue;
        }
        // The replacement sorts after the erased entry with the same URL;
        // the visit reaches it and leaves it alone (it has a path and an id).
        excludes_.insert(exclude_item(p, url, n->value.remote_id(), forced));
        it = by_url.erase(it);
        write_exclude(false, nullptr);
        log_line("EXCLUDE " + quote_text(p.string()) + " / map URL");
        post_core_events(exclude_event(p, remote_is_directory(n->value), url, forced ? 2 : 0));
        apply_exclusion(p, false);
    }
}

void local_side::remap_excludes_by_id() {
    auto& by_path = excludes_.get<exclude_path_tag>();
    for (auto it = by_path.begin(); it != by_path.end();) {
        if (it->id_.empty()) {
            ++it;
            continue;
        }
        const std::vector<trinity::node*> nodes = trinity_.items_by_md5(it->id_);
        if (nodes.empty()) {
            it = drop_exclude_item(it);
            continue;
        }
        bool moved = false, unchanged = false;
        util::path b;
        std::string u;
        // Several nodes can carry one id. Each but the root is excluded, and if none matches the
        // entry exactly, the entry moves to the last of them: an entry at a whose id is now at b
        // and c ends at c, with b excluded too.
        for (trinity::node* n : nodes) {
            if (n == trinity_.root())
                continue;
            b = util::path(trinity::full_path(n));
            u = trinity_.item_url(n);
            if (b == it->path_ && u == it->url_) {
                unchanged = true;
            } else {
                log_line("EXCLUDE " + quote_text(b.string()) + " / map ID");
                post_core_events(exclude_event(b, remote_is_directory(n->value), u, 2));
                moved = true;
            }
            apply_exclusion(b, false);
        }
        if (moved && !unchanged) {
            const exclude_item old = *it;
            excludes_.insert(exclude_item(b, u, old.id_, old.forced_));
            // The insert may land before or after the old entry: find it again.
            auto at = by_path.end();
            for (auto r = by_path.equal_range(old.path_); r.first != r.second; ++r.first)
                if (r.first->url_ == old.url_ && r.first->id_ == old.id_ &&
                    !(r.first->path_ == b && r.first->url_ == u)) {
                    at = r.first;
                    break;
                }
            write_exclude(false, nullptr);
            // The old entry leaves through drop_exclude_item, which also unmarks its path. If the
            // replacement sorts later, the walk meets it, finds the exact match and does not
            // replace it again.
            it = at == by_path.end() ? by_path.upper_bound(old.path_) : drop_exclude_item(at);
            continue;
        }
        ++it;
    }
}

// An entry lacking a path or a URL goes without event or release. e is read up to the erase, and
// the returned iterator lets the caller go on walking.
exclude_by_path::iterator local_side::drop_exclude_item(exclude_by_path::iterator e) {
    if (!e->path_.empty() && !e->url_.empty()) {
        log_line("EXCLUDE " + quote_text(e->path_.string()) + " removed / map ID");
        post_core_events(exclude_removed_event(e->path_, is_directory(e->path_), e->url_));
        release_exclusion(e->path_, true);
    }
    auto next = excludes_.get<exclude_path_tag>().erase(e);
    write_exclude(false, nullptr);
    return next;
}

// The second half of a server move: an entry found by the new node's id is bound to its path and
// URL.
void local_side::exclude_on_item_created(trinity::node* n) {
    const util::md5 id = n->value.remote_id();
    if (id.empty())
        return;
    auto e = find_exclude_id(excludes_, id);
    if (e == excludes_.get<exclude_id_tag>().end())
        return;
    const util::path p(trinity::full_path(n));
    const std::string u = trinity_.item_url(n);
    // Already bound here: at most the flag is missing, and there is nothing to report or write.
    if (e->path_ == p && e->url_ == u) {
        if (!(n->value.flags & trinity::excluded_bit))
            trinity_.merge_state_flags(p, trinity::excluded_bit);
        return;
    }
    const bool forced = e->forced_;
    // The old entry goes in either case; a new one is made only if the exclusion holds at the new
    // place. forced is read before this because e is invalid afterwards.
    excludes_.get<exclude_id_tag>().erase(e);
    write_exclude(false, nullptr);
    const bool directory = remote_is_directory(n->value);
    if (forced || !has_local_changes(n)) {
        log_line("EXCLUDE " + quote_text(p.string()) + " / item created");
        post_core_events(exclude_event(p, directory, u, 2));
        excludes_.insert(exclude_item(p, u, id, forced));
        write_exclude(false, nullptr);
        apply_exclusion(p, false);
    } else {
        log_line("EXCLUDE " + quote_text(p.string()) + " modified / item created");
        post_core_events(exclude_event(p, directory, u, 1));
        release_exclusion(p, false);
    }
}

// The first half of a server move: each entry with an id at or below p is replaced by one that
// keeps just the id and the force, for exclude_on_item_created to find.
void local_side::exclude_on_item_removed(trinity::node* n) {
    const util::path p(trinity::full_path(n));
    const bool directory = remote_is_directory(n->value);
    auto& by_path = excludes_.get<exclude_path_tag>();
    // The visit turns entries into id-only ones, which sort first: collect
    // the bound entries of the subtree before changing anything.
    std::vector<exclude_item> visited;
    // The walk stops at the first path outside p, so it relies on the path order keeping p's
    // descendants in one run after it.
    for (auto it = by_path.lower_bound(p);
         it != by_path.end() && (it->path_ == p || is_subpath(it->path_, p, false)); ++it)
        if (!it->id_.empty())
            visited.push_back(*it);
    for (const exclude_item& e : visited) {
        log_line("EXCLUDE " + quote_text(e.path_.string()) + " removed / item removed");
        post_core_events(exclude_removed_event(e.path_, directory, e.url_));
        release_exclusion(e.path_, false);
        excludes_.insert(exclude_item(util::path(), std::string(), e.id_, e.forced_));
        // Other entries may share the path, so the URL and id must match too, and one entry is
        // erased.
        for (auto r = by_path.equal_range(e.path_); r.first != r.second; ++r.first)
            if (r.first->url_ == e.url_ && r.first->id_ == e.id_) {
                by_path.erase(r.first);
                break;
            }
        write_exclude(false, nullptr);
        util::file_status s;
        util::get_file_status_nothrow(s, local_path(p), true);
        // The release above did not re-read the disk, so whatever still lies at p is left to a
        // listing of its parent folder.
        if (s.kind.kind() != util::file_kind_none) {
            log_line("EXCLUDE " + quote_text(p.string()) +
                     " previously excluded path contains something");
            queue_listing(p.parent_path(), false, duration(), false);
        }
    }
}

// Entries without a path sort first, so the walk ends at the first that has one. An id that no
// index item carries is dropped; a URL-only entry stays.
void local_side::drop_unmatched_exclude_ids() {
    auto& by_path = excludes_.get<exclude_path_tag>();
    for (auto it = by_path.begin(); it != by_path.end() && it->path_.empty();) {
        if (!it->id_.empty() && trinity_.items_by_md5(it->id_).empty()) {
            it = by_path.erase(it);
            write_exclude(false, nullptr);
        } else {
            ++it;
        }
    }
}

} // namespace velbox::core::detail
