// The directory monitors of the core: which absolute directory or file is
// watched for which sync path and through which monitor, the re-registration
// of a monitor that failed, and the handling of the monitors' events.
#include "core/core/base/core_texts.h"
#include "core/core/local/local_side.h"
#include "core/http/http_client.h"
#include "core/util/thread_pool.h"

#include <boost/asio/deadline_timer.hpp>

#include <algorithm>
#include <optional>

namespace velbox::core::detail {

namespace {

using fs_path = boost::filesystem::path;

// The text with "." and ".." folded and one trailing "/" removed.
std::string folded_local_path(const std::string& text) {
    util::path p(text, util::path::normalized);
    std::string s = p.string();
    if (!text.empty() && text[0] == '/' && (s.empty() || s[0] != '/'))
        s = "/" + s;
    if (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

bool is_subpath_of(const fs_path& inner, const fs_path& outer) {
    const std::string& i = inner.native();
    const std::string& o = outer.native();
    return i.size() > o.size() && i.compare(0, o.size(), o) == 0 &&
           (o.back() == '/' || i[o.size()] == '/');
}

util::path join(const util::path& sync_path, const fs_path& x) {
    if (x.empty())
        return sync_path;
    if (sync_path.empty())
        return util::path(x.string());
    return sync_path / util::path(x.string());
}

} // namespace

// --- the registry ------------------------------------------------------------------

std::shared_ptr<local_side::monitor_type> local_side::make_monitor(const fs_path& l,
                                                                   bool recursive) {
    auto m = util::make_pool_io_object<monitor_type, 1>(pool_);
    m->set_recursive(recursive);
    start_monitor_wait(m, l);
    monitors_by_dir_[l] = watched_dir{m, recursive};
    return m;
}

void local_side::start_monitor_wait(const std::shared_ptr<monitor_type>& m, const fs_path& l) {
    // The wait stays outstanding as long as the monitor: a strong pointer in
    // it would keep the core alive until the wait ends on a pool thread.
    boost::weak_ptr<local_side> weak_self = weak_self_as<local_side>();
    std::weak_ptr<monitor_type> weak = m;
    m->async_monitor(l, strand_.wrap([weak_self, weak, l](const boost::system::error_code& ec,
                                                          const dir_monitor_batch& batch) {
        if (auto self = weak_self.lock())
            self->on_monitor_events(ec, batch, weak, l);
    }));
}

void local_side::monitor_add(const util::path& local, const util::path& sync_path) {
    fs_path l(folded_local_path(local.string()));
    std::string f;
    util::file_status s;
    boost::system::error_code ec;
    util::get_file_status(s, ec, util::path(l.string()), false);
    if (ec)
        log_line("MONITOR add for " + quote_text(sync_path.string()) + " in " +
                 quote_text(l.string()) + " warning \a (\"" + error_code_text(ec) + "\")" +
                 " , type=" + std::to_string(s.kind.kind()));
    const bool recursive =
        ec || s.kind.kind() == util::file_kind_directory || s.kind.kind() == util::file_kind_none;
    if (!recursive) {
        f = l.filename().string();
        l = l.parent_path();
    }
    std::shared_ptr<monitor_type> m;
    auto found = monitors_by_dir_.find(l);
    if (found != monitors_by_dir_.end()) {
        m = found->second.monitor.lock();
        // A monitor made for a file entry watches its directory alone.
        if (m && recursive && !found->second.recursive)
            m.reset();
    }
    if (!m)
        m = make_monitor(l, recursive);
    log_line("MONITOR listening for " + quote_text(sync_path.string()) + " in " +
             quote_text(l.string()) + (recursive ? " recursively" : " "));
    register_monitor_entry(sync_path, f.empty() ? l : l / f, monitor_map_item{m, !f.empty()});
}

void local_side::register_monitor_entry(const util::path& sync_path, const fs_path& key,
                                        monitor_map_item item) {
    erase_monitor_entry(sync_path);
    auto it = monitor_entries_.insert(monitor_entries_.upper_bound(key), {key, std::move(item)});
    monitor_paths_[sync_path] = it;
    monitor_back_[&it->second] = sync_path;
}

void local_side::erase_monitor_entry(const util::path& sync_path) {
    auto at = monitor_paths_.find(sync_path);
    if (at == monitor_paths_.end())
        return;
    auto entry = at->second;
    monitor_paths_.erase(at);
    monitor_back_.erase(&entry->second);
    monitor_entries_.erase(entry);
}

void local_side::remove_monitor_subtree(const util::path& sync_path) {
    std::vector<util::path> doomed;
    for (auto it = monitor_paths_.lower_bound(sync_path); it != monitor_paths_.end(); ++it) {
        const util::path& q = it->first;
        if (sync_path.empty() || q == sync_path || q.is_inside(sync_path)) {
            doomed.push_back(q);
            continue;
        }
        // Entries below "A" stand among those below "a".
        if (!util::at_or_below_ignoring_case(q, sync_path))
            break;
    }
    for (const auto& p : doomed)
        erase_monitor_entry(p);
}

std::vector<util::path> local_side::monitor_sync_paths(const fs_path& key) {
    std::vector<util::path> out;
    auto range = monitor_entries_.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        out.push_back(monitor_back_[&it->second]);
    return out;
}

void local_side::on_monitor_failure(const std::weak_ptr<monitor_type>& weak, const fs_path& r) {
    boost::mutex::scoped_lock lock(mutex_);
    log_line("MONITOR failure " + quote_text(r.string()));
    local_change_seen_ = true;
    auto m = weak.lock();
    auto found = monitors_by_dir_.find(r);
    if (found != monitors_by_dir_.end() && found->second.monitor.lock() == m)
        monitors_by_dir_.erase(found);
    if (!m)
        return;
    std::map<util::path, fs_path, util::path_less> pairs;
    std::vector<util::path> doomed;
    for (auto it = monitor_entries_.lower_bound(r); it != monitor_entries_.end(); ++it) {
        if (!(it->first == r) && !(it->second.file && it->first.parent_path() == r))
            break;
        if (it->second.monitor != m)
            continue;
        const util::path& sync_path = monitor_back_[&it->second];
        pairs.emplace(sync_path, it->first);
        doomed.push_back(sync_path);
    }
    for (const auto& p : doomed)
        erase_monitor_entry(p);
    m.reset();
    // Monitors closed by the core's shutdown are not registered again.
    if (pairs.empty() || shut_down_)
        return;
    // A monitor that keeps failing (its root missing, the instance limit
    // reached) is registered again after a delay that doubles up to a cap,
    // so that a lost root never spins the core.
    auto& backoff = monitor_backoff_[r];
    if (backoff.next < monitor_backoff_min_)
        backoff.next = monitor_backoff_min_;
    const duration wait = backoff.next;
    backoff.next = std::min(backoff.next * 2, monitor_backoff_max_);
    std::vector<std::pair<util::path, fs_path>> list(pairs.begin(), pairs.end());
    log_line("MONITOR retry " + quote_text(r.string()) + " in " +
             std::to_string(wait.total_seconds()) + " s");
    auto self = self_as<local_side>();
    auto run = [self, list] {
        boost::mutex::scoped_lock lock(self->mutex_);
        self->readd_monitors(list);
    };
    backoff.timer = call_after(wait, run);
}

void local_side::readd_monitors(const std::vector<std::pair<util::path, fs_path>>& pairs) {
    for (const auto& [sync_path, key] : pairs) {
        monitor_add(util::path(key.string()), sync_path);
        note_local_change(sync_path, false, true, false, false);
    }
}

// --- events ---------------------------------------------------------------------------

void local_side::on_monitor_events(const boost::system::error_code& ec,
                                   const dir_monitor_batch& batch,
                                   const std::weak_ptr<monitor_type>& m, const fs_path& r) {
    auto self = self_as<local_side>();
    if (ec) {
        post_on_strand([self, m, r] { self->on_monitor_failure(m, r); });
        return;
    }
    const bool root_lost = std::any_of(batch.begin(), batch.end(), [](const dir_monitor_event& e) {
        return e.path.empty() &&
               (e.kind == dir_monitor_event::removed || e.kind == dir_monitor_event::rename_from);
    });
    if (!root_lost) {
        // A good wait: the next failure of this root starts the back-off anew.
        boost::mutex::scoped_lock lock(mutex_);
        monitor_backoff_.erase(r);
    }
    for (const auto& e : batch) {
        const fs_path x = e.path;
        if (x.empty() &&
            (e.kind == dir_monitor_event::removed || e.kind == dir_monitor_event::rename_from)) {
            post_core_events(core_event(24));
        }
        if (e.kind == dir_monitor_event::rename_to)
            pending_new_name_ = x;
        if (e.kind == dir_monitor_event::rename_from)
            pending_old_name_ = x;
        if (!pending_old_name_.empty() && !pending_new_name_.empty() &&
            pending_old_name_.parent_path() == pending_new_name_.parent_path()) {
            auto from = pending_old_name_, to = pending_new_name_;
            pending_old_name_.clear();
            pending_new_name_.clear();
            post_on_strand([self, r, from, to] { self->on_monitor_rename(r, from, to); });
            continue;
        }
        switch (e.kind) {
        case dir_monitor_event::added:
            post_on_strand([self, r, x] { self->on_monitor_create(r, x); });
            break;
        case dir_monitor_event::removed:
            post_on_strand([self, r, x] { self->on_monitor_delete(r, x); });
            break;
        case dir_monitor_event::modified:
            post_on_strand([self, r, x] { self->on_monitor_modify(r, x); });
            break;
        case dir_monitor_event::list_dir:
            post_on_strand([self, r, x] { self->on_monitor_list(r, x, false); });
            break;
        case dir_monitor_event::list_tree:
            post_on_strand([self, r, x] { self->on_monitor_list(r, x, true); });
            break;
        case dir_monitor_event::missed:
            post_on_strand([self, r] { self->on_monitor_missed(r); });
            break;
        default:
            break;
        }
    }
    if (auto live = m.lock())
        start_monitor_wait(live, r);
}

std::vector<std::pair<util::path, const local_side::monitor_map_item*>>
local_side::monitor_targets(const fs_path& r, const fs_path& x) {
    std::vector<std::pair<util::path, const monitor_map_item*>> out;
    auto range = monitor_entries_.equal_range(r);
    for (auto it = range.first; it != range.second; ++it)
        out.emplace_back(join(monitor_back_[&it->second], x), &it->second);
    return out;
}

std::vector<util::path> local_side::file_entry_paths(const fs_path& k) {
    std::vector<util::path> out;
    auto range = monitor_entries_.equal_range(k);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.file)
            out.push_back(monitor_back_[&it->second]);
    return out;
}

std::vector<util::path> local_side::file_entries_in(const fs_path& r) {
    std::vector<util::path> out;
    for (auto it = monitor_entries_.upper_bound(r);
         it != monitor_entries_.end() && is_subpath_of(it->first, r); ++it)
        if (it->second.file && it->first.parent_path() == r)
            out.push_back(monitor_back_[&it->second]);
    return out;
}

namespace {

bool meta_first(const fs_path& x) {
    return !x.empty() && *x.begin() == ".sync";
}

} // namespace

// The common filter of a change, then whether the path is a directory now
// (a status that cannot be read counts as none). Empty: filtered out.
std::optional<bool> local_side::filtered_is_directory(const util::path& p) {
    if (in_meta_dir(p) || (index_ready_ && (local_file_unchanged(p) || is_excluded(p, true))))
        return std::nullopt;
    util::file_status s;
    boost::system::error_code ec;
    util::get_file_status(s, ec, local_path(p), true);
    return !ec && s.kind.is_directory();
}

void local_side::on_monitor_modify(const fs_path& r, const fs_path& x) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!meta_first(x))
        log_line("MONITOR modify " + quote_text(r.string()) + " / " + quote_text(x.string()));
    for (const auto& [p, entry] : monitor_targets(r, x)) {
        const auto dir = filtered_is_directory(p);
        if (!dir || (*dir ? is_ignored_dir(p) : is_ignored_file(p)))
            continue;
        // A directory is listed itself; a file through its parent.
        note_local_change(p, true, false, false, !*dir);
        local_change_seen_ = true;
    }
    for (const auto& p : file_entry_paths(r / x))
        note_local_change(p, false, false, false, false);
}

