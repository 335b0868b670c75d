// Stores a directory for the tuning device's driver under the device's hardware key and
// restarts the device so that its driver reads the value again.
#include "tuneassist/tuneassist.h"

#include <cfgmgr32.h>
#include <setupapi.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Interface class of the tuning device.
GUID kZemInterfaceClass = {
    0xEE27098E, 0x1B22, 0x472A, {0x89, 0xD8, 0x5C, 0xCC, 0xE1, 0x6B, 0x13, 0x56}};
constexpr const WCHAR* kEnumerator = u"PCI";
constexpr const WCHAR* kSubkey = u"ZEM";
constexpr size_t kMaxDirectoryChars = 260;
constexpr DWORD kRestartFailed = 34;

std::atomic<LONG> g_cancel{0};

struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// Reads the REG_SZ value with a buffer sized from the stored value. A fixed 260-byte
// buffer fails on a longer stored path: a deletion would then be answered as done
// without deleting, and an equal value would be written and the device restarted again.
LSTATUS ReadValue(HKEY key, LPCWSTR name, std::u16string* text) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD bytes = 0;
        LSTATUS s = RegGetValueW(key, kSubkey, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
        if (s != ERROR_SUCCESS)
            return s;
        std::vector<WCHAR> buffer(bytes / sizeof(WCHAR) + 1, 0);
        DWORD size = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
        s = RegGetValueW(key, kSubkey, name, RRF_RT_REG_SZ, nullptr, buffer.data(), &size);
        if (s == ERROR_MORE_DATA)
            continue; // grew in between
        if (s != ERROR_SUCCESS)
            return s;
        buffer.back() = 0;
        *text = buffer.data();
        return ERROR_SUCCESS;
    }
    return ERROR_MORE_DATA;
}

// Asks the class installer for a property change on the device whose key was written.
bool RestartDevice(DEVINST device) {
    HDEVINFO set =
        SetupDiGetClassDevsW(&kZemInterfaceClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return false;
    bool restarted = false;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof iface;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kZemInterfaceClass, index, &iface))
            break;
        DWORD required = 0;
        if (SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, nullptr) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER || required < sizeof(DWORD))
            break;
        std::unique_ptr<BYTE[]> raw(new (std::nothrow) BYTE[required]());
        if (!raw)
            break;
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(raw.get());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required, nullptr, &info))
            break;
        // The interface's own device, so that the device restarted is the one found.
        if (info.DevInst != device)
            continue;
        SP_PROPCHANGE_PARAMS params{};
        params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
        params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
        params.StateChange = DICS_PROPCHANGE;
        params.Scope = DICS_FLAG_CONFIGSPECIFIC;
        params.HwProfile = 0;
        if (SetupDiSetClassInstallParamsW(set, &info, &params.ClassInstallHeader, sizeof params) &&
            SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &info)) {
            restarted = true;
            break;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return restarted;
}

// The first present PCI device that exposes the interface class.
DWORD LocateDevice(DEVINST* device) {
    const ULONG flags = CM_GETIDLIST_FILTER_ENUMERATOR | CM_GETIDLIST_FILTER_PRESENT;
    ULONG chars = 0;
    CONFIGRET cr = CM_Get_Device_ID_List_SizeW(&chars, kEnumerator, flags);
    if (cr != CR_SUCCESS)
        return cr;
    if (chars == 0)
        return CR_OUT_OF_MEMORY;
    std::unique_ptr<WCHAR[]> list(new (std::nothrow) WCHAR[chars]());
    if (!list)
        return CR_OUT_OF_MEMORY;
    cr = CM_Get_Device_ID_ListW(kEnumerator, list.get(), chars, flags);
    if (cr != CR_SUCCESS)
        return cr;
    list[chars - 1] = 0;
    if (!list[0])
        return CR_NO_SUCH_VALUE;
    for (WCHAR* id = list.get(); *id; id += wcslen(id) + 1) {
        ULONG length = 0;
        cr = CM_Get_Device_Interface_List_SizeW(&length, &kZemInterfaceClass, id,
                                                CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
        if (cr != CR_SUCCESS)
            return cr;
        if (length > 1)
            return CM_Locate_DevNodeW(device, id, CM_LOCATE_DEVNODE_NORMAL);
    }
    return CR_NO_SUCH_DEVNODE; // no PCI device exposes the interface class
}

DWORD SetAppDirOnce(LPCWSTR name, LPCWSTR directory) {
    if (!name)
        return CR_INVALID_POINTER;
    DEVINST device = 0;
    if (DWORD cr = LocateDevice(&device); cr != CR_SUCCESS)
        return cr;
    HKEY raw = nullptr;
    CONFIGRET cr = CM_Open_DevNode_Key(device, KEY_READ | KEY_SET_VALUE, 0,
                                       RegDisposition_OpenExisting, &raw, CM_REGISTRY_HARDWARE);
    if (cr != CR_SUCCESS)
        return cr;
    KeyPtr key(raw);

    std::u16string stored;
    const bool haveStored = ReadValue(key.get(), name, &stored) == ERROR_SUCCESS;
    if (!directory)
        return haveStored ? static_cast<DWORD>(RegDeleteKeyValueW(key.get(), kSubkey, name))
                          : CR_SUCCESS;
    if (haveStored && _wcsicmp(stored.c_str(), directory) == 0)
        return CR_SUCCESS;
    // At most 260 characters, always followed by the terminator.
    std::u16string text(directory, wcsnlen(directory, kMaxDirectoryChars));
    LSTATUS s = RegSetKeyValueW(key.get(), kSubkey, name, REG_SZ, text.c_str(),
                                static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
    if (s != ERROR_SUCCESS)
        return static_cast<DWORD>(s);
    return RestartDevice(device) ? CR_SUCCESS : kRestartFailed;
}

} // namespace

extern "C" {

TUNEASSIST_API DWORD ZemCore_SetAppDir(LPCWSTR valueName, LPCWSTR directory) {
    try {
        return SetAppDirOnce(valueName, directory);
    } catch (...) {
        return CR_OUT_OF_MEMORY;
    }
}

TUNEASSIST_API DWORD ZemCore_SetAppDirEx(LPCWSTR valueName, LPCWSTR directory, int retryCount,
                                         DWORD delayMs) {
    g_cancel = 0;
    // Counted wider than the argument, so that the largest retry count still adds one.
    const long long attempts = retryCount < 1 ? 1 : static_cast<long long>(retryCount) + 1;
    DWORD result = CR_SUCCESS;
    for (long long attempt = 1;; ++attempt) {
        result = ZemCore_SetAppDir(valueName, directory);
        if (result == CR_SUCCESS || result == kRestartFailed || attempt >= attempts)
            break;
        Sleep(delayMs);
        if (g_cancel)
            break;
    }
    g_cancel = 0;
    return result;
}

TUNEASSIST_API void ZemCore_SetAppDirEx_Cancel() {
    g_cancel = 1;
}

} // extern "C"
