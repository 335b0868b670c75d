// The client of the Brisant network service's COM server: the eight interface pointers,
// binding, teardown, the flag queries and the multi-interface mode switch.
#pragma once

#include <windows.h>

#include "bandwarden/brisant_service.h"

#include <mutex>
#include <string>

// Serialises binding, teardown and the service flag query; not recursive.
extern std::mutex gServiceLock;
extern DWORD gLastExceptionCode;

extern IBandwidthControlManagerPtr g_pIBandwidthControlManager;
extern IFactoryManagerPtr g_pIFactoryManager;
extern INetworkManagerPtr g_pINetworkManager;
extern IConfigurationManagerPtr g_pIConfigurationManager;
extern IRulesManagerPtr g_pIRulesManager;
extern ICategoriesManagerPtr g_pICategoriesManager;
extern IMultiInterfaceManagerPtr g_pIMultiInterfaceManager;
extern IExternalStateManagerPtr g_pIExternalStateManager;

// Bound: the seven pointers other than the factory manager are all set.
bool AllTallyerInterfacesBound();
HRESULT InitTallyerHelper();
HRESULT InitTallyerHelper_internal();
int DeInitTallyerHelper_internal();
void DeInitTallyerIfAny_internal();
bool IsConfigurationFlagSet();
bool IsMultiInterfaceFlagSet();
bool Is_DS_ON();
bool Is_BWC_ON();
bool Is_DBS_Secondary_Config_Enabled();
bool IsAudioMonitorWantedByService();
void SetMultiInterfaceMode(LONG mode, LONG gateway_id, const char16_t* gateway);
void SetMultiInterfaceModeAutoOn(LONG gateway_id, const char16_t* gateway);
void SetMultiInterfaceModeAutoOff(LONG gateway_id, const char16_t* gateway);
// Records the code of a caught fault and prints it; the guard's handler then runs.
int filterException(DWORD code);
// The code a fault guard records for the exception it is handling: a machine fault's own
// code, the HRESULT of a COM error, else E_FAIL. Only inside a catch block.
DWORD CodeOfCaughtException();

// A BSTR owned for one call; a failed allocation raises E_OUTOFMEMORY.
class ScopedBstr {
public:
    explicit ScopedBstr(const char16_t* text);
    ~ScopedBstr() { SysFreeString(m_b); }
    ScopedBstr(const ScopedBstr&) = delete;
    ScopedBstr& operator=(const ScopedBstr&) = delete;
    BSTR get() const { return m_b; }

private:
    BSTR m_b;
};

// Raises a negative HRESULT of a service method as a _com_error with the object's error
// information.
template <class I>
inline void check_service_call(HRESULT hr, I* object, const IID& iid) {
    if (hr < 0)
        _com_issue_errorex(hr, object, iid);
}
