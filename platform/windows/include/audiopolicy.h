// Core Audio session interfaces: session managers, enumerators, controls and their
// notifications, over a scripted set of endpoints and sessions that tests control.
#pragma once

#include "endpointvolume.h"
#include "mmdeviceapi.h"

#include <string>
#include <vector>

typedef enum _AudioSessionState {
    AudioSessionStateInactive = 0,
    AudioSessionStateActive = 1,
    AudioSessionStateExpired = 2
} AudioSessionState;

typedef enum AudioSessionDisconnectReason {
    DisconnectReasonDeviceRemoval = 0,
    DisconnectReasonServerShutdown = 1,
    DisconnectReasonFormatChanged = 2,
    DisconnectReasonSessionLogoff = 3,
    DisconnectReasonSessionDisconnected = 4,
    DisconnectReasonExclusiveModeOverride = 5
} AudioSessionDisconnectReason;

struct IAudioSessionEvents : IUnknown {
    virtual HRESULT WINAPI OnDisplayNameChanged(LPCWSTR NewDisplayName, LPCGUID EventContext) = 0;
    virtual HRESULT WINAPI OnIconPathChanged(LPCWSTR NewIconPath, LPCGUID EventContext) = 0;
    virtual HRESULT WINAPI OnSimpleVolumeChanged(float NewVolume, BOOL NewMute,
                                                 LPCGUID EventContext) = 0;
    virtual HRESULT WINAPI OnChannelVolumeChanged(DWORD ChannelCount, float NewChannelVolumeArray[],
                                                  DWORD ChangedChannel, LPCGUID EventContext) = 0;
    virtual HRESULT WINAPI OnGroupingParamChanged(LPCGUID NewGroupingParam,
                                                  LPCGUID EventContext) = 0;
    virtual HRESULT WINAPI OnStateChanged(AudioSessionState NewState) = 0;
    virtual HRESULT WINAPI OnSessionDisconnected(AudioSessionDisconnectReason DisconnectReason) = 0;

protected:
    ~IAudioSessionEvents() = default;
};

struct IAudioSessionControl : IUnknown {
    virtual HRESULT WINAPI GetState(AudioSessionState* pRetVal) = 0;
    virtual HRESULT WINAPI GetDisplayName(LPWSTR* pRetVal) = 0;
    virtual HRESULT WINAPI SetDisplayName(LPCWSTR Value, LPCGUID EventContext) = 0;
    virtual HRESULT WINAPI GetIconPath(LPWSTR* pRetVal) = 0;
    virtual HRESULT WINAPI SetIconPath(LPCWSTR Value, LPCGUID EventContext) = 0;
    virtual HRESULT WINAPI GetGroupingParam(GUID* pRetVal) = 0;
    virtual HRESULT WINAPI SetGroupingParam(LPCGUID Override, LPCGUID EventContext) = 0;
    virtual HRESULT WINAPI
    RegisterAudioSessionNotification(IAudioSessionEvents* NewNotifications) = 0;
    virtual HRESULT WINAPI
    UnregisterAudioSessionNotification(IAudioSessionEvents* NewNotifications) = 0;

protected:
    ~IAudioSessionControl() = default;
};

struct IAudioSessionControl2 : IAudioSessionControl {
    virtual HRESULT WINAPI GetSessionIdentifier(LPWSTR* pRetVal) = 0;
    virtual HRESULT WINAPI GetSessionInstanceIdentifier(LPWSTR* pRetVal) = 0;
    virtual HRESULT WINAPI GetProcessId(DWORD* pRetVal) = 0;
    virtual HRESULT WINAPI IsSystemSoundsSession() = 0;
    virtual HRESULT WINAPI SetDuckingPreference(BOOL optOut) = 0;

protected:
    ~IAudioSessionControl2() = default;
};

struct IAudioSessionNotification : IUnknown {
    virtual HRESULT WINAPI OnSessionCreated(IAudioSessionControl* NewSession) = 0;

protected:
    ~IAudioSessionNotification() = default;
};

