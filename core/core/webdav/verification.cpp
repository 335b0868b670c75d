// Verification of slow or failed remote operations on a path with a pending
// mark, when the remote listing shows the path: a running request gets 5
// more seconds, a failed one whose effect is visible is ended, and a pending
// task whose marks are gone is ended.
#include "core/core/base/core_texts.h"
#include "core/core/sync/registry_walks.h"
#include "core/core/webdav/webdav_side.h"

#include <set>

namespace velbox::core::detail {

namespace {

using boost::posix_time::seconds;

bool record_empty(const trinity_item& it) {
    return !it.has_aliases();
}

// Null when the item has no remote side. Callers test the pointer before they compare hashes.
const content_hashes* remote_hashes_of(const trinity_item& it) {
    if (!it.has_remote())
        return nullptr;
    return it.remote_hashes();
}

} // namespace

// Walks the tasks on the node's path first, then the moves that target it, and only collects the
// keys to end. The tasks themselves are ended after both walks.
void webdav_side::pending_verification(node* n) {
    const util::path p(trinity::full_path(n));
    const std::string qp = "PENDING " + quote_text(p.native());
    std::set<std::string> ended;
    for (const auto& t : tasks_on_path(tasks_, p)) {
        if (task_as<pending_task>(t)) {
            // A pending task goes only once no alias entry is left on the node. While one remains,
            // task and flag 0x20 both stay.
            if (record_empty(n->value)) {
                ended.insert(t->key());
                trinity_.test_and_clear_state_flags_at(n, 0x20);
            }
        } else if (task_as<mkcol_task>(t)) {
            if (t->running()) {
                log_ << qp << " MKCOL slow response" << std::endl;
                // Moved to 5 s from now, earlier than it was set.
                reset_task_timeout(t->key(), seconds(5));
            } else if (remote_is_directory(n->value)) {
                log_ << qp << " failed MKCOL verified" << std::endl;
                ended.insert(t->key());
            }
        } else if (auto* up = task_as<upload_task>(t)) {
            // A directory at the path is enough to prove an MKCOL, but a file there may hold older
            // content. A PUT that is not running therefore counts as done only when the remote
            // SHA-256 equals the one it uploaded.
            if (t->running()) {
                log_ << qp << " PUT slow response" << std::endl;
                reset_task_timeout(t->key(), seconds(5));
            } else if (const content_hashes* h = remote_hashes_of(n->value);
                       h && h->sha256_ == up->sha) {
                log_ << qp << " failed PUT verified" << std::endl;
                ended.insert(t->key());
            }
        }
    }
    const trinity_item& it = n->value;
    if (it.has_remote() && !it.remote.redundant()) {
        const std::uint32_t kind = it.remote_kind();
        // The second argument is true for kind 1 whatever the word holds, and for any other kind
        // when bit 0x10 is set: kind 2 with word 0x30 gives true, kind 2 with word 0x0f gives
        // false.
        const item_id listed =
            move_item_id(it.remote_id(), kind == 1 || (it.remote_word() & 0x10) != 0);
        // The moves are copied out first, so the loop below can reset timeouts and move aliases
        // without holding iterators into the task index.
        std::vector<task_ptr> moves;
        auto targets = tasks_.get<task_index::by_target>().equal_range(p);
        for (auto t = targets.first; t != targets.second; ++t)
            if (task_as<remote_move_task>(*t))
                moves.push_back(*t);
        for (const auto& t : moves) {
            auto* m = task_as<remote_move_task>(t);
            // An item at the destination proves nothing by itself. A move without an id, or with
            // another one, is left untouched.
            if (!m->id || *m->id != listed)
                continue;
            const std::string head =
                "PENDING " + quote_text(m->item_path().native()) + " to " + quote_text(p.native());
            // Here an interrupted task is treated like a running one, unlike in the MKCOL and PUT
            // branches.
            if (t->running() || t->interrupted()) {
                log_ << head << " MOVE slow response" << std::endl;
                reset_task_timeout(t->key(), seconds(5));
            } else {
                log_ << head << " failed MOVE verified" << std::endl;
                ended.insert(t->key());
            }
            // Done for slow and failed moves alike, and before the task ends, while its source
            // path is at hand.
            trinity_.move_alias(m->item_path(), p);
            write_state(false);
        }
    }
    for (const auto& key : ended)
        end_task(key, task_end_type::removed, std::nullopt);
    write_state(false);
}

// Reads nothing from the remote side, so the caller must already know that the path is gone there.
void webdav_side::pending_delete_verification(node* n) {
    const util::path p(trinity::full_path(n));
    const std::string qp = "PENDING " + quote_text(p.native());
    // Dropping emptied nodes below may take the node itself.
    const bool unmarked = record_empty(n->value);
    std::set<std::string> ended;
    for (const auto& t : tasks_on_path(tasks_, p)) {
        if (task_as<pending_task>(t)) {
            if (unmarked)
                ended.insert(t->key());
        } else if (task_as<remote_delete_task>(t)) {
            if (t->running()) {
                log_ << qp << " DELETE slow response" << std::endl;
                trinity_.clear_state_flags(p, 0);
                reset_task_timeout(t->key(), seconds(5));
            } else {
                log_ << qp << " failed DELETE verified" << std::endl;
                ended.insert(t->key());
            }
        }
    }
    for (const auto& key : ended)
        end_task(key, task_end_type::removed, std::nullopt);
}

} // namespace velbox::core::detail
