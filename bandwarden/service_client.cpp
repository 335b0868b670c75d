#include "bandwarden/service_client.h"

#include "bandwarden/logger.h"
#include "bandwarden/settings.h"
#include "bandwarden/utils.h"

#include <cstdio>
#include <winplat_seh.h>

const CLSID CLSID_BrisantNetworkService = {
    0x7972960B, 0xC3EE, 0x4794, {0xB2, 0x8B, 0x75, 0xF9, 0xD3, 0x67, 0x60, 0xE6}};
const IID IID_IBandwidthControlManager = {
    0x2E396495, 0xF59E, 0x4451, {0xB5, 0x5A, 0x78, 0xDD, 0xA8, 0x57, 0xF6, 0x36}};
const IID IID_IFactoryManager = {
    0x67D729A5, 0x39EB, 0x4469, {0x80, 0xE6, 0x5C, 0xDF, 0x6E, 0x3F, 0x35, 0xB7}};
const IID IID_INetworkManager = {
    0x27121ECB, 0x32AC, 0x4162, {0xB6, 0x4D, 0x9D, 0xC4, 0xD0, 0x0A, 0x0E, 0x08}};
const IID IID_IConfigurationManager = {
    0x1E2D19E1, 0xBF00, 0x4A8E, {0x89, 0xAB, 0x1F, 0xCE, 0xF7, 0xE8, 0xB8, 0x03}};
const IID IID_IRulesManager = {
    0x8485AF07, 0xA179, 0x4EE6, {0x97, 0x07, 0xA3, 0x8E, 0x33, 0x6F, 0xC1, 0x37}};
const IID IID_ICategoriesManager = {
    0x37B3C434, 0x2E28, 0x4366, {0x88, 0xA1, 0x77, 0x2D, 0xAB, 0x3D, 0x29, 0xA2}};
const IID IID_IMultiInterfaceManager = {
    0xF553DDF8, 0xD93D, 0x4426, {0xB8, 0xD2, 0x19, 0x14, 0x4E, 0x52, 0x09, 0x55}};
const IID IID_IExternalStateManager = {
    0xAAF9E99F, 0x43ED, 0x4802, {0x9D, 0x60, 0xBD, 0x29, 0x5B, 0x0E, 0x16, 0xE4}};

std::mutex gServiceLock;
DWORD gLastExceptionCode = 0;

IBandwidthControlManagerPtr g_pIBandwidthControlManager;
IFactoryManagerPtr g_pIFactoryManager;
INetworkManagerPtr g_pINetworkManager;
IConfigurationManagerPtr g_pIConfigurationManager;
IRulesManagerPtr g_pIRulesManager;
ICategoriesManagerPtr g_pICategoriesManager;
IMultiInterfaceManagerPtr g_pIMultiInterfaceManager;
IExternalStateManagerPtr g_pIExternalStateManager;

using bw::LOG_DEBUG;
using bw::LOG_ERROR;

namespace {

bool have_logger() {
    return g_pLogger.load() != nullptr;
}

// The reference an out parameter hands over, given back also when the query raises.
struct handed_ref {
    IUnknown* p = nullptr;
    ~handed_ref() {
        if (p)
            p->Release();
    }
};

// Gets one manager from the factory and queries it into the global pointer.
template <class P>
void get_manager(P& target, HRESULT (WINAPI IFactoryManager::*method)(IUnknown**)) {
    handed_ref unk;
    IFactoryManager* f = g_pIFactoryManager.operator->();
    check_service_call((f->*method)(&unk.p), f, IID_IFactoryManager);
    target = unk.p;
}

bool manager_step(bool bound, const char* name, bool to_console, const char* got_name) {
    if (!bound) {
        if (have_logger())
            bw::log_quiet(LOG_ERROR, u"InitTallyerHelper_internal: g_pIFactoryManager->%S() failed",
                          name);
        if (to_console)
            printf("InitTallyerHelper_internal: g_pIFactoryManager->%s() failed\n", name);
        return false;
    }
    if (got_name && have_logger())
        bw::log_quiet(LOG_DEBUG, u"InitTallyerHelper_internal: got %S", got_name);
    return true;
}

} // namespace

