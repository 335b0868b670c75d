// Transfer progress and speed measurement: one progress table per kind of
// transfer, one entry per transfer task, and the windows that turn progress
// reports into bytes per second. All of it runs under the core mutex.
#pragma once

#include "core/core/base/core_task_types.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace velbox::core::detail {

// Type tags of the transfer tasks whose progress the core reads: the tags of
// their task kinds, so that the progress code and the task keys agree.
constexpr std::uint64_t upload_task_type = tag_of(task_type::upload_task);
constexpr std::uint64_t download_task_type = tag_of(task_type::download_task);
constexpr std::uint64_t digest_task_type = tag_of(task_type::digest_task);
constexpr std::uint64_t photo_upload_task_type = tag_of(task_type::photo_upload_task);
constexpr std::uint64_t photo_index_task_type = tag_of(task_type::photo_index_task);

class progress_table {
public:
    // Takes an identifier (the last freed one, else count + 1) and adds the
    // amounts to the totals.
    std::uint64_t add(std::uint64_t done, std::uint64_t remaining);
    // Moves the totals to the new amounts; the first name given stays.
    void update(std::uint64_t entry, const std::string& name, std::uint64_t done,
                std::uint64_t remaining);
    // As update, but erases the entry's name.
    void reset(std::uint64_t entry, std::uint64_t done, std::uint64_t remaining);
    // Moves the totals to the final amounts, then drops the entry; the final
    // amounts stay in the totals.
    void remove(std::uint64_t entry, std::uint64_t done, std::uint64_t remaining);
    // Drops the entry with its amounts.
    void discard(std::uint64_t entry) { remove(entry, 0, 0); }
    // The totals, the number of entries, and the names in identifier order.
    void snapshot(std::uint64_t& done, std::uint64_t& remaining, std::uint64_t& count,
                  std::list<std::string>& names) const;
    // Zeroes the totals and drops the names; entries and free identifiers stay.
    void clear();

    std::uint64_t done_total() const { return done_total_; }
    std::uint64_t remaining_total() const { return remaining_total_; }
    std::size_t size() const { return entries_.size(); }

private:
    struct amounts {
        std::uint64_t done = 0;
        std::uint64_t remaining = 0;
    };
    void move_totals(amounts& old, std::uint64_t done, std::uint64_t remaining);

    std::uint64_t done_total_ = 0;
    std::uint64_t remaining_total_ = 0;
    std::map<std::uint64_t, amounts> entries_;
    std::vector<std::uint64_t> free_;
    std::map<std::uint64_t, std::string> names_;
};

// A transfer task's place in a progress table. It leaves the table with its
// amounts when it is destroyed, so a task cannot leave a stale entry behind.
class progress_entry {
public:
    progress_entry() = default;
    progress_entry(progress_table& table, std::uint64_t done, std::uint64_t remaining);
    ~progress_entry() { release(); }
    progress_entry(const progress_entry&) = delete;
    progress_entry& operator=(const progress_entry&) = delete;

    void set(const std::string& name, std::uint64_t done, std::uint64_t remaining,
             boost::posix_time::time_duration elapsed);
    void assign(const std::string& name, std::uint64_t done, std::uint64_t remaining);
    // Resets the table's entry to these amounts; this entry's values stay.
    void reset(std::uint64_t done, std::uint64_t remaining);
    // Leaves the table with these final amounts.
    void finish(std::uint64_t done, std::uint64_t remaining);
    // Leaves the table with no amounts.
    void release();

    std::uint64_t entry() const { return entry_; }
    std::uint64_t done() const { return done_; }
    std::uint64_t remaining() const { return remaining_; }
    boost::posix_time::time_duration elapsed() const { return elapsed_; }

private:
    progress_table* table_ = nullptr;
    std::uint64_t entry_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t remaining_ = 0;
    boost::posix_time::time_duration elapsed_ = boost::posix_time::microseconds(0);
};

// Bytes per second over the three seconds that end half a second ago.
class speed_window {
public:
    using ptime = boost::posix_time::ptime;
    using duration = boost::posix_time::time_duration;
    using clock_function = std::function<ptime()>;

    struct sample {
        std::uint64_t bytes = 0;
        duration length; // the time the bytes took
        duration gap;    // the time since the sample before
    };

    // `clock` gives the current UTC time; empty reads the microsecond clock.
    explicit speed_window(clock_function clock = {}) : clock_(std::move(clock)) {}

    void add_sample(std::uint64_t bytes, duration length);
    std::uint64_t speed();
    // Deletes the samples; the time of the newest stays.
    void clear();
    void set_clock(clock_function clock) { clock_ = std::move(clock); }

    const std::list<sample>& samples() const { return samples_; }

    const duration lag = boost::posix_time::microseconds(500000);
    const duration horizon = boost::posix_time::microseconds(3500000);
    const duration span = boost::posix_time::microseconds(3000000);

private:
    ptime now() const;
    void count_gap(const sample& s, int sign);
    void drop_oldest();
    void erase_from(std::list<sample>::iterator from);

    clock_function clock_;
    ptime last_sample_time_;
    std::list<sample> samples_; // newest first
    duration gap_total_ = duration(0, 0, 0); // the sum of the samples' gaps
    int backward_gaps_ = 0;                   // samples whose gap is negative
};

} // namespace velbox::core::detail