void local_side::on_monitor_create(const fs_path& r, const fs_path& x) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!meta_first(x))
        log_line("MONITOR create " + quote_text(r.string()) + " / " + quote_text(x.string()));
    for (const auto& [p, entry] : monitor_targets(r, x)) {
        const auto dir = filtered_is_directory(p);
        if (!dir || (*dir && is_ignored_dir(p)) || is_ignored_file(p))
            continue;
        note_local_change(p, true, false, false, true);
        // A directory is listed itself as well, with all below it: what was
        // written into it before it was watched sends no event, and the
        // parent's listing alone does not look inside a directory that has
        // the inode of the one the index knows there (removed and made again
        // at once, or moved out and back).
        if (*dir)
            note_local_change(p, true, true, false, false);
        local_change_seen_ = true;
    }
    for (const auto& p : file_entry_paths(r / x))
        note_local_change(p, false, true, false, false);
}

void local_side::on_monitor_delete(const fs_path& r, const fs_path& x) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!meta_first(x))
        log_line("MONITOR delete " + quote_text(r.string()) + " / " + quote_text(x.string()));
    for (const auto& [p, entry] : monitor_targets(r, x)) {
        if (in_meta_dir(p))
            continue;
        if (!index_ready_) {
            note_local_change(p, true, false, false, true);
            local_change_seen_ = true;
            continue;
        }
        if (is_excluded(p, true))
            continue;
        trinity::node* n = trinity_.find(p);
        if (n != trinity_.end() && n->value.has_local()) {
            note_local_change(p, true, false, false, true);
            local_change_seen_ = true;
        }
    }
    for (const auto& p : file_entry_paths(r / x))
        note_local_change(p, false, false, false, false);
}

