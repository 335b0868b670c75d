// Conflicts the index reports: a side that vanished is decided afresh, a
// local link and a never-synchronized remote link that name the same place
// are reconciled through the link property, everything else keeps both
// versions through a resolve task.
#include "core/core/base/core_texts.h"
#include "core/core/sync/item_sides.h"
#include "core/core/sync/sync_side.h"

#include "core/linux/file_system.h"

namespace velbox::core::detail {

bool sync_side::is_broken_local_link(node* n) {
    return trinity_.is_broken_symlink(normalized_root(), n);
}

void sync_side::resolve_conflict(node* n) {
    const util::path p(trinity::full_path(n));
    const trinity_item& it = n->value;
    if (it.local.null() || it.remote.null()) {
        log_ << "CONFLICT " << quote_text(p.native()) << " Delete / modify" << std::endl;
        trinity_.clear_state_flags_at(n, trinity::local_listed_bit | trinity::remote_listed_bit);
        trinity_.reduce(p, trinity_handler_);
        return;
    }
    if (it.has_stable() || local_kind_of(it) != 3) {
        log_ << "CONFLICT The local item is not a symlink or has been synchronized before"
             << std::endl;
        queue_resolve_task(p, true);
        return;
    }
    const content_hashes* rh = it.remote_hashes();
    if (it.remote_kind() == 3 && rh) {
        resolve_link_conflict(n, p);
        return;
    }
    if (const auto* r = it.remote.record(); r && (r->kind_flags & 0x2000)) {
        log_ << "SYMLINK " << quote_text(p.native()) << " forcing symlink meta PROPFIND"
             << std::endl;
        queue_link_propfind_task(p);
        return;
    }
    queue_resolve_task(p, true);
}

void sync_side::resolve_link_conflict(node* n, const util::path& p) {
    const trinity_item& it = n->value;
    const std::string local = local_path(p).native();
    const std::string target = lin::read_symlink_target(local);
    if (target.empty()) {
        log_ << quote_text(p.native()) << " symlink resolve error" << std::endl;
        std::string resolved;
        boost::system::error_code ec;
        if (lin::resolve_symlinks(resolved, local, ec) && !ec)
            log_ << quote_text(resolved) << " test symlink resolved" << std::endl;
        else
            log_ << quote_text(p.native()) << " test symlink resolve" << ec.message() << std::endl;
        report_item_status(p, 19u, false);
        return;
    }
    if (is_broken_local_link(n)) {
        trinity_.prop_update_node(n, 19, trinity_handler_);
        const auto* l = it.local.record();
        const auto* r = it.remote.record();
        if (l && r && l->status.kind_value() == r->kind() &&
            hashes_equal(l->hashes.get(), r->hashes.get()))
            trinity_.confirm(p, trinity_handler_);
        log_ << "CONFLICT " << quote_text(p.native()) << " broken link" << std::endl;
        return;
    }
    const util::sha256 remote_sha = it.remote_hashes()->sha256_;
    const content_hashes* lh = it.local_hashes();
    const util::sha256 local_sha = lh ? lh->sha256_ : util::sha256();
    const std::string absolute = absolute_local_path(target);
    log_ << "CONFLICT " << quote_text(absolute) << " both items are symlinks" << std::endl;
    if (!absolute.empty()) {
        const util::path joined((root_ / util::path(absolute)).native(), util::path::normalized);
        const std::string m = lin::relative_path_in(normalized_root(), joined.native());
        if (util::compute_sha256(m + "/") == remote_sha || util::compute_sha256(m) == remote_sha) {
            log_ << "SYMLINK " << quote_text(p.native()) << " fixing broken symlink" << std::endl;
            queue_link_proppatch_task(p, make_symlink_alias("disk", absolute), local_sha);
            return;
        }
    }
    if (util::compute_sha256(target + "/") != remote_sha) {
        queue_resolve_task(p, true);
        return;
    }
    log_ << "SYMLINK " << quote_text(p.native()) << " fixing symlink with slash" << std::endl;
    queue_link_proppatch_task(p, symlink_aliased_path(p), local_sha);
}

} // namespace velbox::core::detail
