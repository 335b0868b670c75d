// Windows and messages of the stand-in layer: each thread has a message queue; a sent
// message to another thread's window waits until that thread has handled it inside its
// GetMessageW, as on the platform.
#include <windows.h>

#include "ext_test.h"
#include "winplat_handle.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct window {
    uintptr_t id;
    WNDPROC proc;
    DWORD thread;
    bool destroyed = false;
};

struct sent_message {
    HWND hwnd;
    UINT msg;
    WPARAM wp;
    LPARAM lp;
    LRESULT result = 0;
    bool done = false;
};

struct queue {
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<sent_message>> sent;
};

struct registration {
    HWND hwnd;
    bool power_setting;
    GUID setting;
};

struct ui_state {
    std::mutex lock;
    std::condition_variable cv;
    uintptr_t next_id = 0x1000;
    std::map<std::u16string, WNDPROC> classes;
    std::map<uintptr_t, window> windows;
    std::map<DWORD, queue> queues;
    std::map<uintptr_t, registration> registrations;
    uintptr_t next_reg = 1;
    std::vector<HWND> session_windows;
};

ui_state& ui() {
    static ui_state* s = new ui_state;
    return *s;
}

WNDPROC proc_of(HWND h, DWORD* thread) {
    auto& s = ui();
    auto it = s.windows.find(reinterpret_cast<uintptr_t>(h));
    if (it == s.windows.end() || it->second.destroyed)
        return nullptr;
    if (thread)
        *thread = it->second.thread;
    return it->second.proc;
}

// Runs the messages sent to this thread's windows; the caller holds the lock.
void run_sent(std::unique_lock<std::mutex>& lk) {
    auto& s = ui();
    auto& q = s.queues[GetCurrentThreadId()];
    while (!q.sent.empty()) {
        auto m = q.sent.front();
        q.sent.pop_front();
        WNDPROC p = proc_of(m->hwnd, nullptr);
        lk.unlock();
        LRESULT r = p ? p(m->hwnd, m->msg, m->wp, m->lp) : 0;
        lk.lock();
        m->result = r;
        m->done = true;
        s.cv.notify_all();
    }
}

LRESULT send_to(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    auto& s = ui();
    std::unique_lock<std::mutex> lk(s.lock);
    DWORD thread = 0;
    WNDPROC p = proc_of(h, &thread);
    if (!p) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (thread == GetCurrentThreadId()) {
        lk.unlock();
        return p(h, msg, wp, lp);
    }
    auto m = std::make_shared<sent_message>(sent_message{h, msg, wp, lp});
    s.queues[thread].sent.push_back(m);
    s.cv.notify_all();
    while (!m->done) {
        // The window may go away meanwhile; then the message is answered with 0.
        if (!proc_of(h, nullptr) && !m->done) {
            auto& sq = s.queues[thread].sent;
            for (auto it = sq.begin(); it != sq.end(); ++it)
                if (*it == m) {
                    sq.erase(it);
                    return 0;
                }
        }
        s.cv.wait_for(lk, std::chrono::milliseconds(50));
    }
    return m->result;
}