ScopedBstr::ScopedBstr(const char16_t* text) : m_b(SysAllocString(text ? text : u"")) {
    if (!m_b)
        _com_issue_error(E_OUTOFMEMORY);
}

DWORD CodeOfCaughtException() {
    try {
        throw;
    } catch (const winplat::seh_exception& x) {
        return x.code;
    } catch (const _com_error& e) {
        return static_cast<DWORD>(e.Error());
    } catch (...) {
        return static_cast<DWORD>(E_FAIL);
    }
}

int filterException(DWORD code) {
    gLastExceptionCode = code;
    printf("filterException %lx\n", static_cast<unsigned long>(code));
    return 1;
}

bool AllTallyerInterfacesBound() {
    return g_pIBandwidthControlManager && g_pINetworkManager && g_pIConfigurationManager &&
           g_pIRulesManager && g_pICategoriesManager && g_pIMultiInterfaceManager &&
           g_pIExternalStateManager;
}

bool IsConfigurationFlagSet() {
    return static_cast<bool>(g_pIConfigurationManager);
}

bool IsMultiInterfaceFlagSet() {
    return static_cast<bool>(g_pIMultiInterfaceManager);
}

HRESULT InitTallyerHelper_internal() {
    try {
        if (AllTallyerInterfacesBound())
            return 0;
        DeInitTallyerIfAny_internal();
        HRESULT hr = g_pIBandwidthControlManager.CreateInstance(CLSID_BrisantNetworkService,
                                                                nullptr, CLSCTX_ALL);
        if (hr < 0 || !g_pIBandwidthControlManager) {
            g_pIBandwidthControlManager = nullptr;
            if (have_logger())
                bw::log_quiet(LOG_ERROR,
                              u"InitTallyerHelper_internal: g_pIBandwidthControlManager."
                              u"CreateInstance() failed, hr = 0x%lx",
                              static_cast<unsigned long>(static_cast<DWORD>(hr)));
            return E_FAIL;
        }
        printf("______________________init BCM(%i,%i) _____________________\n", 8, 0);
        if (have_logger())
            bw::log_line("InitTallyerHelper_internal: Initialize BCM ", 8, " ", 0);
        HRESULT result;
        {
            ScopedBstr a(u""), b(u"");
            IBandwidthControlManager* bcm = g_pIBandwidthControlManager.operator->();
            result = bcm->Initialize(8, 0, 0, a.get(), b.get());
            check_service_call(result, bcm, IID_IBandwidthControlManager);
        }
        {
            handed_ref unk;
            IBandwidthControlManager* bcm = g_pIBandwidthControlManager.operator->();
            check_service_call(bcm->GetFactoryManager(&unk.p), bcm, IID_IBandwidthControlManager);
            g_pIFactoryManager = unk.p;
        }
        if (!g_pIFactoryManager) {
            if (have_logger())
                bw::log_quiet(LOG_ERROR,
                              u"InitTallyerHelper_internal: "
                              u"g_pIBandwidthControlManager->GetFactoryManager() failed");
            return E_FAIL;
        }
        if (have_logger())
            bw::log_quiet(LOG_DEBUG, u"InitTallyerHelper_internal: got g_pIFactoryManager");

        get_manager(g_pINetworkManager, &IFactoryManager::GetNetworkManager);
        if (!manager_step(static_cast<bool>(g_pINetworkManager), "GetNetworkManager", false,
                          "g_pINetworkManager"))
            return E_FAIL;
        get_manager(g_pIConfigurationManager, &IFactoryManager::GetConfigurationManager);
        if (!manager_step(static_cast<bool>(g_pIConfigurationManager), "GetConfigurationManager",
                          false, "g_pIConfigurationManager"))
            return E_FAIL;
        get_manager(g_pIRulesManager, &IFactoryManager::GetRulesManager);
        if (!manager_step(static_cast<bool>(g_pIRulesManager), "GetRulesManager", false,
                          "g_pIRulesManager"))
            return E_FAIL;
        get_manager(g_pICategoriesManager, &IFactoryManager::GetCategoriesManager);
        if (!manager_step(static_cast<bool>(g_pICategoriesManager), "GetCategoriesManager", false,
                          "g_pICategoriesManager"))
            return E_FAIL;
        get_manager(g_pIMultiInterfaceManager, &IFactoryManager::GetMultiInterfaceManager);
        if (!manager_step(static_cast<bool>(g_pIMultiInterfaceManager), "GetMultiInterfaceManager",
                          true, "g_pIMultiInterfaceManager"))
            return E_FAIL;
        get_manager(g_pIExternalStateManager, &IFactoryManager::GetExternalStateManager);
        if (!manager_step(static_cast<bool>(g_pIExternalStateManager), "GetExternalStateManager",
                          true, nullptr))
            return E_FAIL;
        if (have_logger())
            bw::log_quiet(LOG_DEBUG, u"InitTallyerHelper_internal: successful");
        return result;
    } catch (const _com_error& e) {
        if (have_logger())
            bw::log_quiet(LOG_ERROR, u"InitTallyerHelper_internal: EXCEPTION 0x%lx",
                          static_cast<unsigned long>(static_cast<DWORD>(e.Error())));
        return e.Error();
    } catch (const winplat::seh_exception&) {
        throw; // a machine fault is the entry guard's, with its code
    } catch (...) {
        if (have_logger())
            bw::log_quiet(LOG_ERROR, u"InitTallyerHelper_internal: EXCEPTION ...");
        return E_FAIL;
    }
}

