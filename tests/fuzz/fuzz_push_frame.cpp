// libFuzzer target: push frames. The input is one websocket frame as the push
// service sends it. Decoding either ends with the JSON reader's or the
// property tree's error, or reports what the frame holds: every feed
// notification is one line of JSON, every data-sync event comes from the
// data-sync services, and nothing else escapes.
#include "core/push/push_dispatcher.h"
#include "fuzz/fuzz_input.h"

#include <boost/property_tree/ptree.hpp>

using namespace velbox::websock;

namespace {

class checker : public subscription_handler, public event::event_visitor {
public:
    void on_connected() override {}
    void on_disconnected(disconnect_reason, int) override {}
    void on_push(const std::shared_ptr<event::push>& p) override {
        FUZZ_CHECK(p != nullptr);
        for (const auto& e : p->events) {
            FUZZ_CHECK(e != nullptr);
            e->accept(*this);
        }
    }
    void on_message(const std::string&) override {}
    void on_ping(std::int64_t) override {}

    void visit(const event::file_folder_event& e) override {
        FUZZ_CHECK(e.type >= event::file_folder_event::type_new &&
                   e.type <= event::file_folder_event::type_changed);
    }
    void visit(const event::publication_event& e) override {
        FUZZ_CHECK(e.type == event::file_folder_event::type_publication);
        FUZZ_CHECK(e.resource_type == event::file_folder_event::resource_file);
    }
    void visit(const event::invite_new_event&) override {}
    void visit(const event::invite_removed_event&) override {}
    void visit(const event::invite_rejected_event&) override {}
    void visit(const event::invite_approved_event&) override {}
    void visit(const event::user_has_left_event&) override {}
    void visit(const event::user_was_banned_event&) override {}
    void visit(const event::rights_changed_event&) override {}
    void visit(const event::folder_unshared_event&) override {}
    void visit(const event::operation_event& e) override { FUZZ_CHECK(e.status == 0); }
    void visit(const event::quelva_notification_event& e) override {
        FUZZ_CHECK(e.json.find_first_of("\r\n") == std::string::npos);
    }
    void visit(const event::tablecast_database_revision_event& e) override {
        FUZZ_CHECK(e.service == "tablecast" || e.service == "tablecast-broadcast");
    }
    void visit(const event::log_event&) override {}
    void visit(const event::trash_clean_event&) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checker c;
    auto dispatcher = make_push_dispatcher(&c);
    try {
        dispatcher->on_message(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const boost::property_tree::ptree_error&) {
        // The reader's and the tree's errors: the channel drops such a frame.
    }
    return 0;
}
