// Where the client and the daemon keep their files: the per-user folder
// with the configuration file, the token file and the installation id; the
// daemon's temporary folder, socket and parameter file of a sync folder;
// the stop record in the sync folder. Also the configuration file's reader
// and default text, and the token file's line.
#pragma once

#include "src/options.h"

#include <string>

namespace velbox {

// --- locations ---
std::string home_directory();
std::string user_config_dir();
std::string config_file_path();
std::string token_file_path();
std::string user_iid_path();
std::string crash_report_path();
std::string system_iid_path();
std::string default_sync_dir();
std::string temp_root();
std::string daemon_temp_dir(const std::string& sync_dir);
std::string daemon_params_path(const std::string& sync_dir);
std::string daemon_socket_path(const std::string& sync_dir);
// A NUL byte and the socket path: the name in the abstract namespace.
std::string daemon_socket_name(const std::string& sync_dir);
std::string cli_stop_info_path(const std::string& sync_dir);
// --- end of locations ---

// --- configuration file ---
void read_config_file(const std::string& path, const option_spec* table, options& opts);
bool parse_config_line(const std::string& line, std::string& name, std::string& value);
std::string config_value_for(const option_spec& row, const std::string& value);
// Writes the default file when nothing is at `path`; never replaces a file.
void write_default_config(const std::string& path);
// --- end of configuration file ---

// --- token file ---
// False when the file cannot be opened or has no first line (or the cipher
// cannot be had).
bool read_token_file(const std::string& path, std::string& token);
// The user's message for a token file that could not be read.
std::string token_read_error(const std::string& path);
// Replaces the file (mode 0600) with the encrypted token; false when it
// cannot be created, and a runtime error when the write fails.
bool write_token_file(const std::string& path, const std::string& token);
// --- end of token file ---

} // namespace velbox
