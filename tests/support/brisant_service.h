// A stand-in for the Brisant network service's COM server: the eight dual interfaces by
// slot, scripted arrays and per-slot HRESULTs, recorded limit and mode calls, and counted
// references so that a test sees every leak.
#pragma once

#include "bandwarden/brisant_service.h"

#include <ext_test.h>
#include <windows.h>
#include <winplat_seh.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bwtest {

// One typed array as the service hands it out; `vt` other than the expected type makes a
// mistyped array, `absent` a null one.
struct scripted_array {
    VARTYPE vt = VT_EMPTY;
    std::vector<std::u16string> texts;
    std::vector<LONGLONG> numbers;
    bool absent = false;
};

struct gateway {
    std::u16string mac;
    std::u16string name;
    LONG id = 0;
    std::u16string ipv4 = u"192.168.1.1";
    LONGLONG upload_bps = -1;
    LONGLONG download_bps = -1;
    LONGLONG last_connected = 0;
};

struct service_interface {
    std::u16string mac;
    std::u16string name;
    LONG device_id = 0;
    LONG gateway_id = 0;
    LONG type_flags = 1;
    LONG state = 1;
};

// One entry of the service's process or domain list, and what its lookup answers.
struct traffic_entry {
    std::u16string name;
    LONG device_id = 0;
    LONGLONG sent = 0;
    LONGLONG received = 0;
};

struct lookup_answer {
    std::u16string category = u"Default";
    LONG priority = 3;
};

struct limit_call {
    std::u16string mac;
    LONGLONG upload_bps;
    LONGLONG download_bps;
};

struct mode_call {
    LONG a, b, mode, gateway_id;
    std::u16string mac, text;
};

class brisant_service;

namespace detail {

inline std::atomic<long>& live_objects() {
    static std::atomic<long> n{0};
    return n;
}

template <class I>
class object : public I {
public:
    object(brisant_service* s, const IID& iid, const char* name)
        : m_s(s), m_iid(iid), m_name(name) {
        ++live_objects();
    }
    virtual ~object() { --live_objects(); }
    HRESULT WINAPI QueryInterface(const IID& riid, void** ppv) override;
    ULONG WINAPI AddRef() override { return ++m_refs; }
    ULONG WINAPI Release() override {
        ULONG n = --m_refs;
        if (n == 0)
            delete this;
        return n;
    }
    HRESULT WINAPI GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT WINAPI GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT WINAPI GetIDsOfNames(const IID&, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT WINAPI Invoke(DISPID, const IID&, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                          UINT*) override {
        return E_NOTIMPL;
    }

protected:
    brisant_service* m_s;

private:
    std::atomic<ULONG> m_refs{1};
    IID m_iid;
    const char* m_name;
};

} // namespace detail

class brisant_service {
public:
    brisant_service() {
        s_current = this;
        winplat::com_test::register_class_object(CLSID_BrisantNetworkService, &m_factory);
    }
    ~brisant_service() {
        winplat::com_test::register_class_object(CLSID_BrisantNetworkService, nullptr);
        set_present(false);
        s_current = nullptr;
    }
    brisant_service(const brisant_service&) = delete;
    brisant_service& operator=(const brisant_service&) = delete;

    // The service's presence: its service entry running and its global mutex.
    void set_present(bool on) {
        if (on) {
            winplat::ext_test::scm_set_service(u"Brisant Network Service", SERVICE_RUNNING, 1);
            if (!m_mutex)
                m_mutex = CreateMutexW(nullptr, FALSE, u"Global\\BrisantNetworkService");
        } else {
            winplat::ext_test::scm_remove_service(u"Brisant Network Service");
            if (m_mutex)
                CloseHandle(m_mutex);
            m_mutex = nullptr;
        }
    }

    // --- Script. Results by method name ("Initialize", "GetFactoryManager",
    // "GetNetworkManager", "SetNetworkLimits", ...); a manager listed in `yields_null`
    // answers S_OK with no interface; `qi_result` fails the query for an interface name.
    std::map<std::string, HRESULT> result;
    std::set<std::string> yields_null;
    std::map<std::string, HRESULT> qi_result;
    // A method listed here faults inside the service (a machine fault with that code) instead
    // of answering.
    std::map<std::string, DWORD> faults;
    LONG multi_interface_flag = 0;
    LONG bwc_flag = 0;
    std::vector<gateway> gateways;
    std::vector<service_interface> interfaces;
    // Replaces one of the nine gateway arrays (index 0..8) or six interface arrays.
    std::map<int, scripted_array> info_override;
    std::map<int, scripted_array> interface_override;
    // A limit call updates the gateway's reported limits unless this is clear.
    bool limits_follow_calls = true;
    std::vector<traffic_entry> processes;
    std::vector<traffic_entry> domains;
    // Replaces one of the thirteen list arrays (index 0..12) of both lists.
    std::map<int, scripted_array> list_override;
    std::map<std::u16string, lookup_answer> lookups;
    // The first three arguments of the last Initialize.
    std::vector<LONG> initialize_args;

