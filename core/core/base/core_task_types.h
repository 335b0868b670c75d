// The type tags of the core's task kinds: each names one kind of task in
// task keys and in the task descriptions of the log.
#pragma once

#include <cstdint>
#include <string>

namespace velbox::core::detail {

enum class task_type : std::uint64_t {
    trinity_listing_task = 1,
    digest_task,
    resolve_task,
    local_mkdir_task,
    local_move_task,
    local_delete_task,
    link_update_task,
    mkcol_task,
    propfind_task,
    remote_move_task,
    remote_delete_task,
    download_task,
    upload_task,
    trinity_index_task,
    trinity_reduce_task,
    link_propfind_task,
    link_proppatch_task,
    operations_listing_task,
    share_task,
    unshare_task,
    share_query_task,
    pending_task,
    fallback_task,
    photo_index_task,
    photo_upload_task,
    activity_guard_task,
    cloud_operation_task,
};

constexpr std::uint64_t tag_of(task_type t) {
    return static_cast<std::uint64_t>(t);
}

// The key of a task: base32 of the MD5 over the tag's 8 bytes and the name.
std::string make_task_key(std::uint64_t type_tag, const std::string& name);

} // namespace velbox::core::detail

// --- schedule order, end types and kind groups of the task engine ----------
namespace velbox::core::detail {

// The class of a task type in the schedule order; the largest value (after
// every class) for a tag outside the known types.
std::uint64_t task_type_priority(std::uint64_t type_tag);

// A task's place in the schedule: class ascending, then urgency descending,
// then order ascending.
struct schedule_key {
    std::uint64_t task_class = 0;
    std::uint64_t order = 0;
    std::uint64_t urgency = 0;

    constexpr schedule_key() = default;
    constexpr schedule_key(std::uint64_t c, std::uint64_t o, std::uint64_t u)
        : task_class(c), order(o), urgency(u) {}
    // From a type tag: the class of the type.
    static schedule_key of(std::uint64_t type_tag, std::uint64_t order = 0,
                           std::uint64_t urgency = 0) {
        return schedule_key(task_type_priority(type_tag), order, urgency);
    }
    // The first key after the tag's class.
    static schedule_key next_class(std::uint64_t type_tag) {
        return schedule_key(task_type_priority(type_tag) + 1, 0, 0);
    }
    bool is_urgent() const { return urgency != 0; }
    friend bool operator<(const schedule_key& a, const schedule_key& b) {
        if (a.task_class != b.task_class)
            return a.task_class < b.task_class;
        if (a.urgency != b.urgency)
            return a.urgency > b.urgency;
        return a.order < b.order;
    }
    friend bool operator==(const schedule_key& a, const schedule_key& b) {
        return a.task_class == b.task_class && a.order == b.order && a.urgency == b.urgency;
    }
};

const schedule_key& schedule_key_running();
const schedule_key& schedule_key_waiting_key();
const schedule_key& schedule_key_blocked();
// Class, urgency and order in decimal joined by "-".
std::string schedule_key_text(const schedule_key& k);

struct task_end_type {
    enum end_type : int {
        finished_and_removed = 0,
        finished_and_kept = 1,
        removed = 2,
        finished_with_error = 3,
    };
};
std::string task_end_type_name(int end_type);

// Kind groups of task types.
bool is_local_change_task(std::uint64_t type_tag);
bool is_remote_change_task(std::uint64_t type_tag);
// Every type that takes part in syncing items: all but the sharing, pending,
// fallback, activity guard, cloud operation and link property-patch types.
bool is_sync_task_kind(std::uint64_t type_tag);

} // namespace velbox::core::detail
