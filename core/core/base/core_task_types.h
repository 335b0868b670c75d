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
