// The core's events, their delivery on the event thread and the relay to the
// listener interfaces.
#include "core_test_util.h"

#include "core/core/share/rest_access.h"

#include <optional>

namespace velbox::test {
namespace {

using core::core_event;
using core::core_event_list;
using core::typed_path;

// A copied event points to its source's descriptor object instead of duplicating it, so a
// descriptor must be treated as shared once an event has been copied. Events made from a bare kind
// have a null descriptor, and their copies keep the kind.
TEST(CoreEvents, CopiesShareTheDescriptor) {
    const core_event with = core_event::core_event_with_status(2, 3);
    const core_event copy = with;
    // Compares addresses, not contents: a deep copy would still pass the status check below but
    // would fail here.
    EXPECT_EQ(copy.descriptor().get(), with.descriptor().get());
    EXPECT_EQ(copy.as<core_event::status_descriptor>().status, 3);
    for (int kind : {1, 24, 25}) {
        const core_event bare(kind);
        const core_event copied = bare;
        EXPECT_FALSE(copied.descriptor());
        EXPECT_EQ(copied.kind(), kind);
    }
}

// Pins down what the constructors fill in by themselves when the caller gives them few arguments.
TEST(CoreEvents, ConstructorForms) {
    const auto special = core_event::core_event_with_special(22, util::path("Downloads"), 1);
    // The path is passed without a type; the constructor marks it as a directory.
    EXPECT_TRUE(special.as<core_event::special_descriptor>().path.is_directory);
    EXPECT_EQ(special.as<core_event::special_descriptor>().special_kind, 1);

    // With just a link given, the three result fields hold -1, which keeps "no result" apart from
    // a result of 0.
    const core::core_share_event link(1, typed_path{"a", false}, std::string("https://l"));
    EXPECT_EQ(link.share_result(), -1);
    EXPECT_EQ(link.unshare_result(), -1);
    EXPECT_EQ(link.query_result(), -1);
    EXPECT_EQ(link.link(), "https://l");

    // The lone argument is the result, not the kind: 7 ends up in the descriptor while the kind
    // stays 0, and the user information is left empty.
    const core::core_userinfo_event failed(7);
    EXPECT_EQ(failed.kind(), 0);
    const auto& d = failed.as<core::core_userinfo_event::userinfo_descriptor>();
    EXPECT_EQ(d.result, 7);
    EXPECT_TRUE(d.info.uid.empty());
    EXPECT_TRUE(d.info.properties.empty());
    EXPECT_FALSE(d.info.is_b2b);

    // The kind decides what happens to the texts: kind 1 drops both and has no descriptor, kind 2
    // keeps the first one as the token.
    EXPECT_FALSE(core::core_auth_event::core_auth_event_with_texts(1, "a", "b").descriptor());
    EXPECT_EQ(core::core_auth_event::core_auth_event_with_texts(2, "tok", "60")
                  .as<core::core_auth_event::token_descriptor>()
                  .token,
              "tok");
}

// The table is indexed by error code and gives that code's rank. Ranks are not unique: codes 9, 10
// and 23 share rank 0, while 21 gives 1 and 11 gives 2.
TEST(CoreEvents, ErrorRank) {
    const auto& rank = core::core_error_rank();
    // Fatal on a mismatch, because the loop below indexes up to 23, the last slot of a 24-entry
    // table.
    ASSERT_EQ(rank.size(), 24u);
    const int cases[][2] = {{10, 0}, {9, 0}, {0, 17}, {21, 1}, {11, 2}, {1, 16}, {23, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(rank[c[0]], c[1]) << c[0];
}

// The message is the category name, then " error #" and the number. The name is compared as
// characters, since comparing two C strings directly would compare their addresses.
TEST(CoreEvents, CategoryTexts) {
    const auto& category = core::core_error_category_instance();
    EXPECT_STREQ(category.name(), "core_event::error_type");
    EXPECT_EQ(category.message(7), "core_event::error_type error #7");
}

// Records every operation of the core listener with its arguments.
class relay_recorder : public core_facade::listener {
public:
    // One line per call, in call order: a word for the operation, then its arguments separated by
    // spaces. There is no lock, as the relay tests read the list on their own thread right after
    // relay_core_events returns.
    std::vector<std::string> calls;
    void on_started(core_facade&, std::string r) override { calls.push_back("started " + r); }
    void on_stopped(core_facade&) override { calls.push_back("stopped"); }
    void on_status(core_facade&, int s) override { calls.push_back("status " + std::to_string(s)); }
    void on_item_absent(core_facade&, const typed_path& p) override {
        calls.push_back("absent " + p.path.string());
    }
    void on_item_incompleted(core_facade&, const typed_path& p, const std::string& r) override {
        calls.push_back("incompleted " + p.path.string() + " " + r);
    }
    void on_item_completed(core_facade&, const typed_path& p, const std::string& r) override {
        calls.push_back("completed " + p.path.string() + " " + r);
    }
    void on_item_failed(core_facade&, const typed_path& p, const std::string& r) override {
        calls.push_back("failed " + p.path.string() + " " + r);
    }
    void on_item_share_state(core_facade&, std::string p, const std::string& r, int s) override {
        calls.push_back("share-state " + p + " " + r + " " + std::to_string(s));
    }
    void on_item_error(core_facade&, const typed_path& p, int e) override {
        calls.push_back("error " + p.path.string() + " " + std::to_string(e));
    }
    void on_upload_started(core_facade&, std::string p) override { calls.push_back("upload " + p); }
    // The flag is spelled out as a word so that a swapped meaning shows up in the expected text:
    // state 1 must arrive as "empty", state 256 as "full".
    void on_trash_state(core_facade&, bool empty) override {
        calls.push_back(std::string("trash ") + (empty ? "empty" : "full"));
    }
    void on_quota(core_facade&, std::uint64_t u, std::uint64_t a, std::uint64_t m, std::uint64_t t,
                  std::uint64_t x, bool f, std::uint64_t last) override {
        // std::to_string has no overload for bool, so the flag is promoted to int and shows as 0
        // or 1 between the numbers.
        calls.push_back("quota " + std::to_string(u) + " " + std::to_string(a) + " " +
                        std::to_string(m) + " " + std::to_string(t) + " " + std::to_string(x) +
                        " " + std::to_string(f) + " " + std::to_string(last));
    }
    void on_logs_requested(core_facade&, bool f) override {
        calls.push_back("logs " + std::to_string(f));
    }
    void on_notification(core_facade&, const std::string& t) override {
        calls.push_back("notification " + t);
    }
    void on_unviewed_count(core_facade&, int n) override {
        calls.push_back("unviewed " + std::to_string(n));
    }
    void on_unlimited_autoupload(core_facade&, bool e) override {
        calls.push_back("unlimited " + std::to_string(e));
    }
    void on_share_event(core_facade&, const std::string& a, const std::string& b, int code,
                        const std::string& c, const typed_path& p, const std::string& t,
                        const util::path& p2, const std::string& t2) override {
        // Keeps the parameter order, so two swapped strings of the same type change the line. The
        // relay test passes a different text in each place for that reason.
        calls.push_back("share " + a + " " + b + " " + std::to_string(code) + " " + c + " " +
                        p.path.string() + " " + t + " " + p2.string() + " " + t2);
    }
    void on_exclude(core_facade&, const std::string& url, std::string p, int s) override {
        calls.push_back("exclude " + url + " " + p + " " + std::to_string(s));
    }
    void on_exclude_removed(core_facade&, const std::string& url, std::string p) override {
        calls.push_back("exclude-removed " + url + " " + p);
    }
    void on_special_folder(core_facade&, const typed_path& p, int k) override {
        calls.push_back("special " + p.path.string() + " " + std::to_string(k));
    }
    void on_special_folder_reset(core_facade&, const typed_path& p, int k) override {
        calls.push_back("special-reset " + p.path.string() + " " + std::to_string(k));
    }
    void on_root_gone(core_facade&) override { calls.push_back("root-gone"); }
    void on_index_loaded(core_facade&) override { calls.push_back("index-loaded"); }
};

// Stands in for the activity logger and keeps the codes given to add_activity, without their flag.
// The other operations do nothing, so values and counts leave no trace in the tests.
class recording_activity : public core::detail::activity_logger_impl {
public:
    std::vector<std::string> codes;
    void stop() override {}
    void add_activity(const std::string& code, bool) override { codes.push_back(code); }
    void add_activity_values(const std::string&, const std::vector<std::string>&) override {}
    void add_activity_count(const std::string&, std::uint64_t) override {}
};

// Relays one event at a time and expects exactly one listener call with the event's arguments in
// place. Kinds 5 and 6 share one operation and differ in its flag, 0 and 1. A new kind needs a row
// here, or a place in the next test if it is to be skipped.
TEST(CoreRelay, EachKindReachesItsOperation) {
    const typed_path p{"d/f", false};
    const struct {
        core_event event;
        const char* call;
    } cases[] = {
        {core_event::core_event_with_path_descriptor(0, typed_path{"/root", true}),
         "started /root"},
        {core_event(1), "stopped"},
        {core_event::core_event_with_status(2, 1), "status 1"},
        {core_event::core_event_with_trash_state(3, 1), "trash empty"},
        {core_event::core_event_with_trash_state(3, 256), "trash full"},
        {core_event::core_event_with_quota(4, 1, 2, 3, 4, 0, false), "quota 1 2 3 4 0 0 0"},
        {core_event(5), "logs 0"},
        {core_event(6), "logs 1"},
        {core_event::core_event_with_text(7, "hi"), "notification hi"},
        {core_event::core_event_with_item_share(10, p, "/disk/d/f", 3),
         "share-state d/f /disk/d/f 3"},
        {core_event::core_event_with_path(11, p, "r"), "incompleted d/f r"},
        {core_event::core_event_with_path(12, p, "r"), "completed d/f r"},
        {core_event::core_event_with_path(13, p, "r"), "failed d/f r"},
        {core_event::core_event_with_path_error(14, p, 19), "error d/f 19"},
        {core_event::core_event_with_path_descriptor(15, p), "absent d/f"},
        {core_event::core_event_with_path_descriptor(18, p), "upload d/f"},
        {core_event::core_event_with_share_event(19, "a", "b", 5, "c", p, "t", "q", "u"),
         "share a b 5 c d/f t q u"},
        {core_event::core_event_with_exclude(20, p, "url", 2), "exclude url d/f 2"},
        {core_event::core_event_with_path(21, p, "url"), "exclude-removed url d/f"},
        {core_event::core_event_with_special(22, "Downloads", 1), "special Downloads 1"},
        {core_event::core_event_with_special(23, "Shots", 3), "special-reset Shots 3"},
        {core_event(24), "root-gone"},
        {core_event(25), "index-loaded"},
        {core_event::core_event_with_value(26, 12), "unviewed 12"},
        {core_event::core_event_with_flag(27, true), "unlimited 1"},
    };
    core_facade facade;
    relay_recorder l;
    for (const auto& c : cases) {
        // Without this, calls of the earlier rows would add up and the size check below would fail
        // from the second row on.
        l.calls.clear();
        facade.relay_core_events(core_event_list{c.event}, l);
        // Fatal, because the next line reads element 0, which does not exist when the event
        // reached no operation.
        ASSERT_EQ(l.calls.size(), 1u) << c.call;
        EXPECT_EQ(l.calls[0], c.call);
    }
    facade.core()->shutdown();
}

// The skipped kinds 16, 28 and -1 stand between two known ones. Seeing both "root-gone" and
// "index-loaded" shows that an unknown kind neither ends the loop nor produces a call.
TEST(CoreRelay, KindSixteenAndUnknownKindsAreSkipped) {
    core_facade facade;
    relay_recorder l;
    facade.relay_core_events(core_event_list{core_event(24), core_event(16), core_event(28),
                                             core_event(-1), core_event(25)},
                             l);
    EXPECT_EQ(l.calls, (std::vector<std::string>{"root-gone", "index-loaded"}));
    facade.core()->shutdown();
}

// A status event of 4 also reports an activity code chosen by the core's stored error code. The
// mapping is not one fixed offset: 1 and 8 give 5101 and 5108, 10 and 20 give 5109 and 5119, and
// 21 and 22 give 5121 and 5120. Codes 9 and 23 report nothing.
TEST(CoreRelay, ErrorStatusReportsItsActivityCode) {
    const struct {
        int code;
        const char* activity; // null: none
    } cases[] = {{9, nullptr}, {21, "5121"}, {22, "5120"}, {1, "5101"},
                 {8, "5108"},  {10, "5109"}, {20, "5119"}, {23, nullptr}};
    for (const auto& c : cases) {
        // A new facade, logger and recorder for each row, so that nothing recorded for one error
        // code can satisfy the next.
        core_facade facade;
        auto& core = *facade.core();
        auto activity = std::make_shared<recording_activity>();
        core_test_access::set_activity_logger(core, activity);
        // Differs on purpose from the 4 in the event: the expected "status 4" shows that the
        // listener gets the event's value and not the stored one.
        core_test_access::status(core) = 5;
        core_test_access::error_code(core) = c.code;
        relay_recorder l;
        facade.relay_core_events(core_event_list{core_event::core_event_with_status(2, 4)}, l);
        EXPECT_EQ(l.calls, (std::vector<std::string>{"status 4"}));
        // A null activity turns into an empty list, so for 9 and 23 the test demands that no code
        // was added at all.
        EXPECT_EQ(activity->codes,
                  c.activity ? std::vector<std::string>{c.activity} : std::vector<std::string>{})
            << c.code;
        core.shutdown();
    }
}

// With no sink set, posting is harmless and post_core_event_then returns false, which tells the
// caller that its follow-up will not run. A null follow-up is accepted too.
TEST(CoreDelivery, WithoutASinkNothingIsPosted) {
    auto core = boost::make_shared<core_impl>();
    core_test_access::base(*core).post_core_events(core_event(25));
    EXPECT_FALSE(core_test_access::base(*core).post_core_event_then(core_event(1), nullptr));
    core->shutdown();
}

// Four posts must give four separate deliveries in posting order, on a thread other than the
// caller's. The sink writes to plain locals, so the test may read them only after drain_events has
// waited for the event thread.
TEST(CoreDelivery, ListsArriveInOrderOnTheEventThread) {
    auto core = boost::make_shared<core_impl>();
    std::vector<int> kinds;
    std::vector<std::thread::id> threads;
    core_test_access::set_sink(
        *core, std::make_shared<core::detail::event_sink_function>([&](const core_event_list& l) {
            for (const auto& e : l)
                kinds.push_back(e.kind());
            threads.push_back(std::this_thread::get_id());
        }));
    core_test_access::base(*core).post_core_events(core_event(24));
    core_test_access::base(*core).post_core_events(core_event(25));
    bool then_ran = false;
    // True means the event was posted; the follow-up then runs in addition to the delivery. The
    // call after this one shows that a null follow-up still gives true.
    EXPECT_TRUE(core_test_access::base(*core).post_core_event_then(
        core_event(1), std::make_shared<boost::function<void()>>([&] { then_ran = true; })));
    EXPECT_TRUE(core_test_access::base(*core).post_core_event_then(core_event(5), nullptr));
    drain_events(*core);
    EXPECT_EQ(kinds, (std::vector<int>{24, 25, 1, 5}));
    // One thread id is recorded per list, so 4 also proves that the posts were not merged into
    // fewer lists. It guards the index below as well.
    ASSERT_EQ(threads.size(), 4u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_TRUE(then_ran);
    core->shutdown();
}

// The last argument of set_quota decides whether an event is posted. The first call passes false
// and merely stores 10; the second passes true and posts, so the sink sees "4 11" and nothing for
// 10.
TEST(CoreDelivery, QuotaIsStoredAndReportedOnRequest) {
    auto core = boost::make_shared<core_impl>();
    core->install_callbacks();
    std::vector<std::string> seen;
    core_test_access::set_sink(
        *core, std::make_shared<core::detail::event_sink_function>([&](const core_event_list& l) {
            for (const auto& e : l)
                if (e.kind() == 4)
                    seen.push_back(std::to_string(e.kind()) + " " +
                                   std::to_string(e.as<core_event::quota_descriptor>().used));
        }));
    {
        // set_quota is called with the core's mutex held. The scope releases it before
        // drain_events waits for the event thread.
        boost::mutex::scoped_lock lock(core_test_access::mutex(*core));
        core_test_access::base(*core).set_quota(10, 20, 30, 40, 0, false, false);
    }
    EXPECT_EQ(core_test_access::quota(*core), (std::array<std::uint64_t, 4>{10, 20, 30, 40}));
    EXPECT_TRUE(core_test_access::quota_known(*core));
    {
        boost::mutex::scoped_lock lock(core_test_access::mutex(*core));
        core_test_access::base(*core).set_quota(11, 20, 30, 40, 0, false, true);
    }
    drain_events(*core);
    EXPECT_EQ(seen, (std::vector<std::string>{"4 11"}));
    core->shutdown();
}

// Disk information whose reply holds the flag, or lacks it.
std::shared_ptr<core::detail::disk_info> fixed_disk_info(std::optional<bool> v) {
    // Static, so that the service is still there for the returned object once this function has
    // ended.
    static boost::asio::io_service io;
    auto info = core::detail::make_disk_info(core::detail::make_rest_api_stub({}, "t", io), io);
    // An empty optional leaves the key out of the reply, which is a different case from a key that
    // says "false".
    boost::property_tree::ptree reply;
    if (v)
        reply.put("unlimited_autoupload_enabled", *v ? "true" : "false");
    // The cast is unchecked and relies on make_disk_info returning a disk_info_impl.
    core::detail::rest_test_access::set_reply(
        static_cast<core::detail::disk_info_impl&>(*info), reply);
    return info;
}

// Two conditions must both hold for a report: the reply says true, and the token the request was
// made with equals the core's present one. The rows break them one at a time; the last has a true
// reply but the token "old" against "t".
TEST(CoreDelivery, UnlimitedAutouploadIsReportedForTheCurrentTokenOnly) {
    const struct {
        std::optional<bool> value;
        const char* token;
        bool reported;
    } cases[] = {
        {true, "t", true},
        {false, "t", false},
        {std::nullopt, "t", false},
        {true, "old", false},
    };
    for (const auto& c : cases) {
        auto core = boost::make_shared<core_impl>();
        core->install_callbacks();
        core_test_access::token(*core) = "t";
        // Counts kind 27 with a true flag. An event of that kind carrying false is not counted, so
        // 0 means that no enabled state was announced.
        int flagged = 0;
        core_test_access::set_sink(*core, std::make_shared<core::detail::event_sink_function>(
                                              [&](const core_event_list& l) {
                                                  for (const auto& e : l)
                                                      if (e.kind() == 27 && e.flag())
                                                          ++flagged;
                                              }));
        // The handler takes a weak pointer, so a reply that is still on its way does not keep the
        // core alive.
        boost::weak_ptr<core_base> weak = boost::static_pointer_cast<core_base>(core);
        core_base::on_disk_info_loaded(weak, fixed_disk_info(c.value), c.token);
        drain_events(*core);
        EXPECT_EQ(flagged, c.reported ? 1 : 0) << c.token;
        core->shutdown();
    }
    // A core that is gone: nothing happens.
    boost::weak_ptr<core_base> gone;
    // An empty weak pointer locks to null just like one whose core has been destroyed. The reply
    // is true, so the missing core is what stops the report.
    core_base::on_disk_info_loaded(gone, fixed_disk_info(true), "t");
}

} // namespace
} // namespace velbox::test
