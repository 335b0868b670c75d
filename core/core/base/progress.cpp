#include "core/core/base/core_base.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace velbox::core::detail {

namespace {
// Totals never wrap below zero: after the per-run reset zeroed them, a
// transfer that ends later must not turn them into huge numbers.
std::uint64_t moved(std::uint64_t total, std::uint64_t old_amount, std::uint64_t new_amount) {
    return (total > old_amount ? total - old_amount : 0) + new_amount;
}
} // namespace

// --- progress_table ------------------------------------------------------------

std::uint64_t progress_table::add(std::uint64_t done, std::uint64_t remaining) {
    std::uint64_t id;
    if (!free_.empty()) {
        id = free_.back();
        free_.pop_back();
    } else {
        id = entries_.size() + 1;
    }
    entries_[id] = amounts{done, remaining};
    done_total_ += done;
    remaining_total_ += remaining;
    return id;
}

void progress_table::move_totals(amounts& old, std::uint64_t done, std::uint64_t remaining) {
    done_total_ = moved(done_total_, old.done, done);
    remaining_total_ = moved(remaining_total_, old.remaining, remaining);
    old = amounts{done, remaining};
}

void progress_table::update(std::uint64_t entry, const std::string& name, std::uint64_t done,
                            std::uint64_t remaining) {
    auto found = entries_.find(entry);
    if (found == entries_.end())
        return;
    move_totals(found->second, done, remaining);
    names_.emplace(entry, name);
}

void progress_table::reset(std::uint64_t entry, std::uint64_t done, std::uint64_t remaining) {
    auto found = entries_.find(entry);
    if (found == entries_.end())
        return;
    move_totals(found->second, done, remaining);
    names_.erase(entry);
}

void progress_table::remove(std::uint64_t entry, std::uint64_t done, std::uint64_t remaining) {
    auto found = entries_.find(entry);
    if (found == entries_.end())
        return;
    move_totals(found->second, done, remaining);
    entries_.erase(found);
    names_.erase(entry);
    free_.push_back(entry);
}

void progress_table::snapshot(std::uint64_t& done, std::uint64_t& remaining, std::uint64_t& count,
                              std::list<std::string>& names) const {
    done = done_total_;
    remaining = remaining_total_;
    count = entries_.size();
    for (const auto& [id, name] : names_)
        names.push_back(name);
}

void progress_table::clear() {
    done_total_ = 0;
    remaining_total_ = 0;
    names_.clear();
}

// --- progress_entry ------------------------------------------------------------

progress_entry::progress_entry(progress_table& table, std::uint64_t done, std::uint64_t remaining)
    : table_(&table), entry_(table.add(done, remaining)), done_(done), remaining_(remaining) {}

void progress_entry::set(const std::string& name, std::uint64_t done, std::uint64_t remaining,
                         boost::posix_time::time_duration elapsed) {
    elapsed_ = elapsed;
    assign(name, done, remaining);
}

void progress_entry::assign(const std::string& name, std::uint64_t done, std::uint64_t remaining) {
    done_ = done;
    remaining_ = remaining;
    if (entry_)
        table_->update(entry_, name, done, remaining);
}

void progress_entry::reset(std::uint64_t done, std::uint64_t remaining) {
    if (entry_)
        table_->reset(entry_, done, remaining);
}

void progress_entry::finish(std::uint64_t done, std::uint64_t remaining) {
    if (!entry_)
        return;
    table_->remove(entry_, done, remaining);
    entry_ = 0;
}

void progress_entry::release() {
    if (!entry_)
        return;
    table_->discard(entry_);
    entry_ = 0;
}

// --- speed_window --------------------------------------------------------------

speed_window::ptime speed_window::now() const {
    return clock_ ? clock_() : boost::posix_time::microsec_clock::universal_time();
}

void speed_window::add_sample(std::uint64_t bytes, duration length) {
    const ptime t = now();
    if (samples_.empty())
        last_sample_time_ = t;
    const duration newest_age = t - last_sample_time_;
    if (backward_gaps_ == 0) {
        // Ages grow towards the oldest sample, so the samples past the horizon
        // are a tail: trimmed from the end, without a walk over the window
        // (thousands of samples while many small files go).
        while (!samples_.empty() &&
               newest_age + gap_total_ - samples_.back().gap >= horizon)
            drop_oldest();
    } else {
        // The clock went back: ages are not ordered, so the walk decides.
        duration age = newest_age;
        for (auto it = samples_.begin(); it != samples_.end(); ++it) {
            if (age >= horizon) {
                erase_from(it);
                break;
            }
            age += it->gap;
        }
    }
    samples_.push_front(sample{bytes, length, newest_age});
    count_gap(samples_.front(), 1);
    last_sample_time_ = t;
}

void speed_window::count_gap(const sample& s, int sign) {
    gap_total_ += sign > 0 ? s.gap : -s.gap;
    if (s.gap.is_negative())
        backward_gaps_ += sign;
}

void speed_window::drop_oldest() {
    count_gap(samples_.back(), -1);
    samples_.pop_back();
}

void speed_window::erase_from(std::list<sample>::iterator from) {
    for (auto it = from; it != samples_.end(); ++it)
        count_gap(*it, -1);
    samples_.erase(from, samples_.end());
}

void speed_window::clear() {
    samples_.clear();
    gap_total_ = duration(0, 0, 0);
    backward_gaps_ = 0;
}

std::uint64_t speed_window::speed() {
    if (samples_.empty())
        return 0;
    duration a = now() - last_sample_time_;
    std::uint64_t total = 0;
    for (auto it = samples_.begin(); it != samples_.end(); ++it) {
        if (a >= horizon) {
            erase_from(it);
            break;
        }
        const duration s = a + it->length;
        if (s > lag) {
            duration m = it->length;
            if (a < lag)
                m -= lag - a;
            if (s > horizon)
                m -= s - horizon;
            if (m == it->length)
                total += it->bytes;
            else if (it->length.total_microseconds() > 0)
                total += static_cast<std::uint64_t>(m.total_microseconds()) * it->bytes /
                         static_cast<std::uint64_t>(it->length.total_microseconds());
        }
        a += it->gap;
    }
    return total * 1000 / static_cast<std::uint64_t>(span.total_milliseconds());
}

// --- the core's operations -------------------------------------------------------

void core_base::reset_task_progress(const std::string& key) {
    auto t = find_task(key);
    if (!t)
        return;
    progress_entry* p = t->progress();
    if (!p)
        return;
    switch (t->type_tag()) {
    case digest_task_type: {
        const std::uint64_t size = p->done() + p->remaining();
        p->reset(0, size);
        p->assign(key, 0, size);
        break;
    }
    case upload_task_type:
    case download_task_type:
    case photo_upload_task_type:
    case photo_index_task_type:
        p->reset(p->done(), p->remaining());
        break;
    default:
        break;
    }
}

void core_base::finish_task_progress(const std::string& key) {
    auto t = find_task(key);
    if (!t)
        return;
    progress_entry* p = t->progress();
    if (!p)
        return;
    switch (t->type_tag()) {
    case digest_task_type:
    case upload_task_type:
    case download_task_type:
    case photo_upload_task_type:
    case photo_index_task_type:
        p->finish(p->done(), 0);
        break;
    default:
        break;
    }
}

void core_base::clear_progress() {
    download_speed_.clear();
    upload_speed_.clear();
    queue_progress_.clear();
    upload_progress_.clear();
    download_progress_.clear();
}

} // namespace velbox::core::detail
