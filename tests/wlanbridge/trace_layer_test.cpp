// The trace layer on its own: line format, truncation, level and flag gating, deleters.
#include "wlanbridge/trace.cpp"

#include <winplat_test.h>

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>

namespace {

using namespace RouterUtils;

struct Dummy {};

std::vector<winplat::test::trace_record> records() {
    return winplat::test::trace_records();
}

// The first argument of a record is the whole line as zero-terminated bytes, so the string ends at
// the terminator. at(0) throws for a record without arguments, which fails the test instead of
// reading past the end.
std::string text(const winplat::test::trace_record& r) {
    return std::string(reinterpret_cast<const char*>(r.args.at(0).data()));
}

class TraceLayerTest : public ::testing::Test {
protected:
    // Runs once, before the first SetUp, so the provider is registered by the time trace_enable
    // names it.
    static void SetUpTestSuite() { RegisterTracing(); }
    void SetUp() override {
        // Verbose with flag 1 lets all five levels through; tests that need a tighter gate enable
        // the provider again themselves. Clearing last gives each test an empty record list.
        winplat::test::trace_enable(kWlanbridgeControlGuid, TRACE_LEVEL_VERBOSE, 1);
        winplat::test::trace_clear();
    }
};

TEST_F(TraceLayerTest, ScopeLinesGoThroughTheBaseClassAndBodyLinesThroughTheDerived) {
    {
        // The constructor writes the ">>" line and the destructor the "<<" line, so the inner
        // block has to end before the records are read. That gives three records: entry, body,
        // exit.
        CTraceWlanbridgeClient trace("WlanbridgeClient::Init");
        trace.Write(TRACE_ERROR, "Wrong app id %d", 8);
    }
    auto r = records();
    ASSERT_EQ(r.size(), 3u);
    // Process and thread id, then date and time with milliseconds. The class name that follows is
    // padded to 19 characters: 16 letters and 3 blanks here, 10 and 9 for SAFEMACROS further down.
    const std::string prefix = R"(\[\d{5}:\d{5}\]\[\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}\.\d{3}\])";
    EXPECT_TRUE(std::regex_match(
        text(r[0]),
        std::regex(prefix + R"(\[WLANBRIDGECLIENT   \]\[VERBOSE\] WlanbridgeClient::Init >>\n)")))
        << text(r[0]);
    EXPECT_TRUE(std::regex_match(
        text(r[1]),
        std::regex(
            prefix +
            R"(\[WLANBRIDGECLIENT   \]\[ERROR  \] WlanbridgeClient::Init Wrong app id 8\n)")))
        << text(r[1]);
    EXPECT_TRUE(text(r[2]).ends_with("[VERBOSE] WlanbridgeClient::Init <<\n"));
    EXPECT_TRUE(r[0].message_guid == kTraceBaseMessageGuid);
    EXPECT_TRUE(r[1].message_guid == kTraceWlanbridgeClientMessageGuid);
    EXPECT_TRUE(r[2].message_guid == kTraceBaseMessageGuid);
    // Process and thread id as taken at construction.
    char ids[16];
    std::snprintf(ids, sizeof ids, "[%05u:%05u]", static_cast<unsigned>(GetCurrentProcessId()),
                  static_cast<unsigned>(GetCurrentThreadId()));
    // rfind with position 0 can match only at the start of the line, so this is a prefix check.
    EXPECT_EQ(text(r[1]).rfind(ids, 0), 0u);
}

TEST_F(TraceLayerTest, LevelWordsArePaddedToSevenCharacters) {
    // Passing false turns the scope lines off, which is why five writes give exactly five records,
    // with level n at index n - 1.
    CTraceWlanbridgeClient trace("F", false);
    const char* words[] = {"[CRITICAL]", "[ERROR  ]", "[WARNING]", "[INFO   ]", "[VERBOSE]"};
    for (int level = 1; level <= 5; ++level)
        trace.Write(level, "m");
    auto r = records();
    ASSERT_EQ(r.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(text(r[i]).find(std::string(words[i]) + " F m\n"), std::string::npos)
            << text(r[i]);
}

TEST_F(TraceLayerTest, LongMessagesAndLinesAreCutWithAnEllipsis) {
    CTraceWlanbridgeClient trace("F", false);
    // The message alone: 468 bytes kept, then "...".
    std::string long_message(500, 'x');
    // The text is 503 characters: 468 stay and the ellipsis makes 471, so "END" is lost in the
    // first cut already.
    trace.Write(TRACE_INFO, "%s%s", long_message.c_str(), "END");
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    std::string line = text(r[0]);
    EXPECT_EQ(line.find("END"), std::string::npos);
    EXPECT_EQ(line.size(), 511u); // the whole line is cut at its 512-byte buffer too
    EXPECT_TRUE(line.ends_with("xxx..."));

    // A message that fits its buffer but not the line.
    winplat::test::trace_clear();
    // In front of the message stand at least 71 characters: ids 13, time 25, class 21, level 9 and
    // " F " 3. With 468 more and the newline that makes 540, above the 511 that a 512-byte buffer
    // holds beside its terminator.
    std::string m468(468, 'y');
    trace.Write(TRACE_INFO, "%s", m468.c_str());
    line = text(records().at(0));
    EXPECT_EQ(line.size(), 511u);
    EXPECT_TRUE(line.ends_with("y..."));

    // A message of 471 characters (the most that fits) is not cut.
    winplat::test::trace_clear();
    CTrace bare("", 0, "", 0, false);
    std::string m471(420, 'z');
    bare.Write(TRACE_INFO, "%s", m471.c_str());
    // An uncut line keeps its newline; the cut lines above end in the ellipsis instead.
    EXPECT_TRUE(text(records().at(0)).ends_with("zz\n"));
}

TEST_F(TraceLayerTest, LevelAndFlagsGateEmission) {
    // A line passes when its level lies between 1 and the enabled level and bit 0 of the flags is
    // set. Enabled at 3, a warning (3) passes and information (4) does not; flags 2 block an error
    // that flags 3 let through. Levels 0 and 6 are dropped even with 255 enabled.
    struct {
        UCHAR level;
        ULONG flags;
        int write_level;
        bool emitted;
    } cases[] = {
        {3, 1, TRACE_ERROR, true},    {3, 1, TRACE_WARNING, true}, {3, 1, TRACE_INFO, false},
        {3, 1, TRACE_VERBOSE, false}, {5, 2, TRACE_ERROR, false},  {5, 3, TRACE_ERROR, true},
        {255, 1, 0, false},           {255, 1, 6, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.level) << "/" << c.flags << "/" << c.write_level);
        winplat::test::trace_enable(kWlanbridgeControlGuid, c.level, c.flags);
        winplat::test::trace_clear();
        CTraceWlanbridgeClient trace("F", false);
        trace.Write(c.write_level, "m");
        EXPECT_EQ(records().size(), c.emitted ? 1u : 0u);
    }
    // With the provider enabled at warning level, scopes write nothing but errors do.
    winplat::test::trace_enable(kWlanbridgeControlGuid, TRACE_LEVEL_WARNING, 1);
    winplat::test::trace_clear();
    {
        CTraceWlanbridgeClient trace("G");
        trace.Write(TRACE_ERROR, "bad");
    }
    // Scope lines are verbose (5), above the enabled warning level (3), so the error is the one
    // record left.
    ASSERT_EQ(records().size(), 1u);
    EXPECT_NE(text(records()[0]).find("G bad"), std::string::npos);

    winplat::test::trace_disable(kWlanbridgeControlGuid);
    winplat::test::trace_clear();
    CTraceWlanbridgeClient after("F", false);
    after.Write(TRACE_CRITICAL, "m");
    EXPECT_TRUE(records().empty());
}

TEST_F(TraceLayerTest, ControlCallbackRefusesOtherRequests) {
    TraceRegistration r{kWlanbridgeControlGuid};
    // Requests other than enabling and disabling events are refused with an error code.
    EXPECT_EQ(TraceControlCallback(WMI_GET_ALL_DATA, &r, nullptr, nullptr),
              static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    // A linked record passes the values on to its target.
    TraceRegistration target{kWlanbridgeControlGuid};
    TraceRegistration link{kWlanbridgeControlGuid};
    link.isLink = true;
    link.link = &target;
    // The header carries just the logger handle. Level 4 and flags 7, given here, must turn up in
    // the target through that handle.
    TRACEHANDLE logger = winplat::test::trace_enable(kWlanbridgeControlGuid, 4, 7);
    WNODE_HEADER header{};
    header.u1.HistoricalContext = logger;
    EXPECT_EQ(TraceControlCallback(WMI_ENABLE_EVENTS, &link, nullptr, &header), 0u);
    EXPECT_EQ(target.loggerHandle.load(), logger);
    EXPECT_EQ(target.enableLevel.load(), 4);
    EXPECT_EQ(target.enableFlags.load(), 7u);
    // The link's own handle stays 0: the values go to the target and are not kept in both records.
    EXPECT_EQ(link.loggerHandle.load(), 0u);
    EXPECT_EQ(TraceControlCallback(WMI_DISABLE_EVENTS, &link, nullptr, &header), 0u);
    EXPECT_EQ(target.enableFlags.load(), 0u);
}

TEST_F(TraceLayerTest, DeletersTraceEachRelease) {
    SafeDeleteArrayDeleter<char>()(nullptr);
    // Deleting null may still write scope lines, so the check is for the "attempt" text and not
    // for an empty list.
    for (auto& r : records())
        EXPECT_EQ(text(r).find("attempt"), std::string::npos);
    winplat::test::trace_clear();
    SafeDeleteArrayDeleter<char>()(new char[8]);
    auto r = records();
    // Entry, the "attempt" line and exit, so the line of interest is at index 1. The pointer is
    // printed as 16 upper-case hex digits.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(std::regex_search(
        text(r[1]),
        std::regex(
            R"(\[SAFEMACROS         \]\[INFO   \] RouterUtils::SafeDeleteArrayDeleter<char>::operator \(\) attempt to delete\[\] 0x[0-9A-F]{16}\n)")))
        << text(r[1]);
    EXPECT_TRUE(r[1].message_guid == kTraceSafeMacrosMessageGuid);
}

TEST_F(TraceLayerTest, ThreadDeleterStopsJoinsAndNeverJoinsItself) {
    // The worker leaves its loop only on a stop request, so a deleter that joined without asking
    // for the stop first would hang here.
    auto* worker = new std::jthread([](std::stop_token stop) {
        while (!stop.stop_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    SafeDeleteDeleter<std::jthread>()(worker); // returns only once the thread stopped

    std::promise<void> done;
    auto finished = done.get_future();
    std::jthread* self = nullptr;
    std::mutex m;
    // Holds the new thread back until self has been assigned; without it the thread could read
    // self while it is still null.
    std::unique_lock<std::mutex> hold(m);
    self = new std::jthread([&] {
        {
            std::lock_guard<std::mutex> g(m);
            SafeDeleteDeleter<std::jthread>()(self);
        }
        // Last: the test's frame (and the mutex) may be gone once it is set.
        done.set_value();
    });
    hold.unlock();
    // A thread that waited for its own end would never reach set_value. The time limit turns that
    // hang into a failed check.
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

} // namespace
