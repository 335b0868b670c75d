#include "bandwarden/netstart.h"

#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/probe_budget.h"
#include "bandwarden/registry.h"
#include "bandwarden/settings.h"
#include "bandwarden/tallyer_client.h"
#include "bandwarden/utils.h"
#include "bandwarden/wformat.h"
#include "bandwarden/wlan_client.h"

#include <combaseapi.h>
#include <cstdio>
#include <cstdlib>
#include <rpc.h>
#include <sys/socket.h>
#include <winsock2.h>

LONGLONG gPerfFrequency = 0;
bool gWinsockStarted = false;

bool NetworkInitialize() {
    WSADATA data{};
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) {
        printf("NetworkInitialize(): WSAStartup failed: %d\n", rc);
        printf("NetworkInitialize (DL) error: %u\n", GetLastError());
        fflush(stdout);
        return false;
    }
    gWinsockStarted = true;
    return true;
}

bool InitProbeGlobals() {
    char name[16] = {};
    DWORD n = sizeof name;
    if (GetComputerNameA(name, &n))
        gComputerName = name;
    bw::log_line("COMPUTERNAME: ", gComputerName);

    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (hr < 0) {
        printf("CoInitialize FAILED: 0x%08x\n", static_cast<unsigned>(hr));
        fflush(stdout);
        return false;
    }

    UUID uuid{};
    RPC_CSTR str = nullptr;
    g_RunId.clear();
    if (UuidCreate(&uuid) == RPC_S_OK && UuidToStringA(&uuid, &str) == RPC_S_OK && str) {
        g_RunId = reinterpret_cast<const char*>(str);
        RpcStringFreeA(&str);
    }
    if (g_RunId.empty()) {
        printf("CreateGUIDStr FAILED\n");
        fflush(stdout);
        return false;
    }

    InitOrUpdateProbeBudgetTiming(true);

    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    gPerfFrequency = f.QuadPart;

    if (!NetworkInitialize())
        return false;

    GetTimezone();

    DWORD v = 0;
    if (QueryValueRaw(kBandkeepKey, u"DeferalSecs", &v, 4)) {
        gDeferralTimeSecs = v;
        bw::log_line("InitProbeGlobals: SET gDeferralTimeSecs = ", v, " from registry.");
    } else {
        bw::log_line("InitProbeGlobals: DEFAULT gDeferralTimeSecs = ", gDeferralTimeSecs);
    }

    DWORD eco = 1;
    QueryValueRaw(kBandkeepKey, u"EcoMode", &eco, 4);
    PROCESS_POWER_THROTTLING_STATE ps{};
    ps.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    if (eco == 0) {
        ps.ControlMask = PROCESS_POWER_THROTTLING_EXECUTION_SPEED;
        ps.StateMask = 0;
    } else if (eco == 1) {
        ps.ControlMask = PROCESS_POWER_THROTTLING_EXECUTION_SPEED;
        ps.StateMask = PROCESS_POWER_THROTTLING_EXECUTION_SPEED;
    }
    SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &ps, sizeof ps);
    THREAD_POWER_THROTTLING_STATE ts{};
    ts.Version = THREAD_POWER_THROTTLING_CURRENT_VERSION;
    ts.ControlMask = ps.ControlMask;
    ts.StateMask = ps.StateMask;
    SetThreadInformation(GetCurrentThread(), ThreadPowerThrottling, &ts, sizeof ts);

    InitOtherRegistry();

    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    srand(static_cast<unsigned>(c.QuadPart & 0xFFFFFFFF));
    return true;
}

bool UninitProbeGlobals() {
    if (gWinsockStarted) {
        WSACleanup();
        gWinsockStarted = false;
    }
    ReleaseNetworkListManager();
    g_WlanClientHelper.Close();
    {
        std::lock_guard<std::mutex> g(gServiceLock);
        DeInitTallyerHelper_internal();
    }
    CoUninitialize();
    return true;
}

namespace {

// getaddrinfo reports its own codes; these are the Winsock numbers the log shows.
int wsa_code(int gai) {
    switch (gai) {
    case EAI_NONAME:
        return 11001;
    case EAI_AGAIN:
        return 11002;
    case EAI_FAIL:
        return 11003;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return 11004;
#endif
    case EAI_FAMILY:
        return 10047;
    case EAI_MEMORY:
        return 8;
    default:
        return gai;
    }
}

} // namespace

struct addrinfo* ResolveAddress(const char* host, void*, int family) {
    struct addrinfo hints {};
    hints.ai_flags = host ? 0 : AI_PASSIVE;
    // The caller speaks the platform's family numbers: 2 is IPv4 and 23 is IPv6.
    hints.ai_family = family == 23 ? AF_INET6 : family == 2 ? AF_INET : AF_UNSPEC;
    for (int n = 3; n >= 1; --n) {
        struct addrinfo* result = nullptr;
        int rc = getaddrinfo(host, "0", &hints, &result);
        if (rc == 0)
            return result;
        int code = wsa_code(rc);
        const char* mid = code == 11004 ? "[WSANO_DATA], af=" : ", af=";
        if (host)
            bw::log_text(bw::LOG_ERROR,
                         bw::from_utf8(std::string("::ResolveAddress: - getaddrinfo(") + host +
                                       ",...) failed! rc = " + std::to_string(code) + mid +
                                       std::to_string(family) + ", retryCount=" + std::to_string(n))
                             .c_str());
        else
            bw::log_text(bw::LOG_ERROR,
                         bw::from_utf8("::ResolveAddress: - getaddrinfo(NULL,...) failed! rc = " +
                                       std::to_string(code) + mid + std::to_string(family) +
                                       ", retryCount=" + std::to_string(n))
                             .c_str());
        Sleep(100);
    }
    return nullptr;
}
