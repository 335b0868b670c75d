// Core Audio over a scripted machine: endpoints, their sessions and the notifications of
// the audio service, as tests set them.
#include <windows.h>

#include "ext_internal.h"

#include "audiopolicy.h"
#include "winplat_handle.h"
#include "winplat_seh.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

// Tests set the scripted state through winplat::audio_test, and callers read it through a chain of
// COM objects: enumerator, collection, device, session_manager, session_enumerator and
// session_control. A device or session_manager keeps just an endpoint id and looks it up in
// s_endpoints when a call depends on it, so a new list also changes the answers of objects already
// handed out. The collection, session_enumerator and session_control work from copies. The raise
// functions take references to registered callbacks under s_lock, then run them on another thread
// with the lock free. set_endpoints registers the factory, so it comes before creating the
// enumerator.
const CLSID CLSID_MMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
const IID IID_IMMDeviceEnumerator = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
const IID IID_IMMNotificationClient = {
    0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};
const IID IID_IAudioEndpointVolumeCallback = {
    0x657804FA, 0xD6AD, 0x4496, {0x8A, 0x60, 0x35, 0x27, 0x52, 0xAF, 0x4F, 0x89}};
const IID IID_IAudioSessionManager2 = {
    0x77AA99A0, 0x1BD6, 0x484F, {0x8B, 0xC7, 0x2C, 0x65, 0x4C, 0x9A, 0x9B, 0x6F}};
const IID IID_IAudioSessionControl = {
    0xF4B1A599, 0x7266, 0x4319, {0xA8, 0xCA, 0xE7, 0x0A, 0xCB, 0x11, 0xE8, 0xCD}};
const IID IID_IAudioSessionControl2 = {
    0xBFB7FF88, 0x7239, 0x4FC9, {0x8F, 0xA2, 0x07, 0xC9, 0x50, 0xBE, 0x9C, 0x6D}};
const IID IID_IAudioSessionNotification = {
    0x641DD20B, 0x4D41, 0x49CC, {0xAB, 0xA3, 0x17, 0x4B, 0x94, 0x07, 0xBB, 0xDD}};
const IID IID_IAudioSessionEvents = {
    0x24918ACC, 0x64B3, 0x37C1, {0x8C, 0xA9, 0x74, 0xA6, 0x6E, 0x99, 0x57, 0xA8}};

extern "C" {
LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) {
    // A request for zero bytes still allocates one, so null can't be the normal answer to an empty
    // request.
    return malloc(cb ? cb : 1);
}
void WINAPI CoTaskMemFree(LPVOID pv) {
    free(pv);
}
}

namespace {

using winplat::audio_test::endpoint;
using winplat::audio_test::session;

// Handed to the counted base of each object class here as its counter; live_objects reads it so
// that a test can look for leaked references. reset leaves it alone, because objects a caller
// still holds remain alive.
std::atomic<long> s_live{0};
// Guards the script and the three registration lists below. It is not recursive, so code that
// holds it must not call a method that takes it, such as device::GetState.
std::mutex s_lock;
std::vector<endpoint> s_endpoints;
// One-shot: the next EnumAudioEndpoints returns it and puts S_OK back. Only negative values count
// as a failure.
HRESULT s_enum_failure = S_OK;
// One-shot like s_enum_failure, but thrown as an seh_exception. Zero means that no fault is
// pending.
DWORD s_enum_fault = 0;
std::vector<IMMNotificationClient*> s_clients;
// Each entry pairs a callback with the endpoint id of the manager it was registered through, so
// raise_session_created can pick the callbacks of one endpoint. The entry owns one reference.
std::vector<std::pair<std::u16string, IAudioSessionNotification*>> s_session_notifications;
std::vector<IAudioSessionEvents*> s_event_sinks;

// Gives the caller its own copy, to be freed with CoTaskMemFree. The size counts the terminator: a
// two-character name takes (2 + 1) * 2 = 6 bytes.
LPWSTR task_copy(const std::u16string& s) {
    auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
    memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return p;
}

// The caller must hold s_lock for as long as it uses the result, which points into s_endpoints and
// dangles once set_endpoints or reset replaces the contents. Null means that the script no longer
// has, or never had, this id.
const endpoint* find_endpoint(const std::u16string& id) {
    for (const auto& e : s_endpoints)
        if (e.id == id)
            return &e;
    return nullptr;
}

template <class I>
class object : public winplat::ext::counted<I, s_live> {
protected:
    HRESULT answer(bool match, void** ppv) {
        if (!ppv)
            return E_POINTER;
        if (!match) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<I*>(this);
        this->AddRef();
        return S_OK;
    }
};

// Takes s_lock itself, unlike remove_registration. Duplicates are kept: a callback registered
// twice has two entries and two references, gets each event twice and must be removed twice.
template <class T>
HRESULT add_registration(std::vector<T*>& list, T* p) {
    if (!p)
        return E_POINTER;
    std::lock_guard<std::mutex> g(s_lock);
    p->AddRef();
    list.push_back(p);
    return S_OK;
}

// The caller must already hold s_lock. Removes the first match only and drops the one reference
// which that entry held; a pointer that isn't listed is ignored, so the unregister methods still
// return S_OK.
template <class T>
void remove_registration(std::vector<T*>& list, T* p) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if (*it == p) {
            list.erase(it);
            p->Release();
            return;
        }
}

