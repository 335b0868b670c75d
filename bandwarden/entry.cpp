#include "bandwarden/entry.h"

#include "bandwarden/abort.h"
#include "bandwarden/audio_endpoint_monitor.h"
#include "bandwarden/etw.h"
#include "bandwarden/globals.h"
#include "bandwarden/idle_worker.h"
#include "bandwarden/logger.h"
#include "bandwarden/memos.h"
#include "bandwarden/monitor.h"
#include "bandwarden/netstart.h"
#include "bandwarden/network_history.h"
#include "bandwarden/optparse.h"
#include "bandwarden/power_window.h"
#include "bandwarden/settings.h"
#include "bandwarden/tallyer_client.h"
#include "bandwarden/utils.h"
#include "bandwarden/wformat.h"

#include <combaseapi.h>
#include <csignal>
#include <cstdio>
#include <new>
#include <tlhelp32.h>
#include <vector>

using bw::LOG_DEBUG;

namespace {

const char* kBuildDate = __DATE__;
const char* kBuildTime = __TIME__;

std::wstring to_wstring(const WCHAR* s) {
    std::wstring out;
    if (s)
        for (; *s; ++s)
            out += static_cast<wchar_t>(*s);
    return out;
}

struct module_path {
    std::u16string full;
    std::u16string file;
    bool ok = false;
};

module_path own_module_path() {
    module_path m;
    WCHAR buf[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    if (n == 0)
        return m;
    m.full.assign(buf, n);
    size_t pos = m.full.find_last_of(u"\\/");
    m.file = pos == std::u16string::npos ? m.full : m.full.substr(pos + 1);
    m.ok = !m.file.empty();
    return m;
}

// Full image path of a process, empty when it cannot be read.
std::u16string image_path_of(HANDLE process) {
    WCHAR buf[MAX_PATH + 1] = {};
    DWORD size = MAX_PATH;
    if (!QueryFullProcessImageNameW(process, 0, buf, &size))
        return {};
    return std::u16string(buf, size);
}

void history_dump() {
    auto& history = CNetworkHistorySingleton::GetInstance();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\QuillonNetworks\\Bandkeep\\ISPHistoryInfo", 0,
                      KEY_READ, &key) == ERROR_SUCCESS) {
        std::vector<WCHAR> name(16383);
        std::vector<BYTE> data(204800);
        for (DWORD i = 0; i < 10000; ++i) {
            DWORD cch = 16383;
            DWORD cb = 204800;
            std::fill(data.begin(), data.end(), 0);
            if (RegEnumValueW(key, i, name.data(), &cch, nullptr, nullptr, data.data(), &cb) !=
                ERROR_SUCCESS)
                continue;
            const WCHAR* w = reinterpret_cast<const WCHAR*>(data.data());
            size_t units = cb / 2, n = 0;
            while (n < units && w[n])
                ++n;
            history.ParseHistoryValue(std::u16string(name.data(), cch), std::u16string(w, n));
        }
        RegCloseKey(key);
    }
    history.DumpAll();
    history.ClearAll();
}

void environment_dump() {
    std::string tmp;
    if (!GetTempPathFromOS(tmp))
        tmp.clear();
    std::string doubled;
    for (char c : tmp) {
        doubled += c;
        if (c == '\\')
            doubled += '\\';
    }
    printf("{ \"path\":\"%s\", \"proxy\":\"no\", \"config\":\"\" }", doubled.c_str());
    fflush(stdout);
}

