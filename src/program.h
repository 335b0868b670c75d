// The program's entry: the client role (read the configuration, run one
// command) or, with "no-daemon", the daemon role; the crash report; the
// printing of failures that reach the entry.
#pragma once

#include "src/options.h"

#include <boost/filesystem/exception.hpp>

#include <csignal>

namespace velbox {

int program_main(int argc, const char* const* argv);
int run_client(argument_list& arguments, options& opts);
// 0 when the daemon ran and stopped, 1 when its run failed.
int run_daemon_in_process(argument_list& arguments, options& opts);
void print_filesystem_error(const boost::filesystem::filesystem_error& e);
// Prints the version line and the storage service; returns 0.
int print_version();

// --- crash report ---
// Prepares everything the handler needs (it may then only make
// async-signal-safe calls) and installs it for SIGSEGV and SIGABRT.
void install_crash_handler();
// Makes the per-user folder if needed and opens it for the handler, which
// creates "crash.txt" there only when it has a report to write. Called as a
// role starts, after the version and help, which create nothing; without it
// the report goes to standard output only.
void open_crash_report();
void on_crash_signal(int signal, siginfo_t* info, void* context);
// --- end of crash report ---

} // namespace velbox
