#include "core/core/base/core_base.h"

namespace velbox::core::detail {

void core_base::setup_ssl_stream(http::tls_stream* stream) {
    std::shared_ptr<const tls_settings> settings;
    {
        boost::mutex::scoped_lock lock(pins_mutex_);
        if (!tls_settings_) {
            auto fresh = std::make_shared<tls_settings>();
            fresh->ca_file = settings_.ca_file;
            tls_settings_ = fresh;
        }
        settings = tls_settings_;
    }
    prepare_tls_stream(settings, trust_store_, stream);
}

} // namespace velbox::core::detail
