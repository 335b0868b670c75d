// The COM interfaces of the Brisant network service as its clients call them. All are dual
// interfaces, so the custom methods start at slot 7; the reserved methods hold the places
// of slots this program does not call.
#pragma once

#include <windows.h>

#include <comdef.h>
#include <oleauto.h>

extern const CLSID CLSID_BrisantNetworkService;
extern const IID IID_IBandwidthControlManager;
extern const IID IID_IFactoryManager;
extern const IID IID_INetworkManager;
extern const IID IID_IConfigurationManager;
extern const IID IID_IRulesManager;
extern const IID IID_ICategoriesManager;
extern const IID IID_IMultiInterfaceManager;
extern const IID IID_IExternalStateManager;

struct IBandwidthControlManager : IDispatch {
    virtual HRESULT WINAPI Initialize(LONG a, LONG b, LONG c, BSTR d, BSTR e) = 0; // 7
    virtual HRESULT WINAPI Reserved8() = 0;
    virtual HRESULT WINAPI Reserved9() = 0;
    virtual HRESULT WINAPI GetFactoryManager(IUnknown** out) = 0; // 10
};

struct IFactoryManager : IDispatch {
    virtual HRESULT WINAPI Reserved7() = 0;
    virtual HRESULT WINAPI Reserved8() = 0;
    virtual HRESULT WINAPI GetConfigurationManager(IUnknown** out) = 0; // 9
    virtual HRESULT WINAPI GetNetworkManager(IUnknown** out) = 0;       // 10
    virtual HRESULT WINAPI GetRulesManager(IUnknown** out) = 0;         // 11
    virtual HRESULT WINAPI GetCategoriesManager(IUnknown** out) = 0;    // 12
    virtual HRESULT WINAPI Reserved13() = 0;
    virtual HRESULT WINAPI GetMultiInterfaceManager(IUnknown** out) = 0; // 14
    virtual HRESULT WINAPI Reserved15() = 0;
    virtual HRESULT WINAPI Reserved16() = 0;
    virtual HRESULT WINAPI GetExternalStateManager(IUnknown** out) = 0; // 17
};

struct INetworkManager : IDispatch {
    // MACs, names, device ids, gateway ids, type flags, connection states.
    virtual HRESULT WINAPI GetNetworkInterfaceList(SAFEARRAY** macs, SAFEARRAY** names,
                                                   SAFEARRAY** device_ids, SAFEARRAY** gateway_ids,
                                                   SAFEARRAY** types,
                                                   SAFEARRAY** states) = 0; // 7
    virtual HRESULT WINAPI SetNetworkLimits(BSTR gateway_mac, LONGLONG upload_bps,
                                            LONGLONG download_bps) = 0; // 8
    virtual HRESULT WINAPI Reserved9() = 0;
    virtual HRESULT WINAPI Reserved10() = 0;
    virtual HRESULT WINAPI Reserved11() = 0;
    // MACs, names, ids, flags, IPv4 texts, texts, upload bps, download bps, last connection.
    virtual HRESULT WINAPI GetNetworkInfoList(SAFEARRAY** macs, SAFEARRAY** names, SAFEARRAY** ids,
                                              SAFEARRAY** flags, SAFEARRAY** ipv4,
                                              SAFEARRAY** texts, SAFEARRAY** upload,
                                              SAFEARRAY** download,
                                              SAFEARRAY** last_connected) = 0; // 12
};

struct IConfigurationManager : IDispatch {
    virtual HRESULT WINAPI Reserved7() = 0;
    virtual HRESULT WINAPI Reserved8() = 0;
    virtual HRESULT WINAPI Reserved9() = 0;
    virtual HRESULT WINAPI Reserved10() = 0;
    virtual HRESULT WINAPI Reserved11() = 0;
    virtual HRESULT WINAPI Reserved12() = 0;
    virtual HRESULT WINAPI Reserved13() = 0;
    virtual HRESULT WINAPI GetBandwidthControlFlag(LONG* on) = 0; // 14
    virtual HRESULT WINAPI PrepareLimitChange(LONG value) = 0;    // 15
};

struct IRulesManager : IDispatch {
    virtual HRESULT WINAPI Reserved7() = 0;
    virtual HRESULT WINAPI GetProcessList(SHORT kind, SAFEARRAY** a1, SAFEARRAY** a2,
                                          SAFEARRAY** a3, SAFEARRAY** a4, SAFEARRAY** a5,
                                          SAFEARRAY** a6, SAFEARRAY** a7, SAFEARRAY** a8,
                                          SAFEARRAY** a9, SAFEARRAY** a10, SAFEARRAY** a11,
                                          SAFEARRAY** a12, SAFEARRAY** a13) = 0; // 8
    virtual HRESULT WINAPI LookupProcess(BSTR key, BSTR* list, SHORT* a, SHORT* b, LONG* c, LONG* d,
                                         LONG* e) = 0; // 9
    virtual HRESULT WINAPI Reserved10() = 0;
    virtual HRESULT WINAPI Reserved11() = 0;
    virtual HRESULT WINAPI GetDomainList(SHORT kind, SAFEARRAY** a1, SAFEARRAY** a2, SAFEARRAY** a3,
                                         SAFEARRAY** a4, SAFEARRAY** a5, SAFEARRAY** a6,
                                         SAFEARRAY** a7, SAFEARRAY** a8, SAFEARRAY** a9,
                                         SAFEARRAY** a10, SAFEARRAY** a11, SAFEARRAY** a12,
                                         SAFEARRAY** a13) = 0; // 12
    virtual HRESULT WINAPI LookupDomain(BSTR key, BSTR* list, SHORT* a, SHORT* b, LONG* c, LONG* d,
                                        LONG* e) = 0; // 13
};

struct ICategoriesManager : IDispatch {};

struct IMultiInterfaceManager : IDispatch {
    virtual HRESULT WINAPI GetMultiInterfaceFlag(LONG* on) = 0; // 7
};

struct IExternalStateManager : IDispatch {
    virtual HRESULT WINAPI SetMultiInterfaceMode(LONG a, LONG b, LONG mode, LONG gateway_id,
                                                 BSTR gateway_mac, BSTR text) = 0; // 7
};

_COM_SMARTPTR_TYPEDEF(IBandwidthControlManager, IID_IBandwidthControlManager);
_COM_SMARTPTR_TYPEDEF(IFactoryManager, IID_IFactoryManager);
_COM_SMARTPTR_TYPEDEF(INetworkManager, IID_INetworkManager);
_COM_SMARTPTR_TYPEDEF(IConfigurationManager, IID_IConfigurationManager);
_COM_SMARTPTR_TYPEDEF(IRulesManager, IID_IRulesManager);
_COM_SMARTPTR_TYPEDEF(ICategoriesManager, IID_ICategoriesManager);
_COM_SMARTPTR_TYPEDEF(IMultiInterfaceManager, IID_IMultiInterfaceManager);
_COM_SMARTPTR_TYPEDEF(IExternalStateManager, IID_IExternalStateManager);