    // --- Record.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_calls;
    }
    std::vector<limit_call> limit_calls() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_limits;
    }
    std::vector<mode_call> mode_calls() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_modes;
    }
    void clear_record() {
        std::lock_guard<std::mutex> g(m_lock);
        m_calls.clear();
        m_limits.clear();
        m_modes.clear();
    }
    static long live_objects() { return detail::live_objects().load(); }

    // --- Used by the objects.
    static brisant_service* current() { return s_current; }
    HRESULT call(const std::string& name) {
        std::lock_guard<std::mutex> g(m_lock);
        m_calls.push_back(name);
        if (auto f = faults.find(name); f != faults.end())
            throw winplat::seh_exception{f->second};
        auto it = result.find(name);
        return it == result.end() ? S_OK : it->second;
    }
    HRESULT qi(const char* name) {
        auto it = qi_result.find(name);
        return it == qi_result.end() ? S_OK : it->second;
    }
    void record_limit(const limit_call& c) {
        std::lock_guard<std::mutex> g(m_lock);
        m_limits.push_back(c);
        if (limits_follow_calls)
            for (auto& gw : gateways)
                if (gw.mac == c.mac) {
                    gw.upload_bps = c.upload_bps;
                    gw.download_bps = c.download_bps;
                }
    }
    void record_mode(const mode_call& c) {
        std::lock_guard<std::mutex> g(m_lock);
        m_modes.push_back(c);
    }

    static SAFEARRAY* make_array(const scripted_array& a) {
        if (a.absent)
            return nullptr;
        size_t n = a.vt == VT_BSTR ? a.texts.size() : a.numbers.size();
        SAFEARRAY* sa = SafeArrayCreateVector(a.vt, 0, static_cast<ULONG>(n));
        for (LONG i = 0; i < static_cast<LONG>(n); ++i) {
            if (a.vt == VT_BSTR) {
                BSTR b = SysAllocString(a.texts[i].c_str());
                SafeArrayPutElement(sa, &i, b);
                SysFreeString(b);
            } else {
                LONGLONG v = a.numbers[i];
                LONG l = static_cast<LONG>(v);
                SHORT s = static_cast<SHORT>(v);
                void* p = a.vt == VT_I8 || a.vt == VT_UI8    ? static_cast<void*>(&v)
                          : a.vt == VT_I2 || a.vt == VT_BOOL ? static_cast<void*>(&s)
                                                             : static_cast<void*>(&l);
                SafeArrayPutElement(sa, &i, p);
            }
        }
        return sa;
    }
    static scripted_array texts(std::vector<std::u16string> t) {
        scripted_array a;
        a.vt = VT_BSTR;
        a.texts = std::move(t);
        return a;
    }
    static scripted_array numbers(VARTYPE vt, std::vector<LONGLONG> n) {
        scripted_array a;
        a.vt = vt;
        a.numbers = std::move(n);
        return a;
    }
    std::vector<scripted_array> info_arrays() {
        std::vector<std::u16string> macs, names, ipv4, other;
        std::vector<LONGLONG> ids, flags, up, down, last;
        for (auto& g : gateways) {
            macs.push_back(g.mac);
            names.push_back(g.name);
            ids.push_back(g.id);
            flags.push_back(0);
            ipv4.push_back(g.ipv4);
            other.push_back(u"");
            up.push_back(g.upload_bps);
            down.push_back(g.download_bps);
            last.push_back(g.last_connected);
        }
        std::vector<scripted_array> v = {
            texts(macs),         texts(names), numbers(VT_I4, ids), numbers(VT_BOOL, flags),
            texts(ipv4),         texts(other), numbers(VT_I8, up),  numbers(VT_I8, down),
            numbers(VT_I8, last)};
        for (auto& [i, a] : info_override)
            v.at(i) = a;
        return v;
    }
    std::vector<scripted_array> list_arrays(const std::vector<traffic_entry>& list) {
        std::vector<std::u16string> names, t2, t3;
        std::vector<LONGLONG> flags, dev, i6, sent, received, i9, i10, i11, i12, i13;
        for (auto& e : list) {
            names.push_back(e.name);
            t2.push_back(u"");
            t3.push_back(u"");
            flags.push_back(0);
            dev.push_back(e.device_id);
            i6.push_back(0);
            sent.push_back(e.sent);
            received.push_back(e.received);
            i9.push_back(0);
            i10.push_back(0);
            i11.push_back(0);
            i12.push_back(0);
            i13.push_back(0);
        }
        std::vector<scripted_array> v = {texts(names),
                                         texts(t2),
                                         texts(t3),
                                         numbers(VT_BOOL, flags),
                                         numbers(VT_I4, dev),
                                         numbers(VT_I4, i6),
                                         numbers(VT_I8, sent),
                                         numbers(VT_I8, received),
                                         numbers(VT_I8, i9),
                                         numbers(VT_I8, i10),
                                         numbers(VT_I4, i11),
                                         numbers(VT_I4, i12),
                                         numbers(VT_I8, i13)};
        for (auto& [i, a] : list_override)
            v.at(i) = a;
        return v;
    }
    lookup_answer lookup(const std::u16string& name) {
        auto it = lookups.find(name);
        return it == lookups.end() ? lookup_answer() : it->second;
    }
    std::vector<scripted_array> interface_arrays() {
        std::vector<std::u16string> macs, names;
        std::vector<LONGLONG> dev, gw, type, state;
        for (auto& i : interfaces) {
            macs.push_back(i.mac);
            names.push_back(i.name);
            dev.push_back(i.device_id);
            gw.push_back(i.gateway_id);
            type.push_back(i.type_flags);
            state.push_back(i.state);
        }
        std::vector<scripted_array> v = {texts(macs),          texts(names),
                                         numbers(VT_I4, dev),  numbers(VT_I4, gw),
                                         numbers(VT_I4, type), numbers(VT_I4, state)};
        for (auto& [i, a] : interface_override)
            v.at(i) = a;
        return v;
    }

