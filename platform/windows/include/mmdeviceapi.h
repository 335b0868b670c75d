// Core Audio device interfaces: the endpoint enumerator, endpoints, collections and the
// endpoint notification client.
#pragma once

#include <windows.h>

#include "oleauto.h"

// Pure-virtual COM interfaces lead a caller from an enumerator to a collection or a single
// endpoint, and from an endpoint to its id, state and activated interfaces. Results come back
// through out-pointers while the HRESULT tells success from failure. Notifications run the other
// way: the caller implements the client interface and registers it with the enumerator.
// Declaration order of the virtual methods fixes the vtable layout, so inserting or moving one
// breaks separately built implementations.
#define DEVICE_STATE_ACTIVE 0x00000001
#define DEVICE_STATE_DISABLED 0x00000002
#define DEVICE_STATE_NOTPRESENT 0x00000004
#define DEVICE_STATE_UNPLUGGED 0x00000008
// Union of the four state bits: 0x1 | 0x2 | 0x4 | 0x8 = 0xF. A further state bit must be added
// here as well.
#define DEVICE_STATEMASK_ALL 0x0000000F

typedef enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 } EDataFlow;
typedef enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 } ERole;

typedef struct _tagpropertykey {
    GUID fmtid;
    DWORD pid;
} PROPERTYKEY;

struct IPropertyStore;

struct IMMNotificationClient : IUnknown {
    virtual HRESULT WINAPI OnDeviceStateChanged(LPCWSTR pwstrDeviceId, DWORD dwNewState) = 0;
    virtual HRESULT WINAPI OnDeviceAdded(LPCWSTR pwstrDeviceId) = 0;
    virtual HRESULT WINAPI OnDeviceRemoved(LPCWSTR pwstrDeviceId) = 0;
    virtual HRESULT WINAPI OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                  LPCWSTR pwstrDefaultDeviceId) = 0;
    virtual HRESULT WINAPI OnPropertyValueChanged(LPCWSTR pwstrDeviceId, const PROPERTYKEY key) = 0;

protected:
    // Protected and non-virtual: deleting through the interface pointer does not compile, so
    // lifetime goes through Release, and the vtable gains no destructor slot.
    ~IMMNotificationClient() = default;
};

struct IMMDevice : IUnknown {
    virtual HRESULT WINAPI Activate(const IID& iid, DWORD dwClsCtx, void* pActivationParams,
                                    void** ppInterface) = 0;
    virtual HRESULT WINAPI OpenPropertyStore(DWORD stgmAccess, IPropertyStore** ppProperties) = 0;
    // The callee allocates the id string; the caller frees it with CoTaskMemFree.
    virtual HRESULT WINAPI GetId(LPWSTR* ppstrId) = 0;
    virtual HRESULT WINAPI GetState(DWORD* pdwState) = 0;

protected:
    ~IMMDevice() = default;
};

struct IMMDeviceCollection : IUnknown {
    virtual HRESULT WINAPI GetCount(UINT* pcDevices) = 0;
    // Indexes run from 0 to the GetCount result minus one.
    virtual HRESULT WINAPI Item(UINT nDevice, IMMDevice** ppDevice) = 0;

protected:
    ~IMMDeviceCollection() = default;
};

struct IMMDeviceEnumerator : IUnknown {
    virtual HRESULT WINAPI EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask,
                                              IMMDeviceCollection** ppDevices) = 0;
    virtual HRESULT WINAPI GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role,
                                                   IMMDevice** ppEndpoint) = 0;
    virtual HRESULT WINAPI GetDevice(LPCWSTR pwstrId, IMMDevice** ppDevice) = 0;
    virtual HRESULT WINAPI RegisterEndpointNotificationCallback(IMMNotificationClient* pClient) = 0;
    virtual HRESULT WINAPI
    UnregisterEndpointNotificationCallback(IMMNotificationClient* pClient) = 0;

protected:
    ~IMMDeviceEnumerator() = default;
};

WINPLAT_API extern const CLSID CLSID_MMDeviceEnumerator;
WINPLAT_API extern const IID IID_IMMDeviceEnumerator;
WINPLAT_API extern const IID IID_IMMNotificationClient;

WINPLAT_BEGIN_C
WINPLAT_API LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
WINPLAT_API void WINAPI CoTaskMemFree(LPVOID pv);
WINPLAT_END_C
