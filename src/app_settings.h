// The application's settings: the service addresses, pages and mail domain
// that the client and the daemon use, the time limits of the local channel
// and the periods of the daemon's timers, each with its default. A process
// reads them once from its environment ("VELBOX_" and the upper-case name),
// so that a deployment, the README's demo and the tests point velbox at
// their own service without any code trusting a test host; the daemon
// inherits them from the client that starts it.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <optional>
#include <string>

namespace velbox::core::detail {
class core_impl;
}

namespace velbox {

// The client version: four dot-separated numbers.
extern const char* const client_version;

struct app_settings {
    // Origin of the storage WebDAV endpoint (no trailing "/").
    std::string storage_url = "https://webdav.orvenna.com";
    // The account's web page, and its view for blocked accounts.
    std::string account_page = "https://disk.orvenna.com/client/account";
    std::string blocked_account_page = "https://disk.orvenna.com/client/blocked";
    // Where a new user signs up (the setup wizard's hint).
    std::string registration_page = "https://disk.orvenna.com/client/register";
    // The service's mail domain, added to a bare login.
    std::string mail_domain = "orvenna.com";
    // The core's further service origins; empty keeps the core's own default.
    std::string pin_service_url;
    std::string rest_api_url;
    std::string data_sync_url;
    // The fallback tunnel of the connectivity test: unset keeps the core's
    // host, an empty text turns the fallback off.
    std::optional<std::string> tunnel_host;
    std::string push_url;          // the push channel's subscription address
    std::string oauth_url;         // the OAuth server's origin
    std::string click_host;        // the activity click counter, host[:port]
    std::string service_probe_url; // the connectivity probes, plain HTTP
    std::string outside_probe_url;
    // PEM file of authorities trusted besides the system's.
    std::string ca_file;

    // The daemon's periods: the user-information request after each answer,
    // and the check of the periodic activity report.
    boost::posix_time::time_duration userinfo_period = boost::posix_time::seconds(60);
    boost::posix_time::time_duration events_period = boost::posix_time::seconds(3600);
    // How often the core asks for the remote index while push is down;
    // unset keeps the core's own period.
    boost::posix_time::time_duration index_poll = boost::posix_time::not_a_date_time;
};

// The process's settings, read from the environment on first use. A copy,
// so that a replacement never changes them under a thread that reads them.
app_settings settings();
// Replaces them (tests of one process).
void set_settings(const app_settings& s);
// The defaults with every variable of `lookup` (name without "VELBOX_"
// prefix in upper case -> value, or null) applied; a time that does not read
// as milliseconds keeps its default.
app_settings settings_from(const char* (*lookup)(const char* name));

// The storage endpoint's user-information address.
std::string userinfo_url();

// Gives a freshly made core the service origins and authorities of the
// settings.
void apply_service_settings(core::detail::core_impl& core);

} // namespace velbox