private:
    class factory : public IClassFactory {
    public:
        HRESULT WINAPI QueryInterface(const IID& riid, void** ppv) override {
            if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
                *ppv = static_cast<IClassFactory*>(this);
                AddRef();
                return S_OK;
            }
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        ULONG WINAPI AddRef() override { return 2; }
        ULONG WINAPI Release() override { return 1; }
        HRESULT WINAPI CreateInstance(IUnknown* outer, const IID& riid, void** ppv) override;
        HRESULT WINAPI LockServer(BOOL) override { return S_OK; }
    };

    static inline brisant_service* s_current = nullptr;
    factory m_factory;
    HANDLE m_mutex = nullptr;
    std::mutex m_lock;
    std::vector<std::string> m_calls;
    std::vector<limit_call> m_limits;
    std::vector<mode_call> m_modes;
};

namespace detail {

template <class I>
HRESULT WINAPI object<I>::QueryInterface(const IID& riid, void** ppv) {
    *ppv = nullptr;
    if (IsEqualIID(riid, m_iid)) {
        HRESULT hr = m_s->qi(m_name);
        if (hr < 0)
            return hr;
    } else if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch)) {
        return E_NOINTERFACE;
    }
    *ppv = static_cast<I*>(this);
    AddRef();
    return S_OK;
}

// Hands out a new object through an out pointer as the method name's script says.
template <class T>
HRESULT hand_out(brisant_service* s, const std::string& method, IUnknown** out) {
    *out = nullptr;
    HRESULT hr = s->call(method);
    if (hr < 0 || s->yields_null.count(method))
        return hr;
    *out = static_cast<IUnknown*>(new T(s));
    return hr;
}

inline void fill(SAFEARRAY** out, const scripted_array& a) {
    *out = brisant_service::make_array(a);
}

// A list method's reply: every out array cleared, the scripted result, then the arrays.
template <size_t N, class Arrays>
HRESULT reply(brisant_service* s, const char* name, SAFEARRAY** (&outs)[N], Arrays arrays) {
    for (auto* p : outs)
        *p = nullptr;
    HRESULT hr = s->call(name);
    if (hr < 0)
        return hr;
    auto v = arrays();
    for (size_t i = 0; i < N; ++i)
        fill(outs[i], v[i]);
    return hr;
}

class categories : public object<ICategoriesManager> {
public:
    explicit categories(brisant_service* s)
        : object(s, IID_ICategoriesManager, "ICategoriesManager") {}
};

