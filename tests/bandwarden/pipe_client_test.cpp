// The event pipe client against message-mode pipe servers of the test, in this process
// and in another one.
#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/monitor.h"
#include "bandwarden/pipe_client.h"
#include "bandwarden/settings.h"
#include "bandwarden/tallyer_client.h"

#include "bw_test_util.h"

#include <ext_test.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <winplat_test.h>

#include <atomic>
#include <functional>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The servers here and WaitNamedPipeW take the whole path, while each client is built with the
// bare name "VantorPipe" and must arrive at the same path itself.
const char16_t* kPath = u"\\\\.\\pipe\\VantorPipe";

// The low byte goes first, so u'A' (0x0041) becomes 41 00 and n code units give 2n bytes. No
// terminator is added; a test that wants one in its reply pushes the two zero bytes itself.
std::vector<uint8_t> utf16le(const std::u16string& s) {
    std::vector<uint8_t> b;
    for (char16_t c : s) {
        b.push_back(static_cast<uint8_t>(c & 0xFF));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
}

// One server instance: takes one message and answers it with `reply` (or not at all).
struct pipe_server {
    // Invalid before start() and again after stop(), which lets the destructor call stop() a
    // second time without closing a handle twice.
    HANDLE h = INVALID_HANDLE_VALUE;
    std::thread t;
    // Holds the last message only. The server thread writes it without a lock, so a test reads it
    // after stop() has joined the thread.
    std::vector<uint8_t> received;
    // The thread reads `reply` and `answer` without a lock, so both have to be set before start().
    std::vector<uint8_t> reply;
    bool answer = true;
    // Atomic because stop() sets it while the server thread is polling it.
    std::atomic<bool> done{false};

    void start(int messages = 1) {
        // Created on the caller's thread, so the name already exists when start() returns and the
        // client need not wait for it. The limit of one instance means that a second server cannot
        // take the name while this one holds its handle.
        h = CreateNamedPipeW(kPath, PIPE_ACCESS_DUPLEX,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096,
                             0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        t = std::thread([this, messages] {
            if (!ConnectNamedPipe(h, nullptr))
                return;
            for (int i = 0; i < messages; ++i) {
                std::vector<uint8_t> buf(1 << 16);
                DWORD got = 0;
                std::vector<uint8_t> msg;
                // A message longer than the 65536-byte buffer comes in pieces: ReadFile fails with
                // ERROR_MORE_DATA but has still delivered `got` bytes. The bytes are therefore
                // appended before the result is looked at. A message of 70000 bytes would come as
                // 65536 and then 4464.
                for (;;) {
                    BOOL ok =
                        ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr);
                    msg.insert(msg.end(), buf.begin(), buf.begin() + got);
                    if (ok)
                        break;
                    if (GetLastError() != ERROR_MORE_DATA)
                        return;
                }
                received = msg;
                if (answer) {
                    DWORD w = 0;
                    WriteFile(h, reply.data(), static_cast<DWORD>(reply.size()), &w, nullptr);
                }
            }
            // Keep the pipe until the client has gone or the test ends the server.
            DWORD avail = 0;
            // A peek without a buffer takes nothing from the pipe and serves only to notice that
            // the client has closed its end. Whichever comes first, that or `done`, ends the loop
            // within about 5 ms.
            while (!done && PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr))
                Sleep(5);
        });
    }
    // The order matters: the thread uses `h` until it ends, so the flag is set first, the thread
    // is joined next and the handle is closed last.
    void stop() {
        done = true;
        if (t.joinable())
            t.join();
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    // Joins the thread also when an ASSERT leaves the test early; destroying a std::thread that is
    // still joinable would terminate the program.
    ~pipe_server() { stop(); }
};

class PipeClient : public ::testing::Test {
protected:
    void SetUp() override {
        winplat::ext_test::pipe_use_private_namespace();
        winplat::ext_test::scm_clear();
        // The client accepts a server only if its process is that of the service. The servers of
        // most tests run in this process, so the service table names it here, and the fork test
        // below changes the entry.
        winplat::ext_test::scm_set_service(kVantorServiceName, SERVICE_RUNNING,
                                           GetCurrentProcessId());
        winplat::ext_test::pipe_mark_reparse_point(u"VantorPipe", false);
        // The logger is started once and kept by later tests, so each test clears the trace
        // instead of starting a new log.
        if (!g_pLogger)
            start_logger("aperture");
        bwtest::enable_log_capture();
        winplat::ext_test::trace_clear();
    }
};

TEST_F(PipeClient, SendsTheEventAsOneUtf16MessageAndReadsTheReply) {
    pipe_server server;
    server.reply = utf16le(u"{\"result\":\"ok\"}");
    // The 15 characters of the reply are followed by a null code unit and one odd byte, 33 bytes
    // in all. The client has to end the text at the null and drop the stray byte.
    server.reply.push_back(0);
    server.reply.push_back(0);
    server.reply.push_back('x');
    server.start();
    CNamedPipeClientBase client(u"VantorPipe");
    std::u16string event = BuildVARNEventJson(u"2026-12-15T06:00:05.7Z", u"GameDetect", u"Generic",
                                              false, u"TBD", u"-1", u"0.000000", u"say \"hi\"\\");
    std::u16string reply;
    ASSERT_EQ(client.SendPipeMessage(WrapEventRouterMessage(event), reply), 0);
    EXPECT_EQ(reply, u"{\"result\":\"ok\"}");
    // The client closes its end first, and stop() then joins the server thread, which makes
    // `received` ready to read.
    client.Shutdown();
    server.stop();
    const std::u16string expected =
        u"{ \"cmd\":\"EventRouter\", \"type\":\"json1\", \"event\":{ \"evtNamespace\":\"VARN\", "
        u"\"evtCategory\":\"GameDetect\", \"evtType\":\"Generic\", "
        u"\"evtTimestamp\":\"2026-12-15T06:"
        u"00:05.7Z\", \"evtState\":\"false\", \"evtData1\":\"TBD\", \"evtData2\":\"-1\", "
        u"\"evtData3\":\"0.000000\", \"evtData4\":\"say \\\"hi\\\"\\\\\", \"evtData5\":\"data5\" } "
        u"}";
    // Comparing all bytes also proves that no terminator follows the message.
    EXPECT_EQ(server.received, utf16le(expected));
}

TEST_F(PipeClient, GameEventSenderFormatsItsValues) {
    pipe_server server;
    server.reply = utf16le(u"ok");
    server.start();
    g_NRMode = 0;
    // The senders take no client argument but use this global pointer. The test owns the object
    // and sets the pointer back to null, so that no later test meets a deleted client.
    g_pPipeClient = new CNamedPipeClientBase(u"VantorPipe");
    EXPECT_TRUE(SendGameEventNotification(true, 7, 12.5, 300.0));
    delete g_pPipeClient;
    g_pPipeClient = nullptr;
    server.stop();
    // Two received bytes make one code unit, hence half the size as the length; this relies on a
    // little-endian machine, as the message is sent low byte first.
    std::u16string text(reinterpret_cast<const char16_t*>(server.received.data()),
                        server.received.size() / 2);
    // The time stamp is that of the moment of sending, so only its form can be checked, with one
    // to three digits for the fraction. regex_match has to cover the whole text, and doubles
    // appear with six decimals: 12.5 becomes 12.500000.
    EXPECT_TRUE(std::regex_match(
        bw::narrow_low_bytes(text),
        std::regex(
            R"(\{ "cmd":"EventRouter", "type":"json1", "event":\{ "evtNamespace":"VARN", )"
            R"("evtCategory":"GameDetect", "evtType":"Generic", )"
            R"("evtTimestamp":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{1,3}Z", )"
            R"("evtState":"true", "evtData1":"TBD", "evtData2":"7", )"
            R"("evtData3":"12\.500000", "evtData4":"300\.000000", "evtData5":"data5" \} \})")))
        << bw::narrow_low_bytes(text);
}