void local_side::on_monitor_rename(const fs_path& r, const fs_path& from, const fs_path& to) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!(meta_first(from) && meta_first(to)))
        log_line("MONITOR rename " + quote_text(r.string()) + " / " + quote_text(from.string()) +
                 " / " + quote_text(to.string()));
    auto range = monitor_entries_.equal_range(r);
    std::vector<util::path> bases;
    for (auto it = range.first; it != range.second; ++it)
        bases.push_back(monitor_back_[&it->second]);
    for (const auto& base : bases)
        for (const auto& x : {from, to}) {
            const util::path p = join(base, x);
            if (in_meta_dir(p) ||
                (index_ready_ && (local_file_unchanged(p) || is_excluded(p, true))))
                continue;
            note_local_change(p, true, false, false, true);
            local_change_seen_ = true;
        }
    for (const auto& p : file_entry_paths(r / from))
        note_local_change(p, false, false, false, false);
    for (const auto& p : file_entry_paths(r / to))
        note_local_change(p, false, true, false, false);
}

void local_side::on_monitor_list(const fs_path& r, const fs_path& x, bool recursive) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!meta_first(x))
        log_line("MONITOR list " + quote_text(r.string()) + " / " + quote_text(x.string()) + " / " +
                 (recursive ? "recursive" : "non-recursive"));
    for (const auto& [p, entry] : monitor_targets(r, x)) {
        if (in_meta_dir(p) || (index_ready_ && is_excluded(p, true)))
            continue;
        note_local_change(p, true, recursive, false, false);
    }
    if (x.empty())
        for (const auto& p : file_entries_in(r))
            note_local_change(p, false, recursive, false, false);
}

void local_side::on_monitor_missed(const fs_path& r) {
    boost::mutex::scoped_lock lock(mutex_);
    log_line("MONITOR missed " + quote_text(r.string()));
    local_change_seen_ = true;
    for (const auto& p : monitor_sync_paths(r))
        note_local_change(p, true, true, false, false);
    for (const auto& p : file_entries_in(r))
        note_local_change(p, false, true, false, false);
}

void local_side::replay_deferred_changes() {
    auto changes = std::move(deferred_changes_);
    deferred_changes_.clear();
    for (const auto& c : changes) {
        const util::path p(c.path);
        if (local_file_unchanged(p) || is_excluded(p, true))
            continue;
        note_local_change(p, c.changed, c.subtree, false, c.use_parent);
    }
}

} // namespace velbox::core::detail
