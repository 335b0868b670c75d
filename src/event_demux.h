// The one receiver interface of the core's events and the forwarding object
// that implements the core's twelve listener interfaces for a receiver it
// does not own. A receiver overrides the operations it cares for; a few
// defaults convert an event into a narrower operation.
#pragma once

#include "core/core/facade/basic_core.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velbox {

using core_facade = core::basic_core<core::detail::core_impl>;
using core::typed_path;
using userinfo_record = core::core_userinfo_event::userinfo;

// Each operation has a body, so a receiver compiles with as few overrides as it wants. Where a
// default calls a narrower operation, overriding the wide one cuts that chain: the narrow one is
// then reached only if the override calls it or the base version. Arguments passed as const
// references hold for the length of the call; those passed by value are the receiver's own.
class basic_event_demux {
public:
    using F = core_facade;

    // --- core events ---
    virtual void on_run_ended(F*, std::string /*root*/) {}
    virtual void on_stopped(F*) {}
    virtual void on_core_status(F*, int /*status*/) {}
    // Fed by on_reserved_path; its numbered neighbours 15, 17 and 9 are fed by on_item_absent,
    // on_reserved_path_pair and on_reserved_path_2. The numbers do not follow the order of
    // declaration, so match them by the handler's bodies.
    virtual void on_path_event_8(F*, typed_path) {}
    virtual void on_path_event_15(F*, typed_path) {}
    virtual void on_item_incompleted(F*, typed_path, const std::string&) {}
    virtual void on_path_event_17(F*, typed_path, const util::path&) {}
    virtual void on_item_completed(F*, typed_path, const std::string&) {}
    virtual void on_item_failed(F*, typed_path, const std::string&) {}
    virtual void on_path_event_9(F*, typed_path) {}
    virtual void on_item_share(F*, std::string /*path*/, const std::string& /*link*/, int) {}
    // --- authorisation ---
    virtual void on_auth_error(F*, int) {}
    virtual void on_auth_refused(F*) {}
    virtual void on_auth_token(F*, const std::string& /*token*/, const std::string& /*expiry*/) {}
    virtual void on_auth_captcha_image(F*, const std::string&, const std::string&,
                                       const std::vector<char>&) {}
    virtual void on_auth_captcha(F*, const std::string&, const std::string&) {}
    // --- user information ---
    virtual void on_userinfo_failed(F*, int /*result*/, const userinfo_record&, int /*flag*/) {}
    // The default on_userinfo comes here for result 1 and no other value; other non-zero results,
    // such as 2 or -1, go to on_userinfo_failed.
    virtual void on_login_failed(F*, int, const userinfo_record&, int) {}
    virtual void on_account_details(F*, const std::string& /*display*/, const std::string& /*uid*/,
                                    const std::string& /*login*/, const std::string& /*country*/,
                                    const std::string& /*client status*/,
                                    const std::string& /*db prefix*/, bool /*flag*/) {}
    // By default this runs after on_account_record has returned for the same answer, so a receiver
    // can count on having the account's identity before its properties arrive.
    virtual void on_account_values(F*, const std::map<std::string, std::string>&) {}
    // The compiler cannot check seven strings in a row, so callers must keep the order: first
    // name, last name, uid, login, country, client status, db prefix.
    virtual void on_account_record(F* f, const std::string& t1, const std::string& t2,
                                   const std::string& t3, const std::string& t4,
                                   const std::string& t5, const std::string& t6,
                                   const std::string& t7, bool flag) {
        // Joins the first two strings with one space whether or not they are empty: A and B give
        // "A B", while an empty last name leaves a trailing space and two empty names give a
        // single space.
        on_account_details(f, t1 + " " + t2, t3, t4, t5, t6, t7, flag);
    }
    virtual void on_userinfo(F* f, int result, userinfo_record r, int flag) {
        // Zero is the success branch and the only one that reads the fields of r. The failing
        // branches pass the whole record with the raw result and flag. On success the flag is not
        // passed on, so a receiver that needs it then has to override this method.
        if (result == 0) {
            on_account_record(f, r.firstname, r.lastname, r.uid, r.login, r.country,
                              r.client_status, r.db_prefix, r.is_b2b);
            on_account_values(f, r.properties);
        } else if (result == 1) {
            on_login_failed(f, result, r, flag);
        } else {
            on_userinfo_failed(f, result, r, flag);
        }
    }
    // --- connection test ---
    virtual void on_test_unauthorized(F*) {}
    virtual void on_test_failed(F*) {}
    virtual void on_test_succeeded(F*, const std::string& /*header uid*/,
                                   const std::string& /*stored uid*/) {}
    // The default answer to a MIME-type request: no type, with the flag set.
    virtual void on_mime_type_request(F* f, std::string path) {
        // f must be valid, since this default uses the facade itself where the others just pass it
        // on. An override replaces the answer, so one that still wants a type queued has to call
        // queue_mime_type on its own.
        f->queue_mime_type(path, "", true);
    }
    virtual void on_item_error(F*, typed_path, int /*core error*/) {}
    // --- distribution, purge, requests ---
    virtual void on_distrib_event_0(F*, const core::core_distrib_event&) {}
    virtual void on_distrib_event_1(F*, const core::core_distrib_event&) {}
    virtual void on_distrib_event_2(F*, const core::core_distrib_event&) {}
    virtual void on_distrib_event_3(F*, const core::core_distrib_event&) {}
    virtual void on_distrib_event_4(F*, const core::core_distrib_event&) {}
    virtual void on_distrib_event_5(F*, const core::core_distrib_event&) {}
    virtual void on_purge_event_0(F*, int) {}
    virtual void on_purge_event_1(F*, int) {}
    virtual void on_purge_event_2(F*, int) {}
    virtual void on_purge_event_3(F*, int) {}
    virtual void on_purge_event_4(F*, int) {}
    virtual void on_purge_event_5(F*, int) {}
    virtual void on_queue_details(F*, const core::core_request_event&) {}
    // --- shares ---
    virtual void on_share_result(F*, typed_path, int) {}
    virtual void on_share_link(F*, typed_path, const std::string&) {}
    virtual void on_unshare_result(F*, typed_path, int) {}
    virtual void on_share_query_result(F*, typed_path, int, const std::string&) {}
    // --- install events ---
    virtual void on_install_event_0(F*) {}
    virtual void on_install_event_1(F*) {}
    virtual void on_install_event_2(F*) {}
    // --- further core events ---
    virtual void on_logs_requested(F*, bool) {}
    virtual void on_push_notice(F*, const std::string&) {}
    virtual void on_unviewed_notifications(F*, int) {}
    virtual void on_unlimited_autoupload(F*, bool) {}
    // Reached from both on_trash_state and on_trash_state_read of the handler, so an override
    // cannot take a call as proof that a read it waits for has finished.
    virtual void on_trash_state(F*, bool) {}
    // Event 0 is a failed trash read and event 1 an unauthorised one; a successful read goes to
    // on_trash_state without the pointer. value may be a plain integer in disguise, so do not
    // dereference or free it without knowing what was put in.
    virtual void on_trash_event_0(F*, void*) {}
    virtual void on_trash_event_1(F*, void*) {}
    // --- quota ---
    virtual void on_quota_figures(F*, std::uint64_t /*used*/, std::uint64_t /*available*/,
                                  std::uint64_t /*max file size*/, std::uint64_t /*trash*/,
                                  std::uint64_t /*fifth*/, std::uint64_t /*value*/) {}
    // Drops the bool and hands the other six numbers on in order. It serves on_quota and
    // on_quota_read of the handler; for the latter, the last number is the bits of a value
    // pointer.
    virtual void on_quota(F* f, std::uint64_t used, std::uint64_t available, std::uint64_t max,
                          std::uint64_t trash, std::uint64_t fifth, bool, std::uint64_t value) {
        on_quota_figures(f, used, available, max, trash, fifth, value);
    }
    virtual void on_quota_event_0(F*, void*) {}
    virtual void on_quota_event_1(F*, void*) {}
    // --- share events and excludes ---
    virtual void on_share_event_brief(F*, const std::string&, int, const std::string&,
                                      typed_path, const util::path&, const std::string&) {}
    // The brief form loses the second and the last string and gets p2 before t: (a, b, 5, c, p, t,
    // p2, t2) becomes (a, 5, c, p, p2, t). p is this method's own copy, so it can be moved on.
    virtual void on_share_event(F* f, const std::string& a, const std::string&, int code,
                                const std::string& c, typed_path p, const std::string& t,
                                const util::path& p2, const std::string&) {
        on_share_event_brief(f, a, code, c, std::move(p), p2, t);
    }
    virtual void on_exclude_item(F* f, const std::string& url, std::string path, int state) {
        on_exclude_item_changed(f, url, std::move(path), state);
    }
    virtual void on_exclude_item_changed(F*, const std::string&, std::string, int) {}
    // Removal does not pass through on_exclude_item_changed, so a receiver that keeps its own list
    // of excludes has to override both.
    virtual void on_exclude_removed(F*, const std::string&, std::string) {}
    virtual void on_special_customized(F*, typed_path, int) {}
    virtual void on_special_reset(F*, typed_path, int) {}
    // --- tasks ---
    virtual void on_directory_contents(F*, const util::path& /*path*/, int /*result*/,
                                       const std::vector<std::string>& /*entry names*/) {}
    virtual void on_task_event_1(F*) {}
    // The narrower form leaves the first value out and takes the last as a
    // 32-bit integer.
    virtual void on_task_event_2(F* f, int, const typed_path& p, const std::string& text,
                                 std::int64_t value) {
        // With the usual wrap-around the cast keeps the low 32 bits: 70000 passes unchanged, while
        // 5000000000 arrives as 705032704. A receiver that needs larger numbers, or the first int,
        // has to override the wide form.
        on_task_event_2_brief(f, p, text, static_cast<std::int32_t>(value));
    }
    virtual void on_task_event_2_brief(F*, const typed_path&, const std::string&, std::int32_t) {}
    virtual void on_task_event_3(F*) {}
    // The narrower form counts the list.
    virtual void on_task_event_4_count(F*, const typed_path&, int, std::size_t /*count*/,
                                       std::int64_t) {}
    virtual void on_task_event_4(F* f, const typed_path& p, int code,
                                 const std::list<std::string>& items, std::int64_t value) {
        // An empty list gives 0 and three items give 3; the items themselves reach just an
        // override of this method. value keeps its 64 bits here, unlike in the brief form of event
        // 2.
        on_task_event_4_count(f, p, code, items.size(), value);
    }
    virtual void on_index_loaded(F*) {}

protected:
    // Protected and non-virtual, so a receiver cannot be deleted from outside through a
    // basic_event_demux pointer. Code that owns a receiver must destroy it through its own type.
    ~basic_event_demux() = default;
};

