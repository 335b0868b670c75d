// The Configuration Manager and SetupAPI over a simulated device tree. Each device has
// an instance id, a present flag, the interface classes it exposes and a hardware key
// in the registry; a property change through the class installer counts as a restart.
#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include "winplat_handle.h"
#include "winplat_test.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Answers device queries from one in-memory list of devices, guarded by a single lock that the API
// functions take and the helpers expect to be held. The CM functions read the list directly, while
// the SetupDi functions work through an information set that records which devices matched when it
// was created. Sets refer to devices by index, which holds because devices are only appended, and
// clearing the list drops the sets too. A restart needs a fixed order of calls: create a set,
// enumerate a device, store its install parameters, then call the class installer with the same
// set.
struct device {
    std::u16string id;
    bool present;
    std::vector<GUID> interfaces;
    bool restart_fails;
    int restarts;
    DEVINST devinst;
};

struct interface_ref {
    // Index into tree::devices, not a device instance number.
    size_t device;
    GUID guid;
};

struct info_set {
    std::vector<size_t> devices;
    std::vector<interface_ref> interfaces;
    // Install parameters by device instance, kept in the set, so those stored through one set are
    // not seen through another.
    std::map<DEVINST, SP_PROPCHANGE_PARAMS> params;
};

struct tree {
    std::recursive_mutex lock;
    std::vector<device> devices;
    std::map<uintptr_t, info_set> sets;
    // Set handles come from their own counter and map, apart from the kernel handle table.
    // SetupDiDestroyDeviceInfoList releases them; CloseHandle does not look here.
    uintptr_t next_set = 0x40000;
};

tree& t() {
    static tree* x = new tree;
    return *x;
}

