/*
 * Feeds events to the handler under test and compares the receiver calls that come out, as lines
 * of text, with the expected ones. Events enter through the relay functions of one facade, or by
 * direct calls on the handler, while the handler itself was made for a second facade, so a test
 * can tell which of the two a call names as its source. The receiver appends to two lists that
 * keep the order of the calls, and the tests clear them when they need a fresh start. The last
 * test looks at the facades instead, to see which one has a flush armed.
 */
#include "src/event_demux.h"

#include "core/core/facade/core_impl.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

namespace velbox {
namespace {

using core::core_event;
using core::core_event_list;

// Records the receiver operations that a forwarded call reaches, with the
// facade that came with it.
class recording_receiver : public basic_event_demux {
public:
    // Entry i here and entry i of sources describe the same call. note() appends to both, so a
    // test that clears one has to clear the other to keep them in step.
    std::vector<std::string> calls;
    std::vector<const F*> sources;
    void note(F* f, const std::string& c) {
        calls.push_back(c);
        sources.push_back(f);
    }
    void on_run_ended(F* f, std::string r) override { note(f, "run_ended " + r); }
    void on_stopped(F* f) override { note(f, "stopped"); }
    void on_core_status(F* f, int s) override { note(f, "status " + std::to_string(s)); }
    void on_path_event_8(F* f, typed_path p) override { note(f, "path8 " + p.path.string()); }
    void on_path_event_15(F* f, typed_path p) override { note(f, "path15 " + p.path.string()); }
    void on_item_completed(F* f, typed_path p, const std::string& v) override {
        note(f, "completed " + p.path.string() + " " + v);
    }
    void on_item_error(F* f, typed_path p, int e) override {
        note(f, "error " + p.path.string() + " " + std::to_string(e));
    }
    void on_item_share(F* f, std::string p, const std::string& l, int s) override {
        note(f, "share " + p + " " + l + " " + std::to_string(s));
    }
    void on_push_notice(F* f, const std::string& t) override { note(f, "notice " + t); }
    void on_unviewed_notifications(F* f, int n) override {
        note(f, "unviewed " + std::to_string(n));
    }
    // The record is left unnamed and does not show in the line, so a test of a failed login checks
    // the result and the flag but not which record came along.
    void on_login_failed(F* f, int r, const userinfo_record&, int flag) override {
        note(f, "login_failed " + std::to_string(r) + " " + std::to_string(flag));
    }
    void on_userinfo_failed(F* f, int r, const userinfo_record&, int flag) override {
        note(f, "userinfo_failed " + std::to_string(r) + " " + std::to_string(flag));
    }
    // The brackets make blanks at the ends of the display name visible. The unnamed texts and the
    // bool are not recorded, so a wrong value in one of them would go unnoticed here.
    void on_account_details(F* f, const std::string& display, const std::string& uid,
                            const std::string& login, const std::string&, const std::string& cs,
                            const std::string&, bool) override {
        note(f, "details [" + display + "] " + uid + " " + login + " " + cs);
    }
    // Records the number of pairs and not their content: a map of a and b gives "values 2".
    void on_account_values(F* f, const std::map<std::string, std::string>& v) override {
        note(f, "values " + std::to_string(v.size()));
    }
    void on_test_unauthorized(F* f) override { note(f, "test_unauthorized"); }
    void on_test_failed(F* f) override { note(f, "test_failed"); }
    void on_test_succeeded(F* f, const std::string& a, const std::string& b) override {
        note(f, "test_succeeded " + a + " " + b);
    }
    void on_share_result(F* f, typed_path p, int r) override {
        note(f, "share_result " + p.path.string() + " " + std::to_string(r));
    }
    void on_share_link(F* f, typed_path p, const std::string& l) override {
        note(f, "share_link " + p.path.string() + " " + l);
    }
    void on_unshare_result(F* f, typed_path p, int r) override {
        note(f, "unshare_result " + p.path.string() + " " + std::to_string(r));
    }
    void on_quota_figures(F* f, std::uint64_t u, std::uint64_t a, std::uint64_t m,
                          std::uint64_t t, std::uint64_t x, std::uint64_t v) override {
        note(f, "quota " + std::to_string(u) + " " + std::to_string(a) + " " + std::to_string(m) +
                    " " + std::to_string(t) + " " + std::to_string(x) + " " + std::to_string(v));
    }
    // The pointer carries a small number rather than an address to read from. flag_of turns it
    // back, so what went in as flag_value(5) is recorded as 5.
    void on_quota_event_0(F* f, void* v) override {
        note(f, "quota_failed " + std::to_string(flag_of(v)));
    }
    void on_share_event_brief(F* f, const std::string& a, int code, const std::string& c,
                              typed_path p, const util::path& p2, const std::string& t) override {
        note(f, "share_event " + a + " " + std::to_string(code) + " " + c + " " +
                    p.path.string() + " " + p2.string() + " " + t);
    }
    void on_exclude_item_changed(F* f, const std::string& url, std::string p, int s) override {
        note(f, "exclude " + url + " " + p + " " + std::to_string(s));
    }
    void on_directory_contents(F* f, const util::path& p, int r,
                               const std::vector<std::string>& names) override {
        std::string joined;
        // Each name brings its own leading blank, so an empty list adds nothing and the line ends
        // after the result code, as in "listing [] 404".
        for (const auto& n : names)
            joined += " " + n;
        // With the brackets an empty path still shows, as [].
        note(f, "listing [" + p.string() + "] " + std::to_string(r) + joined);
    }
    // The value arrives here in 32 bits, although the handler's operation is called with a 64-bit
    // one in the tests below.
    void on_task_event_2_brief(F* f, const typed_path& p, const std::string& t,
                               std::int32_t v) override {
        note(f, "task2 " + p.path.string() + " " + t + " " + std::to_string(v));
    }
    // Receives the number of names in place of the names themselves.
    void on_task_event_4_count(F* f, const typed_path& p, int code, std::size_t n,
                               std::int64_t v) override {
        note(f, "task4 " + p.path.string() + " " + std::to_string(code) + " " +
                    std::to_string(n) + " " + std::to_string(v));
    }
    void on_auth_token(F* f, const std::string& t, const std::string& e) override {
        note(f, "token " + t + " " + e);
    }
};

class Demux : public ::testing::Test {
protected:
    // The body runs before any member is destroyed, so the handler and the receiver still exist
    // while both cores shut down.
    ~Demux() override {
        facade_.core()->shutdown();
        other_.core()->shutdown();
    }
    core_facade facade_;
    // Serves as the relaying side. The handler is not made for it, so its address among the
    // recorded sources would mean that the handler passed on the caller's facade instead of its
    // own.
    core_facade other_;
    recording_receiver receiver_;
    // Declared last because members are built in order: the facade and the receiver exist when
    // their addresses are handed over, and this reference is dropped before either of them is
    // destroyed.
    boost::shared_ptr<core_events_handler> handler_ =
        make_core_events_handler(&facade_, &receiver_);
};

// The handler is shared the way the core's own objects are.
static_assert(std::is_same_v<decltype(make_core_events_handler(nullptr, nullptr)),
                             boost::shared_ptr<core_events_handler>>);

TEST_F(Demux, CoreEventsReachTheirOperationFromTheHandlersFacade) {
    const typed_path p{"d/f", false};
    // One row for each event that ends in exactly one call. Two rows show what is dropped on the
    // way. The quota event is given 1 to 5 and true, and the receiver gets 1 to 5 and then 0, not
    // 1. The share event loses "b" and "u", and its "q" arrives as the second path, ahead of the
    // text "t".
    const struct {
        core_event event;
        const char* call;
    } cases[] = {
        {core_event::core_event_with_path_descriptor(0, typed_path{"/root", true}),
         "run_ended /root"},
        {core_event(1), "stopped"},
        {core_event::core_event_with_status(2, 3), "status 3"},
        {core_event::core_event_with_quota(4, 1, 2, 3, 4, 5, true), "quota 1 2 3 4 5 0"},
        {core_event::core_event_with_text(7, "hi"), "notice hi"},
        {core_event::core_event_with_path_descriptor(8, p), "path8 d/f"},
        {core_event::core_event_with_item_share(10, p, "https://l", 2), "share d/f https://l 2"},
        {core_event::core_event_with_path(12, p, "r"), "completed d/f r"},
        {core_event::core_event_with_path_error(14, p, 19), "error d/f 19"},
        {core_event::core_event_with_path_descriptor(15, p), "path15 d/f"},
        {core_event::core_event_with_share_event(19, "a", "b", 5, "c", p, "t", "q", "u"),
         "share_event a 5 c d/f q t"},
        {core_event::core_event_with_exclude(20, p, "url", 2), "exclude url d/f 2"},
        {core_event::core_event_with_value(26, 12), "unviewed 12"},
    };
    for (const auto& c : cases) {
        // Both lists start empty for each row, so index 0 below belongs to this event.
        receiver_.calls.clear();
        receiver_.sources.clear();
        // Whatever facade the relay passes, the handler's own is the source.
        other_.relay_core_events(core_event_list{c.event}, *handler_);
        // Has to stop the test on failure, since the next lines read element 0. It also catches an
        // event that is forwarded twice.
        ASSERT_EQ(receiver_.calls.size(), 1u) << c.call;
        EXPECT_EQ(receiver_.calls[0], c.call);
        EXPECT_EQ(receiver_.sources[0], &facade_);
    }
}

// These inputs are accepted by the handler without a receiver call. They use four different
// entries, and the one check at the end covers them together.
TEST_F(Demux, EventsThatEndAtTheHandler) {
    other_.relay_core_events(core_event_list{core_event(24)}, *handler_);
    other_.relay_userinfo_events({core::core_userinfo_event::core_userinfo_event_property_update(1)},
                                 *handler_, nullptr);
    other_.relay_test_events({core::core_test_event::core_test_event_with_quota(2, 1, 2)},
                             *handler_);
    handler_->on_user_code(other_, "code", "https://v", 30);
    EXPECT_TRUE(receiver_.calls.empty());
}

TEST_F(Demux, UserInformationDefaultsByResult) {
    userinfo_record r;
    r.firstname = "Anna";
    // The blank between the names is kept even when the last name is empty, which gives "Anna " in
    // the expected line.
    r.lastname = "";
    r.uid = "42";
    r.login = "anna";
    r.client_status = "deprecated";
    r.properties = {{"a", "1"}, {"b", "2"}};
    const auto event = core::core_userinfo_event::core_userinfo_event_with_userinfo(r);
    // One event with a record leads to two calls, first the details and then the property values.
    other_.relay_userinfo_events({event}, *handler_, flag_value(1));
    EXPECT_EQ(receiver_.calls,
              (std::vector<std::string>{"details [Anna ] 42 anna deprecated", "values 2"}));
    receiver_.calls.clear();
    // The flag 257 is expected to arrive as 1. Passed on whole it would give "login_failed 1 257".
    // Result 1 ends in on_login_failed and result 4 in on_userinfo_failed.
    other_.relay_userinfo_events({core::core_userinfo_event(1)}, *handler_, flag_value(257));
    other_.relay_userinfo_events({core::core_userinfo_event(4)}, *handler_, flag_value(1));
    EXPECT_EQ(receiver_.calls,
              (std::vector<std::string>{"login_failed 1 1", "userinfo_failed 4 1"}));
}

TEST_F(Demux, TestShareQuotaAndListingOutcomes) {
    using core::core_share_event;
    // Result 1 is reported as unauthorized, 3 as success with its two texts, and both 0 and 9 as
    // plain failure.
    other_.relay_test_events({core::core_test_event(1), core::core_test_event(0),
                              core::core_test_event(9),
                              core::core_test_event::core_test_event_with_test(3, "7", "8")},
                             *handler_);
    // The event's first number picks the operation: 0 reports a share result, 1 a link and 2 the
    // result of an unshare. The tag in the third event selects the constructor for that last form.
    other_.relay_share_events(
        {core_share_event(0, typed_path{"a", false}, 2),
         core_share_event(1, typed_path{"a", false}, 0, "https://pub"),
         core_share_event(2, typed_path{"b", false}, 0, core_share_event::unshare_result_tag{})},
        *handler_);
    other_.relay_quota_events({core::core_quota_event(0)}, *handler_, flag_value(5));
    // The sixth figure of the call comes from the relay's flag and not from the event: 10 20 30 40
    // 0 are the event's own and 6 is the flag. The quota event of the first test has no such flag
    // and ends in 0.
    other_.relay_quota_events(
        {core::core_quota_event(2, core::quota_figures{10, 20, 30, 40, 0, false})}, *handler_,
        flag_value(6));
    // Just the names of the entries reach the receiver; the numbers and paths given here do not
    // show in the expected line.
    core::detail::directory_contents listing;
    listing.entries.push_back({"Photos", util::path("Photos"), 1, 0});
    listing.entries.push_back({"a.txt", util::path("a.txt"), 0, 3});
    other_.relay_task_events(0, &listing, util::path(), *handler_);
    // A failed listing comes with a null pointer, and the receiver gets the code with an empty
    // list of names.
    other_.relay_task_events(404, nullptr, util::path(), *handler_);
    // The narrower forms of task events 2 and 4, through the handler.
    const typed_path t{"t/u", false};
    // The value is 4294967301. Its low 32 bits are 5, which is what the narrower operation
    // receives. The leading argument 1 is not passed on.
    handler_->on_task_event_2(other_, 1, t, "x", (std::int64_t(1) << 32) + 5);
    handler_->on_task_event_4(other_, t, 7, {}, 9);
    // Three names become the count 3, and the negative value keeps its sign. The empty list above
    // gives the count 0.
    handler_->on_task_event_4(other_, t, 8, {"a", "b", "c"}, -1);
    // One list for the whole test, so it checks the order across the different relays as well as
    // the single lines.
    EXPECT_EQ(receiver_.calls, (std::vector<std::string>{
                                   "test_unauthorized",
                                   "test_failed",
                                   "test_failed",
                                   "test_succeeded 7 8",
                                   "share_result a 2",
                                   "share_link a https://pub",
                                   "unshare_result b 0",
                                   "quota_failed 5",
                                   "quota 10 20 30 40 0 6",
                                   "listing [] 0 Photos a.txt",
                                   "listing [] 404",
                                   "task2 t/u x 5",
                                   "task4 t/u 7 0 9",
                                   "task4 t/u 8 3 -1",
                               }));
}

TEST_F(Demux, AMimeTypeRequestIsAnsweredThroughTheFacade) {
    // With a delay of an hour the flush cannot fire before the checks below, so an armed one is
    // still seen as armed.
    facade_.set_flush_delay(boost::posix_time::hours(1));
    other_.relay_core_events(
        core_event_list{core_event::core_event_with_path_descriptor(18, typed_path{"x.bin"})},
        *handler_);
    // Nothing is compared on the receiver here. The armed flush shows that the answer went out
    // through the handler's own facade and not the one that relayed the event.
    EXPECT_TRUE(facade_.flush_armed());
    EXPECT_FALSE(other_.flush_armed());
}

} // namespace
} // namespace velbox
