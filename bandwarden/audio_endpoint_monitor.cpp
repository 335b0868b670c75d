// The Core Audio endpoint monitor: its COM identity, the attached render endpoints and the
// device and session notifications.
#include "bandwarden/audio_endpoint_monitor.h"

#include "bandwarden/abort.h"
#include "bandwarden/audio_log.h"
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/registry.h"
#include "bandwarden/tallyer_client.h"

#include <comdef.h>
#include <winplat_seh.h>

using bw::LOG_DEBUG;
using bw::LOG_ERROR;
using bw::LOG_WARN;
namespace audio = bw::audio;

CAudioEndpointMonitor* g_pAudioMonitor = nullptr;
int g_countAudioSpeakers = 0;

namespace {

constexpr DWORD kNoIndex = 0xFFFFFFFF;
constexpr DWORD kLastIndex = 100;

const char16_t* state_name(DWORD s) {
    switch (s) {
    case DEVICE_STATE_ACTIVE:
        return u"ACTIVE";
    case DEVICE_STATE_DISABLED:
        return u"DISABLED";
    case DEVICE_STATE_NOTPRESENT:
        return u"NOTPRESENT";
    case DEVICE_STATE_UNPLUGGED:
        return u"UNPLUGGED";
    default:
        return u"?????";
    }
}

const char16_t* flow_name(int f) {
    return f == eRender ? u"eRender" : f == eCapture ? u"eCapture" : u"?????";
}

const char16_t* role_name(int r) {
    return r == eConsole          ? u"eConsole"
           : r == eMultimedia     ? u"eMultimedia"
           : r == eCommunications ? u"eCommunications"
                                  : u"?????";
}

// The device id, or empty when it cannot be read.
std::u16string device_id(IMMDevice* d) {
    LPWSTR id = nullptr;
    if (d->GetId(&id) < 0 || !id)
        return {};
    std::u16string s(id);
    CoTaskMemFree(id);
    return s;
}

HRESULT create_enumerator(com_ref<IMMDeviceEnumerator>& out) {
    return CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                            reinterpret_cast<void**>(out.put()));
}

void write_monitor_on(DWORD v) {
    WriteRegistryDWORDParameter(HKEY_LOCAL_MACHINE, kBandkeepKey, u"AudioMonitorON", v);
}

} // namespace

CAudioEndpointMonitor::CAudioEndpointMonitor() {
    FillBrowserExes();
    InitCommonAppDataFolder();
    write_monitor_on(1);
}

CAudioEndpointMonitor::~CAudioEndpointMonitor() {
    m_spWatchedSession.reset();
    m_spDeviceEnumerator.reset();
}

HRESULT WINAPI CAudioEndpointMonitor::QueryInterface(const IID& riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMMNotificationClient) {
        *ppv = static_cast<IMMNotificationClient*>(this);
    } else if (riid == IID_IAudioEndpointVolumeCallback) {
        *ppv = static_cast<IAudioEndpointVolumeCallback*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG WINAPI CAudioEndpointMonitor::AddRef() {
    return ++m_refCount;
}

ULONG WINAPI CAudioEndpointMonitor::Release() {
    ULONG n = --m_refCount;
    if (n == 0)
        delete this;
    return n;
}

HRESULT InitializeAudioMonitor(DWORD mode, DWORD session_id) {
    if (!g_pAudioMonitor)
        return E_FAIL;
    return g_pAudioMonitor->Initialize(mode, session_id);
}

HRESULT CAudioEndpointMonitor::Initialize(DWORD mode, DWORD session_id) {
    m_mode = mode;
    if (mode == 3) {
        m_ActiveConsoleSessionId = session_id;
        m_logFileName = CommonAppDataFolderAsBuilt() + "AMT";
        if (session_id != kNoIndex)
            m_logFileName += std::to_string(session_id);
        m_logFileName += ".log";
        m_logFileNameW.assign(m_logFileName.begin(), m_logFileName.end());
    }
    m_spDeviceEnumerator.reset();
    HRESULT hr = create_enumerator(m_spDeviceEnumerator);
    if (hr >= 0) {
        hr = m_spDeviceEnumerator->RegisterEndpointNotificationCallback(this);
        if (hr >= 0) {
            m_endpointCallbackRegistered = TRUE;
            hr = AttachToDefaultEndpoint();
        }
    }
    if (mode == 1)
        CreateAllAudioMonitorThreads();
    return hr;
}

HRESULT CAudioEndpointMonitor::AttachToDefaultEndpoint() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const std::string t = audio::stamp();
    if (!m_spDeviceEnumerator)
        return E_FAIL;
    // Logs a failed step of the endpoint list; true when hr failed.
    const auto failed = [&](HRESULT hr, const char16_t* step) {
        if (hr >= 0)
            return false;
        audio::by_mode(m_mode, LOG_ERROR,
                       u"[%S]CAudioEndpointMonitor::AttachToDefaultEndpoint: "
                       u"spEndpoints->%s failed! 0x%08lx",
                       t.c_str(), step, static_cast<unsigned long>(hr));
        return true;
    };
    com_ref<IMMDeviceCollection> endpoints;
    HRESULT hr =
        m_spDeviceEnumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, endpoints.put());
    if (failed(hr, u"EnumAudioEndpoints"))
        return hr;
    UINT count = 0;
    hr = endpoints->GetCount(&count);
    if (failed(hr, u"GetCount"))
        return hr;
    int attached = 0;
    for (UINT i = 0; i < count; ++i) {
        com_ref<IMMDevice> d;
        if (endpoints->Item(i, d.put()) >= 0 && AttachToDefaultEndpointForIndex(i, d.get()) >= 0)
            ++attached;
    }
    if (attached > 0)
        return S_OK;
    audio::by_mode(m_mode, LOG_ERROR,
                   u"[%S]CAudioEndpointMonitor::AttachToDefaultEndpoint: NO DEVICE ENPOINTS "
                   u"ATTACHED!",
                   t.c_str());
    return E_FAIL;
}

