// The core's task engine: the registry of queued and running tasks, their
// dependencies, parked and timed tasks, the fallback task that holds network
// work while the network is off, the scheduling pass in queue order, the
// outstanding asynchronous operations and the activity guard.
#pragma once

#include "core/core/base/core_base.h"
#include "core/core/base/core_task_types.h"

#include <boost/asio/deadline_timer.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace velbox::core::detail {

// Schedule classes the engine knows by number.
constexpr int schedule_key_waiting = 101; // parked until woken

class task_engine : public core_base {
    friend struct core_test_access;

public:
    // Type tags of the engine's own tasks.
    static constexpr std::uint64_t fallback_type = tag_of(task_type::fallback_task);
    static constexpr std::uint64_t activity_guard_type = tag_of(task_type::activity_guard_task);
    static constexpr std::uint64_t cloud_operation_type = tag_of(task_type::cloud_operation_task);

    // A task made from a start handler, called with the task's key by the
    // scheduling pass (core mutex held).
    class handler_task : public task {
    public:
        using start_handler = std::function<void(const std::string& key)>;
        handler_task(std::string key, std::uint64_t type_tag, int schedule_class,
                     start_handler start)
            : task(std::move(key)), type_tag_(type_tag), class_(schedule_class),
              start_(std::move(start)) {}
        std::uint64_t type_tag() const override { return type_tag_; }
        int schedule_class() const override { return class_; }
        void start() override {
            if (start_)
                start_(key());
        }

    private:
        std::uint64_t type_tag_;
        int class_;
        start_handler start_;
    };

    // The registry's view of the tasks; tests and the pass read it.
    struct task_entry {
        std::shared_ptr<task> item;
        std::uint64_t order = 0;
        bool running = false;
        bool parked = false;
        bool interrupted = false;
        std::function<void()> cancel;
        std::shared_ptr<boost::asio::deadline_timer> timer;
    };

    const std::string& queue_task(std::shared_ptr<task> t) override;
    std::shared_ptr<task> find_task(const std::string& key) override;
    bool end_task(const std::string& key, int end_type,
                  std::optional<boost::system::error_code> error) override;
    std::size_t task_registry_size() override;
    void abort_queued_tasks(bool restart) override;
    std::vector<std::string> async_operation_names() override;
    void begin_async(const std::string& key) override;
    void end_async(const std::string& key) override;
    void queue_fallback_for() override;
    bool queue_until_network(const std::string& key) override;
    std::string queue_activity_guard() override;
    void end_activity_guard() override;
    void wait_for_activity_guard(const std::string& key) override;

    // Parks a task (schedule class 101) until `wake_task`.
    void schedule_key_assign(const std::string& key, int schedule_class);
    void wake_task(const std::string& key);
    // Arms the task's delay timer; on expiry the task is woken.
    void start_timer_after(const std::string& key, boost::posix_time::time_duration d);
    void start_task_with_timeout(const std::string& key, std::function<void()> cancel,
                                 boost::posix_time::time_duration limit);
    void add_dependency(const std::string& waiting, const std::string& prerequisite);
    void transfer_dependents(const std::string& old_key, const std::string& new_key, int keep);
    // Posts the scheduling pass unless one is posted.
    void post_schedule();
    void schedule_tasks();
    bool async_pending(const std::string& key);
    std::size_t async_count();

protected:
    task_engine();
    ~task_engine() override;

    void clear_run_tables() override;

    std::map<std::string, task_entry> tasks_;
    struct dependency_table {
        std::multimap<std::string, std::string> by_prerequisite; // prerequisite -> waiting
        std::uint64_t counter = 0;
    } dependencies_;
    bool schedule_posted_ = false;
    std::multiset<std::string> async_operations_;
    std::shared_ptr<boost::asio::deadline_timer> watchdog_;
    std::string fallback_key_;
    std::string activity_guard_key_;

private:
    bool blocked(const std::string& key);
    void on_task_timer(const std::string& key, const boost::system::error_code& ec);
};

} // namespace velbox::core::detail
