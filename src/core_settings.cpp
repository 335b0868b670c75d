#include "src/core_settings.h"

#include "src/app_settings.h"
#include "src/client_utils.h"
#include "src/install_device.h"
#include "src/install_id.h"
#include "src/messages.h"
#include "src/proxy_test.h"
#include "src/system_proxy.h"
#include "src/text_utils.h"
#include "src/user_paths.h"

#include "core/core/facade/core_impl.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>

#include <cassert>
#include <optional>
#include <stdexcept>

namespace velbox {

const char* const default_ignore_pattern = "[.]sync/.*|[.]directory";

namespace {

[[noreturn]] void fail(const std::string& text) {
    throw std::runtime_error(text);
}

} // namespace

core_settings::core_settings(const options& opts) {
    launch_tags = opts.daemon_tags();
    std::string token_path = token_file_path();
    opts.get("auth", token_path);
    boost::system::error_code ec;
    const auto st = boost::filesystem::status(token_path, ec);
    if (ec || !boost::filesystem::exists(st))
        fail(translate(context::error, "file with OAuth token hasn't been found.\nUse 'token' "
                                       "command to authenticate and create this file"));
    sync_dir = opts.require("dir");
    std::string resolved;
    if (resolve_path(sync_dir, resolved))
        sync_dir = resolved;
    if (!is_readable_writable(sync_dir))
        fail(format_text(context::error, "no permission to access dir path: {1}", sync_dir));
    if (!read_token_file(token_path, token))
        fail(token_read_error(token_path));
    std::string excludes;
    if (opts.get("exclude-dirs", excludes) && !excludes.empty()) {
        std::size_t start = 0;
        while (true) {
            const auto comma = excludes.find(',', start);
            std::string entry = excludes.substr(start, comma - start);
            boost::algorithm::trim_if(entry, [](char c) { return c == ' '; });
            exclude_dirs.push_back(entry);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    std::string proxy = "auto";
    opts.get("proxy", proxy);
    parse_proxy_setting(proxy, proxy_scheme, proxy_host, proxy_port, proxy_has_login, proxy_login,
                        proxy_password);
    overwrite = opts.has("overwrite");
    read_only = opts.has("read-only");
    temporary = opts.has("temporary");
}

int core_settings::conflict_mode() const {
    if (!read_only)
        return 0;
    return overwrite ? 5 : 1;
}

void core_settings::collect_exclude_dirs(std::set<std::string>& out) const {
    out.insert(exclude_dirs.begin(), exclude_dirs.end());
}

void core_settings::apply_to_core(const boost::shared_ptr<core::detail::core_impl>& core) const {
    assert(core);
    core->set_disk_url(settings().storage_url + "/disk");
    core->set_version(client_version);
    core->set_installation_id(installation_id());
    std::string device, os;
    install_device_info(device, os);
    core->set_install_device(device, os);
    core->set_ignore_pattern(default_ignore_pattern);
    core->set_log_location(util::path(), "");
    core->set_oauth_token(token);
    if (!proxy_host.empty()) {
        std::optional<std::string> login, password;
        if (proxy_has_login) {
            login = proxy_login;
            password = proxy_password;
        }
        core->configure_connection(proxy_scheme, proxy_host, proxy_port, login, password);
    }
}

bool core_settings::matches_daemon_params() const {
    std::string fingerprint;
    options_fingerprint(overwrite, read_only, sync_dir, token, fingerprint);
    // The parameter file counts only in the daemon's own private folder.
    if (!is_private_directory(daemon_temp_dir(sync_dir)))
        return false;
    std::string line;
    read_text_file(daemon_params_path(sync_dir), line);
    return line == fingerprint;
}

void check_proxy_reachable(const core_settings& s) {
    if (s.proxy_scheme.empty())
        return;
    if (!test_proxy_connection(s.proxy_scheme, s.proxy_host, s.proxy_port, s.proxy_login,
                               s.proxy_password))
        fail(boost::algorithm::trim_copy(
            translate(context::setup, "Proxy server is unavailable.\n")));
}

} // namespace velbox
