#include "bandwarden/audio_launch.h"

#include "bandwarden/audio_endpoint_monitor.h"
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/settings.h"
#include "bandwarden/tallyer_client.h"
#include "bandwarden/wformat.h"

#include <cstring>
#include <userenv.h>

using bw::log_always;
using bw::LOG_DEBUG;
using bw::LOG_ERROR;
using bw::LOG_WARN;

bool ExtractAudioReport(const char* data, std::string& report) {
    const char* marker = strstr(data, "AMTx.log:SOF");
    if (!marker)
        return false;
    std::string text(marker + 9);
    size_t eof = text.find("EOF=");
    if (eof == std::string::npos)
        return false;
    report = text.substr(0, eof + 6 <= text.size() ? eof + 6 : text.size());
    return true;
}

bool AssembleAudioReport(std::string& pending, const char* data, size_t n, std::string& report) {
    // A report may arrive split over reads: the pieces are kept, at most 64 KiB of them.
    constexpr size_t kMaxPending = 65536;
    pending.append(data, n);
    if (pending.size() > kMaxPending)
        pending.erase(0, pending.size() - kMaxPending);
    bool found = false;
    size_t from = 0;
    for (;;) {
        size_t sof = pending.find("AMTx.log:SOF", from);
        if (sof == std::string::npos)
            break;
        size_t eof = pending.find("EOF=", sof + 12);
        if (eof == std::string::npos || eof + 6 > pending.size())
            break;
        report = pending.substr(sof + 9, eof + 6 - (sof + 9));
        found = true;
        from = eof + 6;
    }
    if (found)
        pending.erase(0, from);
    return found;
}

