// Registry access helpers: one open, one operation and one close per call, always under
// HKEY_LOCAL_MACHINE (hive arguments are ignored).
#pragma once

#include <windows.h>

bool RegistryKeyExists(HKEY ignored, const WCHAR* subkey);
bool CreateHomeKey(const WCHAR* subkey, bool* did_not_exist);
bool DeleteRegistryParameter(HKEY ignored, const WCHAR* ignored_subkey, const WCHAR* value_name);
bool ReadRegistryStringParameter(HKEY hive, const WCHAR* subkey, const WCHAR* value_name,
                                 void* buffer, DWORD* byte_count);
bool ReadRegistryDWORDParameter(HKEY hive, const WCHAR* subkey, const WCHAR* value_name,
                                DWORD* value);
bool WriteRegistryDWORDParameter(HKEY hive, const WCHAR* subkey, const WCHAR* value_name,
                                 DWORD value);
bool WriteRegistryStringParameter(HKEY hive, const WCHAR* subkey, const WCHAR* value_name,
                                  const WCHAR* text);
bool ReadServiceRegistryParameter(HKEY ignored, const WCHAR* ignored_subkey,
                                  const WCHAR* value_name, void* buffer8);

// Reads exactly the given number of bytes of a value without looking at its type.
bool QueryValueRaw(const WCHAR* subkey, const WCHAR* value_name, void* buffer, DWORD size,
                   DWORD* got = nullptr);
