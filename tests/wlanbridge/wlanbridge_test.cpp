/*
 * Drives InitBrg, SendBrgMessage, FreeBrgMessage and DeInitBrg against a stub of the vendor's pipe
 * library and checks return codes, indications, trace lines and what the stub saw. A test sets
 * cfg(), connects with init_connected(), then sends messages or raises pipe callbacks with fire().
 * The bridge answers through on_control and on_message, which record() stores for wait_items() and
 * items(). Stub state is shared under the stub's lock, indications under rec().lock. Settings that
 * shape the function table or the version must be made before initialising.
 */
#include "ihv_stub.h"
#include "wlanbridge/wlanbridge.h"

#include <evntrace.h>
#include <winplat_test.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

namespace {

// The GUIDs are spelled out here and not taken from the library, so a changed value there shows up
// as a failing test. The control GUID enables the provider, the base GUID marks scope lines and
// the client GUID body lines.
const GUID kControlGuid = {
    0xC510FAFC, 0xEF62, 0x4414, {0x8D, 0x0F, 0x40, 0xD3, 0xDC, 0xE1, 0xD6, 0xD2}};
const GUID kBaseMessageGuid = {
    0x17353FEB, 0xD4A7, 0x3810, {0xA3, 0x0C, 0x97, 0xE8, 0x21, 0x7F, 0x16, 0x1A}};
const GUID kClientMessageGuid = {
    0x9E3E9A80, 0x1E45, 0x3ADF, {0x70, 0xAA, 0x04, 0x7A, 0xEC, 0xCC, 0x68, 0x99}};
// Upper limit for the waits, not a delay: they end as soon as their condition holds.
const auto kWait = std::chrono::seconds(20);

// One callback as the application received it. The length is stored apart from the data, so a
// length that came with a null pointer stays visible.
struct indication {
    int kind; // 0 control, 1 message
    DWORD id;
    DWORD length;
    std::vector<uint8_t> data;
};

// Shared between the test and the threads that deliver callbacks; lock guards items and hook.
struct recorder {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<indication> items;
    std::function<void(const indication&)> hook;
};

recorder& rec() {
    static recorder r;
    return r;
}

// Common end of both callbacks. It copies the data during the call, runs the test's hook and then
// stores the indication.
void record(int kind, DWORD id, DWORD length, BYTE* data) {
    indication i{kind, id, length, {}};
    if (data && length)
        i.data.assign(data, data + length);
    // The hook is copied under the lock but runs without it. Hooks call back into the bridge and
    // may block for long, and the lock is not recursive.
    std::function<void(const indication&)> hook;
    {
        std::lock_guard<std::mutex> g(rec().lock);
        hook = rec().hook;
    }
    if (hook)
        hook(i);
    // Stored after the hook has returned, so a test that sees the item through wait_items() knows
    // that its hook is finished.
    std::lock_guard<std::mutex> g(rec().lock);
    rec().items.push_back(std::move(i));
    rec().cv.notify_all();
}

void on_control(DWORD id, DWORD length, BYTE* data) {
    record(0, id, length, data);
}
void on_message(DWORD id, DWORD length, BYTE* data) {
    record(1, id, length, data);
}

BRG_CALLBACKS callbacks{on_control, on_message};

// Waits for a total of n indications since SetUp, the "connected" one included. Returns false when
// kWait runs out.
bool wait_items(size_t n) {
    std::unique_lock<std::mutex> l(rec().lock);
    return rec().cv.wait_for(l, kWait, [&] { return rec().items.size() >= n; });
}

// Returns a copy, so a test can index it while other threads go on adding items.
std::vector<indication> items() {
    std::lock_guard<std::mutex> g(rec().lock);
    return rec().items;
}

template <class Pred>
bool eventually(Pred pred) {
    // Polls for conditions that nothing signals, such as trace lines or the stub's counters. The
    // last call of pred after the deadline still counts a success that came during the final
    // sleep.
    auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

std::vector<std::string> trace_lines() {
    std::vector<std::string> lines;
    // Records without arguments have no text and are skipped, so indices here need not match those
    // of trace_records().
    for (auto& r : winplat::test::trace_records())
        if (!r.args.empty())
            lines.emplace_back(reinterpret_cast<const char*>(r.args[0].data()));
    return lines;
}

// Finds the text on a line of any thread, so it suits work done by the bridge's or the stub's
// threads.
bool has_line(const std::string& text) {
    for (auto& l : trace_lines())
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// A line the calling thread wrote: the library's own threads trace their
// clean-up at any moment, and a check of what one call did must not see it.
bool has_own_line(const std::string& text) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "[%05d:%05d]", static_cast<int>(GetCurrentProcessId()),
                  static_cast<int>(GetCurrentThreadId()));
    // The prefix must stand at position 0, as the ids open each trace line; the text may follow
    // anywhere.
    for (auto& l : trace_lines())
        if (l.rfind(prefix, 0) == 0 && l.find(text) != std::string::npos)
            return true;
    return false;
}

// The messages that one function wrote on the calling thread, in order.
std::vector<std::string> own_messages_of(const std::string& function) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "[%05d:%05d]", static_cast<int>(GetCurrentProcessId()),
                  static_cast<int>(GetCurrentThreadId()));
    // The function name follows the closing bracket of the level word. A line ending in "[VERBOSE]
    // WlanbridgeClient::Init >>" therefore yields ">>".
    const std::string marker = "] " + function + " ";
    std::vector<std::string> out;
    for (auto& l : trace_lines()) {
        size_t at = l.find(marker);
        // The final minus 1 drops the newline at the end of the line.
        if (l.rfind(prefix, 0) == 0 && at != std::string::npos)
            out.push_back(l.substr(at + marker.size(), l.size() - at - marker.size() - 1));
    }
    return out;
}