int audio_child(DWORD session, const std::u16string& program_path) {
    IsMainProcess = false;
    const DWORD pid = GetCurrentProcessId();
    WCHAR user[257] = {};
    DWORD ulen = 257;
    if (!GetUserNameW(user, &ulen))
        user[0] = 0;
    const std::string log_base = GetCommonAppDataFolder() + "audio";
    start_logger(log_base);
    bw::log_line("bandwarden.exe", " v", "40.25.725.16464", ", CurrentPID ", pid,
                 ", Audio SessionId ", session, ", BUILD Date ", kBuildDate, " ", kBuildTime);
    bw::log_line("AUDIO PROCESS [PID ", pid, ", SessionId ", session, ", User '",
                 std::u16string(user), "'] Registry path: [HKLM] ", kBandkeepKey,
                 ", FULL PATH: ", program_path);
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (hr < 0) {
        bw::log_quiet(LOG_DEBUG, u"AMT:[pid=%lu] CoInitialize FAILED: 0x%08lx\n", pid,
                      static_cast<DWORD>(hr));
        return gAbort ? 0 : -1;
    }
    bw::log_quiet(LOG_DEBUG, u"AMT:[pid=%lu, session=%lu, User='%s'] CoInitialize succeeded\n", pid,
                  session, user);

    auto dispose_monitor = [] {
        if (g_pAudioMonitor) {
            g_pAudioMonitor->Dispose();
            g_pAudioMonitor->Release();
            g_pAudioMonitor = nullptr;
        }
    };
    auto create_monitor = [&]() {
        // Returns false when the abort flag ended the attempts.
        while (GetRegistryAudioMonitorON() != 0 && !g_pAudioMonitor) {
            g_pAudioMonitor = new (std::nothrow) CAudioEndpointMonitor();
            if (!g_pAudioMonitor) {
                bw::log_quiet(LOG_DEBUG,
                              u"AMT:[pid=%lu, session=%lu, User='%s'] Failed to construct "
                              u"CAudioEndpointMonitor\n",
                              pid, session, user);
                Sleep(5000);
            }
            if (gAbort)
                return false;
        }
        return true;
    };

    while (!gAbort) {
        if (!create_monitor())
            break;
        if (gAbort || GetRegistryAudioMonitorON() == 0)
            break;
        if (!g_pAudioMonitor) {
            bw::log_quiet(LOG_DEBUG,
                          u"AMT:[pid=%lu, session=%lu, User='%s'] __SHOULD NOT HAPPEN__ "
                          u"g_pAudioMonitor is NULL !?\n",
                          pid, session, user);
            Sleep(1000);
            continue;
        }
        bw::log_quiet(
            LOG_DEBUG,
            u"AMT:[pid=%lu, session=%lu, User='%s'] Created CAudioEndpointMonitor [logger "
            u"path = %S]\n",
            pid, session, user, log_base.c_str());
        if (InitializeAudioMonitor(3, session) < 0) {
            bw::log_quiet(LOG_DEBUG, u"AMT:[pid=%lu] g_pAudioMonitor->Initialize() failed\n", pid);
            for (int pass = 1;; ++pass) {
                Sleep(GetRegistryPowerSaver() != 0 ? 6000 : 2000);
                if (GetRegistryAudioMonitorON() == 0) {
                    bw::log_quiet(LOG_DEBUG,
                                  u"AMT:[NO-AUDIO-DEVICE][pid=%lu, session=%lu][loop_counter=%i] "
                                  u"GetRegistryAudioMonitorON() == 0, aborting...\n",
                                  pid, session, pass);
                    gAbort = true;
                    break;
                }
                dispose_monitor();
                if (gAbort)
                    break;
                if (!create_monitor() || gAbort || GetRegistryAudioMonitorON() == 0)
                    break;
                if (g_pAudioMonitor && InitializeAudioMonitor(3, session) >= 0)
                    break;
                Sleep(6000);
                if (gAbort)
                    break;
            }
        }
        // Link to the monitoring process.
        std::u16string ev_name = bw::from_utf8("Global\\QN_AudioDetect_" + std::to_string(session));
        HANDLE link = CreateEventW(nullptr, FALSE, FALSE, ev_name.c_str());
        bw::log_quiet(LOG_DEBUG,
                      u"AMT:[pid=%lu] g_pAudioMonitor->Initialize(3, SessionId=%lu) succeeded "
                      u"[hChild2ParentAudioDetectionEvent=0x%p]...entering monitor loop\n",
                      pid, session, link);
        {
            std::lock_guard<std::recursive_mutex> g(g_AudioStateEventLock);
            g_pAudioSesstionStateEvent.Release();
            g_pAudioSesstionStateEvent.CreateObject();
        }
        SetAudioSesstionStateEventDebugName();

        int pass = 0;
        DWORD poll_failure = 0;
        while (!gAbort) {
            ++pass;
            if (g_pAudioMonitor) {
                if (pass < 3)
                    bw::log_quiet(LOG_DEBUG,
                                  u"AMT:[pid=%lu, session=%lu][loop_counter=%i] "
                                  u"g_pAudioMonitor->Poll\n",
                                  pid, session, pass);
                int active = static_cast<int>(g_pAudioMonitor->Poll(&poll_failure));
                if (poll_failure != 0)
                    break;
                if (link) {
                    bw::log_quiet(LOG_DEBUG,
                                  u"AMT:[pid=%lu][SessionId=%lu][hChild2ParentAudioDetectionEvent="
                                  u"0x%p][active_count=%i] calling SetEvent()\n",
                                  pid, session, link, active);
                    SetEvent(link);
                }
            }
            bool have_event;
            {
                std::lock_guard<std::recursive_mutex> g(g_AudioStateEventLock);
                have_event = static_cast<bool>(g_pAudioSesstionStateEvent);
            }
            if (have_event) {
                bool timed_out = false, exited = false;
                bool got = g_pAudioSesstionStateEvent->WaitOnEvent(&timed_out, &exited);
                if (got)
                    bw::log_quiet(LOG_DEBUG,
                                  u"AMT:[pid=%lu][SessionId=%lu] GOT EVENT "
                                  u"(g_pAudioSesstionStateEvent) \n",
                                  pid, session);
                if (exited)
                    break;
            } else {
                Sleep(GetRegistryPowerSaver() != 0 ? 6000 : 2000);
            }
            if (GetRegistryAudioMonitorON() == 0) {
                bw::log_quiet(LOG_DEBUG,
                              u"AMT:[pid=%lu, session=%lu][loop_counter=%i] "
                              u"GetRegistryAudioMonitorON() == 0, aborting...\n",
                              pid, session, pass);
                gAbort = true;
                break;
            }
        }
        if (link)
            CloseHandle(link);
        dispose_monitor();
        if (poll_failure != 0 && !gAbort && GetRegistryAudioMonitorON() != 0)
            continue;
        CoUninitialize();
        bw::log_quiet(LOG_DEBUG, u"AMT:[pid=%lu, session=%lu] AUDIO PROCESS EXITING...\n", pid,
                      session);
        stop_logger();
        return 0;
    }
    dispose_monitor();
    CoUninitialize();
    return 0;
}

} // namespace

