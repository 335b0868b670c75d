// Resources of a loaded image: the directory its build generated (winplat_resource.h),
// found in the module itself, never in one of the libraries it depends on.
#include <windows.h>

#include "winplat_handle.h"
#include "winplat_resource.h"

#include <dlfcn.h>
#include <link.h>

namespace {

const winplat_resource_directory* directory_of(HMODULE module) {
    void* handle = module ? static_cast<void*>(module) : dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return nullptr;
    link_map* lm = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm)
        return nullptr;
    dlerror();
    auto* d = static_cast<const winplat_resource_directory*>(
        dlsym(handle, WINPLAT_RESOURCE_DIRECTORY_SYMBOL));
    if (!module)
        dlclose(handle);
    if (!d)
        return nullptr;
    // dlsym also searches the module's dependencies: the directory must be its own.
    Dl_info info{};
    link_map* owner = nullptr;
    if (!dladdr1(d, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || owner != lm)
        return nullptr;
    return d->magic == kWinplatResourceMagic ? d : nullptr;
}

bool same(LPCWSTR wanted, const char16_t* name, uint16_t id) {
    if (IS_INTRESOURCE(wanted))
        return !name && id == static_cast<uint16_t>(reinterpret_cast<ULONG_PTR>(wanted));
    if (!name)
        return false;
    // Names compare without regard to case, as the platform's do.
    const char16_t* a = reinterpret_cast<const char16_t*>(wanted);
    for (; *a && *name; ++a, ++name) {
        char16_t x = *a, y = *name;
        if (x >= u'a' && x <= u'z')
            x = static_cast<char16_t>(x - 32);
        if (y >= u'a' && y <= u'z')
            y = static_cast<char16_t>(y - 32);
        if (x != y)
            return false;
    }
    return *a == *name;
}

} // namespace

extern "C" {

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    DWORD e;
    if (winplat::take_injected_failure("FindResourceW", &e))
        return nullptr;
    if (!lpName || !lpType) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const winplat_resource_directory* d = directory_of(hModule);
    if (!d) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    bool type_seen = false;
    for (uint32_t i = 0; i < d->count; ++i) {
        const winplat_resource_entry& r = d->entries[i];
        if (!same(lpType, r.type_name, r.type_id))
            continue;
        type_seen = true;
        if (same(lpName, r.name, r.id))
            return reinterpret_cast<HRSRC>(const_cast<winplat_resource_entry*>(&r));
    }
    SetLastError(type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

HGLOBAL WINAPI LoadResource(HMODULE, HRSRC hResInfo) {
    if (!hResInfo) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return const_cast<unsigned char*>(reinterpret_cast<winplat_resource_entry*>(hResInfo)->data);
}

LPVOID WINAPI LockResource(HGLOBAL hResData) {
    return hResData;
}

DWORD WINAPI SizeofResource(HMODULE, HRSRC hResInfo) {
    if (!hResInfo) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return reinterpret_cast<winplat_resource_entry*>(hResInfo)->size;
}

} // extern "C"
