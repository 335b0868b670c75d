// The core's handler of the push channel: the channel's reports are copied
// and posted, in arrival order, to bodies that take the core mutex; a push's
// events are walked in their order and become the core's work.
#pragma once

#include "core/core/push/push_side.h"

#include <boost/asio/strand.hpp>

namespace velbox::core::detail {

class push_side::push_notification_handler
    : public websock::subscription_handler,
      public websock::event::event_visitor,
      public std::enable_shared_from_this<push_notification_handler> {
public:
    explicit push_notification_handler(push_side* core);
    ~push_notification_handler() override;

    // Called on the channel's threads with its locks held: they only post.
    void on_connected() override;
    void on_disconnected(disconnect_reason reason, int remote_close_code) override;
    void on_push(const std::shared_ptr<websock::event::push>& p) override;
    void on_message(const std::string& text) override;
    void on_ping(std::int64_t) override {}

    // The visits run inside handle_push, core mutex held.
    void visit(const websock::event::file_folder_event& e) override;
    void visit(const websock::event::publication_event& e) override;
    void visit(const websock::event::invite_new_event& e) override;
    void visit(const websock::event::invite_removed_event& e) override;
    void visit(const websock::event::invite_rejected_event& e) override;
    void visit(const websock::event::invite_approved_event& e) override;
    void visit(const websock::event::user_has_left_event& e) override;
    void visit(const websock::event::user_was_banned_event& e) override;
    void visit(const websock::event::rights_changed_event& e) override;
    void visit(const websock::event::folder_unshared_event& e) override;
    void visit(const websock::event::operation_event& e) override;
    void visit(const websock::event::quelva_notification_event& e) override;
    void visit(const websock::event::tablecast_database_revision_event& e) override;
    void visit(const websock::event::log_event& e) override;
    void visit(const websock::event::trash_clean_event& e) override;

private:
    // The file events of one push for one file id.
    struct file_change {
        std::string deleted_path;
        std::string other_path;
        std::uint32_t kinds = 0; // bit n: an event of type n
        bool is_dir = false;
    };

    // Runs `body` on the handler's strand while the core and this handler
    // live, with the core mutex held.
    template <class F>
    void post(F body);
    void handle_connected();
    void handle_disconnected(disconnect_reason reason, int code);
    void handle_push(const std::shared_ptr<websock::event::push>& p);
    void handle_message(const std::string& text);
    void finish_push();
    // A share event (kind 19) for the listeners.
    void post_share_event(int code, const util::path& p, const std::string& text,
                          const std::string& name, const typed_path& first = {},
                          const std::string& first_text = {}, const util::path& second = {},
                          const std::string& second_text = {});
    // Code `code` for the index spelling of a stripped remote path.
    void post_index_share_event(int code, const std::string& stripped, const std::string& name,
                                const typed_path& first = {}, const std::string& first_text = {},
                                const util::path& second = {},
                                const std::string& second_text = {});

    std::map<std::string, file_change> file_changes;
    bool moved_seen = false;
    push_side* core;
    bool refresh_index = false;
    std::shared_ptr<websock::event::push> current_push;
    boost::weak_ptr<push_side> weak_core;
    boost::asio::io_service::strand strand;
};

// The rest of a remote path after "/disk/"; empty unless it begins with it
// and has more.
std::string strip_disk_prefix(const std::string& p);

} // namespace velbox::core::detail