// Builds a message: id in bytes 0 and 1, length in bytes 2 and 3, then filler that starts with
// 0x44 at offset 4. The buffer has at least 4 bytes while the length field keeps the given number,
// so length 2 makes a 4-byte buffer that claims 2.
std::vector<BYTE> message(WORD id, WORD length, ULONGLONG value = 0) {
    std::vector<BYTE> m(length < 4 ? 4 : length, 0);
    std::memcpy(m.data(), &id, 2);
    std::memcpy(m.data() + 2, &length, 2);
    for (size_t i = 4; i < m.size(); ++i)
        m[i] = static_cast<BYTE>(0x40 + i);
    // The value takes bytes 8 to 15, so shorter messages keep the filler and ignore it.
    if (length >= 16)
        std::memcpy(m.data() + 8, &value, 8);
    return m;
}

// Gives access to the live configuration without locking. A change made while a reconnect thread
// may be reading it needs the stub's lock, as the reconnect tests show.
ihv_stub::config& cfg() {
    return ihv_stub::get().cfg;
}

// Calls f under the stub's lock and returns the result by value, so it can be used after the lock
// is gone. f must not call seen() itself, since the mutex is not recursive.
template <class F>
auto seen(F f) {
    std::lock_guard<std::mutex> g(ihv_stub::get().lock);
    return f(ihv_stub::get().seen);
}

class WlanbridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops failures that an earlier test ordered with fail_next but did not use up.
        winplat::test::clear_failures();
        winplat::test::trace_enable(kControlGuid, TRACE_LEVEL_VERBOSE, 1);
        ihv_stub::reset();
        std::lock_guard<std::mutex> g(rec().lock);
        rec().items.clear();
        rec().hook = nullptr;
        // Comes last, so a test does not find lines written during its own preparation.
        winplat::test::trace_clear();
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> g(rec().lock);
            // Hooks capture locals of the test body by reference, and those are gone by now. The
            // hook must be removed before the tear-down below can cause another callback.
            rec().hook = nullptr;
        }
        // Also fine for tests that never connected or have already torn down: the call then just
        // traces that nothing is initialised.
        DeInitBrg();
        // Waits for work still posted on the stub's thread, so it cannot run into the next test.
        ihv_stub::flush();
    }

    // Initialises and waits for the "connected" indication.
    void init_connected(DWORD app = 3) {
        // Counting first lets the helper be used again in the middle of a test: the new indication
        // is then at index before. A failed ASSERT leaves this helper only, not the test that
        // called it.
        size_t before = items().size();
        ASSERT_EQ(InitBrg(nullptr, app, &callbacks), 0u);
        ASSERT_TRUE(wait_items(before + 1));
        EXPECT_EQ(items()[before].kind, 0);
        EXPECT_EQ(items()[before].id, 0u);
    }

    // Raises pipe callbacks as the vendor library would, from its own thread. It returns once f
    // has run, so f may capture the caller's locals by reference. The resulting indications can
    // arrive later, so tests follow up with wait_items().
    void fire(std::function<void(IHV_CALLBACKS&)> f) {
        IHV_CALLBACKS cb;
        {
            // The table is copied and the lock released before the work is posted, because a
            // callback may lead back into the stub, which takes the same lock.
            std::lock_guard<std::mutex> g(ihv_stub::get().lock);
            cb = ihv_stub::get().callbacks;
        }
        // mutable is needed since f takes the captured table by non-const reference.
        ihv_stub::post([f, cb]() mutable { f(cb); });
        ihv_stub::flush();
    }
};

