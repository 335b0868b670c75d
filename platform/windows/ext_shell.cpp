// Shell folders of the stand-in layer.
#include <windows.h>

#include "shlobj.h"
#include "winplat_handle.h"

#include <cstdlib>
#include <cstring>

extern "C" HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
    DWORD e;
    if (!path)
        return E_INVALIDARG;
    if (winplat::take_injected_failure("SHGetFolderPathW", &e))
        return E_FAIL;
    if (csidl != CSIDL_COMMON_APPDATA)
        return E_INVALIDARG;
    const char* env = std::getenv("ProgramData");
    std::u16string p = winplat::to_utf16(env && *env ? env : "C:\\ProgramData");
    if (p.size() >= MAX_PATH)
        return E_FAIL;
    memcpy(path, p.c_str(), (p.size() + 1) * sizeof(WCHAR));
    return S_OK;
}
