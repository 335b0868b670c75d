#include "src/commands.h"

#include "src/client_utils.h"
#include "src/core_settings.h"
#include "src/daemon_client.h"
#include "src/daemon_launch.h"
#include "src/daemon_server.h"
#include "src/messages.h"
#include "src/system_proxy.h"

#include <boost/filesystem/operations.hpp>

#include <stdexcept>

namespace velbox {

namespace fs = boost::filesystem;

namespace {

void require_existing_dir(const std::string& folder) {
    boost::system::error_code ec;
    const fs::file_status st = fs::status(folder, ec);
    if (ec || !fs::exists(st))
        throw command_error(context::error, "Indicated directory does not exist");
}

} // namespace

// A copy of the options with the discovered system proxy, unless one is set.
options with_system_proxy(const options& opts) {
    options copy = opts;
    std::string proxy;
    if (!opts.has("proxy") && system_proxy_setting(proxy))
        copy.set("proxy", proxy, false, false);
    return copy;
}

void refuse_other_options(const core_settings& settings) {
    if (!settings.matches_daemon_params())
        throw command_error(context::error, "daemon is already running with another set of options");
}

void require_own_sync_dir(const options& opts, const core_settings& settings) {
    if (!opts.sync_dir_owner_matches())
        throw std::runtime_error(format_text(
            context::error, "directory path is being used by another user: {1}", settings.sync_dir));
}

int daemon_command::run(argument_list& arguments, options& opts) {
    if (mode != 0)
        require_existing_dir(opts.require("dir"));
    const core_settings settings(opts);
    daemon_client client(settings.sync_dir);
    switch (mode) {
    case 0: {
        if (client.connect() && client.ping())
            refuse_other_options(settings);
        require_own_sync_dir(opts, settings);
        options copy = with_system_proxy(opts);
        check_proxy_reachable(settings);
        argument_list arguments_copy = arguments;
        if (!launch_daemon(arguments_copy, copy, client)) {
            // Already running is no failure; a daemon that never came up is.
            daemon_client probe(settings.sync_dir);
            if (!(probe.connect() && probe.ping()))
                return 1;
        }
        return 0;
    }
    case 1:
        if (!client.connect())
            throw command_error(context::error, "failed to connect to daemon process");
        // Only a daemon that answered has stopped.
        if (!client.request_stop())
            throw command_error(context::error, "failed to connect to daemon process");
        print_to_stdout(translate("Daemon stopped.\n"));
        return 0;
    default: {
        if (!client.connect()) {
            std::string message;
            boost::posix_time::ptime time;
            stop_info_message(opts.require("dir"), message, time);
            if (!message.empty())
                print_to_stdout(message + "\n");
            throw command_error(context::error, "daemon not started");
        }
        std::string text;
        if (!client.request_status(text))
            throw command_error(context::error, "failed to retrieve daemon status");
        print_to_stdout(text + "\n");
        return 0;
    }
    }
}

command_base* create_start_command() {
    return new daemon_command(0);
}
command_base* create_stop_command() {
    return new daemon_command(1);
}
command_base* create_status_command() {
    return new daemon_command(2);
}

} // namespace velbox