// Each sender's event members after the time stamp, as the pipe receives them.
TEST_F(PipeClient, EverySenderPutsItsValuesInItsEvent) {
    // `members` is a regular expression, hence the escaped dots. The history case shows that
    // arguments are not sent in their order: the second one, "key1", arrives as evtData3 and the
    // third, "new ABWR-Set", as evtData2.
    struct sender_case {
        const char* name;
        std::function<void()> send;
        const char* members;
    } cases[] = {
        {"audio start", [] { SendRTAudioEventNotification(u"call.exe", true, 12.5, 30.0); },
         R"("evtState":"true", "evtData1":"call\.exe", "evtData2":"12\.500000", )"
         R"("evtData3":"30\.000000", "evtData4":"data4", "evtData5":"data5")"},
        {"audio end", [] { SendRTAudioEventNotification(u"call.exe", false, 0.0, 0.0); },
         R"("evtState":"false", "evtData1":"call\.exe", "evtData2":"0\.000000", )"
         R"("evtData3":"0\.000000", "evtData4":"data4", "evtData5":"data5")"},
        {"game on no gateway", [] { EXPECT_TRUE(SendGameEventNotification(false, -1, 1, 2)); },
         R"("evtState":"false", "evtData1":"TBD", "evtData2":"-1", )"
         R"("evtData3":"1\.000000", "evtData4":"2\.000000", "evtData5":"data5")"},
        {"history",
         [] { SendNetworkHistoryUpdateNotification(u"00-11", u"key1", u"new ABWR-Set"); },
         R"("evtState":"true", "evtData1":"00-11", "evtData2":"new ABWR-Set", )"
         R"("evtData3":"key1", "evtData4":"data4", "evtData5":"data5")"},
    };
    g_NRMode = 0;
    // Each case needs its own server and client, since a server started this way takes a single
    // message and then only waits for its end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pipe_server server;
        server.reply = utf16le(u"ok");
        server.start();
        g_pPipeClient = new CNamedPipeClientBase(u"VantorPipe");
        c.send();
        delete g_pPipeClient;
        g_pPipeClient = nullptr;
        server.stop();
        std::u16string text(reinterpret_cast<const char16_t*>(server.received.data()),
                            server.received.size() / 2);
        // Only the tail of the event is matched, but it is tied to the closing braces and the end
        // of the text, so nothing can follow evtData5.
        EXPECT_TRUE(std::regex_search(bw::narrow_low_bytes(text),
                                      std::regex(std::string(c.members) + " \\} \\}$")))
            << bw::narrow_low_bytes(text);
    }
}

