#include "core/core/base/core_base.h"

#include <vector>

namespace velbox::core::detail {

// --- core_job --------------------------------------------------------------------

void core_job::add_waiter(waiter callback, const std::string& key) {
    waiters_[key] = std::move(callback);
    state_ = job_waiting;
}

void core_job::remove_waiter(const std::string& key) {
    waiters_.erase(key);
    if (waiters_.empty() && state_ == job_waiting)
        state_ = job_without_waiters;
}

void core_job::cancel() {
    waiters_.clear();
    state_ = job_cancelled;
}

void core_job::complete() {
    // A copy, so that a callback that changes the waiters does no harm.
    const auto callbacks = waiters_;
    state_ = job_finished;
    for (const auto& [key, callback] : callbacks)
        if (callback)
            callback();
}

// --- the registry ------------------------------------------------------------------

namespace {
int job_id_counter = 0;
} // namespace

int core_base::next_job_id() {
    return ++job_id_counter;
}

std::shared_ptr<core_job> core_base::take_job(int id) {
    auto& by_id = jobs_.get<job_by_id>();
    auto found = by_id.find(id);
    if (found == by_id.end())
        return nullptr;
    auto j = *found;
    by_id.erase(found);
    return j;
}

int core_base::add_job(std::shared_ptr<job> j) {
    const int id = j->id();
    jobs_.push_back(std::move(j));
    schedule_jobs();
    return id;
}

bool core_base::is_job_finished(int id) {
    auto& by_id = jobs_.get<job_by_id>();
    auto found = by_id.find(id);
    return found == by_id.end() || (*found)->state() == job_finished;
}

void core_base::finish_job(int id) {
    if (auto j = take_job(id)) {
        j->complete();
        schedule_jobs();
    }
    end_job_tasks(id);
}

void core_base::cancel_job(int id) {
    if (auto j = take_job(id)) {
        j->cancel();
        jobs_.push_back(std::move(j));
        schedule_jobs();
    }
    end_job_tasks(id);
}

void core_base::resume_cancelled_jobs() {
    auto& by_state = jobs_.get<job_by_state>();
    bool resumed = false;
    for (auto it = by_state.find(job_cancelled); it != by_state.end();
         it = by_state.find(job_cancelled)) {
        auto j = *it;
        by_state.erase(it);
        j->resume();
        jobs_.push_back(std::move(j));
        resumed = true;
    }
    if (resumed)
        schedule_jobs();
}

void core_base::post_complete_job(int id) {
    auto self = shared_from_this();
    strand_.post([self, id] { self->complete_job(id); });
}

void core_base::complete_job(int id) {
    boost::mutex::scoped_lock lock(mutex_);
    if (auto j = take_job(id)) {
        j->complete();
        jobs_.push_back(std::move(j));
        schedule_jobs();
    }
    end_job_tasks(id);
}

void core_base::complete_all_jobs() {
    while (!jobs_.empty()) {
        auto j = jobs_.front();
        jobs_.pop_front();
        j->complete();
        jobs_.push_back(j);
        j->run();
        // A run function that breaks its contract must not hold the teardown.
        take_job(j->id());
    }
}

void core_base::schedule_jobs() {
    if (jobs_posted_)
        return;
    jobs_posted_ = true;
    auto self = shared_from_this();
    strand_.post([self] { self->run_jobs(); });
}

void core_base::run_jobs() {
    boost::mutex::scoped_lock lock(mutex_);
    jobs_posted_ = false;
    auto& by_state = jobs_.get<job_by_state>();
    for (int state : {job_without_waiters, job_finished}) {
        for (;;) {
            auto it = by_state.lower_bound(state);
            if (it == by_state.end() || (*it)->state() != state)
                break;
            auto j = *it;
            j->run();
        }
    }
}

void core_base::add_job_waiter(int id, boost::function<void()> callback, const std::string& key) {
    auto& by_id = jobs_.get<job_by_id>();
    auto found = by_id.find(id);
    if (found == by_id.end())
        return;
    if ((*found)->state() == job_waiting) {
        (*found)->add_waiter(std::move(callback), key);
        return;
    }
    auto j = *found;
    by_id.erase(found);
    j->add_waiter(std::move(callback), key);
    jobs_.push_back(std::move(j));
}

const std::string& core_base::queue_task_for_job(int id, std::shared_ptr<task> t) {
    const std::string& key = queue_task(std::move(t));
    if (!key.empty())
        job_waits_.insert(job_wait{id, key});
    return key;
}

bool core_base::has_job_waits(int id) {
    return job_waits_.get<wait_by_job>().count(id) != 0;
}

void core_base::end_job_tasks(int id) {
    std::vector<std::string> keys;
    auto range = job_waits_.get<wait_by_job>().equal_range(id);
    for (auto it = range.first; it != range.second; ++it)
        keys.push_back(it->task);
    for (const auto& key : keys)
        end_task(key, 2, std::nullopt);
}

std::vector<int> core_base::take_job_waits(const std::string& task_key) {
    std::vector<int> ids;
    auto& by_task = job_waits_.get<wait_by_task>();
    auto range = by_task.equal_range(task_key);
    for (auto it = range.first; it != range.second; ++it)
        ids.push_back(it->job);
    by_task.erase(range.first, range.second);
    return ids;
}

void core_base::release_job_waits(const std::string& task_key) {
    for (int id : take_job_waits(task_key)) {
        auto j = take_job(id);
        if (!j)
            continue;
        j->remove_waiter(task_key);
        // Without waiters now, the job has ended: it leaves the registry.
        if (j->state() != job_without_waiters)
            jobs_.push_back(std::move(j));
        if (!has_job_waits(id))
            schedule_jobs();
    }
}

boost::function<void()> core_base::task_end_waiter(const std::string& key) {
    auto self = shared_from_this();
    return [self, key] { self->end_task(key, 2, std::nullopt); };
}

void core_base::move_job_waits(const std::string& old_key, const std::string& new_key) {
    auto& by_id = jobs_.get<job_by_id>();
    for (int id : take_job_waits(old_key)) {
        auto found = by_id.find(id);
        if (found == by_id.end())
            continue;
        // Waiters change in place: the job stays waiting throughout.
        (*found)->add_waiter(task_end_waiter(new_key), new_key);
        (*found)->remove_waiter(old_key);
        job_waits_.insert(job_wait{id, new_key});
    }
}

} // namespace velbox::core::detail
