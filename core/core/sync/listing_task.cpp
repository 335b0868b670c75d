// The local directory listing task: one directory at a time, recursive
// listings walking the tree in path order, results filtered and handed to
// the index, and the first complete root listing making the local index
// ready.
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/index/trinity_listing.h"
#include "core/core/sync/item_sides.h"
#include "core/core/sync/sync_side.h"
#include "core/util/thread_pool.h"

#include <sys/stat.h>

namespace velbox::core::detail {

namespace {

// The root is the empty path, so its children get no leading slash: "" and "a" give "a", while
// "docs" and "a" give "docs/a".
util::path joined(const util::path& dir, const util::path& name) {
    return dir.native().empty() ? name : util::path(dir.native() + "/" + name.native());
}

// Only "no such file" means the directory is gone.
bool is_gone(const boost::system::error_code& ec) {
    // A path component that is no longer a directory counts as gone too, for instance when a
    // folder was replaced by a file of the same name.
    return ec == boost::system::errc::no_such_file_or_directory ||
           ec == boost::system::errc::not_a_directory;
}

} // namespace

// Starts a queued listing at the task's own path. If that path has become excluded since it was
// queued, the task ends without touching the disk.
void sync_side::run_listing_task(const std::string& key) {
    auto* t = task_as<trinity_listing_task>(find_task(key));
    if (!t)
        return;
    if (is_excluded(t->path(), false)) {
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    start_local_listing(key, t->path());
}

// Lists one directory on the thread pool under the given task key. It is called for the task's own
// path and again for each pending subdirectory, so dir may lie below t->path(). False means that
// the key no longer names a listing task.
bool sync_side::start_local_listing(const std::string& key, const util::path& dir) {
    auto found = find_task(key);
    auto* t = task_as<trinity_listing_task>(found);
    if (!t)
        return false;
    // The callback holds only a weak reference, so a listing in flight does not keep the core
    // alive; if the core is gone, its result is dropped.
    auto weak = weak_self_as<sync_side>();
    listings_[key] = util::make_pool_io_object<trinity_listing, 1>(
        pool_, local_path(dir),
        strand_.wrap([weak, key, dir](const boost::system::error_code& ec,
                                      std::shared_ptr<trinity::local_map> listing) {
            if (auto core = weak.lock())
                core->on_local_listing(ec, listing, key, dir);
        }),
        normalized_root(), &log_);
    start_task(key, [this, key] { listings_.erase(key); });
    // The children's artifact marks are taken off; grandchildren keep theirs.
    node* d = dir.native().empty() ? trinity_.root() : trinity_.find(dir);
    if ((dir.native().empty() || d != trinity_.end()) && d->children_)
        for (auto it = d->children_->begin(); it != d->children_->end(); ++it)
            trinity_.test_and_clear_state_flags_at(&*it, trinity::artifact_bit);
    // Other listings of the same path are taken over.
    const bool recursive = t->recursive;
    std::vector<std::string> absorbed;
    // The hash index also returns tasks of other types, so type and full path are checked before a
    // task is taken over.
    auto range = tasks_.get<task_index::by_md5>().equal_range(found->path_md5());
    for (auto it = range.first; it != range.second; ++it) {
        auto* other = task_as<trinity_listing_task>(*it);
        if (!other || other->key() == key || other->path() != t->path())
            continue;
        // A recursive listing is absorbed only by another recursive one, since a flat listing
        // would not cover its subtree. A flat one can be absorbed by either kind.
        if (!other->recursive || recursive)
            absorbed.push_back(other->key());
    }
    for (const auto& k : absorbed) {
        // Dependents move to this task before the absorbed one ends, so they go on waiting for a
        // listing that is still running.
        transfer_dependents(k, key, 1);
        end_task(k, task_end_type::removed, std::nullopt);
    }
    return true;
}

// Receives the pool's result. It takes the mutex, drops the finished listing object and stops if
// the task is no longer there to dequeue. apply_local_listing takes no lock itself.
void sync_side::on_local_listing(const boost::system::error_code& ec,
                                 const std::shared_ptr<trinity::local_map>& listing,
                                 const std::string& key, const util::path& dir) {
    boost::mutex::scoped_lock lock(mutex_);
    listings_.erase(key);
    if (dequeue_task(key) == 0)
        return;
    if (trinity_.update_locked()) {
        // The result goes to the index once the full state write lets go.
        auto weak = weak_self_as<sync_side>();
        unlock_waiters_.push_back([weak, ec, listing, key, dir] {
            if (auto core = weak.lock())
                core->apply_local_listing(ec, listing, key, dir);
        });
        return;
    }
    apply_local_listing(ec, listing, key, dir);
}

void sync_side::apply_local_listing(const boost::system::error_code& ec,
                                    const std::shared_ptr<trinity::local_map>& listing,
                                    const std::string& key, const util::path& dir) {
    // The task is looked up again because a result may have waited for the state write, and the
    // task may have ended meanwhile.
    auto found = find_task(key);
    auto* t = task_as<trinity_listing_task>(found);
    if (!t || !found->running())
        return;
    const bool denied = ec == boost::system::errc::permission_denied;
    if (ec) {
        log_ << quote_text(dir.string()) << " listing" << error_suffix(ec) << std::endl;
        if (is_gone(ec)) {
            // Nothing is removed while the sync root itself is missing, nor below a
            // followed link whose target is gone (an unmounted drive): that link is
            // marked as a broken link instead.
            struct stat st {};
            node* link = nullptr;
            // The walk goes from the directory up towards the root and stops at the nearest broken
            // link. The root itself is not tested.
            for (node* n = dir.native().empty() ? trinity_.root() : trinity_.find(dir);
                 n && n != trinity_.root() && !link; n = n->parent)
                if (is_broken_local_link(n))
                    link = n;
            if (link) {
                log_ << quote_text(trinity::full_path(link)) << " broken link" << std::endl;
                trinity_.prop_update_node(link, 19, trinity_handler_);
            } else if (!dir.native().empty() || ::stat(root_.string().c_str(), &st) == 0) {
                trinity_.remove_local(dir, trinity_handler_);
            }
        } else if (denied) {
            report_item_error_22(dir);
        } else {
            // Any other error keeps the known entries and only clears the listed bit, so the
            // directory no longer counts as listed.
            node* d = dir.native().empty() ? trinity_.root() : trinity_.find(dir);
            if (d != trinity_.end() || dir.native().empty())
                trinity_.test_and_clear_state_flags_at(d, trinity::local_listed_bit);
        }
    } else {
        // A success without a map is treated as an empty directory.
        auto filtered = listing ? listing : std::make_shared<trinity::local_map>();
        bool shrink_own = false, shrink_owner = false;
        for (auto it = filtered->begin(); it != filtered->end();) {
            const util::path p = joined(dir, it->first);
            const auto& st = it->second.status;
            const bool directory = st.kind_value() == util::file_kind_directory;
            // Ignored entries leave the map before it reaches the index, and ignored directories
            // never enter pending_dirs, so nothing below them is walked.
            if (directory ? is_ignored_dir(p) : is_ignored_file(p)) {
                it = filtered->erase(it);
                continue;
            }
            if (directory) {
                if (t->recursive)
                    t->pending_dirs.insert(p);
                if (!index_ready_)
                    check_special_folder(p, st.to_status());
            } else if (auto shrank = update_overquota_size(p, st.size, false)) {
                shrink_own = shrink_own || *shrank;
            } else if (auto shrank_owner = update_overquota_size(p, st.size, true)) {
                shrink_owner = shrink_owner || *shrank_owner;
            }
            ++it;
        }
        trinity_.list_local(dir, root_.string(), filtered, trinity_handler_);
        // The retries wait until the whole directory has been handed to the index, and run at most
        // once each however many files shrank.
        if (shrink_own)
            retry_uploads_fitting(quota_[1]);
        if (shrink_owner)
            retry_next_owner_quota_upload();
        node* d = dir.native().empty() ? trinity_.root() : trinity_.find(dir);
        if (d != trinity_.end() && t->reduce_after_listing) {
            trinity_.test_and_clear_state_flags_at(d, trinity::local_listed_bit);
            trinity_.reduce(dir, trinity_handler_);
        }
    }
    // One directory is in flight at a time: the next is started and its result comes back through
    // this method. With a and b pending, listing a adds a/x, which is taken before b. Failed
    // listings reach this loop too, so one unreadable folder does not end the walk, and excluded
    // folders are skipped.
    while (!t->pending_dirs.empty()) {
        const util::path next = *t->pending_dirs.begin();
        t->pending_dirs.erase(t->pending_dirs.begin());
        if (!is_excluded(next, false)) {
            start_local_listing(key, next);
            return;
        }
    }
    // Reached only when no directory is pending. The test uses the task's path, since dir is
    // merely the last directory listed. This block runs once; index_ready_ is set before the
    // deferred changes are replayed.
    if (t->path().native().empty() && !index_ready_) {
        index_ready_ = true;
        trinity_.set_listing_state(true, remote_index_ready_);
        replay_deferred_changes();
        drop_unbound_specials();
        trinity_.set_tree_state_flags(denied ? 0 : trinity::local_listed_bit, trinity_handler_);
        post_pending_pass();
    }
    write_state(false);
    prune_delta_cache();
    // Ending the task comes last, because t belongs to it and is read up to this point.
    end_task(key, task_end_type::finished_and_removed, std::nullopt);
}

// Tells whether the local parent of a node exists or is on its way. True with key untouched means
// it is there already; true with key filled in names the task to wait for; false means neither. A
// null node, the root and its direct children are always ready.
bool sync_side::local_parent_ready(node* n, std::string* key) {
    node* q = n && n->parent ? n->parent : n;
    if (!q || q == trinity_.root())
        return true;
    // A synced parent keeps its local state in the stable record.
    if (local_is_directory(q->value))
        return true;
    const util::path qp(trinity::full_path(q));
    const std::string& k = find_task_key_on_path_any(
        qp, tag_set{tag_of(task_type::local_mkdir_task), tag_of(task_type::link_propfind_task)});
    if (!k.empty()) {
        if (key)
            *key = k;
        return true;
    }
    // A move can also bring the parent into being, so a local move task whose target is the
    // parent's path counts as well.
    auto range = tasks_.get<task_index::by_target>().equal_range(qp);
    if (range.first != range.second &&
        (*range.first)->type_tag() == tag_of(task_type::local_move_task)) {
        if (key)
            *key = (*range.first)->key();
        return true;
    }
    return false;
}

} // namespace velbox::core::detail
