// Local structure tasks: moves, new directories, deletes and conflict renames
// on the local disk, with the index brought up to date after each. Nothing
// here replaces an item that stands at a target, and links go as links.
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/local/special_folders.h"
#include "core/core/webdav/webdav_side.h"
#include "core/linux/file_system.h"
#include "core/util/dir_remover.h"
#include "core/util/thread_pool.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace velbox::core::detail {

namespace {

using boost::posix_time::seconds;
using boost::system::error_code;

// lstat: a dangling link is something too.
bool anything_at(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string q(const util::path& p) {
    return quote_text(p.native());
}

} // namespace

bool remove_local_path(const std::string& path, bool clear_read_only) {
    if (clear_read_only && lin::get_fat_attributes(path) > 0)
        lin::set_fat_attributes(path, 0, lin::file_attribute_read_only);
    // remove_all takes a link itself, never what it points to.
    error_code ec;
    boost::filesystem::remove_all(path, ec);
    return !anything_at(path);
}

bool remove_entry_callback(const error_code& status, const boost::filesystem::path& entry,
                           const boost::filesystem::path& base) {
    if (!status)
        return true;
    remove_local_path((base / entry).string(), true);
    return false;
}

bool rename_no_replace(const util::path& from, const util::path& to, error_code& ec) {
    ec.clear();
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    const int e = errno;
    if (e != EXDEV && e != EINVAL && e != ENOSYS) {
        ec.assign(e, boost::system::system_category());
        return false;
    }
    // A file system without the flag, or another device: the target is
    // checked first, and the cross-device copy never overwrites either.
    if (anything_at(to.native())) {
        ec.assign(EEXIST, boost::system::system_category());
        return false;
    }
    return rename_or_copy(from, to, ec);
}

// --- local move ------------------------------------------------------------

void webdav_side::local_move_start(const util::path& d, const util::path& s,
                                   const std::string& key) {
    if (resolve_task_conflicts(key) || wait_for_activity_guard(key))
        return;
    if (trinity_.confirm(d, trinity_handler_)) {
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    if (queue_local_delete(d, key, false))
        return;
    error_code ec;
    if (!rename_no_replace(local_path(s), local_path(d), ec)) {
        log_ << q(s) << " move to " << q(d) << error_suffix(ec) << std::endl;
        if (retry_task_after(key, seconds(5), true, 3))
            return;
        report_item_error(s);
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    log_ << q(s) << " moved to " << q(d) << std::endl;
    trinity_.move_alias(s, d, true);
    stamp_task_item(find_task(key));
    trinity_.remove_local(s, trinity_handler_);
    update_local_item(d, 0, 1, 0);
    end_task(key, task_end_type::removed, std::nullopt);
}

// --- local directory creation ------------------------------------------------

void webdav_side::local_mkdir_start(const util::path& p, const std::string& key) {
    if (resolve_task_conflicts(key) || wait_for_activity_guard(key))
        return;
    if (trinity_.confirm(p, trinity_handler_)) {
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    if (queue_local_delete(p, key, true))
        return;
    const util::path fs_path = local_path(p);
    error_code ec;
    if (::mkdir(fs_path.c_str(), 0777) != 0)
        ec.assign(errno, boost::system::system_category());
    util::file_status st;
    util::get_file_status_nothrow(st, fs_path, true);
    if (st.kind.is_directory()) {
        log_ << q(p) << " directory created" << std::endl;
        stamp_task_item(find_task(key));
        trinity_.set_local_flagged(p, local_item_from_status_unhashed(st), 16, trinity_handler_);
        write_state(false);
        check_special_folder(p, st);
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    log_ << q(p) << " directory creation" << error_suffix(ec) << std::endl;
    if (retry_task_after(key, seconds(5), true, 3))
        return;
    report_item_error(p);
    end_task(key, task_end_type::removed, std::nullopt);
}

// --- local delete ------------------------------------------------------------

void webdav_side::local_delete_start(const util::path& p, const std::string& key) {
    if (node* n = trinity_.find(p); n != trinity_.end() && update_trinity_links(n)) {
        end_task(key, task_end_type::removed, std::nullopt);
        remove_pending_task(p);
        trinity_.clear_state_flags(p, 2);
        trinity_.remove_remote(p, std::string(), trinity_handler_);
        write_state(false);
        trinity_.reduce(p, trinity_handler_);
        return;
    }
    if (resolve_task_conflicts(key) || wait_for_activity_guard(key))
        return;
    if (trinity_.confirm(p, trinity_handler_)) {
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    const util::path fs_path = local_path(p);
    if (remove_local_path(fs_path.native(), false) || remove_local_path(fs_path.native(), true)) {
        end_task(key, task_end_type::removed, std::nullopt);
        record_local_delete(p);
        return;
    }
    // Not followed: a link that resisted is never entered.
    util::file_status st;
    util::get_file_status_nothrow(st, fs_path, false);
    if (st.kind.is_directory()) {
        auto remover = util::make_pool_io_object<util::directory_remover_impl, 1>(pool_);
        const boost::filesystem::path base(fs_path.native());
        auto self = self_as<webdav_side>();
        remover->remove(base, strand_.wrap([self, key, p](const error_code& ec) {
            self->on_local_delete_done(ec, key, p);
        }),
                        [base](const error_code& status, const boost::filesystem::path& entry) {
                            return remove_entry_callback(status, entry, base);
                        });
        // The running task's cancel action holds the remover while it works.
        start_task(key, [remover] { remover->reset_task(); });
        return;
    }
    log_ << q(p) << " delete failed" << std::endl;
    if (retry_task_after(key, seconds(5), true, 3))
        return;
    end_task(key, task_end_type::removed, std::nullopt);
    report_item_error(p);
}

void webdav_side::on_local_delete_done(const error_code& ec, const std::string& key,
                                       const util::path& p) {
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        log_ << q(p) << " delete cancelled" << std::endl;
        return;
    }
    if (ec) {
        log_ << q(p) << " delete" << error_suffix(ec) << std::endl;
        if (!retry_task(key, seconds(5), true, 3)) {
            end_task(key, task_end_type::removed, std::nullopt);
            report_item_error(p);
        }
        return;
    }
    end_task(key, task_end_type::finished_and_removed, std::nullopt);
    record_local_delete(p);
}

void webdav_side::record_local_delete(const util::path& p) {
    log_ << q(p) << " deleted" << std::endl;
    trinity_.clear_state_flags(p, 0);
    trinity_.remove_local(p, trinity_handler_);
}

// --- conflict rename -----------------------------------------------------------

void webdav_side::conflict_rename_start(const util::path& p, const std::string& key) {
    if (wait_for_activity_guard(key))
        return;
    node* n = trinity_.find(p);
    if (n == trinity_.end() || n->value.local.null() || n->value.local.redundant()) {
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    const bool is_dir = n->value.local.record()->status.kind_value() == 2;
    util::path renamed = p.with_numbered_name(is_dir, 0);
    while (!renamed.empty() && anything_at(local_path(renamed).native()))
        renamed = renamed.with_numbered_name(is_dir, 0);
    error_code ec;
    if (renamed.empty())
        ec.assign(ENAMETOOLONG, boost::system::system_category());
    else
        rename_no_replace(local_path(p), local_path(renamed), ec);
    if (ec) {
        log_ << q(p) << " conflict resolution rename" << error_suffix(ec) << std::endl;
        if (retry_task_after(key, seconds(5), true, 3))
            return;
        end_task(key, task_end_type::removed, std::nullopt);
        report_item_error(p);
        return;
    }
    log_ << q(p) << " conflict resolved to " << q(util::path(renamed.filename())) << std::endl;
    n = trinity_.find(p);
    if (n != trinity_.end()) {
        trinity_.clear_state_flags_at(n, 2);
        trinity_.remove_local_at(n, trinity_handler_);
    }
    trinity_.reduce(p, trinity_handler_);
    update_local_item(renamed, 0, 1, 0);
    end_task(key, task_end_type::removed, std::nullopt);
}

} // namespace velbox::core::detail