struct IAudioSessionEnumerator : IUnknown {
    virtual HRESULT WINAPI GetCount(int* SessionCount) = 0;
    virtual HRESULT WINAPI GetSession(int SessionCount, IAudioSessionControl** Session) = 0;

protected:
    ~IAudioSessionEnumerator() = default;
};

struct IAudioSessionManager : IUnknown {
    virtual HRESULT WINAPI GetAudioSessionControl(LPCGUID AudioSessionGuid, DWORD StreamFlags,
                                                  IAudioSessionControl** SessionControl) = 0;
    virtual HRESULT WINAPI GetSimpleAudioVolume(LPCGUID AudioSessionGuid, DWORD StreamFlags,
                                                IUnknown** AudioVolume) = 0;

protected:
    ~IAudioSessionManager() = default;
};

struct IAudioSessionManager2 : IAudioSessionManager {
    virtual HRESULT WINAPI GetSessionEnumerator(IAudioSessionEnumerator** SessionEnum) = 0;
    virtual HRESULT WINAPI
    RegisterSessionNotification(IAudioSessionNotification* SessionNotification) = 0;
    virtual HRESULT WINAPI
    UnregisterSessionNotification(IAudioSessionNotification* SessionNotification) = 0;
    virtual HRESULT WINAPI RegisterDuckNotification(LPCWSTR sessionID,
                                                    IUnknown* duckNotification) = 0;
    virtual HRESULT WINAPI UnregisterDuckNotification(IUnknown* duckNotification) = 0;

protected:
    ~IAudioSessionManager2() = default;
};

WINPLAT_API extern const IID IID_IAudioSessionManager2;
WINPLAT_API extern const IID IID_IAudioSessionControl;
WINPLAT_API extern const IID IID_IAudioSessionControl2;
WINPLAT_API extern const IID IID_IAudioSessionNotification;
WINPLAT_API extern const IID IID_IAudioSessionEvents;

namespace winplat::audio_test {
struct session {
    std::u16string display_name; // as GetDisplayName gives it
    int state = AudioSessionStateActive;
    DWORD pid = 0;
    bool null_name = false;   // GetDisplayName answers no text
    bool no_control2 = false; // the control does not offer IAudioSessionControl2
    bool get_fails = false;   // GetSession of this position fails
};
struct endpoint {
    std::u16string id;
    DWORD state = DEVICE_STATE_ACTIVE;
    int flow = eRender;
    std::vector<session> sessions;
    HRESULT activate_hr = S_OK;   // Activate(IAudioSessionManager2)
    HRESULT register_hr = S_OK;   // RegisterSessionNotification
    HRESULT enumerator_hr = S_OK; // GetSessionEnumerator
};
// The machine's audio endpoints, in enumeration order; registers the enumerator's class.
WINPLAT_API void set_endpoints(const std::vector<endpoint>& endpoints);
// The next EnumAudioEndpoints fails with this HRESULT, or raises a structured exception
// with this code inside the call.
WINPLAT_API void fail_next_enum(HRESULT hr);
WINPLAT_API void fault_next_enum(DWORD code);
// Notifications, each delivered on a thread of the audio service; they return when the
// callbacks have run.
WINPLAT_API void raise_default_device_changed(int flow, int role, const std::u16string& id);
WINPLAT_API void raise_device_state_changed(const std::u16string& id, DWORD state);
// A new session on the endpoint: its registered session notifications are told.
WINPLAT_API void raise_session_created(const std::u16string& endpoint_id, const session& s);
// Tells every registered session-event sink of a state change.
WINPLAT_API void raise_session_state_changed(int state);
// Counts: objects alive, endpoint callbacks, session notifications and session-event sinks
// registered now.
WINPLAT_API long live_objects();
WINPLAT_API int endpoint_callbacks();
WINPLAT_API int session_notifications();
WINPLAT_API int session_event_sinks();
WINPLAT_API void reset();
} // namespace winplat::audio_test
