#include "core/core/base/core_base.h"
#include "core/core/base/restore_db.h"

#include "core/util/file_status.h"
#include "core/util/hashes.h"

namespace velbox::core::detail {

// Hands the restore uploader one local file for each restore item whose
// content the index knows. A file is handed over only while the disk still
// holds what the index saw (size and modification time): the index's digests
// describe that version, not one written since.
void core_base::upload_restore_copies(const boost::weak_ptr<core_base>& weak,
                                      const std::shared_ptr<detail::restore_db>& db) {
    auto core = weak.lock();
    if (!core || !db)
        return;
    boost::mutex::scoped_lock lock(core->mutex_);
    if (!core->can_work())
        return;
    auto uploader = core->restore_uploader();
    if (!uploader)
        return;
    uploader->drop_unlinked();
    for (const restore_file_info& item : db->files()) {
        const auto [digest, valid] = util::sha256::from_hex(item.sha256);
        if (!valid || digest.to_hex() != item.sha256)
            continue;
        for (trinity::node* n : core->trinity_.items_by_sha256(digest)) {
            const local_item* local = n->value.local_view();
            if (!local || !local->hashes)
                continue;
            const util::path file = core->local_path(util::path(trinity::full_path(n)));
            util::file_status st;
            boost::system::error_code ec;
            if (!util::get_file_status(st, ec, file, true) || ec ||
                st.size != std::uint64_t(item.size))
                continue;
            if (st.size != local->status.size || st.mtime != local->status.mtime)
                continue;
            if (local->hashes->md5_.to_hex() != item.md5)
                continue;
            uploader->upload(file, item.md5, item.sha256, std::uint64_t(item.size));
            break;
        }
    }
}

} // namespace velbox::core::detail
