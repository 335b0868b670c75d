#include "core/core/base/core_base.h"

#include "core/linux/file_system.h"
#include "core/util/posted_call.h"

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>

namespace velbox::core::detail {

namespace {

// Ends every request of the client and lets go of the core's log.
void end_requests(const boost::shared_ptr<http_client>& client) {
    if (!client)
        return;
    client->stop();
    client->set_log_stream(nullptr);
}

std::shared_ptr<std::function<void()>> signal_of(posted_call& call) {
    return std::make_shared<std::function<void()>>([&call] { call.signal(1); });
}

} // namespace

void core_base::push_run_state(int state, std::function<bool()> handler,
                               std::shared_ptr<std::function<void()>> completion) {
    const bool was_empty = run_states_.empty();
    run_states_.push_back(run_state{state, std::move(handler), std::move(completion), false});
    if (was_empty) {
        boost::weak_ptr<core_base> weak = shared_from_this();
        pool_.get_io_service().post(strand_.wrap([weak] {
            if (auto core = weak.lock())
                core->process_run_states();
        }));
    }
}

void core_base::process_run_states() {
    boost::mutex::scoped_lock lock(mutex_);
    if (run_states_.empty())
        return;
    if (!run_states_.front().handler)
        throw boost::bad_function_call();
    if (run_states_.front().handler())
        pop_run_state();
    else
        run_states_.front().active = true;
}

void core_base::pop_run_state() {
    auto completion = run_states_.front().completion;
    if (completion && *completion)
        (*completion)();
    run_states_.pop_front();
    if (!run_states_.empty()) {
        boost::weak_ptr<core_base> weak = shared_from_this();
        pool_.get_io_service().post(strand_.wrap([weak] {
            if (auto core = weak.lock())
                core->process_run_states();
        }));
    }
}

bool core_base::leave_run_state(int state) {
    if (run_states_.empty() || run_states_.front().state != state || !run_states_.front().active)
        return false;
    pop_run_state();
    return true;
}

bool core_base::is_stopping() {
    return !run_states_.empty() && run_states_.front().state == 2;
}

// Binds a run-state handler to a weak pointer of the core; a core that is
// gone completes the state.
template <class F>
std::function<bool()> core_base::weak_handler(F f) {
    boost::weak_ptr<core_base> weak = shared_from_this();
    return [weak, f] {
        auto core = weak.lock();
        return core ? f(*core) : true;
    };
}

void core_base::start_sync(const util::path& root, std::shared_ptr<event_sink_function> sink,
                           int flags) {
    posted_call call;
    {
        boost::mutex::scoped_lock lock(mutex_);
        // Only extra leading separators go: a ".." stays for the system to
        // resolve, since over a link it names another folder than a lexical
        // collapse would.
        const boost::filesystem::path given(root.native());
        const util::path normal((given.root_path() / given.relative_path()).string());
        push_run_state(1, weak_handler([](core_base& c) { return c.stop_work(true); }), nullptr);
        boost::weak_ptr<core_base> weak = shared_from_this();
        push_run_state(2, weak_handler([](core_base& c) { return c.teardown(); }),
                       std::make_shared<std::function<void()>>([weak] {
                           if (auto core = weak.lock())
                               core->reset_after_teardown(nullptr, false);
                       }));
        push_run_state(0, weak_handler([normal, sink, flags](core_base& c) {
                           return c.start(normal, sink, flags);
                       }),
                       signal_of(call));
    }
    call.wait();
}

void core_base::stop_work_and_wait() {
    posted_call call;
    {
        boost::mutex::scoped_lock lock(mutex_);
        push_run_state(1, weak_handler([](core_base& c) { return c.stop_work(false); }),
                       signal_of(call));
    }
    call.wait();
}

void core_base::stop_and_wait() {
    posted_call call;
    {
        boost::mutex::scoped_lock lock(mutex_);
        push_run_state(1, weak_handler([](core_base& c) { return c.stop_work(true); }), nullptr);
        auto then = std::make_shared<boost::function<void()>>([&call] { call.signal(1); });
        boost::weak_ptr<core_base> weak = shared_from_this();
        push_run_state(2, weak_handler([](core_base& c) { return c.teardown(); }),
                       std::make_shared<std::function<void()>>([weak, then] {
                           if (auto core = weak.lock())
                               core->reset_after_teardown(then, true);
                           else
                               (*then)();
                       }));
    }
    call.wait();
}

bool core_base::start(const util::path& root, std::shared_ptr<event_sink_function> sink,
                      int flags) {
    root_ = root;
    event_sink_.swap(sink);
    start_flags_ = (flags & 3) == 3 ? 0 : flags;
    sync_mode_ = static_cast<std::uint32_t>(start_flags_);
    // The metadata folder is made before the logs open, so that the first
    // run of a new sync root has its logs there too.
    const util::path meta = root_ / ".sync";
    if (make_local_directories(meta))
        lin::set_fat_attributes(meta.native(), 1, 0);
    open_logs();
    log_ << (version_.empty() ? std::string("Starting") : "Starting (" + version_ + ")")
         << (test_mode_ ? " test_mode" : "") << (uid_.empty() ? "" : ", uid: " + uid_)
         << (proxy_kind_.empty() ? "" : ", proxy: " + proxy_kind_) << std::endl;
    // Before this core writes anything there: the temporary files of a run
    // that was killed stay otherwise.
    if (!temporaries_swept_) {
        temporaries_swept_ = true;
        remove_stale_temporaries(meta);
    }
    start_refs_ = 2;
    boost::weak_ptr<core_base> weak = shared_from_this();
    auto strand = &strand_;
    std::function<void()> released = [weak, strand] {
        strand->post([weak] {
            if (auto core = weak.lock()) {
                boost::mutex::scoped_lock lock(core->mutex_);
                core->release_start_reference();
            }
        });
    };
    read_exclude(released, 0);
    read_special(root_, released);
    // A damaged list stays unread: the next write replaces it.
    if (recent_items_.empty())
        recent_item_list::read(recent_items_, meta);
    network_enabled_ = true;
    return false;
}

void core_base::release_start_reference() {
    if (--start_refs_ != 0)
        return;
    post_core_events(core_event::core_event_with_path_descriptor(0, typed_path{root_, true}));
    status_ = 0;
    leave_run_state(0);
    resume_cancelled_jobs();
}

bool core_base::stop_work(bool restart) {
    abort_queued_tasks(restart);
    if (state_write_pending())
        write_state(true);
    if (exclude_write_pending())
        write_exclude(true, nullptr);
    save_recent_files();
    save_restore_db();
    space_monitor_->reset();
    index_ready_ = false;
    remote_index_ready_ = false;
    trinity_.set_listing_state(false, false);
    clear_run_tables();
    clear_idle_tables();
    clear_progress();
    default_special_folders_.clear();
    trash_poll_.reasons.clear();
    trash_poll_.last.reset();
    trash_poll_.timer.reset();
    quota_known_ = false;
    quota_unreadable_ = false;
    trash_known_ = false;
    close_requests();
    stop_push_channel();
    if (proxy_host_ == settings_.tunnel_host) {
        internet_test_time_ = boost::posix_time::ptime();
        internet_test_last_ = boost::posix_time::ptime();
        tunnel_switch_time_.reset(); // no hold-down after the switch any more
    }
    set_engine_state(0);
    if (trinity_.update_locked(false))
        return false;
    reset_state_writer();
    return true;
}

bool core_base::teardown() {
    if (root_.empty())
        return true;
    complete_all_jobs();
    if (photo_history_)
        photo_history_->flush();
    digest_bank_.cancel_current();
    save_special_if_open(true);
    // A delayed tag write is done now.
    if (tree_tag_timer_)
        arm_tree_hash_writer(true);
    garbage_collector_.reset();
    reporter_.reset();
    disk_info_.reset();
    rest_api_.reset();
    end_requests(std::exchange(http_client_, nullptr));
    if (restore_uploader_) {
        restore_uploader_->pause();
        restore_uploader_.reset();
    }
    restore_db_.reset();
    if (cloud_operations_) {
        cloud_operations_->stop();
        cloud_operations_.reset();
        trinity_.reset_cloud_operations();
    }
    close_requests();
    config_reload_timer_.reset();
    const auto outstanding = async_operation_names();
    if (!outstanding.empty()) {
        for (const auto& name : outstanding)
            log_ << "Blocking \"" << name << "\"" << std::endl;
        return false;
    }
    log_ << "Stopped" << std::endl;
    close_logs();
    token_.clear();
    uid_.clear();
    unviewed_notifications_ = {0, 0};
    return true;
}

void core_base::on_last_async_ended() {
    if (!is_stopping() || !leave_run_state(2))
        return;
    log_ << "Stopped (background)" << std::endl;
    close_logs();
    token_.clear();
    uid_.clear();
}

void core_base::close_logs() {
    log_.flush();
    push_log_.flush();
    log_.buffer().close();
    push_log_.buffer().close();
}

void core_base::reset_after_teardown(std::shared_ptr<boost::function<void()>> completion,
                                     bool clear) {
    // Without a sink nothing carries the completion: it is called at the end.
    const bool delivered = post_core_event_then(core_event(1), completion);
    reset_exclude_list(clear);
    recent_items_.clear();
    event_sink_.reset();
    root_ = util::path();
    tree_hash_.reset();
    tree_tag_read_ = false;
    normalized_root_.reset();
    // The next run asks for a configuration again with its first reply.
    config_state_.userinfo_seen = false;
    if (!delivered && completion && *completion)
        (*completion)();
}

void core_base::open_logs() {
    const util::path meta = root_ / ".sync";
    auto open = [](util::log_stream& log, const util::path& file) {
        log.buffer().open(file.native());
        if (log.buffer().is_open() && !log.buffer().empty())
            log << std::endl;
    };
    if (!root_.empty() && !push_log_.buffer().is_open())
        open(push_log_, meta / "push.log");
    if (log_.buffer().is_open())
        return;
    const std::string name = log_name_.empty() ? std::string("core.log") : log_name_;
    if (!log_dir_.empty())
        open(log_, log_dir_ / name);
    else if (!root_.empty())
        open(log_, meta / name);
}

void core_base::set_log_location(const util::path& dir, const std::string& name) {
    posted_call call;
    {
        boost::mutex::scoped_lock lock(mutex_);
        const bool open = log_.buffer().is_open();
        if (dir == log_dir_ && name == log_name_ && open)
            return;
        if (!open) {
            log_dir_ = dir;
            log_name_ = name;
            open_logs();
            return;
        }
        boost::weak_ptr<core_base> weak = shared_from_this();
        strand_.post([weak, dir, name, &call] {
            if (auto core = weak.lock()) {
                boost::mutex::scoped_lock lock(core->mutex_);
                core->close_logs();
                core->log_dir_ = dir;
                core->log_name_ = name;
                core->open_logs();
            }
            call.signal(1);
        });
    }
    call.wait();
}

util::path core_base::local_path_locked(const util::path& p) {
    boost::mutex::scoped_lock lock(mutex_);
    return local_path(p);
}

void core_base::start_periodic_timer() {
    boost::mutex::scoped_lock lock(mutex_);
    if (!shut_down_ && !periodic_timer_)
        arm_periodic_timer();
}

// The clock holds the core weakly: a core that its owners let go is not kept
// alive by its own tick.
void core_base::arm_periodic_timer() {
    auto timer = std::make_shared<boost::asio::deadline_timer>(pool_.get_io_service());
    periodic_timer_ = timer;
    timer->expires_from_now(timers_.periodic);
    boost::weak_ptr<core_base> weak_core = shared_from_this();
    std::weak_ptr<boost::asio::deadline_timer> weak_timer = timer;
    timer->async_wait(strand_.wrap([weak_core, weak_timer](const boost::system::error_code& ec) {
        auto core = weak_core.lock();
        if (ec || !core)
            return;
        boost::mutex::scoped_lock lock(core->mutex_);
        auto alive = weak_timer.lock();
        if (!alive || alive != core->periodic_timer_ || core->shut_down_)
            return;
        ++core->periodic_ticks_;
        core->arm_periodic_timer();
    }));
}

void core_base::shutdown() {
    {
        boost::mutex::scoped_lock lock(mutex_);
        if (shut_down_)
            return;
        shut_down_ = true;
        periodic_timer_.reset(); // a shut-down core does not tick
    }
    {
        boost::recursive_mutex::scoped_lock lock(activity_mutex_);
        if (activity_logger_) {
            activity_logger_->stop();
            activity_logger_.reset();
        }
    }
    {
        boost::mutex::scoped_lock lock(pins_mutex_);
        pin_request_.reset();
    }
    stop_and_wait();
    stop_auth_and_wait();
    stop_userinfo_and_wait();
    stop_connection_tests_and_wait();
    stop_distrib_requests_and_wait();
    stop_distrib_requests_and_wait_2();
    stop_purge_requests();
    flush_install_events();
    // The teardown ends the core's requests only for a run that had a sync
    // folder; none may outlive the shutdown, since the pool's threads run
    // on until the process exits, past the TLS library's own cleanup.
    boost::shared_ptr<http_client> client;
    {
        boost::mutex::scoped_lock lock(mutex_);
        client = std::exchange(http_client_, nullptr);
        close_generic_requests();
    }
    end_requests(client);
    {
        boost::mutex::scoped_lock lock(mutex_);
        io_work_.reset();
    }
    io_thread_->join();
    {
        boost::mutex::scoped_lock lock(mutex_);
        cpu_limiter_.reset();
        close_logs();
        event_work_.reset();
    }
    event_thread_.join();
    // A strand handler that found the core alive holds it until it returns;
    // wait for the last one, so that the owner's reference is the last and
    // the core is never destroyed on a pool thread.
    posted_call barrier;
    strand_.post([&barrier] { barrier.signal(1); });
    barrier.wait();
    pool_.release_one();
}

} // namespace velbox::core::detail
