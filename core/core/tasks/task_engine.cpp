/*
 * Keeps tasks in a registry by key and starts those that are not running, parked or blocked by a
 * prerequisite still registered. Queueing, waking and ending a task post a pass to the strand,
 * where schedule_tasks starts the ready ones in queueing order. Tasks leave through end_task,
 * which also frees those waiting on them. Names of outstanding async operations are held apart
 * from the registry. Timer handlers and the posted pass lock mutex_ themselves; the other methods
 * take no lock and count on their caller for it.
 */
#include "core/core/tasks/task_engine.h"

#include "core/core/base/core_texts.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace velbox::core::detail {

task_engine::task_engine() = default;

task_engine::~task_engine() = default;

// A key that is already registered keeps its first task, and the new one is dropped. The returned
// reference is to the registry's own key and ends with that entry.
const std::string& task_engine::queue_task(std::shared_ptr<task> t) {
    const std::string key = t->key();
    auto found = tasks_.find(key);
    if (found != tasks_.end())
        return found->first;
    task_entry entry;
    entry.order = ++dependencies_.counter;
    entry.parked = t->schedule_class() == schedule_key_waiting;
    entry.item = std::move(t);
    auto inserted = tasks_.emplace(key, std::move(entry)).first;
    log_ << "Queueing " << key << std::endl;
    post_schedule();
    return inserted->first;
}

std::shared_ptr<core_base::task> task_engine::find_task(const std::string& key) {
    if (key.empty())
        return nullptr;
    auto found = tasks_.find(key);
    return found == tasks_.end() ? nullptr : found->second.item;
}

std::size_t task_engine::task_registry_size() {
    return tasks_.size();
}

// Type 0 closes a pending async operation and erases, 2 erases an idle task or cancels a running
// one, which stays registered, and other values erase. Job waits are released for 2, and for 0 or
// 3 if a task was erased.
bool task_engine::end_task(const std::string& key, int end_type,
                           std::optional<boost::system::error_code>) {
    auto found = tasks_.find(key);
    bool erased = false;
    if (end_type == 0) {
        if (async_pending(key))
            end_async(key);
        found = tasks_.find(key);
        if (found != tasks_.end()) {
            tasks_.erase(found);
            erased = true;
        }
    } else if (end_type == 2) {
        if (found == tasks_.end()) {
            log_ << "Dequeueing unknown \"" << key << "\"" << std::endl;
        } else if (found->second.running) {
            found->second.interrupted = true;
            log_ << "Interrupting " << task_description(key) << std::endl;
            // Moved out before the call, so that the timeout handler finds no function to call a
            // second time, and the function outlives the entry if the cancellation erases it.
            auto cancel = std::move(found->second.cancel);
            if (cancel)
                cancel();
        } else if (found->second.interrupted) {
            return false;
        } else {
            log_ << "Dequeueing " << task_description(key) << std::endl;
            tasks_.erase(found);
        }
    } else if (found != tasks_.end()) {
        tasks_.erase(found);
        erased = end_type == 3;
    }
    dependencies_.by_prerequisite.erase(key);
    if (end_type == 2 || erased)
        release_job_waits(key);
    post_schedule();
    return true;
}

void task_engine::abort_queued_tasks(bool) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->second.running) {
            ++it;
            continue;
        }
        const std::string key = it->first;
        ++it;
        end_task(key, 2, std::nullopt);
        // end_task may change more than this entry, so the loop goes on by key order instead of a
        // kept iterator: after b it takes the first key above b. It moves on even when the entry
        // remains.
        it = tasks_.upper_bound(key);
    }
}

void task_engine::begin_async(const std::string& key) {
    async_operations_.insert(key);
}

void task_engine::end_async(const std::string& key) {
    auto found = async_operations_.find(key);
    if (found == async_operations_.end()) {
        log_ << "Unexpected end_async() for \"" << key << "\"" << std::endl;
        return;
    }
    async_operations_.erase(found);
    if (async_operations_.empty())
        on_last_async_ended();
}

bool task_engine::async_pending(const std::string& key) {
    return async_operations_.count(key) != 0;
}

std::vector<std::string> task_engine::async_operation_names() {
    return std::vector<std::string>(async_operations_.begin(), async_operations_.end());
}

std::size_t task_engine::async_count() {
    return async_operations_.size();
}

void task_engine::queue_fallback_for() {
    if (!fallback_key_.empty() && tasks_.count(fallback_key_))
        return;
    fallback_key_ = make_task_key(fallback_type, "");
    std::random_device seed;
    // Both ends can be drawn: limits of 1000 and 3000 ms give a delay from 1000 to 3000. The lower
    // limit must not exceed the upper.
    std::uniform_int_distribution<std::int64_t> draw(timers_.fallback_min.total_milliseconds(),
                                                     timers_.fallback_max.total_milliseconds());
    const auto delay = boost::posix_time::milliseconds(draw(seed));
    // With no start function, this task serves only as a prerequisite. When its timer fires,
    // wake_task ends it with type 0 instead of unparking it, and the tasks waiting on it become
    // free.
    auto t =
        std::make_shared<handler_task>(fallback_key_, fallback_type, schedule_key_waiting, nullptr);
    tasks_.emplace(fallback_key_,
                   task_entry{t, ++dependencies_.counter, false, true, false, {}, {}});
    log_ << "Queueing " << fallback_key_ << " for " << duration_text(delay) << std::endl;
    start_timer_after(fallback_key_, delay);
}

bool task_engine::queue_until_network(const std::string& key) {
    if (network_enabled_)
        return false;
    queue_fallback_for();
    add_dependency(key, fallback_key_);
    return true;
}

