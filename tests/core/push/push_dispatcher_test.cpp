// The push frames as the dispatcher decodes them: a table of frames and what
// the handler hears, the errors of malformed input, and the visitor walk of
// the typed events.
#include "core/push/push_dispatcher.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velbox::websock {
namespace {

using namespace event;

// Writes every event as one short line of its class and members.
class describer : public event_visitor {
public:
    // The text grows across visits and nothing here clears it, so one describer gives one line for
    // a whole list of events, in the order they were visited. A fresh describer is needed wherever
    // two lists must not run together.
    std::string text;
    void visit(const file_folder_event& e) override {
        // The type and the resource type are written through std::to_string as numbers, so the
        // expected lines fix their numeric values. In the frame table a "new" item gives 0,
        // "deleted" 1 and "changed" 2, and renumbering those values would break the rows.
        text += "file " + std::to_string(e.type) + " key=" + e.key + " fid=" + e.fid +
                " res=" + std::to_string(e.resource_type) + ";";
    }
    void visit(const publication_event& e) override {
        text += "publication " + std::to_string(e.publication) + " type=" +
                std::to_string(e.type) + " key=" + e.key + " fid=" + e.fid +
                " res=" + std::to_string(e.resource_type) + ";";
    }
    // One formatter serves the eight sharing events through their common base. The base reference
    // does not tell which class was visited, so the caller passes the name. The slash between
    // fields is plain text and is not escaped: a path of "/disk/Team" after the gid "g1" reads
    // "g1//disk/Team", and an event with no folder data reads "folder=//0//".
    void share(const char* name, const sharing_event& e) {
        text += std::string(name) + " for=" + std::to_string(e.addressee) + " owner=" +
                e.owner_name + "/" + e.owner_uid + " folder=" + e.folder_name + "/" +
                e.folder_hash + "/" + std::to_string(e.rights) + "/" + e.gid + "/" + e.path + ";";
    }
    // These overloads differ in nothing but the name they hand over. An event built as the wrong
    // class therefore still prints its members but starts with another word, which is enough to
    // fail the comparison.
    void visit(const invite_new_event& e) override { share("invite_new", e); }
    void visit(const invite_removed_event& e) override { share("invite_removed", e); }
    void visit(const invite_rejected_event& e) override { share("invite_rejected", e); }
    void visit(const invite_approved_event& e) override { share("invite_approved", e); }
    void visit(const user_has_left_event& e) override { share("user_has_left", e); }
    void visit(const user_was_banned_event& e) override { share("user_was_banned", e); }
    void visit(const rights_changed_event& e) override { share("rights_changed", e); }
    void visit(const folder_unshared_event& e) override { share("folder_unshared", e); }
    void visit(const operation_event& e) override {
        text += "operation " + std::to_string(e.status) + " oid=" + e.oid + ";";
    }
    void visit(const quelva_notification_event& e) override {
        text += "quelva " + e.json + ";";
    }
    void visit(const tablecast_database_revision_event& e) override {
        text += "tablecast " + e.service + " " + e.database_id + " " +
                std::to_string(e.revision) + ";";
    }
    // Neither class has a member in the text, so the bare word is all that shows the event
    // arrived, and at which place in the list.
    void visit(const log_event&) override { text += "log;"; }
    void visit(const trash_clean_event&) override { text += "clean;"; }
};

// Records what the dispatcher reports, one line each.
class recorder : public subscription_handler {
public:
    // All callbacks append to this one list, so a comparison checks their order as well as their
    // content: a push reported before its message would fail.
    std::vector<std::string> calls;
    void on_connected() override { calls.push_back("connected"); }
    // No row of the frame table expects a connection line. If decoding a frame ever called one of
    // these two callbacks, the extra entry would make the comparison fail.
    void on_disconnected(disconnect_reason r, int c) override {
        calls.push_back("disconnected " + std::to_string(r) + " " + std::to_string(c));
    }
    // The describer is local, so each push starts with empty text. A push without events is still
    // recorded, as "push [] " with a trailing space, and this is how the table tells an empty push
    // from no push at all.
    void on_push(const std::shared_ptr<push>& p) override {
        describer d;
        for (const auto& e : p->events)
            e->accept(d);
        calls.push_back("push [" + p->committer_username + "] " + d.text);
    }
    void on_message(const std::string& text) override { calls.push_back("message " + text); }
    void on_ping(std::int64_t interval) override {
        calls.push_back("ping " + std::to_string(interval));
    }
};

// A notification envelope of a service with a message given as JSON text.
std::string notification(const std::string& service, const std::string& message) {
    boost::property_tree::ptree envelope;
    envelope.put("operation", "notification");
    envelope.put("service", service);
    // The message is put in as a string value and not as a subtree, so write_json quotes and
    // escapes it: {"a":1} travels as "{\"a\":1}". The dispatcher has to parse twice, the envelope
    // first and then the text found inside it, and the handler is expected to hear that text with
    // the escapes undone.
    envelope.put("message", message);
    std::ostringstream out;
    boost::property_tree::write_json(out, envelope, false);
    return out.str();
}

// Builds a diff message by joining text, so values must already be a JSON array and committer must
// need no escaping. An empty committer leaves the key out altogether; such a message is reported
// with an empty name, "push [] ".
std::string diff(const std::string& values, const std::string& committer = "") {
    // This text opens the parameters object and leaves it open, so that the committer can still be
    // appended. The first brace after params in the return line closes it and the second one
    // closes root.
    std::string params = R"({"new":"7","old":"6")";
    if (!committer.empty())
        params += R"(,"committer_username":")" + committer + "\"";
    return R"({"root":{"tag":"diff","parameters":)" + params + "}},\"values\":" + values + "}";
}