// The count and the items of the session and device lists: an item past the end is
// E_INVALIDARG with a null out; make makes the item at a valid index.
template <class Count>
HRESULT count_of(size_t n, Count* out) {
    if (!out)
        return E_POINTER;
    *out = static_cast<Count>(n);
    return S_OK;
}

// The index is a long long so that both callers fit without wrapping: the int -1 of GetSession
// stays negative and is refused, and the UINT 4294967295 of Item stays large and fails the upper
// check.
template <class Out, class Make>
HRESULT item_at(long long i, size_t n, Out** out, Make make) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (i < 0 || i >= static_cast<long long>(n))
        return E_INVALIDARG;
    return make(static_cast<size_t>(i), out);
}

// Answers from its own copy of the scripted session, so later changes to the script don't reach a
// control that was already handed out.
class session_control : public object<IAudioSessionControl2> {
public:
    explicit session_control(session s) : m_s(std::move(s)) {}
    HRESULT WINAPI QueryInterface(const IID& riid, void** ppv) override {
        // With no_control2 set, the object still answers for IAudioSessionControl but refuses
        // IAudioSessionControl2, which lets a test drive the path of a caller that can't get the
        // process id.
        return answer(riid == IID_IUnknown || riid == IID_IAudioSessionControl ||
                          (riid == IID_IAudioSessionControl2 && !m_s.no_control2),
                      ppv);
    }
    HRESULT WINAPI GetState(AudioSessionState* out) override {
        if (!out)
            return E_POINTER;
        *out = static_cast<AudioSessionState>(m_s.state);
        return S_OK;
    }
    HRESULT WINAPI GetDisplayName(LPWSTR* out) override {
        // null_name yields S_OK with a null string, which differs from an empty display name: that
        // one yields an allocated string holding just the terminator.
        if (!out)
            return E_POINTER;
        *out = m_s.null_name ? nullptr : task_copy(m_s.display_name);
        return S_OK;
    }
    HRESULT WINAPI SetDisplayName(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
    HRESULT WINAPI GetIconPath(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT WINAPI SetIconPath(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
    HRESULT WINAPI GetGroupingParam(GUID*) override { return E_NOTIMPL; }
    HRESULT WINAPI SetGroupingParam(LPCGUID, LPCGUID) override { return E_NOTIMPL; }
    // Sinks go into one list for the whole process, with no note of the session they came from, so
    // raise_session_state_changed reaches them all.
    HRESULT WINAPI RegisterAudioSessionNotification(IAudioSessionEvents* sink) override {
        return add_registration(s_event_sinks, sink);
    }
    HRESULT WINAPI UnregisterAudioSessionNotification(IAudioSessionEvents* sink) override {
        std::lock_guard<std::mutex> g(s_lock);
        remove_registration(s_event_sinks, sink);
        return S_OK;
    }
    HRESULT WINAPI GetSessionIdentifier(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT WINAPI GetSessionInstanceIdentifier(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT WINAPI GetProcessId(DWORD* out) override {
        if (!out)
            return E_POINTER;
        *out = m_s.pid;
        return S_OK;
    }
    // S_FALSE is the "no" answer of this method and also a success code, so callers have to
    // compare with S_OK instead of using SUCCEEDED.
    HRESULT WINAPI IsSystemSoundsSession() override { return S_FALSE; }
    HRESULT WINAPI SetDuckingPreference(BOOL) override { return S_OK; }

private:
    session m_s;
};

// Holds the sessions as they were when GetSessionEnumerator ran, which keeps the count and the
// indexes steady while a caller walks them.
class session_enumerator : public object<IAudioSessionEnumerator> {
public:
    explicit session_enumerator(std::vector<session> s) : m_s(std::move(s)) {}
    HRESULT WINAPI QueryInterface(const IID& riid, void** ppv) override {
        return answer(riid == IID_IUnknown, ppv);
    }
    HRESULT WINAPI GetCount(int* out) override { return count_of(m_s.size(), out); }
    HRESULT WINAPI GetSession(int i, IAudioSessionControl** out) override {
        return item_at(i, m_s.size(), out, [&](size_t k, IAudioSessionControl** made) -> HRESULT {
            // A scripted failure affects this index alone. GetCount still includes the session,
            // and the output stays null because item_at cleared it.
            if (m_s[k].get_fails)
                return E_FAIL;
            *made = new session_control(m_s[k]);
            // The new control goes out without an AddRef: the reference it was created with
            // becomes the caller's. The other methods that make objects here do the same.
            return S_OK;
        });
    }

private:
    std::vector<session> m_s;
};

class session_manager : public object<IAudioSessionManager2> {
public:
    explicit session_manager(std::u16string id) : m_id(std::move(id)) {}
    HRESULT WINAPI QueryInterface(const IID& riid, void** ppv) override {
        return answer(riid == IID_IUnknown || riid == IID_IAudioSessionManager2, ppv);
    }
    HRESULT WINAPI GetAudioSessionControl(LPCGUID, DWORD, IAudioSessionControl**) override {
        return E_NOTIMPL;
    }
    HRESULT WINAPI GetSimpleAudioVolume(LPCGUID, DWORD, IUnknown**) override { return E_NOTIMPL; }
    HRESULT WINAPI GetSessionEnumerator(IAudioSessionEnumerator** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // Held until the enumerator has copied e->sessions, since e points into the shared list.
        std::lock_guard<std::mutex> g(s_lock);
        const endpoint* e = find_endpoint(m_id);
        if (!e)
            return static_cast<HRESULT>(0x88890004); // AUDCLNT_E_DEVICE_INVALIDATED
        // Only negative values are failures, so an endpoint scripted with S_OK goes on to the
        // enumerator.
        if (e->enumerator_hr < 0)
            return e->enumerator_hr;
        *out = new session_enumerator(e->sessions);
        return S_OK;
    }
    HRESULT WINAPI RegisterSessionNotification(IAudioSessionNotification* n) override {
        if (!n)
            return E_POINTER;
        std::lock_guard<std::mutex> g(s_lock);
        const endpoint* e = find_endpoint(m_id);
        // An id that the script doesn't know is accepted here, unlike in GetSessionEnumerator;
        // only a scripted register_hr refuses the registration, and then no reference is taken.
        if (e && e->register_hr < 0)
            return e->register_hr;
        n->AddRef();
        s_session_notifications.emplace_back(m_id, n);
        return S_OK;
    }
    HRESULT WINAPI UnregisterSessionNotification(IAudioSessionNotification* n) override {
        std::lock_guard<std::mutex> g(s_lock);
        // Both id and pointer must match, so a callback registered on two endpoints loses only the
        // entry of this manager's endpoint.
        for (auto it = s_session_notifications.begin(); it != s_session_notifications.end(); ++it)
            if (it->first == m_id && it->second == n) {
                s_session_notifications.erase(it);
                n->Release();
                break;
            }
        return S_OK;
    }
    HRESULT WINAPI RegisterDuckNotification(LPCWSTR, IUnknown*) override { return E_NOTIMPL; }
    HRESULT WINAPI UnregisterDuckNotification(IUnknown*) override { return E_NOTIMPL; }

private:
    std::u16string m_id;
};

class device : public object<IMMDevice> {
public:
    explicit device(std::u16string id) : m_id(std::move(id)) {}
    HRESULT WINAPI QueryInterface(const IID& riid, void** ppv) override {
        return answer(riid == IID_IUnknown, ppv);
    }
    HRESULT WINAPI Activate(const IID& iid, DWORD, void*, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        {
            // The inner scope ends the lock before the manager is made, and the scripted
            // activate_hr is reported ahead of an unsupported interface id.
            std::lock_guard<std::mutex> g(s_lock);
            const endpoint* e = find_endpoint(m_id);
            if (!e)
                return static_cast<HRESULT>(0x88890004);
            if (e->activate_hr < 0)
                return e->activate_hr;
        }
        if (iid != IID_IAudioSessionManager2)
            return E_NOINTERFACE;
        *out = static_cast<IAudioSessionManager2*>(new session_manager(m_id));
        return S_OK;
    }
    HRESULT WINAPI OpenPropertyStore(DWORD, IPropertyStore**) override { return E_NOTIMPL; }
    HRESULT WINAPI GetId(LPWSTR* out) override {
        if (!out)
            return E_POINTER;
        *out = task_copy(m_id);
        return S_OK;
    }
    HRESULT WINAPI GetState(DWORD* out) override {
        if (!out)
            return E_POINTER;
        std::lock_guard<std::mutex> g(s_lock);
        // A device whose endpoint has left the script reports DEVICE_STATE_NOTPRESENT with S_OK,
        // while Activate on the same device fails.
        const endpoint* e = find_endpoint(m_id);
        *out = e ? e->state : DEVICE_STATE_NOTPRESENT;
        return S_OK;
    }

private:
    std::u16string m_id;
};

// Keeps ids, not endpoints: the membership is fixed at enumeration, but each device made from it
// reads the current script.
class collection : public object<IMMDeviceCollection> {
public:
    explicit collection(std::vector<std::u16string> ids) : m_ids(std::move(ids)) {}
    HRESULT WINAPI QueryInterface(const IID& riid, void** ppv) override {
        return answer(riid == IID_IUnknown, ppv);
    }
    HRESULT WINAPI GetCount(UINT* out) override { return count_of(m_ids.size(), out); }
    HRESULT WINAPI Item(UINT i, IMMDevice** out) override {
        return item_at(i, m_ids.size(), out, [&](size_t k, IMMDevice** made) -> HRESULT {
            *made = new device(m_ids[k]);
            return S_OK;
        });
    }

private:
    std::vector<std::u16string> m_ids;
};

class enumerator : public object<IMMDeviceEnumerator> {
public:
    HRESULT WINAPI QueryInterface(const IID& riid, void** ppv) override {
        return answer(riid == IID_IUnknown || riid == IID_IMMDeviceEnumerator, ppv);
    }
    HRESULT WINAPI EnumAudioEndpoints(EDataFlow flow, DWORD mask,
                                      IMMDeviceCollection** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        std::vector<std::u16string> ids;
        {
            std::unique_lock<std::mutex> g(s_lock);
            // A fault is taken ahead of a failure, and each is cleared as it is used. With both
            // set, the first call throws, the second returns the failure and the third lists the
            // endpoints.
            if (DWORD code = s_enum_fault) {
                s_enum_fault = 0;
                g.unlock();
                throw winplat::seh_exception{code};
            }
            if (s_enum_failure < 0) {
                HRESULT hr = s_enum_failure;
                s_enum_failure = S_OK;
                return hr;
            }
            // The state is tested as a bit mask: an active endpoint (1) passes the mask 1, an
            // unplugged one (8) gives 8 & 1 = 0 and is left out. An endpoint with state 0 matches
            // no mask.
            for (const auto& e : s_endpoints)
                if ((flow == eAll || e.flow == flow) && (e.state & mask))
                    ids.push_back(e.id);
        }
        *out = new collection(std::move(ids));
        return S_OK;
    }
    HRESULT WINAPI GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice**) override {
        return E_NOTIMPL;
    }
    HRESULT WINAPI GetDevice(LPCWSTR, IMMDevice**) override { return E_NOTIMPL; }
    HRESULT WINAPI RegisterEndpointNotificationCallback(IMMNotificationClient* c) override {
        return add_registration(s_clients, c);
    }
    HRESULT WINAPI UnregisterEndpointNotificationCallback(IMMNotificationClient* c) override {
        std::lock_guard<std::mutex> g(s_lock);
        remove_registration(s_clients, c);
        return S_OK;
    }
};

winplat::ext::static_factory<enumerator> s_factory;

// Runs the calls on a thread of the audio service, with references held meanwhile.
template <class T, class Call>
void deliver(std::vector<T*> targets, Call call) {
    std::thread t([&] {
        for (T* p : targets)
            call(p);
    });
    // Waiting here means that a raise function returns only after its targets have run, so the
    // callbacks may use the caller's locals by reference. s_lock is free meanwhile, so a callback
    // can register or unregister without a deadlock.
    t.join();
    for (T* p : targets)
        p->Release();
}

// Call with s_lock held. The added references keep the targets alive if they are unregistered
// before delivery; deliver releases them.
template <class T>
std::vector<T*> referenced(const std::vector<T*>& list) {
    for (T* p : list)
        p->AddRef();
    return list;
}

} // namespace

namespace winplat::audio_test {

void set_endpoints(const std::vector<endpoint>& endpoints) {
    {
        std::lock_guard<std::mutex> g(s_lock);
        // Replaces the whole list. Registered callbacks stay and none is told of the change; a
        // test that wants an event raises it separately.
        s_endpoints = endpoints;
    }
    winplat::com_test::register_class_object(CLSID_MMDeviceEnumerator, &s_factory);
}

// A value that isn't negative triggers nothing, so passing S_OK cancels a pending failure.
void fail_next_enum(HRESULT hr) {
    std::lock_guard<std::mutex> g(s_lock);
    s_enum_failure = hr;
}

void fault_next_enum(DWORD code) {
    std::lock_guard<std::mutex> g(s_lock);
    s_enum_fault = code;
}

void raise_default_device_changed(int flow, int role, const std::u16string& id) {
    std::vector<IMMNotificationClient*> targets;
    {
        std::lock_guard<std::mutex> g(s_lock);
        targets = referenced(s_clients);
    }
    deliver(targets, [&](IMMNotificationClient* c) {
        c->OnDefaultDeviceChanged(static_cast<EDataFlow>(flow), static_cast<ERole>(role),
                                  id.c_str());
    });
}

// Sends the event only. GetState keeps answering from the script, so a test that needs both to
// agree sets the endpoints as well.
void raise_device_state_changed(const std::u16string& id, DWORD state) {
    std::vector<IMMNotificationClient*> targets;
    {
        std::lock_guard<std::mutex> g(s_lock);
        targets = referenced(s_clients);
    }
    deliver(targets, [&](IMMNotificationClient* c) { c->OnDeviceStateChanged(id.c_str(), state); });
}

void raise_session_created(const std::u16string& endpoint_id, const session& s) {
    std::vector<IAudioSessionNotification*> targets;
    {
        std::lock_guard<std::mutex> g(s_lock);
        for (auto& [id, n] : s_session_notifications)
            if (id == endpoint_id) {
                n->AddRef();
                targets.push_back(n);
            }
    }
    // All targets share one control. The reference from its creation keeps it alive through the
    // delivery, and a target that wants it for longer must add its own.
    auto* control = new session_control(s);
    deliver(targets, [&](IAudioSessionNotification* n) { n->OnSessionCreated(control); });
    control->Release();
}

// Changes no scripted session: GetState on existing controls still gives the state they were made
// with.
void raise_session_state_changed(int state) {
    std::vector<IAudioSessionEvents*> targets;
    {
        std::lock_guard<std::mutex> g(s_lock);
        targets = referenced(s_event_sinks);
    }
    deliver(targets, [&](IAudioSessionEvents* e) {
        e->OnStateChanged(static_cast<AudioSessionState>(state));
    });
}

long live_objects() {
    return s_live.load();
}

int endpoint_callbacks() {
    std::lock_guard<std::mutex> g(s_lock);
    return static_cast<int>(s_clients.size());
}

int session_notifications() {
    std::lock_guard<std::mutex> g(s_lock);
    return static_cast<int>(s_session_notifications.size());
}

int session_event_sinks() {
    std::lock_guard<std::mutex> g(s_lock);
    return static_cast<int>(s_event_sinks.size());
}

void reset() {
    // References are collected under the lock and released after it, because a final Release can
    // run a destructor that calls back into this code and would block on s_lock.
    std::vector<IUnknown*> drop;
    {
        std::lock_guard<std::mutex> g(s_lock);
        s_endpoints.clear();
        s_enum_failure = S_OK;
        s_enum_fault = 0;
        for (auto* c : s_clients)
            drop.push_back(c);
        for (auto& [id, n] : s_session_notifications)
            drop.push_back(n);
        for (auto* e : s_event_sinks)
            drop.push_back(e);
        s_clients.clear();
        s_session_notifications.clear();
        s_event_sinks.clear();
    }
    for (auto* p : drop)
        p->Release();
}

} // namespace winplat::audio_test
