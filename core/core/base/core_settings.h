// The core's build settings and timer lengths, each in one table with its
// defaults, so that a deployment, the README's demo and the tests point the
// core at their own service and step its timers without any code trusting a
// test host or key.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace velbox::core::detail {

struct core_settings {
    // Hosts.
    std::string disk_url = "https://webdav.orvenna.com";
    std::string pin_service_origin = "https://pins.orvenna.com";
    std::string rest_api_base = "https://cloud-api.orvenna.com";
    std::string data_sync_base = "https://data-sync.orvenna.com";
    std::string push_subscribe_url = "https://push.orvenna.com/v1/subscribe";
    std::string tunnel_host = "tunnel.orvenna.com";
    // The OAuth server: scheme and host, no path.
    std::string oauth_origin = "https://oauth.orvenna.com";
    // The activity click counter (HTTPS on its default port unless a port is given).
    std::string click_counter_host = "click.orvenna.com";
    // Hosts (each with its subdomains) to which a restore upload's transfer
    // carries the OAuth token: the REST API host's domain.
    std::vector<std::string> restore_upload_auth_domains = {"orvenna.com"};
    // OAuth application; the secret is never logged.
    std::string client_id = "5f1e2d3c4b5a69788796a5b4c3d2e1f0";
    std::string client_secret = "a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5";
    // Built-in pins: SHA-256 digests of server public keys (32 bytes each).
    // None is built in; with none the pin narrowing is off and OpenSSL's
    // verification with the host-name check decides alone.
    std::set<std::vector<unsigned char>> pinned_keys;
    // SHA-256 of the one leaf key accepted besides the pins; empty for none.
    std::vector<unsigned char> leaf_pin;
    // PEM file of authorities trusted besides the system's; empty for none.
    std::string ca_file;
    // --- connectivity test ---
    // Plain-HTTP endpoints that answer 204 with no content: the service's own
    // and an outside party's. The fallback proxy is `tunnel_host`, reached
    // with CONNECT on `tunnel_port`; an empty host disables it.
    std::string service_probe_url = "http://probe.orvenna.com/generate_204";
    std::string outside_probe_url = "http://connectivitycheck.gstatic.com/generate_204";
    std::uint16_t tunnel_port = 443;
    // --- end of connectivity test ---
    // --- distribution ---
    // A check of a URL holding the first is never parked for the
    // connectivity test; a download from a URL holding the second asks the
    // storage proxy not to redirect it. Empty: no URL holds it.
    std::string distrib_test_host_fragment = "dist-test.orvenna.com";
    std::string storage_proxy_host_fragment = "storage-proxy.orvenna.com";
    // --- end of distribution ---
};

// Timer lengths of the core, in one table; tests may shorten them.
struct core_timers {
    using duration = boost::posix_time::time_duration;
    duration flush_delay = boost::posix_time::milliseconds(50); // facade batches
    duration error_recheck = boost::posix_time::seconds(120);
    duration idle_release = boost::posix_time::seconds(10);  // pooled connection
    duration drain_limit = boost::posix_time::seconds(1);    // draining a body
    duration status_window = boost::posix_time::seconds(15); // 401/402/503 rule
    duration proxy_hold_down = boost::posix_time::seconds(300);
    duration pin_spacing_min = boost::posix_time::seconds(600);
    duration pin_spacing_max = boost::posix_time::seconds(899);
    duration config_reload = boost::posix_time::seconds(1800);
    duration trash_poll_long = boost::posix_time::seconds(300);
    duration trash_poll_short = boost::posix_time::seconds(5);
    duration fallback_min = boost::posix_time::seconds(5);
    duration fallback_max = boost::posix_time::seconds(10);
    duration watchdog = boost::posix_time::seconds(60);
    duration periodic = boost::posix_time::seconds(60); // the core's own clock
    duration tree_tag_delay = boost::posix_time::seconds(15); // first change to tag write
    duration push_recheck = boost::posix_time::seconds(1800); // pending paths, while connected
    // The remote index, asked for this often while the push channel is not
    // connected: without push the server's changes would otherwise never
    // be heard of.
    duration index_poll = boost::posix_time::seconds(60);
};

// The steady clock that the core's windows and hold-downs read; tests step it.
using steady_time = std::chrono::steady_clock::time_point;
using steady_clock_function = std::function<steady_time()>;

} // namespace velbox::core::detail