// The counterpart of diff for sharing messages: type picks the event class and to is the addressee
// word. Both are pasted in unescaped, and values must be a complete JSON array, "[]" when the
// message has no items.
std::string share(const std::string& type, const std::string& to, const std::string& values) {
    return R"({"root":{"tag":"share","parameters":{"type":")" + type + R"(","for":")" + to +
           R"("}},"values":)" + values + "}";
}

// Rights are given as the text "660" and come out as the number 660 in the event. Owner and folder
// are separate items of the array, and the dispatcher gathers them into a single event instead of
// producing one per item.
const std::string owner_and_folder =
    R"([{"tag":"owner","parameters":{"name":"Ann","uid":"11"}},)"
    R"({"tag":"folder","parameters":{"name":"Team","hash":"h1","rights":"660","gid":"g1",)"
    R"("path":"/disk/Team"}}])";

// One row of the table. The name doubles as the suffix of the generated test name, so it must be
// unique among the rows and hold nothing but letters, digits and underscores. An empty calls list
// states that the handler hears nothing.
struct frame_case {
    const char* name;
    std::string frame;
    std::vector<std::string> calls;
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter.
// Without it a failing row would be shown as a dump of the object's bytes.
void PrintTo(const frame_case& c, std::ostream* os) { *os << c.name; }

class PushDispatcherFrames : public ::testing::TestWithParam<frame_case> {};

TEST_P(PushDispatcherFrames, ReportWhatTheFrameHolds) {
    // The recorder is declared before the dispatcher, which receives a plain pointer to it. Locals
    // are destroyed in reverse order, so the handler outlives the dispatcher that reports to it.
    recorder r;
    auto d = make_push_dispatcher(&r);
    d->on_message(GetParam().frame);
    // The whole list is compared, so an extra callback fails the row just as a missing or altered
    // one does.
    EXPECT_EQ(r.calls, GetParam().calls);
}

// Seven items of which three become events. "renamed" is no known type, the fifth item has no key,
// the sixth has another tag and the last has no tag; these four are passed over without an error
// and without stopping the walk. A missing fid is accepted and stays empty. The resource type is
// matched by case: "file" gives 0, "dir" gives 1 and "Dir" falls to 2.
const std::string new_changed_items =
    R"([{"tag":"op","parameters":{"type":"new","key":"/disk/a","fid":"f1","resource_type":"file"}},)"
    R"({"tag":"op","parameters":{"type":"renamed","key":"/disk/x","fid":"f2"}},)"
    R"({"tag":"op","parameters":{"type":"deleted","key":"/disk/b","fid":"f3","resource_type":"dir"}},)"
    R"({"tag":"op","parameters":{"type":"changed","key":"/disk/c","resource_type":"Dir"}},)"
    R"({"tag":"op","parameters":{"type":"new","fid":"f4"}},)"
    R"({"tag":"other","parameters":{"type":"new","key":"/disk/d"}},)"
    R"({"parameters":{"type":"new","key":"/disk/e"}}])";

// Rows fall into three outcomes: nothing heard, message alone, or message and then push. An
// unknown service or tag still yields an empty push, while a disk message without a tag, or a
// tablecast message with a "user" context, no database or an unusable revision, stops after the
// message. The revision 2147483648 is one past the largest 32-bit signed value. A second folder
// item overwrites what it names and keeps the rest: name A with rights 600, then name B alone,
// gives B with 600. "actor" maps to addressee 1, "Actor" to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, PushDispatcherFrames,
    ::testing::Values(
        frame_case{"ping", R"({"operation":"ping","server-interval-sec":60})", {"ping 60"}},
        frame_case{"ping_without_interval", R"({"operation":"ping"})", {"ping -1"}},
        frame_case{"ping_with_a_word", R"({"operation":"ping","server-interval-sec":"soon"})",
                   {"ping -1"}},
        frame_case{"no_operation", R"({"service":"disk-json","message":"{}"})", {}},
        frame_case{"no_service", R"({"operation":"x","message":"{}"})", {}},
        frame_case{"no_message", R"({"operation":"x","service":"disk-json"})", {}},
        frame_case{"unknown_service", notification("mail", R"({"a":1})"),
                   {"message {\"a\":1}", "push [] "}},
        frame_case{"disk_without_tag", notification("disk-notifier", R"({"root":{}})"),
                   {"message {\"root\":{}}"}},
        frame_case{"unknown_tag", notification("disk-json", R"({"root":{"tag":"mood"}})"),
                   {"message {\"root\":{\"tag\":\"mood\"}}", "push [] "}},
        frame_case{"diff_items", notification("disk-json", diff(new_changed_items, "bob")),
                   {"message " + diff(new_changed_items, "bob"),
                    "push [bob] file 0 key=/disk/a fid=f1 res=0;file 1 key=/disk/b fid=f3 res=1;"
                    "file 2 key=/disk/c fid= res=2;"}},
        frame_case{"diff_other_item_types",
                   notification("disk-json",
                                diff(R"([{"tag":"op","parameters":{"type":"published","key":"k1","fid":"p","resource_type":"dir"}},)"
                                     R"({"tag":"op","parameters":{"type":"unpublished","key":"k2"}},)"
                                     R"({"tag":"op","parameters":{"type":"log","key":"k"}},)"
                                     R"({"tag":"op","parameters":{"type":"clean","key":"k"}},)"
                                     R"({"tag":"op","parameters":{"type":"operation","key":"k","root":{"parameters":{"oid":"o9"}}}},)"
                                     R"({"tag":"op","parameters":{"type":"notification_web_desktop_v1","key":"k"}}])")),
                   {"message " +
                        diff(R"([{"tag":"op","parameters":{"type":"published","key":"k1","fid":"p","resource_type":"dir"}},)"
                             R"({"tag":"op","parameters":{"type":"unpublished","key":"k2"}},)"
                             R"({"tag":"op","parameters":{"type":"log","key":"k"}},)"
                             R"({"tag":"op","parameters":{"type":"clean","key":"k"}},)"
                             R"({"tag":"op","parameters":{"type":"operation","key":"k","root":{"parameters":{"oid":"o9"}}}},)"
                             R"({"tag":"op","parameters":{"type":"notification_web_desktop_v1","key":"k"}}])"),
                    "push [] publication 0 type=3 key=k1 fid=p res=0;publication 1 type=3 "
                    "key=k2 fid= res=0;log;clean;operation 0 oid=o9;quelva "
                    "{\"type\":\"notification_web_desktop_v1\",\"key\":\"k\"};"}},
        frame_case{"share_for_actor",
                   notification("disk-json", share("invite_new", "actor", owner_and_folder)),
                   {"message " + share("invite_new", "actor", owner_and_folder),
                    "push [] invite_new for=1 owner=Ann/11 folder=Team/h1/660/g1/"
                    "/disk/Team;"}},
        frame_case{"share_capital_actor_and_second_folder",
                   notification("disk-json",
                                share("rights_changed", "Actor",
                                      R"([{"tag":"folder","parameters":{"name":"A","rights":"600"}},)"
                                      R"({"tag":"folder","parameters":{"name":"B"}},{"tag":"x","parameters":{}}])")),
                   {"message " +
                        share("rights_changed", "Actor",
                              R"([{"tag":"folder","parameters":{"name":"A","rights":"600"}},)"
                              R"({"tag":"folder","parameters":{"name":"B"}},{"tag":"x","parameters":{}}])"),
                    "push [] rights_changed for=0 owner=/ folder=B//600//;"}},
        frame_case{"share_without_items",
                   notification("disk-json", share("folder_unshared", "user", "[]")),
                   {"message " + share("folder_unshared", "user", "[]"),
                    "push [] folder_unshared for=3 owner=/ folder=//0//;"}},
        frame_case{"share_unknown_type",
                   notification("disk-json", share("invite_lost", "owner", "[]")),
                   {"message " + share("invite_lost", "owner", "[]"), "push [] "}},
        frame_case{"operation_message",
                   notification("disk-json",
                                R"({"root":{"tag":"operation","parameters":{"oid":"42"}}})"),
                   {"message {\"root\":{\"tag\":\"operation\",\"parameters\":{\"oid\":\"42\"}}}",
                    "push [] operation 0 oid=42;"}},
        frame_case{"quelva_values_become_texts",
                   notification("disk-json",
                                R"({"root":{"tag":"notification_web_desktop_v1","parameters":{"revision":5,"app":true}}})"),
                   {"message {\"root\":{\"tag\":\"notification_web_desktop_v1\",\"parameters\":"
                    "{\"revision\":5,\"app\":true}}}",
                    "push [] quelva {\"root\":{\"tag\":\"notification_web_desktop_v1\","
                    "\"parameters\":{\"revision\":\"5\",\"app\":\"true\"}}};"}},
        frame_case{"quelva_escapes",
                   notification("disk-json",
                                "{\"root\":{\"tag\":\"notification_web_desktop_v1\",\"parameters\":"
                                "{\"t\":\"a/b\\tc\\u0001\\u00e9\",\"e\":{},\"l\":[1,\"x\"]}}}"),
                   {"message {\"root\":{\"tag\":\"notification_web_desktop_v1\",\"parameters\":"
                    "{\"t\":\"a/b\\tc\\u0001\\u00e9\",\"e\":{},\"l\":[1,\"x\"]}}}",
                    "push [] quelva {\"root\":{\"tag\":\"notification_web_desktop_v1\","
                    "\"parameters\":{\"t\":\"a\\/b\\tc\\u0001\xc3\xa9\",\"e\":\"\","
                    "\"l\":[\"1\",\"x\"]}}};"}},
        frame_case{"tablecast_app", notification("tablecast", R"({"database_id":"db","context":"app","revision":5})"),
                   {"message {\"database_id\":\"db\",\"context\":\"app\",\"revision\":5}",
                    "push [] tablecast tablecast db 5;"}},
        frame_case{"tablecast_broadcast",
                   notification("tablecast-broadcast", R"({"database_id":"c","context":"app","revision":-3})"),
                   {"message {\"database_id\":\"c\",\"context\":\"app\",\"revision\":-3}",
                    "push [] tablecast tablecast-broadcast c -3;"}},
        frame_case{"tablecast_user_context",
                   notification("tablecast", R"({"database_id":"db","context":"user","revision":5})"),
                   {"message {\"database_id\":\"db\",\"context\":\"user\",\"revision\":5}"}},
        frame_case{"tablecast_revision_too_large",
                   notification("tablecast", R"({"database_id":"db","context":"app","revision":2147483648})"),
                   {"message {\"database_id\":\"db\",\"context\":\"app\",\"revision\":2147483648}"}},
        frame_case{"tablecast_without_database",
                   notification("tablecast", R"({"context":"app","revision":1})"),
                   {"message {\"context\":\"app\",\"revision\":1}"}},
        frame_case{"service_case_matters",
                   notification("Tablecast", R"({"database_id":"db","context":"app","revision":1})"),
                   {"message {\"database_id\":\"db\",\"context\":\"app\",\"revision\":1}",
                    "push [] "}}),
    [](const ::testing::TestParamInfo<frame_case>& i) { return std::string(i.param.name); });

