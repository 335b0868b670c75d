#include "core/core/base/core_base.h"
#include "core/core/base/core_queue_details.h"

namespace velbox::core::detail {

namespace {

// The item of a task's entry under `at`; digest items carry no elapsed time.
void put_item(core_queue_details::section& s, const util::path& at, const progress_entry& p,
              bool elapsed) {
    auto& item = s.items[at];
    item.done = p.done();
    item.remaining = p.remaining();
    if (elapsed)
        item.elapsed_ms = static_cast<std::uint64_t>(p.elapsed().total_microseconds() / 1000);
}

} // namespace

void core_base::fill_queue_section(core_queue_details::section& s, const progress_table& table,
                                   speed_window* speed, const item_rule& rule) {
    std::list<std::string> names;
    table.snapshot(s.done, s.remaining, s.count, names);
    s.speed = speed ? speed->speed() : 0;
    for (const auto& name : names) {
        auto t = find_task(name);
        if (!t || !t->progress())
            continue;
        const std::uint64_t tag = t->type_tag();
        for (const auto& [type, by_path, elapsed] : rule)
            if (tag == type) {
                const util::path* p = t->task_path();
                put_item(s, by_path && p ? *p : util::path(), *t->progress(), elapsed);
                break;
            }
    }
}

void core_base::get_queue_details(core_queue_details* details) {
    if (!details)
        return;
    boost::mutex::scoped_lock lock(mutex_);
    fill_queue_section(details->uploads, upload_progress_, &upload_speed_,
                       {{upload_task_type, true, true}, {photo_upload_task_type, false, true}});
    fill_queue_section(details->downloads, download_progress_, &download_speed_,
                       {{download_task_type, true, true}});
    fill_queue_section(details->digests, queue_progress_, nullptr,
                       {{digest_task_type, true, false}, {photo_index_task_type, false, false}});
    details->recent_items.clear();
    if (index_ready_)
        collect_recent_items(details->recent_items);
    else
        details->recent_items.assign(recent_items_);
}

void core_base::collect_recent_items(recent_item_list& list) {
    recent_item_list found;
    trinity_.collect_recent_items(found, 10, root_.string());
    list.swap(found);
}

void core_base::save_recent_files() {
    if (!index_ready_ || root_.empty())
        return;
    collect_recent_items(recent_items_);
    recent_item_list::write(recent_items_, root_ / ".sync");
}

void core_base::request_queue_details(std::shared_ptr<request_event_callback> receiver) {
    boost::mutex::scoped_lock lock(queue_details_mutex_);
    if (queue_details_requests_.count(0))
        return;
    queue_details_requests_.emplace(0, nullptr);
    auto self = shared_from_this();
    pool_.get_io_service().post(
        strand_.wrap([self, receiver] { self->reply_queue_details(receiver); }));
}

void core_base::reply_queue_details(const std::shared_ptr<request_event_callback>& receiver) {
    auto details = std::make_shared<core_queue_details>();
    get_queue_details(details.get());
    deliver_request_events(receiver, core_request_event(0, details));
    boost::mutex::scoped_lock lock(queue_details_mutex_);
    queue_details_requests_.erase(0);
}

} // namespace velbox::core::detail