TEST_F(WlanbridgeTest, InitRefusesBadArguments) {
    BRG_CALLBACKS no_control{nullptr, on_message};
    struct {
        DWORD app;
        BRG_CALLBACKS* cbs;
        DWORD expected;
        const char* line;
    } cases[] = {
        {8, &callbacks, 11, "Wrong app id"},
        {1, nullptr, 4, "Callbacks were not initialized"},
        {1, &no_control, 4, "controlIndicationCbk is null"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Cleared for each case, so the expected line cannot come from the case before.
        winplat::test::trace_clear();
        EXPECT_EQ(InitBrg(nullptr, c.app, c.cbs), c.expected);
        EXPECT_TRUE(has_line(std::string("[ERROR  ] WlanbridgeClient::Init ") + c.line));
    }
    // All three refusals happen before the pipe library is asked to initialise.
    EXPECT_EQ(seen([](auto& s) { return s.init_calls; }), 0);
}

// A load error is returned with its own code, while a failed entry lookup is reported as 233, like
// the failures to connect.
TEST_F(WlanbridgeTest, InitReportsPipeClientFailuresAndCanBeRetried) {
    struct {
        const char* name;
        std::function<void()> arrange;
        DWORD expected;
        const char* line;
    } cases[] = {
        {"library missing", [] { winplat::test::fail_next("LoadLibraryExW", ERROR_MOD_NOT_FOUND); },
         ERROR_MOD_NOT_FOUND, "Cannot load IHV client"},
        {"entry missing", [] { winplat::test::fail_next("GetProcAddress", ERROR_PROC_NOT_FOUND); },
         233, "Function wasn't found"},
        {"refused", [] { cfg().init_result = FALSE; }, 1610, "InitPipeClientHandlers failed"},
        {"no connect", [] { cfg().give_connect = false; }, 233,
         "PipeClientApis.connect handler is NULL"},
        {"connect fails", [] { cfg().connect_result = 1; }, 233, "Failed to connect, ihv_ret: 1"},
        // What the library reported before the failed connect goes with that attempt.
        {"connect fails after an indication",
         [] {
             cfg().enum_complete_during_init = true;
             cfg().connect_result = 1;
         },
         233, "Failed to connect, ihv_ret: 1"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the defaults first, because each arrange step changes only the settings of its
        // own case.
        ihv_stub::reset();
        winplat::test::trace_clear();
        c.arrange();
        EXPECT_EQ(InitBrg(nullptr, 2, &callbacks), c.expected);
        EXPECT_TRUE(has_line(c.line));
        // Nothing stays initialised: sending is refused, and a later try succeeds.
        BYTE* resp = nullptr;
        DWORD len = 0;
        auto m = message(1, 8);
        // 12 is the answer of a bridge that is not initialised, the same as before the first
        // InitBrg.
        EXPECT_EQ(SendBrgMessage(nullptr, m.data(), &len, &resp), 12u);
        // Takes the arranged failure away again, so the next attempt can succeed.
        ihv_stub::reset();
        // Also checks that the next indication is "connected". An enumeration report left over
        // from the failed attempt would have id 5 in its place.
        init_connected(2);
        DeInitBrg();
    }
}

// Result 1 makes InitBrg fail in the test above; 3 must lead to the same "connected" indication as
// 0.
TEST_F(WlanbridgeTest, ConnectResultThreeCountsAsConnected) {
    cfg().connect_result = 3;
    init_connected();
}

TEST_F(WlanbridgeTest, LifecycleCodes) {
    auto m = message(1, 8);
    BYTE* resp = nullptr;
    DWORD len = 0;
    EXPECT_EQ(SendBrgMessage(nullptr, m.data(), &len, &resp), 12u);
    EXPECT_TRUE(has_line("WLANBRIDGE wasn't initialized"));

    init_connected(5);
    // The comparison covers the whole list, so any further line that Init wrote on this thread
    // would fail it.
    EXPECT_EQ(
        own_messages_of("WlanbridgeClient::Init"),
        (std::vector<std::string>{">>", "InitPipeClientHandlers pipeClientApiVersion: 5", "<<"}));
    EXPECT_EQ(seen([](auto& s) { return s.init_version; }), 5u);
    EXPECT_EQ(seen([](auto& s) { return s.init_app_id; }), 5);
    // A second InitBrg is refused with 1247 and leaves the first connection open; the single close
    // below belongs to that one.
    EXPECT_EQ(InitBrg(nullptr, 5, &callbacks), 1247u);
    EXPECT_TRUE(has_line("already initialized"));

    DeInitBrg();
    EXPECT_EQ(seen([](auto& s) { return s.close_calls; }), 1);
    EXPECT_TRUE(has_line("PipeClientApis.close: 0, rpcStatus: 0"));
    winplat::test::trace_clear();
    // Repeating the tear-down is allowed and only leaves a trace line.
    DeInitBrg();
    EXPECT_TRUE(has_line("WLANBRIDGE not initialized yet"));
    // Starting over after tear-down works.
    init_connected(5);
}

// The stub function that a message should end in. none means that the bridge refuses the message
// itself, so all four counters stay 0.
enum class path { none, reg, unreg, older, newer };

struct gate_case {
    DWORD version;
    WORD id;
    DWORD expected;
    path route;
};

class VersionGateTest : public WlanbridgeTest, public ::testing::WithParamInterface<gate_case> {};

TEST_P(VersionGateTest, RoutesByIdAndVersion) {
    const gate_case& c = GetParam();
    cfg().pipe_version = c.version;
    // The older reply is 6 bytes long. Its first two, 0xAA and 0xBB, are there to be overwritten
    // with the request id.
    cfg().older_reply_length = 6;
    cfg().older_reply_data = {0xAA, 0xBB, 1, 2, 3, 4};
    // Ids below 0x2000 and 0x5FFF get a newer reply with an 8-byte header: four bytes, then the
    // data length as a DWORD. Here that length is 4 and the data 5, 6, 7, 8. Other ids, such as
    // 0x4001, get their reply as it is.
    const bool framed = c.id < 0x2000 || c.id == 0x5FFF;
    cfg().app_reply = framed ? std::vector<uint8_t>{9, 9, 9, 9, 4, 0, 0, 0, 5, 6, 7, 8}
                             : std::vector<uint8_t>{5, 6, 7, 8, 9};
    init_connected(4);

    const ULONGLONG value = 0x1122334455667788ull;
    // 16 bytes is the shortest message that has room for the value, which the register routes must
    // pass on.
    auto m = message(c.id, 16, value);
    BYTE* resp = nullptr;
    DWORD len = 0;
    HANDLE h = reinterpret_cast<HANDLE>(0x1234);
    EXPECT_EQ(SendBrgMessage(h, m.data(), &len, &resp), c.expected);

    // One copy of all observations, so the checks below look at a single moment.
    auto s = seen([](auto& x) { return x; });
    // Checking all four counters also proves that no second route was taken.
    EXPECT_EQ(s.register_calls, c.route == path::reg ? 1 : 0);
    EXPECT_EQ(s.unregister_calls, c.route == path::unreg ? 1 : 0);
    EXPECT_EQ(s.send_to_driver_calls, c.route == path::older ? 1 : 0);
    EXPECT_EQ(s.send_app_calls, c.route == path::newer ? 1 : 0);
    if (c.route == path::reg || c.route == path::unreg) {
        EXPECT_EQ(s.register_value, value);
        EXPECT_EQ(s.register_size, 156u);
        EXPECT_EQ(s.register_app_id, 4u);
    }
    if (c.route == path::older || c.route == path::newer) {
        // Request record: application id, message length, then the message.
        ASSERT_EQ(s.last_request.size(), 24u);
        // 4 bytes application id, 4 bytes length and the 16-byte message make 24.
        EXPECT_EQ(s.last_length, 24u);
        EXPECT_EQ(s.last_handle, h);
        DWORD app, length;
        std::memcpy(&app, s.last_request.data(), 4);
        std::memcpy(&length, s.last_request.data() + 4, 4);
        EXPECT_EQ(app, 4u);
        EXPECT_EQ(length, 16u);
        EXPECT_EQ(0, std::memcmp(s.last_request.data() + 8, m.data(), 16));
        ASSERT_NE(resp, nullptr);
        // The four bytes before the returned pointer hold a tag. FreeBrgMessage therefore needs
        // exactly the pointer that SendBrgMessage gave out.
        EXPECT_EQ(0, std::memcmp(resp - 4, "BRG\0", 4));
        std::vector<uint8_t> got(resp, resp + len);
        if (c.route == path::older) {
            WORD first;
            std::memcpy(&first, resp, 2);
            EXPECT_EQ(first, c.id); // the reply's first word carries the request id
            // For id 0x0003 the expected bytes are 03 00 01 02 03 04: the low byte comes first and
            // 0xAA 0xBB are gone.
            EXPECT_EQ(got, (std::vector<uint8_t>{static_cast<uint8_t>(c.id & 0xFF),
                                                 static_cast<uint8_t>(c.id >> 8), 1, 2, 3, 4}));
        } else if (framed) {
            // The 8-byte header is stripped, so 4 of the 12 reply bytes remain.
            EXPECT_EQ(got, (std::vector<uint8_t>{5, 6, 7, 8}));
        } else {
            EXPECT_EQ(got, (std::vector<uint8_t>{5, 6, 7, 8, 9}));
        }
        if (c.route == path::newer) {
            // The stub's reply was given back exactly once, so the bytes in resp are the bridge's
            // own copy.
            EXPECT_EQ(s.free_calls, 1);
            EXPECT_EQ(s.outstanding_replies, 0);
        }
        winplat::test::trace_clear();
        FreeBrgMessage(resp);
        EXPECT_TRUE(has_line("attempt to delete[] 0x"));
    } else {
        // Registering succeeds without a reply, so resp stays null there as well as for refused
        // messages.
        EXPECT_EQ(resp, nullptr);
    }
}

// With version 4, id 0x4001 gives 9 and ids 0x2000 and 0x8001 give 7, while 0x0003 and 0x5FFF take
// the older function. With version 5 the same 0x4001 and 0x8001 go to the newer one. Registering
// works the same way in both.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, VersionGateTest,
    ::testing::Values(gate_case{4, 0x4001, 9, path::none}, gate_case{4, 0x4006, 0, path::reg},
                      gate_case{4, 0x4007, 0, path::unreg}, gate_case{4, 0x0003, 0, path::older},
                      gate_case{4, 0x5FFF, 0, path::older}, gate_case{4, 0x8001, 7, path::none},
                      gate_case{4, 0x2000, 7, path::none}, gate_case{5, 0x4001, 0, path::newer},
                      gate_case{5, 0x8001, 0, path::newer}, gate_case{5, 0x0003, 0, path::newer},
                      gate_case{5, 0x5FFF, 0, path::newer}, gate_case{5, 0x4006, 0, path::reg}),
    [](const ::testing::TestParamInfo<gate_case>& info) {
        // gtest needs unique names of letters, digits and underscores; version 4 with id 0x4001
        // becomes v4_id4001.
        char name[32];
        std::snprintf(name, sizeof name, "v%u_id%04X", info.param.version, info.param.id);
        return std::string(name);
    });

TEST_F(WlanbridgeTest, SendRefusalsAndPipeFailures) {
    struct {
        const char* name;
        std::function<void()> arrange;
        // Traces print the id in decimal, so 0x4002 appears as 16386 in the last case.
        WORD id;
        // 8 is the shortest length that is accepted; 7 is refused before the pipe is used.
        WORD length;
        int null_arg; // 0 none, 1 request, 2 response pointer, 3 length pointer
        // The pipe's result does not always come back unchanged: 5 from the newer send is returned
        // as 5, but 7 turns into 18.
        DWORD expected;
        const char* line;
    } cases[] = {
        {"null request", [] {}, 1, 8, 1, 3, "Request buffer is null"},
        {"short request", [] {}, 1, 7, 0, 6, "Request buffer message length (7) is invalid"},
        {"null response", [] {}, 1, 8, 2, 3, "Response buffer is null"},
        {"null length", [] {}, 1, 8, 3, 3, "Reponse buffer length is null"},
        {"refused by pipe", [] { cfg().send_app_result = 5; }, 1, 8, 0, 5, "ret: 0x5"},
        {"pipe send fails", [] { cfg().send_app_result = 7; }, 1, 8, 0, 18, "ret: 0x7"},
        {"register fails", [] { cfg().register_result = 1; }, 0x4006, 16, 0, 15,
         "Failed to register to driver messages, error code: 1"},
        {"unregister fails", [] { cfg().register_result = 2; }, 0x4007, 16, 0, 16,
         "Failed to unregister from driver messages, error code: 2"},
        {"no register function", [] { cfg().give_register = false; }, 0x4006, 16, 0, 15,
         "m_pipeApis.drvRegIndication is null"},
        {"no send function", [] { cfg().give_send_app = false; }, 1, 8, 0, 18,
         "m_pipeApis.sendAppMsg is null"},
        {"no free function",
         [] {
             // The reply must not be empty here, because an empty one succeeds without a free
             // function.
             cfg().give_free_app = false;
             cfg().app_reply = {1, 2, 3};
         },
         0x4001, 8, 0, 18, "m_pipeApis.freeAppMsg is null"},
        {"older send fails",
         [] {
             // Version 4 is what sends id 1 through the older function; with the default 5 this
             // result would never be used.
             cfg().pipe_version = 4;
             cfg().send_to_driver_result = 9;
         },
         1, 8, 0, 17, "SendMsgToDrv ret: 9"},
        {"no older send function",
         [] {
             cfg().pipe_version = 4;
             cfg().give_send_to_driver = false;
         },
         1, 8, 0, 18, "m_pipeApis.sendMsgToDrv is null"},
        {"older interface refuses driver ids", [] { cfg().pipe_version = 4; }, 0x8002, 8, 0, 7,
         "SendBrgMessage failed, error code: 7"},
        {"version gate", [] { cfg().pipe_version = 4; }, 0x4002, 8, 0, 9,
         "Provided message ID (16386) is not supported"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ihv_stub::reset();
        // Must come before init_connected(), since the stub's function table and version are taken
        // over during initialisation.
        c.arrange();
        init_connected();
        // Drops the lines written while connecting, so the expected text has to come from the
        // send.
        winplat::test::trace_clear();
        auto m = message(c.id, c.length, 7);
        BYTE* resp = nullptr;
        DWORD len = 0;
        EXPECT_EQ(SendBrgMessage(nullptr, c.null_arg == 1 ? nullptr : m.data(),
                                 c.null_arg == 3 ? nullptr : &len,
                                 c.null_arg == 2 ? nullptr : &resp),
                  c.expected);
        // No refusal or failure hands out a buffer, so there is nothing to free in this loop.
        EXPECT_EQ(resp, nullptr);
        EXPECT_TRUE(has_line(c.line));
        DeInitBrg();
    }
}

TEST_F(WlanbridgeTest, EmptyNewerReplyReturnsNoResponse) {
    struct {
        WORD id;
        // The two ways to be empty: no bytes at all, and a header whose length field in bytes 4 to
        // 7 is 0.
        std::vector<uint8_t> reply;
    } cases[] = {{0x4001, {}}, {0x0002, {1, 2, 3, 4, 0, 0, 0, 0}}};
    init_connected();
    for (auto& c : cases) {
        // The reply is looked up at each send, so it can change without connecting again.
        cfg().app_reply = c.reply;
        auto m = message(c.id, 8);
        // A pointer that is not null and a length of 99 show that the call itself resets both
        // outputs.
        BYTE* resp = reinterpret_cast<BYTE*>(1);
        DWORD len = 99;
        EXPECT_EQ(SendBrgMessage(nullptr, m.data(), &len, &resp), 0u);
        EXPECT_EQ(resp, nullptr);
        EXPECT_EQ(len, 0u);
    }
    // The library's reply memory went back to it.
    EXPECT_EQ(seen([](auto& s) { return s.outstanding_replies; }), 0);

    // Nothing to hand out needs no free function either.
    DeInitBrg();
    // A new connection is needed because the function table is filled when the bridge initialises.
    ihv_stub::reset();
    cfg().give_free_app = false;
    init_connected();
    auto m = message(0x4001, 8);
    BYTE* resp = reinterpret_cast<BYTE*>(1);
    DWORD len = 99;
    EXPECT_EQ(SendBrgMessage(nullptr, m.data(), &len, &resp), 0u);
    EXPECT_EQ(resp, nullptr);
    EXPECT_EQ(len, 0u);
}

TEST_F(WlanbridgeTest, CopiesAreBoundedByTheRealReply) {
    // Older interface: the reply claims far more than its record holds.
    cfg().pipe_version = 4;
    cfg().older_reply_length = 4096;
    init_connected();
    auto m = message(3, 12);
    BYTE* resp = nullptr;
    DWORD len = 0;
    ASSERT_EQ(SendBrgMessage(nullptr, m.data(), &len, &resp), 0u);
    // The request message has 12 bytes and so has the result, in spite of the claimed 4096.
    EXPECT_EQ(len, 12u);
    FreeBrgMessage(resp);
    DeInitBrg();

    // Newer interface: the framed length points past the reply memory.
    ihv_stub::reset();
    // The length field E8 03 00 00 is 1000, but only 4 of the 12 bytes follow the 8-byte header.
    // Id 3 is below 0x2000, so the header is read.
    cfg().app_reply = {0, 0, 0, 0, 0xE8, 0x03, 0, 0, 1, 2, 3, 4};
    init_connected();
    resp = nullptr;
    ASSERT_EQ(SendBrgMessage(nullptr, m.data(), &len, &resp), 0u);
    ASSERT_EQ(len, 4u);
    EXPECT_EQ(std::vector<uint8_t>(resp, resp + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    FreeBrgMessage(resp);
}

TEST_F(WlanbridgeTest, FreeBrgMessageFreesOnlyItsOwnBuffers) {
    FreeBrgMessage(nullptr);
    EXPECT_TRUE(has_line("pResp is null"));

    // A foreign buffer that even carries the tag is left alone.
    alignas(8) BYTE foreign[16] = {'B', 'R', 'G', 0, 0x01, 0x00, 0x10, 0x00};
    winplat::test::trace_clear();
    FreeBrgMessage(foreign + 4);
    EXPECT_TRUE(has_line("Message ID: 1"));
    // Looks at this thread's lines only, because other threads may trace their own deletes at the
    // same time.
    EXPECT_FALSE(has_own_line("attempt to delete"));

    // A response whose first word is 0 is kept.
    cfg().app_reply = {0, 0, 7, 7};
    init_connected();
    auto m = message(0x4001, 8);
    BYTE* resp = nullptr;
    DWORD len = 0;
    ASSERT_EQ(SendBrgMessage(nullptr, m.data(), &len, &resp), 0u);
    winplat::test::trace_clear();
    FreeBrgMessage(resp);
    EXPECT_TRUE(has_line("Invalid message ID"));
    EXPECT_FALSE(has_own_line("attempt to delete"));
    EXPECT_EQ(resp[2], 7); // still readable: kept
}

TEST_F(WlanbridgeTest, PipeCallbacksBecomeIndicationsInOrder) {
    init_connected();
    HANDLE adapter = reinterpret_cast<HANDLE>(0xABCD);
    auto rssi = message(0x8003, 12);
    auto handshake = message(0xDFFF, 8);
    auto app_event = message(0xC001, 10);
    // The buffer has 4 bytes and claims 2, and the claimed length must decide how much is passed
    // on.
    auto short_app_event = message(0x8005, 2); // its length field says less than its header
    IHV_ADAPTER_RECORD adapter_record{};
    adapter_record.adapterHandle = adapter;
    adapter_record.interfaceGuid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    const std::u16string description = u"Wireless adapter";
    // Copied without its terminator; the record was zero-initialised, so the text still ends
    // properly.
    std::memcpy(adapter_record.description, description.c_str(), description.size() * 2);

    fire([&](IHV_CALLBACKS& cb) {
        // Id 0x8003 in a buffer of 7 bytes, one short of the 8-byte minimum. It must be traced and
        // dropped.
        BYTE tiny[7] = {3, 0x80, 7, 0, 0, 0, 0};
        cb.onAdapterIndication(adapter, 1, sizeof tiny, tiny);
        cb.onAdapterIndication(adapter, 1, static_cast<DWORD>(rssi.size()), rssi.data());
        // Its length also draws a complaint in the trace, but unlike the 7-byte message this one
        // is still delivered.
        cb.onAdapterIndication(adapter, 1, static_cast<DWORD>(handshake.size()), handshake.data());
        cb.onAdapterEnabled(&adapter_record);
        cb.onAdapterDisabled(adapter);
        cb.onEnumComplete();
        cb.onAppEvent(nullptr, app_event.data());
        cb.onAppEvent(nullptr, short_app_event.data());
        // Event 77 only leaves a warning, and events 0 and 3 cause no indication either.
        cb.onServiceEvent(77, 0, nullptr);
        cb.onServiceEvent(0, 0, nullptr);
        cb.onServiceEvent(3, 0, nullptr);
    });
    // A marker behind everything shows that nothing else was queued.
    fire([](IHV_CALLBACKS& cb) { cb.onEnumComplete(); });
    ASSERT_TRUE(wait_items(9));
    auto got = items();
    // One for the connection, seven from the eleven callbacks above and the marker. The 7-byte
    // message and the three service events add nothing. As order is kept, the marker in last place
    // proves that none is still on its way.
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[1].kind, 1);
    EXPECT_EQ(got[1].id, 0x8003u);
    EXPECT_EQ(got[1].data, rssi);
    EXPECT_EQ(got[2].id, 0xDFFFu);
    EXPECT_EQ(got[3].kind, 0);
    EXPECT_EQ(got[3].id, 3u);
    ASSERT_EQ(got[3].length, 536u);
    EXPECT_EQ(0, std::memcmp(got[3].data.data(), &adapter_record, 536));
    EXPECT_EQ(got[4].id, 4u);
    ASSERT_EQ(got[4].length, 8u);
    // The data is the handle value itself, not something it points to.
    EXPECT_EQ(0, std::memcmp(got[4].data.data(), &adapter, 8));
    EXPECT_EQ(got[5].id, 5u);
    EXPECT_EQ(got[5].length, 0u);
    EXPECT_EQ(got[6].kind, 1);
    EXPECT_EQ(got[6].id, 0xC001u);
    EXPECT_EQ(got[6].length, 10u);
    EXPECT_EQ(got[6].data, app_event);
    EXPECT_EQ(got[7].kind, 1);
    EXPECT_EQ(got[7].id, 0x8005u);
    // Two of the four bytes arrive, as the message's own length field says.
    EXPECT_EQ(got[7].data,
              std::vector<uint8_t>(short_app_event.begin(), short_app_event.begin() + 2));
    EXPECT_EQ(got[8].kind, 0);
    EXPECT_EQ(got[8].id, 5u);
    EXPECT_TRUE(has_line("!!! wrong dataLen !!!"));
    EXPECT_TRUE(has_line("messageID: WIFI_DRV_TO_VARN_MSG_RSSI_REPORT (0x8003)"));
    EXPECT_TRUE(has_line("!!! handshake wrong dataLen !!!"));
    // The GUID is printed with leading zeros in lower-case hex, so bytes 9 and 10 appear as 090a.
    EXPECT_TRUE(has_line(
        "guidId = {01020304-0506-0708-090a-0b0c0d0e0f10}, description = Wireless adapter"));
    EXPECT_TRUE(has_line("[WARNING] WlanbridgeClient::OnServiceEvent Unknown event: 77"));
}

TEST_F(WlanbridgeTest, VersionMismatchTakesTheOlderInterfaceUntilReconnect) {
    cfg().pipe_version = 5;
    // The reply after the mismatch comes from the older interface, so it needs a length there.
    cfg().older_reply_length = 2;
    init_connected();
    // As little-endian DWORDs these bytes are 0 and 4. The application must get them unchanged.
    BYTE event[8] = {0, 0, 0, 0, 4, 0, 0, 0};
    fire([&](IHV_CALLBACKS& cb) { cb.onServiceEvent(2, sizeof event, event); });
    ASSERT_TRUE(wait_items(2));
    EXPECT_EQ(items()[1].id, 2u);
    EXPECT_EQ(items()[1].data, std::vector<uint8_t>(event, event + 8));
    EXPECT_TRUE(has_line("EVT_SRV_VERSION_MISMATCH"));

    auto scan = message(0x4001, 8);
    auto grading = message(0x0003, 8);
    BYTE* resp = nullptr;
    DWORD len = 0;
    // The library was initialised with version 5, yet 0x4001 now gets the 9 that VersionGateTest
    // expects for version 4.
    EXPECT_EQ(SendBrgMessage(nullptr, scan.data(), &len, &resp), 9u);
    EXPECT_EQ(SendBrgMessage(nullptr, grading.data(), &len, &resp), 0u);
    EXPECT_EQ(seen([](auto& s) { return s.send_to_driver_calls; }), 1);
    FreeBrgMessage(resp);

    DeInitBrg();
    // The configuration was not reset, so the stub still reports version 5. Acceptance of 0x4001
    // shows that the fallback ended with the old connection.
    init_connected();
    cfg().app_reply = {1, 2};
    EXPECT_EQ(SendBrgMessage(nullptr, scan.data(), &len, &resp), 0u);
    FreeBrgMessage(resp);
}

TEST_F(WlanbridgeTest, ReconnectRetriesEverySecondUntilTheServiceIsBack) {
    init_connected();
    // Any attempt to reach the agent now fails, which keeps the reconnect thread in its loop.
    cfg().agent_not_reachable = 1;
    fire([](IHV_CALLBACKS& cb) { cb.onServiceDisable(); });
    ASSERT_TRUE(wait_items(2));
    EXPECT_EQ(items()[1].id, 1u);
    // The disabled event reports the loss a second time but must not start a second thread; the
    // trace line checked below proves that it met the first.
    fire([](IHV_CALLBACKS& cb) { cb.onServiceEvent(1, 0, nullptr); });
    // Three calls give two intervals to measure.
    ASSERT_TRUE(eventually([] { return seen([](auto& s) { return s.agent_calls.size(); }) >= 3; }));
    EXPECT_TRUE(has_line("Reconnect thread is already running"));
    auto calls = seen([](auto& s) { return s.agent_calls; });
    // Slightly less than a second is accepted, to leave room for timer inaccuracy.
    for (size_t i = 1; i < calls.size(); ++i)
        EXPECT_GE(calls[i] - calls[i - 1], std::chrono::milliseconds(950));
    // Still the connect call from InitBrg: while the agent cannot be reached, no new connect is
    // tried.
    EXPECT_EQ(seen([](auto& s) { return s.connect_calls; }), 1);

    {
        // The reconnect thread is running and reads this setting, so the change needs the lock.
        std::lock_guard<std::mutex> g(ihv_stub::get().lock);
        cfg().agent_not_reachable = 0;
    }
    ASSERT_TRUE(wait_items(4));
    auto got = items();
    // connected, service gone (twice: disable and the disabled event), connected again
    EXPECT_EQ(got[0].id, 0u);
    EXPECT_EQ(got[1].id, 1u);
    EXPECT_EQ(got[2].id, 1u);
    EXPECT_EQ(got[3].id, 0u);
    // The thread writes this line on its own time, possibly after the indication was seen, so it
    // is polled for.
    EXPECT_TRUE(eventually([] {
        return has_line("[WARNING] WlanbridgeClient::ReconnectThread SetReconnectStopped");
    }));
    EXPECT_EQ(seen([](auto& s) { return s.connect_calls; }), 2);
}

TEST_F(WlanbridgeTest, ReconnectWithoutConnectFunctionKeepsTrying) {
    init_connected();
    {
        std::lock_guard<std::mutex> g(ihv_stub::get().lock);
        // The agent can be reached, but the connect function vanishes from the table at that
        // moment, so the attempt fails one step later than in the test above.
        cfg().drop_connect_on_agent = true;
    }
    fire([](IHV_CALLBACKS& cb) { cb.onServiceDisable(); });
    EXPECT_TRUE(eventually(
        [] { return has_line("[ERROR  ] WlanbridgeClient::Connect m_pipeApis.connect is null"); }));
    // A second agent call shows that the failed connect did not end the loop.
    EXPECT_TRUE(eventually([] { return seen([](auto& s) { return s.agent_calls.size(); }) >= 2; }));
    EXPECT_EQ(items().size(), 2u); // connected, then gone; never connected again
}

TEST_F(WlanbridgeTest, ReconnectWithoutAgentConnectStops) {
    // Set before connecting, as the table is filled then. Without this function no retry can
    // succeed, so the thread gives up instead of looping.
    cfg().give_agent_connect = false;
    init_connected();
    fire([](IHV_CALLBACKS& cb) { cb.onServiceDisable(); });
    EXPECT_TRUE(eventually(
        [] { return has_line("pipeApis.agentConnect is null, cancelling reconnect..."); }));
}

TEST_F(WlanbridgeTest, DeInitFromACallbackDoesNotJoinItsOwnThread) {
    init_connected();
    // Written on the thread that delivers callbacks and read by the test thread.
    std::atomic<bool> done{false};
    {
        std::lock_guard<std::mutex> g(rec().lock);
        rec().hook = [&](const indication& i) {
            if (i.kind == 0 && i.id == 5) {
                DeInitBrg();
                // Reached only when DeInitBrg has returned; a thread waiting for itself would
                // leave done false until the time limit.
                done = true;
            }
        };
    }
    fire([](IHV_CALLBACKS& cb) { cb.onEnumComplete(); });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(seen([](auto& s) { return s.close_calls; }), 1);
    {
        std::lock_guard<std::mutex> g(rec().lock);
        rec().hook = nullptr;
    }
    // Connecting again shows that a tear-down from inside a callback leaves the bridge usable.
    init_connected();
}

TEST_F(WlanbridgeTest, CallbacksRunOutsideTheLibraryLocks) {
    // The application sends from its message callback, and the pipe library raises
    // another driver message while that send is in progress.
    cfg().app_reply = {1, 0, 2, 0};
    cfg().app_event_during_send = message(0x8004, 8);
    init_connected();
    std::atomic<int> sends{0};
    {
        std::lock_guard<std::mutex> g(rec().lock);
        rec().hook = [&](const indication& i) {
            // Reacts to 0x8001 only. The send raises 0x8004, and answering that as well would
            // start another send each time.
            if (i.kind == 1 && i.id == 0x8001) {
                auto m = message(0x4001, 8);
                BYTE* resp = nullptr;
                DWORD len = 0;
                if (SendBrgMessage(nullptr, m.data(), &len, &resp) == 0)
                    ++sends;
                FreeBrgMessage(resp);
            }
        };
    }
    auto grading = message(0x8001, 8);
    fire([&](IHV_CALLBACKS& cb) { cb.onAppEvent(nullptr, grading.data()); });
    // The connection, 0x8001 and 0x8004. A lock held during the callback or the send would stop
    // this before the third.
    ASSERT_TRUE(wait_items(3));
    // Can be read now, because record() stores 0x8001 only after the hook with its send has
    // returned.
    EXPECT_EQ(sends.load(), 1);
    // Index 2 shows that 0x8004 was delivered after the callback for 0x8001 had ended, not nested
    // inside it.
    EXPECT_EQ(items()[2].id, 0x8004u);
}

TEST_F(WlanbridgeTest, TraceLinesHaveTheirFormatAndGuids) {
    // A refused id is enough: the call writes scope lines and one error line without a connection.
    EXPECT_EQ(InitBrg(nullptr, 9, &callbacks), 11u);
    auto records = winplat::test::trace_records();
    const std::regex line_re(
        R"(\[\d{5}:\d{5}\]\[\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}\.\d{3}\]\[WLANBRIDGECLIENT   \]\[ERROR  \] WlanbridgeClient::Init Wrong app id\n)");
    bool found = false;
    for (auto& r : records) {
        std::string text(reinterpret_cast<const char*>(r.args.at(0).data()));
        EXPECT_EQ(r.args[0].size(), text.size() + 1); // sent with its terminating zero
        EXPECT_EQ(r.flags, 43u);
        EXPECT_EQ(r.number, 10);
        // Scope lines are told apart by their ending, then checked for the verbose level and the
        // base GUID; all other lines must carry the client GUID.
        const bool scope_line = text.ends_with(" >>\n") || text.ends_with(" <<\n");
        if (scope_line) {
            EXPECT_TRUE(text.find("[VERBOSE]") != std::string::npos) << text;
            EXPECT_TRUE(r.message_guid == kBaseMessageGuid) << text;
        } else {
            EXPECT_TRUE(r.message_guid == kClientMessageGuid) << text;
        }
        // regex_match has to cover the whole line, so extra text before or after the expected
        // parts would not pass.
        if (std::regex_match(text, line_re))
            found = true;
    }
    EXPECT_TRUE(found);
    // InitBrg opens a scope of its own, apart from the one of WlanbridgeClient::Init, and closes
    // it on the error path too.
    EXPECT_TRUE(has_line("][VERBOSE] InitBrg >>"));
    EXPECT_TRUE(has_line("][VERBOSE] InitBrg <<"));
}

} // namespace