TEST(PushDispatcher, MalformedInputEndsTheCallWithTheParserError) {
    recorder r;
    auto d = make_push_dispatcher(&r);
    // The frame breaks off after the colon. The envelope cannot be parsed, so there is no message
    // text yet and the handler must have heard nothing.
    EXPECT_THROW(d->on_message("{\"operation\":"), boost::property_tree::json_parser_error);
    EXPECT_TRUE(r.calls.empty());

    // A message that is an object reads as empty text: reported, then refused.
    EXPECT_THROW(d->on_message(R"({"operation":"x","service":"disk-json","message":{"a":1}})"),
                 boost::property_tree::json_parser_error);
    EXPECT_EQ(r.calls, std::vector<std::string>{"message "});

    // The two checks above left one entry behind. It is dropped so that the count below covers
    // just the next three frames.
    r.calls.clear();
    // Three levels at which required parameters are absent: the root of a diff, an "op" item and
    // an "owner" item. They raise ptree_bad_path and not a parser error, because the JSON itself
    // is well formed. An item with an unknown tag is skipped, but one with a known tag must be
    // complete.
    EXPECT_THROW(d->on_message(notification("disk-json", R"({"root":{"tag":"diff"}})")),
                 boost::property_tree::ptree_bad_path);
    EXPECT_THROW(d->on_message(notification(
                     "disk-json", diff(R"([{"tag":"op"}])"))),
                 boost::property_tree::ptree_bad_path);
    EXPECT_THROW(d->on_message(notification(
                     "disk-json", share("invite_new", "actor", R"([{"tag":"owner"}])"))),
                 boost::property_tree::ptree_bad_path);
    // Each reached the handler's on_message first, and no push followed.
    ASSERT_EQ(r.calls.size(), 3u);
    // Searching backwards from position 0 can match at the start and nowhere else, so a result of
    // 0 means the entry begins with "message ".
    for (const auto& c : r.calls)
        EXPECT_EQ(c.rfind("message ", 0), 0u) << c;
}

