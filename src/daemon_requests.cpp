// The daemon's handlers of the clients' requests and of the core's events.
#include "src/daemon_server.h"

#include "src/app_settings.h"
#include "src/client_utils.h"
#include "src/messages.h"
#include "src/text_utils.h"
#include "src/user_texts.h"

#include "core/core/facade/core_impl.h"

#include <resolv.h>

#include <optional>

namespace velbox {

namespace {

// Each "/"-separated component is a plain name.
bool plain_components(const std::string& text) {
    std::size_t start = 0;
    while (true) {
        const auto slash = text.find('/', start);
        const std::string c = text.substr(start, slash - start);
        if (c.empty() || c == "." || c == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

// The sync-relative path of a publish or unpublish request, or none when the
// path may not be shared: it must lie strictly inside the sync folder, name
// no empty, "." or ".." component and hold no NUL.
std::optional<std::string> shareable_path(const std::string& sync_dir, const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos)
        return std::nullopt;
    std::string relative;
    if (path.front() == '/') {
        if (!plain_components(path.substr(1)) || !path_is_below(path, sync_dir, relative))
            return std::nullopt;
    } else {
        if (!plain_components(path))
            return std::nullopt;
        relative = path;
    }
    return relative;
}

} // namespace

// --- request entry points ---

void daemon_server::note_request() {
    last_request_ = steady_now();
}

void daemon_server::post_work_request(const connection_ptr& c) {
    post_request([this, c] { handle_work(c); });
}
void daemon_server::post_stop_request(const connection_ptr& c) {
    post_request([this, c] { handle_stop(c); });
}
void daemon_server::post_sync_request(const connection_ptr& c) {
    post_request([this, c] { handle_sync(c); });
}
void daemon_server::post_status_request(const connection_ptr& c) {
    post_request([this, c] { reply_status(c); });
}
void daemon_server::post_start_request(const connection_ptr& c) {
    post_request([this, c] { handle_start(c); });
}
void daemon_server::post_sync_options_request(const connection_ptr& c) {
    post_request([this, c] { handle_sync_options(c); });
}
void daemon_server::post_publish_request(const connection_ptr& c, const std::string& path) {
    post_request([this, c, path] { handle_publish(c, path, true); });
}
void daemon_server::post_unpublish_request(const connection_ptr& c, const std::string& path) {
    post_request([this, c, path] { handle_publish(c, path, false); });
}

// --- handlers, on the strand ---

void daemon_server::handle_work(const connection_ptr& c) {
    c->reply_work();
}

void daemon_server::handle_stop(const connection_ptr& c) {
    c->reply_stop();
}

void daemon_server::handle_start(const connection_ptr& c) {
    c->reply_start(std::string());
}

void daemon_server::handle_sync_options(const connection_ptr& c) {
    c->reply_sync_options(read_only_, overwrite_);
}

void daemon_server::reply_status(const connection_ptr& c) {
    Json::Value value(Json::objectValue);
    std::string text;
    build_status(value, text);
    c->reply_status(value, text);
}

void daemon_server::handle_sync(const connection_ptr& c) {
    // A new question asks the server again: an idle core is in step with
    // what it last heard, which may be old.
    if (!sync_waiters_.count(c))
        sync_check_ = core_.core()->request_remote_check();
    if (synced_ && (last_status_ != 1 || core_.core()->remote_check_settled(sync_check_))) {
        // Paused or in error the sync has ended without the folder in step:
        // the reason goes with the final reply, and the client fails.
        c->reply_sync(true, last_status_ == 1 ? std::string() : sync_stop_reason());
        sync_waiters_.erase(c);
        return;
    }
    if (sync_waiters_.insert(c).second)
        report_activity(3);
    std::string line;
    progress_line(line);
    c->reply_sync(false, line);
}

std::string daemon_server::sync_stop_reason() {
    int status = 0, error = 0;
    typed_path error_path;
    core_.core()->get_status(&status, &error, &error_path);
    if (status == 4 && error != 0)
        return format_text(context::status, "Error: {1}", core_error_text(error));
    return format_text(context::status, "Synchronization core status: {1}",
                       core_status_name(last_status_));
}

void daemon_server::handle_publish(const connection_ptr& c, const std::string& path,
                                   bool publish) {
    report_activity(publish ? 4 : 5);
    const auto relative = shareable_path(sync_dir_, path);
    if (!relative) {
        if (publish)
            c->reply_publish(path, false, publish_error_text(1));
        else
            c->reply_unpublish(path, false, unpublish_error_text(1));
        return;
    }
    const std::string key = normalize_path(*relative);
    waiter_map& waiters = publish ? publish_waiters_ : unpublish_waiters_;
    auto it = waiters.find(key);
    if (it != waiters.end()) {
        // The earlier waiter gets no answer: its client is let go.
        if (it->second.first != c)
            it->second.first->close();
        it->second = std::make_pair(c, path);
    } else {
        waiters.emplace(key, std::make_pair(c, path));
    }
    const auto handler = make_core_events_handler(&core_.facade(), this);
    if (core_ready_) {
        if (publish)
            core_.facade().publish(util::path(*relative), handler);
        else
            core_.facade().unpublish(util::path(*relative), handler);
    } else {
        (publish ? queued_publish_ : queued_unpublish_).push_back(*relative);
    }
}

void daemon_server::progress_line(std::string& out) {
    if (stopped_)
        return;
    core::detail::core_queue_details details;
    core_.core()->get_queue_details(&details);
    const std::uint64_t done = details.uploads.done + details.downloads.done;
    const std::uint64_t total = done + details.uploads.remaining + details.downloads.remaining;
    if (total != 0)
        out = " " + human_readable_size(done) + "/ " + human_readable_size(total) + " (" +
              progress_percent(done, total) + "%)" + std::string(24, ' ') + "\r";
    else
        out = std::string(54, ' ') + "\r";
}

void daemon_server::set_core_ready(bool ready) {
    core_ready_ = ready;
    if (!ready)
        return;
    const auto handler = make_core_events_handler(&core_.facade(), this);
    for (const auto& p : queued_publish_)
        core_.facade().publish(util::path(p), handler);
    queued_publish_.clear();
    for (const auto& p : queued_unpublish_)
        core_.facade().unpublish(util::path(p), handler);
    queued_unpublish_.clear();
}

void daemon_server::finish_publish(const std::string& path, bool ok, const std::string& text,
                                   bool publish) {
    waiter_map& waiters = publish ? publish_waiters_ : unpublish_waiters_;
    const auto it = waiters.find(normalize_path(path));
    if (it == waiters.end())
        return;
    const auto [connection, sent] = it->second;
    waiters.erase(it);
    if (publish)
        connection->reply_publish(sent, ok, text);
    else
        connection->reply_unpublish(sent, ok, text);
}

void daemon_server::apply_directory_listing(const util::path&, int,
                                            const std::vector<std::string>&) {
    for (const auto& folder : exclude_dirs_) {
        core_.add_exclude_dir(folder, true);
        log("Exclude dir: " + folder);
    }
    core_.restart_sync();
}

void daemon_server::update_network_state(bool enabled) {
    if (enabled == network_enabled_)
        return;
    network_enabled_ = enabled;
    core_.core()->set_network_enabled(enabled);
}

void daemon_server::request_userinfo() {
    core_.facade().request_userinfo(userinfo_url(),
                                    make_core_events_handler(&core_.facade(), this), 1);
}

void daemon_server::arm_userinfo_timer() {
    // A stopped daemon asks no more: the wait would keep it from ending.
    if (userinfo_timer_armed_ || stopped_)
        return;
    userinfo_timer_armed_ = true;
    userinfo_timer_.expires_from_now(settings().userinfo_period);
    userinfo_timer_.async_wait(strand_.wrap([this](const boost::system::error_code& ec) {
        userinfo_timer_armed_ = false;
        if (!ec && !stopped_)
            on_userinfo_timer();
    }));
}

void daemon_server::on_userinfo_timer() {
    userinfo_timer_armed_ = false;
    // A changed name-server setting takes effect.
    ::res_init();
    request_userinfo();
}

void daemon_server::store_quota_figures(std::uint64_t used, std::uint64_t available,
                                        std::uint64_t max, std::uint64_t trash,
                                        std::uint64_t fifth) {
    quota_received_ = true;
    quota_used_ = used;
    quota_available_ = available;
    quota_max_file_size_ = max;
    quota_trash_ = trash;
    quota_extra_ = fifth;
}

std::vector<std::pair<std::string, bool>> daemon_server::completed_items() {
    std::vector<std::pair<std::string, bool>> out;
    run_on_strand([&] { out.assign(completed_.begin(), completed_.end()); });
    return out;
}

// --- core events ---

void daemon_server::on_stopped(F*) {
    if (!core_.is_restarting())
        request_stop(std::string(), 0);
}

void daemon_server::on_core_status(F*, int status) {
    log("Core set status: " + core_status_name(status));
    idle_release_.on_core_status(status);
    if (status >= 0 && status <= 7) {
        const bool done = status == 0 || status == 1 || status == 4;
        post([this, done, status] {
            if (!core_.is_restarting()) {
                synced_ = done;
                last_status_ = status;
            }
        });
    }
    if (status == 3) {
        start_busy_clock();
        stop_error_clock();
    } else if (status == 4) {
        stop_busy_clock();
        start_error_clock();
    } else {
        stop_busy_clock();
        stop_error_clock();
    }
    write_status_file(status_file_, sync_dir_, status);
    const bool ready = status != 0 && status != 2;
    post([this, ready] { set_core_ready(ready); });
    if (status == 1) {
        // The figures come back through on_quota and on_quota_figures.
        auto handler = make_core_events_handler(&core_.facade(), this);
        auto* facade = &core_.facade();
        core_.core()->query_quota(
            std::make_shared<core::detail::core_base::quota_listener>(
                [facade, handler](const std::list<core::core_quota_event>& events) {
                    facade->relay_quota_events(events, *handler, nullptr);
                }),
            {});
    }
}

void daemon_server::on_path_event_8(F*, typed_path p) {
    core_.facade().queue_changed_path(p.path.string(), false);
}

void daemon_server::on_item_completed(F*, typed_path p, const std::string&) {
    const std::string path = p.path.string();
    const bool folder = p.is_directory;
    post([this, path, folder] {
        completed_.remove_if([&](const auto& e) { return e.first == path; });
        completed_.emplace_back(path, folder);
        if (completed_.size() > 10)
            completed_.pop_front();
    });
}

void daemon_server::on_userinfo(F*, int result, userinfo_record r, int) {
    switch (result) {
    case 0:
        core_.check_client_status(r.client_status);
        write_owner_file(r.uid);
        post([this] { update_network_state(true); });
        break;
    case 1:
        core_.on_login_error();
        post([this] { update_network_state(true); });
        break;
    case 6:
        break;
    case 7:
        post([this] { update_network_state(false); });
        break;
    default:
        core_.on_userinfo_error(result);
        break;
    }
    post([this] { arm_userinfo_timer(); });
}

void daemon_server::on_test_unauthorized(F*) {
    log("Authorization error when checking the connection to the server");
    request_stop(translate("Authorization error when checking connection to the server"),
                 default_settings::login_error);
}

void daemon_server::on_share_result(F*, typed_path p, int result) {
    const std::string path = p.path.string();
    post([this, path, result] { finish_publish(path, false, publish_error_text(result), true); });
}

void daemon_server::on_share_link(F*, typed_path p, const std::string& link) {
    const std::string path = p.path.string();
    post([this, path, link] { finish_publish(path, true, link, true); });
}

void daemon_server::on_unshare_result(F*, typed_path p, int result) {
    const std::string path = p.path.string();
    post([this, path, result] {
        if (result == 0)
            finish_publish(path, true, translate("Complete unshare"), false);
        else
            finish_publish(path, false, unpublish_error_text(result), false);
    });
}

void daemon_server::on_quota_figures(F*, std::uint64_t used, std::uint64_t available,
                                     std::uint64_t max, std::uint64_t trash, std::uint64_t fifth,
                                     std::uint64_t) {
    post([=] { store_quota_figures(used, available, max, trash, fifth); });
}

void daemon_server::on_directory_contents(F*, const util::path& p, int result,
                                          const std::vector<std::string>& entries) {
    post([this, p, result, entries] { apply_directory_listing(p, result, entries); });
}

} // namespace velbox
