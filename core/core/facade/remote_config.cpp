// The remote configuration on the core: its reader over the core's own
// requests, and the application of a configuration to the settings it
// drives (the forced index requests, the download retries, the push
// channel's reconnect bound and the delta downloads' Range header).
#include "core/core/facade/core_impl.h"

#include "core/tablecast/tablecast_manager/tablecast_http_client.h"

namespace velbox::core::detail {

std::shared_ptr<tablecast::disk_config_manager>
core_impl::make_disk_config_manager(const std::string& token) {
    return tablecast::make_disk_config_manager(tablecast::make_tablecast_http_client(this), token,
                                               settings_.data_sync_base);
}

void core_impl::apply_remote_config(int code, const std::shared_ptr<velbox_config>& config,
                                    const config_completion& completion,
                                    const std::shared_ptr<tablecast::disk_config_manager>&) {
    boost::mutex::scoped_lock lock(mutex_);
    config_reload_timer_.reset();
    if (code == 0 && config && !config->values.count("StableBuild")) {
        log_ << "Empty config error \a" << std::endl;
        code = 5;
    }
    if (completion)
        completion(code, config);
    if (code != 0)
        return;
    const std::uint32_t noted_reconnect_bound = push_max_reconnect_delay_;
    if (config)
        config_state_.config = config;
    const velbox_config* applied = config.get();
    const auto forced = tablecast::config_int32(applied, "ForcedDiffDelay");
    forced_diff_delay_ = forced && *forced >= 15
                             ? boost::posix_time::seconds(*forced)
                             : boost::posix_time::time_duration(boost::posix_time::not_a_date_time);
    apply_retry_policy(applied);
    const auto reconnect = tablecast::config_uint32(applied, "ZirraMaxReconnectDelaySec");
    push_max_reconnect_delay_ = reconnect && *reconnect ? *reconnect : 300;
    apply_delta_range_limit(applied);
    // A running channel takes the new bound at once (it keeps its own when
    // the new one is below its least delay).
    if (push_max_reconnect_delay_ != noted_reconnect_bound && pusher_)
        pusher_->set_max_reconnect_delay(push_max_reconnect_delay_);
}

} // namespace velbox::core::detail
