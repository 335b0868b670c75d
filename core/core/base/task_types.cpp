// The task base and the fixed tables of the task types.
#include "core/core/base/core_base.h"
#include "core/core/base/core_task_types.h"

#include <limits>

namespace velbox::core::detail {

namespace {
// The one static object lasts until the program ends, so item_path and target_path can hand it out
// by reference.
const util::path& empty_path() {
    static const util::path empty;
    return empty;
}
} // namespace

// The handler is moved into a local first, so the call runs on that local and not on the member.
core_base::task::~task() {
    // A running task owns its work: letting it go cancels the work.
    if (auto cancel = std::move(cancel_handler_))
        (*cancel)();
}

void core_base::task::start() {
    if (!start_handler_)
        return; // a task that starts through its own override
    // The call goes through a copy, so it does not depend on start_handler_ staying set while the
    // handler runs. The member is not cleared here, so a second start calls the handler again.
    auto handler = start_handler_;
    (*handler)(key_);
}

// A null task_path becomes the shared empty path, so callers test empty() instead of a pointer, as
// settle_keys does.
const util::path& core_base::task::item_path() const {
    const util::path* p = task_path();
    return p ? *p : empty_path();
}

const util::path& core_base::task::target_path() const {
    const util::path* p = second_path();
    return p ? *p : empty_path();
}

void core_base::task::settle_keys() {
    // Both schedule keys are settled on the first call only; later calls keep them even if
    // schedule_class gives another value by then.
    if (!own_key_set_) {
        own_key_ = schedule_key::of(type_tag());
        own_key_set_ = true;
        // Classes 100 to 102 are those of the three fixed keys below: class 101 gives
        // override_key_ the same values as schedule_key_waiting_key. Another class leaves
        // override_key_ as it was.
        const int c = schedule_class();
        if (c >= 100 && c <= 102)
            override_key_ = schedule_key(static_cast<std::uint64_t>(c), 0, 0);
    }
    // The path hash stands outside the guard and is taken again on each call, so a path that is
    // set or changed later still counts. An empty path keeps the old hash.
    const util::path& p = item_path();
    if (!p.empty())
        path_md5_ = util::compute_md5(p.native());
}

// Types may share a rank, so the result does not identify a type. The switch has no default: an
// unlisted tag falls out of it and gets the largest 64-bit value, far from the ranks 1 to 11.
std::uint64_t task_type_priority(std::uint64_t tag) {
    switch (static_cast<task_type>(tag)) {
    case task_type::pending_task:
    case task_type::trinity_reduce_task:
    case task_type::fallback_task:
        return 1;
    case task_type::trinity_listing_task:
        return 2;
    case task_type::digest_task:
    case task_type::photo_index_task:
        return 3;
    case task_type::resolve_task:
    case task_type::local_mkdir_task:
    case task_type::local_move_task:
    case task_type::local_delete_task:
    case task_type::link_update_task:
        return 4;
    case task_type::share_task:
    case task_type::unshare_task:
    case task_type::share_query_task:
        return 5;
    case task_type::mkcol_task:
    case task_type::link_propfind_task:
    case task_type::link_proppatch_task:
    case task_type::propfind_task:
    case task_type::remote_move_task:
    case task_type::remote_delete_task:
    case task_type::operations_listing_task:
        return 6;
    case task_type::download_task:
        return 7;
    case task_type::upload_task:
    case task_type::photo_upload_task:
        return 8;
    case task_type::trinity_index_task:
        return 9;
    case task_type::cloud_operation_task:
        return 10;
    case task_type::activity_guard_task:
        return 11;
    }
    return std::numeric_limits<std::uint64_t>::max();
}

const schedule_key& schedule_key_running() {
    static const schedule_key k(100, 0, 0);
    return k;
}

const schedule_key& schedule_key_waiting_key() {
    static const schedule_key k(101, 0, 0);
    return k;
}

const schedule_key& schedule_key_blocked() {
    static const schedule_key k(102, 0, 0);
    return k;
}

std::string schedule_key_text(const schedule_key& k) {
    return std::to_string(k.task_class) + "-" + std::to_string(k.urgency) + "-" +
           std::to_string(k.order);
}

std::string task_end_type_name(int end_type) {
    switch (end_type) {
    case 0:
        return "finished and removed";
    case 1:
        return "finished and kept";
    case 2:
        return "removed";
    case 3:
        return "finished and removed with error";
    }
    return "unused stuff";
}

// Types are sorted by the side they change: a download counts here, an upload in
// is_remote_change_task. No type is in both lists, and some, such as digest_task, are in neither.
bool is_local_change_task(std::uint64_t tag) {
    switch (static_cast<task_type>(tag)) {
    case task_type::download_task:
    case task_type::local_mkdir_task:
    case task_type::local_move_task:
    case task_type::local_delete_task:
    case task_type::link_update_task:
        return true;
    default:
        return false;
    }
}

bool is_remote_change_task(std::uint64_t tag) {
    switch (static_cast<task_type>(tag)) {
    case task_type::upload_task:
    case task_type::mkcol_task:
    case task_type::remote_move_task:
    case task_type::remote_delete_task:
    case task_type::link_propfind_task:
    case task_type::link_proppatch_task:
    case task_type::operations_listing_task:
        return true;
    default:
        return false;
    }
}

bool is_sync_task_kind(std::uint64_t tag) {
    // The range test compares raw tag numbers, so it depends on the numeric order of task_type. A
    // type numbered inside the range counts as sync work unless the switch below names it; the
    // upper bound itself, cloud_operation_task, is named there.
    if (tag < tag_of(task_type::trinity_listing_task) ||
        tag > tag_of(task_type::cloud_operation_task))
        return false;
    switch (static_cast<task_type>(tag)) {
    case task_type::share_task:
    case task_type::unshare_task:
    case task_type::share_query_task:
    case task_type::link_proppatch_task:
    case task_type::pending_task:
    case task_type::fallback_task:
    case task_type::activity_guard_task:
    case task_type::cloud_operation_task:
        return false;
    default:
        return true;
    }
}

} // namespace velbox::core::detail