HRESULT CAudioEndpointMonitor::AttachToDefaultEndpointForIndex(DWORD index, IMMDevice* device) {
    if (index == kNoIndex || !device)
        return E_FAIL;
    const std::u16string id = device_id(device);
    if (id.empty())
        return E_FAIL;
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const std::string t = audio::stamp();
    auto at = m_MapIndex2Endpoint.find(index);
    if (at != m_MapIndex2Endpoint.end()) {
        if (at->second.DeviceIDExtGuid == id)
            return S_OK;
        for (const auto& [k, rec] : m_MapIndex2Endpoint)
            if (rec.DeviceIDExtGuid == id) {
                if (m_mode == 3)
                    audio::log_only(LOG_DEBUG,
                                    u"[%S]CAudioEndpointMonitor::AttachToDefaultEndpointForIndex(%"
                                    u"lu): existing entry with different DeviceIDExtGuid! [old] "
                                    u"%s != %s [new], FoundCollisionIndex=%lu\n",
                                    t.c_str(), index, at->second.DeviceIDExtGuid.c_str(),
                                    id.c_str(), k);
                return S_OK;
            }
        if (m_mode == 3)
            audio::log_only(LOG_DEBUG,
                            u"[%S]CAudioEndpointMonitor::AttachToDefaultEndpointForIndex(%lu): "
                            u"existing entry with different DeviceIDExtGuid! [old] %s != %s "
                            u"[new]\n",
                            t.c_str(), index, at->second.DeviceIDExtGuid.c_str(), id.c_str());
        DWORD free_index = kNoIndex;
        for (DWORD k = index + 1; k <= kLastIndex; ++k)
            if (!m_MapIndex2Endpoint.count(k)) {
                free_index = k;
                break;
            }
        if (free_index == kNoIndex)
            return E_FAIL;
        if (m_mode == 3)
            audio::log_only(LOG_DEBUG,
                            u"[%S]CAudioEndpointMonitor::AttachToDefaultEndpointForIndex(%lu): "
                            u"saving %s [new] into index %lu\n",
                            t.c_str(), index, id.c_str(), free_index);
        index = free_index;
    }
    AudioEndpointRecord& rec = m_MapIndex2Endpoint[index];
    rec.m_spAudioEndpoint.reset(device);
    rec.DeviceIDExtGuid = id;
    HRESULT hr = device->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr,
                                  reinterpret_cast<void**>(rec.m_spSessionManager2.put()));
    if (hr < 0) {
        audio::by_mode(m_mode, LOG_ERROR,
                       u"[%S]CAudioEndpointMonitor::AttachToDefaultEndpointForIndex(%lu): "
                       u"m_spAudioEndpoint->Activate(IAudioSessionManager2) failed!",
                       t.c_str(), index);
        return hr;
    }
    audio::by_mode(m_mode, LOG_DEBUG,
                   u"[%S]CAudioEndpointMonitor::AttachToDefaultEndpointForIndex(%lu): "
                   u"m_spAudioEndpoint->Activate(IAudioSessionManager2) succeeded",
                   t.c_str(), index);
    hr = rec.m_spSessionManager2->RegisterSessionNotification(
        static_cast<IAudioSessionNotification*>(this));
    if (hr < 0)
        audio::by_mode(m_mode, LOG_ERROR,
                       u"[%S]CAudioEndpointMonitor::AttachToDefaultEndpointForIndex(%lu): "
                       u"m_spSessionManager2->RegisterSessionNotification() failed!",
                       t.c_str(), index);
    rec.sessionNotificationRegistered = hr >= 0;
    return hr;
}

