// Shared between the layer's extension modules.
#pragma once

#include <windows.h>

#include <string>

namespace winplat::ext {

// The file descriptor behind a pipe or file handle of the extensions, -1 for others.
int handle_fd(HANDLE h);
// uid, gid and user name behind a user token; false for another handle.
bool token_identity(HANDLE h, uint32_t* uid, uint32_t* gid, std::u16string* user);
// A process handle for a child just created.
HANDLE make_child_process_handle(int pid);
// "\\.\Name" of a kernel device's symbolic link, and opening it.
bool device_link_of(LPCWSTR path, std::u16string* link);
HANDLE open_device(const std::u16string& link, DWORD access);

} // namespace winplat::ext
