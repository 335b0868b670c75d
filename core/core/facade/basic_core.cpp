#include "core/core/facade/basic_core.h"

#include "core/util/posted_call.h"

#include <cassert>
#include <cstdint>
#include <optional>

namespace velbox::core {

template <class Core>
basic_core<Core>::basic_core() : core_(new Core) {
    core_->install_callbacks();
    io_work_ = std::make_unique<boost::asio::io_service::work>(io_service_);
    thread_ = boost::thread([this] { io_service_.run(); });
}

template <class Core>
basic_core<Core>::~basic_core() {
    {
        boost::mutex::scoped_lock lock(mutex_);
        flush_timer_.reset();
    }
    io_work_.reset();
    thread_.join();
}

template <class Core>
void basic_core<Core>::start(const util::path& root, boost::shared_ptr<listener> handler,
                             int flags) {
    assert(core_);
    auto sink = std::make_shared<detail::event_sink_function>(
        [this, handler](const core_event_list& events) { relay_core_events(events, *handler); });
    core_->start_sync(root, std::move(sink), flags);
}

template <class Core>
void basic_core<Core>::stop_core() {
    assert(core_);
    core_->stop_and_wait();
}

template <class Core>
int basic_core<Core>::list_directory(const util::path& p, boost::shared_ptr<listener> l,
                                     bool flag) {
    assert(core_);
    return core_->list_directory(
        p,
        [this, l](int result, const detail::directory_contents* contents, const util::path& at) {
            relay_task_events(result, contents, at, *l);
        },
        flag);
}

template <class Core>
void basic_core<Core>::publish(const util::path& p, boost::shared_ptr<listener> l) {
    assert(core_);
    core_->share(std::make_shared<typename Core::share_relay>(
                      [this, l](const std::list<core_share_event>& events) {
                          relay_share_events(events, *l);
                      }),
                  p);
}

template <class Core>
void basic_core<Core>::unpublish(const util::path& p, boost::shared_ptr<listener> l) {
    assert(core_);
    core_->unshare(std::make_shared<typename Core::share_relay>(
                      [this, l](const std::list<core_share_event>& events) {
                          relay_share_events(events, *l);
                      }),
                  p);
}

template <class Core>
void basic_core<Core>::request_token(const std::string& login, const std::string& password,
                                     boost::shared_ptr<listener> l) {
    assert(core_);
    const auto client = core_->oauth_client();
    core_->request_password_token(std::make_shared<typename Core::auth_callback>(
                                      [this, l](const std::list<core_auth_event>& events) {
                                          relay_auth_events(events, *l);
                                      }),
                                  client.origin, login, password, client.client_id,
                                  client.client_secret, std::nullopt, std::nullopt, false);
}

template <class Core>
void basic_core<Core>::report_activity_settings() {
    assert(core_);
    core_->report_activity_settings();
}

template <class Core>
void basic_core<Core>::exclude_add_url(const std::string& url, bool flag) {
    assert(core_);
    core_->exclude_add_url(url, flag);
}

template <class Core>
void basic_core<Core>::test_connection(const std::string& sync_dir,
                                       boost::shared_ptr<basic_core_test_events<basic_core>> l) {
    assert(core_);
    core_->test_connection(std::make_shared<typename Core::test_callback>(
                               [this, l](const std::list<core_test_event>& events) {
                                   relay_test_events(events, *l);
                               }),
                           sync_dir, std::nullopt, 0);
}

template <class Core>
void basic_core<Core>::request_userinfo(
    const std::string& url, boost::shared_ptr<basic_core_userinfo_events<basic_core>> l, int flag) {
    assert(core_);
    // The flag comes back with the outcome, and asks for the user state too.
    void* cookie = reinterpret_cast<void*>(static_cast<std::intptr_t>(flag));
    auto context = std::make_shared<typename Core::userinfo_request_context>();
    context->callback = std::make_shared<typename Core::userinfo_callback>(
        [this, l, cookie](const std::list<core_userinfo_event>& events) {
            relay_userinfo_events(events, *l, cookie);
        });
    context->url = url;
    context->timeout_ms = 0;
    context->follow_up = flag != 0;
    core_->request_userinfo(context);
}

template <class Core>
void basic_core<Core>::relay_core_events(const core_event_list& events,
                                         basic_core_events<basic_core>& l) {
    using E = core_event;
    for (const core_event& e : events) {
        const int kind = e.kind();
        auto path = [&]() -> const typed_path& { return e.as<E::path_descriptor>().path; };
        auto text = [&]() -> const std::string& { return e.as<E::path_descriptor>().text; };
        switch (kind) {
        case 0:
            l.on_started(*this, path().path.string());
            break;
        case 1:
            l.on_stopped(*this);
            break;
        case 2: {
            const int status = e.as<E::status_descriptor>().status;
            if (status == 4)
                core_->report_error_activity();
            l.on_status(*this, status);
            break;
        }
        case 3:
            l.on_trash_state(
                *this, static_cast<unsigned char>(e.as<E::trash_state_descriptor>().state) != 0);
            break;
        case 4: {
            const auto& q = e.as<E::quota_descriptor>();
            l.on_quota(*this, q.used, q.available, q.max_file_size, q.trash_used, q.extra_size,
                       q.extra_flag, 0);
            break;
        }
        case 5:
            l.on_logs_requested(*this, false);
            break;
        case 6:
            l.on_logs_requested(*this, true);
            break;
        case 7:
            l.on_notification(*this, e.text());
            break;
        case 8:
            l.on_reserved_path(*this, path());
            break;
        case 9:
            l.on_reserved_path_2(*this, path());
            break;
        case 10:
            l.on_item_share_state(*this, path().path.string(), text(),
                                  e.as<E::item_share_descriptor>().state);
            break;
        case 11:
            l.on_item_incompleted(*this, path(), text());
            break;
        case 12:
            l.on_item_completed(*this, path(), text());
            break;
        case 13:
            l.on_item_failed(*this, path(), text());
            break;
        case 14:
            l.on_item_error(*this, path(), e.as<E::path_error_descriptor>().error);
            break;
        case 15:
            l.on_item_absent(*this, path());
            break;
        case 17:
            l.on_reserved_path_pair(*this, path(), e.as<E::path_pair_descriptor>().second_path);
            break;
        case 18:
            l.on_upload_started(*this, path().path.string());
            break;
        case 19: {
            const auto& d = e.as<E::share_event_descriptor>();
            l.on_share_event(*this, d.text_a, d.text_b, d.code, d.text_c, d.path, d.text,
                             d.second_path, d.second_text);
            break;
        }
        case 20:
            l.on_exclude(*this, text(), path().path.string(), e.as<E::exclude_descriptor>().state);
            break;
        case 21:
            l.on_exclude_removed(*this, text(), path().path.string());
            break;
        case 22:
            l.on_special_folder(*this, path(), e.as<E::special_descriptor>().special_kind);
            break;
        case 23:
            l.on_special_folder_reset(*this, path(), e.as<E::special_descriptor>().special_kind);
            break;
        case 24:
            l.on_root_gone(*this);
            break;
        case 25:
            l.on_index_loaded(*this);
            break;
        case 26:
            l.on_unviewed_count(*this, e.value());
            break;
        case 27:
            l.on_unlimited_autoupload(*this, e.flag());
            break;
        default:
            break; // kind 16 and kinds outside 0-27
        }
    }
}

template <class Core>
void basic_core<Core>::relay_auth_events(const std::list<core_auth_event>& events,
                                         basic_core_auth_events<basic_core>& l) {
    core::relay_auth_events(*this, events, l);
}

template <class Core>
void basic_core<Core>::relay_userinfo_events(const std::list<core_userinfo_event>& events,
                                             basic_core_userinfo_events<basic_core>& l,
                                             void* cookie) {
    using U = core_userinfo_event;
    for (const auto& e : events) {
        if (e.kind() == 1) {
            l.on_property_update(*this, static_cast<unsigned char>(
                                            e.as<U::property_update_descriptor>().value) != 0);
        } else {
            const auto& d = e.as<U::userinfo_descriptor>();
            l.on_userinfo(*this, d.result, d.info, cookie);
        }
    }
}

template <class Core>
void basic_core<Core>::relay_test_events(const std::list<core_test_event>& events,
                                         basic_core_test_events<basic_core>& l) {
    using T = core_test_event;
    for (const auto& e : events) {
        switch (e.kind()) {
        case 1:
            l.on_test_unauthorized(*this);
            break;
        case 2: {
            const auto& d = e.as<T::quota_descriptor>();
            l.on_test_quota(*this, d.used, d.available);
            break;
        }
        case 3: {
            const auto& d = e.as<T::test_descriptor>();
            l.on_test_texts(*this, d.text1, d.text2);
            break;
        }
        default:
            l.on_test_failed(*this);
            break;
        }
    }
}

template <class Core>
void basic_core<Core>::relay_share_events(const std::list<core_share_event>& events,
                                          basic_core_share_events<basic_core>& l) {
    for (const auto& e : events) {
        switch (e.kind()) {
        case 1:
            l.on_share_link(*this, e.path(), e.link());
            break;
        case 2:
            l.on_unshare_result(*this, e.path(), e.unshare_result());
            break;
        case 3:
            l.on_share_query_result(*this, e.path(), e.query_result(), e.link());
            break;
        default:
            l.on_share_result(*this, e.path(), e.share_result());
            break;
        }
    }
}

template <class Core>
void basic_core<Core>::relay_quota_events(const std::list<core_quota_event>& events,
                                          basic_core_quota_events<basic_core>& l, void* cookie) {
    for (const auto& e : events) {
        switch (e.kind()) {
        case 0:
            l.on_quota_failed(*this, cookie);
            break;
        case 1:
            l.on_quota_unauthorized(*this, cookie);
            break;
        case 2: {
            const auto& q = e.as<core_quota_event::quota_descriptor>();
            l.on_quota_read(*this, q.used, q.available, q.max_file_size, q.trash_used, q.extra_size,
                            q.extra_flag, cookie);
            break;
        }
        default:
            break;
        }
    }
}

template <class Core>
void basic_core<Core>::relay_task_events(int result, const detail::directory_contents* contents,
                                         const util::path& p,
                                         basic_core_task_events<basic_core>& l) {
    l.on_directory_listed(*this, result, contents, p);
}

template <class Core>
void basic_core<Core>::queue_changed_path(const std::string& p, bool flag) {
    boost::mutex::scoped_lock lock(mutex_);
    pending_changed_paths_.emplace(p, flag);
    arm_flush();
}

template <class Core>
void basic_core<Core>::queue_mime_type(const std::string& p, const std::string& type, bool flag) {
    boost::mutex::scoped_lock lock(mutex_);
    pending_mime_types_[std::make_pair(p, type)] = flag;
    arm_flush();
}

template <class Core>
void basic_core<Core>::arm_flush() {
    if (flush_timer_)
        return;
    flush_timer_ = std::make_unique<boost::asio::deadline_timer>(io_service_);
    flush_timer_->expires_from_now(flush_delay_);
    flush_timer_->async_wait([this](const boost::system::error_code& ec) { flush_pending(ec); });
}

template <class Core>
void basic_core<Core>::flush_pending(const boost::system::error_code& ec) {
    if (ec)
        return;
    std::map<std::string, bool> paths;
    std::map<std::pair<std::string, std::string>, bool> types;
    {
        boost::mutex::scoped_lock lock(mutex_);
        if (!flush_timer_)
            return; // dropped by the destructor, or already flushed
        paths.swap(pending_changed_paths_);
        types.swap(pending_mime_types_);
        flush_timer_.reset();
    }
    for (auto& [p, flag] : paths)
        core_->notify_path_changed(util::path(p), flag);
    for (auto& [key, flag] : types)
        core_->notify_mime_type(util::path(key.first), key.second, flag);
}

template <class Core>
void basic_core<Core>::set_flush_delay(boost::posix_time::time_duration d) {
    boost::mutex::scoped_lock lock(mutex_);
    flush_delay_ = d;
}

template <class Core>
bool basic_core<Core>::flush_armed() {
    boost::mutex::scoped_lock lock(mutex_);
    return flush_timer_ != nullptr;
}

template <class Core>
void basic_core<Core>::flush_now() {
    posted_call call;
    io_service_.post([this, &call] {
        flush_pending(boost::system::error_code());
        call.signal(1);
    });
    call.wait();
}

template class basic_core<detail::core_impl>;

} // namespace velbox::core
