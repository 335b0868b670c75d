// The client's command table: one command runs per process, found by the
// first positional argument, created by its row's factory and run once.
#pragma once

#include "src/options.h"

#include <cstdint>
#include <stdexcept>

namespace velbox {

class command_base {
public:
    virtual int run(argument_list& arguments, options& opts) = 0;
    virtual ~command_base() = default;
};

namespace commands_set {
template <class T>
class basic_command : public command_base {};
} // namespace commands_set

class help_command : public commands_set::basic_command<help_command> {
public:
    int run(argument_list& arguments, options& opts) override;
};

// start (0), stop (1) and status (2) of the daemon of one sync folder.
class daemon_command : public command_base {
public:
    explicit daemon_command(std::int32_t m) : mode(m) {}
    int run(argument_list& arguments, options& opts) override;
    std::int32_t mode;
};

class sync_command : public commands_set::basic_command<sync_command> {
public:
    int run(argument_list& arguments, options& opts) override;
};

class publish_command : public commands_set::basic_command<publish_command> {
public:
    int run(argument_list& arguments, options& opts) override;
};

class unpublish_command : public commands_set::basic_command<unpublish_command> {
public:
    int run(argument_list& arguments, options& opts) override;
};

// Obtains an OAuth token by a device-code login and saves it encrypted.
class token_command : public commands_set::basic_command<token_command> {
public:
    int run(argument_list& arguments, options& opts) override;
    class implementation;
};

class setup_command : public commands_set::basic_command<setup_command> {
public:
    int run(argument_list& arguments, options& opts) override;
};

struct command_entry {
    const char* name;
    command_base* (*factory)();
};

command_base* create_help_command();
command_base* create_start_command();
command_base* create_stop_command();
command_base* create_status_command();
command_base* create_sync_command();
command_base* create_token_command();
command_base* create_setup_command();
command_base* create_publish_command();
command_base* create_unpublish_command();

// The rows of the commands that exist, ended by a row whose name is null.
struct command_table {
    command_entry rows[10];
};
command_table make_command_table();

// Takes the command name off the arguments and runs the command.
int dispatch_command(const command_entry* table, argument_list& arguments, options& opts);

// The version line and the usage; returns 0.
int print_help();

class core_settings;
// A command's failure: the looked-up text in `context`.
std::runtime_error command_error(const char* context, const char* id);
// Helpers of the commands that start a daemon.
options with_system_proxy(const options& opts);
void refuse_other_options(const core_settings& settings);
void require_own_sync_dir(const options& opts, const core_settings& settings);

} // namespace velbox