// Implements the twelve listener interfaces and passes each call to the
// receiver, with its own facade as the source. It keeps neither alive: the
// receiver outlives every handler made for it and every event queued for one.
class core_events_handler : public core::basic_core_listeners<core_facade> {
public:
    using F = core_facade;
    // Stores both pointers unchecked. Each event dereferences receiver, so it must not be null;
    // core is just passed on, but the default on_mime_type_request uses it.
    core_events_handler(F* core, basic_event_demux* receiver) : core_(core), receiver_(receiver) {}

    // basic_core_events
    void on_started(F&, std::string root) override;
    void on_stopped(F&) override;
    void on_status(F&, int status) override;
    void on_reserved_path(F&, const typed_path& p) override;
    void on_item_absent(F&, const typed_path& p) override;
    void on_item_incompleted(F&, const typed_path& p, const std::string& v) override;
    void on_reserved_path_pair(F&, const typed_path& p, const util::path& second) override;
    void on_item_completed(F&, const typed_path& p, const std::string& v) override;
    void on_item_failed(F&, const typed_path& p, const std::string& v) override;
    void on_reserved_path_2(F&, const typed_path& p) override;
    void on_item_share_state(F&, std::string p, const std::string& link, int state) override;
    void on_item_error(F&, const typed_path& p, int code) override;
    void on_upload_started(F&, std::string p) override;
    void on_trash_state(F&, bool empty) override;
    void on_quota(F&, std::uint64_t u, std::uint64_t a, std::uint64_t m, std::uint64_t t,
                  std::uint64_t x, bool flag, std::uint64_t value) override;
    void on_logs_requested(F&, bool flag) override;
    void on_notification(F&, const std::string& text) override;
    void on_unviewed_count(F&, int count) override;
    void on_unlimited_autoupload(F&, bool on) override;
    void on_share_event(F&, const std::string& a, const std::string& b, int code,
                        const std::string& c, const typed_path& p, const std::string& t,
                        const util::path& p2, const std::string& t2) override;
    void on_exclude(F&, const std::string& url, std::string p, int state) override;
    void on_exclude_removed(F&, const std::string& url, std::string p) override;
    void on_special_folder(F&, const typed_path& p, int kind) override;
    void on_special_folder_reset(F&, const typed_path& p, int kind) override;
    void on_index_loaded(F&) override;
    // basic_core_auth_events
    void on_auth_error(F&, int error) override;
    void on_auth_refused(F&) override;
    void on_captcha_image(F&, const std::string& key, const std::string& url,
                          const std::vector<char>& image) override;
    void on_captcha_url(F&, const std::string& key, const std::string& url) override;
    void on_token(F&, const std::string& token, const std::string& expiry) override;
    // basic_core_userinfo_events
    void on_userinfo(F&, int result, const userinfo_record& r, void* flag) override;
    // basic_core_test_events
    void on_test_unauthorized(F&) override;
    void on_test_failed(F&) override;
    void on_test_texts(F&, const std::string& a, const std::string& b) override;
    // basic_core_distrib_events
    void on_distrib_path(F&, const core::core_distrib_event& e) override;
    void on_distrib_path_2(F&, const core::core_distrib_event& e) override;
    void on_distrib_get(F&, const core::core_distrib_event& e) override;
    void on_distrib_url(F&, const core::core_distrib_event& e) override;
    void on_distrib_url_2(F&, const core::core_distrib_event& e) override;
    void on_distrib_meta(F&, const core::core_distrib_event& e) override;
    // basic_core_purge_events
    void on_purge_done(F&, int v) override;
    void on_delete_done(F&, int v) override;
    void on_restore_done(F&, int v) override;
    void on_purge_failed(F&, int v) override;
    void on_delete_failed(F&, int v) override;
    void on_restore_failed(F&, int v) override;
    // basic_core_request_events
    void on_queue_details(F&, const core::core_request_event& e) override;
    // basic_core_share_events
    void on_share_result(F&, const typed_path& p, int result) override;
    void on_share_link(F&, const typed_path& p, const std::string& link) override;
    void on_unshare_result(F&, const typed_path& p, int result) override;
    void on_share_query_result(F&, const typed_path& p, int result,
                               const std::string& link) override;
    // basic_core_install_events
    void on_install_reported(F&) override;
    void on_install_failed(F&) override;
    void on_install_superseded(F&) override;
    // basic_core_trash_state_events
    void on_trash_state_failed(F&, void* value) override;
    void on_trash_state_unauthorized(F&, void* value) override;
    void on_trash_state_read(F&, bool empty, void* value) override;
    // basic_core_quota_events
    void on_quota_failed(F&, void* value) override;
    void on_quota_unauthorized(F&, void* value) override;
    void on_quota_read(F&, std::uint64_t u, std::uint64_t a, std::uint64_t m, std::uint64_t t,
                       std::uint64_t x, bool flag, void* value) override;
    // basic_core_task_events
    void on_directory_listed(F&, int result, const core::detail::directory_contents* contents,
                             const util::path& p) override;
    void on_task_event_1(F&) override;
    void on_task_event_2(F&, int a, const typed_path& p, const std::string& text,
                         std::int64_t value) override;
    void on_task_event_3(F&) override;
    void on_task_event_4(F&, const typed_path& p, int code, const std::list<std::string>& items,
                         std::int64_t value) override;

private:
    // Handed to the receiver in place of the F& that each call brings, so a handler belongs to one
    // facade. Registered with another, it would still name this one as the source.
    F* core_;
    basic_event_demux* receiver_;
};

// The listener object of a receiver, to hand to the facade wherever the core
// wants a listener.
boost::shared_ptr<core_events_handler> make_core_events_handler(core_facade* core,
                                                                basic_event_demux* receiver);

// The integer that travels as a listener's value pointer.
inline void* flag_value(int flag) {
    // The number is stored in the pointer itself, so nothing is allocated and nothing may be read
    // or freed through it. The step through intptr_t matches the pointer's width and keeps the
    // sign. A flag of 0 gives a null pointer on the usual platforms, so null cannot stand for a
    // missing value.
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(flag));
}
// Undoes flag_value: -1 goes in and comes back as -1. A real address would lose its upper half on
// a 64-bit build, so pass just pointers that flag_value made.
inline int flag_of(void* value) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(value));
}

} // namespace velbox
