/*
 * Runs the interactive setup: it settles the proxy, logs in, picks the sync folder, writes the
 * configuration file, sets autostart and starts the daemon. The answers gather in one options
 * object, so the order matters: the login gets the chosen proxy, and the folder check, which needs
 * the account's uid, comes after the login. Each step repeats until its answer is usable, and the
 * end of the input breaks out by an exception.
 */
#include "src/commands.h"

#include "src/app_settings.h"
#include "src/autostart.h"
#include "src/client_utils.h"
#include "src/messages.h"
#include "src/proxy_test.h"
#include "src/sync_folder_checks.h"
#include "src/text_utils.h"
#include "src/user_paths.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace velbox {

namespace {

std::string setup_text(const char* id) {
    return translate(context::setup, id);
}

// One answer; the end of the input ends the wizard instead of asking for ever.
std::string ask(const std::string& prompt) {
    std::string line = read_line_with_prompt(prompt + " ");
    if (std::cin.fail())
        throw std::runtime_error(setup_text("the input ended before the setup was complete"));
    return line;
}

// Ignores case and surrounding blanks, so " y " is a yes. An empty line takes the default, and
// something else, such as "maybe", brings the question again.
bool ask_yes_no(const char* prompt, bool default_yes) {
    while (true) {
        std::string line = ask(setup_text(prompt));
        boost::algorithm::trim(line, std::locale());
        if (line.empty())
            return default_yes;
        const std::string upper = boost::algorithm::to_upper_copy(line, std::locale());
        if (upper == "YES" || upper == "Y")
            return true;
        if (upper == "NO" || upper == "N")
            return false;
    }
}

struct proxy_answers {
    std::string scheme;
    std::string host;
    int port = 3128;
    std::string login;
    std::string password;

