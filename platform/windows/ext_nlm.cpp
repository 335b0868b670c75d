// Network List Manager objects over a network list that tests set.
#include <windows.h>

#include "ext_internal.h"

#include "netlistmgr.h"
#include "winplat_seh.h"

#include <atomic>
#include <memory>
#include <mutex>

// Plays the Network List Manager over a list that tests supply. set_networks stores the list and
// registers the factory; a program then creates a manager, filters with GetNetworks and fetches
// networks, and from those their connections, through enumerators. Objects keep the list they
// started from by shared pointer, so a later set_networks affects only new enumerations. Failures
// armed by a test strike in the enumerators' Next, whichever kind is fetched first.
const CLSID CLSID_NetworkListManager = {
    0xDCB00C01, 0x570F, 0x4A9B, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};
const IID IID_INetworkListManager = {
    0xDCB00000, 0x570F, 0x4A9B, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};

namespace {

using winplat::nlm_test::network;
using networks_ptr = std::shared_ptr<const std::vector<network>>;

std::atomic<long> s_live{0};
// Guards the list pointer and the two armed failures. The list itself is const and is replaced
// whole, so reading it through a copied pointer needs no lock.
std::mutex s_lock;
networks_ptr s_networks = std::make_shared<std::vector<network>>();
HRESULT s_fetch_failure = S_OK;
DWORD s_fetch_fault = 0;

// Fires an armed failure once. A fault is thrown, an HRESULT is returned through hr. With both
// armed the fault goes first and the HRESULT waits for the next fetch.
bool take_fetch_failure(HRESULT* hr) {
    std::unique_lock<std::mutex> g(s_lock);
    if (DWORD fault = s_fetch_fault) {
        // Cleared before the throw, so a caller that catches the fault can fetch again.
        s_fetch_fault = 0;
        g.unlock();
        throw winplat::seh_exception{fault};
    }
    if (s_fetch_failure == S_OK)
        return false;
    *hr = s_fetch_failure;
    s_fetch_failure = S_OK;
    return true;
}

// VARIANT_TRUE is -1, so a plain conversion from bool, which gives 1, would fail a comparison with
// it.
VARIANT_BOOL vb(bool b) {
    return b ? VARIANT_TRUE : VARIANT_FALSE;
}

// Reference counting and the dispatch methods nobody calls, for every object below.
template <class I>
class object : public winplat::ext::counted<I, s_live> {
public:
    HRESULT WINAPI QueryInterface(const IID& riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == own_iid()) {
            *ppv = static_cast<I*>(this);
            // The base depends on the template argument, so without this-> the name would not be
            // looked up there.
            this->AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT WINAPI GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT WINAPI GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT WINAPI GetIDsOfNames(const IID&, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT WINAPI Invoke(DISPID, const IID&, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                          UINT*) override {
        return E_NOTIMPL;
    }

protected:
    // The one further id that QueryInterface accepts. A class that keeps this default answers to
    // IUnknown and IDispatch alone; manager overrides it so that it can be created by its own id.
    virtual const IID& own_iid() const { return IID_IUnknown; }
};

// An enumerator over items made on demand, 0..count-1.
template <class E, class Item, class Make>
class enumerator : public object<E> {
public:
    enumerator(size_t count, Make make) : m_count(count), m_make(make) {}
    HRESULT WINAPI get__NewEnum(IEnumVARIANT**) override { return E_NOTIMPL; }
    // Makes new objects on each fetch, and the caller must release them. With 3 items, Next(2)
    // gives 2 and S_OK, the following Next(2) gives 1 and S_FALSE, and after that 0 and S_FALSE.
    HRESULT WINAPI Next(ULONG count, Item** out, ULONG* fetched) override {
        if (!out)
            return E_POINTER;
        HRESULT hr;
        // Checked before anything is made, so a failed fetch leaves the position alone and a retry
        // misses no item.
        if (take_fetch_failure(&hr))
            return hr;
        ULONG n = 0;
        while (n < count && m_pos < m_count)
            out[n++] = m_make(m_pos++);
        if (fetched)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT WINAPI Skip(ULONG count) override {
        // Stops at the end: at position 1 of 3, Skip(5) goes to 3.
        m_pos = m_pos + count > m_count ? m_count : m_pos + count;
        return S_OK;
    }
    HRESULT WINAPI Reset() override {
        m_pos = 0;
        return S_OK;
    }
    HRESULT WINAPI Clone(E**) override { return E_NOTIMPL; }

private:
    size_t m_count;
    size_t m_pos = 0;
    Make m_make;
};

// Lets the compiler deduce the type of a lambda, which cannot be written out, while the caller
// names the two interfaces.
template <class E, class Item, class Make>
E* make_enumerator(size_t count, Make make) {
    return new enumerator<E, Item, Make>(count, make);
}

// The connection state methods that networks and connections share.
template <class I>
class state_object : public object<I> {
public:
    state_object(bool internet, bool connected) : m_internet(internet), m_connected(connected) {}
    HRESULT WINAPI get_IsConnectedToInternet(VARIANT_BOOL* c) override {
        *c = vb(m_internet);
        return S_OK;
    }
    HRESULT WINAPI get_IsConnected(VARIANT_BOOL* c) override {
        *c = vb(m_connected);
        return S_OK;
    }
    HRESULT WINAPI GetConnectivity(NLM_CONNECTIVITY* c) override {
        *c = m_internet ? NLM_CONNECTIVITY_IPV4_INTERNET : NLM_CONNECTIVITY_DISCONNECTED;
        return S_OK;
    }

private:
    bool m_internet, m_connected;
};

class connection : public state_object<INetworkConnection> {
public:
    // Copies what it needs from n and keeps no reference, so a connection may outlive the list.
    connection(const network& n, GUID adapter)
        : state_object(n.internet, n.connected), m_adapter(adapter) {}
    HRESULT WINAPI GetNetwork(INetwork**) override { return E_NOTIMPL; }
    HRESULT WINAPI GetConnectionId(GUID* id) override {
        *id = m_adapter;
        return S_OK;
    }
    // The same value as the connection id, since the list knows a connection only by its adapter.
    HRESULT WINAPI GetAdapterId(GUID* id) override {
        *id = m_adapter;
        return S_OK;
    }

private:
    GUID m_adapter;
};

class network_object : public state_object<INetwork> {
public:
    // The base reads the list through all before it is moved into m_all. The move passes on the
    // pointer, not the vector, so its elements stay where they are.
    network_object(networks_ptr all, size_t index)
        : state_object((*all)[index].internet, (*all)[index].connected), m_all(std::move(all)),
          m_n((*m_all)[index]) {}
    HRESULT WINAPI GetName(BSTR* name) override {
        *name = SysAllocString(m_n.name.c_str());
        return S_OK;
    }
    HRESULT WINAPI SetName(BSTR) override { return E_NOTIMPL; }
    HRESULT WINAPI GetDescription(BSTR* d) override { return GetName(d); }
    HRESULT WINAPI SetDescription(BSTR) override { return E_NOTIMPL; }
    HRESULT WINAPI GetNetworkId(GUID*) override { return E_NOTIMPL; }
    HRESULT WINAPI GetDomainType(LONG*) override { return E_NOTIMPL; }
    HRESULT WINAPI GetNetworkConnections(IEnumNetworkConnections** out) override {
        if (!out)
            return E_POINTER;
        networks_ptr all = m_all;
        // The enumerator may outlive this network object. The lambda holds n by reference, and its
        // copy of all, though not read, keeps the list that n lies in alive.
        const network& n = m_n;
        *out = make_enumerator<IEnumNetworkConnections, INetworkConnection>(
            n.adapters.size(), [all, &n](size_t i) -> INetworkConnection* {
                return new connection(n, n.adapters[i]);
            });
        return S_OK;
    }
    HRESULT WINAPI GetTimeCreatedAndConnected(DWORD*, DWORD*, DWORD*, DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT WINAPI GetCategory(LONG*) override { return E_NOTIMPL; }
    HRESULT WINAPI SetCategory(LONG) override { return E_NOTIMPL; }

private:
    // Must stay declared before m_n, which is bound to an element reached through it; members are
    // initialised in the order of declaration.
    networks_ptr m_all;
    const network& m_n;
};

class manager : public object<INetworkListManager> {
public:
    HRESULT WINAPI GetNetworks(NLM_ENUM_NETWORK flags, IEnumNetworks** out) override {
        if (!out)
            return E_POINTER;
        networks_ptr all;
        {
            std::lock_guard<std::mutex> g(s_lock);
            // Takes the current list once, so filter and enumerator agree even if a test sets
            // another in between.
            all = s_networks;
        }
        // The networks that pass the filter, by their place in the list.
        auto picked = std::make_shared<std::vector<size_t>>();
        for (size_t i = 0; i < all->size(); ++i) {
            const bool c = (*all)[i].connected;
            // For connected, disconnected, connected and the connected flag alone, picked is {0,
            // 2}, so item 1 of the enumerator is network 2. With neither flag set, the enumerator
            // is empty.
            if ((c && (flags & NLM_ENUM_NETWORK_CONNECTED)) ||
                (!c && (flags & NLM_ENUM_NETWORK_DISCONNECTED)))
                picked->push_back(i);
        }
        *out = make_enumerator<IEnumNetworks, INetwork>(
            picked->size(),
            [all, picked](size_t i) -> INetwork* { return new network_object(all, (*picked)[i]); });
        return S_OK;
    }
    HRESULT WINAPI GetNetwork(GUID, INetwork**) override { return E_NOTIMPL; }
    HRESULT WINAPI GetNetworkConnections(IEnumNetworkConnections**) override { return E_NOTIMPL; }
    HRESULT WINAPI GetNetworkConnection(GUID, INetworkConnection**) override { return E_NOTIMPL; }
    HRESULT WINAPI get_IsConnectedToInternet(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT WINAPI get_IsConnected(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT WINAPI GetConnectivity(NLM_CONNECTIVITY*) override { return E_NOTIMPL; }

protected:
    const IID& own_iid() const override { return IID_INetworkListManager; }
};

winplat::ext::static_factory<manager> s_factory;

} // namespace

namespace winplat::nlm_test {

// Copies the caller's list. The old one is freed when the last object using it goes.
void set_networks(const std::vector<network>& networks) {
    {
        std::lock_guard<std::mutex> g(s_lock);
        s_networks = std::make_shared<std::vector<network>>(networks);
    }
    winplat::com_test::register_class_object(CLSID_NetworkListManager, &s_factory);
}

// S_OK disarms it. The failure stays armed until a Next takes it, as GetNetworks and
// GetNetworkConnections do not look at it.
void fail_next_fetch(HRESULT hr) {
    std::lock_guard<std::mutex> g(s_lock);
    s_fetch_failure = hr;
}

// Zero disarms it. The code arrives at the caller of Next as a seh_exception.
void fault_next_fetch(DWORD code) {
    std::lock_guard<std::mutex> g(s_lock);
    s_fetch_fault = code;
}

long live_objects() {
    return s_live.load();
}

} // namespace winplat::nlm_test