std::vector<HWND> registered(bool power_setting, const GUID* setting) {
    auto& s = ui();
    std::lock_guard<std::mutex> g(s.lock);
    std::vector<HWND> out;
    for (auto& [id, r] : s.registrations)
        if (r.power_setting == power_setting && (!setting || r.setting == *setting))
            out.push_back(r.hwnd);
    return out;
}

} // namespace

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* wc) {
    if (!wc || !wc->lpszClassName || !wc->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& s = ui();
    std::lock_guard<std::mutex> g(s.lock);
    std::u16string name = wc->lpszClassName;
    if (s.classes.count(name)) {
        SetLastError(1410); // ERROR_CLASS_ALREADY_EXISTS
        return 0;
    }
    s.classes[name] = wc->lpfnWndProc;
    return static_cast<ATOM>(0xC000 + s.classes.size());
}

BOOL WINAPI UnregisterClassW(LPCWSTR name, HINSTANCE) {
    auto& s = ui();
    std::lock_guard<std::mutex> g(s.lock);
    return name && s.classes.erase(name) ? TRUE : FALSE;
}

HWND WINAPI CreateWindowExW(DWORD, LPCWSTR cls, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU,
                            HINSTANCE, LPVOID) {
    DWORD e;
    if (winplat::take_injected_failure("CreateWindowExW", &e))
        return nullptr;
    HWND h;
    WNDPROC p;
    {
        auto& s = ui();
        std::lock_guard<std::mutex> g(s.lock);
        auto it = cls ? s.classes.find(cls) : s.classes.end();
        if (it == s.classes.end()) {
            SetLastError(1407); // ERROR_CANNOT_FIND_WND_CLASS
            return nullptr;
        }
        uintptr_t id = s.next_id += 0x10;
        p = it->second;
        s.windows[id] = window{id, p, GetCurrentThreadId()};
        h = reinterpret_cast<HWND>(id);
    }
    p(h, WM_NCCREATE, 0, 0);
    p(h, WM_CREATE, 0, 0);
    return h;
}

BOOL WINAPI DestroyWindow(HWND h) {
    WNDPROC p;
    {
        auto& s = ui();
        std::lock_guard<std::mutex> g(s.lock);
        p = proc_of(h, nullptr);
        if (!p) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
    }
    p(h, WM_DESTROY, 0, 0);
    p(h, WM_NCDESTROY, 0, 0);
    auto& s = ui();
    std::lock_guard<std::mutex> g(s.lock);
    s.windows[reinterpret_cast<uintptr_t>(h)].destroyed = true;
    for (auto it = s.registrations.begin(); it != s.registrations.end();)
        it = it->second.hwnd == h ? s.registrations.erase(it) : std::next(it);
    std::erase(s.session_windows, h);
    s.cv.notify_all();
    return TRUE;
}

BOOL WINAPI IsWindow(HWND h) {
    std::lock_guard<std::mutex> g(ui().lock);
    return proc_of(h, nullptr) ? TRUE : FALSE;
}

BOOL WINAPI ShowWindow(HWND h, int) {
    return IsWindow(h);
}
BOOL WINAPI UpdateWindow(HWND h) {
    return IsWindow(h);
}

LRESULT WINAPI DefWindowProcW(HWND h, UINT msg, WPARAM, LPARAM) {
    switch (msg) {
    case WM_CLOSE:
        DestroyWindow(h);
        return 0;
    case WM_POWERBROADCAST:
        return TRUE;
    default:
        return 0;
    }
}

BOOL WINAPI GetMessageW(LPMSG out, HWND, UINT, UINT) {
    auto& s = ui();
    std::unique_lock<std::mutex> lk(s.lock);
    const DWORD self = GetCurrentThreadId();
    for (;;) {
        run_sent(lk);
        auto& q = s.queues[self];
        if (!q.posted.empty()) {
            *out = q.posted.front();
            q.posted.pop_front();
            return out->message == WM_QUIT ? FALSE : TRUE;
        }
        s.cv.wait(lk);
    }
}

BOOL WINAPI TranslateMessage(const MSG*) {
    return FALSE;
}

LRESULT WINAPI DispatchMessageW(const MSG* m) {
    WNDPROC p;
    {
        std::lock_guard<std::mutex> g(ui().lock);
        p = proc_of(m->hwnd, nullptr);
    }
    return p ? p(m->hwnd, m->message, m->wParam, m->lParam) : 0;
}

BOOL WINAPI PostMessageW(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    auto& s = ui();
    std::lock_guard<std::mutex> g(s.lock);
    DWORD thread = 0;
    if (!proc_of(h, &thread)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    s.queues[thread].posted.push_back(MSG{h, msg, wp, lp, 0, {}});
    s.cv.notify_all();
    return TRUE;
}

BOOL WINAPI PostThreadMessageW(DWORD thread, UINT msg, WPARAM wp, LPARAM lp) {
    auto& s = ui();
    std::lock_guard<std::mutex> g(s.lock);
    s.queues[thread].posted.push_back(MSG{nullptr, msg, wp, lp, 0, {}});
    s.cv.notify_all();
    return TRUE;
}

LRESULT WINAPI SendMessageW(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    return send_to(h, msg, wp, lp);
}

void WINAPI PostQuitMessage(int code) {
    PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, static_cast<WPARAM>(code), 0);
}

HICON WINAPI LoadIconW(HINSTANCE, LPCWSTR) {
    return reinterpret_cast<HICON>(0x10001);
}
HCURSOR WINAPI LoadCursorW(HINSTANCE, LPCWSTR) {
    return reinterpret_cast<HCURSOR>(0x10003);
}
HBRUSH WINAPI CreateSolidBrush(COLORREF c) {
    return reinterpret_cast<HBRUSH>(0x20000 + (c & 0xFFFF));
}

HPOWERNOTIFY WINAPI RegisterPowerSettingNotification(HANDLE recipient, LPCGUID setting, DWORD) {
    auto& s = ui();
    std::lock_guard<std::mutex> g(s.lock);
    HWND h = static_cast<HWND>(recipient);
    if (!proc_of(h, nullptr) || !setting) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uintptr_t id = s.next_reg++;
    s.registrations[id] = registration{h, true, *setting};
    return reinterpret_cast<HPOWERNOTIFY>(id);
}

BOOL WINAPI UnregisterPowerSettingNotification(HPOWERNOTIFY h) {
    std::lock_guard<std::mutex> g(ui().lock);
    return ui().registrations.erase(reinterpret_cast<uintptr_t>(h)) ? TRUE : FALSE;
}

HPOWERNOTIFY WINAPI RegisterSuspendResumeNotification(HANDLE recipient, DWORD) {
    auto& s = ui();
    std::lock_guard<std::mutex> g(s.lock);
    HWND h = static_cast<HWND>(recipient);
    if (!proc_of(h, nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uintptr_t id = s.next_reg++;
    s.registrations[id] = registration{h, false, {}};
    return reinterpret_cast<HPOWERNOTIFY>(id);
}

BOOL WINAPI UnregisterSuspendResumeNotification(HPOWERNOTIFY h) {
    return UnregisterPowerSettingNotification(h);
}

BOOL WINAPI WTSRegisterSessionNotification(HWND h, DWORD) {
    auto& s = ui();
    std::lock_guard<std::mutex> g(s.lock);
    if (!proc_of(h, nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    s.session_windows.push_back(h);
    return TRUE;
}

BOOL WINAPI WTSUnRegisterSessionNotification(HWND h) {
    auto& s = ui();
    std::lock_guard<std::mutex> g(s.lock);
    std::erase(s.session_windows, h);
    return TRUE;
}

} // extern "C"

namespace winplat::ext_test {

void power_broadcast(DWORD pbt_event) {
    for (HWND h : registered(false, nullptr))
        send_to(h, WM_POWERBROADCAST, pbt_event, 0);
}

void power_setting_change(const GUID& setting, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> buf(sizeof(POWERBROADCAST_SETTING) + data.size());
    auto* pbs = reinterpret_cast<POWERBROADCAST_SETTING*>(buf.data());
    pbs->PowerSetting = setting;
    pbs->DataLength = static_cast<DWORD>(data.size());
    if (!data.empty())
        memcpy(pbs->Data, data.data(), data.size());
    for (HWND h : registered(true, &setting))
        send_to(h, WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, reinterpret_cast<LPARAM>(pbs));
}

void power_setting_change_raw(bool null_setting) {
    POWERBROADCAST_SETTING empty{};
    empty.PowerSetting = GUID_CONSOLE_DISPLAY_STATE;
    empty.DataLength = 0;
    for (HWND h : registered(true, nullptr))
        send_to(h, WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE,
                null_setting ? 0 : reinterpret_cast<LPARAM>(&empty));
}

void session_change(DWORD wts_event, DWORD session_id) {
    std::vector<HWND> targets;
    {
        std::lock_guard<std::mutex> g(ui().lock);
        targets = ui().session_windows;
    }
    for (HWND h : targets)
        send_to(h, WM_WTSSESSION_CHANGE, wts_event, static_cast<LPARAM>(session_id));
}

size_t power_registrations() {
    std::lock_guard<std::mutex> g(ui().lock);
    return ui().registrations.size();
}

size_t window_count() {
    std::lock_guard<std::mutex> g(ui().lock);
    size_t n = 0;
    for (auto& [id, w] : ui().windows)
        if (!w.destroyed)
            ++n;
    return n;
}

} // namespace winplat::ext_test