bool TestFindWindow() {
    bw::log_always(LOG_DEBUG,
                   u"TestFindWindow:[RELEASE BUILD] return with m_runningAsService = true");
    return true;
}

namespace {

// Visits every process of a snapshot, after its first entry (the idle process), whose
// executable file name equals ours; false when the snapshot cannot be taken.
template <typename Visit>
bool for_each_process_named(const module_path& me, Visit visit) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return false;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    if (Process32FirstW(snap, &pe)) {
        while (Process32NextW(snap, &pe))
            if (lstrcmpiW(pe.szExeFile, me.file.c_str()) == 0)
                visit(pe);
    }
    CloseHandle(snap);
    return true;
}

void report_process_count(const char16_t* what, int count, const module_path& me) {
    bw::console_w((std::u16string(what) + u"%i [%s from %s]\n").c_str(), count, me.file.c_str(),
                  me.full.c_str());
    LogProcessCount(what, count, me.file, me.full);
}

} // namespace

DWORD CountMyProcessRunning() {
    module_path me = own_module_path();
    if (!me.ok)
        return 0;
    DWORD count = 0;
    if (!for_each_process_named(me, [&](const PROCESSENTRY32W&) { ++count; }))
        return 0;
    if (count >= 2)
        report_process_count(u"CountMyProcessRunning: ", static_cast<int>(count), me);
    return count;
}

int KillOtherProcessesWithMyName() {
    module_path me = own_module_path();
    if (!me.ok)
        return 0;
    int count = 0;
    const DWORD self = GetCurrentProcessId();
    bool walked = for_each_process_named(me, [&](const PROCESSENTRY32W& pe) {
        if (pe.th32ProcessID == self)
            return;
        ++count;
        // Only a copy of this very program is ended: same full image path, and no more
        // rights than ending and naming it need.
        HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               pe.th32ProcessID);
        if (!h)
            return;
        if (image_path_of(h) == me.full)
            TerminateProcess(h, 0);
        CloseHandle(h);
    });
    if (!walked)
        return 0;
    if (count != 0)
        report_process_count(u"KillOtherProcessesWithMyName: ", count, me);
    return count;
}

