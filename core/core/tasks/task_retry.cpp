// Retries and deferrals, and the waits for the network and the activity guard.
#include "core/core/tasks/task_engine.h"

#include "core/core/base/core_texts.h"

namespace velbox::core::detail {

namespace {
// The gate tasks' keys never change within a run: made once, not on every
// task start that asks for them.
const std::string& fallback_task_key() {
    static const std::string key = make_task_key(task_engine::fallback_type, "");
    return key;
}
const std::string& activity_guard_task_key() {
    static const std::string key = make_task_key(task_engine::activity_guard_type, "");
    return key;
}
} // namespace

bool task_engine::retry_task(const std::string& key, duration d, bool count_attempt,
                             std::uint64_t max_attempts) {
    end_async(key);
    bool result = true;
    auto& by_key = tasks_.get<task_index::by_key>();
    auto found = by_key.find(key);
    if (found != by_key.end()) {
        task_ptr t = *found;
        clear_running_state(*t);
        start_timer(*t, key, task_now() + d);
        if (count_attempt) {
            ++t->attempts_;
            result = t->attempts_ < max_attempts;
        }
        modify_override(by_key.find(key), schedule_key_waiting_key());
    }
    post_schedule();
    return result;
}

bool task_engine::retry_task_at(const std::string& key, ptime at, bool count_attempt,
                                std::uint64_t max_attempts) {
    bool result = true;
    auto& by_key = tasks_.get<task_index::by_key>();
    auto found = by_key.find(key);
    if (found != by_key.end()) {
        task_ptr t = *found;
        // Only the cancel handler of running work, which the timer's start
        // interrupts, can end the task on the way; without one the entry
        // stays where it was found.
        const bool may_end = t->running();
        start_timer(*t, key, at);
        if (count_attempt) {
            ++t->attempts_;
            result = t->attempts_ < max_attempts;
        }
        auto again = may_end ? by_key.find(key) : found;
        if (again != by_key.end())
            modify_override(again, schedule_key_waiting_key());
    }
    post_schedule();
    return result;
}

bool task_engine::retry_task_after(const std::string& key, duration d, bool count_attempt,
                                   std::uint64_t max_attempts) {
    return retry_task_at(key, task_now() + d, count_attempt, max_attempts);
}

std::shared_ptr<core_base::task> task_engine::make_fallback_task() {
    fallback_key_ = fallback_task_key();
    auto self = self_as<task_engine>();
    auto t = std::make_shared<fallback_task>(
        [weak = boost::weak_ptr<task_engine>(self)](const std::string& key) {
            if (auto core = weak.lock())
                core->fallback_start(key);
        },
        fallback_key_);
    t->settle_keys();
    t->override_key_ = schedule_key_waiting_key();
    return t;
}

void task_engine::fallback_start(const std::string& key) {
    // The back-off has come: the 503 replies that asked for it count no more.
    unavailable_times_.clear();
    if (network_enabled_) {
        end_task(key, 2, std::nullopt);
        log_ << "Fallback revoked" << std::endl;
    } else {
        park_task_waiting(key);
    }
}

bool task_engine::queue_until_network(const std::string& key) {
    const std::string& fallback = fallback_task_key();
    if (!find_task(fallback)) {
        if (network_enabled_)
            return false;
        tasks_.push_back(make_fallback_task());
        log_ << "Queueing " << task_description(fallback) << " until network enabled" << std::endl;
    }
    auto t = find_task(key);
    if (!t)
        return true;
    if (t->running() || t->interrupted())
        end_task(key, 1, std::nullopt);
    add_dependency(key, fallback);
    return true;
}

void task_engine::queue_fallback_backoff() {
    if (find_task(fallback_task_key()))
        return;
    auto t = make_fallback_task();
    const auto delay = boost::posix_time::microseconds(
        static_cast<std::int64_t>(random_between(5000000, 10000000)));
    start_timer(*t, fallback_key_, task_now() + delay);
    tasks_.push_back(t);
    log_ << "Queueing " << task_description(fallback_key_) << " for " << duration_text(delay)
         << std::endl;
    write_activity_code(5012, false);
    static const std::pair<long, int> table[] = {
        {600, 5013}, {900, 5014}, {1200, 5015}, {1500, 5016}, {1800, 5017}};
    for (const auto& [bound, code] : table)
        if (boost::posix_time::seconds(bound) >= delay) {
            write_activity_code(code, false);
            break;
        }
    post_schedule();
}

void task_engine::queue_fallback_for() {
    queue_fallback_backoff();
}

std::string task_engine::queue_activity_guard() {
    const std::string& key = activity_guard_task_key();
    activity_guard_key_ = key;
    if (find_task(key))
        return key;
    queue_task(std::make_shared<activity_guard_task>([](const std::string&) {}, key));
    return key;
}

bool task_engine::wait_for_activity_guard(const std::string& key) {
    const std::string& guard = activity_guard_task_key();
    if (!find_task(guard)) {
        update_activity_tree_hash(false);
        if (!find_task(guard))
            return false;
    }
    if (auto t = find_task(key)) {
        if (t->running() || t->interrupted())
            end_task(key, 1, std::nullopt);
        add_dependency(key, guard);
    }
    return true;
}

void task_engine::end_activity_guard() {
    end_task(activity_guard_task_key(), 2, std::nullopt);
}

} // namespace velbox::core::detail