void CAudioEndpointMonitor::ReleaseEndpoints() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    for (auto& [index, rec] : m_MapIndex2Endpoint) {
        if (rec.m_spSessionManager2 && rec.sessionNotificationRegistered) {
            rec.m_spSessionManager2->UnregisterSessionNotification(
                static_cast<IAudioSessionNotification*>(this));
            rec.sessionNotificationRegistered = FALSE;
        }
        rec.m_spAudioEndpoint.reset();
    }
    m_MapIndex2Endpoint.clear();
}

int CAudioEndpointMonitor::CountAudioDevices() {
    try {
        com_ref<IMMDeviceEnumerator> e;
        if (create_enumerator(e) < 0)
            return 0;
        com_ref<IMMDeviceCollection> endpoints;
        if (e->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, endpoints.put()) < 0)
            return 0;
        UINT count = 0;
        if (endpoints->GetCount(&count) < 0)
            return 0;
        int n = 0;
        const std::string t = audio::stamp();
        for (UINT i = 0; i < count; ++i) {
            com_ref<IMMDevice> d;
            if (endpoints->Item(i, d.put()) < 0)
                continue;
            const std::u16string id = device_id(d.get());
            if (id.empty())
                continue;
            ++n;
            audio::both(LOG_DEBUG,
                        u"[%S]CAudioEndpointMonitor::CountAudioDevices(flow=%i): FOUND "
                        u"DEVICE[running count=%i] ID='%s'",
                        t.c_str(), 0, n, id.c_str());
        }
        return n;
    } catch (const winplat::seh_exception& x) {
        audio::both(LOG_ERROR, u"CAudioEndpointMonitor::CountAudioDevices: EXCEPTION 0x%08lx",
                    static_cast<unsigned long>(x.code));
        return 0;
    }
}

DWORD CAudioEndpointMonitor::Poll(DWORD* exception_code) {
    try {
        if (m_need_dev_re_init.exchange(false))
            AttachToDefaultEndpoint();
        DiscoverAudioSessions();
        PublishSessionReport();
        return GetActiveAudioSessionCount();
    } catch (const winplat::seh_exception& x) {
        if (exception_code)
            *exception_code = x.code;
        audio::both(LOG_ERROR, u"CAudioEndpointMonitor::Poll: EXCEPTION 0x%08lx",
                    static_cast<unsigned long>(x.code));
        return 0xFFFFFFFF;
    }
}

void CAudioEndpointMonitor::DiscoverAudioSessions() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    try {
        DiscoverAudioSessions_internal();
    } catch (const winplat::seh_exception& x) {
        printf("CAudioEndpointMonitor::DiscoverAudioSessions: EXCEPTION 0x%08lx\n",
               static_cast<unsigned long>(x.code));
        fflush(stdout);
    }
}

void CAudioEndpointMonitor::Dispose() {
    audio::both(LOG_WARN,
                u"CAudioEndpointMonitor::Dispose:[gAbort=%i] SetRegistryAudioMonitorON(0)\n",
                static_cast<int>(gAbort.load()));
    write_monitor_on(0);
    {
        std::lock_guard<std::mutex> g(m_watchLock);
        if (m_spWatchedSession) {
            m_spWatchedSession->UnregisterAudioSessionNotification(
                static_cast<IAudioSessionEvents*>(this));
            m_spWatchedSession.reset();
        }
    }
    ReleaseEndpoints();
    if (m_endpointCallbackRegistered) {
        if (m_spDeviceEnumerator)
            m_spDeviceEnumerator->UnregisterEndpointNotificationCallback(this);
        m_endpointCallbackRegistered = FALSE;
    }
    for (auto& [sid, ctrl] : m_MapACSID2ThreadCtrl)
        if (ctrl.hUserToken) {
            audio::both(LOG_WARN,
                        u"CAudioEndpointMonitor::Dispose: Closing UserToken 0x%p for sessionId "
                        u"0x%08lx\n",
                        ctrl.hUserToken, sid);
            CloseHandle(ctrl.hUserToken);
            ctrl.hUserToken = nullptr;
        }
}

HRESULT WINAPI CAudioEndpointMonitor::OnDeviceStateChanged(LPCWSTR id, DWORD state) {
    audio::by_mode(m_mode, LOG_DEBUG,
                   u"CAudioEndpointMonitor::OnDeviceStateChangedL[%s] New device state is "
                   u"DEVICE_STATE_%s",
                   id ? id : u"", state_name(state));
    return S_OK;
}

