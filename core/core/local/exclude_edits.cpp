// The owner's edits of the exclude list. Until the first remote index is in
// they only record keys (bound later); from then on each change is applied
// to the index, reported with events 20 and 21 and written to "~exclude".
#include "core/core/base/core_texts.h"
#include "core/core/local/exclude_events.h"
#include "core/core/local/local_side.h"

#include <vector>

namespace velbox::core::detail {

namespace {

// An existing entry made forced when asked and it was not, else the new
// unbound entry: the edits before the first remote index.
template <class Index, class Iterator>
void record_exclude_key(exclude_items& items, Index& index, Iterator existing, exclude_item fresh) {
    if (existing == index.end()) {
        items.insert(std::move(fresh));
        return;
    }
    if (fresh.forced_ && !existing->forced_) {
        exclude_item forced = *existing;
        forced.forced_ = true;
        index.replace(existing, std::move(forced));
    }
}

} // namespace

void local_side::drop_excludes_by_url(const std::set<std::string>& urls) {
    auto& by_url = excludes_.get<exclude_url_tag>();
    for (const auto& url : urls)
        if (auto e = find_exclude_url(excludes_, url); e != by_url.end())
            by_url.erase(e);
}

// An edit made while a received remote index is being applied in slices
// waits for the end of the apply, as it would wait for the mutex if the
// index went in at once: it then meets the whole index, in the order the
// edits came.
void local_side::exclude_add_url(const std::string& url, bool forced) {
    boost::mutex::scoped_lock lock(mutex_);
    after_index_apply([this, url, forced] { exclude_add_url_locked(url, forced); });
}

void local_side::exclude_add_path(const util::path& p, bool forced) {
    boost::mutex::scoped_lock lock(mutex_);
    after_index_apply([this, p, forced] { exclude_add_path_locked(p, forced); });
}

void local_side::exclude_remove_path(const util::path& p) {
    boost::mutex::scoped_lock lock(mutex_);
    after_index_apply([this, p] { exclude_remove_path_locked(p); });
}

void local_side::exclude_remove_url(const std::string& url) {
    boost::mutex::scoped_lock lock(mutex_);
    after_index_apply([this, url] { exclude_remove_url_locked(url); });
}

void local_side::exclude_clear() {
    boost::mutex::scoped_lock lock(mutex_);
    after_index_apply([this] { exclude_clear_locked(); });
}

void local_side::end_index_apply() {
    remote_index_applying_ = false;
    auto waiters = std::move(index_apply_waiters_);
    index_apply_waiters_.clear();
    for (auto& f : waiters)
        f();
    // The passes that ran meanwhile started nothing.
    post_schedule();
}

bool local_side::has_local_changes_at(const util::path& p) {
    boost::mutex::scoped_lock lock(mutex_);
    trinity::node* n = trinity_.find(p);
    return n != trinity_.end() && has_local_changes(n);
}

// Event 20 for an added entry once the list is on disk.
std::function<void()> local_side::exclude_added_event(const util::path& p, bool collection,
                                                      const std::string& url, bool forced) {
    auto self = self_as<local_side>();
    return [self, p, collection, url, forced] {
        self->post_core_events(exclude_event(p, collection, url, forced ? 2 : 0));
    };
}

void local_side::exclude_add_url_locked(const std::string& url, bool forced) {
    auto& by_url = excludes_.get<exclude_url_tag>();
    const auto existing = find_exclude_url(excludes_, url);
    if (!remote_index_ready_) {
        record_exclude_key(excludes_, by_url, existing,
                           exclude_item(util::path(), url, util::md5(), forced));
        return;
    }
    if (existing != by_url.end()) {
        const util::path p = match_path_in_index(url);
        post_core_events(exclude_event(p, is_directory(p), url, 2));
        log_line("EXCLUDE " + quote_text(p.string()) + " already exists / add URL");
        return;
    }
    trinity::node* n = trinity_.find_remote(url);
    if (n == trinity_.end()) {
        excludes_.insert(exclude_item(util::path(), url, util::md5(), false));
        write_exclude(true, nullptr);
        return;
    }
    const util::path p(trinity::full_path(n));
    if (!forced && has_local_changes(n)) {
        post_core_events(exclude_event(p, is_directory_node(n), url, 1));
        log_line("EXCLUDE " + quote_text(p.string()) + " modified / add URL");
        return;
    }
    // The entry keeps no force of its own here; the event says what was asked.
    excludes_.insert(exclude_item(p, url, n->value.remote_id(), false));
    const bool collection = remote_is_collection_item(n->value);
    apply_exclusion(p, true);
    log_line("EXCLUDE " + quote_text(p.string()) + " / add URL");
    write_exclude(true, exclude_added_event(p, collection, url, forced));
}

void local_side::exclude_add_path_locked(const util::path& p, bool forced) {
    auto& by_path = excludes_.get<exclude_path_tag>();
    const auto existing = find_exclude_path(excludes_, p);
    if (!remote_index_ready_) {
        record_exclude_key(excludes_, by_path, existing,
                           exclude_item(p, std::string(), util::md5(), forced));
        return;
    }
    if (existing != by_path.end())
        return;
    trinity::node* n = trinity_.find(p);
    if (n == trinity_.end()) {
        excludes_.insert(exclude_item(p, std::string(), util::md5(), false));
        write_exclude(true, nullptr);
        return;
    }
    const std::string u = trinity_.item_url(n);
    if (!forced && has_local_changes(n)) {
        post_core_events(exclude_event(p, is_directory(p), u, 1));
        log_line("EXCLUDE " + quote_text(p.string()) + " modified / add path");
        return;
    }
    excludes_.insert(exclude_item(p, u, n->value.remote_id(), forced));
    const bool collection = remote_is_collection_item(n->value);
    apply_exclusion(p, false);
    log_line("EXCLUDE " + quote_text(p.string()) + " / add path");
    write_exclude(true, exclude_added_event(p, collection, u, forced));
}

void local_side::exclude_remove_path_locked(const util::path& p) {
    if (!remote_index_ready_)
        return;
    auto& by_path = excludes_.get<exclude_path_tag>();
    const auto e = find_exclude_path(excludes_, p);
    if (e == by_path.end())
        return;
    const std::string url = e->url_;
    by_path.erase(e);
    if (!url.empty()) {
        release_exclusion(p, true);
        post_core_events(exclude_removed_event(p, is_directory(p), url));
        log_line("EXCLUDE " + quote_text(p.string()) + " removed / path");
    }
    write_exclude(false, nullptr);
}

void local_side::exclude_remove_url_locked(const std::string& url) {
    if (!remote_index_ready_)
        return;
    auto& by_url = excludes_.get<exclude_url_tag>();
    const auto e = find_exclude_url(excludes_, url);
    if (e == by_url.end())
        return;
    const util::path p = e->path_;
    by_url.erase(e);
    if (!p.empty()) {
        post_core_events(exclude_removed_event(p, is_directory(p), url));
        release_exclusion(p, true);
        // The entries of folders below went with this one's exclusion.
        if (trinity::node* n = trinity_.find(p); n != trinity_.end())
            drop_excludes_by_url(trinity_.subdirectories_of(n));
        log_line("EXCLUDE " + quote_text(p.string()) + " removed / URL");
    }
    write_exclude(false, nullptr);
}

void local_side::exclude_clear_locked() {
    if (!remote_index_ready_) {
        excludes_.clear();
        return;
    }
    // Re-reading a path may reach the index's handlers: work on a copy.
    const std::vector<exclude_item> entries(excludes_.get<exclude_path_tag>().begin(),
                                            excludes_.get<exclude_path_tag>().end());
    for (const auto& e : entries) {
        if (e.path_.empty())
            continue;
        release_exclusion(e.path_, true);
        if (!e.url_.empty())
            log_line("EXCLUDE " + quote_text(e.path_.string()) + " removed / clear");
    }
    excludes_.clear();
    write_exclude(false, nullptr);
}

} // namespace velbox::core::detail
