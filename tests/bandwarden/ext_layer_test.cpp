// The layer's extensions on their own: sessions, COM, GUID texts, messages, console
// handlers, processes with their standard handles, and system queries.
#include "bw_test_util.h"

#include <ext_test.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <winplat_test.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

TEST(ExtLayer, SessionsGiveTokensOnlyForActiveSessions) {
    winplat::ext_test::wts_set_sessions(
        {{0, WTSDisconnected, 0, 0, u"SYSTEM"}, {3, WTSActive, 1000, 1000, u"alice"}});
    PWTS_SESSION_INFOW info = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(info[1].SessionId, 3u);
    EXPECT_EQ(info[1].State, WTSActive);
    WTSFreeMemory(info);
    HANDLE t = nullptr;
    EXPECT_FALSE(WTSQueryUserToken(0, &t));
    ASSERT_TRUE(WTSQueryUserToken(3, &t));
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 3u);
    CloseHandle(t);
}

TEST(ExtLayer, ComApartmentsAndGuidTexts) {
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(winplat::ext_test::com_apartment(), -1);
    }).join();
    CLSID id{};
    ASSERT_EQ(CLSIDFromString(u"{5F4CC6C5-23A2-42B0-81E9-EF1E994F6745}", &id), S_OK);
    EXPECT_EQ(id.Data1, 0x5F4CC6C5u);
    EXPECT_EQ(id.Data4[7], 0x45);
    EXPECT_EQ(CLSIDFromString(u"5F4CC6C5-23A2-42B0-81E9-EF1E994F6745", &id), CO_E_CLASSSTRING);
    UUID u;
    RPC_CSTR s = nullptr;
    ASSERT_EQ(UuidCreate(&u), RPC_S_OK);
    ASSERT_EQ(UuidToStringA(&u, &s), RPC_S_OK);
    std::string text(reinterpret_cast<char*>(s));
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    RpcStringFreeA(&s);
    EXPECT_EQ(s, nullptr);
}

std::atomic<int> g_seen{0};
LRESULT CALLBACK test_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_USER)
        return static_cast<LRESULT>(w * 2);
    if (m == WM_USER + 1)
        g_seen = static_cast<int>(w);
    if (m == WM_DESTROY) {
        PostQuitMessage(7);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

TEST(ExtLayer, SentMessagesRunOnTheWindowThreadAndCloseEndsItsLoop) {
    std::atomic<HWND> hwnd{nullptr};
    std::atomic<int> quit_code{-1};
    std::thread ui([&] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = test_proc;
        wc.lpszClassName = u"ExtTestWindow";
        RegisterClassExW(&wc);
        hwnd = CreateWindowExW(0, u"ExtTestWindow", u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                               nullptr, nullptr);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0)
            DispatchMessageW(&msg);
        quit_code = static_cast<int>(msg.wParam);
    });
    while (!hwnd)
        Sleep(1);
    EXPECT_EQ(SendMessageW(hwnd, WM_USER, 21, 0), 42);
    EXPECT_TRUE(PostMessageW(hwnd, WM_USER + 1, 5, 0));
    for (int i = 0; i < 5000 && g_seen != 5; ++i)
        Sleep(1);
    EXPECT_EQ(g_seen, 5);
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    ui.join();
    EXPECT_EQ(quit_code, 7);
    EXPECT_FALSE(IsWindow(hwnd));
}

std::atomic<int> g_order{0};
BOOL WINAPI first_handler(DWORD) {
    g_order = g_order * 10 + 1;
    return FALSE;
}
BOOL WINAPI second_handler(DWORD) {
    g_order = g_order * 10 + 2;
    return TRUE;
}

TEST(ExtLayer, ConsoleHandlersRunNewestFirstUntilOneHandlesTheEvent) {
    SetConsoleCtrlHandler(first_handler, TRUE);
    SetConsoleCtrlHandler(second_handler, TRUE);
    winplat::ext_test::console_raise_event(CTRL_BREAK_EVENT);
    EXPECT_EQ(g_order, 2);
    SetConsoleCtrlHandler(second_handler, FALSE);
    g_order = 0;
    winplat::ext_test::console_raise_event(CTRL_BREAK_EVENT);
    EXPECT_EQ(g_order, 1);
    SetConsoleCtrlHandler(first_handler, FALSE);
    winplat::ext_test::console_set_key_waiting(true);
    EXPECT_EQ(_kbhit(), 1);
    winplat::ext_test::console_set_key_waiting(false);
}

TEST(ExtLayer, ChildProcessWritesToTheAnonymousPipeAndItsEndIsSeen) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd, wr;
    ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = wr;
    PROCESS_INFORMATION pi{};
    WCHAR cmd[] = u"/bin/sh -c \"printf 'from child'; exit 3\"";
    ASSERT_TRUE(
        CreateProcessW(nullptr, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(wr);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
    char buf[64] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(rd, buf, sizeof buf - 1, &got, nullptr));
    EXPECT_STREQ(buf, "from child");
    DWORD avail = 0;
    EXPECT_FALSE(PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 3u);
    WCHAR missing[] = u"/no/such/program";
    EXPECT_FALSE(
        CreateProcessW(nullptr, missing, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    CloseHandle(rd);
}

TEST(ExtLayer, SystemQueries) {
    winplat::ext_test::set_computer_name(std::string("ABCDEFGHIJKLMNO"));
    char name[16];
    DWORD n = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &n));
    EXPECT_STREQ(name, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(n, 15u);
    winplat::ext_test::set_computer_name(std::nullopt);
    setenv("TMP", "/var/tmpx", 1);
    char tmp[MAX_PATH];
    EXPECT_GT(GetTempPathA(MAX_PATH, tmp), 0u);
    EXPECT_STREQ(tmp, "/var/tmpx/");
    winplat::ext_test::set_time_zone_bias(-330);
    TIME_ZONE_INFORMATION tzi;
    GetTimeZoneInformation(&tzi);
    EXPECT_EQ(tzi.Bias, -330);
    winplat::ext_test::set_time_zone_bias(std::nullopt);
    WSADATA d;
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &d), 0);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), WSANOTINITIALISED);
}

} // namespace
