// Task start, cancellation and the clean-up after a task ended.
#include "core/core/tasks/task_engine.h"

#include <algorithm>
#include <set>

namespace velbox::core::detail {

void task_engine::begin_async(const std::string& key) {
    ++async_operations_[key];
    ++async_total_;
}

void task_engine::end_async(const std::string& key) {
    auto found = async_operations_.find(key);
    if (found == async_operations_.end()) {
        log_ << "Unexpected end_async() for \"" << key << "\"" << std::endl;
        return;
    }
    if (--found->second == 0)
        async_operations_.erase(found);
    if (--async_total_ == 0)
        on_last_async_ended();
}

bool task_engine::async_pending(const std::string& key) {
    return async_operations_.count(key) != 0;
}

std::vector<std::string> task_engine::async_operation_names() {
    std::vector<std::string> names;
    names.reserve(async_total_);
    for (const auto& [name, count] : async_operations_)
        names.insert(names.end(), count, name);
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t task_engine::async_count() {
    return async_total_;
}

void task_engine::interrupt(task& t) {
    auto cancel = std::move(t.cancel_handler_);
    t.cancel_handler_.reset();
    if (!cancel)
        return;
    (*cancel)();
    t.timer_.reset();
    t.interrupted_ = true;
}

void task_engine::clear_running_state(task& t) {
    t.cancel_handler_.reset();
    t.timer_.reset();
    t.interrupted_ = false;
}

void task_engine::start_task(const std::string& key, std::function<void()> cancel) {
    auto& by_key = tasks_.get<task_index::by_key>();
    auto found = by_key.find(key);
    if (found == by_key.end())
        return;
    task& t = **found;
    if (!t.running())
        begin_async(key);
    t.cancel_handler_ = std::make_shared<task::cancel_function>(std::move(cancel));
    t.timer_.reset();
    t.interrupted_ = false;
    modify_override(found, schedule_key_running());
    if (!sync_task_started_ && is_sync_task_kind(t.type_tag()))
        sync_task_started_ = true;
}

void task_engine::replace_cancel_handler(const std::string& key, std::function<void()> cancel) {
    auto t = find_task(key);
    if (!t)
        return;
    auto previous = std::move(t->cancel_handler_);
    t->cancel_handler_ = std::make_shared<task::cancel_function>(std::move(cancel));
    if (previous)
        (*previous)();
    t->interrupted_ = false;
}

void task_engine::interrupt_task(const std::string& key) {
    if (auto t = find_task(key))
        interrupt(*t);
}

void task_engine::cancel_task_deadline(const std::string& key) {
    auto t = find_task(key);
    if (t && t->running()) {
        t->deadline_.reset();
        t->timer_.reset();
    }
}

bool task_engine::fail_task(const std::string& key, std::uint64_t max_attempts) {
    log_ << "Failing " << task_description(key) << std::endl;
    end_async(key);
    bool more = true;
    auto& by_key = tasks_.get<task_index::by_key>();
    auto found = by_key.find(key);
    if (found != by_key.end()) {
        task& t = **found;
        clear_running_state(t);
        ++t.attempts_;
        more = t.attempts_ < max_attempts;
        modify_override(found, std::nullopt);
    }
    post_schedule();
    return more;
}

void task_engine::cleanup_after_end(const std::string& key) {
    auto& by_prerequisite = dependencies_.get<task_index::by_prerequisite>();
    std::set<std::string> dependents;
    auto range = by_prerequisite.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        dependents.insert(it->dependent);
    by_prerequisite.erase(range.first, range.second);
    auto& by_key = tasks_.get<task_index::by_key>();
    for (const auto& d : dependents) {
        if (has_prerequisites(d))
            continue;
        auto found = by_key.find(d);
        if (found == by_key.end() || (*found)->effective_schedule_key().task_class != 102)
            continue;
        const task& t = **found;
        if (!t.running() && !t.interrupted())
            modify_override(found, std::nullopt);
        else
            modify_override(found, schedule_key_running());
    }
    dependencies_.get<task_index::by_dependent>().erase(key);
}

void task_engine::report_idle_share_task(const std::shared_ptr<task>& t) {
    if (!t || t->running() || t->interrupted())
        return;
    switch (static_cast<task_type>(t->type_tag())) {
    case task_type::share_task:
        report_share_result(t->item_path(), t, 0);
        break;
    case task_type::unshare_task:
        report_unshare_result(t->item_path(), t, 2);
        break;
    case task_type::share_query_task:
        report_share_query_result(t->item_path(), t, 4, std::string());
        break;
    default:
        break;
    }
}

bool task_engine::task_ignore_end(const std::string&) {
    return false;
}

void task_engine::abort_queued_tasks(bool all) {
    for (auto tag : {tag_of(task_type::share_task), tag_of(task_type::unshare_task),
                     tag_of(task_type::share_query_task)}) {
        std::vector<task_ptr> group;
        auto range = tasks_.get<task_index::by_type>().equal_range(tag);
        group.assign(range.first, range.second);
        for (const auto& t : group)
            report_idle_share_task(t);
    }
    if (!all && photostream_folder_usable()) {
        std::vector<task_ptr> doomed;
        for (const auto& t : tasks_)
            if (t->type_tag() != tag_of(task_type::photo_index_task))
                doomed.push_back(t);
        auto& by_key = tasks_.get<task_index::by_key>();
        for (const auto& t : doomed) {
            const std::string key = t->key();
            cleanup_after_end(key);
            auto found = by_key.find(key);
            if (found != by_key.end())
                by_key.erase(found);
            t->run_dequeue_callback();
            auto& waits = job_waits_.get<wait_by_task>();
            auto w = waits.find(key);
            if (w != waits.end()) {
                const int job = w->job;
                waits.erase(w);
                if (!has_job_waits(job))
                    cancel_job(job);
            }
        }
    } else {
        task_registry removed;
        removed.swap(tasks_);
        for (const auto& t : removed)
            t->run_dequeue_callback();
        removed.clear();
        while (!job_waits_.empty()) {
            const int job = job_waits_.begin()->job;
            job_waits_.get<wait_by_job>().erase(job);
            cancel_job(job);
        }
        dependencies_.clear();
    }
    watchdog_timer_.reset();
}

} // namespace velbox::core::detail
