/*
 * Moves the push channel's reports onto a strand, where their bodies run with the core mutex held,
 * and turns a push's events into core work. During the walk over a push, the visits note the need
 * for a new index in refresh_index and gather file events in file_changes by file id, while
 * sharing and notification visits call the core at once. finish_push then settles what was
 * gathered and empties it for the next push. That gathered state has no lock of its own: it relies
 * on being touched inside bodies run through post.
 */
#include "core/core/push/push_handler.h"

namespace velbox::core::detail {

namespace {

using namespace websock::event;

constexpr int share_event_kind = 19;
constexpr int logs_requested_kind = 5;
constexpr int feed_notification_kind = 7;
// Compared for equality, not as a bit mask: rights of 660 pick codes 0 and 7 below, and other
// values pick 1 and 8.
constexpr std::uint64_t full_rights = 660;
const std::string disk_prefix = "/disk/";

} // namespace

// "/disk/a/b" gives "a/b", while "/disk/" alone gives an empty string because the size test is
// strict. finish_push relies on the empty result to skip a report.
std::string strip_disk_prefix(const std::string& p) {
    if (p.size() > disk_prefix.size() && p.compare(0, disk_prefix.size(), disk_prefix) == 0)
        return p.substr(disk_prefix.size());
    return {};
}

// The bodies work through the raw core pointer; weak_core is what post locks first, so that the
// core stays alive while a body runs.
push_side::push_notification_handler::push_notification_handler(push_side* c)
    : core(c), weak_core(c->self_as<push_side>()), strand(c->pool_.get_io_service()) {}

push_side::push_notification_handler::~push_notification_handler() {
    // Logs through the raw pointer, so the handler has to be destroyed before the core is.
    core->log_ << "Zirra resetting event handler" << std::endl;
}

std::shared_ptr<push_side::push_notification_handler> make_push_notification_handler(push_side* core) {
    return std::make_shared<push_side::push_notification_handler>(core);
}

template <class F>
void push_side::push_notification_handler::post(F body) {
    // shared_from_this needs a handler owned by a shared_ptr, which make_push_notification_handler
    // provides. A queued body holds weak pointers, so it prolongs the life of neither the handler
    // nor the core.
    std::weak_ptr<push_notification_handler> weak = shared_from_this();
    strand.post([weak, core = weak_core, body = std::move(body)] {
        // Declared before the lock so that it is released after it: the mutex lives inside the
        // core and must outlast the scoped lock.
        auto c = core.lock();
        if (!c)
            return;
        boost::mutex::scoped_lock lock(c->mutex_);
        // The handler is looked up once the mutex is held: if it was released while this body
        // waited, the body is skipped.
        if (auto self = weak.lock())
            body(*self);
    });
}

// --- subscription callbacks ------------------------------------------------

void push_side::push_notification_handler::on_connected() {
    post([](push_notification_handler& h) { h.handle_connected(); });
}

void push_side::push_notification_handler::on_disconnected(disconnect_reason reason, int code) {
    post([reason, code](push_notification_handler& h) { h.handle_disconnected(reason, code); });
}

void push_side::push_notification_handler::on_push(const std::shared_ptr<push>& p) {
    // The captured shared_ptr keeps the push alive until the strand reaches it.
    post([p](push_notification_handler& h) { h.handle_push(p); });
}

void push_side::push_notification_handler::on_message(const std::string& text) {
    post([text](push_notification_handler& h) { h.handle_message(text); });
}

// --- bodies ----------------------------------------------------------------

void push_side::push_notification_handler::handle_connected() {
    core->log_ << "Zirra server connected" << std::endl;
    core->on_push_connection_changed(true);
    duration now = boost::posix_time::seconds(0);
    // Asked for with no delay, against the five seconds finish_push uses. The returned id is kept
    // so that the listing task can be linked to this request.
    const std::string index = core->queue_index_request(std::string(), true, now);
    const std::string listing = core->queue_operations_listing_task();
    core->add_dependency(listing, index);
    if (core->status_ != 5 && core->status_ != 1)
        core->recompute_item_errors();
}

void push_side::push_notification_handler::handle_disconnected(disconnect_reason reason,
                                                               int code) {
    core->log_ << "Zirra disconnect reason: " << websock::disconnect_reason_name(reason);
    if (code != 0)
        core->log_ << ", remote_close_code: " << code;
    core->log_ << std::endl;
    // After the client's own unsubscribe the core is not told of a lost connection here.
    if (reason != client_unsubscribed) {
        core->log_ << "Zirra going to reconnect" << std::endl;
        core->on_push_connection_changed(false);
    }
}

void push_side::push_notification_handler::handle_message(const std::string& text) {
    core->push_log_ << text << std::endl;
}

void push_side::push_notification_handler::handle_push(const std::shared_ptr<push>& p) {
    // The visits set these flags but do not clear them, so both are reset before the walk.
    // file_changes needs no reset, as finish_push left it empty.
    refresh_index = false;
    current_push = p;
    moved_seen = false;
    for (const auto& e : p->events)
        e->accept(*this);
    // Runs after the whole walk, because what to report for a file can depend on later events of
    // the same push.
    finish_push();
}

void push_side::push_notification_handler::finish_push() {
    // One request serves the push however many events wanted it, and it does not depend on the
    // committer being known.
    if (refresh_index) {
        duration soon = boost::posix_time::seconds(5);
        core->queue_index_request(std::string(), true, soon);
    }
    // A reference into the push, so current_push must not be reset until the loop is over.
    const std::string& committer = current_push->committer_username;
    if (!committer.empty()) {
        for (const auto& entry : file_changes) {
            // Asked again before each entry. It breaks rather than returns so that the clearing at
            // the end still runs.
            if (!core->can_work())
                break;
            const file_change& change = entry.second;
            const std::string other = strip_disk_prefix(change.other_path);
            const std::string deleted = strip_disk_prefix(change.deleted_path);
            auto report = [&](int code, const std::string& p, const util::path& second = {},
                              const std::string& second_text = {}) {
                post_index_share_event(code, p, committer, typed_path{util::path(p), change.is_dir},
                                       p, second, second_text);
            };
            // The bit set is compared whole: events of types 0 and 1 for one file id give 1 | 2 =
            // 3, hence one report with code 5 carrying both paths instead of codes 3 and 6. A mix
            // without a case, such as 2 | 4 = 6, reports nothing.
            switch (change.kinds) {
            case 1:
                // moved_seen covers the whole push: one file id that reached kinds 3 silences code
                // 3 for the other ids too.
                if (!moved_seen && !other.empty())
                    report(3, other);
                break;
            case 2:
                if (!deleted.empty())
                    report(6, deleted);
                break;
            case 3:
                report(5, other, util::path(deleted), deleted);
                break;
            case 4:
                if (!other.empty())
                    report(4, other);
                break;
            default:
                break;
            }
        }
    }
    // Entries left here would merge with the next push's events for the same file ids.
    file_changes.clear();
    current_push.reset();
}

void push_side::push_notification_handler::post_share_event(
    int code, const util::path& p, const std::string& text, const std::string& name,
    const typed_path& first, const std::string& first_text, const util::path& second,
    const std::string& second_text) {
    core->post_core_events(core_event::core_event_with_share_event(
        share_event_kind, p.string(), text, code, name, first, first_text, second, second_text));
}

void push_side::push_notification_handler::post_index_share_event(
    int code, const std::string& stripped, const std::string& name, const typed_path& first,
    const std::string& first_text, const util::path& second, const std::string& second_text) {
    // Both the path and its text are replaced by the core's spelling; the remaining arguments pass
    // through unchanged.
    const auto [p, text] = core->index_spelling_of_path(stripped);
    post_share_event(code, p, text, name, first, first_text, second, second_text);
}

// --- visits ----------------------------------------------------------------

void push_side::push_notification_handler::visit(const file_folder_event& e) {
    refresh_index = true;
    // Events for one file id share an entry: their kinds add up, and a later path replaces an
    // earlier one in the same field.
    file_change& c = file_changes[e.fid];
    // Bounds the shift. An event outside the range sets no bit but still records its path.
    if (e.type >= file_folder_event::type_new && e.type <= file_folder_event::type_publication)
        c.kinds |= 1u << e.type;
    if (e.type == file_folder_event::type_deleted)
        c.deleted_path = e.key;
    else
        c.other_path = e.key;
    // Another resource type leaves is_dir as earlier events set it, or false if none did.
    if (e.resource_type == file_folder_event::resource_file)
        c.is_dir = false;
    else if (e.resource_type == file_folder_event::resource_dir)
        c.is_dir = true;
    // Tested after each event, so the flag stays set even if a third kind later takes kinds from 3
    // to 7.
    if (c.kinds == 3)
        moved_seen = true;
}

void push_side::push_notification_handler::visit(const publication_event&) {
    refresh_index = true;
}

void push_side::push_notification_handler::visit(const invite_new_event& e) {
    if (e.addressee == sharing_event::for_owner) {
        refresh_index = true;
    } else if (e.addressee == sharing_event::for_actor && core->can_work()) {
        post_share_event(e.rights == full_rights ? 0 : 1, util::path(e.folder_name),
                         e.folder_name, e.owner_name);
    }
}

void push_side::push_notification_handler::visit(const invite_removed_event&) {}

void push_side::push_notification_handler::visit(const invite_rejected_event&) {}

void push_side::push_notification_handler::visit(const invite_approved_event& e) {
    if (e.addressee == sharing_event::for_actor)
        refresh_index = true;
}

void push_side::push_notification_handler::visit(const user_has_left_event& e) {
    if (e.addressee == sharing_event::for_actor)
        refresh_index = true;
}

void push_side::push_notification_handler::visit(const user_was_banned_event& e) {
    if (e.addressee != sharing_event::for_actor)
        return;
    // The new index is wanted whether or not the core can work now; can_work decides just the
    // listeners' event.
    refresh_index = true;
    if (core->can_work())
        post_index_share_event(2, strip_disk_prefix(e.path), std::string());
}

void push_side::push_notification_handler::visit(const rights_changed_event& e) {
    if (e.addressee != sharing_event::for_actor)
        return;
    refresh_index = true;
    if (core->can_work())
        post_share_event(e.rights == full_rights ? 7 : 8, util::path(e.folder_name),
                         e.folder_name, e.owner_name);
}

void push_side::push_notification_handler::visit(const folder_unshared_event& e) {
    if (e.addressee == sharing_event::for_user) {
        refresh_index = true;
        if (core->can_work())
            post_index_share_event(2, strip_disk_prefix(e.path), std::string());
    } else if (e.addressee == sharing_event::for_owner) {
        refresh_index = true;
    }
}

void push_side::push_notification_handler::visit(const operation_event& e) {
    if (e.status != 0)
        return;
    // There may be no operations object. The update is asked for without a completion handler and
    // its key is dropped, since the result reaches the core through the operations table.
    if (auto operations = core->cloud_operations())
        operations->request_update(nullptr);
}

void push_side::push_notification_handler::visit(const quelva_notification_event& e) {
    if (core->can_work())
        core->post_core_events(core_event::core_event_with_text(feed_notification_kind, e.json));
}

void push_side::push_notification_handler::visit(const tablecast_database_revision_event& e) {
    if (!core->can_work())
        return;
    // Ids are compared exactly. Under "tablecast" an id without a branch is ignored, while
    // "tablecast-broadcast" passes on whatever is not the one excluded id.
    if (e.service == "tablecast") {
        if (e.database_id == ".ext.notifier@notifications_disk")
            core->post_notifications_count_request(e.revision);
        else if (e.database_id == "_velbox_config_db_v1")
            core->on_config_db_push(e.database_id, e.revision);
        else if (e.database_id == ".ext.velbox@common")
            core->on_restore_db_changed(e.database_id, e.revision);
    } else if (e.service == "tablecast-broadcast" && e.database_id != ".pub.velbox@common") {
        core->on_config_db_push(e.database_id, e.revision);
    }
}

void push_side::push_notification_handler::visit(const log_event&) {
    core->log_ << "Zirra logs requested" << std::endl;
    if (core->can_work())
        core->post_core_events(core_event(logs_requested_kind));
}

void push_side::push_notification_handler::visit(const trash_clean_event&) {
    core->log_ << "Zirra trash cleared" << std::endl;
    // refresh_index is left alone, so a push holding just this event queues no index request.
    core->schedule_quota_poll(2);
}

} // namespace velbox::core::detail
