#include "core/core/base/core_base.h"
#include "core/core/base/core_task_types.h"
#include "core/core/base/core_texts.h"

namespace velbox::core::detail {

int core_base::current_status() {
    static const std::int32_t table[5] = {1, 2, 3, 0, 4};
    if (photo_status_)
        return photo_status_;
    return status_ >= 1 && status_ <= 5 ? table[status_ - 1] : 0;
}

void core_base::get_status(int* status, int* error_code, typed_path* error_path) {
    boost::mutex::scoped_lock lock(mutex_);
    if (status)
        *status = current_status();
    const bool error = status_ == 5;
    if (error_code)
        *error_code = error ? error_code_ : 0;
    if (error_path)
        *error_path = error ? typed_path{error_path_, is_directory(error_path_)} : typed_path{};
}

void core_base::set_engine_state(int state) {
    // Only the error state keeps the idle timer's re-check.
    if (state != 5)
        error_recheck_timer_.reset();
    const int before = current_status();
    status_ = state;
    if (state != 5) {
        error_code_ = 0;
        error_path_ = util::path();
    }
    const int after = current_status();
    if (after != before)
        post_status(after);
}

void core_base::post_status(int status) {
    post_core_events(core_event::core_event_with_status(2, status));
    switch (status) {
    case 1:
        log_ << "Core IDLE" << std::endl;
        break;
    case 2:
        log_ << "Core INDEX" << std::endl;
        break;
    case 3:
        log_ << "Core BUSY" << std::endl;
        break;
    case 4:
        log_ << "Core ERROR \a (\"" << error_text(error_code_) << "\")"
             << (error_path_.empty() ? std::string() : " at " + quote_text(error_path_.string()))
             << std::endl;
        break;
    case 5:
        log_ << "Core PHOTO SEARCH" << std::endl;
        break;
    case 6:
        log_ << "Core PHOTO COPY" << std::endl;
        break;
    case 7:
        log_ << "Core PHOTO UPLOAD" << std::endl;
        break;
    default:
        log_ << "Core PAUSED" << std::endl;
        break;
    }
}

bool core_base::can_work() {
    return !root_.empty() && !is_stopping() && status_ != 0 && (!token_.empty() || !login_.empty());
}

void core_base::enter_error_state(int code) {
    if (!can_work())
        return;
    token_.clear();
    login_.clear();
    password_.clear();
    abort_queued_tasks(false);
    error_path_ = util::path();
    error_code_ = code;
    const int before = current_status();
    status_ = 5;
    if (current_status() != before)
        post_status(current_status());
}

void core_base::enter_index_state() {
    if (can_work()) {
        if (status_ == 1 || status_ == 5)
            recompute_item_errors();
        set_engine_state(2);
    } else if (status_ == 0) {
        set_engine_state(2);
    }
}

void core_base::enter_busy_state() {
    if (!can_work())
        return;
    if (status_ == 1 || status_ == 5)
        recompute_item_errors();
    set_engine_state(3);
}

namespace {
bool rechecked_error(int code) {
    return code == 3 || code == 6 || code == 7 || code == 16 || code == 19 || code == 22;
}
} // namespace

void core_base::refresh_state(bool recheck) {
    if (!index_ready_ || !remote_index_ready_ || !can_work() || pending_local_changes())
        return;
    if (pending_error_code_ != 0) {
        error_code_ = pending_error_code_;
        error_path_ = pending_error_path_;
    } else {
        trinity::node* item = trinity_.next_retry_item();
        if (item == trinity_.end())
            item = nullptr;
        if (!item && rescan_needed_) {
            update_local_item(util::path(), 1, 1, 0);
            rescan_needed_ = false;
            return;
        }
        if (!item) {
            clear_idle_tables();
            save_recent_files();
            save_restore_db();
            if (status_ != 1 && can_work())
                set_engine_state(1);
            clear_progress();
            collect_garbage();
            if (state_write_pending())
                write_state(true);
            return;
        }
        const int code = static_cast<int>(item->value.status_code());
        if (code == 8 && recheck) {
            quota_known_ = false;
            schedule_quota_poll(3);
            return;
        }
        error_code_ = code;
        error_path_ = util::path(trinity_.full_path(item));
    }
    if (recheck && error_code_ == 8) {
        quota_known_ = false;
        schedule_quota_poll(3);
        return;
    }
    if (status_ != 5) {
        set_engine_state(5);
        if (rechecked_error(error_code_))
            arm_error_recheck_timer();
    }
    clear_progress();
    if (state_write_pending())
        write_state(true);
}

void core_base::arm_error_recheck_timer() {
    auto timer = std::make_shared<boost::asio::deadline_timer>(pool_.get_io_service());
    error_recheck_timer_ = timer;
    timer->expires_from_now(timers_.error_recheck);
    boost::weak_ptr<core_base> weak_core = shared_from_this();
    std::weak_ptr<boost::asio::deadline_timer> weak_timer = timer;
    timer->async_wait(strand_.wrap([weak_core, weak_timer](const boost::system::error_code&) {
        auto core = weak_core.lock();
        if (!core)
            return;
        boost::mutex::scoped_lock lock(core->mutex_);
        auto alive = weak_timer.lock();
        if (!alive || alive != core->error_recheck_timer_ || !core->can_work())
            return;
        core->recompute_item_errors();
        core->recheck_local_errors();
    }));
}

void core_base::begin_work() {
    boost::mutex::scoped_lock lock(mutex_);
    if (can_work() || root_.empty() || is_stopping() || status_ != 0)
        return;
    load_restore_db();
    unauthorized_times_.clear();
    payment_required_times_.clear();
    unavailable_times_.clear();
    clear_pending_local_changes();
    initialize_digests();
    reset_state_writer();
    tree_hash_.reset();
    tree_tag_writer_.reset();
    tree_tag_rewrite_ = false;
    tree_tag_read_ = false;
    space_monitor_->set_path(root_.string());
    // Asked while the core may not work yet: the first quota poll waits out
    // its 5 s spacing, and the first digests wait for its figures.
    ask_quota_and_account_again();
    enter_index_state();
}

void core_base::restart_sync() {
    boost::mutex::scoped_lock lock(mutex_);
    if (!can_work())
        return;
    load_restore_db();
    ask_quota_and_account_again();
    enter_index_state();
}

void core_base::ask_quota_and_account_again() {
    trash_poll_.reasons.clear();
    trash_poll_.last.reset();
    trash_poll_.timer.reset();
    schedule_quota_poll(2);
    if (uid_.empty())
        start_userinfo_get(disk_url_ + "/?userinfo", 120000, false);
}

void core_base::set_network_enabled(bool enabled) {
    boost::mutex::scoped_lock lock(mutex_);
    if (enabled && !network_enabled_) {
        network_enabled_ = true;
        internet_test_last_ = boost::posix_time::ptime();
        if (can_work()) {
            start_push_channel();
            post_notifications_count_request(0);
            end_task(make_task_key(tag_of(task_type::fallback_task), ""), 2, std::nullopt);
            post_status(current_status());
            if (restore_uploader_)
                restore_uploader_->resume();
        }
        log_ << "Network enabled" << std::endl;
    } else if (!enabled && network_enabled_) {
        network_enabled_ = false;
        close_requests();
        stop_push_channel();
        if (restore_uploader_)
            restore_uploader_->pause();
        internet_test_last_ = boost::posix_time::ptime();
        log_ << "Network disabled" << std::endl;
    }
}

bool core_base::is_directory_node(const trinity::node* n) {
    if (n == trinity_.root())
        return true;
    auto directory = [](std::uint32_t word) { return (word & 7u) == 2 || (word & 0x20u) != 0; };
    const trinity_item& item = n->value;
    if (auto l = item.local.record())
        return directory(l->status.word());
    if (auto r = item.remote.record())
        return directory(r->kind_flags);
    if (auto s = item.stable.record())
        return directory(s->status.word());
    return false;
}

void core_base::set_config_applied_handler(
    std::function<void(int, const std::shared_ptr<velbox_config>&)> h) {
    boost::mutex::scoped_lock lock(mutex_);
    std::swap(config_state_.applied, h);
}

} // namespace velbox::core::detail
