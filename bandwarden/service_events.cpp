#include "bandwarden/service_events.h"

#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/monitor.h"
#include "bandwarden/pipe_client.h"
#include "bandwarden/settings.h"
#include "bandwarden/utils.h"
#include "bandwarden/wformat.h"

using bw::LOG_DEBUG;
using bw::LOG_ERROR;

namespace {

std::u16string event_message(const char16_t* category, const char16_t* type, bool state,
                             const std::u16string& d1, const std::u16string& d2,
                             const std::u16string& d3, const std::u16string& d4) {
    return WrapEventRouterMessage(
        BuildVARNEventJson(GetUTCTimestampString(), category, type, state, d1, d2, d3, d4));
}

int send(const std::u16string& message) {
    std::u16string reply;
    return g_pPipeClient->SendPipeMessage(message, reply);
}

std::u16string mbps_text(double v) {
    return bw::format_str(u"%f", v);
}

void* client() {
    return static_cast<void*>(g_pPipeClient);
}

} // namespace

void SendRTAudioEventNotification(const std::u16string& exe, bool start, double mbps, double dlbw) {
    const std::string t = GetLogTimestampStringA(false);
    if (g_NRMode != 0) {
        bw::log_always(
            LOG_DEBUG,
            u"[%S]SendRTAudioEventNotification:[ABORT: g_NRMode=%lu] g_pPipeClient=0x%p, "
            u"%s, sessionStart=%i, %02.lf mbps, %0.2lf dlbw\n",
            t.c_str(), static_cast<unsigned long>(g_NRMode), client(), exe.c_str(), start ? 1 : 0,
            mbps, dlbw);
        return;
    }
    bw::log_always(LOG_DEBUG,
                   u"[%S]SendRTAudioEventNotification: g_pPipeClient=0x%p, %s, sessionStart=%i, "
                   u"%02.lf mbps, %0.2lf dlbw\n",
                   t.c_str(), client(), exe.c_str(), start ? 1 : 0, mbps, dlbw);
    if (!g_pPipeClient) {
        if (g_ICMMode == 0)
            bw::log_always(LOG_ERROR,
                           u"[%S]SendRTAudioEventNotification: g_pPipeClient is NULL! "
                           u"[Swiftlink/StreamDetect/RTAudio][sessionStart=%i]\n",
                           t.c_str(), start ? 1 : 0);
        return;
    }
    const std::u16string m = event_message(u"StreamDetect", u"RTAudio", start, exe, mbps_text(mbps),
                                           mbps_text(dlbw), u"data4");
    bw::log_always(LOG_DEBUG,
                   u"[%S]SendRTAudioEventNotification:[g_pPipeClient=0x%p] calling "
                   u"g_pPipeClient->SendPipeMessage(sendText=[%s] ...)\n",
                   t.c_str(), client(), m.c_str());
    if (send(m) < 0)
        bw::log_always(LOG_ERROR,
                       u"[%S]SendRTAudioEventNotification: g_pPipeClient->SendPipeMessage() "
                       u"[Swiftlink/StreamDetect/RTAudio][sessionStart=%i] FAILED!\n",
                       t.c_str(), start ? 1 : 0);
    else
        bw::log_always(LOG_DEBUG,
                       u"[%S]SendRTAudioEventNotification: g_pPipeClient->SendPipeMessage() "
                       u"[Swiftlink/StreamDetect/RTAudio][sessionStart=%i] Succeeded\n",
                       t.c_str(), start ? 1 : 0);
}

bool SendGameEventNotification(bool start, LONG gateway, double mbps, double dlbw) {
    const std::string t = GetLogTimestampStringA(false);
    if (g_NRMode != 0) {
        bw::log_always(LOG_DEBUG,
                       u"[%S]SendGameEventNotification:[ABORT: g_NRMode=%lu] g_pPipeClient=0x%p, "
                       u"GatewayID=%li, sessionStart=%i, %02.lf mbps, %0.2lf dlbw\n",
                       t.c_str(), static_cast<unsigned long>(g_NRMode), client(), gateway,
                       start ? 1 : 0, mbps, dlbw);
        return true;
    }
    if (!g_pPipeClient) {
        if (g_ICMMode == 0)
            bw::log_always(LOG_ERROR,
                           u"[%S]SendGameEventNotification: g_pPipeClient is NULL! "
                           u"[sessionStart=%i]",
                           t.c_str(), start ? 1 : 0);
        return false;
    }
    const std::u16string m =
        event_message(u"GameDetect", u"Generic", start, u"TBD",
                      bw::from_utf8(std::to_string(gateway)), mbps_text(mbps), mbps_text(dlbw));
    if (send(m) < 0) {
        bw::log_always(LOG_ERROR,
                       u"[%S]SendGameEventNotification: g_pPipeClient->SendPipeMessage() "
                       u"[sessionStart=%i] FAILED!",
                       t.c_str(), start ? 1 : 0);
        return false;
    }
    bw::log_always(LOG_DEBUG,
                   u"[%S]SendGameEventNotification: g_pPipeClient->SendPipeMessage() "
                   u"[sessionStart=%i] Succeeded",
                   t.c_str(), start ? 1 : 0);
    return true;
}

void SendNetworkHistoryUpdateNotification(const std::u16string& gateway, const std::u16string& key,
                                          const std::u16string& reason) {
    const std::string t = GetLogTimestampStringA(false);
    if (g_NRMode != 0) {
        bw::log_always(LOG_DEBUG,
                       u"[%S]SendNetworkHistoryUpdateNotification:[ABORT: g_NRMode=%lu] "
                       u"g_pPipeClient=0x%p, Gateway=%s, key=%s, reason=%s\n",
                       t.c_str(), static_cast<unsigned long>(g_NRMode), client(), gateway.c_str(),
                       key.c_str(), reason.c_str());
        return;
    }
    if (!g_pPipeClient) {
        bw::log_always(LOG_DEBUG,
                       u"[%S]SendNetworkHistoryUpdateNotification:[%s] g_pPipeClient is NULL!",
                       t.c_str(), reason.c_str());
        return;
    }
    const int r =
        send(event_message(u"NetworkHistory", u"Update", true, gateway, reason, key, u"data4"));
    bw::log_always(LOG_DEBUG,
                   r == 0 ? u"[%S]SendNetworkHistoryUpdateNotification:[%s] "
                            u"g_pPipeClient->SendPipeMessage() succeeded"
                          : u"[%S]SendNetworkHistoryUpdateNotification:[%s] "
                            u"g_pPipeClient->SendPipeMessage() FAILED!",
                   t.c_str(), reason.c_str());
}
