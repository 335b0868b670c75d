// The twelve listener interfaces through which the facade hands the core's
// events to their receiver. Every operation has an empty default body and
// takes the facade whose relay runs as its first argument.
#pragma once

#include "core/util/core_error.h"

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace velbox::core {

namespace detail {
// Only a pointer to this type is passed below, so a declaration is enough here; a receiver that
// reads the contents has to include the full definition.
struct directory_contents;
}

// F is the type of the facade handed back as the first argument, so one set of operations serves
// receivers with different facades. With empty bodies a receiver overrides just what it handles.
// An override whose parameters differ slightly would compile as a new function and the empty body
// would run instead, so mark each one `override`.
template <class F>
class basic_core_events {
public:
    // The root comes by value, so an override may move it into its own storage. Arguments taken by
    // reference in the other operations have to be copied by a receiver that keeps them after the
    // call.
    virtual void on_started(F&, std::string /*root*/) {}
    virtual void on_stopped(F&) {}
    virtual void on_status(F&, int) {}
    virtual void on_reserved_path(F&, const typed_path&) {}
    virtual void on_item_absent(F&, const typed_path&) {}
    virtual void on_item_incompleted(F&, const typed_path&, const std::string&) {}
    virtual void on_reserved_path_pair(F&, const typed_path&, const util::path&) {}
    virtual void on_item_completed(F&, const typed_path&, const std::string&) {}
    virtual void on_item_failed(F&, const typed_path&, const std::string&) {}
    virtual void on_reserved_path_2(F&, const typed_path&) {}
    virtual void on_item_share_state(F&, std::string, const std::string&, int) {}
    virtual void on_item_error(F&, const typed_path&, int) {}
    // A MIME type is wanted for an upload; the owner answers through the
    // facade's batch (queue_mime_type).
    virtual void on_upload_started(F&, std::string) {}
    virtual void on_trash_state(F&, bool) {}
    // Five 64-bit values in a row, then a flag and a sixth value. A bool also converts to an
    // integer silently, so exchanged arguments still compile: overrides and callers have to keep
    // exactly this order.
    virtual void on_quota(F&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                          std::uint64_t, bool, std::uint64_t) {}
    virtual void on_logs_requested(F&, bool) {}
    virtual void on_notification(F&, const std::string&) {}
    virtual void on_unviewed_count(F&, int) {}
    virtual void on_unlimited_autoupload(F&, bool) {}
    // Strings stand in five places here and paths in two, with an int between them. The compiler
    // does not notice two strings that change places, so the order has to match at the caller.
    virtual void on_share_event(F&, const std::string&, const std::string&, int, const std::string&,
                                const typed_path&, const std::string&, const util::path&,
                                const std::string&) {}
    virtual void on_exclude(F&, const std::string&, std::string, int) {}
    virtual void on_exclude_removed(F&, const std::string&, std::string) {}
    virtual void on_special_folder(F&, const typed_path&, int) {}
    virtual void on_special_folder_reset(F&, const typed_path&, int) {}
    virtual void on_root_gone(F&) {}
    virtual void on_index_loaded(F&) {}
};

// One operation for each event kind that relay_auth_events knows. The declarations do not follow
// the order of the kind numbers: the token is kind 2 and the captcha image is kind 3.
template <class F>
class basic_core_auth_events {
public:
    virtual void on_auth_error(F&, int) {}
    virtual void on_auth_refused(F&) {}
    // The bytes belong to the event's descriptor and are passed by reference, so a receiver that
    // shows the image later needs its own copy.
    virtual void on_captcha_image(F&, const std::string&, const std::string&,
                                  const std::vector<char>&) {}
    virtual void on_captcha_url(F&, const std::string&, const std::string&) {}
    // The second string is the descriptor's expires_in as text, while on_user_code gets its
    // expires_in as an int.
    virtual void on_token(F&, const std::string&, const std::string&) {}
    virtual void on_user_code(F&, const std::string&, const std::string&, int) {}
};

// Hands each authorisation event of the list to the listener, with `facade`
// (whatever holds the core for this receiver) as the first argument; kinds
// outside 0-5 are skipped.
template <class F>
void relay_auth_events(F& facade, const std::list<core_auth_event>& events,
                       basic_core_auth_events<F>& l) {
    using A = core_auth_event;
    // Events go out in list order, on the calling thread and before this function returns. An
    // exception from the listener leaves the loop, and the events after it are then not delivered.
    for (const auto& e : events) {
        // The kind decides which descriptor type as<>() is asked for, so the two have to stay
        // paired. A new kind needs its own case, or it falls to the default and is dropped without
        // a trace.
        switch (e.kind()) {
        case 0:
            l.on_auth_error(facade, e.as<A::error_descriptor>().error);
            break;
        case 1:
            l.on_auth_refused(facade);
            break;
        case 2: {
            const auto& d = e.as<A::token_descriptor>();
            l.on_token(facade, d.token, d.expires_in);
            break;
        }
        case 3: {
            const auto& d = e.as<A::bitmap_descriptor>();
            // The image is dereferenced without a test, so an event of kind 3 has to carry one; an
            // image without bytes is an empty vector, not a null pointer.
            l.on_captcha_image(facade, d.key, d.content_type, *d.image);
            break;
        }
        case 4: {
            const auto& d = e.as<A::captcha_url_descriptor>();
            l.on_captcha_url(facade, d.key, d.url);
            break;
        }
        case 5: {
            const auto& d = e.as<A::user_code_descriptor>();
            l.on_user_code(facade, d.user_code, d.verification_url, d.expires_in);
            break;
        }
        default:
            break;
        }
    }
}

template <class F>
class basic_core_userinfo_events {
public:
    virtual void on_userinfo(F&, int, const core_userinfo_event::userinfo&, void*) {}
    virtual void on_property_update(F&, bool) {}
};

template <class F>
class basic_core_test_events {
public:
    virtual void on_test_unauthorized(F&) {}
    virtual void on_test_failed(F&) {}
    virtual void on_test_quota(F&, std::uint64_t, std::uint64_t) {}
    virtual void on_test_texts(F&, const std::string&, const std::string&) {}
};

// Distribution events reach their requester's callback directly; the six
// operations are kept for the receiver's interface.
template <class F>
class basic_core_distrib_events {
public:
    // Unlike the authorisation operations, which get unpacked fields, these six take the whole
    // event, and an override picks out the data itself.
    virtual void on_distrib_path(F&, const core_distrib_event&) {}
    virtual void on_distrib_path_2(F&, const core_distrib_event&) {}
    virtual void on_distrib_get(F&, const core_distrib_event&) {}
    virtual void on_distrib_url(F&, const core_distrib_event&) {}
    virtual void on_distrib_url_2(F&, const core_distrib_event&) {}
    virtual void on_distrib_meta(F&, const core_distrib_event&) {}
};

// Success and failure are separate operations, three of each with a single int, so a receiver that
// must learn the end of a request overrides both halves of the pair.
template <class F>
class basic_core_purge_events {
public:
    virtual void on_purge_done(F&, int) {}
    virtual void on_delete_done(F&, int) {}
    virtual void on_restore_done(F&, int) {}
    virtual void on_purge_failed(F&, int) {}
    virtual void on_delete_failed(F&, int) {}
    virtual void on_restore_failed(F&, int) {}
};

template <class F>
class basic_core_request_events {
public:
    virtual void on_queue_details(F&, const core_request_event&) {}
};

template <class F>
class basic_core_share_events {
public:
    virtual void on_share_result(F&, const typed_path&, int) {}
    virtual void on_share_link(F&, const typed_path&, const std::string&) {}
    virtual void on_unshare_result(F&, const typed_path&, int) {}
    virtual void on_share_query_result(F&, const typed_path&, int, const std::string&) {}
};

// None of the three carries data beyond the facade: the choice of operation is the whole message.
template <class F>
class basic_core_install_events {
public:
    virtual void on_install_reported(F&) {}
    virtual void on_install_failed(F&) {}
    virtual void on_install_superseded(F&) {}
};

// Just one of the three outcomes brings a value, the bool of on_trash_state_read. The other two
// tell the receiver that there is none, so it should not assume false.
template <class F>
class basic_core_trash_state_events {
public:
    virtual void on_trash_state_failed(F&, void*) {}
    virtual void on_trash_state_unauthorized(F&, void*) {}
    virtual void on_trash_state_read(F&, bool, void*) {}
};

template <class F>
class basic_core_quota_events {
public:
    virtual void on_quota_failed(F&, void*) {}
    virtual void on_quota_unauthorized(F&, void*) {}
    // The same five 64-bit values and flag as in on_quota, but the last argument is an untyped
    // pointer instead of a sixth number.
    virtual void on_quota_read(F&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                               std::uint64_t, bool, void*) {}
};

template <class F>
class basic_core_task_events {
public:
    // The contents come as a pointer, which unlike the path reference can be null, so test it
    // before reading.
    virtual void on_directory_listed(F&, int, const detail::directory_contents*,
                                     const util::path&) {}
    virtual void on_task_event_1(F&) {}
    // The int comes before the path here and after it in on_task_event_4, so the two argument
    // lists cannot be copied from each other.
    virtual void on_task_event_2(F&, int, const typed_path&, const std::string&, std::int64_t) {}
    virtual void on_task_event_3(F&) {}
    virtual void on_task_event_4(F&, const typed_path&, int, const std::list<std::string>&,
                                 std::int64_t) {}
};

// The receiver of all twelve: the daemon, the core wrapper or the proxy test.
template <class F>
class basic_core_listeners : public basic_core_events<F>,
                             public basic_core_auth_events<F>,
                             public basic_core_userinfo_events<F>,
                             public basic_core_test_events<F>,
                             public basic_core_distrib_events<F>,
                             public basic_core_purge_events<F>,
                             public basic_core_request_events<F>,
                             public basic_core_share_events<F>,
                             public basic_core_install_events<F>,
                             public basic_core_trash_state_events<F>,
                             public basic_core_quota_events<F>,
                             public basic_core_task_events<F> {
public:
    // The twelve bases declare no virtual destructor of their own. A receiver that is deleted
    // through a base pointer has to be deleted through this class, which makes the destruction
    // reach the derived object.
    virtual ~basic_core_listeners() = default;
};

} // namespace velbox::core
