// Publishing requests as tasks: one share, unshare and share query task per
// path, requesters of one path merged into its task, the work a share waits
// for made urgent, a pending share folded into the item's upload, share
// tasks that follow a relocated path, and the answers posted as share events.
#include "core/core/base/core_paths.h"
#include "core/core/base/core_texts.h"
#include "core/core/share/share_side.h"
#include "core/util/unicode.h"

namespace velbox::core::detail {

namespace {

constexpr std::uint64_t share_tag = tag_of(task_type::share_task);
constexpr std::uint64_t unshare_tag = tag_of(task_type::unshare_task);
constexpr std::uint64_t query_tag = tag_of(task_type::share_query_task);

// The publish-on-upload mark of a share query task.
constexpr std::uint32_t publish_on_upload = 1;

share_query_task* query_of(const task_ptr& t) {
    return task_as<share_query_task>(t);
}

} // namespace

// --- callback lists -------------------------------------------------------------

share_callback_list_ptr make_callback_list(const share_callback_ptr& callback) {
    return std::make_shared<share_callback_list>(1, callback);
}

share_callback_list_ptr make_callback_list_if_set(const share_callback_ptr& callback) {
    auto list = std::make_shared<share_callback_list>();
    append_share_callback(*list, callback);
    return list;
}

void append_share_callback(share_callback_list& list, const share_callback_ptr& callback) {
    if (callback && *callback)
        list.push_back(callback);
}

void append_share_callbacks(share_callback_list& list, const share_callback_list& more) {
    for (const auto& c : more)
        append_share_callback(list, c);
}

share_callback_ptr translate_query_events(const share_callback_ptr& callback) {
    if (!callback || !*callback)
        return nullptr;
    return std::make_shared<share_callback>([callback](const std::list<core_share_event>& in) {
        std::list<core_share_event> out;
        for (const auto& e : in) {
            if (e.kind() != 3)
                out.push_back(e);
            else if (e.query_result() == 0)
                out.emplace_back(1, e.path(), e.link());
            else
                out.emplace_back(0, e.path(), e.query_result() == 3 ? 1 : 0);
        }
        (*callback)(out);
    });
}

share_callback_list_ptr share_callbacks_of(const std::shared_ptr<core_base::task>& t) {
    if (auto* s = task_as<share_task>(t))
        return s->callbacks;
    if (auto* u = task_as<unshare_task>(t))
        return u->callbacks;
    if (auto* q = task_as<share_query_task>(t))
        return q->callbacks;
    return nullptr;
}

// --- deliveries ------------------------------------------------------------------

void share_side::deliver_share_events(const share_callback_list_ptr& list,
                                      const core_share_event& e) {
    if (!list || list->empty())
        return;
    auto events = std::make_shared<const std::list<core_share_event>>(1, e);
    for (const auto& callback : *list)
        event_io_service_.post([callback, events] { (*callback)(*events); });
    list->clear();
}

void share_side::report_share_result(const share_callback_list_ptr& list, const util::path& p,
                                     int status) {
    deliver_share_events(list, core_share_event(0, typed_path{p, is_directory(p)}, status));
}

void share_side::report_unshare_result(const share_callback_list_ptr& list, const util::path& p,
                                       int status) {
    deliver_share_events(list, core_share_event(2, typed_path{p, is_directory(p)}, status,
                                                core_share_event::unshare_result_tag{}));
}

void share_side::report_share_link(const share_callback_list_ptr& list, const util::path& p,
                                   const std::string& link) {
    deliver_share_events(list, core_share_event(1, typed_path{p, is_directory(p)}, link));
}

void share_side::report_share_query_result(const share_callback_list_ptr& list,
                                           const util::path& p, int status,
                                           const std::string& link) {
    deliver_share_events(list, core_share_event(3, typed_path{p, is_directory(p)}, status, link));
}

void share_side::report_share_result(const util::path& p, const std::shared_ptr<task>& t,
                                     int status) {
    report_share_result(share_callbacks_of(t), p, status);
}

void share_side::report_unshare_result(const util::path& p, const std::shared_ptr<task>& t,
                                       int status) {
    report_unshare_result(share_callbacks_of(t), p, status);
}

void share_side::report_share_query_result(const util::path& p, const std::shared_ptr<task>& t,
                                           int status, const std::string& link) {
    report_share_query_result(share_callbacks_of(t), p, status, link);
}

// --- the tasks ----------------------------------------------------------------------

std::shared_ptr<core_base::task>
share_side::make_share_kind_task(task_type type, const util::path& p,
                                 const share_callback_list_ptr& callbacks) {
    std::shared_ptr<task> t;
    switch (type) {
    case task_type::share_task: {
        auto s = std::make_shared<share_task>(
            bound_start([p](webdav_side& self, const std::string& k) {
                static_cast<share_side&>(self).check_share_read_only(k, p);
            }),
            make_task_key(share_tag, p.native()), p);
        s->callbacks = callbacks;
        t = s;
        break;
    }
    case task_type::unshare_task: {
        auto u = std::make_shared<unshare_task>(
            bound_start([p](webdav_side& self, const std::string& k) {
                static_cast<share_side&>(self).unsharing_proppatch_start(k, p);
            }),
            make_task_key(unshare_tag, p.native()), p);
        u->callbacks = callbacks;
        t = u;
        break;
    }
    default: {
        auto q = std::make_shared<share_query_task>(
            bound_start([p](webdav_side& self, const std::string& k) {
                static_cast<share_side&>(self).share_propfind_start(k, p);
            }),
            make_task_key(query_tag, p.native()), p);
        q->callbacks = callbacks;
        t = q;
        break;
    }
    }
    return t;
}

void share_side::share_task_start(const util::path& p, const std::string& key) {
    check_share_read_only(key, p);
}

void share_side::share(const share_callback_ptr& callback, const util::path& p) {
    boost::mutex::scoped_lock lock(mutex_);
    const bool meta = !p.empty() && *p.begin() == sync_meta_dir_name();
    if (!can_work() || p.empty() || meta || is_ignored(p, is_directory(p))) {
        report_share_result(make_callback_list_if_set(callback), p, 0);
        return;
    }
    if (auto t = find_share_task(p)) {
        append_share_callback(*share_callbacks_of(t), callback);
        return;
    }
    const std::string query = find_task_key_on_path(p, query_tag);
    if (auto* q = query.empty() ? nullptr : query_of(find_task(query));
        q && (q->value & publish_on_upload)) {
        append_share_callback(*q->callbacks, translate_query_events(callback));
        return;
    }
    const std::string key =
        queue_task(make_share_kind_task(task_type::share_task, p, make_callback_list_if_set(callback)));
    const std::string unshare_key = find_task_key_on_path(p, unshare_tag);
    if (!unshare_key.empty())
        add_dependency(key, unshare_key);
    boost_subtree_tasks(p);
}

void share_side::unshare(const share_callback_ptr& callback, const util::path& p) {
    boost::mutex::scoped_lock lock(mutex_);
    if (!can_work()) {
        report_unshare_result(make_callback_list_if_set(callback), p, 2);
        return;
    }
    const std::string existing = find_task_key_on_path(p, unshare_tag);
    if (!existing.empty()) {
        append_share_callback(*share_callbacks_of(find_task(existing)), callback);
        return;
    }
    const std::string key = queue_task(
        make_share_kind_task(task_type::unshare_task, p, make_callback_list_if_set(callback)));
    const std::string share_key = find_task_key_on_path(p, share_tag);
    if (!share_key.empty())
        add_dependency(key, share_key);
}

// --- priorities ----------------------------------------------------------------------

bool share_side::boost_task_priority(const util::path& p, std::uint64_t tag,
                                     const std::string& waiter) {
    const std::string key = find_task_key_on_path(p, tag);
    if (key.empty())
        return false;
    set_task_urgency(key, 1);
    log_ << quote_text(p.native()) << " sharing boosting priority of " << task_description(key)
         << std::endl;
    if (has_prerequisites(key)) {
        transfer_dependents(key, waiter, 0);
    } else if (auto t = find_task(key); t && !t->running() && !t->interrupted()) {
        post_schedule();
    }
    add_dependency(waiter, key);
    return true;
}

bool share_side::boost_digest_task_priority(const util::path& p, const std::string& waiter) {
    return boost_task_priority(p, tag_of(task_type::digest_task), waiter);
}

bool share_side::boost_upload_task_priority(const util::path& p, const std::string& waiter) {
    return boost_task_priority(p, tag_of(task_type::upload_task), waiter);
}

bool share_side::boost_mkcol_task_priority(const util::path& p, const std::string& waiter) {
    return boost_task_priority(p, tag_of(task_type::mkcol_task), waiter);
}

void share_side::boost_subtree_tasks(const util::path& p) {
    std::vector<std::string> keys;
    collect_task_keys(keys, p,
                      tag_set{tag_of(task_type::digest_task), tag_of(task_type::mkcol_task),
                              tag_of(task_type::upload_task)},
                      true);
    for (const auto& key : keys) {
        set_task_urgency(key, 1);
        log_ << quote_text(p.native()) << " sharing boosting priority of "
             << task_description(key) << std::endl;
    }
}

// --- publishing on upload ------------------------------------------------------------

bool share_side::queue_share_query_task(const util::path& p) {
    const std::string query_key = find_task_key_on_path(p, query_tag);
    auto share = find_share_task(p);
    if (!share) {
        const auto* q = query_key.empty() ? nullptr : query_of(find_task(query_key));
        return q && (q->value & publish_on_upload);
    }
    const std::string share_key = share->key();
    const auto share_list = share_callbacks_of(share);
    auto wrapped = std::make_shared<share_callback_list>();
    for (const auto& c : *share_list)
        append_share_callback(*wrapped, translate_query_events(c));
    if (auto* q = query_key.empty() ? nullptr : query_of(find_task(query_key))) {
        q->value |= publish_on_upload;
        append_share_callbacks(*q->callbacks, *wrapped);
    } else {
        auto t = make_share_kind_task(task_type::share_query_task, p, wrapped);
        query_of(t)->value |= publish_on_upload;
        const std::string key = queue_task(t);
        transfer_dependents(share_key, key, 0);
    }
    share_list->clear();
    end_task(share_key, task_end_type::removed, std::nullopt);
    return true;
}

// --- relocation ----------------------------------------------------------------------

void share_side::move_share_tasks(const util::path& old_path, const util::path& new_path) {
    static const std::vector<std::pair<task_type, std::uint64_t>> kinds = {
        {task_type::share_task, share_tag},
        {task_type::unshare_task, unshare_tag},
        {task_type::share_query_task, query_tag}};
    for (const auto& [type, tag] : kinds) {
        const std::string old_key = find_task_key_on_path(old_path, tag);
        if (old_key.empty())
            continue;
        // The requesters move with the task: the old task's exchange, which
        // ends now, has nobody left to answer.
        const auto old_list = share_callbacks_of(find_task(old_key));
        auto moved = std::make_shared<share_callback_list>();
        moved->swap(*old_list);
        const std::string there = find_task_key_on_path(new_path, tag);
        if (there.empty()) {
            const std::string key = queue_task(make_share_kind_task(type, new_path, moved));
            transfer_dependents(old_key, key, 0);
        } else {
            append_share_callbacks(*share_callbacks_of(find_task(there)), *moved);
        }
        end_task(old_key, task_end_type::removed, std::nullopt);
    }
}

} // namespace velbox::core::detail
