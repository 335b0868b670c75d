// The dispatch of index actions and the item state reports: the sync-mode
// gate, the actions handled in place (indexing a local file, index requests,
// reduces) and the core events of completed, incompleted, failed,
// synchronized and vanished items.
#include "core/core/sync/item_sides.h"
#include "core/core/sync/sync_side.h"

#include <set>

namespace velbox::core::detail {

using ev = trinity::event;

// Entry point for index events, called with the node they concern. Event numbers 0 to 7 are
// changes to one side and may be stopped by the sync mode; higher numbers skip that gate. Each
// case then hands the node to one handler, or queues an index request or a reduce. A null node or
// a number outside 0 to 25 is dropped before anything is read.
void sync_side::on_trinity_event(node* n, trinity::event e) {
    const int v = static_cast<int>(e);
    if (v < 0 || v > 25 || !n)
        return;
    // Bit 0x1 guards the server, bit 0x2 the local tree.
    static constexpr std::uint32_t remote_side = 0x1, local_side_bit = 0x2;
    // Odd numbers up to 7 write to the server, even ones to the local tree. With sync_mode_ at
    // 0x1, event 3 is dropped while event 2 passes; with 0x3 all eight are dropped.
    if (v <= 7) {
        const bool changes_remote = v == 1 || v == 3 || v == 5 || v == 7;
        if (sync_mode_ & (changes_remote ? remote_side : local_side_bit))
            return;
    }
    switch (e) {
    case ev::remove_local:
        // The monitor lets go of the subtree first, while the path can still be read from the
        // node; the removal handler comes after it.
        remove_monitor_subtree(util::path(trinity::full_path(n)));
        on_event_remove_local(n);
        break;
    case ev::remove_remote:
        on_event_remove_remote(n);
        break;
    case ev::download_file:
        on_event_download(n);
        break;
    case ev::upload_file:
        on_event_upload(n);
        break;
    case ev::download_link:
        on_event_download_link(n);
        break;
    case ev::upload_link:
        on_event_upload_link(n);
        break;
    case ev::create_directory:
        on_event_create_directory(n);
        break;
    case ev::create_collection:
        on_event_create_collection(n);
        break;
    case ev::local_added:
        on_event_directory_appeared(n);
        break;
    case ev::index_local:
        index_local_file(n);
        break;
    case ev::local_removed:
        on_event_local_changed(n);
        break;
    case ev::remote_added:
        exclude_on_item_created(n);
        break;
    case ev::remote_removed:
        on_event_remote_gone(n);
        break;
    case ev::synchronized:
        on_event_item_synchronized(n);
        break;
    case ev::refresh_index: {
        // The node may have no record, or a record without aliases; either way the request goes
        // out with an empty version and no delay.
        const auto& r = n->value.record;
        duration none(0, 0, 0);
        queue_index_request(r && !r->aliases.empty() ? r->aliases.front().version : std::string(),
                            true, none);
        break;
    }
    case ev::verify_remove:
        pending_delete_verification(n);
        break;
    case ev::verify_upload:
        pending_verification(n);
        break;
    case ev::reduce_local:
        // The second argument names the sides to reduce: 1 local, 2 remote, 3 both.
        queue_reduce(util::path(trinity::full_path(n)), 1);
        break;
    case ev::reduce_remote:
        queue_reduce(util::path(trinity::full_path(n)), 2);
        break;
    case ev::reduce_both:
        queue_reduce(util::path(trinity::full_path(n)), 3);
        break;
    case ev::conflict:
        resolve_conflict(n);
        break;
    case ev::retry:
        on_event_retry(n);
        break;
    case ev::completed:
        trinity_completed(n);
        break;
    case ev::incompleted:
        trinity_incompleted(n);
        break;
    case ev::failed:
        trinity_failed(n);
        break;
    case ev::removed:
        on_event_item_gone(n);
        break;
    }
}

// Gives a local file its digests in the index. A file whose status is already in the digest bank
// is indexed at once without being read; otherwise a digest task is queued. A node without a local
// record is left alone.
void sync_side::index_local_file(node* n) {
    const local_item* l = n->value.local.record();
    if (!l)
        return;
    const util::file_status status = l->status.to_status();
    // The lookup goes by file status, not by path, so the bank's digests are used only when it
    // knows this status.
    const auto known = digest_bank_.lookup(status);
    if (known.is_set()) {
        trinity_.set_local_at_default(n, local_item_from_status(status, known.md5, known.sha256),
                                      trinity_handler_);
        // The index has just changed here, so the state is written; on the queued path below
        // nothing has changed yet.
        write_state(false);
        return;
    }
    duration delay(0, 0, 0);
    queue_digest_task(util::path(trinity::full_path(n)), status, delay);
}

// --- item state reports --------------------------------------------------------

namespace {
// Shared by the three reports below, which differ only in the event kind: 12 completed, 11
// incompleted, 13 failed.
core_event path_event(int kind, const util::path& p, bool directory, const std::string& url) {
    return core_event::core_event_with_path(kind, typed_path{p, directory}, url);
}
} // namespace

void sync_side::trinity_completed(node* n) {
    if (can_work())
        post_core_events(path_event(12, util::path(trinity::full_path(n)), is_directory_node(n),
                                    trinity_.item_url(n)));
}

void sync_side::trinity_incompleted(node* n) {
    if (can_work())
        post_core_events(path_event(11, util::path(trinity::full_path(n)), is_directory_node(n),
                                    trinity_.item_url(n)));
}

void sync_side::trinity_failed(node* n) {
    if (can_work())
        post_core_events(path_event(13, util::path(trinity::full_path(n)), is_directory_node(n),
                                    trinity_.item_url(n)));
}

// Unlike the reports above, this one takes the directory flag from the path instead of the node,
// and it carries no item URL.
void sync_side::on_event_item_gone(node* n) {
    if (!can_work())
        return;
    const util::path p(trinity::full_path(n));
    post_core_events(
        core_event::core_event_with_path_descriptor(15, typed_path{p, is_directory(p)}));
}

// Reports a synchronized item together with a share state from 0 to 4, worked out from the flag
// word of its remote side.
void sync_side::on_event_item_synchronized(node* n) {
    if (!can_work())
        return;
    const trinity_item& it = n->value;
    std::uint32_t word = 0;
    // A redundant remote side holds no record of its own, so the word is taken from the stable
    // record. With neither, the word stays 0 and the state is 0.
    if (const auto* r = it.remote.record())
        word = r->kind_flags;
    else if (it.remote.redundant() && it.stable_record())
        word = it.stable_record()->status.word();
    int state = 0;
    // The first match wins, in the order 0x40, 0x200, 0x100, 0x400. A word of 0x140 gives state 1,
    // so the read-only retry in the 0x100 branch does not run for it.
    if (word & 0x40)
        state = 1;
    else if (word & 0x200)
        state = 2;
    else if (word & 0x100) {
        retry_read_only_items(n);
        state = 3;
    } else if (word & 0x400)
        state = 4;
    post_core_events(core_event::core_event_with_item_share(
        10, typed_path{util::path(trinity::full_path(n)), remote_is_collection(it)},
        trinity_.item_url(n), state));
}

// Decides whether an item gets another attempt. One with an empty local status never does: it is
// reported as an error if its status code is still 0, and otherwise left as it is.
void sync_side::on_event_retry(node* n) {
    const trinity_item& it = n->value;
    const util::path p(trinity::full_path(n));
    if (const auto* l = it.local.record(); l && l->status.is_empty()) {
        if (it.status_code() == 0)
            report_item_error(p);
        return;
    }
    static const std::set<std::uint32_t> retryable{3, 6, 7, 16};
    // An item with both sides null is retried whatever its code. Code 6 is retried with its sides
    // present; code 5 is not.
    if (retryable.count(it.status_code()) || (it.local.null() && it.remote.null())) {
        trinity_.prop_update(n, trinity_handler_);
        // Both listed bits are merged in after the update, for the local and the remote side
        // alike.
        trinity_.merge_state_flags_at(n, trinity::local_listed_bit | trinity::remote_listed_bit);
    }
}

} // namespace velbox::core::detail
