#include "src/app_settings.h"

#include "core/core/facade/core_impl.h"

#include <boost/thread/mutex.hpp>

#include <cstdlib>
#include <optional>
#include <string>

namespace velbox {

const char* const client_version = "1.4.18.0";

namespace {

boost::mutex settings_mutex;
std::optional<app_settings> current;

const char* from_environment(const char* name) {
    return std::getenv((std::string("VELBOX_") + name).c_str());
}

void take_text(const char* (*lookup)(const char*), const char* name, std::string& field) {
    if (const char* v = lookup(name))
        field = v;
}

void take_ms(const char* (*lookup)(const char*), const char* name,
             boost::posix_time::time_duration& field) {
    const char* v = lookup(name);
    if (!v || !*v)
        return;
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    if (*end == '\0' && ms > 0)
        field = boost::posix_time::milliseconds(ms);
}

} // namespace

app_settings settings_from(const char* (*lookup)(const char* name)) {
    app_settings s;
    take_text(lookup, "STORAGE_URL", s.storage_url);
    take_text(lookup, "ACCOUNT_PAGE", s.account_page);
    take_text(lookup, "BLOCKED_ACCOUNT_PAGE", s.blocked_account_page);
    take_text(lookup, "REGISTRATION_PAGE", s.registration_page);
    take_text(lookup, "MAIL_DOMAIN", s.mail_domain);
    take_text(lookup, "PIN_SERVICE_URL", s.pin_service_url);
    take_text(lookup, "REST_API_URL", s.rest_api_url);
    take_text(lookup, "DATA_SYNC_URL", s.data_sync_url);
    if (const char* v = lookup("TUNNEL_HOST"))
        s.tunnel_host = v;
    take_text(lookup, "PUSH_URL", s.push_url);
    take_text(lookup, "OAUTH_URL", s.oauth_url);
    take_text(lookup, "CLICK_HOST", s.click_host);
    take_text(lookup, "SERVICE_PROBE_URL", s.service_probe_url);
    take_text(lookup, "OUTSIDE_PROBE_URL", s.outside_probe_url);
    take_text(lookup, "CA_FILE", s.ca_file);
    take_ms(lookup, "USERINFO_PERIOD_MS", s.userinfo_period);
    take_ms(lookup, "EVENTS_PERIOD_MS", s.events_period);
    take_ms(lookup, "INDEX_POLL_MS", s.index_poll);
    while (!s.storage_url.empty() && s.storage_url.back() == '/')
        s.storage_url.pop_back();
    return s;
}

app_settings settings() {
    boost::mutex::scoped_lock lock(settings_mutex);
    if (!current)
        current = settings_from(from_environment);
    return *current;
}

void set_settings(const app_settings& s) {
    boost::mutex::scoped_lock lock(settings_mutex);
    current = s;
}

std::string userinfo_url() {
    return settings().storage_url + "/?userinfo";
}

void apply_service_settings(core::detail::core_impl& core) {
    const app_settings a = settings();
    core::detail::core_settings s;
    s.disk_url = a.storage_url;
    const auto take = [](const std::string& from, std::string& to) {
        if (!from.empty())
            to = from;
    };
    take(a.pin_service_url, s.pin_service_origin);
    take(a.rest_api_url, s.rest_api_base);
    take(a.data_sync_url, s.data_sync_base);
    if (a.tunnel_host)
        s.tunnel_host = *a.tunnel_host;
    take(a.push_url, s.push_subscribe_url);
    take(a.oauth_url, s.oauth_origin);
    take(a.click_host, s.click_counter_host);
    take(a.service_probe_url, s.service_probe_url);
    take(a.outside_probe_url, s.outside_probe_url);
    s.ca_file = a.ca_file;
    core.set_core_settings(s);
    if (!a.index_poll.is_special()) {
        core::detail::core_timers timers;
        timers.index_poll = a.index_poll;
        core.set_core_timers(timers);
    }
}

} // namespace velbox
