// The core's side of fetching its remote configuration: the reload timer's
// handler, the posting onto the core strand, and the request step that makes
// a configuration manager for one request and hands it the platform, the
// application id and the database prefix.
#include "core/core/base/core_base.h"
#include "core/core/base/core_texts.h"

namespace velbox::core::detail {

void core_base::on_config_reload_timer(const boost::system::error_code& ec,
                                       const boost::weak_ptr<core_base>& weak,
                                       const std::weak_ptr<boost::asio::deadline_timer>& timer) {
    if (ec || !timer.lock())
        return;
    auto core = weak.lock();
    if (!core)
        return;
    boost::mutex::scoped_lock lock(core->mutex_);
    if (core->config_state_.config)
        core->request_remote_config(core->config_state_.config->prefix,
                                    core->config_state_.applied);
}

void core_base::request_remote_config(const std::string& prefix, config_completion completion) {
    auto self = self_as<core_base>();
    pool_.get_io_service().post(strand_.wrap(
        [self, prefix, completion] { self->send_config_request(prefix, completion); }));
}

void core_base::send_config_request(const std::string& prefix,
                                    const config_completion& completion) {
    boost::mutex::scoped_lock lock(mutex_);
    // A wait still pending on the dropped timer ends as cancelled.
    if (auto timer = std::exchange(config_reload_timer_, nullptr)) {
        boost::system::error_code ignored;
        timer->cancel(ignored);
    }
    std::shared_ptr<disk_config_manager> manager = make_disk_config_manager(token_);
    if (!manager)
        return;
    const std::string& used = test_mode_ ? test_parameter_ : prefix;
    log_ << "Requesting config for platform: " << quote_text(os_)
         << " and prefix: " << quote_text(used) << std::endl;
    boost::weak_ptr<core_base> weak = shared_from_this();
    // The completion holds the manager, which lives until it has run.
    manager->request_config(
        os_, client_id_, used,
        [weak, manager, completion](int code, const std::shared_ptr<velbox_config>& config) {
            if (auto core = weak.lock())
                core->strand_.dispatch([core, manager, completion, code, config] {
                    core->apply_remote_config(code, config, completion);
                });
        });
}

} // namespace velbox::core::detail