// NR mode is looked at before the client pointer: with g_NRMode at 1 the game sender returns true
// although the pointer is null, and with 0 the same call returns false.
TEST_F(PipeClient, NrModeSendsNothingAndAMissingClientIsReportedOutsideIcmMode) {
    g_pPipeClient = nullptr;
    g_NRMode = 1;
    EXPECT_TRUE(SendGameEventNotification(true, 3, 1, 2));
    SendRTAudioEventNotification(u"a.exe", true, 1, 2);
    SendNetworkHistoryUpdateNotification(u"m", u"k", u"r");
    EXPECT_TRUE(bwtest::has_message_containing("SendGameEventNotification:[ABORT: g_NRMode=1]"));
    EXPECT_TRUE(bwtest::has_message_containing("SendRTAudioEventNotification:[ABORT: g_NRMode=1]"));
    EXPECT_TRUE(
        bwtest::has_message_containing("SendNetworkHistoryUpdateNotification:[ABORT: g_NRMode=1]"));
    g_NRMode = 0;
    for (DWORD icm : {0u, 1u}) {
        SCOPED_TRACE(icm);
        // Without this the lines of the pass with icm = 0 would still be found in the pass with
        // icm = 1, where two of the senders have to keep quiet. The history sender reports the
        // null pointer in both modes.
        winplat::ext_test::trace_clear();
        g_ICMMode = icm;
        EXPECT_FALSE(SendGameEventNotification(true, 3, 1, 2));
        SendRTAudioEventNotification(u"a.exe", true, 1, 2);
        SendNetworkHistoryUpdateNotification(u"m", u"k", u"r");
        EXPECT_EQ(
            bwtest::has_message_containing("SendGameEventNotification: g_pPipeClient is NULL!"),
            icm == 0);
        EXPECT_EQ(
            bwtest::has_message_containing("SendRTAudioEventNotification: g_pPipeClient is NULL!"),
            icm == 0);
        EXPECT_TRUE(bwtest::has_message_containing(
            "SendNetworkHistoryUpdateNotification:[r] g_pPipeClient is NULL!"));
    }
    g_ICMMode = 0;
}

TEST_F(PipeClient, AServerInAnotherProcessIsAcceptedOnlyWhenItIsTheService) {
    // The server runs in a child process; the service table names one process or another.
    for (bool right_process : {true, false}) {
        // A real second process is needed, because the check compares process ids. The child
        // leaves through _exit on every path, so it never returns into the test runner it was
        // copied from.
        pid_t child = fork();
        if (child == 0) {
            HANDLE h = CreateNamedPipeW(kPath, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_WAIT, 1,
                                        0, 0, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE || !ConnectNamedPipe(h, nullptr))
                _exit(1);
            std::vector<uint8_t> buf(65536);
            DWORD got = 0;
            if (ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
                auto r = utf16le(u"pong");
                DWORD w = 0;
                WriteFile(h, r.data(), static_cast<DWORD>(r.size()), &w, nullptr);
            }
            // Blocks until the client closes its end or the parent kills the child, so the pipe
            // stays there while the client reads its reply.
            char c;
            ReadFile(h, &c, 1, &got, nullptr);
            _exit(0);
        }
        // The child may not have created its pipe yet, so the parent waits for the name for up to
        // 20 seconds.
        ASSERT_TRUE(WaitNamedPipeW(kPath, 20000));
        // In the second round both services are given process 1, so that neither entry names the
        // child that runs the server.
        winplat::ext_test::scm_set_service(kVantorServiceName, SERVICE_RUNNING,
                                           right_process ? static_cast<DWORD>(child) : 1);
        winplat::ext_test::scm_set_service(kNetworkServiceName, SERVICE_RUNNING, 1);
        CNamedPipeClientBase client(u"VantorPipe");
        std::u16string reply;
        int r = client.SendPipeMessage(u"ping", reply);
        client.Shutdown();
        if (right_process) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(reply, u"pong");
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_FALSE(client.IsOpen());
            EXPECT_TRUE(bwtest::has_message_containing(
                "CNamedPipeClientBase::SendPipeMessage: - std:exception: "
                "CNamedPipeClientBase::CreateClientPipe: [wait 0] CreateFile() failed"));
            // The thrown error's line is the only one.
            EXPECT_FALSE(bwtest::has_message_containing("CreateClientPipe: - CreateFile("));
        }
        // The refused client may leave the child blocked in a pipe call, so it is killed, not
        // waited for. The loop then gives the name up to 500 rounds of 10 ms to vanish; otherwise
        // the next child could not create its single instance.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        for (int i = 0; i < 500 && WaitNamedPipeW(kPath, 1); ++i)
            Sleep(10);
    }
}