TEST(PushDispatcher, DeeplyNestedInputIsRefusedBeforeItIsRead) {
    recorder r;
    auto d = make_push_dispatcher(&r);
    // One hundred thousand open brackets and as many closing ones form valid JSON. A reader that
    // calls itself once per level could run out of stack on it, so the expected outcome is an
    // ordinary parser error and not a crash.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(d->on_message(deep), boost::property_tree::json_parser_error);
    // Here the envelope is shallow and the depth sits in the message string. The envelope passes,
    // the handler gets the text, and then the inner parse refuses it, which accounts for the
    // single call counted below; the bare frame above added none.
    EXPECT_THROW(d->on_message(notification("disk-json", "{\"a\":" + deep + "}")),
                 boost::property_tree::json_parser_error);
    ASSERT_EQ(r.calls.size(), 1u);
    // Brackets inside strings are text, also after an escaped quote.
    r.calls.clear();
    d->on_message(notification("mail", "{\"a\":\"" + std::string(1000, '[') + "\"}"));
    // The value starts with an escaped quote. A depth check that took this quote for the end of
    // the string would count the 1000 braces after it as nesting and refuse a harmless message.
    d->on_message(notification("mail", "{\"a\":\"\\\"" + std::string(1000, '{') + "\"}"));
    // Two frames of an unknown service, each reported as a message and an empty push, make four
    // calls.
    EXPECT_EQ(r.calls.size(), 4u);
}

