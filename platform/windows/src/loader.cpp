// Dynamic libraries over the platform's own loader (dlopen).
#include <windows.h>

#include "winplat_handle.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string exe_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    // readlink does not terminate the text, so its length comes from the return value.
    return std::string(buf, static_cast<size_t>(n));
}

std::string to_path(LPCWSTR name) {
    std::string p = winplat::to_utf8(name);
    for (auto& c : p)
        if (c == '\\')
            c = '/';
    return p;
}

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Returns the length without the terminator if the text fits, otherwise the buffer size after a
// cut and terminated copy. Five characters return 5 both with size 6 and with size 5, so only the
// last error tells them apart, and success has to reset it.
DWORD copy_out(const std::string& path, LPWSTR out, DWORD size) {
    std::u16string w = winplat::to_utf16(path);
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (w.size() >= size) {
        std::memcpy(out, w.data(), (size - 1) * sizeof(WCHAR));
        out[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(w.size());
}

} // namespace

extern "C" {

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE, DWORD) {
    DWORD e;
    if (winplat::take_injected_failure("LoadLibraryExW", &e))
        return nullptr;
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string path = to_path(lpLibFileName);
    if (path.find('/') == std::string::npos) {
        // A bare name: the application's folder first, then the system's search.
        std::string exe = exe_path();
        // Keeps the folder with its slash. If the program's path is unknown, rfind gives npos,
        // which wraps to 0 when 1 is added, and the bare name remains.
        std::string local = exe.substr(0, exe.rfind('/') + 1) + path;
        if (exists(local))
            path = local;
    } else if (!exists(path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // The running program's own image is already loaded: it is its module.
    char real[PATH_MAX];
    // realpath resolves links, so the path can be compared with the one from /proc/self/exe. The
    // program itself is opened through a null name because dlopen does not load an executable as a
    // library.
    void* h = realpath(path.c_str(), real) && exe_path() == real
                  ? dlopen(nullptr, RTLD_NOW)
                  : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // A file that is there but did not load is reported as a bad image, anything else as not
        // found.
        SetLastError(exists(path) ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return static_cast<HMODULE>(h);
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    return LoadLibraryExW(lpLibFileName, nullptr, 0);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    if (!hLibModule || dlclose(hLibModule) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (winplat::take_injected_failure("GetProcAddress", nullptr))
        return nullptr;
    if (!hModule || !lpProcName) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    dlerror();
    void* p = dlsym(hModule, lpProcName);
    // A symbol whose address is null counts as not found too.
    if (!p) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(p);
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    DWORD e;
    if (winplat::take_injected_failure("GetModuleFileNameW", &e))
        return 0;
    // A null buffer passes only with size 0, which copy_out() answers with
    // ERROR_INSUFFICIENT_BUFFER without touching it.
    if (!lpFilename && nSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!hModule)
        return copy_out(exe_path(), lpFilename, nSize);
    link_map* lm = nullptr;
    if (dlinfo(hModule, RTLD_DI_LINKMAP, &lm) != 0 || !lm) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    // The loader lists the main program with an empty name, so its path is taken from exe_path().
    std::string name = lm->l_name && *lm->l_name ? lm->l_name : exe_path();
    return copy_out(name, lpFilename, nSize);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    if (!lpModuleName)
        return static_cast<HMODULE>(dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD));
    std::string path = to_path(lpModuleName);
    // RTLD_NOLOAD finds only what is already loaded, but it still adds a reference. After that is
    // dropped below, the handle rests on the references held by whoever loaded the library.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    dlclose(h); // GetModuleHandle does not add a reference
    return static_cast<HMODULE>(h);
}

BOOL WINAPI SetDefaultDllDirectories(DWORD DirectoryFlags) {
    // Only zero is refused. Other flags are accepted and not stored, and LoadLibraryExW() keeps
    // its own search order.
    if (DirectoryFlags == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE) {
    return TRUE;
}

} // extern "C"
