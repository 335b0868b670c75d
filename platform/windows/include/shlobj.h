// Shell folders.
#pragma once

#include <windows.h>

#define CSIDL_APPDATA 0x001a
#define CSIDL_COMMON_APPDATA 0x0023
#define SHGFP_TYPE_CURRENT 0

WINPLAT_BEGIN_C
// The machine's common application-data folder is the "ProgramData" environment value,
// else "C:\ProgramData". Injected failures ("SHGetFolderPathW") answer E_FAIL.
WINPLAT_API HRESULT WINAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags,
                                            LPWSTR pszPath);
WINPLAT_END_C
