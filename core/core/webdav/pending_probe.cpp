// The start of a pending task: while the path still carries pending marks,
// wait, ask for a fresh remote index, then for a PROPFIND of the path, and
// at last give up and let the index evaluate the item again.
#include "core/core/base/core_texts.h"
#include "core/core/webdav/webdav_side.h"

namespace velbox::core::detail {

namespace {
using boost::posix_time::seconds;
constexpr int accepted_mark_kind = 2;
constexpr std::uint32_t listed_bits = 3;
} // namespace

bool webdav_side::has_pending_marks(const util::path& p) {
    node* n = trinity_.find(p);
    return n != trinity_.end() && n->value.record && !n->value.record->empty();
}

std::string webdav_side::request_remote_index_now() {
    duration now = seconds(0);
    return queue_index_request(std::string(), true, now);
}

void webdav_side::pending_probe_start(const util::path& p, const std::string& key) {
    auto* t = task_as<pending_task>(find_task(key));
    if (!t)
        return;
    if (!has_pending_marks(p)) {
        end_task(key, task_end_type::removed, std::nullopt);
        return;
    }
    if (has_alias(p, special_item_id(accepted_mark_kind))) {
        // The server carries the operation out later: wait for listings.
        add_dependency(key, request_remote_index_now());
        retry_task_after(key, seconds(900), false, 3);
        return;
    }
    const std::uint32_t stage = t->probe_stage;
    switch (stage) {
    case 0:
        t->probe_stage = 1;
        retry_task_after(key, seconds(15), false, 3);
        return;
    case 1:
        t->probe_stage = 2;
        log_ << "PENDING " << quote_text(p.native()) << " diff" << std::endl;
        add_dependency(key, request_remote_index_now());
        return;
    case 2:
        t->probe_stage = 3;
        log_ << "PENDING " << quote_text(p.native()) << " probing" << std::endl;
        add_dependency(key, queue_noop_propfind(p));
        return;
    default:
        end_task(key, task_end_type::removed, std::nullopt);
        trinity_.clear_alias_lists(p, false);
        if (node* n = trinity_.find(p); n != trinity_.end())
            trinity_.test_and_clear_state_flags_at(n, listed_bits);
        trinity_.reduce(p, trinity_handler_);
        return;
    }
}

} // namespace velbox::core::detail
