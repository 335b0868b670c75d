#include "bandwarden/priority_apps.h"

#include "bandwarden/logger.h"
#include "bandwarden/service_client.h"
#include "bandwarden/service_events.h"

std::map<std::u16string, LONG> g_sMapExeToPriority1;

HRESULT SetP1Application(IspCtx& ctx, const std::u16string& exe) {
    try {
        if (!g_pIRulesManager)
            return E_FAIL;
        auto it = g_sMapExeToPriority1.find(exe);
        if (it != g_sMapExeToPriority1.end() && it->second == 1) {
            bw::log_always(bw::LOG_WARN,
                           u"SetP1Application: exe %s is already in g_sMapExeToPriority1, do "
                           u"nothing..., return S_FALSE",
                           exe.c_str());
            return S_FALSE;
        }
        g_sMapExeToPriority1[exe] = 1;
        bw::log_always(bw::LOG_DEBUG, u"SetP1Application: exe %s was added to g_sMapExeToPriority1",
                       exe.c_str());
        bw::log_always(
            bw::LOG_DEBUG,
            u"SetP1Application:[exe %s] calling SendRTAudioEventNotification(...true...)",
            exe.c_str());
        SendRTAudioEventNotification(exe, true, ctx.p.mbps, ctx.p.DownloadBW);
        return S_OK;
    } catch (const _com_error& e) {
        bw::log_always(bw::LOG_ERROR, u"SetP1Application: EXCEPTION, hr = 0x%lx",
                       static_cast<unsigned long>(static_cast<DWORD>(e.Error())));
        return e.Error();
    } catch (...) {
        bw::log_always(bw::LOG_ERROR, u"SetP1Application: EXCEPTION ...");
        return E_FAIL;
    }
}
