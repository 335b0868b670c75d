// Uploads refused for lack of space. Those the account's own space refused
// are tried again as soon as the quota reply shows room for them, largest
// first; those the shared folder owner's space refused one at a time,
// smallest first, one every 600 seconds, and at once after the last one tried
// has been uploaded.
#include "core/core/webdav/webdav_side.h"

namespace velbox::core::detail {

bool webdav_side::reevaluate_waiting_upload(const util::path& p) {
    trinity::node* n = trinity_.find(p);
    if (!n || n == trinity_.end() || !n->value.local_view())
        return false;
    // While a full state write holds the index, the work waits for it.
    when_unlocked([this, p] { refresh_index_marks(p); });
    return true;
}

void webdav_side::retry_uploads_fitting(std::uint64_t available) {
    while (!overquota_own_.empty()) {
        const auto& by_size = overquota_own_.by_size();
        auto fitting = by_size.upper_bound(available);
        if (fitting == by_size.begin())
            return;
        --fitting;
        const util::path p = overquota_own_.path_of(fitting);
        reevaluate_waiting_upload(p);
        overquota_own_.remove(p);
    }
}

void webdav_side::clear_idle_tables() {
    transfer_side::clear_idle_tables();
    special_request_timer_.reset();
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
        self->retry_next_owner_quota_upload();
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

void webdav_side::wait_for_owner_quota(const util::path& p, std::uint64_t size) {
    overquota_owner_.add(p, size);
    if (!special_request_timer_)
        arm_special_request_timer();
}

bool webdav_side::is_special_request_path(const util::path& p) {
    return !special_request_path_.native().empty() && special_request_path_ == p;
}

} // namespace velbox::core::detail