int bandwarden_main(int argc, WCHAR** argv) {
    signal(SIGABRT, SignalHandler);
    signal(SIGINT, SignalHandler);
    SetConsoleCtrlHandler(SignalHandlerWin32, TRUE);

    optparse::OptionParser parser =
        optparse::OptionParser()
            .description(L"This program implements the aperture detection and adjustment "
                         L"algorithm")
            .epilog(L"epilog");
    parser.usage(L"usage: %prog [OPTIONS]");
    parser.version(L"%prog 1.0\nDynamic Network ISP Aperture detection program");
    // A switch without a value: present means "1" under `dest`.
    auto flag = [&parser](const wchar_t* short_name, const wchar_t* long_name, const wchar_t* dest,
                          const wchar_t* help) {
        parser.add_option(short_name, long_name)
            .action(L"store_const")
            .dest(dest)
            .set_const(L"1")
            .help(help);
    };
    flag(L"-u", L"--userenv", L"userenv", L"dump user env");
    flag(L"-d", L"--dumpnethistory", L"dumpnethistory", L"dump network statistic history");
    flag(L"-m", L"--audiomonitor", L"audiomonitor", L"process to monitor for audio sessions only");
    parser.add_option(L"-n", L"--instancenumber")
        .type(L"long")
        .set_default(L"0")
        .metavar(L"INSTANCE")
        .help(L"Logical instance number appended to AMT<n>.LOG");
    flag(L"-z", L"--debugrtaudio", L"debugrtaudio",
         L"Enable debug output for RealTime Audio Gamemode trigger");

    std::vector<std::wstring> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(to_wstring(argv[i]));
    optparse::OptionValues& options = parser.parse(args);

    if (options.is_set(L"dumpnethistory")) {
        history_dump();
        return 0;
    }
    if (options.is_set(L"userenv")) {
        environment_dump();
        return 0;
    }
    if (options.is_set(L"debugrtaudio"))
        gDebugRTAudio = true;
    const int instance =
        options.is_set(L"instancenumber") ? options.get(L"instancenumber").as_int() : -1;
    module_path me = own_module_path();

    if (options.is_set(L"audiomonitor"))
        return audio_child(static_cast<DWORD>(instance), me.full);

    // Monitoring process.
    g_runningAsService = TestFindWindow();
    CheckSetAbortFromSCMServiceStopStatus("Abort! [9]");
    if (KeyWaiting() || !IsAbortFalse()) {
        bw::log_console_or_log(LOG_DEBUG, u"Abort! [9]");
        printf("Immediate Abort\n");
        fflush(stdout);
        return IsAbortFalse();
    }
    const DWORD pid = GetCurrentProcessId();
    if (ReadDefaultLinkRates()) {
        RecomputeDefaultDLBWDerived();
        for (auto& c : pIspCtxs)
            c.WinICMP.FactoryReset();
    }
    ReadStartupModes();
    if (g_NRMode != 0)
        gSETRTAudioAppsAsP1 = false;
    g_MainLoopWaitSemaphore.SetDebugName("g_MainLoopWaitSemaphore");
    start_logger("aperture");
    bw::log_line("bandwarden.exe", " v", "40.25.725.16464", ", CurrentPID ", pid, ", BUILD Date ",
                 kBuildDate, " ", kBuildTime);
    bw::log_line("MAIN PROCESS [PID ", pid, "] Registry path: [HKLM] ", kBandkeepKey,
                 ", FULL PATH: ", me.full, ", g_NRMode: ", g_NRMode, ", g_ICMMode: ", g_ICMMode);
    bw::log_always(LOG_DEBUG, u"BRANCH: %S\n", "unknown");
    bw::log_always(LOG_DEBUG, u"GIT DESCRIBE: %S\n", "unknown");
    g_ProcessVersionText = kVersionText;
    if (KeyWaiting() || !IsAbortFalse()) {
        bw::log_console_or_log(LOG_DEBUG, u"Abort! [10]");
        printf("Early Abort\n");
        fflush(stdout);
        stop_logger();
        return IsAbortFalse();
    }
    DWORD instances = CountMyProcessRunning();
    g_runningAsService = TestFindWindow();
    bw::log_line("[PID ", pid, "][RUNNING AS SERVICE] myInstances = ", instances);
    printf("\n[RUNNING AS SERVICE] myInstances = %i\n", static_cast<int>(instances));
    if (instances > 1) {
        bw::log_always(LOG_DEBUG,
                       u"[PID %lu][RUNNING AS SERVICE][myInstances = %i] Killing other processes "
                       u"with my name!",
                       pid, static_cast<int>(instances));
        fflush(stdout);
        KillOtherProcessesWithMyName();
    }
    if (!InitProbeGlobals()) {
        printf("InitProbeGlobals() failed\n");
        fflush(stdout);
        stop_logger();
        return IsAbortFalse();
    }
    ETWRegisterProviders();
    DBSStartupEvent();
    CPowerWindow::GetInstance().Initialize();
    g_GlobalIdleWorker.Initialize();
    if (KeyWaiting() || !IsAbortFalse()) {
        bw::log_console_or_log(LOG_DEBUG, u"Abort! [10]");
        printf("Pre-Monitor Abort\n");
        fflush(stdout);
    } else {
        gTelemetryMemo.LoadFromRegistry();
        g_countAudioSpeakers = CAudioEndpointMonitor::CountAudioDevices();
        bw::log_always(LOG_DEBUG, u"%S:[STARTUP] g_countAudioSpeakers = %i", kProgramExeName,
                       g_countAudioSpeakers);
        fflush(stdout);
        DoApertureMonitor();
    }
    // Shut down.
    if (gTelemetryMemo.FrontCounter(1) != 0 && gTelemetryMemo.FrontCounter(2) != 0)
        gTelemetryMemo.SaveToRegistry();
    g_pGlobalActiveEvent.Release();
    g_GlobalIdleWorker.Shutdown();
    CNetworkHistorySingleton::GetInstance().ClearAll();
    CPowerWindow::GetInstance().Destroy();
    CloseAllAdapterPDHHandles();
    bw::log_line("bandwarden.exe", ":[MAIN][gAbort=", gAbort.load(), "]Exiting... PID=", pid);
    UninitProbeGlobals();
    DBSStoppedEvent();
    ETWUnregisterProviders();
    stop_logger();
    return 0;
}
