// Uploads refused because the shared folder's owner is out of space: they are
// tried again one at a time, smallest first, one every 600 seconds, and at
// once after the last one tried has been uploaded.
#include "core/core/webdav/webdav_side.h"

namespace velbox::core::detail {

bool webdav_side::reevaluate_waiting_upload(const util::path& p) {
    trinity::node* n = trinity_.find(p);
    if (!n || n == trinity_.end() || !n->value.local.record())
        return false;
    when_unlocked([this, p] {
        trinity::node* m = trinity_.find(p);
        if (!m || m == trinity_.end())
            return;
        trinity_.prop_update_node(m, 0, trinity_handler_);
        trinity_.reduce(p, trinity_handler_);
    });
    return true;
}

void webdav_side::arm_special_request_timer() {
    boost::weak_ptr<webdav_side> weak = weak_self_as<webdav_side>();
    special_request_timer_ = arm_at(task_now() + boost::posix_time::seconds(600), [weak] {
        on_special_request_timer(boost::system::error_code(), weak);
    });
}

void webdav_side::on_special_request_timer(const boost::system::error_code& ec,
                                           const boost::weak_ptr<webdav_side>& core) {
    if (ec)
        return;
    if (auto self = core.lock()) {
        boost::mutex::scoped_lock lock(self->mutex_);
        self->cancel_special_requests();
    }
}

bool webdav_side::retry_next_owner_quota_upload() {
    special_request_path_ = util::path();
    special_request_timer_.reset();
    while (!overquota_owner_.empty()) {
        const auto smallest = overquota_owner_.by_size().begin();
        const util::path p = overquota_owner_.path_of(smallest);
        overquota_owner_.remove(p);
        if (!reevaluate_waiting_upload(p))
            continue;
        special_request_path_ = p;
        if (!overquota_owner_.empty())
            arm_special_request_timer();
        return true;
    }
    return false;
}

bool webdav_side::cancel_special_requests() {
    return retry_next_owner_quota_upload();
}

void webdav_side::wait_for_owner_quota(const util::path& p, std::uint64_t size) {
    overquota_owner_.add(p, size);
    if (!special_request_timer_)
        arm_special_request_timer();
}

bool webdav_side::is_special_request_path(const util::path& p) {
    return !special_request_path_.native().empty() && special_request_path_ == p;
}

} // namespace velbox::core::detail
