// Whether a folder that the user typed can become the sync folder, the copy
// of an outside file or folder into the sync folder, and the client's error
// line.
#pragma once

#include <exception>
#include <string>

namespace velbox {

// True when the folder can be the sync folder; otherwise false and the
// problem in words (line breaks and full stops at its ends trimmed).
bool check_sync_folder(const std::string& folder, const std::string& uid, std::string& problem);
bool check_sync_folder_tree(const std::string& folder, const std::string& uid,
                            std::string& problem);

// Copies the tree; a file that cannot be copied or a link loop is an error.
void copy_directory_tree(const std::string& source, const std::string& destination);
// Copies `source` into `folder` and returns the copy's path.
std::string copy_into_directory(const std::string& source, const std::string& folder,
                                bool overwrite);

// "Error: <message>" on standard output.
void print_error(const std::exception& e);

} // namespace velbox