class multi_interface : public object<IMultiInterfaceManager> {
public:
    explicit multi_interface(brisant_service* s)
        : object(s, IID_IMultiInterfaceManager, "IMultiInterfaceManager") {}
    HRESULT WINAPI GetMultiInterfaceFlag(LONG* on) override {
        HRESULT hr = m_s->call("GetMultiInterfaceFlag");
        if (hr >= 0)
            *on = m_s->multi_interface_flag;
        return hr;
    }
};

class external_state : public object<IExternalStateManager> {
public:
    explicit external_state(brisant_service* s)
        : object(s, IID_IExternalStateManager, "IExternalStateManager") {}
    HRESULT WINAPI SetMultiInterfaceMode(LONG a, LONG b, LONG mode, LONG id, BSTR mac,
                                         BSTR text) override {
        HRESULT hr = m_s->call("SetMultiInterfaceMode");
        m_s->record_mode({a, b, mode, id, std::u16string(mac, SysStringLen(mac)),
                          std::u16string(text, SysStringLen(text))});
        return hr;
    }
};

class configuration : public object<IConfigurationManager> {
public:
    explicit configuration(brisant_service* s)
        : object(s, IID_IConfigurationManager, "IConfigurationManager") {}
    HRESULT WINAPI Reserved7() override { return E_NOTIMPL; }
    HRESULT WINAPI Reserved8() override { return E_NOTIMPL; }
    HRESULT WINAPI Reserved9() override { return E_NOTIMPL; }
    HRESULT WINAPI Reserved10() override { return E_NOTIMPL; }
    HRESULT WINAPI Reserved11() override { return E_NOTIMPL; }
    HRESULT WINAPI Reserved12() override { return E_NOTIMPL; }
    HRESULT WINAPI Reserved13() override { return E_NOTIMPL; }
    HRESULT WINAPI GetBandwidthControlFlag(LONG* on) override {
        HRESULT hr = m_s->call("GetBandwidthControlFlag");
        if (hr >= 0)
            *on = m_s->bwc_flag;
        return hr;
    }
    HRESULT WINAPI PrepareLimitChange(LONG) override { return m_s->call("PrepareLimitChange"); }
};

class rules : public object<IRulesManager> {
public:
    explicit rules(brisant_service* s) : object(s, IID_IRulesManager, "IRulesManager") {}
    HRESULT WINAPI Reserved7() override { return E_NOTIMPL; }
    HRESULT WINAPI GetProcessList(SHORT, SAFEARRAY** a1, SAFEARRAY** a2, SAFEARRAY** a3,
                                  SAFEARRAY** a4, SAFEARRAY** a5, SAFEARRAY** a6, SAFEARRAY** a7,
                                  SAFEARRAY** a8, SAFEARRAY** a9, SAFEARRAY** a10, SAFEARRAY** a11,
                                  SAFEARRAY** a12, SAFEARRAY** a13) override {
        SAFEARRAY** outs[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13};
        return list(outs, "GetProcessList", m_s->processes);
    }
    HRESULT WINAPI LookupProcess(BSTR key, BSTR* category, SHORT*, SHORT*, LONG* priority, LONG*,
                                 LONG*) override {
        return answer(key, category, priority, "LookupProcess");
    }
    HRESULT WINAPI Reserved10() override { return E_NOTIMPL; }
    HRESULT WINAPI Reserved11() override { return E_NOTIMPL; }
    HRESULT WINAPI GetDomainList(SHORT, SAFEARRAY** a1, SAFEARRAY** a2, SAFEARRAY** a3,
                                 SAFEARRAY** a4, SAFEARRAY** a5, SAFEARRAY** a6, SAFEARRAY** a7,
                                 SAFEARRAY** a8, SAFEARRAY** a9, SAFEARRAY** a10, SAFEARRAY** a11,
                                 SAFEARRAY** a12, SAFEARRAY** a13) override {
        SAFEARRAY** outs[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13};
        return list(outs, "GetDomainList", m_s->domains);
    }
    HRESULT WINAPI LookupDomain(BSTR key, BSTR* category, SHORT*, SHORT*, LONG* priority, LONG*,
                                LONG*) override {
        return answer(key, category, priority, "LookupDomain");
    }

private:
    HRESULT list(SAFEARRAY** (&outs)[13], const char* name, const std::vector<traffic_entry>& l) {
        return reply(m_s, name, outs, [&] { return m_s->list_arrays(l); });
    }
    HRESULT answer(BSTR key, BSTR* category, LONG* priority, const char* name) {
        *category = nullptr;
        HRESULT hr = m_s->call(name);
        if (hr < 0)
            return hr;
        lookup_answer a = m_s->lookup(std::u16string(key, SysStringLen(key)));
        *category = SysAllocString(a.category.c_str());
        *priority = a.priority;
        return hr;
    }
};

