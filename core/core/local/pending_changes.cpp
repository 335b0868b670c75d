// Pending local changes: a first-in, first-out queue that merges repeated
// changes of one path, and the pass that takes one path per run, reads its
// status and brings the local side of the index in line with it.
#include "core/core/base/core_texts.h"
#include "core/core/local/local_side.h"
#include "core/linux/file_system.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/system/error_code.hpp>

namespace velbox::core::detail {

namespace {

std::string error_log_text(const boost::system::error_code& ec) {
    return " error \a (\"" + std::to_string(ec.value()) + ", " + ec.message() + "\")";
}

// Only "no such file" means that an item is gone; any other failure to read
// its status (a permission, an I/O error) keeps what the index knows.
bool means_gone(const boost::system::error_code& ec) {
    return ec == boost::system::errc::no_such_file_or_directory ||
           ec == boost::system::errc::not_a_directory;
}

} // namespace

local_side::local_side() = default;
local_side::~local_side() = default;

void local_side::set_local_delay_function(delay_function f) {
    boost::mutex::scoped_lock lock(mutex_);
    delay_ = std::move(f);
}

void local_side::log_line(const std::string& text) {
    log_ << text << std::endl;
}

void local_side::post_on_strand(std::function<void()> f) {
    pool_.get_io_service().post(strand_.wrap(std::move(f)));
}

// --- the queue ------------------------------------------------------------------

void local_side::pending_change_queue::put(const util::path& p, const item_flags& f) {
    auto at = paths.find(p);
    if (at != paths.end()) {
        order.erase(at->second);
        paths.erase(at);
    }
    order.push_back(pending_entry{p, f, ++sequence});
    paths.emplace(p, std::prev(order.end()));
}

void local_side::pending_change_queue::erase_front() {
    if (order.empty())
        return;
    paths.erase(order.front().path);
    order.pop_front();
}

void local_side::pending_change_queue::clear() {
    order.clear();
    paths.clear();
    posted = false;
}

bool local_side::pending_local_changes() {
    return !pending_changes_.empty() || !deferred_changes_.empty();
}

void local_side::clear_pending_local_changes() {
    pending_changes_.clear();
    deferred_changes_.clear();
}

void local_side::clear_run_tables() {
    task_engine::clear_run_tables();
    clear_pending_local_changes();
}

// --- noting changes -----------------------------------------------------------

void local_side::note_local_change(const util::path& path, bool changed, bool subtree,
                                   bool reduce_after_listing, bool use_parent) {
    if (!index_ready_) {
        deferred_changes_.push_back(deferred_change{path.string(), use_parent, changed, subtree});
        return;
    }
    const util::path p = use_parent ? path.parent_path() : path;
    auto at = pending_changes_.paths.find(p);
    if (at != pending_changes_.paths.end()) {
        const item_flags& queued = at->second->record;
        if (queued.value == 0 && (!subtree || queued.subtree()))
            return;
    }
    item_flags f;
    f.set(0, changed, subtree, reduce_after_listing);
    pending_changes_.put(p, f);
    post_pending_pass();
}

void local_side::skip_local_change(const util::path& p) {
    auto at = pending_changes_.paths.find(p);
    if (at != pending_changes_.paths.end() && at->second->record.value == 1)
        return;
    item_flags f;
    f.set(1, true, false, false);
    pending_changes_.put(p, f);
    post_pending_pass();
}

void local_side::post_pending_pass() {
    if (pending_changes_.empty() || pending_changes_.posted)
        return;
    auto self = self_as<local_side>();
    post_on_strand([self] { self->process_pending_change(); });
    pending_changes_.posted = true;
}

void local_side::process_pending_change() {
    boost::mutex::scoped_lock lock(mutex_);
    pending_changes_.posted = false;
    if (!index_ready_ || !remote_index_ready_ || pending_changes_.empty())
        return;
    const pending_entry entry = pending_changes_.order.front();
    util::path p = entry.path;
    const util::path n(lin::relative_path_in(root_.string(), p.string()));
    if (!(n == p)) {
        log_line(quote_text(n.string()) + " updated as " + quote_text(p.string()));
        p = n;
    }
    if (entry.record.value == 1)
        log_skipped_change(p);
    else
        update_local_item(p, entry.record.changed(), entry.record.subtree(),
                          entry.record.reduce_after_listing());
    // Only the entry taken is done: the update may have queued its path
    // again (at the back) or emptied the queue.
    auto at = pending_changes_.paths.find(entry.path);
    if (at != pending_changes_.paths.end() && at->second->sequence == entry.sequence) {
        pending_changes_.order.erase(at->second);
        pending_changes_.paths.erase(at);
    }
    if (pending_changes_.empty()) {
        post_schedule();
        return;
    }
    auto self = self_as<local_side>();
    post_on_strand([self] { self->process_pending_change(); });
}

// --- updating one item -------------------------------------------------------------

void local_side::update_local_item(const util::path& p, int changed, int subtree, int reduce) {
    if (trinity_.update_locked()) {
        auto self = self_as<local_side>();
        unlock_waiters_.push_back([self, p, changed, subtree, reduce] {
            self->update_local_item(p, changed, subtree, reduce);
        });
        return;
    }
    const util::path l = local_path(p);
    util::file_status s;
    boost::system::error_code ec;
    util::get_file_status(s, ec, l, false);
    if (ec) {
        // A missing sync root makes every path look gone: nothing is removed
        // until the root is back (its return re-lists it whole).
        boost::system::error_code root_ec;
        util::file_status root_status;
        util::get_file_status(root_status, root_ec, root_, false);
        if (!means_gone(ec) || root_ec || !root_status.kind.is_directory()) {
            log_line(quote_text(p.string()) + " status" + error_log_text(ec) + " / update");
            if (!means_gone(ec))
                report_item_status(p, 22, false);
            return;
        }
        remove_missing_item(p);
        return;
    }
    switch (s.kind.kind()) {
    case util::file_kind_symlink:
        update_symlink_item(p, s, changed, subtree);
        break;
    case util::file_kind_directory:
        update_directory_item(p, s, changed, subtree, reduce);
        break;
    case util::file_kind_regular:
        update_file_item(p, s, changed);
        break;
    default:
        break;
    }
}

void local_side::remove_missing_item(const util::path& p) {
    log_line(quote_text(p.string()) + " missing / update");
    trinity_.remove_local(p, trinity_handler_);
}

void local_side::log_skipped_change(const util::path& p) {
    log_line(quote_text(p.string()) + " skip");
}

void local_side::update_file_item(const util::path& p, const util::file_status& s, bool changed) {
    log_line(quote_text(p.string()) + " file / update");
    if (is_ignored_file(p))
        return;
    trinity::node* n = trinity_.find(p);
    if (n != trinity_.end() && n->value.status_code() == 0 && n->value.has_local()) {
        const auto& stored = n->value.local_status_view();
        if (stored.kind.kind() == s.kind.kind() && stored.fid() == s.id &&
            stored.mtime == s.mtime && stored.size == s.size) {
            if (!changed)
                return;
            trinity_.set_local_quiet(p, local_item_from_status_unhashed(s),
                                     [](trinity::node*, trinity::event) {});
            duration delay = boost::posix_time::seconds(1);
            queue_digest_task(p, s, delay);
            return;
        }
    }
    trinity_.set_local(p, local_item_from_status_unhashed(s), trinity_handler_);
    write_state(false);
}

void local_side::update_directory_item(const util::path& p, const util::file_status& s, bool,
                                       bool subtree, bool reduce_after_listing) {
    if (!can_work())
        return;
    log_line(quote_text(p.string()) +
             (subtree ? " directory / update (recursive)" : " directory / update"));
    if (!p.empty()) {
        if (is_ignored_dir(p))
            return;
        trinity::node* n = trinity_.find(p);
        const bool check_special = n == trinity_.end() || !n->value.has_local() ||
                                   !n->value.local_status_view().kind.is_directory();
        trinity_.set_local(p, local_item_from_status_unhashed(s), trinity_handler_);
        write_state(false);
        if (check_special)
            check_special_folder(p, s);
    }
    queue_listing(p, subtree, boost::posix_time::seconds(1), reduce_after_listing);
}

void local_side::update_symlink_item(const util::path& p, const util::file_status&, bool changed,
                                     bool subtree) {
    const std::string l = local_path(p).string();
    lin::resolved_path r;
    boost::system::error_code ec;
    if (!r.assign(l, ec)) {
        log_line(quote_text(p.string()) + " symlink resolve" + error_log_text(ec));
        report_item_status(p, 19, false);
        return;
    }
    util::file_status s2;
    if (!util::get_file_status_within(s2, ec, util::path(l), util::path(normalized_root()))) {
        log_line(quote_text(p.string()) + " symlink target status" + error_log_text(ec));
        if (lin::file_exists(r.resolved))
            report_item_error(p);
        else
            report_item_status(p, 19, false);
        return;
    }
    switch (s2.kind.kind()) {
    case util::file_kind_directory:
        update_directory_item(p, s2, changed, subtree, false);
        break;
    case util::file_kind_regular: {
        trinity::node* n = trinity_.find(p);
        if (n != trinity_.end())
            trinity_.test_and_clear_state_flags_at(n, trinity::artifact_bit);
        update_file_item(p, s2, changed);
        break;
    }
    case util::file_kind_symlink:
        // A link to the root, or to a folder that holds it, is a loop.
        if (util::is_within_by_identity(boost::filesystem::path(root_.native()),
                                        boost::filesystem::path(r.resolved)))
            report_item_status(p, 18, true);
        break;
    default:
        break;
    }
}

// --- tests on paths -------------------------------------------------------------

bool local_side::is_excluded(const util::path& p, bool check_parents) {
    return is_excluded_in(excludes_, p, check_parents);
}

bool local_side::in_meta_dir(const util::path& p) {
    if (p.is_absolute())
        return is_sync_meta_path(p);
    auto first = p.begin();
    return first != p.end() && *first == ".sync";
}

} // namespace velbox::core::detail
