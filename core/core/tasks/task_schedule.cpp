// The scheduling pass: starts queued tasks under the concurrency limits, in
// schedule order, and moves the engine status with the work.
#include "core/core/tasks/task_engine.h"

#include <algorithm>
#include <map>

namespace velbox::core::detail {

namespace {

using limits = task_engine::concurrency_limits_type;

std::uint64_t slots(int limit) {
    return limit < 0 ? 0 : static_cast<std::uint64_t>(limit);
}

void count_down(std::uint64_t& counter) {
    if (counter)
        --counter;
}

enum class category { unlimited, listing, digest, local, webdav, download, upload, none };

// The pass's category follows the schedule class.
category category_of(std::uint64_t tag) {
    switch (task_type_priority(tag)) {
    case 1:
    case 9:
    case 10:
        return category::unlimited;
    case 2:
        return category::listing;
    case 3:
        return category::digest;
    case 4:
        return category::local;
    case 5:
    case 6:
        return category::webdav;
    case 7:
        return category::download;
    case 8:
        return category::upload;
    default:
        return category::none;
    }
}

bool urgent(const task_ptr& t) {
    return t->own_key().is_urgent();
}

} // namespace

std::optional<std::uint64_t> digest_task_size(const task_ptr& t) {
    if (auto* d = task_as<digest_task>(t))
        return d->status.size;
    if (auto* p = task_as<photo_index_task>(t))
        return p->size;
    return std::nullopt;
}

std::optional<std::uint64_t> upload_task_size(const task_ptr& t) {
    if (auto* u = task_as<upload_task>(t))
        return u->status.size;
    if (auto* p = task_as<photo_upload_task>(t))
        return p->size;
    return std::nullopt;
}

struct task_engine::pass_state {
    std::uint64_t listing_slots = 1, digest_slots = 1, urgent_digest_slots = 1, local_slots = 2,
                  webdav_slots = 0, urgent_webdav_slots = 1, download_slots = 0, upload_slots = 0,
                  urgent_upload_slots = 1;
    std::uint64_t largest_digest = 0, largest_download = 0, largest_upload = 0;
    std::set<std::string> listing, digest, local, webdav, upload;
    std::map<util::sha256, std::string> downloads;
    // Each task starts at most once a pass, so that a start routine that
    // neither runs, parks nor ends its task cannot spin the pass; the search
    // of its category passes over it to the tasks behind it.
    std::set<std::string> started;
};

void task_engine::set_processor_count(std::size_t n) {
    processor_count_ = n;
}

std::uint64_t task_engine::cpu_slots() const {
    static const std::size_t machine = util::physical_core_count();
    const std::size_t n = processor_count_ ? processor_count_ : machine;
    return n >= 3 ? n - 1 : 1;
}

void task_engine::post_schedule() {
    if (schedule_posted_)
        return;
    // A core that is gone by then has nothing to schedule.
    boost::weak_ptr<task_engine> weak = self_as<task_engine>();
    strand_.post([weak] {
        if (auto self = weak.lock())
            self->schedule_tasks();
    });
    schedule_posted_ = true;
}

void task_engine::set_concurrency_override(const concurrency_limits_type* l) {
    boost::mutex::scoped_lock lock(mutex_);
    if (l) {
        concurrency_override_ = std::make_unique<concurrency_limits_type>(*l);
        log_ << "Concurrency override ( " << l->upload_or_1() << " / " << l->download_or_1()
             << " / " << l->total_or_1() << ")" << std::endl;
    } else {
        concurrency_override_.reset();
        log_ << "Concurrency override reset" << std::endl;
    }
}

const std::shared_ptr<core_base::task>* task_engine::first_from(const schedule_key& k) {
    auto& index = tasks_.get<task_index::by_schedule>();
    auto it = index.lower_bound(k);
    return it == index.end() ? nullptr : &*it;
}

// A task that a start in this pass left where it was (a download whose item
// changed since it was queued stays queued) would otherwise be found first
// again and again, and the tasks behind it would never start.
const std::shared_ptr<core_base::task>* task_engine::first_unstarted_from(const pass_state& s,
                                                                          const schedule_key& k) {
    auto& index = tasks_.get<task_index::by_schedule>();
    auto it = index.lower_bound(k);
    while (it != index.end() && s.started.count((*it)->key()))
        ++it;
    return it == index.end() ? nullptr : &*it;
}

// The last task of the class that this pass has not started, or null. The
// walk back stays within the class whenever the class holds such a task.
const std::shared_ptr<core_base::task>* task_engine::last_unstarted_of_class(const pass_state& s,
                                                                             std::uint64_t tag) {
    auto& index = tasks_.get<task_index::by_schedule>();
    auto it = index.lower_bound(schedule_key::next_class(tag));
    while (it != index.begin()) {
        --it;
        if (!s.started.count((*it)->key()))
            return &*it;
    }
    return nullptr;
}

bool task_engine::start_in_pass(pass_state& s, const task_ptr& t) {
    // The pass's own copy of the key outlives the task if the start ends it.
    const std::string& key = *s.started.insert(t->key()).first;
    task_ptr hold = t;
    hold->start();
    auto& by_key = tasks_.get<task_index::by_key>();
    auto it = key.empty() ? by_key.end() : by_key.find(key);
    if (it == by_key.end())
        return false;
    // A start that neither ran, parked nor ended its task did not start it:
    // it holds no slot, and no download of the same content waits for it.
    const task_ptr& now = *it;
    return now->running() || now->interrupted() || now->override_key().has_value();
}

void task_engine::schedule_tasks() {
    boost::mutex::scoped_lock lock(mutex_);
    schedule_posted_ = false;
    int total, download, upload;
    const limits* configured =
        concurrency_override_ ? concurrency_override_.get() : &concurrency_limits_;
    // Without an override the total never drops below 3.
    if (concurrency_override_) {
        total = concurrency_override_->total_or_1();
        download = concurrency_override_->download_or_1();
        upload = concurrency_override_->upload_or_1();
    } else {
        total = std::max(concurrency_limits_.total_or_1(), 3);
        download = concurrency_limits_.download_or_3();
        upload = concurrency_limits_.upload_or_3();
    }
    pass_state s;
    s.digest_slots = cpu_slots();
    s.webdav_slots = slots(total);
    s.download_slots = slots(download);
    s.upload_slots = slots(upload);
    sync_task_started_ = false;

    // Count what runs.
    {
        auto& index = tasks_.get<task_index::by_schedule>();
        for (auto it = index.lower_bound(schedule_key_running());
             it != index.end() && (*it)->effective_schedule_key() == schedule_key_running(); ++it) {
            const task_ptr& t = *it;
            if (!t->running() && !t->interrupted())
                break;
            switch (category_of(t->type_tag())) {
            case category::listing:
                s.listing.insert(t->key());
                count_down(s.listing_slots);
                break;
            case category::digest:
                s.digest.insert(t->key());
                s.largest_digest = std::max(s.largest_digest, digest_task_size(t).value_or(0));
                count_down(urgent(t) ? s.urgent_digest_slots : s.digest_slots);
                break;
            case category::local:
                s.local.insert(t->key());
                count_down(s.local_slots);
                break;
            case category::webdav:
                s.webdav.insert(t->key());
                count_down(urgent(t) ? s.urgent_webdav_slots : s.webdav_slots);
                break;
            case category::download:
                if (auto* d = task_as<download_task>(t)) {
                    s.downloads.emplace(d->sha, t->key());
                    s.largest_download = std::max(s.largest_download, d->size);
                }
                count_down(s.download_slots);
                break;
            case category::upload:
                s.upload.insert(t->key());
                s.largest_upload = std::max(s.largest_upload, upload_task_size(t).value_or(0));
                count_down(urgent(t) ? s.urgent_upload_slots : s.upload_slots);
                break;
            default:
                break;
            }
            if (!sync_task_started_ && is_sync_task_kind(t->type_tag()))
                sync_task_started_ = true;
        }
    }

    if (!sync_task_started_ && full_write_due_)
        write_state(true);
    // Every task end, queueing and wake-up posts a pass: a change of the
    // index that one of them made without asking for a write (the end's own
    // time stamp, a released mark's evaluation, a reduce task) is saved
    // within the writer's delay all the same, not only with the next write
    // someone asks for.
    write_state(false);
    if (trinity_.update_locked(false) || remote_index_applying_)
        return;

    // Unlimited tasks: class 1, then 10, 9 and 1 again.
    for (auto tag : {tag_of(task_type::pending_task), tag_of(task_type::fallback_task),
                     tag_of(task_type::cloud_operation_task), tag_of(task_type::trinity_index_task),
                     tag_of(task_type::trinity_reduce_task)}) {
        const schedule_key k = schedule_key::of(tag);
        for (;;) {
            const task_ptr* t = first_unstarted_from(s, k);
            if (!t || !((*t)->effective_schedule_key() == k))
                break;
            start_in_pass(s, *t);
        }
    }

    // Listing.
    while (s.listing_slots > 0) {
        const task_ptr* t = first_unstarted_from(s, schedule_key(2, 0, 0));
        if (!t || (*t)->type_tag() != tag_of(task_type::trinity_listing_task) ||
            (*t)->effective_schedule_key().task_class != 2)
            break;
        task_ptr task = *t;
        if (start_in_pass(s, task)) {
            s.listing.insert(task->key());
            --s.listing_slots;
        }
    }

    // Digests: urgent slot first; with several slots one takes the largest file.
    sized_loop(s, 3, tag_of(task_type::digest_task), cpu_slots() > 1, digest_task_size,
               s.digest_slots, s.urgent_digest_slots, s.largest_digest, s.digest);

    // Local changes.
    while (s.local_slots > 0) {
        const task_ptr* t = first_unstarted_from(s, schedule_key(4, 0, 0));
        if (!t || (*t)->effective_schedule_key().task_class != 4 ||
            category_of((*t)->type_tag()) != category::local)
            break;
        task_ptr task = *t;
        if (start_in_pass(s, task)) {
            s.local.insert(task->key());
            --s.local_slots;
        }
    }

    // WebDAV and sharing (classes 5 and 6).
    while (s.webdav_slots + s.urgent_webdav_slots > 0) {
        const task_ptr* t =
            first_unstarted_from(s, schedule_key(5, 0, s.urgent_webdav_slots > 0 ? 1 : 0));
        if (!t)
            break;
        if (s.urgent_webdav_slots > 0 && !urgent(*t)) {
            if (s.webdav_slots == 0)
                break;
            s.urgent_webdav_slots = 0;
        }
        const auto c = (*t)->effective_schedule_key().task_class;
        if (category_of((*t)->type_tag()) != category::webdav || (c != 5 && c != 6))
            break;
        task_ptr task = *t;
        if (start_in_pass(s, task)) {
            s.webdav.insert(task->key());
            if (urgent(task)) {
                if (s.urgent_webdav_slots > 0)
                    --s.urgent_webdav_slots;
            } else {
                count_down(s.webdav_slots);
            }
        }
    }

    // Downloads: one per content; the large-file rule needs a configured limit.
    while (s.download_slots > 0) {
        const task_ptr* t = first_unstarted_from(s, schedule_key(7, 0, 0));
        if (!t || (*t)->type_tag() != tag_of(task_type::download_task) ||
            (*t)->effective_schedule_key().task_class != 7)
            break;
        task_ptr chosen = *t;
        if (configured->download_or_1() > 1 &&
            task_as<download_task>(chosen)->size >= s.largest_download) {
            const task_ptr* last = last_unstarted_of_class(s, tag_of(task_type::download_task));
            if (!last || !task_as<download_task>(*last))
                break;
            chosen = *last;
        }
        auto* d = task_as<download_task>(chosen);
        auto same = s.downloads.find(d->sha);
        if (same != s.downloads.end()) {
            add_dependency(chosen->key(), same->second);
            s.started.insert(chosen->key());
            --s.download_slots;
            continue;
        }
        const util::sha256 sha = d->sha;
        const std::uint64_t size = d->size;
        if (start_in_pass(s, chosen)) {
            s.downloads.emplace(sha, chosen->key());
            s.largest_download = std::max(s.largest_download, size);
            --s.download_slots;
        }
    }

    // Uploads: the large-file rule needs a configured limit above 1.
    sized_loop(s, 8, tag_of(task_type::upload_task), configured->upload_or_1() > 1,
               upload_task_size, s.upload_slots, s.urgent_upload_slots, s.largest_upload, s.upload);

    update_engine_status(s);
}

void task_engine::sized_loop(pass_state& s, std::uint64_t task_class, std::uint64_t tag,
                             bool large_rule, size_function size_of, std::uint64_t& slots,
                             std::uint64_t& urgent_slots, std::uint64_t& largest,
                             std::set<std::string>& keys) {
    while (slots + urgent_slots > 0) {
        const task_ptr* t =
            first_unstarted_from(s, schedule_key(task_class, 0, urgent_slots > 0 ? 1 : 0));
        if (!t || (*t)->effective_schedule_key().task_class != task_class)
            break;
        if (urgent_slots > 0 && !urgent(*t)) {
            if (slots == 0)
                break;
            urgent_slots = 0;
        }
        auto size = size_of(*t);
        if (!size)
            break;
        task_ptr chosen = *t;
        if (large_rule && !urgent(chosen) && *size >= largest) {
            // Nothing bigger runs: take the largest waiting file.
            const task_ptr* last = last_unstarted_of_class(s, tag);
            if (!last)
                break;
            chosen = *last;
            size = size_of(chosen);
            if (!size)
                break;
        }
        if (start_in_pass(s, chosen)) {
            keys.insert(chosen->key());
            largest = std::max(largest, *size);
            if (urgent(chosen)) {
                if (urgent_slots > 0)
                    --urgent_slots;
            } else {
                count_down(slots);
            }
        }
    }
}

void task_engine::update_engine_status(const pass_state& s) {
    if (status_ == 0)
        return;
    // The types that have tasks, one descent each: a first listing registers
    // thousands of tasks of two or three types, and every pass asks for a
    // score of types.
    std::vector<std::uint64_t> present;
    bool collected = false;
    auto registered = [&](std::initializer_list<task_type> types) {
        if (!collected) {
            auto& index = tasks_.get<task_index::by_type>();
            for (auto it = index.begin(); it != index.end(); it = index.upper_bound(it->type_tag))
                present.push_back(it->type_tag);
            collected = true;
        }
        for (auto t : types)
            if (std::find(present.begin(), present.end(), tag_of(t)) != present.end())
                return true;
        return false;
    };
    if (!s.local.empty() || !s.webdav.empty() || !s.upload.empty() || !s.downloads.empty()) {
        if (status_ != 3)
            enter_busy_state();
        return;
    }
    if (!tasks_.empty()) {
        using T = task_type;
        if (registered({T::resolve_task, T::local_mkdir_task, T::local_move_task,
                        T::local_delete_task, T::link_update_task, T::share_task, T::unshare_task,
                        T::share_query_task, T::mkcol_task, T::propfind_task, T::remote_move_task,
                        T::remote_delete_task, T::link_proppatch_task, T::download_task,
                        T::upload_task, T::photo_upload_task})) {
            if (status_ != 3)
                enter_busy_state();
        } else if (registered({T::digest_task, T::photo_index_task, T::link_propfind_task,
                               T::operations_listing_task})) {
            if (status_ != 2)
                enter_index_state();
        } else if (registered({T::trinity_index_task})) {
            if (index_task_waiting_untried())
                schedule_index(true, boost::posix_time::seconds(0));
            if (status_ != 2)
                enter_index_state();
        } else if (registered({T::trinity_listing_task}) && status_ == 5) {
            enter_index_state();
        }
        return;
    }
    if (!remote_index_ready_)
        return;
    // Without figures the core waits for them in the index state, unless
    // the server's replies could not be read: then the failures it caused
    // are shown.
    if (quota_known_ || quota_unreadable_) {
        if (!schedule_posted_)
            refresh_state(true);
    } else if (status_ != 2) {
        enter_index_state();
    }
}

} // namespace velbox::core::detail
