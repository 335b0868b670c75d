// Core Audio endpoint volume notifications.
#pragma once

#include "mmdeviceapi.h"

typedef struct AUDIO_VOLUME_NOTIFICATION_DATA {
    GUID guidEventContext;
    BOOL bMuted;
    float fMasterVolume;
    UINT nChannels;
    float afChannelVolumes[1];
} AUDIO_VOLUME_NOTIFICATION_DATA, *PAUDIO_VOLUME_NOTIFICATION_DATA;

struct IAudioEndpointVolumeCallback : IUnknown {
    virtual HRESULT WINAPI OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA pNotify) = 0;

protected:
    ~IAudioEndpointVolumeCallback() = default;
};

WINPLAT_API extern const IID IID_IAudioEndpointVolumeCallback;
