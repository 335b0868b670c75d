#include "src/autostart.h"

#include "src/client_utils.h"
#include "src/text_utils.h"
#include "src/user_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velbox {

namespace {

const char* const entry_name = "Velbox.desktop";

const char* const entry_text = "#!/usr/bin/env xdg-open\n"
                               "[Desktop Entry]\n"
                               "Version=1.0\n"
                               "Type=Application\n"
                               "Name=Velbox\n"
                               "NoDisplay=true\n"
                               "Comment=Velbox autostart\n"
                               "Exec=velbox start\n"
                               "Terminal=false\n";

std::string default_autostart_dir() { return home_directory() + "/.config/autostart"; }

std::string older_script() { return user_config_dir() + "/autostart.sh"; }

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

std::string autostart_dir() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
        const std::string folder = normalize_path(xdg);
        if (!folder.empty()) {
            return folder + "/autostart";
        }
    }
    return default_autostart_dir();
}

void enable_autostart() {
    const std::string folder = autostart_dir();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Written whole or not at all, with its mode from the start.
    replace_file(folder + "/" + entry_name, entry_text, 0700);
}

void disable_autostart() {
    std::error_code ec;
    std::filesystem::remove(older_script(), ec);
    std::filesystem::remove(autostart_dir() + "/" + entry_name, ec);
    std::filesystem::remove(default_autostart_dir() + "/" + entry_name, ec);
}

bool is_autostart_enabled() {
    const std::string home = home_directory();
    const std::string profile =
        exists(home + "/.profile") ? home + "/.profile" : home + "/.bash_profile";
    const std::string script = older_script();
    return exists(script) && file_has_line(profile, script);
}

bool file_has_line(const std::string& path, const std::string& text) {
    if (!exists(path)) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line == text) {
            return true;
        }
    }
    return false;
}

} // namespace velbox
