#include "bandwarden/power_window.h"

#include "bandwarden/logger.h"

#include <cstdio>
#include <process.h>
#include <wtsapi32.h>

std::atomic<bool> CPowerWindow::s_Suspended{false};
std::atomic<bool> CPowerWindow::s_SuspendSignaled{false};
std::atomic<bool> CPowerWindow::s_ResumeSignaled{false};
std::atomic<bool> CPowerWindow::s_MonitorPoweredOFF{false};

CPowerWindow& CPowerWindow::GetInstance() {
    static CPowerWindow instance;
    return instance;
}

CPowerWindow::~CPowerWindow() {
    Destroy();
}

bool CPowerWindow::Initialize() {
    uintptr_t r = _beginthread(&CPowerWindow::ThreadProc, 0, this);
    return r != static_cast<uintptr_t>(-1);
}

void __cdecl CPowerWindow::ThreadProc(void* instance) {
    auto* self = static_cast<CPowerWindow*>(instance);
    self->create_window();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void CPowerWindow::create_window() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    if (!inst) {
        printf("[%02u/%02u][%02u:%02u:%02u]CPowerWindow::create_window: GetModuleHandle() failed, "
               "aborting....\n",
               st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
        fflush(stdout);
        return;
    }
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = 0;
    wc.lpfnWndProc = &CPowerWindow::WindowProc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 0;
    wc.hInstance = inst;
    wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wc.hIconSm = LoadIconW(nullptr, IDI_APPLICATION);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = CreateSolidBrush(0);
    wc.lpszMenuName = nullptr;
    wc.lpszClassName = u"PowWindow";
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(0, u"PowWindow", u"", WS_POPUP, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0,
                                nullptr, nullptr, inst, nullptr);
    m_hwnd = hwnd;
    ShowWindow(hwnd, SW_HIDE);
    UpdateWindow(hwnd);
    WTSRegisterSessionNotification(hwnd, NOTIFY_FOR_ALL_SESSIONS);
    m_suspendResume = RegisterSuspendResumeNotification(hwnd, DEVICE_NOTIFY_WINDOW_HANDLE);
    m_displayState = RegisterPowerSettingNotification(hwnd, &GUID_CONSOLE_DISPLAY_STATE,
                                                      DEVICE_NOTIFY_WINDOW_HANDLE);
}

LRESULT CALLBACK CPowerWindow::WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    if (msg == WM_POWERBROADCAST) {
        switch (wparam) {
        case PBT_APMSUSPEND:
            if (!s_Suspended)
                s_SuspendSignaled = true;
            s_Suspended = true;
            break;
        case PBT_APMRESUMESUSPEND:
        case PBT_APMRESUMESTANDBY:
        case PBT_APMRESUMEAUTOMATIC:
            if (s_Suspended) {
                s_Suspended = false;
                s_ResumeSignaled = true;
            }
            break;
        case PBT_POWERSETTINGCHANGE: {
            auto* s = reinterpret_cast<const POWERBROADCAST_SETTING*>(lparam);
            if (!s) {
                bw::log_always(bw::LOG_DEBUG,
                               u"[%02u/%02u][%02u:%02u:%02u][PWRW]WM_POWERBROADCAST: ERROR! lParam "
                               u"is NULL\n",
                               st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
            } else if (s->DataLength == 0) {
                bw::log_always(bw::LOG_DEBUG,
                               u"[%02u/%02u][%02u:%02u:%02u][PWRW]WM_POWERBROADCAST: ERROR! "
                               u"pPowBCS->DataLength=%lu\n",
                               st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, s->DataLength);
            } else {
                BYTE b = s->Data[0];
                if (b == 0)
                    s_MonitorPoweredOFF = true;
                else if (b == 1)
                    s_MonitorPoweredOFF = false;
                if (b <= 2) {
                    static const char* names[] = {"Off", "On", "Dimmed"};
                    bw::log_always(bw::LOG_DEBUG,
                                   u"[%02u/%02u][%02u:%02u:%02u][PWRW]POWERBROADCAST_SETTING["
                                   u"pPowBCS->DataLength=%lu]: %u (%S) [s_MonitorPoweredOFF=%i]\n",
                                   st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
                                   s->DataLength, static_cast<unsigned>(b), names[b],
                                   s_MonitorPoweredOFF ? 1 : 0);
                }
            }
            break;
        }
        default:
            break;
        }
    }
    fflush(stdout);
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

void CPowerWindow::Destroy() {
    HWND h = m_hwnd.exchange(nullptr);
    if (h)
        SendMessageW(h, WM_CLOSE, 0, 0);
    if (m_suspendResume) {
        UnregisterSuspendResumeNotification(m_suspendResume);
        m_suspendResume = nullptr;
    }
    if (m_displayState) {
        UnregisterPowerSettingNotification(m_displayState);
        m_displayState = nullptr;
    }
}
