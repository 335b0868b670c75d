#include "src/sync_folder_checks.h"

#include "src/client_utils.h"
#include "src/daemon_client.h"
#include "src/daemon_launch.h"
#include "src/messages.h"
#include "src/text_utils.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

#include <list>
#include <set>
#include <stdexcept>
#include <utility>

namespace velbox {

namespace fs = boost::filesystem;

namespace {

bool daemon_answers(const std::string& folder) {
    daemon_client c(folder);
    return c.connect() && c.ping();
}

using file_id = std::pair<dev_t, ino_t>;

bool id_of(const fs::path& p, file_id& id) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0)
        return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

// `open` holds the folders of the current descent (a link back to one of
// them is a loop), `skip` the destination's own root (a copy of a folder
// into itself would never end).
void copy_tree(const fs::path& source, const fs::path& destination, std::set<file_id>& open,
               const file_id& skip) {
    file_id id;
    if (!id_of(source, id) || !open.insert(id).second)
        throw std::runtime_error(
            format_text(context::error, "symbolic link loop at {1}", source.string()));
    boost::system::error_code ignored;
    fs::create_directory(destination, ignored);
    for (fs::directory_iterator it(source), end; it != end; ++it) {
        const fs::path target = destination / it->path().filename();
        boost::system::error_code ec;
        if (fs::is_directory(it->path(), ec)) {
            file_id entry;
            if (id_of(it->path(), entry) && entry == skip)
                continue;
            copy_tree(it->path(), target, open, skip);
        } else {
            fs::copy_file(it->path(), target, fs::copy_option::overwrite_if_exists);
        }
    }
    open.erase(id);
}

} // namespace

bool check_sync_folder_tree(const std::string& folder, const std::string& uid,
                            std::string& problem) {
    try {
        const std::string n = normalize_path(folder);
        boost::system::error_code ec;
        if (!fs::is_directory(n, ec)) {
            problem = format_text(context::error, "path {1} is not a directory ", n);
            return false;
        }
        if (!is_readable_writable(n)) {
            problem = format_text(context::error, "no permission to access dir path: {1}", n);
            return false;
        }
        if (!sync_folder_owner_matches(n, uid)) {
            problem = format_text(context::error, "directory path is being used by another user: {1}", n);
            return false;
        }
        if (daemon_answers(n)) {
            problem = translate("Daemon is already running.\n");
            return false;
        }
        std::list<std::string> subdirectories;
        list_subdirectories(n, subdirectories);
        for (const auto& s : subdirectories) {
            if (!sync_folder_owner_matches(s, uid)) {
                problem =
                    format_text(context::error, "subdirectory path is being used by another user: {1}", s);
                return false;
            }
            if (daemon_answers(s)) {
                problem = translate("Daemon is already running in sub directory: ") + s;
                return false;
            }
        }
        for (std::string p = parent_directory(n); !p.empty(); p = parent_directory(p)) {
            if (!sync_folder_owner_matches(p, uid)) {
                problem = format_text(context::error,
                                  "parent directory path is being used by another user: {1}", p);
                return false;
            }
            if (daemon_answers(p)) {
                problem = translate("Daemon is already running in parent directory:") + p;
                return false;
            }
        }
        return true;
    } catch (const std::exception& e) {
        problem = e.what();
        return false;
    }
}

bool check_sync_folder(const std::string& folder, const std::string& uid, std::string& problem) {
    const bool ok = check_sync_folder_tree(folder, uid, problem);
    boost::algorithm::trim_if(problem, [](char c) { return c == '\n'; });
    boost::algorithm::trim_if(problem, [](char c) { return c == '.'; });
    return ok;
}

void copy_directory_tree(const std::string& source, const std::string& destination) {
    boost::system::error_code ec;
    if (!fs::is_directory(source, ec))
        throw std::runtime_error(format_text(context::error, "source directory {1} not found.", source));
    std::set<file_id> open;
    file_id skip{};
    boost::system::error_code ignored;
    fs::create_directory(destination, ignored);
    id_of(destination, skip);
    copy_tree(source, destination, open, skip);
}

std::string copy_into_directory(const std::string& source, const std::string& folder,
                                bool overwrite) {
    std::string s = source;
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    const std::string target = (fs::path(folder) / fs::path(s).filename()).string();
    boost::system::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec)) || overwrite) {
        if (fs::is_directory(s, ec))
            copy_directory_tree(s, target);
        else
            fs::copy_file(s, target, fs::copy_option::overwrite_if_exists);
        return target;
    }
    throw std::runtime_error(format_text(context::error, "path {1} already exists", target));
}

void print_error(const std::exception& e) {
    print_to_stdout(format_text(nullptr, "Error: {1}\n", std::string(e.what())));
}

} // namespace velbox