    // Builds the value of the "proxy" option: "no" or "auto" alone, otherwise for example
    // "https,host,3128". Login and password are added as a pair, so login "u" without a password
    // gives "https,host,3128,u,".
    std::string option_text() const {
        if (scheme == "no" || scheme == "auto")
            return scheme;
        std::string v = scheme + "," + host + "," + std::to_string(port);
        if (!login.empty() || !password.empty())
            v += "," + login + "," + password;
        return v;
    }
};

// The decimal number at the start of the line, as strtol reads it.
bool port_from_line(const std::string& line, int& port) {
    // strtol sets errno on overflow but does not clear it on success, so an old error would reject
    // a good number. "8080x" gives 8080; "abc" gives 0 and fails the range test, leaving port as
    // it was.
    errno = 0;
    const long v = std::strtol(line.c_str(), nullptr, 10);
    if (errno != 0 || v < 1 || v > 65534)
        return false;
    port = static_cast<int>(v);
    return true;
}

// Returns only with "no" or with a proxy that passed the test; a failed test starts again from the
// first question, so the user can still choose to go without one.
void ask_proxy(proxy_answers& p) {
    while (true) {
        if (!ask_yes_no("Would you like to use a proxy server? [y/N]:", false)) {
            p.host.clear();
            p.login.clear();
            p.password.clear();
            p.scheme = "no";
            return;
        }
        if (ask_yes_no("Automatically configure proxy server? [Y/n]", true)) {
            p.scheme = "auto";
        } else {
            print_to_stdout(setup_text("Configure proxy server settings") + "\n\n");
            while (true) {
                const std::string choice =
                    ask(setup_text("Choose proxy protocol(1 - https, 2 - socks4, 3 - socks5):"));
                if (choice == "1" || choice == "2" || choice == "3") {
                    p.scheme = choice == "1" ? "https" : choice == "2" ? "socks4" : "socks5";
                    break;
                }
            }
            do
                p.host = ask(setup_text("Enter proxy address:"));
            while (p.host.empty());
            while (true) {
                const std::string line =
                    ask(setup_text("Enter proxy port (Leave empty for default setting):"));
                if (line.empty() || port_from_line(line, p.port))
                    break;
            }
            p.login = ask(setup_text("Enter username (Leave empty if username isn't required):"));
            {
                // The block limits the time without echo to the password line; the newline printed
                // after it stands in for the Enter that was not shown.
                scoped_echo_off quiet;
                p.password = ask(setup_text("Enter password (Leave empty if password isn't required):"));
            }
            print_to_stdout("\n");
        }
        print_to_stdout(setup_text("Check proxy server...") + " ");
        if (test_proxy_connection(p.scheme, p.host, static_cast<std::uint64_t>(p.port), p.login,
                                  p.password)) {
            print_to_stdout(setup_text("Done\n"));
            return;
        }
        print_to_stdout(setup_text("Proxy server is unavailable.\n") + "\n");
    }
}

void log_in(const options& opts) {
    while (true) {
        try {
            // Each attempt gets a fresh command, empty arguments and its own copy of the options,
            // so a failed login leaves nothing behind in opts for the next one or for the later
            // steps.
            token_command token;
            argument_list none;
            options copy = opts;
            token.run(none, copy);
            return;
        } catch (const std::exception& e) {
            print_error(e);
            // With the input at its end a new attempt could get no new answer, so the error ends
            // the wizard.
            if (std::cin.eof())
                throw;
        }
        // Never hammer the service with logins: the pause counts from the
        // end of the failed one, however long that took.
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
}

std::string ask_folder(options& opts) {
    const std::string fallback = default_sync_dir();
    while (true) {
        // The question stays outside the try block: the exception for the end of input has to
        // leave this loop, not be printed and asked about again.
        const std::string line = ask(format_text(
            context::setup, "Enter path to Velbox folder (Leave empty to use default folder '{1}'):",
            fallback));
        const std::string folder = line.empty() ? fallback : normalize_path(line);
        // Set before the query, because get_uid_from_token builds its core settings from these
        // options. A rejected folder is overwritten in the next round.
        opts.set("dir", folder, true, false);
        try {
            const std::string uid = utils::get_uid_from_token(opts);
            std::string problem;
            if (check_sync_folder(folder, uid, problem))
                return folder;
            print_to_stdout(problem + "\n");
        } catch (const std::exception& e) {
            print_to_stdout(std::string(e.what()) + "\n");
        }
    }
}

// The installed program, found on the search path, started through the
// shell and waited for; its outcome is its own to tell.
void start_daemon() {
    // Output still buffered here goes out first, so that it appears before what the child process
    // prints.
    std::fflush(nullptr);
    std::cout.flush();
    (void)!std::system("velbox start");
}

} // namespace

int setup_command::run(argument_list&, options&) {
    proxy_answers proxy;
    ask_proxy(proxy);

    print_to_stdout(setup_text("Log in") + "\n" +
                    setup_text("If you don't have a Orvenna account yet, get one at ") +
                    settings().registration_page + "\n\n");
    options opts;
    // Starts from the existing configuration, so options that the wizard does not ask about are
    // carried over into the rewritten file.
    read_config_file(config_file_path(), option_table, opts);
    opts.set("proxy", proxy.option_text(), true, false);
    log_in(opts);
    std::string token;
    read_token_file(token_file_path(), token);

    print_to_stdout(setup_text("Configure Velbox") + "\n");
    const std::string folder = ask_folder(opts);
    opts.set("dir", folder, true, false);

    std::map<std::string, std::string> values = opts.values();
    values.erase("tag");
    std::string config;
    // One line for each option, in the map's name order, such as proxy="auto".
    for (const auto& [name, value] : values)
        config += name + "=\"" + value + "\"\n";
    // Readable by the owner alone, since the proxy value can hold a password. The file has to be
    // written before start_daemon, whose separate process sees nothing of opts.
    if (!write_text_file(config_file_path(), config, 0600))
        throw std::runtime_error(
            format_text(context::error, "failed to write file '{1}'", config_file_path()));

    const bool autostart = ask_yes_no("Would you like Velbox to launch on startup? [Y/n]:", true);
    // Runs for both answers, so a no also undoes an earlier yes.
    disable_autostart();
    if (autostart)
        enable_autostart();
    start_daemon();
    return 0;
}

command_base* create_setup_command() {
    return new setup_command;
}

} // namespace velbox
