// The link update task: whatever occupies the link's local path goes (a
// folder only when nothing in it is unsynced), the symbolic link is made with
// the target the server's value names, and the index records it.
#include "core/core/base/core_texts.h"
#include "core/core/digest/digest_services.h"
#include "core/core/share/share_side.h"
#include "core/util/unicode.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>

namespace velbox::core::detail {

namespace {

using boost::posix_time::seconds;
using boost::system::error_code;

constexpr std::uint64_t link_update_tag = tag_of(task_type::link_update_task);

std::string link_update_line(const util::path& p, const std::string& what) {
    return "SYMLINK " + quote_text(p.native()) + what;
}

bool means_gone(const error_code& ec) {
    return ec == boost::system::errc::no_such_file_or_directory ||
           ec == boost::system::errc::not_a_directory;
}

} // namespace

std::string share_side::queue_link_update_task(const util::path& p, const std::string& target) {
    const std::string key = make_task_key(link_update_tag, util::utf8_or_empty(p.native()));
    return queue_task(std::make_shared<link_update_task>(
        bound_start([p, target](webdav_side& self, const std::string& k) {
            static_cast<share_side&>(self).link_update_start(k, p, target);
        }),
        key, p));
}

void share_side::link_update_failed(const std::string& key, const util::path& p, bool timed) {
    const bool again = timed ? retry_task_after(key, seconds(5), true, 3)
                             : retry_task(key, seconds(5), true, 3);
    if (again)
        return;
    report_item_error(p);
    end_task(key, task_end_type::removed, std::nullopt);
}

bool share_side::local_tree_synced(const util::path& p) {
    namespace fs = boost::filesystem;
    const fs::path base(local_path(p).native());
    error_code ec;
    fs::recursive_directory_iterator it(base, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(base).generic_string();
        trinity::node* n = trinity_.find(p / util::path(rel));
        if (n == trinity_.end() || !n->value.has_stable())
            return false;
        const bool directory = it->symlink_status(ec).type() == fs::directory_file;
        if (!directory && !n->value.local.redundant())
            return false;
    }
    return !ec;
}

void share_side::link_update_start(const std::string& key, const util::path& p,
                                   const std::string& target) {
    const std::string local = local_path(p).native();
    // Not followed: a dangling link stands in the way like any file.
    util::file_status st;
    error_code ec;
    if (!util::get_file_status(st, ec, util::path(local), false)) {
        if (means_gone(ec)) {
            create_local_link(key, p, target);
            return;
        }
        log_ << link_update_line(p, " update status") << error_suffix(ec) << std::endl;
        link_update_failed(key, p, true);
        return;
    }
    const bool directory = st.kind.is_directory();
    if (directory && !local_tree_synced(p)) {
        // Files that never reached the server are not deleted for a link.
        log_ << link_update_line(p, " update waits for unsynced items below") << std::endl;
        report_item_status(p, 17, false);
        retry_task_after(key, seconds(30), false, 0);
        return;
    }
    if (remove_local_path(local, false) || remove_local_path(local, true)) {
        create_local_link(key, p, target);
        return;
    }
    if (directory) {
        auto remover = util::make_pool_io_object<util::directory_remover_impl, 1>(pool_);
        const boost::filesystem::path base(local);
        boost::weak_ptr<share_side> weak = self_as<share_side>();
        remover->remove(base, strand_.wrap([weak, key, p, target](const error_code& e) {
            if (auto self = weak.lock())
                self->on_link_target_removed(e, key, p, target);
        }),
                        [base](const error_code& status, const boost::filesystem::path& entry) {
                            return remove_entry_callback(status, entry, base);
                        });
        start_task(key, [remover] { remover->reset_task(); });
        return;
    }
    log_ << link_update_line(p, " update delete failed") << std::endl;
    link_update_failed(key, p, true);
}

void share_side::on_link_target_removed(const error_code& ec, const std::string& key,
                                        const util::path& p, const std::string& target) {
    boost::mutex::scoped_lock lock(mutex_);
    if (dequeue_task(key) == 0) {
        log_ << link_update_line(p, " delete cancelled") << std::endl;
        return;
    }
    if (ec) {
        log_ << link_update_line(p, " delete") << error_suffix(ec) << std::endl;
        link_update_failed(key, p, false);
        return;
    }
    end_task(key, task_end_type::finished_and_kept, std::nullopt);
    create_local_link(key, p, target);
}

void share_side::create_local_link(const std::string& key, const util::path& p,
                                   const std::string& target) {
    const std::string rest =
        root_relative_path(absolute_link_target(local_path(p.parent_path()).native(), target));
    if (!rest.empty()) {
        // A target that is still being written locally comes first.
        auto range = tasks_.get<task_index::by_path>().equal_range(util::path(rest));
        for (auto it = range.first; it != range.second; ++it)
            if ((*it)->key() != key && is_local_change_task((*it)->type_tag()) &&
                add_dependency(key, (*it)->key()))
                return;
    }
    error_code ec;
    trinity::node* n = trinity_.find(p);
    const bool side = n != trinity_.end() && (n->value.remote.record() ||
                                              (n->value.remote.redundant() && n->value.has_stable()));
    if (!side) {
        ec.assign(ECANCELED, boost::system::generic_category());
    } else {
        const boost::filesystem::path at(local_path(p).native());
        if (n->value.remote_word() & 0x20)
            boost::filesystem::create_directory_symlink(target, at, ec);
        else
            boost::filesystem::create_symlink(target, at, ec);
    }
    if (ec) {
        log_ << link_update_line(p, " create") << error_suffix(ec) << std::endl;
        link_update_failed(key, p, true);
        return;
    }
    const content_hashes* h = n->value.remote_hashes();
    const util::md5 md5 = h ? h->md5_ : util::md5();
    const util::sha256 sha = h ? h->sha256_ : util::sha256();
    log_ << link_update_line(p, " to " + quote_text(target) + " OK") << std::endl;
    util::file_status st;
    util::get_file_status_within(st, local_path(p), util::path(normalized_root()));
    trinity_.set_local_at_default(n, local_item_from_status(st, md5, sha), trinity_handler_);
    write_state(false);
    end_task(key, task_end_type::removed, std::nullopt);
}

} // namespace velbox::core::detail
