#include "core/core/base/core_base.h"

namespace velbox::core::detail {

void core_base::post_core_events(const core_event& e) {
    auto sink = event_sink_;
    if (!sink)
        return;
    post_core_event_list(sink, std::make_shared<core_event_list>(1, e));
}

void core_base::post_core_event_list(const std::shared_ptr<event_sink_function>& sink,
                                     const std::shared_ptr<core_event_list>& list) {
    event_io_service_.post([sink, list] { (*sink)(*list); });
}

bool core_base::post_core_event_then(const core_event& e,
                                     std::shared_ptr<boost::function<void()>> then) {
    auto sink = event_sink_;
    if (!sink)
        return false;
    auto list = std::make_shared<core_event_list>(1, e);
    event_io_service_.post([sink, list, then] {
        (*sink)(*list);
        if (then)
            (*then)();
    });
    return true;
}

void core_base::deliver_request_events(
    const std::shared_ptr<boost::function<void(const std::list<core_request_event>&)>>& callback,
    const core_request_event& e) {
    deliver_events(callback, e);
}

void core_base::set_quota(std::uint64_t used, std::uint64_t available, std::uint64_t max_file_size,
                          std::uint64_t trash_used, std::uint64_t extra_size, bool extra_flag,
                          bool report) {
    quota_ = {used, available, max_file_size, trash_used};
    quota_known_ = true;
    if (report)
        post_core_events(core_event::core_event_with_quota(4, used, available, max_file_size,
                                                           trash_used, extra_size, extra_flag));
    if (task_registry_size() == 0 && status_ != 1)
        refresh_state(false);
}

void core_base::post_trash_state(int state) {
    post_core_events(core_event::core_event_with_trash_state(3, state));
}

void core_base::report_unlimited_autoupload() {
    log_ << "unlimited_autoupload_enabled" << std::endl;
    post_core_events(core_event::core_event_with_flag(27, true));
}

void core_base::on_disk_info_loaded(const boost::weak_ptr<core_base>& weak,
                                    const std::shared_ptr<detail::disk_info>& info,
                                    const std::string& token) {
    auto core = weak.lock();
    if (!core || !info)
        return;
    boost::mutex::scoped_lock lock(core->mutex_);
    if (token != core->token_)
        return;
    auto enabled = info->unlimited_autoupload_enabled();
    if (enabled && *enabled)
        core->report_unlimited_autoupload();
}

void core_base::report_error_activity() {
    int code = 0;
    get_status(nullptr, &code, nullptr);
    int activity = 0;
    if (code >= 1 && code <= 8)
        activity = code + 5100;
    else if (code >= 10 && code <= 20)
        activity = code + 5099;
    else if (code == 21)
        activity = 5121;
    else if (code == 22)
        activity = 5120;
    if (activity)
        write_activity_code(activity, false);
}

} // namespace velbox::core::detail
