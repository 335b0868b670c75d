// Events told to the network service's event router over its pipe: real-time audio
// streams, games on a gateway and changes of a gateway's network history.
#pragma once

#include <windows.h>

#include <string>

void SendRTAudioEventNotification(const std::u16string& exe, bool session_start, double mbps,
                                  double dlbw);
// True when sent, or when sending is switched off (NRMode); false when the send failed or
// there is no pipe client.
bool SendGameEventNotification(bool session_start, LONG gateway_id, double mbps, double dlbw);
void SendNetworkHistoryUpdateNotification(const std::u16string& gateway_mac,
                                          const std::u16string& key, const std::u16string& reason);