HRESULT WINAPI CAudioEndpointMonitor::OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                             LPCWSTR id) {
    const char16_t* name = id ? id : u"";
    if (m_mode == 1) {
        audio::both(LOG_DEBUG, u"[%s]  -->New default device: flow = %s, role = %s", name,
                    flow_name(flow), role_name(role));
        return S_OK;
    }
    const std::string t = audio::stamp();
    if (gDebugRTAudio)
        audio::log_only(LOG_DEBUG,
                        u"[%S]CAudioEndpointMonitor::OnDefaultDeviceChanged: [%s]  -->New "
                        u"default device: flow = %s, role = %s\n",
                        t.c_str(), name, flow_name(flow), role_name(role));
    if (flow == eRender && role == eMultimedia) {
        if (gDebugRTAudio)
            audio::log_only(LOG_DEBUG,
                            u"[%S]CAudioEndpointMonitor::OnDefaultDeviceChanged: SET "
                            u"m_need_dev_re_init = true\n",
                            t.c_str());
        m_need_dev_re_init = true;
    }
    return S_OK;
}

HRESULT WINAPI CAudioEndpointMonitor::OnSessionCreated(IAudioSessionControl* session) {
    if (!session) {
        if (m_mode == 3)
            SetAudioSesstionStateEvent("OnSessionCreated");
        return S_OK;
    }
    try {
        LPWSTR name = nullptr;
        session->GetDisplayName(&name);
        AudioSessionState state = AudioSessionStateExpired;
        session->GetState(&state);
        const char16_t* tag = m_mode == 1 ? u"mode1" : u"mode3";
        if (!name || !*name) {
            audio::by_mode(m_mode, LOG_DEBUG,
                           u"OnSessionCreated:[%s] new session: [blank], state %i", tag,
                           static_cast<int>(state));
        } else {
            std::u16string n(name);
            size_t slash = n.rfind(u'\\');
            audio::by_mode(m_mode, LOG_DEBUG, u"OnSessionCreated:[%s] new session: [%s], state %i",
                           tag, slash == std::u16string::npos ? n.c_str() : n.c_str() + slash + 1,
                           static_cast<int>(state));
        }
        if (name)
            CoTaskMemFree(name);
        std::lock_guard<std::mutex> g(m_watchLock);
        if (m_spWatchedSession) {
            m_spWatchedSession->UnregisterAudioSessionNotification(
                static_cast<IAudioSessionEvents*>(this));
            m_spWatchedSession.reset();
        }
        if (m_mode == 3) {
            m_spWatchedSession.reset(session);
            m_spWatchedSession->RegisterAudioSessionNotification(
                static_cast<IAudioSessionEvents*>(this));
            SetAudioSesstionStateEvent("OnSessionCreated");
        }
    } catch (const _com_error& e) {
        audio::by_mode(m_mode, LOG_ERROR,
                       u"CAudioEndpointMonitor::OnSessionCreated: EXCEPTION 0x%08lx",
                       static_cast<unsigned long>(e.Error()));
        if (m_mode == 3)
            SetAudioSesstionStateEvent("OnSessionCreated");
    } catch (...) {
        audio::by_mode(m_mode, LOG_ERROR,
                       u"CAudioEndpointMonitor::OnSessionCreated: EXCEPTION ...");
        if (m_mode == 3)
            SetAudioSesstionStateEvent("OnSessionCreated");
    }
    return S_OK;
}

HRESULT WINAPI CAudioEndpointMonitor::OnDisplayNameChanged(LPCWSTR name, LPCGUID) {
    audio::by_mode(m_mode, LOG_DEBUG,
                   u">>>>>>>>>>>>>>>>>>>> CAudioEndpointMonitor::OnDisplayNameChanged:[mode3] %s "
                   u"________________________________________",
                   name ? name : u"");
    SetAudioSesstionStateEvent("OnDisplayNameChanged");
    return S_OK;
}

HRESULT WINAPI CAudioEndpointMonitor::OnStateChanged(AudioSessionState state) {
    audio::by_mode(m_mode, LOG_DEBUG,
                   u">>>>>>>>>>>>>>>>>>>> CAudioEndpointMonitor::OnStateChanged:[mode3] Last Audio "
                   u"Session state change: %i ________________________________________",
                   static_cast<int>(state));
    SetAudioSesstionStateEvent("OnStateChanged");
    return S_OK;
}

HRESULT WINAPI CAudioEndpointMonitor::OnSessionDisconnected(AudioSessionDisconnectReason) {
    audio::by_mode(
        m_mode, LOG_DEBUG,
        u">>>>>>>>>>>>>>>>>>>> CAudioEndpointMonitor::OnSessionDisconnected:[mode3] Last "
        u"Audio Session disconnected...\n");
    SetAudioSesstionStateEvent("OnSessionDisconnected");
    return S_OK;
}
