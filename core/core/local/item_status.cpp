// Item status codes: the most important one of the core, the codes kept in
// the index, the passes that give failed items another chance, and fault
// reports.
#include "core/core/base/core_texts.h"
#include "core/core/local/local_side.h"

#include <map>
#include <mutex>
#include <utility>

namespace velbox::core::detail {

namespace {

using node = trinity::node;

// The node after n's whole subtree in pre-order.
node* after_subtree(node* n) {
    return n->last()->next;
}

} // namespace

void local_side::report_item_status(const util::path& p, int item_code, bool recursive) {
    const auto code = static_cast<std::uint32_t>(item_code);
    // A lower rank is more important. The comparison is strict, so among codes of equal rank the
    // first one reported keeps its path.
    if (status_rank(code) < status_rank(static_cast<std::uint32_t>(error_code_))) {
        error_path_ = p;
        error_code_ = item_code;
    }
    node* n = trinity_.find(p);
    if (n != trinity_.end()) {
        // Without `recursive` the stop is the very next node, so only n gets the code.
        node* stop = recursive ? after_subtree(n) : n->next;
        for (node* i = n; i != stop; i = i->next)
            trinity_.prop_update_node(i, code, trinity_handler_);
        // The listing marks come off the whole subtree even when only n got the code. A reduce
        // looks again only at items whose marks it grants anew, so marks left on would keep these
        // items from being retried.
        for (node* i = n; i != after_subtree(n); i = i->next)
            trinity_.test_and_clear_state_flags_at(i, trinity::local_listed_bit |
                                                          trinity::remote_listed_bit);
    }
    // The event does not depend on the index: it is posted even when no node exists at p, but only
    // while the core can work.
    if (can_work())
        post_core_events(
            core_event::core_event_with_path_error(14, typed_path{p, is_directory(p)}, item_code));
}

void local_side::clear_item_errors() {
    // The pending pair and the current pair go together, so that no old code outranks the next one
    // reported.
    pending_error_code_ = 0;
    pending_error_path_ = util::path();
    error_code_ = 0;
    error_path_ = util::path();
}

// Pre-order walk of [from, stop) over the nodes whose counters show a
// failure (others are skipped with their subtree): `pick` says, by status
// code, whether a node is collected and whether the walk enters its children.
template <class Pick>
std::vector<util::path> local_side::collect_failed(trinity::node* from, trinity::node* stop,
                                                   Pick pick) {
    // Paths are gathered, not nodes, and callers act on them after the walk, so their changes to
    // the index cannot upset the iteration.
    std::vector<util::path> collected;
    for (node* n = from; n != stop;) {
        const auto* record = n->value.record.get();
        bool collect = false, enter = false;
        // A node whose counter is zero keeps both answers false, and the walk jumps over its
        // subtree without asking `pick`.
        if (record && record->failed != 0)
            pick(record->status_code, collect, enter);
        if (collect)
            collected.emplace_back(trinity::full_path(n));
        // `collect` and `enter` are independent: a node can be collected and its children still
        // visited, or neither.
        n = enter ? n->next : after_subtree(n);
    }
    return collected;
}

void local_side::recompute_item_errors() {
    std::set<std::uint32_t> retry{3, 6, 16};
    // Code 7 is retried only when no space monitor exists or the monitor reports no error.
    if (!space_monitor_ || !space_monitor_->error())
        retry.insert(7);
    clear_item_errors();
    bool disk_low = false;
    const auto collected = collect_failed(trinity_.begin(), trinity_.end(),
                                          [&](std::uint32_t code, bool& collect, bool& enter) {
                                              collect = retry.count(code) != 0;
                                              // Only nodes with code 0 are entered, such as a
                                              // folder that is fine itself but has a failure
                                              // below. Under a node with its own code the walk
                                              // does not search, whether or not that code is
                                              // retried.
                                              enter = code == 0;
                                              // Relies on `collect` having been set just above: it
                                              // notes a code 7 that is held back this time.
                                              disk_low |= code == 7 && !collect;
                                          });
    for (const auto& p : collected)
        trinity_.reduce(p, trinity_handler_);
    // Items held back get their next chance from the timer, as nothing in this pass touched them.
    if (disk_low)
        arm_error_recheck_timer();
}

void local_side::recheck_local_errors() {
    clear_item_errors();
    const auto collected = collect_failed(trinity_.begin(), trinity_.end(),
                                          [](std::uint32_t code, bool& collect, bool& enter) {
                                              collect = code == 22 || code == 19;
                                              // Unlike recompute_item_errors, this walk also goes
                                              // below nodes with other codes. It stops at a
                                              // collected one, since the change noted for it
                                              // covers its subtree.
                                              enter = !collect;
                                          });
    for (const auto& p : collected) {
        trinity_.prop_update_at(p, trinity_handler_);
        // The item is not reduced here but noted as a local change of the whole subtree, with a
        // reduce after the listing.
        note_local_change(p, true, true, true, false);
    }
}

bool local_side::retry_read_only_items(node* start) {
    // Read-only failures are collected and the walk goes on below them.
    const auto collected = collect_failed(start, after_subtree(start),
                                          [](std::uint32_t code, bool& collect, bool& enter) {
                                              collect = code == 5;
                                              enter = code == 0 || code == 5;
                                          });
    // With nothing to retry the error state is left alone; it is cleared only when a retry
    // follows.
    if (collected.empty())
        return false;
    clear_item_errors();
    for (const auto& p : collected) {
        trinity_.prop_update_at(p, trinity_handler_);
        trinity_.reduce(p, trinity_handler_);
    }
    return true;
}

void local_side::post_index_event() {
    // Before the remote index is ready the event is dropped, not kept for later.
    if (remote_index_ready_)
        post_core_events(core_event(25));
}

void local_side::report_task_fault(const std::string& key, int fault) {
    auto t = find_task(key);
    // The test is for equality, so a fourth attempt does not report the fault again.
    if (t && t->attempts() == 3)
        report_fault(fault);
}

void local_side::report_fault(int fault) {
    if (uid_.empty())
        return;
    // Built once, on the first call that gets here, and never freed, so it stays usable while the
    // program exits.
    static const std::map<int, std::pair<std::string, int>>* table = [] {
        return new std::map<int, std::pair<std::string, int>>{
            {0, {"unknown", 5001}},
            {1, {"sync-forbidden", 5002}},
            {2, {"sync-not-found", 5003}},
            {3, {"sync-mapped", 5004}},
            {4, {"sync-conflict", 5005}},
            {5, {"sync-corrupted", 5006}},
            {6, {"xmpp-long-connect", 5007}},
            {7, {"index-no-response", 5008}},
            {8, {"index-unexpected-status", 5009}},
            {9, {"index-broken-stream", 5010}},
            {10, {"index-timeout", 5011}},
        };
    }();
    auto at = table->find(fault);
    // A number outside the table is ignored and does not fall back to the "unknown" entry: 10
    // writes code 5011 and logs "index-timeout", while 11 does nothing.
    if (at == table->end())
        return;
    write_activity_code(at->second.second, false);
    log_line("Fault report " + uid_ + " / " + at->second.first);
}

} // namespace velbox::core::detail
