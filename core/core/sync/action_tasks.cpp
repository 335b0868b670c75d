// Transfers and creations from index actions: downloads, uploads, local
// directories, collections and links, each one queued task with its key,
// start routine, dependencies and, for the server side, a one-second delay.
#include "core/core/base/core_texts.h"
#include "core/core/sync/item_sides.h"
#include "core/core/sync/registry_walks.h"
#include "core/core/sync/sync_side.h"

#include "core/linux/file_system.h"
#include "core/util/file_status.h"
#include "core/util/unicode.h"

#include <cerrno>

namespace velbox::core::detail {

namespace {
// Only "no such file" means that the item is gone; any other failure to read
// its status leaves the decision to the transfer itself.
bool local_item_missing(const std::string& local) {
    util::file_status st;
    boost::system::error_code ec;
    util::get_file_status(st, ec, util::path(local), false);
    return ec && (ec.value() == ENOENT || ec.value() == ENOTDIR);
}
} // namespace

std::string sync_side::queue_delayed(std::shared_ptr<task> t) {
    const std::string key = queue_task(std::move(t));
    start_timer_after(key, boost::posix_time::seconds(1));
    park_task_waiting(key);
    return key;
}

void sync_side::listing_after_missing(node* n) {
    queue_listing(util::path(trinity::full_path(n->parent ? n->parent : n)), false,
                  duration(0, 0, 0), false);
}

void sync_side::on_event_download(node* n) {
    if (try_local_move_for(n))
        return;
    std::string k;
    if (!local_parent_ready(n, &k))
        return;
    const util::path p(trinity::full_path(n));
    const remote_item* r = n->value.remote.record();
    if (!r || !r->hashes)
        return;
    auto t = std::make_shared<download_task>(
        weak_start([p](sync_side& self, const std::string& key) { self.download_start(p, key); }),
        unique_task_key(p, tag_of(task_type::download_task),
                        p.native() + "/" + r->hashes->sha256_.to_base32()),
        p, r->size, r->hashes->md5_, r->hashes->sha256_);
    if (const auto* s = n->value.stable_record(); s && s->status.kind_value() != 2 && s->hashes)
        t->extra = s->hashes->sha256_;
    const std::string key = queue_task(t);
    depend_on_local_ops(key, p, k);
}

void sync_side::on_event_download_link(node* n) {
    std::string k;
    if (!local_parent_ready(n, &k))
        return;
    const remote_item* r = n->value.remote.record();
    if (!r)
        return;
    const util::path p(trinity::full_path(n));
    const std::uint32_t kind = r->kind();
    if (kind != 0 && kind != 3) {
        wake_task(unique_task_key(p, tag_of(task_type::link_update_task),
                                  util::utf8_or_empty(p.native())));
        return;
    }
    const std::string key = queue_link_propfind_task(p);
    depend_on_local_ops(key, p, k);
}

void sync_side::on_event_create_directory(node* n) {
    if (try_local_move_for(n))
        return;
    std::string k;
    if (!local_parent_ready(n, &k))
        return;
    const util::path p(trinity::full_path(n));
    const std::string key = queue_task(std::make_shared<local_mkdir_task>(
        weak_start(
            [p](sync_side& self, const std::string& key) { self.local_mkdir_start(p, key); }),
        unique_task_key(p, tag_of(task_type::local_mkdir_task), p.native()), p));
    depend_on_local_ops(key, p, k);
}

void sync_side::on_event_upload(node* n) {
    const util::path p(trinity::full_path(n));
    if (local_item_missing(local_path(p).native())) {
        log_ << "upload error \x07 " << quote_text(p.native()) << " file doesn't exist "
             << std::endl;
        listing_after_missing(n);
        return;
    }
    if (detect_local_move(n))
        return;
    if (n->value.has_aliases())
        return;
    std::string k;
    if (!pending_remote_target(n, &k))
        return;
    const local_item* l = n->value.local.record();
    if (!l || !l->hashes)
        return;
    auto upload = std::make_shared<upload_task>(
        weak_start([p](sync_side& self, const std::string& key) { self.upload_start(p, key); }),
        unique_task_key(p, tag_of(task_type::upload_task),
                        p.native() + "/" + l->hashes->sha256_.to_base32()),
        p, l->status.to_status(), l->hashes->md5_, l->hashes->sha256_);
    // --- uploads: the version the upload replaces ---
    if (const stable_item* s = n->value.stable_record();
        s && s->hashes && (s->status.word() & 7u) != 2u)
        upload->base = upload_hashes{s->hashes->sha256_, s->hashes->md5_, s->status.size, true};
    // --- end of uploads ---
    const std::string key = queue_delayed(upload);
    depend_on_remote_ops(key, p, k);
    const std::string& share = find_task_key_on_path(p, tag_of(task_type::share_task));
    if (!share.empty())
        boost_upload_task_priority(p, share);
}

void sync_side::on_event_upload_link(node* n) {
    const util::path p(trinity::full_path(n));
    const std::string local = local_path(p).native();
    if (local_item_missing(local)) {
        log_ << "upload error \x07 " << quote_text(p.native()) << " symlink doesn't exist "
             << std::endl;
        listing_after_missing(n);
        return;
    }
    std::string k;
    if (!pending_remote_target(n, &k))
        return;
    std::string target;
    boost::system::error_code ec;
    if (!lin::resolve_symlinks(target, local, ec) || ec) {
        log_ << quote_text(p.native()) << " symlink target read" << ec.message() << std::endl;
        report_item_error(p);
        return;
    }
    if (util::is_within_by_identity(boost::filesystem::path(root_.native()),
                                    boost::filesystem::path(target))) {
        log_ << quote_text(p.native()) << " \x07 symlink to parent folder " << quote_text(target)
             << std::endl;
        report_item_status(p, 18u, true);
        return;
    }
    const std::string aliased = symlink_aliased_path(p);
    if (aliased.empty()) {
        log_ << quote_text(p.native()) << " symlink to " << quote_text(target)
             << " link meta is empty" << std::endl;
        report_item_error(p);
        return;
    }
    const local_item* l = n->value.local.record();
    if (!l || !l->hashes)
        return;
    std::string key;
    if (l->status.word() & 0x20) {
        key = queue_task(std::make_shared<mkcol_task>(
            weak_start(
                [p](sync_side& self, const std::string& key) { self.mkcol_start(p, 0, key); }),
            unique_task_key(p, tag_of(task_type::mkcol_task), p.native()), p));
    } else {
        key = queue_task(std::make_shared<upload_task>(
            weak_start([p](sync_side& self, const std::string& key) { self.upload_start(p, key); }),
            unique_task_key(p, tag_of(task_type::upload_task), p.native()), p,
            l->status.to_status(), util::compute_md5(std::string()),
            util::compute_sha256(std::string())));
    }
    add_dependency(queue_link_proppatch_task(p, aliased, l->hashes->sha256_), key);
    depend_on_remote_ops(key, p, k);
}

void sync_side::on_event_create_collection(node* n) {
    if (detect_local_move(n))
        return;
    std::string k;
    if (!pending_remote_target(n, &k))
        return;
    const util::path p(trinity::full_path(n));
    const std::string key = queue_delayed(std::make_shared<mkcol_task>(
        weak_start([p](sync_side& self, const std::string& key) { self.mkcol_start(p, 0, key); }),
        unique_task_key(p, tag_of(task_type::mkcol_task), p.native()), p));
    for (node* at = n; at; at = at->parent) {
        const util::path ap =
            at == trinity_.root() ? util::path() : util::path(trinity::full_path(at));
        for (const auto& t : tasks_on_path(tasks_, ap))
            if (is_of(*t, task_type::trinity_listing_task))
                add_dependency(key, t->key());
    }
    depend_on_remote_ops(key, p, k);
}

void sync_side::queue_mkcol(const util::path& p) {
    const int kind = classify_special_path(p).first;
    if (kind < 0)
        return;
    const util::path f = index_path_of(kind);
    if (f.empty())
        return;
    const std::string key = queue_delayed(std::make_shared<mkcol_task>(
        weak_start([f](sync_side& self, const std::string& key) { self.mkcol_start(f, 1, key); }),
        unique_task_key(f, tag_of(task_type::mkcol_task), f.native()), f));
    depend_on_remote_ops(key, f, std::string());
}

} // namespace velbox::core::detail
