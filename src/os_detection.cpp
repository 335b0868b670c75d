/*
 * Finds the distribution by asking one source after another and stopping at the first that yields
 * a known id, then maps id and major version to a numeric code. Free text, such as the issue files
 * and the output of uname, is searched for any known key; "name, value" lines must hold a key
 * exactly. The helpers change id and major through references and leave id alone when they find
 * nothing, so detect_distribution can test for `unknown` between steps. No state is kept between
 * calls, so each one reads the files again.
 */
#include "src/os_detection.h"

#include "src/client_utils.h"
#include "src/text_utils.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace velbox {

namespace {

constexpr int unknown = 1;

// Ordered by the keys' bytes: substring searches take the first key found,
// so "kubuntu" is tried before "ubuntu".
const std::map<std::string, int>& distribution_keys() {
    static const std::map<std::string, int> keys = {
        {"debian", 2},        {"ubuntu", 3},         {"fedora", 4},      {"kubuntu", 5},
        {"diskstation", 6},   {"synology", 6},       {"alt linux", 7},   {"altlinux", 7},
        {"knoppix", 8},       {"mint", 9},           {"linuxmint", 9},   {"gentoo", 10},
        {"arch linux", 11},   {"archlinux", 11},     {"mageia", 12},     {"mandrivalinux", 13},
        {"mandriva", 13},     {"mandriva linux", 13}, {"suselinux", 14}, {"suse linux", 14},
        {"suse", 14},         {"redhat", 15},        {"red hat", 15},    {"slackware", 16},
    };
    return keys;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trimmed(const std::string& s) {
    // Quotes count as junk, so VERSION_ID="12" yields 12; the tab is there for the padding in the
    // output of lsb_release.
    static const char* const junk = " \n\t\"";
    const auto first = s.find_first_not_of(junk);
    if (first == std::string::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(junk) - first + 1);
}

// The major number of a version text: its first run of decimal digits.
unsigned major_of(const std::string& text) {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    parse_version_pair(text, major, minor);
    return major;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The first key found in the lower-cased text, or 0.
int search_keys(const std::string& lowered) {
    // The map's order settles texts that hold several keys: "kubuntu 12" also contains "ubuntu",
    // but "kubuntu" sorts first and gives 5.
    for (const auto& [key, id] : distribution_keys()) {
        if (lowered.find(key) != std::string::npos) {
            return id;
        }
    }
    return 0;
}

// Steps over /etc/issue and /etc/issue.net: the first line's key, and its
// version from the first digit on.
void from_issue(const std::string& path, int& id, unsigned& major) {
    std::string line;
    if (!exists(path)) {
        return;
    }
    read_text_file(path, line);
    line = lower(line);
    // A text without a known key changes neither id nor major; 0 can mean "none" because the ids
    // in the map start at 2.
    if (const int found = search_keys(line)) {
        id = found;
        major = major_of(line);
    }
}

// "NAME=value" lines: the id's value looked up exactly, the version's value
// taken as the major version.
void from_fields(const std::vector<std::string>& lines, const std::string& id_prefix,
                 const std::string& version_prefix, int& id, unsigned& major) {
    for (const auto& line : lines) {
        // The prefix must stand at the start of the line, so "ID=" does not match a "VERSION_ID="
        // line. The id and version lines may come in either order.
        if (line.rfind(id_prefix, 0) == 0) {
            const std::string value = lower(trimmed(line.substr(id_prefix.size())));
            const auto& keys = distribution_keys();
            if (!value.empty()) {
                // An exact lookup: "linuxmint" is found, but a longer value that merely contains a
                // key is not, and id keeps its value.
                if (const auto it = keys.find(value); it != keys.end()) {
                    id = it->second;
                }
            }
        } else if (line.rfind(version_prefix, 0) == 0) {
            const std::string value = trimmed(line.substr(version_prefix.size()));
            if (!value.empty()) {
                major = major_of(value);
            }
        }
    }
}

std::vector<std::string> split_lines(std::istream& in) {
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> file_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return split_lines(in);
}

} // namespace

// Each step runs only while id is still unknown, so the order of the steps is their priority. The
// two commands come last, and start a process only when the files gave no answer.
void detect_distribution(int& id, unsigned& major) {
    id = unknown;
    major = 0;
    from_issue("/etc/issue", id, major);
    if (id == unknown) {
        from_issue("/etc/issue.net", id, major);
    }
    if (id == unknown && exists("/etc/lsb-release")) {
        from_fields(file_lines("/etc/lsb-release"), "DISTRIB_ID=", "DISTRIB_RELEASE=", id, major);
    }
    if (id == unknown) {
        // The first file that exists decides, so order matters: Fedora also ships
        // /etc/redhat-release and must be tested before "redhat".
        static const std::pair<const char*, const char*> release_files[] = {
            {"/etc/arch-release", "archlinux"},   {"/etc/gentoo-release", "gentoo"},
            {"/etc/fedora-release", "fedora"},    {"/etc/redhat-release", "redhat"},
            {"/etc/debian_version", "debian"},
        };
        for (const auto& [path, key] : release_files) {
            if (exists(path)) {
                // at() throws for a missing key, so every key in the list above must also be in
                // distribution_keys().
                id = distribution_keys().at(key);
                std::string line;
                // The file's presence alone sets the id. An empty file, as is usual for
                // /etc/arch-release, leaves major as it was.
                if (read_text_file(path, line) && !line.empty()) {
                    major = major_of(line);
                }
                break;
            }
        }
    }
    if (id == unknown && exists("/etc/os-release")) {
        from_fields(file_lines("/etc/os-release"), "ID=", "VERSION_ID=", id, major);
    }
    if (id == unknown) {
        std::string out;
        if (run_shell_command("/usr/bin/lsb_release -a", out) && !out.empty()) {
            std::istringstream in(out);
            from_fields(split_lines(in), "Distributor ID:", "Release:", id, major);
        }
    }
    if (id == unknown) {
        std::string out;
        if (run_shell_command("uname -a", out) && !out.empty()) {
            // Only the id is taken here, since the first number in this text would belong to the
            // host name or the kernel, not to the distribution.
            if (const int found = search_keys(lower(out))) {
                id = found;
            }
        }
    }
}

// Debian 6 to 8, Ubuntu 10 to 14 and Fedora 16 to 20 have a code for each version; their other
// versions share one code per distribution. Debian 7 gives 50005 + 1 = 50006, Debian 12 gives
// 50002, and every other id gives 50001.
std::string os_activity_code() {
    int id = unknown;
    unsigned major = 0;
    detect_distribution(id, major);
    int code = 50001;
    switch (id) {
    case 2:
        code = major >= 6 && major <= 8 ? 50005 + static_cast<int>(major - 6) : 50002;
        break;
    case 3:
        code = major >= 10 && major <= 14 ? 50008 + static_cast<int>(major - 10) : 50003;
        break;
    case 4:
        code = major >= 16 && major <= 20 ? 50013 + static_cast<int>(major - 16) : 50004;
        break;
    default:
        break;
    }
    return std::to_string(code);
}

} // namespace velbox
