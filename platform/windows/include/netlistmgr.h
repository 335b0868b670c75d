// Network List Manager: the networks the machine is connected to, whether each reaches the
// Internet, and the adapters of their connections. Scripted by tests (no Linux peer).
#pragma once

#include <windows.h>

#include "oleauto.h"

#include <string>
#include <vector>

typedef short VARIANT_BOOL;
#ifndef VARIANT_TRUE
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)
#endif

typedef enum NLM_ENUM_NETWORK {
    NLM_ENUM_NETWORK_CONNECTED = 0x01,
    NLM_ENUM_NETWORK_DISCONNECTED = 0x02,
    NLM_ENUM_NETWORK_ALL = 0x03
} NLM_ENUM_NETWORK;

typedef enum NLM_CONNECTIVITY {
    NLM_CONNECTIVITY_DISCONNECTED = 0,
    NLM_CONNECTIVITY_IPV4_INTERNET = 0x40,
    NLM_CONNECTIVITY_IPV6_INTERNET = 0x400
} NLM_CONNECTIVITY;

struct INetwork;
struct IEnumVARIANT;

struct INetworkConnection : IDispatch {
    virtual HRESULT WINAPI GetNetwork(INetwork** network) = 0;
    virtual HRESULT WINAPI get_IsConnectedToInternet(VARIANT_BOOL* connected) = 0;
    virtual HRESULT WINAPI get_IsConnected(VARIANT_BOOL* connected) = 0;
    virtual HRESULT WINAPI GetConnectivity(NLM_CONNECTIVITY* connectivity) = 0;
    virtual HRESULT WINAPI GetConnectionId(GUID* id) = 0;
    virtual HRESULT WINAPI GetAdapterId(GUID* id) = 0;

protected:
    ~INetworkConnection() = default;
};

struct IEnumNetworkConnections : IDispatch {
    virtual HRESULT WINAPI get__NewEnum(IEnumVARIANT** out) = 0;
    virtual HRESULT WINAPI Next(ULONG count, INetworkConnection** out, ULONG* fetched) = 0;
    virtual HRESULT WINAPI Skip(ULONG count) = 0;
    virtual HRESULT WINAPI Reset() = 0;
    virtual HRESULT WINAPI Clone(IEnumNetworkConnections** out) = 0;

protected:
    ~IEnumNetworkConnections() = default;
};

struct INetwork : IDispatch {
    virtual HRESULT WINAPI GetName(BSTR* name) = 0;
    virtual HRESULT WINAPI SetName(BSTR name) = 0;
    virtual HRESULT WINAPI GetDescription(BSTR* description) = 0;
    virtual HRESULT WINAPI SetDescription(BSTR description) = 0;
    virtual HRESULT WINAPI GetNetworkId(GUID* id) = 0;
    virtual HRESULT WINAPI GetDomainType(LONG* type) = 0;
    virtual HRESULT WINAPI GetNetworkConnections(IEnumNetworkConnections** out) = 0;
    virtual HRESULT WINAPI GetTimeCreatedAndConnected(DWORD* created_low, DWORD* created_high,
                                                      DWORD* connected_low,
                                                      DWORD* connected_high) = 0;
    virtual HRESULT WINAPI get_IsConnectedToInternet(VARIANT_BOOL* connected) = 0;
    virtual HRESULT WINAPI get_IsConnected(VARIANT_BOOL* connected) = 0;
    virtual HRESULT WINAPI GetConnectivity(NLM_CONNECTIVITY* connectivity) = 0;
    virtual HRESULT WINAPI GetCategory(LONG* category) = 0;
    virtual HRESULT WINAPI SetCategory(LONG category) = 0;

protected:
    ~INetwork() = default;
};

struct IEnumNetworks : IDispatch {
    virtual HRESULT WINAPI get__NewEnum(IEnumVARIANT** out) = 0;
    virtual HRESULT WINAPI Next(ULONG count, INetwork** out, ULONG* fetched) = 0;
    virtual HRESULT WINAPI Skip(ULONG count) = 0;
    virtual HRESULT WINAPI Reset() = 0;
    virtual HRESULT WINAPI Clone(IEnumNetworks** out) = 0;

protected:
    ~IEnumNetworks() = default;
};

struct INetworkListManager : IDispatch {
    virtual HRESULT WINAPI GetNetworks(NLM_ENUM_NETWORK flags, IEnumNetworks** out) = 0;
    virtual HRESULT WINAPI GetNetwork(GUID id, INetwork** out) = 0;
    virtual HRESULT WINAPI GetNetworkConnections(IEnumNetworkConnections** out) = 0;
    virtual HRESULT WINAPI GetNetworkConnection(GUID id, INetworkConnection** out) = 0;
    virtual HRESULT WINAPI get_IsConnectedToInternet(VARIANT_BOOL* connected) = 0;
    virtual HRESULT WINAPI get_IsConnected(VARIANT_BOOL* connected) = 0;
    virtual HRESULT WINAPI GetConnectivity(NLM_CONNECTIVITY* connectivity) = 0;

protected:
    ~INetworkListManager() = default;
};

WINPLAT_API extern const CLSID CLSID_NetworkListManager;
WINPLAT_API extern const IID IID_INetworkListManager;

namespace winplat::nlm_test {
struct network {
    std::u16string name;
    bool connected = true;
    bool internet = false;
    std::vector<GUID> adapters; // one connection per adapter
};
// Registers the manager's class object with these networks (again after the COM test
// control cleared the class objects).
WINPLAT_API void set_networks(const std::vector<network>& networks);
// The next fetch (Next of a network or connection enumerator) fails with this HRESULT.
WINPLAT_API void fail_next_fetch(HRESULT hr);
// The next fetch faults inside the manager (a machine fault with this code).
WINPLAT_API void fault_next_fetch(DWORD code);
// Objects of the manager not yet released, the manager itself included.
WINPLAT_API long live_objects();
} // namespace winplat::nlm_test
