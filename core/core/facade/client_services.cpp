#include "core/core/facade/client_services.h"

namespace velbox::core::detail {

http::http_connection activity_connection_policy(const activity_connection_settings& s) {
    const std::string* user = s.proxy_user.empty() ? nullptr : &s.proxy_user;
    const std::string* password = s.proxy_password.empty() ? nullptr : &s.proxy_password;
    return http::make_proxy_connection(s.proxy_kind, s.proxy_host, s.proxy_port, user, password);
}

void client_activity_logger::add_activity_values(const std::string& name,
                                                 const std::vector<std::string>& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i ? "," : "") + values[i];
    logger_->add_activity_values(name, text);
}

void client_activity_logger::set_identity(const std::string& uid, const std::string& version,
                                          const std::string& installation_id,
                                          const activity_connection_settings& connection) {
    // Both owners of a logger pass a zero period: reports go out on demand.
    logger_->set_identity(uid, version, installation_id, activity_connection_policy(connection),
                          boost::posix_time::time_duration());
}

} // namespace velbox::core::detail
