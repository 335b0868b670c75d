// The share task's start: each run looks at the index, the disk and the
// queued tasks afresh and takes one decision: refuse, wait for the work that
// must come first (made urgent), retry in a second, or publish.
#include "core/core/base/core_texts.h"
#include "core/core/share/share_side.h"

namespace velbox::core::detail {

namespace {

using boost::posix_time::seconds;

constexpr std::uint32_t remote_read_only = 0x400;

bool is_read_only_node(const trinity::node* n) {
    return n->value.remote_word() & remote_read_only;
}

bool subtree_has_read_only(trinity::node* n) {
    if (!n->children_)
        return false;
    for (trinity::node& c : *n->children_)
        if (is_read_only_node(&c) || subtree_has_read_only(&c))
            return true;
    return false;
}

} // namespace

void share_side::check_share_read_only(const std::string& key, const util::path& p) {
    const auto callbacks = share_callbacks_of(find_task(key));
    if (!callbacks)
        return;
    auto refuse = [&](int status) {
        report_share_result(callbacks, p, status);
        end_task(key, task_end_type::removed, std::nullopt);
    };
    auto retry = [&] { retry_task_after(key, seconds(1), false, 0); };
    // The index is loaded once no state read is in flight.
    if (async_pending("read-state")) {
        retry();
        return;
    }
    if (!index_ready_) {
        const std::string listing =
            find_running_task_of_type(tag_of(task_type::trinity_listing_task));
        if (listing.empty() || !add_dependency(key, listing))
            retry();
        return;
    }
    if (is_excluded(p, true)) {
        if (boost_upload_task_priority(p, key))
            return;
        trinity::node* n = trinity_.find(p);
        if (n != trinity_.end() && n->value.remote_kind() == 2) {
            refuse(0);
            return;
        }
        send_sharing_proppatch(key, p, callbacks, remote_path(p, false));
        return;
    }
    util::file_status disk;
    util::get_file_status_within(disk, local_path(p), util::path(normalized_root()));
    if (disk == util::file_status(false)) {
        refuse(0);
        return;
    }
    // The read-only marks of the server's side: the nearest node the index
    // holds stands for a path below it.
    auto nearest = [this](util::path q) {
        trinity::node* n = trinity_.find(q);
        while (n == trinity_.end() && !q.empty()) {
            q = q.parent_path();
            n = q.empty() ? trinity_.root() : trinity_.find(q);
        }
        return n == trinity_.end() ? trinity_.root() : n;
    };
    if (trinity_.is_read_only_path(nearest(p.parent_path()))) {
        log_ << quote_text(p.native()) << " sharing parent read-only" << std::endl;
        refuse(3);
        return;
    }
    const bool disk_directory = disk.kind.is_directory();
    if (disk_directory) {
        trinity::node* n = nearest(p);
        if (trinity_.is_read_only_path(n)) {
            log_ << quote_text(p.native()) << " sharing read-only" << std::endl;
            refuse(2);
            return;
        }
        if (trinity_.find(p) != trinity_.end() && subtree_has_read_only(n)) {
            log_ << quote_text(p.native()) << " sharing child read-only" << std::endl;
            refuse(4);
            return;
        }
    }
    trinity::node* n = trinity_.find(p);
    if (n == trinity_.end() || n->value.local.null()) {
        util::path prefix;
        for (const auto& component : p) {
            prefix /= util::path(std::string(component));
            update_local_item(prefix, 0, 0, 0);
        }
        trinity_.reduce(p, trinity_handler_);
        n = trinity_.find(p);
    }
    const local_item* l = n == trinity_.end() ? nullptr : n->value.local_view();
    if (l && l->status.kind_value() == 2) {
        if (!disk_directory) {
            const std::string listing =
                queue_listing_task(p.parent_path(), false, seconds(0), false);
            add_dependency(key, listing);
            return;
        }
        if (boost_mkcol_task_priority(p, key))
            return;
    } else if (l) {
        if (!l->hashes || !l->status.same_local(trinity_local_status(disk))) {
            duration none = seconds(0);
            queue_digest_task(p, disk, none);
            boost_digest_task_priority(p, key);
            return;
        }
        if (boost_digest_task_priority(p, key) || boost_upload_task_priority(p, key))
            return;
    }
    for (util::path up = p.parent_path(); !up.empty(); up = up.parent_path())
        if (boost_mkcol_task_priority(up, key))
            return;
    if (!remote_index_ready_)
        return;
    if (n != trinity_.end() && n->value.local.redundant() && n->value.remote.redundant()) {
        send_sharing_proppatch(key, p, callbacks, remote_path(p, false));
        return;
    }
    if ((start_flags_ & 1) && n != trinity_.end() && n->value.remote.null())
        refuse(0);
}

} // namespace velbox::core::detail