char16_t fold(char16_t c) {
    // Folds a to z only, so letters outside ASCII have to match exactly.
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool iequal(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

std::u16string enumerator_of(const std::u16string& id) {
    // Gives "PCI" for "PCI\VEN_8086\3". Without a backslash find returns npos and the whole id is
    // the enumerator.
    return id.substr(0, id.find(u'\\'));
}

device* find_id(LPCWSTR id) {
    if (!id)
        return nullptr;
    // The first match wins, so when two devices share an id, the one added earlier is found.
    for (auto& d : t().devices)
        if (iequal(d.id, id))
            return &d;
    return nullptr;
}

device* find_devinst(DEVINST dn) {
    for (auto& d : t().devices)
        if (d.devinst == dn)
            return &d;
    return nullptr;
}

bool has_interface(const device& d, const GUID& g) {
    for (auto& x : d.interfaces)
        if (x == g)
            return true;
    return false;
}

std::u16string interface_path(const device& d, const GUID& g) {
    std::u16string p = u"\\\\?\\";
    // Backslashes become # because they separate path parts, and A to Z is lowered by adding 32.
    // "PCI\VEN_8086\3" turns into "\\?\pci#ven_8086#3", and the braced GUID follows after another
    // #.
    for (char16_t c : d.id)
        p += c == u'\\' ? u'#' : static_cast<char16_t>(c >= u'A' && c <= u'Z' ? c + 32 : c);
    // The text takes 39 characters (#, two braces and the 36 of the GUID) plus a terminator, so 48
    // is enough.
    char buf[48];
    std::snprintf(buf, sizeof buf, "#{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    for (const char* c = buf; *c; ++c)
        p += static_cast<char16_t>(*c);
    return p;
}

std::u16string id_list(LPCWSTR filter, ULONG flags) {
    std::u16string list;
    for (auto& d : t().devices) {
        // A null filter disables this test even when the flag is set, so devices of every
        // enumerator are listed.
        if ((flags & CM_GETIDLIST_FILTER_ENUMERATOR) && filter &&
            !iequal(enumerator_of(d.id), filter))
            continue;
        if ((flags & CM_GETIDLIST_FILTER_PRESENT) && !d.present)
            continue;
        list += d.id;
        list += u'\0';
    }
    // An extra terminator ends the list. The ids "A\1" and "B\2" give 3 + 1 + 3 + 1 + 1 = 9
    // characters, and no match at all gives 1.
    list += u'\0';
    return list;
}

// The interface paths of one device, or of every device when id is empty.
CONFIGRET interface_list(LPGUID g, DEVINSTID_W id, ULONG flags, std::u16string* out) {
    // An id that names no device is an error, whereas a known device without the interface yields
    // an empty list and success.
    if (id && *id && !find_id(id))
        return CR_INVALID_DEVICE_ID;
    out->clear();
    for (auto& d : t().devices) {
        if (id && *id && !iequal(d.id, id))
            continue;
        // Absent devices are left out unless the caller asks for all of them.
        if (!(flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) && !d.present)
            continue;
        if (g && has_interface(d, *g)) {
            *out += interface_path(d, *g);
            *out += u'\0';
        }
    }
    *out += u'\0';
    return CR_SUCCESS;
}

// Copies n wide characters out whole, or reports the buffer as too small.
CONFIGRET copy_out(const char16_t* src, size_t n, PWCHAR buffer, ULONG len) {
    // Both n and len count characters, terminators included. Nothing is written when the buffer is
    // too small, so the caller gets no partial list.
    if (n > len)
        return CR_BUFFER_SMALL;
    std::memcpy(buffer, src, n * sizeof(WCHAR));
    return CR_SUCCESS;
}

info_set* get_set(HDEVINFO h) {
    auto it = t().sets.find(reinterpret_cast<uintptr_t>(h));
    // The pointer leads into the map and stays good until this set is erased, so callers keep the
    // tree lock while they use it.
    return it == t().sets.end() ? nullptr : &it->second;
}

bool injected_cr(const char* fn, CONFIGRET* cr) {
    DWORD e = 0;
    // The injected number is returned unchanged as the CONFIGRET, so tests must pass a CR_ value
    // here, not a Win32 error. The last error is set to it as well.
    if (!winplat::take_injected_failure(fn, &e))
        return false;
    *cr = e;
    return true;
}

} // namespace

extern "C" {

CONFIGRET WINAPI CM_Get_Device_ID_List_SizeW(PULONG pulLen, PCWSTR filter, ULONG flags) {
    CONFIGRET cr;
    if (injected_cr("CM_Get_Device_ID_List_SizeW", &cr))
        return cr;
    if (!pulLen)
        return CR_INVALID_POINTER;
    std::lock_guard<std::recursive_mutex> g(t().lock);
    *pulLen = static_cast<ULONG>(id_list(filter, flags).size());
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_ID_ListW(PCWSTR filter, PWCHAR buffer, ULONG len, ULONG flags) {
    CONFIGRET cr;
    if (injected_cr("CM_Get_Device_ID_ListW", &cr))
        return cr;
    if (!buffer || len == 0)
        return CR_INVALID_POINTER;
    // The list is built anew under the lock. If devices were added since the size was asked for,
    // it may no longer fit, and the caller gets CR_BUFFER_SMALL and has to ask again.
    std::lock_guard<std::recursive_mutex> g(t().lock);
    const std::u16string list = id_list(filter, flags);
    return copy_out(list.data(), list.size(), buffer, len);
}

CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID guid, DEVINSTID_W id,
                                                    ULONG flags) {
    CONFIGRET cr;
    if (injected_cr("CM_Get_Device_Interface_List_SizeW", &cr))
        return cr;
    if (!pulLen || !guid)
        return CR_INVALID_POINTER;
    std::lock_guard<std::recursive_mutex> g(t().lock);
    std::u16string list;
    if (CONFIGRET r = interface_list(guid, id, flags, &list); r != CR_SUCCESS)
        return r;
    *pulLen = static_cast<ULONG>(list.size());
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID guid, DEVINSTID_W id, PWCHAR buffer,
                                               ULONG len, ULONG flags) {
    CONFIGRET cr;
    if (injected_cr("CM_Get_Device_Interface_ListW", &cr))
        return cr;
    if (!buffer || !guid || len == 0)
        return CR_INVALID_POINTER;
    std::lock_guard<std::recursive_mutex> g(t().lock);
    std::u16string list;
    if (CONFIGRET r = interface_list(guid, id, flags, &list); r != CR_SUCCESS)
        return r;
    return copy_out(list.data(), list.size(), buffer, len);
}

CONFIGRET WINAPI CM_Locate_DevNodeW(PDEVINST pdn, DEVINSTID_W id, ULONG flags) {
    CONFIGRET cr;
    if (injected_cr("CM_Locate_DevNodeW", &cr))
        return cr;
    if (!pdn)
        return CR_INVALID_POINTER;
    *pdn = 0;
    std::lock_guard<std::recursive_mutex> g(t().lock);
    device* d = find_id(id);
    // A device that is known but absent is found only with the phantom flag. On failure the output
    // stays 0, which device_add does not assign to any device.
    if (!d || (!d->present && !(flags & CM_LOCATE_DEVNODE_PHANTOM)))
        return CR_NO_SUCH_DEVNODE;
    *pdn = d->devinst;
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_IDW(DEVINST dn, PWSTR buffer, ULONG len, ULONG) {
    if (!buffer || len == 0)
        return CR_INVALID_POINTER;
    std::lock_guard<std::recursive_mutex> g(t().lock);
    device* d = find_devinst(dn);
    if (!d)
        return CR_INVALID_DEVNODE;
    // The extra character is the terminator, so an id of 10 characters needs a len of at least 11.
    return copy_out(d->id.c_str(), d->id.size() + 1, buffer, len);
}

CONFIGRET WINAPI CM_Open_DevNode_Key(DEVINST dn, REGSAM sam, ULONG, REGDISPOSITION disposition,
                                     PHKEY phk, ULONG flags) {
    CONFIGRET cr;
    if (injected_cr("CM_Open_DevNode_Key", &cr))
        return cr;
    if (!phk)
        return CR_INVALID_POINTER;
    std::lock_guard<std::recursive_mutex> g(t().lock);
    device* d = find_devinst(dn);
    if (!d)
        return CR_INVALID_DEVNODE;
    // Compared as a whole value, so any other key type, or further bits next to this one, is
    // refused.
    if (flags != CM_REGISTRY_HARDWARE)
        return CR_INVALID_FLAG;
    const std::u16string path = winplat::test::device_hardware_key(d->id);
    // Only RegDisposition_OpenExisting leaves a missing key missing; other dispositions create it.
    // On success the caller owns the key and has to close it.
    LSTATUS s = disposition == RegDisposition_OpenExisting
                    ? RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, sam, phk)
                    : RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, sam, nullptr,
                                      phk, nullptr);
    // A missing key gets its own code so that callers can tell it from other registry errors,
    // which all become CR_REGISTRY_ERROR.
    if (s == ERROR_FILE_NOT_FOUND)
        return CR_NO_SUCH_REGISTRY_KEY;
    return s == ERROR_SUCCESS ? CR_SUCCESS : CR_REGISTRY_ERROR;
}

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* guid, PCWSTR enumerator, HWND, DWORD flags) {
    if (winplat::take_injected_failure("SetupDiGetClassDevsW", nullptr))
        return INVALID_HANDLE_VALUE;
    // Keeps the loop below from dereferencing a null guid. Without DIGCF_DEVICEINTERFACE the guid
    // is not used at all.
    if ((flags & DIGCF_DEVICEINTERFACE) && !guid && !(flags & DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::recursive_mutex> g(t().lock);
    info_set set;
    for (size_t i = 0; i < t().devices.size(); ++i) {
        const device& d = t().devices[i];
        if ((flags & DIGCF_PRESENT) && !d.present)
            continue;
        if (enumerator && *enumerator && !iequal(enumerator_of(d.id), enumerator))
            continue;
        if ((flags & DIGCF_DEVICEINTERFACE) && !(flags & DIGCF_ALLCLASSES) &&
            !has_interface(d, *guid))
            continue;
        set.devices.push_back(i);
        // Records all interfaces of a chosen device, not just the class asked for;
        // SetupDiEnumDeviceInterfaces filters by class later.
        for (auto& ig : d.interfaces)
            set.interfaces.push_back({i, ig});
    }
    uintptr_t h = t().next_set;
    t().next_set += 4;
    t().sets.emplace(h, std::move(set));
    // A set without devices is still a valid handle that must be destroyed. Failure is
    // INVALID_HANDLE_VALUE, not null.
    return reinterpret_cast<HDEVINFO>(h);
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO h) {
    std::lock_guard<std::recursive_mutex> g(t().lock);
    if (!t().sets.erase(reinterpret_cast<uintptr_t>(h))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO h, DWORD index, PSP_DEVINFO_DATA data) {
    std::lock_guard<std::recursive_mutex> g(t().lock);
    info_set* s = get_set(h);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // Callers count up from 0 until this error, which marks the normal end of the list.
    if (index >= s->devices.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    const device& d = t().devices[s->devices[index]];
    std::memset(&data->ClassGuid, 0, sizeof data->ClassGuid);
    data->DevInst = d.devinst;
    data->Reserved = s->devices[index];
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO h, PSP_DEVINFO_DATA devinfo, const GUID* guid,
                                        DWORD index, PSP_DEVICE_INTERFACE_DATA out) {
    std::lock_guard<std::recursive_mutex> g(t().lock);
    info_set* s = get_set(h);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!guid || !out || out->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    DWORD n = 0;
    for (auto& r : s->interfaces) {
        if (!(r.guid == *guid))
            continue;
        if (devinfo && t().devices[r.device].devinst != devinfo->DevInst)
            continue;
        // The index counts matching entries only. If the set holds classes A, B, A and the caller
        // asks for A at index 1, the third entry is returned.
        if (n++ == index) {
            out->InterfaceClassGuid = r.guid;
            out->Flags = t().devices[r.device].present ? SPINT_ACTIVE : 0;
            // Carries the device index to SetupDiGetDeviceInterfaceDetailW, so the caller must
            // pass the structure on unchanged.
            out->Reserved = r.device;
            return TRUE;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA ifdata,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                             PDWORD required, PSP_DEVINFO_DATA devinfo) {
    std::lock_guard<std::recursive_mutex> g(t().lock);
    info_set* s = get_set(h);
    if (!s || !ifdata || ifdata->Reserved >= t().devices.size()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const device& d = t().devices[ifdata->Reserved];
    const std::u16string path = interface_path(d, ifdata->InterfaceClassGuid);
    // Size in bytes, unlike the character counts of the CM functions. With DevicePath at offset 4,
    // a path of 60 characters needs 4 + 61 * 2 = 126.
    const DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                          (path.size() + 1) * sizeof(WCHAR));
    // Written before the buffer is checked, so a first call with a null detail learns the size,
    // although it fails with ERROR_INSUFFICIENT_BUFFER.
    if (required)
        *required = need;
    // cbSize must hold the fixed size of the structure; the real length of the buffer goes in
    // size.
    if (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (!detail || size < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    if (devinfo) {
        if (devinfo->cbSize != sizeof(SP_DEVINFO_DATA)) {
            SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        devinfo->DevInst = d.devinst;
        devinfo->Reserved = ifdata->Reserved;
    }
    return TRUE;
}

BOOL WINAPI SetupDiSetClassInstallParamsW(HDEVINFO h, PSP_DEVINFO_DATA devinfo,
                                          PSP_CLASSINSTALL_HEADER params, DWORD size) {
    std::lock_guard<std::recursive_mutex> g(t().lock);
    info_set* s = get_set(h);
    if (!s || !devinfo) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // cbSize covers the header alone, while size covers the whole block, which for a property
    // change must hold all of SP_PROPCHANGE_PARAMS.
    if (!params || params->cbSize != sizeof(SP_CLASSINSTALL_HEADER) ||
        (params->InstallFunction == DIF_PROPERTYCHANGE && size < sizeof(SP_PROPCHANGE_PARAMS))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SP_PROPCHANGE_PARAMS p{};
    // Copies no more than p can hold; for a shorter block the rest of p stays zero.
    std::memcpy(&p, params, std::min<size_t>(size, sizeof p));
    // Replaces earlier parameters of the same device in this set.
    s->params[devinfo->DevInst] = p;
    return TRUE;
}

BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION fn, HDEVINFO h, PSP_DEVINFO_DATA devinfo) {
    if (winplat::take_injected_failure("SetupDiCallClassInstaller", nullptr))
        return FALSE;
    std::lock_guard<std::recursive_mutex> g(t().lock);
    info_set* s = get_set(h);
    if (!s || !devinfo) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    device* d = find_devinst(devinfo->DevInst);
    if (!d) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return FALSE;
    }
    if (fn != DIF_PROPERTYCHANGE) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return FALSE;
    }
    auto it = s->params.find(d->devinst);
    // Parameters must have been stored through this set for this device, and for the same
    // function.
    if (it == s->params.end() || it->second.ClassInstallHeader.InstallFunction != fn) {
        SetLastError(ERROR_NO_ASSOCIATED_CLASS);
        return FALSE;
    }
    // Stands for a driver that refuses the restart; an absent device cannot be restarted either.
    if (d->restart_fails || !d->present) {
        SetLastError(ERROR_NOT_DISABLEABLE);
        return FALSE;
    }
    // Other state changes succeed without being counted. The parameters stay stored, so calling
    // again counts another restart.
    if (it->second.StateChange == DICS_PROPCHANGE)
        ++d->restarts;
    return TRUE;
}

} // extern "C"

namespace winplat::test {

void device_clear() {
    std::lock_guard<std::recursive_mutex> g(t().lock);
    t().devices.clear();
    // Sets hold indexes into the device list, so they must go with it. next_set keeps its value,
    // so old set handles stay invalid. Registry keys of the devices are not removed.
    t().sets.clear();
}

DWORD device_add(const device_seed& seed) {
    std::lock_guard<std::recursive_mutex> g(t().lock);
    device d{seed.instance_id,
             seed.present,
             seed.interfaces,
             seed.restart_fails,
             0,
             static_cast<DEVINST>(t().devices.size() + 2)};
    t().devices.push_back(d);
    HKEY k;
    // Creates the hardware key up front so that opening it as an existing key works. If this
    // fails, the device is still added.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, device_hardware_key(seed.instance_id).c_str(), 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) == ERROR_SUCCESS)
        RegCloseKey(k);
    return d.devinst;
}

int device_restart_count(const std::u16string& id) {
    std::lock_guard<std::recursive_mutex> g(t().lock);
    device* d = find_id(id.c_str());
    // An unknown id gives -1, which differs from a known device with 0 restarts.
    return d ? d->restarts : -1;
}

std::u16string device_hardware_key(const std::u16string& id) {
    // device_add and CM_Open_DevNode_Key both build the path here, so tests can seed values under
    // the key that callers will open.
    return u"SYSTEM\\CurrentControlSet\\Enum\\" + id + u"\\Device Parameters";
}

} // namespace winplat::test
