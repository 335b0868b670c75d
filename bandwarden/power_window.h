// Hidden window on its own thread that receives suspend, resume and display notifications.
#pragma once

#include <windows.h>

#include <atomic>

class CPowerWindow {
public:
    static CPowerWindow& GetInstance();
    bool Initialize();
    void Destroy();
    static void __cdecl ThreadProc(void* instance);
    void create_window();
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
    HWND Window() const { return m_hwnd.load(); }

    static std::atomic<bool> s_Suspended;
    static std::atomic<bool> s_SuspendSignaled;
    static std::atomic<bool> s_ResumeSignaled;
    static std::atomic<bool> s_MonitorPoweredOFF;

    ~CPowerWindow();

private:
    CPowerWindow() = default;
    HPOWERNOTIFY m_suspendResume = nullptr;
    std::atomic<HWND> m_hwnd{nullptr};
    HPOWERNOTIFY m_displayState = nullptr;
};
