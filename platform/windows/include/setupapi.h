// SetupAPI device information sets over the layer's simulated device tree.
#pragma once

#include <windows.h>

#include "cfgmgr32.h"

// Device information sets are opened, walked by index and destroyed through an opaque handle. A
// set yields device elements or interface elements, and an interface element leads on to its
// device path. State changes take two steps: parameters are attached to a device in the set, then
// the class installer is called for it. The BOOL functions report details through GetLastError.
typedef PVOID HDEVINFO;
typedef UINT DI_FUNCTION;
#define ANYSIZE_ARRAY 1

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
// Changes what the ClassGuid filter means: an interface class instead of a device setup class.
#define DIGCF_DEVICEINTERFACE 0x00000010

#define DIF_PROPERTYCHANGE 0x00000012
#define DICS_ENABLE 0x00000001
#define DICS_DISABLE 0x00000002
#define DICS_PROPCHANGE 0x00000003
#define DICS_START 0x00000004
#define DICS_STOP 0x00000005
#define DICS_FLAG_GLOBAL 0x00000001
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002

typedef struct _SP_DEVINFO_DATA {
    // The caller sets this to sizeof(SP_DEVINFO_DATA) before passing the struct; a zeroed struct
    // without it is rejected.
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    // First character of a variable-length path. Ask for RequiredSize with no buffer, allocate
    // that many bytes, then set cbSize to the size of this struct, not of the allocation: 4 + 2
    // bytes, padded to 8.
    WCHAR DevicePath[ANYSIZE_ARRAY];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

typedef struct _SP_CLASSINSTALL_HEADER {
    DWORD cbSize;
    DI_FUNCTION InstallFunction;
} SP_CLASSINSTALL_HEADER, *PSP_CLASSINSTALL_HEADER;

typedef struct _SP_PROPCHANGE_PARAMS {
    // Must stay first, since callers pass the address of this header as the whole parameter block.
    // Its cbSize covers the header alone (8 bytes), while ClassInstallParamsSize covers the full
    // struct (20 bytes).
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD StateChange;
    DWORD Scope;
    DWORD HwProfile;
} SP_PROPCHANGE_PARAMS, *PSP_PROPCHANGE_PARAMS;

#define SPINT_ACTIVE 0x00000001

WINPLAT_BEGIN_C
WINPLAT_API HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator,
                                                 HWND hwndParent, DWORD Flags);
WINPLAT_API BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
// Walk with MemberIndex from 0 upwards until FALSE; ERROR_NO_MORE_ITEMS then marks the normal end
// rather than a failure.
WINPLAT_API BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                              PSP_DEVINFO_DATA DeviceInfoData);
WINPLAT_API BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet,
                                                    PSP_DEVINFO_DATA DeviceInfoData,
                                                    const GUID* InterfaceClassGuid,
                                                    DWORD MemberIndex,
                                                    PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
WINPLAT_API BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData);
WINPLAT_API BOOL WINAPI SetupDiSetClassInstallParamsW(HDEVINFO DeviceInfoSet,
                                                      PSP_DEVINFO_DATA DeviceInfoData,
                                                      PSP_CLASSINSTALL_HEADER ClassInstallParams,
                                                      DWORD ClassInstallParamsSize);
// Acts on parameters stored earlier by SetupDiSetClassInstallParamsW, so that call must come first
// for the same set and device.
WINPLAT_API BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction,
                                                  HDEVINFO DeviceInfoSet,
                                                  PSP_DEVINFO_DATA DeviceInfoData);
WINPLAT_END_C

#define ERROR_NO_SUCH_DEVINST ((DWORD)0xE000020B)
#define ERROR_INVALID_CLASS_INSTALLER ((DWORD)0xE000020D)
#define ERROR_NO_ASSOCIATED_CLASS ((DWORD)0xE0000200)
#define ERROR_NOT_DISABLEABLE ((DWORD)0xE0000231)
