// Configuration Manager over the layer's simulated device tree (see winplat_test.h).
#pragma once

#include <windows.h>

typedef DWORD CONFIGRET;
typedef DWORD DEVINST, *PDEVINST, DEVNODE, *PDEVNODE;
typedef WCHAR* DEVINSTID_W;
typedef ULONG REGDISPOSITION;

#define CR_SUCCESS 0x00000000
#define CR_DEFAULT 0x00000001
#define CR_OUT_OF_MEMORY 0x00000002
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_INVALID_DEVNODE 0x00000005
#define CR_INVALID_DEVINST CR_INVALID_DEVNODE
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define CR_NO_SUCH_DEVINST CR_NO_SUCH_DEVNODE
#define CR_FAILURE 0x00000013
#define CR_BUFFER_SMALL 0x0000001A
#define CR_REGISTRY_ERROR 0x0000001B
#define CR_INVALID_DEVICE_ID 0x0000001E
#define CR_INVALID_DATA 0x0000001F
#define CR_NOT_DISABLEABLE 0x00000022
#define CR_NO_SUCH_VALUE 0x00000025
#define CR_ACCESS_DENIED 0x00000033
#define CR_NO_SUCH_REGISTRY_KEY 0x0000002E
#define CR_INVALID_MACHINENAME 0x0000002F

#define CM_GETIDLIST_FILTER_NONE 0x00000000
#define CM_GETIDLIST_FILTER_ENUMERATOR 0x00000001
#define CM_GETIDLIST_FILTER_SERVICE 0x00000002
#define CM_GETIDLIST_FILTER_PRESENT 0x00000100

#define CM_GET_DEVICE_INTERFACE_LIST_PRESENT 0x00000000
#define CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES 0x00000001

#define CM_LOCATE_DEVNODE_NORMAL 0x00000000
#define CM_LOCATE_DEVNODE_PHANTOM 0x00000001

#define CM_REGISTRY_HARDWARE 0x00000000
#define CM_REGISTRY_SOFTWARE 0x00000001

#define RegDisposition_OpenAlways 0x00000000
#define RegDisposition_OpenExisting 0x00000001

#define MAX_DEVICE_ID_LEN 200

WINPLAT_BEGIN_C
WINPLAT_API CONFIGRET WINAPI CM_Get_Device_ID_List_SizeW(PULONG pulLen, PCWSTR pszFilter,
                                                         ULONG ulFlags);
WINPLAT_API CONFIGRET WINAPI CM_Get_Device_ID_ListW(PCWSTR pszFilter, PWCHAR Buffer,
                                                    ULONG BufferLen, ULONG ulFlags);
WINPLAT_API CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG pulLen,
                                                                LPGUID InterfaceClassGuid,
                                                                DEVINSTID_W pDeviceID,
                                                                ULONG ulFlags);
WINPLAT_API CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid,
                                                           DEVINSTID_W pDeviceID, PWCHAR Buffer,
                                                           ULONG BufferLen, ULONG ulFlags);
WINPLAT_API CONFIGRET WINAPI CM_Locate_DevNodeW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID,
                                                ULONG ulFlags);
WINPLAT_API CONFIGRET WINAPI CM_Get_Device_IDW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen,
                                               ULONG ulFlags);
WINPLAT_API CONFIGRET WINAPI CM_Open_DevNode_Key(DEVINST dnDevNode, REGSAM samDesired,
                                                 ULONG ulHardwareProfile,
                                                 REGDISPOSITION Disposition, PHKEY phkDevice,
                                                 ULONG ulFlags);
WINPLAT_END_C
