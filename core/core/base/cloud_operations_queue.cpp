// Updates of the server's asynchronous operations, run as tasks of the task
// engine: one update per task under a time limit, retried after a delay
// when it cannot start or fails, three attempts in all; a retry takes over
// the tasks that waited for the failed attempt.
#include "core/core/base/core_base.h"

namespace velbox::core::detail {

namespace {

const boost::posix_time::time_duration retry_delay = boost::posix_time::seconds(5);
const boost::posix_time::time_duration update_limit = boost::posix_time::seconds(120);

} // namespace

core_base::cloud_operation_task::cloud_operation_task(start_function start, std::string key,
                                                      std::uint64_t attempt)
    : task(std::move(start), std::move(key),
           schedule_key::of(tag_of(task_type::cloud_operation_task))),
      attempt_(attempt) {}

// Made on first use and then shared with trinity_. When the factory gives none, the next call
// tries again.
std::shared_ptr<detail::cloud_operations> core_base::cloud_operations() {
    if (!cloud_operations_) {
        cloud_operations_ =
            make_cloud_operations(get_http_client(), token_, pool_.get_io_service(), log_);
        trinity_.set_cloud_operations(cloud_operations_);
    }
    return cloud_operations_;
}

std::string core_base::queue_cloud_operation_task(boost::posix_time::time_duration delay,
                                                  std::uint64_t attempt) {
    const std::uint64_t tag = tag_of(task_type::cloud_operation_task);
    std::string key = make_task_key(tag, std::string());
    // Each taken key feeds the next, until one is free. A retry needs this, since the failed task
    // still holds its own key when the retry is queued.
    while (find_task(key))
        key = make_task_key(tag, key);
    // The task is the engine's; it starts only while the core lives.
    boost::weak_ptr<core_base> weak = shared_from_this();
    auto t = std::make_shared<cloud_operation_task>(
        [weak, attempt](const std::string& k) {
            if (auto core = weak.lock())
                core->start_cloud_operation(k, attempt);
        },
        key, attempt);
    // Only an endless or a positive delay parks the task: 5 seconds does, while zero or
    // not_a_date_time leaves it free to start. The task is queued first, because the timer and the
    // waiting class are set by its key.
    const bool parked = delay.is_pos_infinity() || (!delay.is_special() && delay.ticks() > 0);
    const std::string queued = queue_task(t);
    if (parked) {
        start_timer_after(queued, delay);
        schedule_key_assign(queued, schedule_key_waiting_key().task_class);
    }
    return queued;
}

void core_base::start_cloud_operation(const std::string& key, std::uint64_t attempt) {
    if (queue_until_network(key))
        return;
    auto operations = cloud_operations();
    if (!operations) {
        log_ << "CLOUD_OPERATIONS cloud_operations is empty" << std::endl;
        end_task(key, 2, std::nullopt);
        return;
    }
    boost::weak_ptr<core_base> weak = shared_from_this();
    const std::string id = operations->request_update([key, attempt, weak](bool success) {
        on_cloud_operation_task_finished(success, key, attempt, weak);
    });
    // An empty id is treated as an update that could not start, so the retry is arranged here
    // rather than in the completion.
    if (!id.empty()) {
        start_task_with_timeout(
            key, [key, id, weak] { cancel_cloud_operation(key, id, weak); }, update_limit);
        return;
    }
    if (attempt + 1 <= cloud_operation_last_attempt) {
        log_ << "CLOUD_OPERATIONS can't queue update: retry after delay" << std::endl;
        const std::string retry = queue_cloud_operation_task(retry_delay, attempt + 1);
        // Dependents move before end_task below, or they would be settled by the failed attempt's
        // end. Attempt 0, for example, hands them to attempt 1, due in 5 seconds.
        transfer_dependents(key, retry, 0);
    } else {
        log_ << "CLOUD_OPERATIONS can't queue update" << std::endl;
    }
    end_task(key, 2, std::nullopt);
}

// Takes a weak pointer, since an update may outlive the core, and locks mutex_ itself. When the
// core cannot work or the task is already gone, only the async entry under the key is ended and no
// retry is queued.
void core_base::on_cloud_operation_task_finished(bool success, const std::string& key,
                                                 std::uint64_t attempt,
                                                 const boost::weak_ptr<core_base>& weak) {
    auto core = weak.lock();
    if (!core)
        return;
    boost::mutex::scoped_lock lock(core->mutex_);
    if (!core->can_work()) {
        core->end_async(key);
        return;
    }
    if (!core->find_task(key)) {
        core->log_ << "CLOUD_OPERATIONS unknown task finished: " << key << std::endl;
        core->end_async(key);
        return;
    }
    if (!success) {
        if (attempt + 1 <= cloud_operation_last_attempt) {
            core->log_ << "CLOUD_OPERATIONS task failed: retry after delay" << std::endl;
            const std::string retry = core->queue_cloud_operation_task(retry_delay, attempt + 1);
            core->transfer_dependents(key, retry, 0);
        } else {
            core->log_ << "CLOUD_OPERATIONS task failed max count times" << std::endl;
        }
    }
    // Ends with 0 after a failure too: by now a retry is a separate task holding the dependents,
    // or the attempts are used up.
    core->end_task(key, 0, std::nullopt);
}

// The action of the time limit. It reads cloud_operations_ directly, so that cancelling does not
// create a tracker just to cancel on it. No retry is queued here.
void core_base::cancel_cloud_operation(const std::string&, const std::string& update_id,
                                       const boost::weak_ptr<core_base>& weak) {
    auto core = weak.lock();
    if (!core)
        return;
    core->log_ << "CLOUD_OPERATIONS cancel" << std::endl;
    if (auto operations = core->cloud_operations_)
        operations->cancel_update(update_id);
}

} // namespace velbox::core::detail