TEST(PushDispatcher, DecodesWithoutAHandler) {
    // A null handler is a valid argument. Both frames below would lead to callbacks, on_message
    // and on_push for the first and on_ping for the second, so they cover the places where the
    // pointer must be checked before use.
    auto d = make_push_dispatcher(nullptr);
    EXPECT_NO_THROW(d->on_message(notification("disk-json", diff(new_changed_items))));
    EXPECT_NO_THROW(d->on_message(R"({"operation":"ping","server-interval-sec":60})"));
}

// What a visitor sees of an event: every class reaches its own operation.
class class_recorder : public event_visitor {
public:
    // Holds one fixed word per visit and ignores the event's members, so the result depends on
    // nothing but which overload was chosen.
    std::vector<std::string> seen;
    void visit(const file_folder_event&) override { seen.push_back("file_folder"); }
    void visit(const publication_event&) override { seen.push_back("publication"); }
    void visit(const invite_new_event&) override { seen.push_back("invite_new"); }
    void visit(const invite_removed_event&) override { seen.push_back("invite_removed"); }
    void visit(const invite_rejected_event&) override { seen.push_back("invite_rejected"); }
    void visit(const invite_approved_event&) override { seen.push_back("invite_approved"); }
    void visit(const user_has_left_event&) override { seen.push_back("user_has_left"); }
    void visit(const user_was_banned_event&) override { seen.push_back("user_was_banned"); }
    void visit(const rights_changed_event&) override { seen.push_back("rights_changed"); }
    void visit(const folder_unshared_event&) override { seen.push_back("folder_unshared"); }
    void visit(const operation_event&) override { seen.push_back("operation"); }
    void visit(const quelva_notification_event&) override { seen.push_back("quelva"); }
    void visit(const tablecast_database_revision_event&) override { seen.push_back("tablecast"); }
    void visit(const log_event&) override { seen.push_back("log"); }
    void visit(const trash_clean_event&) override { seen.push_back("trash_clean"); }
};