std::string task_engine::queue_activity_guard() {
    // The key string outlives the guard, so the registry decides whether a guard exists. The guard
    // stays parked, without a start function, until end_activity_guard dequeues it.
    if (activity_guard_key_.empty() || !tasks_.count(activity_guard_key_)) {
        activity_guard_key_ = make_task_key(activity_guard_type, "");
        queue_task(std::make_shared<handler_task>(activity_guard_key_, activity_guard_type,
                                                  schedule_key_waiting, nullptr));
    }
    return activity_guard_key_;
}

void task_engine::end_activity_guard() {
    if (!activity_guard_key_.empty())
        end_task(activity_guard_key_, 2, std::nullopt);
}

void task_engine::wait_for_activity_guard(const std::string& key) {
    if (activity_guard_key_.empty() || !tasks_.count(activity_guard_key_)) {
        // Only a waiter that finds no guard updates the tree hash; later ones just add their
        // dependency.
        update_activity_tree_hash(false);
        queue_activity_guard();
    }
    add_dependency(key, activity_guard_key_);
}

void task_engine::schedule_key_assign(const std::string& key, int schedule_class) {
    auto found = tasks_.find(key);
    if (found != tasks_.end())
        found->second.parked = schedule_class == schedule_key_waiting;
}

void task_engine::wake_task(const std::string& key) {
    auto found = tasks_.find(key);
    if (found == tasks_.end())
        return;
    if (key == fallback_key_) {
        end_task(key, 0, std::nullopt);
        return;
    }
    found->second.parked = false;
    post_schedule();
}

void task_engine::start_timer_after(const std::string& key, boost::posix_time::time_duration d) {
    auto found = tasks_.find(key);
    if (found == tasks_.end())
        return;
    auto timer = std::make_shared<boost::asio::deadline_timer>(pool_.get_io_service());
    timer->expires_from_now(d);
    boost::weak_ptr<task_engine> weak = self_as<task_engine>();
    timer->async_wait(strand_.wrap([weak, key](const boost::system::error_code& ec) {
        if (auto core = weak.lock())
            core->on_task_timer(key, ec);
    }));
    // The entry is the only owner of the timer. Erasing the task or storing another timer destroys
    // it, and the pending wait then completes with an error, which on_task_timer ignores.
    found->second.timer = std::move(timer);
}

void task_engine::on_task_timer(const std::string& key, const boost::system::error_code& ec) {
    if (ec)
        return;
    boost::mutex::scoped_lock lock(mutex_);
    wake_task(key);
}

// Replaces any delay timer of the task, as both share one slot. At the limit, cancel runs with
// mutex_ held and so must not lock it; the timeout itself does not end the task.
void task_engine::start_task_with_timeout(const std::string& key, std::function<void()> cancel,
                                          boost::posix_time::time_duration limit) {
    auto found = tasks_.find(key);
    if (found == tasks_.end())
        return;
    found->second.running = true;
    found->second.cancel = std::move(cancel);
    auto timer = std::make_shared<boost::asio::deadline_timer>(pool_.get_io_service());
    timer->expires_from_now(limit);
    boost::weak_ptr<task_engine> weak = self_as<task_engine>();
    timer->async_wait(strand_.wrap([weak, key](const boost::system::error_code& ec) {
        auto core = weak.lock();
        if (ec || !core)
            return;
        boost::mutex::scoped_lock lock(core->mutex_);
        auto it = core->tasks_.find(key);
        if (it != core->tasks_.end() && it->second.cancel) {
            auto cancel = std::move(it->second.cancel);
            cancel();
        }
    }));
    found->second.timer = std::move(timer);
}

void task_engine::add_dependency(const std::string& waiting, const std::string& prerequisite) {
    dependencies_.by_prerequisite.emplace(prerequisite, waiting);
}

void task_engine::transfer_dependents(const std::string& old_key, const std::string& new_key, int) {
    auto range = dependencies_.by_prerequisite.equal_range(old_key);
    std::vector<std::string> waiting;
    for (auto it = range.first; it != range.second; ++it)
        waiting.push_back(it->second);
    dependencies_.by_prerequisite.erase(old_key);
    for (auto& w : waiting)
        add_dependency(w, new_key);
}

// A prerequisite blocks only while it is registered, so a dependency on a finished or unknown key
// holds nothing back.
bool task_engine::blocked(const std::string& key) {
    for (auto& [prerequisite, waiting] : dependencies_.by_prerequisite)
        if (waiting == key && tasks_.count(prerequisite))
            return true;
    return false;
}

void task_engine::post_schedule() {
    if (schedule_posted_)
        return;
    schedule_posted_ = true;
    boost::weak_ptr<task_engine> weak = self_as<task_engine>();
    strand_.post([weak] {
        if (auto core = weak.lock()) {
            boost::mutex::scoped_lock lock(core->mutex_);
            core->schedule_tasks();
        }
    });
}

void task_engine::schedule_tasks() {
    // Cleared before any start, so that a task queued by a start posts another pass; requests made
    // earlier shared this one.
    schedule_posted_ = false;
    std::vector<std::pair<std::uint64_t, std::string>> ready;
    for (auto& [key, entry] : tasks_)
        if (!entry.running && !entry.parked && !blocked(key))
            ready.emplace_back(entry.order, key);
    // The registry gives no queueing order, so the sort restores it: order 7 under key b starts
    // before order 9 under key a.
    std::sort(ready.begin(), ready.end());
    for (auto& [order, key] : ready) {
        // A start earlier in this pass may have ended, parked or started this task.
        auto found = tasks_.find(key);
        if (found == tasks_.end() || found->second.running || found->second.parked)
            continue;
        found->second.running = true;
        // This copy keeps the task alive if start ends it and its entry is erased.
        auto item = found->second.item;
        item->start();
    }
}

void task_engine::clear_run_tables() {}

} // namespace velbox::core::detail
