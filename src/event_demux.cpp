/*
 * Turns each call the core makes on its listener interfaces into one call on a single receiver,
 * made directly on the calling thread. The facade reference that arrives is ignored, and the
 * stored core_ pointer goes out in its place. Most bodies pass their arguments straight on; the
 * exceptions unpack an integer from a pointer or reduce a directory listing to its names. Trash
 * state and quota each have two incoming calls that meet in one receiver operation. No body checks
 * receiver_, so it must be valid whenever the core calls.
 */
#include "src/event_demux.h"

#include "core/core/webdav/listing.h"

#include <boost/make_shared.hpp>

namespace velbox {

using H = core_events_handler;

boost::shared_ptr<core_events_handler> make_core_events_handler(core_facade* core,
                                                                basic_event_demux* receiver) {
    return boost::make_shared<core_events_handler>(core, receiver);
}

// basic_core_events
void H::on_started(F&, std::string root) {
    // Arrives as on_started but leaves as on_run_ended, which is the name a receiver has to
    // override. The string is taken by value and moved on, which saves a second copy.
    receiver_->on_run_ended(core_, std::move(root));
}
void H::on_stopped(F&) {
    receiver_->on_stopped(core_);
}
void H::on_status(F&, int status) {
    receiver_->on_core_status(core_, status);
}
// The receiver's operation takes typed_path by value, so a copy is made here and the receiver owns
// it, whatever becomes of the core's object.
void H::on_reserved_path(F&, const typed_path& p) {
    receiver_->on_path_event_8(core_, p);
}
void H::on_item_absent(F&, const typed_path& p) {
    receiver_->on_path_event_15(core_, p);
}
void H::on_item_incompleted(F&, const typed_path& p, const std::string& v) {
    receiver_->on_item_incompleted(core_, p, v);
}
void H::on_reserved_path_pair(F&, const typed_path& p, const util::path& second) {
    receiver_->on_path_event_17(core_, p, second);
}
void H::on_item_completed(F&, const typed_path& p, const std::string& v) {
    receiver_->on_item_completed(core_, p, v);
}
void H::on_item_failed(F&, const typed_path& p, const std::string& v) {
    receiver_->on_item_failed(core_, p, v);
}
void H::on_reserved_path_2(F&, const typed_path& p) {
    receiver_->on_path_event_9(core_, p);
}
void H::on_item_share_state(F&, std::string p, const std::string& link, int state) {
    receiver_->on_item_share(core_, std::move(p), link, state);
}
void H::on_item_error(F&, const typed_path& p, int code) {
    receiver_->on_item_error(core_, p, code);
}
// Ends in the MIME-type request, not in an operation named for uploads. The receiver's default
// answers by calling back into core_ before this method returns.
void H::on_upload_started(F&, std::string p) {
    receiver_->on_mime_type_request(core_, std::move(p));
}
void H::on_trash_state(F&, bool empty) {
    receiver_->on_trash_state(core_, empty);
}
// Five neighbouring figures share one type, so a swapped pair would still compile; keep the order
// equal to that of basic_event_demux::on_quota.
void H::on_quota(F&, std::uint64_t u, std::uint64_t a, std::uint64_t m, std::uint64_t t,
                 std::uint64_t x, bool flag, std::uint64_t value) {
    receiver_->on_quota(core_, u, a, m, t, x, flag, value);
}
void H::on_logs_requested(F&, bool flag) {
    receiver_->on_logs_requested(core_, flag);
}
void H::on_notification(F&, const std::string& text) {
    receiver_->on_push_notice(core_, text);
}
void H::on_unviewed_count(F&, int count) {
    receiver_->on_unviewed_notifications(core_, count);
}
void H::on_unlimited_autoupload(F&, bool on) {
    receiver_->on_unlimited_autoupload(core_, on);
}
void H::on_share_event(F&, const std::string& a, const std::string& b, int code,
                       const std::string& c, const typed_path& p, const std::string& t,
                       const util::path& p2, const std::string& t2) {
    receiver_->on_share_event(core_, a, b, code, c, p, t, p2, t2);
}
void H::on_exclude(F&, const std::string& url, std::string p, int state) {
    receiver_->on_exclude_item(core_, url, std::move(p), state);
}
void H::on_exclude_removed(F&, const std::string& url, std::string p) {
    receiver_->on_exclude_removed(core_, url, std::move(p));
}
void H::on_special_folder(F&, const typed_path& p, int kind) {
    receiver_->on_special_customized(core_, p, kind);
}
void H::on_special_folder_reset(F&, const typed_path& p, int kind) {
    receiver_->on_special_reset(core_, p, kind);
}
void H::on_index_loaded(F&) {
    receiver_->on_index_loaded(core_);
}

// basic_core_auth_events
void H::on_auth_error(F&, int error) {
    receiver_->on_auth_error(core_, error);
}
void H::on_auth_refused(F&) {
    receiver_->on_auth_refused(core_);
}
void H::on_captcha_image(F&, const std::string& key, const std::string& url,
                         const std::vector<char>& image) {
    receiver_->on_auth_captcha_image(core_, key, url, image);
}
void H::on_captcha_url(F&, const std::string& key, const std::string& url) {
    receiver_->on_auth_captcha(core_, key, url);
}
void H::on_token(F&, const std::string& token, const std::string& expiry) {
    receiver_->on_auth_token(core_, token, expiry);
}

// basic_core_userinfo_events
void H::on_userinfo(F&, int result, const userinfo_record& r, void* flag) {
    // The flag is an integer carried in the pointer itself, so it is not dereferenced. The mask
    // keeps its low byte and the receiver sees 0 to 255: 0x101 arrives as 1 and -1 as 255.
    receiver_->on_userinfo(core_, result, r, flag_of(flag) & 0xff);
}

// basic_core_test_events
void H::on_test_unauthorized(F&) {
    receiver_->on_test_unauthorized(core_);
}
void H::on_test_failed(F&) {
    receiver_->on_test_failed(core_);
}
void H::on_test_texts(F&, const std::string& a, const std::string& b) {
    receiver_->on_test_succeeded(core_, a, b);
}

// basic_core_distrib_events
void H::on_distrib_path(F&, const core::core_distrib_event& e) {
    // The six distribution calls map to receiver events 0 to 5 in the order of these definitions.
    // They share one signature, so the compiler would not notice two numbers being swapped.
    receiver_->on_distrib_event_0(core_, e);
}
void H::on_distrib_path_2(F&, const core::core_distrib_event& e) {
    receiver_->on_distrib_event_1(core_, e);
}
void H::on_distrib_get(F&, const core::core_distrib_event& e) {
    receiver_->on_distrib_event_2(core_, e);
}
void H::on_distrib_url(F&, const core::core_distrib_event& e) {
    receiver_->on_distrib_event_3(core_, e);
}
void H::on_distrib_url_2(F&, const core::core_distrib_event& e) {
    receiver_->on_distrib_event_4(core_, e);
}
void H::on_distrib_meta(F&, const core::core_distrib_event& e) {
    receiver_->on_distrib_event_5(core_, e);
}

// basic_core_purge_events
void H::on_purge_done(F&, int v) {
    // Events 0 to 2 are the done calls for purge, delete and restore, and 3 to 5 the failed calls
    // in the same order. A failure's number is thus its success number plus 3: delete gives 1 or
    // 4.
    receiver_->on_purge_event_0(core_, v);
}
void H::on_delete_done(F&, int v) {
    receiver_->on_purge_event_1(core_, v);
}
void H::on_restore_done(F&, int v) {
    receiver_->on_purge_event_2(core_, v);
}
void H::on_purge_failed(F&, int v) {
    receiver_->on_purge_event_3(core_, v);
}
void H::on_delete_failed(F&, int v) {
    receiver_->on_purge_event_4(core_, v);
}
void H::on_restore_failed(F&, int v) {
    receiver_->on_purge_event_5(core_, v);
}

// basic_core_request_events
void H::on_queue_details(F&, const core::core_request_event& e) {
    receiver_->on_queue_details(core_, e);
}

// basic_core_share_events
void H::on_share_result(F&, const typed_path& p, int result) {
    receiver_->on_share_result(core_, p, result);
}
void H::on_share_link(F&, const typed_path& p, const std::string& link) {
    receiver_->on_share_link(core_, p, link);
}
void H::on_unshare_result(F&, const typed_path& p, int result) {
    receiver_->on_unshare_result(core_, p, result);
}
void H::on_share_query_result(F&, const typed_path& p, int result, const std::string& link) {
    receiver_->on_share_query_result(core_, p, result, link);
}

// basic_core_install_events
void H::on_install_reported(F&) {
    receiver_->on_install_event_0(core_);
}
void H::on_install_failed(F&) {
    receiver_->on_install_event_1(core_);
}
void H::on_install_superseded(F&) {
    receiver_->on_install_event_2(core_);
}

// basic_core_trash_state_events
void H::on_trash_state_failed(F&, void* value) {
    receiver_->on_trash_event_0(core_, value);
}
void H::on_trash_state_unauthorized(F&, void* value) {
    receiver_->on_trash_event_1(core_, value);
}
// Drops the value pointer and joins the route of on_trash_state, so the receiver cannot tell from
// its arguments which of the two listener calls brought the state.
void H::on_trash_state_read(F&, bool empty, void*) {
    receiver_->on_trash_state(core_, empty);
}

// basic_core_quota_events
void H::on_quota_failed(F&, void* value) {
    receiver_->on_quota_event_0(core_, value);
}
void H::on_quota_unauthorized(F&, void* value) {
    receiver_->on_quota_event_1(core_, value);
}
void H::on_quota_read(F&, std::uint64_t u, std::uint64_t a, std::uint64_t m, std::uint64_t t,
                      std::uint64_t x, bool flag, void* value) {
    // The pointer's own bits become the last number. Going through uintptr_t matches the pointer's
    // size and widens without a sign: flag_value(7) arrives as 7, while flag_value(-1) on a 64-bit
    // build arrives as the largest 64-bit value.
    receiver_->on_quota(core_, u, a, m, t, x, flag,
                        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(value)));
}

// basic_core_task_events
void H::on_directory_listed(F&, int result, const core::detail::directory_contents* contents,
                            const util::path& p) {
    std::vector<std::string> names;
    // A null contents leaves names empty, the same list an empty directory gives. The names alone
    // do not tell the two apart, so result goes along for the receiver to judge by.
    if (contents)
        for (const auto& e : contents->entries)
            names.push_back(e.name);
    // The path moves ahead of result here. names ends with this method, so a receiver that needs
    // the entries later must copy them.
    receiver_->on_directory_contents(core_, p, result, names);
}
void H::on_task_event_1(F&) {
    receiver_->on_task_event_1(core_);
}
// Passes all 64 bits of value; the narrowing to 32 happens in the receiver's default, so an
// override of on_task_event_2 still gets the full number.
void H::on_task_event_2(F&, int a, const typed_path& p, const std::string& text,
                        std::int64_t value) {
    receiver_->on_task_event_2(core_, a, p, text, value);
}
void H::on_task_event_3(F&) {
    receiver_->on_task_event_3(core_);
}
void H::on_task_event_4(F&, const typed_path& p, int code, const std::list<std::string>& items,
                        std::int64_t value) {
    receiver_->on_task_event_4(core_, p, code, items, value);
}

} // namespace velbox