TEST_F(PipeClient, RefusesAPipePathThatIsAReparsePoint) {
    pipe_server server;
    server.start();
    // The server is up and the service table is right, so the mark alone makes the send fail.
    winplat::ext_test::pipe_mark_reparse_point(u"VantorPipe", true);
    CNamedPipeClientBase client(u"VantorPipe");
    std::u16string reply;
    EXPECT_EQ(client.SendPipeMessage(u"x", reply), -1);
    EXPECT_FALSE(client.IsOpen());
    EXPECT_TRUE(
        bwtest::has_message_containing("FAILED DUE TO SYMLINK DETECTINO - attr=0x00000480"));
    winplat::ext_test::pipe_mark_reparse_point(u"VantorPipe", false);
    server.stop();
}

TEST_F(PipeClient, AReplyLongerThanTheBufferKeepsOnlyWhatFollowsTheFirstBufferful) {
    // 1200002 bytes: the first 1000000 fill the buffer and are dropped, the rest is the reply.
    pipe_server server;
    // Two bytes per unit put the cut after index 499999. The 'y' there is the last unit dropped,
    // and the 100001 units from index 500000 to the final 'z' remain, so a cut that is off by one
    // would show.
    std::u16string big(600001, u'a');
    big[499999] = u'y';
    big.back() = u'z';
    server.reply = utf16le(big);
    server.start();
    CNamedPipeClientBase client(u"VantorPipe");
    std::u16string reply;
    ASSERT_EQ(client.SendPipeMessage(u"x", reply), 0);
    EXPECT_EQ(reply, big.substr(500000));
    client.Shutdown();
}

TEST_F(PipeClient, MissingServerAndClosedServerAreFailuresAndTheNextSendReopens) {
    CNamedPipeClientBase client(u"VantorPipe");
    std::u16string reply;
    EXPECT_EQ(client.SendPipeMessage(u"x", reply), -1);
    // Error 2 is ERROR_FILE_NOT_FOUND: no server has created the name yet. The same client object
    // is used on, so a failed opening must not spoil it.
    EXPECT_TRUE(bwtest::has_message_containing("CreateFile(\\\\.\\pipe\\VantorPipe) FAILED! le=2"));
    {
        pipe_server server;
        server.reply = utf16le(u"one");
        server.start();
        ASSERT_EQ(client.SendPipeMessage(u"x", reply), 0);
        // The client still holds its end, so here it is `done` that ends the server's loop.
        server.stop(); // the server closes its end
    }
    // The client finds its old pipe closed, fails this send and drops the handle. It does not
    // reopen within the same call; that is left to the next send, which reaches the new server.
    EXPECT_EQ(client.SendPipeMessage(u"y", reply), -1);
    EXPECT_FALSE(client.IsOpen());
    pipe_server again;
    again.reply = utf16le(u"two");
    again.start();
    EXPECT_EQ(client.SendPipeMessage(u"z", reply), 0);
    EXPECT_EQ(reply, u"two");
    client.Shutdown();
}

TEST_F(PipeClient, NoReplyWithinThePollLimitIsNoFailureAndThePipeStaysOpen) {
    pipe_server server;
    server.answer = false;
    server.start();
    CNamedPipeClientBase client(u"VantorPipe");
    // The old text shows that the output is emptied even when no reply comes.
    std::u16string reply = u"old";
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(client.SendPipeMessage(u"x", reply), 0);
    // 10000 polls with a sleep of 1 ms between each two.
    EXPECT_GE(GetTickCount64() - start, 10000u);
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(bwtest::has_message_containing(
        "CNamedPipeClientBase::SendMessage: - PeekNamedPipe() HUNG!"));
    EXPECT_FALSE(bwtest::has_message_containing("std:exception"));
    EXPECT_TRUE(client.IsOpen());
    client.Shutdown();
}

} // namespace
