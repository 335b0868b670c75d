// Long jobs of the core on which tasks wait: the job base, the registry and
// the table of which queued task belongs to which job.
#pragma once

#include "core/util/hashes.h"

#include <boost/function.hpp>
#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace velbox::core::detail {

// Job states.
constexpr int job_waiting = 0;
// The state a new job starts in and the one resume() sets again.
constexpr int job_without_waiters = 1;
constexpr int job_cancelled = 2;
constexpr int job_finished = 3;

// Jobs are held by shared_ptr in job_registry, which indexes them by values read through type(),
// id(), key() and state(). A change to what these return while the job is in the registry leaves
// it filed under the old value.
class core_job {
public:
    using run_function = boost::function<void(int)>;
    using waiter = boost::function<void()>;

    core_job(int id, const util::md5& key, run_function function)
        : id_(id), key_(key), function_(std::move(function)) {}
    virtual ~core_job() = default;
    core_job(const core_job&) = delete;
    core_job& operator=(const core_job&) = delete;

    // Identifies the concrete job class.
    virtual const void* type() const = 0;

    int id() const { return id_; }
    const util::md5& key() const { return key_; }
    int state() const { return state_; }
    const std::map<std::string, waiter>& waiters() const { return waiters_; }

    // The registry's index on the state must be updated around these: take the
    // job out, change it, put it back.
    void run() { function_(id_); }
    void add_waiter(waiter callback, const std::string& key);
    void remove_waiter(const std::string& key);
    void cancel();
    void complete();
    void resume() { state_ = job_without_waiters; }

private:
    // Unique within a registry, whereas several jobs may share the same key_. Both are hash keys
    // there and must stay fixed while the job is registered.
    int id_;
    util::md5 key_;
    // Gets the job's id, not the job itself. If it is empty, run() throws
    // boost::bad_function_call.
    run_function function_;
    // Holds at most one waiter per key.
    std::map<std::string, waiter> waiters_;
    int state_ = job_without_waiters;
};

// Concrete jobs derive from basic_job of themselves.
template <class T>
class basic_job : public core_job {
public:
    using core_job::core_job;
    const void* type() const override { return &tag_; }

private:
    // Each basic_job<T> has its own tag_, so its address identifies the class without RTTI. The
    // value is never read.
    static inline const char tag_ = 0;
};

// An MD5 digest is already well spread, so its first eight bytes serve as the hash. Keys that
// agree in those bytes merely collide, since the index still compares whole keys. memcpy avoids an
// unaligned read.
struct job_key_hash {
    std::size_t operator()(const util::md5& key) const noexcept {
        std::uint64_t first;
        std::memcpy(&first, key.data(), sizeof first);
        return static_cast<std::size_t>(first);
    }
};

struct job_by_type {};
struct job_by_id {};
struct job_by_key {};
// This index is ordered, so a range of states can be walked: lower_bound(2) starts at the
// cancelled jobs and runs on through the finished ones.
struct job_by_state {};

namespace job_mi = boost::multi_index;

using job_registry = job_mi::multi_index_container<
    std::shared_ptr<core_job>,
    job_mi::indexed_by<
        job_mi::sequenced<>,
        job_mi::hashed_non_unique<job_mi::tag<job_by_type>,
                                  job_mi::const_mem_fun<core_job, const void*, &core_job::type>>,
        job_mi::hashed_unique<job_mi::tag<job_by_id>,
                              job_mi::const_mem_fun<core_job, int, &core_job::id>>,
        job_mi::hashed_non_unique<job_mi::tag<job_by_key>,
                                  job_mi::const_mem_fun<core_job, const util::md5&, &core_job::key>,
                                  job_key_hash>,
        job_mi::ordered_non_unique<job_mi::tag<job_by_state>,
                                   job_mi::const_mem_fun<core_job, int, &core_job::state>>>>;

// One task waiting on one job. {1, "a"}, {2, "a"} and {1, "b"} can coexist, but a second {1, "a"}
// is refused by the unique pair index.
struct job_wait {
    int job = 0;
    std::string task;
};

struct wait_by_job {};
struct wait_by_task {};
// Lookups give the task first, then the job, and need both because the index is hashed.
struct wait_by_pair {};

using job_wait_table = job_mi::multi_index_container<
    job_wait,
    job_mi::indexed_by<
        job_mi::hashed_non_unique<job_mi::tag<wait_by_job>,
                                  job_mi::member<job_wait, int, &job_wait::job>>,
        job_mi::hashed_non_unique<job_mi::tag<wait_by_task>,
                                  job_mi::member<job_wait, std::string, &job_wait::task>>,
        job_mi::hashed_unique<
            job_mi::tag<wait_by_pair>,
            job_mi::composite_key<job_wait, job_mi::member<job_wait, std::string, &job_wait::task>,
                                  job_mi::member<job_wait, int, &job_wait::job>>>>>;

// A waiter that does nothing: holds a job waiting without any task.
inline void empty_job_callback() {}

} // namespace velbox::core::detail