bool InvokeSelfFromServiceToMonitorForAudio(std::string& out, DWORD, DWORD sid, HANDLE token,
                                            AudioThreadTracker* args) {
    out.clear();
    // The child's output read so far that has not yet given a complete report.
    std::string pending;
    if (sid == 0xFFFFFFFF) {
        log_always(LOG_DEBUG,
                   u"=WARNING= | InvokeSelfFromServiceToMonitorForAudio: INVALID SessionId 0x%08lx "
                   u"[return false]\n",
                   sid);
        return false;
    }
    if (!token) {
        log_always(LOG_WARN, u"InvokeSelfFromServiceToMonitorForAudio: hUserToken is NULL [return "
                             u"false]\n");
        return false;
    }
    if (!args) {
        log_always(LOG_WARN,
                   u"InvokeSelfFromServiceToMonitorForAudio: pArgs is NULL [return false]\n");
        return false;
    }
    log_always(LOG_DEBUG, u"InvokeSelfFromServiceToMonitorForAudio: Using SessionId %lu\n", sid);
    log_always(LOG_DEBUG,
               u"InvokeSelfFromServiceToMonitorForAudio: xxx> (dwSessionId=%lu) ===> "
               u"(hUserToken=0x%p)\n",
               sid, token);

    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!CreatePipe(&rd, &wr, &sa, 0)) {
        log_always(LOG_DEBUG,
                   u"-FATAL- | InvokeSelfFromServiceToMonitorForAudio: CreatePipe() failed %lu\n",
                   GetLastError());
        return false;
    }
    // Both ends are inheritable; the child writes its reports to the write end.

    LPVOID env = nullptr;
    if (CreateEnvironmentBlock(&env, token, TRUE))
        log_always(LOG_DEBUG, u"=WARNING= | CreateEnvironmentBlock() set pEnv=0x%p\n", env);
    else {
        log_always(LOG_DEBUG, u"=WARNING= | CreateEnvironmentBlock() failed %lu\n", GetLastError());
        env = nullptr;
    }

    // The child is this very program, named by its full path, never found by a search.
    WCHAR module[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    WCHAR cmd[1024];
    bw::format(cmd, 1024, u"\"%s\" -m -n %lu", module, sid);
    log_always(LOG_DEBUG, u"InvokeSelfFromServiceToMonitorForAudio: CommandLine_buffer: %s\n", cmd);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = const_cast<WCHAR*>(u"winsta0\\default");
    si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = nullptr;
    si.hStdOutput = wr;
    si.hStdError = wr;
    PROCESS_INFORMATION pi{};
    BOOL created = CreateProcessAsUserW(token, module, cmd, nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT | HIGH_PRIORITY_CLASS, env,
                                        nullptr, &si, &pi);
    args->CreateProcessAsUserRC = created ? 1u : 0u;
    bool result = false;
    SYSTEMTIME st;
    GetLocalTime(&st);
    if (!created) {
        DWORD le = GetLastError();
        if (le == ERROR_FILE_NOT_FOUND)
            log_always(LOG_DEBUG,
                       u"[%02u:%02u:%02u] -FATAL- | InvokeSelfFromServiceToMonitorForAudio: "
                       u"CreateProcessAsUser(bandwarden.exe) failed %lu [ERROR_FILE_NOT_FOUND]\n",
                       st.wHour, st.wMinute, st.wSecond, le);
        else
            log_always(LOG_DEBUG,
                       u"[%02u:%02u:%02u] -FATAL- | InvokeSelfFromServiceToMonitorForAudio: "
                       u"CreateProcessAsUser(bandwarden.exe) failed %lu\n",
                       st.wHour, st.wMinute, st.wSecond, le);
        CloseHandle(rd);
        CloseHandle(wr);
    } else {
        // Our copy of the write end goes, so the pipe breaks when the child ends.
        CloseHandle(wr);
        wr = nullptr;
        log_always(
            LOG_DEBUG,
            u"[%02u:%02u:%02u] InvokeSelfFromServiceToMonitorForAudio: "
            u"CreateProcessAsUser(bandwarden.exe [childpid %lu]) succeeded [WaitMs=0x%08lx]\n",
            st.wHour, st.wMinute, st.wSecond, pi.dwProcessId, 0u);

        // The loop sets the object's exit signal under the map's lock.
        std::unique_lock<std::mutex> map_lock(g_AudioThreadTrackerLock);
        auto& ev = args->pGlobalChild2ParentAudioDetectionEvent;
        if (!ev) {
            ev.CreateObject();
            if (ev) {
                std::string name = "Global\\QN_AudioDetect_" + std::to_string(sid);
                ev->_GlobalEventName = bw::from_utf8(name);
                ev->OpenGlobalEvent(ev->_GlobalEventName.c_str());
                ev->SetDebugName(name.c_str());
            }
        }
        map_lock.unlock();

        bool exit_flag = false;
        bool child_gone = false;
        const DWORD cpid = pi.dwProcessId;
        for (;;) {
            if (gAbort)
                break;
            if (!gEnableAudioMonitor || exit_flag) {
                log_always(
                    LOG_DEBUG,
                    u"InvokeSelfFromServiceToMonitorForAudio: __ABORT WAIT FOR RESULT[a]__ "
                    u"[childpid %lu] gEnableAudioMonitor=%i, exit=%i, MultiIF=%i, Config=%i\n",
                    cpid, static_cast<int>(gEnableAudioMonitor.load()), static_cast<int>(exit_flag),
                    static_cast<int>(IsMultiInterfaceFlagSet()),
                    static_cast<int>(IsConfigurationFlagSet()));
                break;
            }
            WaitForSingleObject(pi.hProcess, 50);
            for (;;) {
                char data[1024] = {};
                if (!gEnableAudioMonitor) {
                    log_always(LOG_DEBUG,
                               u"InvokeSelfFromServiceToMonitorForAudio: __ABORT WAIT FOR "
                               u"RESULT[b]__ [childpid %lu] gEnableAudioMonitor=%i, exit=%i, "
                               u"MultiIF=%i, Config=%i\n",
                               cpid, 0, static_cast<int>(exit_flag),
                               static_cast<int>(IsMultiInterfaceFlagSet()),
                               static_cast<int>(IsConfigurationFlagSet()));
                    break;
                }
                DWORD avail = 0;
                if (!PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr)) {
                    GetLocalTime(&st);
                    log_always(LOG_DEBUG,
                               u"[%02u:%02u:%02u] InvokeSelfFromServiceToMonitorForAudio:[childpid "
                               u"%lu] PeekNamedPipe(%p,...) failed, breaking...\n",
                               st.wHour, st.wMinute, st.wSecond, cpid, rd);
                    // The pipe breaks when the child has ended: the relay is over then.
                    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0)
                        child_gone = true;
                    break;
                }
                if (avail == 0) {
                    if (ev) {
                        log_always(LOG_DEBUG,
                                   u"InvokeSelfFromServiceToMonitorForAudio:[childpid %lu] WAITING "
                                   u"ON Child2ParentAudioDetectionEvent\n",
                                   cpid);
                        try {
                            bool timed_out = false, exited = false;
                            if (ev->WaitOnEvent(12000, &timed_out, &exited))
                                log_always(LOG_DEBUG,
                                           u"InvokeSelfFromServiceToMonitorForAudio:[childpid %lu] "
                                           u"GOT Child2ParentAudioDetectionEvent\n",
                                           cpid);
                            else if (timed_out)
                                log_always(LOG_DEBUG,
                                           u"InvokeSelfFromServiceToMonitorForAudio:[childpid %lu] "
                                           u"TIME-OUT waiting on Child2ParentAudioDetectionEvent\n",
                                           cpid);
                            if (exited)
                                exit_flag = true;
                        } catch (const Exception& e) {
                            log_always(LOG_ERROR,
                                       u"InvokeSelfFromServiceToMonitorForAudio:"
                                       u"pGlobalChild2ParentAudioDetectionEvent->WaitOnEvent: "
                                       u"Exception: %S",
                                       e.what());
                            Sleep(500);
                        } catch (const std::exception& e) {
                            log_always(LOG_ERROR,
                                       u"InvokeSelfFromServiceToMonitorForAudio:"
                                       u"pGlobalChild2ParentAudioDetectionEvent->WaitOnEvent: "
                                       u"std:exception: %S",
                                       e.what());
                            Sleep(500);
                        }
                    } else {
                        Sleep(500);
                    }
                    break;
                }
                GetLocalTime(&st);
                log_always(
                    LOG_DEBUG,
                    u"[%02u:%02u:%02u] InvokeSelfFromServiceToMonitorForAudio:[childpid %lu] "
                    u"calling ReadFile(%p,...)\n",
                    st.wHour, st.wMinute, st.wSecond, cpid, rd);
                DWORD got = 0;
                DWORD want = avail < 1023 ? avail : 1023;
                if (!ReadFile(rd, data, want, &got, nullptr) || got == 0) {
                    log_always(LOG_DEBUG,
                               u"[%02u:%02u:%02u] InvokeSelfFromServiceToMonitorForAudio:[childpid "
                               u"%lu] ReadFile(%p,...) failed, breaking...\n",
                               st.wHour, st.wMinute, st.wSecond, cpid, rd);
                    break;
                }
                data[got] = 0;
                log_always(LOG_DEBUG, u"{{{{{ %S }}}}}\n", data);
                {
                    std::string report;
                    if (AssembleAudioReport(pending, data, got, report)) {
                        {
                            std::lock_guard<std::mutex> g(args->trackerLock);
                            args->AMT_String = report;
                        }
                        log_always(LOG_DEBUG,
                                   u"[PARENT][from: childpid %lu, session=%lu] "
                                   u"pArgs->AMT_String=[%S]\n",
                                   cpid, sid, report.c_str());
                    }
                }
                if (!gEnableAudioMonitor) {
                    log_always(LOG_DEBUG,
                               u"InvokeSelfFromServiceToMonitorForAudio: __ABORT WAIT FOR "
                               u"RESULT[c]__ [childpid %lu] gEnableAudioMonitor=%i, MultiIF=%i, "
                               u"Config=%i\n",
                               cpid, 0, static_cast<int>(IsMultiInterfaceFlagSet()),
                               static_cast<int>(IsConfigurationFlagSet()));
                    break;
                }
                if (gAbort) {
                    log_always(LOG_DEBUG,
                               u"InvokeSelfFromServiceToMonitorForAudio: __GLOBAL__ gAbort=%i\n",
                               static_cast<int>(gAbort.load()));
                    break;
                }
                out.assign(data, got);
            }
            if (child_gone)
                break;
            if (!gEnableAudioMonitor) {
                log_always(LOG_DEBUG,
                           u"InvokeSelfFromServiceToMonitorForAudio: [gAbort=%i] __ABORT WAIT FOR "
                           u"RESULT[d]__ [childpid %lu] gEnableAudioMonitor=%i, MultiIF=%i, "
                           u"Config=%i\n",
                           static_cast<int>(gAbort.load()), cpid, 0,
                           static_cast<int>(IsMultiInterfaceFlagSet()),
                           static_cast<int>(IsConfigurationFlagSet()));
                break;
            }
        }

        CloseHandle(rd);
        GetLocalTime(&st);
        if (!gAbort) {
            DWORD code = 0xFFFFFFFF;
            if (GetExitCodeProcess(pi.hProcess, &code))
                log_always(LOG_DEBUG,
                           u"[%02u:%02u:%02u] InvokeSelfFromServiceToMonitorForAudio:[gAbort=%i] "
                           u"CreateProcessAsUser(bandwarden.exe) - GetExitCodeProcess() ret "
                           u"exitCode=%lu\n",
                           st.wHour, st.wMinute, st.wSecond, 0, code);
            else
                log_always(LOG_DEBUG,
                           u"[%02u:%02u:%02u] InvokeSelfFromServiceToMonitorForAudio:[gAbort=%i] "
                           u"CreateProcessAsUser(bandwarden.exe) - GetExitCodeProcess() failed\n",
                           st.wHour, st.wMinute, st.wSecond, 0);
            result = code == 0 || code == 999;
        } else {
            result = created != FALSE;
        }
    }

    if (env)
        DestroyEnvironmentBlock(env);
    GetLocalTime(&st);
    log_always(LOG_DEBUG,
               u"[%02u:%02u:%02u] InvokeSelfFromServiceToMonitorForAudio: "
               u"CreateProcessAsUser(bandwarden.exe) _EXITING_ [pi.dwProcessId=%lu][bResult=%i]\n",
               st.wHour, st.wMinute, st.wSecond, created ? pi.dwProcessId : 0u, result ? 1 : 0);
    if (created) {
        log_always(LOG_DEBUG,
                   u"[%02u:%02u:%02u] InvokeSelfFromServiceToMonitorForAudio: KILL PID: %lu "
                   u"(0x%08x)\n",
                   st.wHour, st.wMinute, st.wSecond, pi.dwProcessId, pi.dwProcessId);
        TerminateProcess(pi.hProcess, 0);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    return result;
}