TEST(PushEvents, EachClassReachesItsOwnVisitInListOrder) {
    push p;
    // The list names every class that the visitor has an overload for, fifteen in all. A new event
    // class needs an entry here, a visit in both visitors of this file, and its word at the same
    // place in the expected list.
    p.events = {std::make_shared<file_folder_event>(), std::make_shared<publication_event>(),
                std::make_shared<invite_new_event>(), std::make_shared<invite_removed_event>(),
                std::make_shared<invite_rejected_event>(), std::make_shared<invite_approved_event>(),
                std::make_shared<user_has_left_event>(), std::make_shared<user_was_banned_event>(),
                std::make_shared<rights_changed_event>(), std::make_shared<folder_unshared_event>(),
                std::make_shared<operation_event>(), std::make_shared<quelva_notification_event>(),
                std::make_shared<tablecast_database_revision_event>(),
                std::make_shared<log_event>(), std::make_shared<trash_clean_event>()};
    class_recorder v;
    for (const auto& e : p.events)
        e->accept(v);
    EXPECT_EQ(v.seen,
              (std::vector<std::string>{"file_folder", "publication", "invite_new",
                                        "invite_removed", "invite_rejected", "invite_approved",
                                        "user_has_left", "user_was_banned", "rights_changed",
                                        "folder_unshared", "operation", "quelva", "tablecast",
                                        "log", "trash_clean"}));

    class_recorder none;
    // Looping over a data member of a temporary is valid: the range reference binds to the member
    // and keeps the whole push alive until the loop ends. An accessor function returning a
    // reference would not have that effect.
    for (const auto& e : push{}.events)
        e->accept(none);
    EXPECT_TRUE(none.seen.empty());
}

TEST(PushEvents, NewEventsHoldTheirInitialValues) {
    // One describer collects all five events, so the expected text is their lines joined in call
    // order.
    describer d;
    file_folder_event().accept(d);
    publication_event().accept(d);
    invite_approved_event().accept(d);
    operation_event().accept(d);
    tablecast_database_revision_event().accept(d);
    // The publication starts with type 3, the same number the table shows for decoded
    // publications, and its resource type stays 0 there even when the frame says "dir". The three
    // spaces after "tablecast" are the separators around an empty service and an empty database
    // id.
    EXPECT_EQ(d.text, "file 0 key= fid= res=0;publication 0 type=3 key= fid= res=0;"
                      "invite_approved for=0 owner=/ folder=//0//;operation 0 oid=;"
                      "tablecast   0;");
}

} // namespace
} // namespace velbox::websock
