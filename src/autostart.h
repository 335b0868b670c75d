// Starting the daemon at desktop log-in: an XDG autostart entry that runs
// "velbox start", and the check for the older form (a script in the
// per-user folder named by a line of the shell profile).
#pragma once

#include <string>

namespace velbox {

// $XDG_CONFIG_HOME/autostart when that is set and not empty once
// normalised; else the home folder's ".config/autostart".
std::string autostart_dir();

// Writes "Velbox.desktop" into the autostart folder (made when missing),
// mode 0700. Reports nothing.
void enable_autostart();
// Removes the older script and the entry, from the autostart folder and from
// the default one. Reports nothing.
void disable_autostart();
// True when the older form is complete: the script exists and the profile
// (~/.profile, else ~/.bash_profile) holds its path as a line.
bool is_autostart_enabled();
// True when some line of the file (split at "\n") equals `text` exactly.
bool file_has_line(const std::string& path, const std::string& text);

} // namespace velbox