class network : public object<INetworkManager> {
public:
    explicit network(brisant_service* s) : object(s, IID_INetworkManager, "INetworkManager") {}
    HRESULT WINAPI GetNetworkInterfaceList(SAFEARRAY** a1, SAFEARRAY** a2, SAFEARRAY** a3,
                                           SAFEARRAY** a4, SAFEARRAY** a5,
                                           SAFEARRAY** a6) override {
        SAFEARRAY** outs[] = {a1, a2, a3, a4, a5, a6};
        return reply(m_s, "GetNetworkInterfaceList", outs, [&] { return m_s->interface_arrays(); });
    }
    HRESULT WINAPI SetNetworkLimits(BSTR mac, LONGLONG up, LONGLONG down) override {
        HRESULT hr = m_s->call("SetNetworkLimits");
        if (hr >= 0)
            m_s->record_limit({std::u16string(mac, SysStringLen(mac)), up, down});
        return hr;
    }
    HRESULT WINAPI Reserved9() override { return E_NOTIMPL; }
    HRESULT WINAPI Reserved10() override { return E_NOTIMPL; }
    HRESULT WINAPI Reserved11() override { return E_NOTIMPL; }
    HRESULT WINAPI GetNetworkInfoList(SAFEARRAY** a1, SAFEARRAY** a2, SAFEARRAY** a3,
                                      SAFEARRAY** a4, SAFEARRAY** a5, SAFEARRAY** a6,
                                      SAFEARRAY** a7, SAFEARRAY** a8, SAFEARRAY** a9) override {
        SAFEARRAY** outs[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9};
        return reply(m_s, "GetNetworkInfoList", outs, [&] { return m_s->info_arrays(); });
    }
};

class factory_manager : public object<IFactoryManager> {
public:
    explicit factory_manager(brisant_service* s)
        : object(s, IID_IFactoryManager, "IFactoryManager") {}
    HRESULT WINAPI Reserved7() override { return E_NOTIMPL; }
    HRESULT WINAPI Reserved8() override { return E_NOTIMPL; }
    HRESULT WINAPI GetConfigurationManager(IUnknown** out) override {
        return hand_out<configuration>(m_s, "GetConfigurationManager", out);
    }
    HRESULT WINAPI GetNetworkManager(IUnknown** out) override {
        return hand_out<network>(m_s, "GetNetworkManager", out);
    }
    HRESULT WINAPI GetRulesManager(IUnknown** out) override {
        return hand_out<rules>(m_s, "GetRulesManager", out);
    }
    HRESULT WINAPI GetCategoriesManager(IUnknown** out) override {
        return hand_out<categories>(m_s, "GetCategoriesManager", out);
    }
    HRESULT WINAPI Reserved13() override { return E_NOTIMPL; }
    HRESULT WINAPI GetMultiInterfaceManager(IUnknown** out) override {
        return hand_out<multi_interface>(m_s, "GetMultiInterfaceManager", out);
    }
    HRESULT WINAPI Reserved15() override { return E_NOTIMPL; }
    HRESULT WINAPI Reserved16() override { return E_NOTIMPL; }
    HRESULT WINAPI GetExternalStateManager(IUnknown** out) override {
        return hand_out<external_state>(m_s, "GetExternalStateManager", out);
    }
};

class bandwidth_control : public object<IBandwidthControlManager> {
public:
    explicit bandwidth_control(brisant_service* s)
        : object(s, IID_IBandwidthControlManager, "IBandwidthControlManager") {}
    HRESULT WINAPI Initialize(LONG a, LONG b, LONG c, BSTR, BSTR) override {
        m_s->initialize_args = {a, b, c};
        return m_s->call("Initialize");
    }
    HRESULT WINAPI Reserved8() override { return E_NOTIMPL; }
    HRESULT WINAPI Reserved9() override { return E_NOTIMPL; }
    HRESULT WINAPI GetFactoryManager(IUnknown** out) override {
        return hand_out<factory_manager>(m_s, "GetFactoryManager", out);
    }
};

} // namespace detail

inline HRESULT WINAPI brisant_service::factory::CreateInstance(IUnknown* outer, const IID& riid,
                                                               void** ppv) {
    *ppv = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    brisant_service* s = brisant_service::current();
    HRESULT hr = s->call("CreateInstance");
    if (hr < 0)
        return hr;
    auto* o = new detail::bandwidth_control(s);
    hr = o->QueryInterface(riid, ppv);
    o->Release();
    return hr;
}

} // namespace bwtest
