// The core's side of fetching its remote configuration: the reload timer
// that a push of a configuration database arms, its handler, the posting
// onto the core strand, and the request step that makes a configuration
// reader for one request and hands it the platform, the application id and
// the database prefix; and the first request, which a run's first
// user-information reply makes with its prefix while no configuration is held.
#include "core/core/base/core_base.h"
#include "core/core/base/core_texts.h"

#include <cstdlib>
#include <utility>

namespace velbox::core::detail {

void core_base::on_config_db_push(const std::string& database_id, std::int32_t revision) {
    const velbox_config* loaded = config_state_.config.get();
    if (loaded && loaded->database_id == database_id && loaded->revision < revision)
        arm_config_reload();
    else if (database_id == tablecast::own_config_database)
        arm_config_reload();
}

// Each push replaces the timer, which cancels the wait of the one before.
void core_base::arm_config_reload() {
    auto timer = std::make_shared<boost::asio::deadline_timer>(pool_.get_io_service());
    config_reload_timer_ = timer;
    std::int64_t bound_us = timers_.config_reload.total_microseconds();
    if (auto seconds = tablecast::config_int32(config_state_.config.get(), "ConfigUpdateDelaySec"))
        bound_us = std::int64_t(*seconds) * 1000000;
    const double r = double(std::rand()) / 2147483647.0;
    timer->expires_from_now(boost::posix_time::microseconds(std::int64_t(r * double(bound_us))));
    boost::weak_ptr<core_base> weak = shared_from_this();
    std::weak_ptr<boost::asio::deadline_timer> weak_timer = timer;
    timer->async_wait(strand_.wrap([weak, weak_timer](const boost::system::error_code& ec) {
        on_config_reload_timer(ec, weak, weak_timer);
    }));
}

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

void core_base::on_userinfo_db_prefix(const std::string& prefix) {
    if (std::exchange(config_state_.userinfo_seen, true))
        return;
    if (!config_state_.config && !prefix.empty())
        request_remote_config(prefix, config_state_.applied);
}

void core_base::request_remote_config(const std::string& prefix, config_completion completion) {
    auto self = self_as<core_base>();
    pool_.get_io_service().post(strand_.wrap(
        [self, prefix, completion] { self->send_config_request(prefix, completion); }));
}

void core_base::send_config_request(const std::string& prefix,
                                    const config_completion& completion) {
    boost::mutex::scoped_lock lock(mutex_);
    if (shut_down_)
        return;
    // A wait still pending on the dropped timer ends as cancelled.
    if (auto timer = std::exchange(config_reload_timer_, nullptr)) {
        boost::system::error_code ignored;
        timer->cancel(ignored);
    }
    std::shared_ptr<tablecast::disk_config_manager> reader = make_disk_config_manager(token_);
    if (!reader)
        return;
    const std::string& used = test_mode_ ? test_parameter_ : prefix;
    log_ << "Requesting config for platform: " << quote_text(os_)
         << " and prefix: " << quote_text(used) << std::endl;
    boost::weak_ptr<core_base> weak = shared_from_this();
    // The completion holds the reader, which lives until it has run. It is
    // posted, never run inside this call: a refused request may answer at
    // once, and the core mutex is held here.
    reader->request_config(os_, client_id_, used,
                           [weak, reader, completion](tablecast::disk_config_manager::result_code code,
                                                      const std::shared_ptr<velbox_config>& config) {
                               if (auto core = weak.lock())
                                   core->strand_.post([core, reader, completion, code, config] {
                                       core->apply_remote_config(code, config, completion, reader);
                                   });
                           });
}

} // namespace velbox::core::detail