HRESULT InitTallyerHelper() {
    if (!isBrisantServiceRunning())
        return E_UNEXPECTED;
    try {
        return InitTallyerHelper_internal();
    } catch (...) {
        DWORD code = CodeOfCaughtException();
        filterException(code);
        if (have_logger())
            bw::log_line("InitTallyerHelper: EXCEPTION - ", code);
        else
            printf("InitTallyerHelper: EXCEPTION - 0x%08x\n", static_cast<unsigned>(code));
        return E_FAIL;
    }
}

int DeInitTallyerHelper_internal() {
    if (have_logger())
        bw::log_quiet(LOG_DEBUG, u"** DeInitTallyerHelper_internal **");
    printf("** DeInitTallyerHelper_internal **\n");
    try {
        if (g_pICategoriesManager)
            g_pICategoriesManager.Release();
        if (g_pIRulesManager)
            g_pIRulesManager.Release();
        if (g_pIConfigurationManager)
            g_pIConfigurationManager.Release();
        if (g_pINetworkManager)
            g_pINetworkManager.Release();
        if (g_pIMultiInterfaceManager)
            g_pIMultiInterfaceManager.Release();
        if (g_pIExternalStateManager)
            g_pIExternalStateManager.Release();
        if (g_pIFactoryManager)
            g_pIFactoryManager.Release();
        if (g_pIBandwidthControlManager)
            g_pIBandwidthControlManager.Release();
    } catch (...) {
        DWORD code = CodeOfCaughtException();
        filterException(code);
        if (have_logger())
            bw::log_line("DeInitTallyerHelper_internal: EXCEPTION - ", code);
        else
            printf("DeInitTallyerHelper_internal: EXCEPTION - 0x%08x\n",
                   static_cast<unsigned>(code));
    }
    return 0;
}

void DeInitTallyerIfAny_internal() {
    if (!g_pIBandwidthControlManager && !g_pIFactoryManager && !g_pINetworkManager &&
        !g_pIConfigurationManager && !g_pIRulesManager && !g_pICategoriesManager &&
        !g_pIMultiInterfaceManager && !g_pIExternalStateManager)
        return;
    const char16_t* line = u"DeInitTallyerIfAny_internal:  calling DeInitTallyerHelper! "
                           u"#####################################";
    if (have_logger())
        bw::log_quiet(LOG_DEBUG, u"%s", line);
    else
        printf("%s\n", bw::narrow_low_bytes(line).c_str());
    DeInitTallyerHelper_internal();
}

