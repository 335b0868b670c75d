// The daemon's start parameters derived from the options, with the checks
// and messages that a user meets when the set-up is incomplete, and the
// configuration of a sync core from them.
#pragma once

#include "src/options.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <list>
#include <set>
#include <string>

namespace velbox::core::detail {
class core_impl;
}

namespace velbox {

// The core's ignore expression: its own folder and desktop folder files.
extern const char* const default_ignore_pattern;

class core_settings {
public:
    // Builds the record from the options, or throws a runtime error with
    // the message to show.
    explicit core_settings(const options& opts);
    // An empty record (port 0, flags false).
    core_settings() = default;

    // 0 normal, 1 read-only, 5 read-only with overwrite allowed.
    int conflict_mode() const;
    void collect_exclude_dirs(std::set<std::string>& out) const;
    void apply_to_core(const boost::shared_ptr<core::detail::core_impl>& core) const;
    // True when the daemon's parameter file holds this record's fingerprint.
    bool matches_daemon_params() const;

    std::string token;
    std::string sync_dir;
    std::list<std::string> exclude_dirs;
    std::string proxy_scheme;
    std::string proxy_host;
    std::uint16_t proxy_port = 0;
    bool proxy_has_login = false;
    std::string proxy_login;
    std::string proxy_password;
    bool overwrite = false;
    bool read_only = false;
    bool temporary = false;
    std::set<launch_tag> launch_tags;
};

// Runs the proxy test on the settings' proxy; throws "Proxy server is
// unavailable." when it fails.
void check_proxy_reachable(const core_settings& settings);

} // namespace velbox
