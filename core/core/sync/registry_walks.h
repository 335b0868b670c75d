// Walks over the task registry's path and target views that the index-action
// handlers share. Each walk copies the tasks' shared pointers first, so that
// the handlers may end tasks and call into the index while they use them.
#pragma once

#include "core/core/tasks/task_engine.h"

#include <vector>

namespace velbox::core::detail {

// `q` equals `p` or lies below it (every path lies below the root's).
inline bool at_or_below(const util::path& q, const util::path& p) {
    if (p.empty())
        return !q.empty();
    return q.native() == p.native() || q.is_inside(p);
}

// The tasks whose path equals `p`, in the path view's order.
inline std::vector<task_ptr> tasks_on_path(const task_engine::task_registry& r,
                                           const util::path& p) {
    auto range = r.get<task_index::by_path>().equal_range(p);
    return std::vector<task_ptr>(range.first, range.second);
}

inline std::vector<task_ptr> tasks_on_target(const task_engine::task_registry& r,
                                             const util::path& p) {
    auto range = r.get<task_index::by_target>().equal_range(p);
    return std::vector<task_ptr>(range.first, range.second);
}

// The tasks whose path (or target) equals `p` or lies below it, in view
// order; the walk stops at the first task that is neither, case ignored.
template <class Tag, class Get>
std::vector<task_ptr> tasks_under(const task_engine::task_registry& r, const util::path& p,
                                  Get get) {
    std::vector<task_ptr> out;
    const auto& view = r.get<Tag>();
    for (auto it = view.lower_bound(p); it != view.end(); ++it) {
        const util::path& q = get(**it);
        if (q.empty() && p.empty())
            continue;
        if (at_or_below(q, p))
            out.push_back(*it);
        else if (!util::at_or_below_ignoring_case(q, p))
            break;
    }
    return out;
}

inline std::vector<task_ptr> tasks_at_or_below(const task_engine::task_registry& r,
                                               const util::path& p) {
    return tasks_under<task_index::by_path>(
        r, p, [](const task_base& t) -> const util::path& { return t.item_path(); });
}

inline std::vector<task_ptr> targets_at_or_below(const task_engine::task_registry& r,
                                                 const util::path& p) {
    return tasks_under<task_index::by_target>(
        r, p, [](const task_base& t) -> const util::path& { return t.target_path(); });
}

inline bool is_waiting(const task_base& t) {
    return !t.running() && !t.interrupted();
}

inline bool is_of(const task_base& t, task_type k) {
    return t.type_tag() == tag_of(k);
}

} // namespace velbox::core::detail