namespace {

template <class F>
bool guarded_flag(const char* name, F query) {
    try {
        return query();
    } catch (...) {
        DWORD code = CodeOfCaughtException();
        printf("%s: EXCEPTION 0x%08lx\n", name, static_cast<unsigned long>(code));
        bw::log_quiet(LOG_ERROR, u"%S: EXCEPTION 0x%08lx", name, static_cast<unsigned long>(code));
        return false;
    }
}

bool ds_on() {
    if (!g_pIMultiInterfaceManager)
        return false;
    LONG v = 0;
    IMultiInterfaceManager* m = g_pIMultiInterfaceManager.operator->();
    check_service_call(m->GetMultiInterfaceFlag(&v), m, IID_IMultiInterfaceManager);
    return v == 1;
}

bool bwc_on() {
    if (!g_pIConfigurationManager)
        return false;
    LONG v = 0;
    IConfigurationManager* m = g_pIConfigurationManager.operator->();
    check_service_call(m->GetBandwidthControlFlag(&v), m, IID_IConfigurationManager);
    return v == 1;
}

} // namespace

bool Is_DS_ON() {
    return guarded_flag("Is_DS_ON", ds_on);
}

bool Is_BWC_ON() {
    return guarded_flag("Is_BWC_ON", bwc_on);
}

bool Is_DBS_Secondary_Config_Enabled() {
    return guarded_flag("Is_DBS_Secondary_Config_Enabled", [] { return ds_on() && bwc_on(); });
}

bool IsAudioMonitorWantedByService() {
    std::lock_guard<std::mutex> g(gServiceLock);
    return Is_DBS_Secondary_Config_Enabled();
}

void SetMultiInterfaceMode(LONG mode, LONG gateway_id, const char16_t* gateway) {
    if (!g_pIExternalStateManager || !gateway)
        return;
    ScopedBstr mac(gateway), empty(u"");
    IExternalStateManager* m = g_pIExternalStateManager.operator->();
    check_service_call(m->SetMultiInterfaceMode(1, 1, mode, gateway_id, mac.get(), empty.get()), m,
                       IID_IExternalStateManager);
}

namespace {
void set_mode_catching(LONG mode, LONG gateway_id, const char16_t* gateway, const char* name) {
    try {
        SetMultiInterfaceMode(mode, gateway_id, gateway);
    } catch (const _com_error& e) {
        std::string msg = bw::narrow_low_bytes(e.ErrorMessage());
        if (gateway) {
            printf("%s:[G=%s] EXCEPTION 0x%08lx [%s]\n", name,
                   bw::narrow_low_bytes(gateway).c_str(),
                   static_cast<unsigned long>(static_cast<DWORD>(e.Error())), msg.c_str());
            bw::log_quiet(LOG_ERROR, u"%S:[G=%s] EXCEPTION 0x%08lx [%S]", name, gateway,
                          static_cast<unsigned long>(static_cast<DWORD>(e.Error())), msg.c_str());
        } else {
            printf("%s:[G=NULL !!!] EXCEPTION 0x%08lx [%s]\n", name,
                   static_cast<unsigned long>(static_cast<DWORD>(e.Error())), msg.c_str());
            bw::log_quiet(LOG_ERROR, u"%S:[G=NULL !!!] EXCEPTION 0x%08lx [%S]", name,
                          static_cast<unsigned long>(static_cast<DWORD>(e.Error())), msg.c_str());
        }
    }
}
} // namespace

void SetMultiInterfaceModeAutoOn(LONG gateway_id, const char16_t* gateway) {
    set_mode_catching(1, gateway_id, gateway, "SET_MULTIINTERFACEMODETYPE_AUTO_ON");
}

void SetMultiInterfaceModeAutoOff(LONG gateway_id, const char16_t* gateway) {
    set_mode_catching(0, gateway_id, gateway, "SET_MULTIINTERFACEMODETYPE_AUTO_OFF");
}
