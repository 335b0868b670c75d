// Task timers (delays and timeouts) and the watchdog of stuck queues.
#include "core/core/tasks/task_engine.h"

namespace velbox::core::detail {

namespace {
const boost::posix_time::time_duration watchdog_delay = boost::posix_time::seconds(60);
}

void task_engine::set_task_clock(std::function<ptime()> now, arm_function arm) {
    boost::mutex::scoped_lock lock(mutex_);
    clock_now_ = std::move(now);
    clock_arm_ = std::move(arm);
}

boost::posix_time::ptime task_engine::task_now() const {
    return clock_now_ ? clock_now_() : boost::posix_time::microsec_clock::universal_time();
}

namespace {
// A new timer on the I/O service set to expire at `at`; the special times
// expire never (+infinity, not-a-date-time) or at once.
std::shared_ptr<boost::asio::deadline_timer> new_timer(boost::asio::io_service& io,
                                                       boost::posix_time::ptime at) {
    auto timer = std::make_shared<boost::asio::deadline_timer>(io);
    if (at.is_special())
        timer->expires_at(at.is_pos_infinity() ? boost::posix_time::pos_infin
                                               : boost::posix_time::min_date_time);
    else
        timer->expires_at(at);
    return timer;
}

bool never_fires(boost::posix_time::ptime at) {
    return at.is_pos_infinity() || at.is_not_a_date_time();
}

// What a task's delay or timeout timer does when it fires. Weak: a task's
// timer lives in the core, so it must not keep the core. The key is a text
// of its own (not a const copy), so that asio moves the handler on its way
// instead of copying it.
struct key_timer {
    boost::weak_ptr<task_engine> engine;
    std::string key;
    bool timeout;
    void operator()() const {
        auto self = engine.lock();
        if (!self)
            return;
        if (timeout)
            self->on_task_timeout(boost::system::error_code(), key);
        else
            self->on_task_timer(boost::system::error_code(), key);
    }
};

// A new timer at `at` whose handler runs through the strand.
template <class Handler>
std::shared_ptr<void> arm_timer(boost::asio::io_service& io,
                                boost::asio::io_service::strand& strand,
                                boost::posix_time::ptime at, Handler h) {
    auto timer = new_timer(io, at);
    if (never_fires(at))
        return timer;
    // A destroyed timer ends its wait with an error: nothing happens then.
    timer->async_wait(strand.wrap([h = std::move(h)](const boost::system::error_code& ec) {
        if (!ec)
            h();
    }));
    return timer;
}
} // namespace

std::shared_ptr<void> task_engine::arm_at(ptime at, std::function<void()> h) {
    if (clock_arm_)
        return clock_arm_(pool_.get_io_service(), at, std::move(h));
    return arm_timer(pool_.get_io_service(), strand_, at, std::move(h));
}

// Every parked task arms one: the handler goes straight into the wait,
// without a function object of its own around it.
std::shared_ptr<void> task_engine::arm_key_timer(ptime at, const std::string& key, bool timeout) {
    key_timer h{self_as<task_engine>(), key, timeout};
    if (clock_arm_)
        return clock_arm_(pool_.get_io_service(), at, std::move(h));
    return arm_timer(pool_.get_io_service(), strand_, at, std::move(h));
}

void task_engine::start_timer(task& t, const std::string& key, ptime at) {
    interrupt(t);
    t.deadline_ = at;
    t.timer_.reset();
    t.timer_ = arm_key_timer(at, key, false);
}

void task_engine::start_timer_at(const std::string& key, ptime at) {
    if (auto t = find_task(key))
        start_timer(*t, key, at);
}

void task_engine::start_timer_after(const std::string& key, duration d) {
    start_timer_at(key, task_now() + d);
}

void task_engine::extend_timeout(const std::shared_ptr<task>& t, const std::string& key,
                                 duration d) {
    if (!t->running())
        return;
    const ptime at = task_now() + d;
    if (t->deadline_ && !(*t->deadline_ < at))
        return;
    t->deadline_ = at;
    t->timer_.reset();
    t->timer_ = arm_key_timer(at, key, true);
}

void task_engine::arm_task_timeout(const std::string& key, duration d) {
    if (auto t = find_task(key))
        extend_timeout(t, key, d);
}

void task_engine::reset_task_timeout(const std::string& key, duration d) {
    if (auto t = find_task(key)) {
        if (t->running()) {
            t->deadline_.reset();
            t->timer_.reset();
        }
        extend_timeout(t, key, d);
    }
}

void task_engine::start_task_with_timeout(const std::string& key, std::function<void()> cancel,
                                          duration limit) {
    start_task(key, std::move(cancel));
    arm_task_timeout(key, limit);
}

void task_engine::on_task_timer(const boost::system::error_code& ec, const std::string& key) {
    if (ec)
        return;
    boost::mutex::scoped_lock lock(mutex_);
    wake_task(key);
}

void task_engine::on_task_timeout(const boost::system::error_code& ec, const std::string& key) {
    if (ec)
        return;
    boost::mutex::scoped_lock lock(mutex_);
    auto t = find_task(key);
    if (!t || !t->running())
        return;
    log_ << "Timeout hit in task " << task_description(key) << std::endl;
    replace_cancel_handler(key, [] { task_noop_handler(); });
    if (t->type_tag() == tag_of(task_type::trinity_index_task))
        report_task_fault(key, 10);
}

void task_engine::restart_watchdog() {
    if (tasks_.empty())
        return;
    const ptime due = task_now() + watchdog_delay;
    watchdog_due_ = due;
    // Every task end moves the watchdog on: the armed timer stays when it
    // fires no later, and moves itself on to the due time then, so that a
    // stream of ends does not cancel and arm a timer each.
    if (watchdog_timer_ && !watchdog_armed_for_.is_special() && watchdog_armed_for_ <= due)
        return;
    arm_watchdog(due);
}

void task_engine::arm_watchdog(ptime at) {
    boost::weak_ptr<task_engine> weak = self_as<task_engine>();
    auto holder = std::make_shared<std::weak_ptr<void>>();
    watchdog_timer_.reset();
    watchdog_armed_for_ = at;
    watchdog_timer_ = arm_at(at, [weak, holder] {
        if (auto self = weak.lock())
            self->dump_stuck_tasks(*holder);
    });
    *holder = watchdog_timer_;
}

void task_engine::dump_stuck_tasks(const std::weak_ptr<void>& timer) {
    boost::mutex::scoped_lock lock(mutex_);
    auto live = timer.lock();
    if (!live || live != watchdog_timer_)
        return;
    if (task_now() < watchdog_due_) {
        arm_watchdog(watchdog_due_);
        return;
    }
    watchdog_timer_.reset();
    if (tasks_.empty())
        return;
    if (const task_ptr* first = first_from(schedule_key_running()); first && (*first)->running())
        return;
    if (!dependencies_.empty()) {
        std::set<std::string> keys;
        for (const auto& pair : dependencies_) {
            keys.insert(pair.dependent);
            keys.insert(pair.prerequisite);
        }
        for (const auto& key : keys) {
            if (find_task(key))
                continue;
            log_ << "Stuck task \"" << key << "\"" << std::endl;
            cleanup_after_end(key);
        }
        int n = 0;
        for (const auto& pair : dependencies_.get<task_index::by_dependent>()) {
            if (n++ == 10)
                break;
            log_ << "Task " << task_description(pair.dependent) << " blocked by "
                 << task_description(pair.prerequisite) << std::endl;
        }
    }
    int n = 0;
    for (const auto& t : tasks_.get<task_index::by_key>()) {
        if (n++ == 10)
            break;
        const char* state = t->running()                                    ? " busy"
                            : t->interrupted()                              ? " interrupted"
                            : t->effective_schedule_key().task_class == 101 ? " delayed"
                                                                            : " enqueued";
        log_ << "Task " << task_description(t->key()) << state << std::endl;
    }
    for (const auto& t : tasks_.get<task_index::by_schedule>()) {
        if (!has_prerequisites(t->key())) {
            post_schedule();
            return;
        }
    }
    abort_queued_tasks(false);
}

} // namespace velbox::core::detail
