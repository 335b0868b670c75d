/*
 * Publishes or unpublishes one item of the sync folder through a running daemon. Both commands
 * connect, take FILE from the arguments, resolve it to a real path, and send the daemon its name
 * relative to the folder; the reply text is printed and its outcome becomes the exit status.
 * Publishing also accepts an item from outside the folder, which is first copied into the folder's
 * top level.
 */
#include "src/commands.h"

#include "src/client_utils.h"
#include "src/core_settings.h"
#include "src/daemon_client.h"
#include "src/messages.h"
#include "src/sync_folder_checks.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <stdexcept>

namespace velbox {

namespace fs = boost::filesystem;

namespace {

// What both commands do first: a daemon that answers, then FILE, then the
// settings.
std::string connect_and_take_file(daemon_client& client, argument_list& arguments) {
    // The ping is sent only once the connection stands; both must succeed before FILE is looked
    // at.
    if (!(client.connect() && client.ping()))
        throw command_error(context::error, "failed to connect to daemon process");
    std::string file;
    if (!arguments.pop_front(file))
        throw command_error(context::error, "FILE argument is missing");
    return file;
}

// Compares whole path components, so root /u/Sync does not contain /u/Sync2/a. The length test
// must come first, because std::equal reads as many components of target as root has. The root
// counts as within itself.
bool lies_within(const fs::path& root, const fs::path& target) {
    return std::distance(root.begin(), root.end()) <= std::distance(target.begin(), target.end()) &&
           std::equal(root.begin(), root.end(), target.begin());
}

// The daemon's reply on its own line; a refusal is a failed command.
int print_reply(bool ok, const std::string& text) {
    print_to_stdout(text + "\n");
    return ok ? 0 : 1;
}

} // namespace

int publish_command::run(argument_list& arguments, options& opts) {
    daemon_client client(opts.require("dir"));
    const std::string file = connect_and_take_file(client, arguments);
    const core_settings settings(opts);
    // Both paths are resolved through symbolic links before they are compared; a link in the
    // folder that points elsewhere therefore counts as an outside item.
    const fs::path root = fs::canonical(settings.sync_dir);
    fs::path target;
    boost::system::error_code ec;
    // A relative name means an item of the sync folder first.
    target = fs::canonical(file, root, ec);
    // The second lookup starts from the current directory, and it throws when the item is not
    // there either.
    if (ec)
        target = fs::canonical(file);
    std::string name;
    if (lies_within(root, target)) {
        name = make_relative_path(root.string(), target.string());
    } else {
        bool read_only = false;
        bool overwrite = false;
        client.request_sync_options(read_only, overwrite);
        if (read_only)
            throw command_error(context::publish_error, "Directory is read-only");
        copy_into_directory(target.string(), root.string(), settings.overwrite);
        // The copy sits directly under the root, so /tmp/a.txt is published as "a.txt".
        name = target.filename().string();
    }
    if (fs::path(name) == fs::path(".sync"))
        throw command_error(context::error, "Not possible to publish service directory \".sync\"");
    std::string text;
    const bool ok = client.request_publish(name, text);
    return print_reply(ok, text);
}

int unpublish_command::run(argument_list& arguments, options& opts) {
    daemon_client client(opts.require("dir"));
    const std::string file = connect_and_take_file(client, arguments);
    const core_settings settings(opts);
    // Names are looked up from the sync folder only, and an item that no longer exists ends the
    // command with an exception.
    const fs::path target = fs::canonical(file, settings.sync_dir);
    const std::string name = make_relative_path(settings.sync_dir, target.string());
    std::string text;
    const bool ok = client.request_unpublish(name, text);
    return print_reply(ok, text);
}

command_base* create_publish_command() {
    return new publish_command;
}
command_base* create_unpublish_command() {
    return new unpublish_command;
}

} // namespace velbox
