// Console control handlers and the keyboard check of the stand-in layer.
#include <windows.h>

#include "ext_test.h"

#include <atomic>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::mutex g_lock;
std::vector<PHANDLER_ROUTINE>& handlers() {
    static auto* h = new std::vector<PHANDLER_ROUTINE>;
    return *h;
}
std::atomic<bool> g_key_waiting{false};

void dispatch(DWORD type) {
    std::vector<PHANDLER_ROUTINE> copy;
    {
        std::lock_guard<std::mutex> g(g_lock);
        copy = handlers();
    }
    // The most recently added handler runs first; TRUE ends the dispatch.
    for (auto it = copy.rbegin(); it != copy.rend(); ++it)
        if ((*it)(type))
            return;
}

} // namespace

extern "C" {

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
    if (!routine) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(g_lock);
    auto& h = handlers();
    if (add) {
        h.push_back(routine);
        return TRUE;
    }
    for (auto it = h.begin(); it != h.end(); ++it)
        if (*it == routine) {
            h.erase(it);
            return TRUE;
        }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL WINAPI GenerateConsoleCtrlEvent(DWORD type, DWORD) {
    // The system runs console handlers on a thread of its own.
    std::thread(dispatch, type).join();
    return TRUE;
}

int _kbhit(void) {
    if (g_key_waiting)
        return 1;
    if (!isatty(0))
        return 0;
    pollfd pf{0, POLLIN, 0};
    return poll(&pf, 1, 0) > 0 && (pf.revents & POLLIN) ? 1 : 0;
}

} // extern "C"

namespace winplat::ext_test {

void console_set_key_waiting(bool waiting) {
    g_key_waiting = waiting;
}

void console_raise_event(DWORD ctrl_type) {
    std::thread(dispatch, ctrl_type).join();
}

} // namespace winplat::ext_test
