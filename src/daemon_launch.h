// The start of a detached daemon for a sync folder: refused when a daemon
// already serves the folder, one of its sub-folders or a parent, or when
// one of them belongs to another account; otherwise a copy of the running
// program with the same options and "no-daemon", waited for on the channel.
#pragma once

#include "src/daemon_client.h"
#include "src/options.h"

#include <sys/types.h>

#include <list>
#include <map>
#include <string>
#include <vector>

namespace velbox {

// The environment variable that names the descriptor from which the daemon
// role reads the options that never go on a command line.
extern const char* const secret_options_variable;

bool launch_daemon(argument_list& arguments, options& opts, daemon_client& client);
void list_subdirectories(const std::string& folder, std::list<std::string>& out);

// Options that a command line would show to every user of the machine:
// "password", and "proxy" with credentials. They are taken out of `values`.
std::map<std::string, std::string> take_secret_options(std::map<std::string, std::string>& values);
// In the daemon role: the secret options that the starting client sent, put
// into `opts` (nothing when the variable is not set).
void read_secret_options(options& opts);

// Starts `program` detached (new session, descriptors 0 to 2 on the null
// device) with `argv`, and with `secrets` on an inherited pipe; false when
// the fork failed.
bool spawn_detached(const std::string& program, const std::vector<char*>& argv,
                    const std::map<std::string, std::string>& secrets);
pid_t fork_and_exec(const std::string& program, const std::vector<char*>& argv,
                    const std::map<std::string, std::string>& secrets);

} // namespace velbox
