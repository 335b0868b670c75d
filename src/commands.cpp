#include "src/commands.h"

#include "src/app_settings.h"
#include "src/client_utils.h"
#include "src/messages.h"

#include <memory>
#include <stdexcept>

namespace velbox {

std::runtime_error command_error(const char* context, const char* id) {
    return std::runtime_error(translate(context, id));
}

int help_command::run(argument_list&, options&) {
    return print_help();
}

command_base* create_help_command() {
    return new help_command;
}

command_table make_command_table() {
    command_table t{};
    t.rows[0] = {"start", create_start_command};
    t.rows[1] = {"stop", create_stop_command};
    t.rows[2] = {"status", create_status_command};
    t.rows[3] = {"sync", create_sync_command};
    t.rows[4] = {"token", create_token_command};
    t.rows[5] = {"publish", create_publish_command};
    t.rows[6] = {"unpublish", create_unpublish_command};
    t.rows[7] = {"help", create_help_command};
    t.rows[8] = {"setup", create_setup_command};
    return t;
}

int dispatch_command(const command_entry* table, argument_list& arguments, options& opts) {
    std::string name;
    if (!arguments.pop_front(name))
        throw std::runtime_error(
            translate(context::error, "command hasn't been specified. Use the --help command to "
                                      "access help \nor setup to launch the setup wizard."));
    for (const command_entry* row = table; row->name; ++row) {
        if (name == row->name) {
            const std::unique_ptr<command_base> command(row->factory());
            return command->run(arguments, opts);
        }
    }
    throw std::runtime_error(format_text(context::error, "unknown command '{1}'", name));
}

int print_help() {
    using namespace context;
    std::string text = translate(version, "Velbox") + " " + client_version + "\n";
    for (const char* line :
         {"Usage:\n", "  velbox start [OPTION]\n", "  velbox stop [OPTION]\n",
          "  velbox status [OPTION]\n", "  velbox sync [OPTION]\n",
          "  velbox token [OPTION] FILE\n", "  velbox publish [OPTION] FILE\n",
          "  velbox unpublish FILE\n"})
        text += translate(help, line);
    text += "\n";
    for (const char* line : {
             "Commands:\n",
             "  start        start in daemon mode, performing synchronization. The current\n"
             "               state of the daemon can be read from the file \".sync/status\"\n"
             "               in the sync directory.\n",
             "  stop         stop running daemon.\n",
             "  status       display status: sync state, errors,\n"
             "               recently synchronized files, total and remaining space quota.\n",
             "  token        Get an OAuth token and encrypt and save it in\n"
             "               a special file (by default, /.config/velbox/passwd).\n",
             "  sync         synchronize everything and exit (If daemon is started wait\n"
             "               for full sync and exit.\n",
             "  publish      make file/folder public, output public link to STDOUT.\n"
             "               Object will be copied to the root of sync folder.\n"
             "               To overwrite existing objects use\n"
             "               the option --overwrite.\n",
             "  unpublish    withdraw file from public access.\n",
             "  setup        launch the setup wizard.\n",
         })
        text += translate(help, line);
    text += "\n";
    for (const char* line : {
             "Options:\n",
             "  --config=FILE, -c FILE\n"
             "               read options from configuration file. Configuration\n"
             "               file must contain lines in the form of name=value.\n"
             "               Defaults to file ~/.config/velbox/config.cfg.\n",
             "  --dir=DIR, -d DIR\n"
             "               path to Velbox directory.\n",
             "  --auth=FILE, -a FILE\n"
             "               read token from file. File must be prepared using\n"
             "               token command. Defaults to file ~/.config/velbox/passwd.\n",
             "  --exclude-dirs=DIR1,DIR2,…\n"
             "               do not synchronize specified directories.\n",
             "  --read-only\n"
             "               only download changed files from server,\n"
             "               files changed locally, will be renamed to preserve\n"
             "               modifications.\n",
             "  --overwrite\n"
             "               overwrite locally changed files in read-only mode.\n",
             "  --no-daemon, -D\n"
             "               launch daemon without returning management to console.\n"
             "               To return management, daemon must be stopped,\n"
             "               by launching the command velbox stop in another console or\n"
             "               by closing the current console.\n",
             "  --version, -v\n"
             "               display version information.\n",
             "  --proxy=PARAM\n"
             "             setup proxy. Allowable parameters:\n"
             "                              auto - use system proxy settings. These are used "
             "by default.\n"
             "                              no - do not use proxy.\n"
             "                              protocol,address,port,login,password - set "
             "manually.\n"
             "                              An example of setting proxy manually:\n"
             "                              proxy=socks4,proxy.example.com,1080,login,password\n",
         })
        text += translate(help, line);
    print_to_stdout(text);
    return 0;
}

} // namespace velbox
