// Tests on the index around a path that task start routines use, and the
// shortcuts that queue a ready-made task.
#include "core/core/tasks/task_engine.h"

namespace velbox::core::detail {

namespace {
constexpr std::uint32_t share_bits = 0x100 | 0x200 | 0x400;

// The node of `p`, or null when the index has no item there.
trinity::node* find_item(trinity& index, const util::path& p) {
    // The empty path stands for the root here and never reaches the index's find.
    if (p.empty())
        return index.root();
    trinity::node* n = index.find(p);
    return n == index.end() ? nullptr : n;
}

// Pre-order walk of a subtree; `f` returns false to stop everything, and
// may ask not to descend by setting `descend` false.
template <class F>
bool walk(trinity::node* n, F& f) {
    // The flag is fresh for each node, so a callback that clears it skips only that node's
    // children; siblings are still visited.
    bool descend = true;
    if (!f(n, descend))
        return false;
    if (descend)
        for (trinity::node* c = n->first_child(); c; c = c->next_sibling())
            if (!walk(c, f))
                return false;
    return true;
}

// A local record that holds what the stable side holds: listed again (a
// folder moved here is listed anew) and not yet decided, it is what the
// reduce takes for redundant, no change made here.
bool holds_the_synced_content(const trinity_item& item) {
    const local_item* l = item.local.record();
    const stable_item* s = item.stable.record();
    if (!l || !s)
        return false;
    // Two records of kind value 2 match without any look at their hashes.
    if (l->status.kind_value() == 2 && s->status.kind_value() == 2)
        return true;
    if (l->hashes && s->hashes)
        return l->hashes->sha256_ == s->hashes->sha256_;
    // Reached when at least one side lacks hashes. If the stable side is the one lacking them the
    // answer is false; otherwise the statuses decide.
    return s->hashes && l->status.same_local(s->status);
}
} // namespace

// Tests the proper ancestors from the top down, and the first one carrying any of the bits
// decides. For a/b/c that is a, then a/b, never a/b/c itself. A missing ancestor ends the walk
// with false.
bool task_engine::walk_remote_word(const util::path& p, std::uint32_t bits, bool share_test) {
    util::path prefix;
    std::vector<std::string> parts;
    for (const auto& c : p)
        parts.emplace_back(c);
    if (parts.size() < 2)
        return false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        prefix /= util::path(parts[i]);
        trinity::node* n = find_item(trinity_, prefix);
        if (!n)
            return false;
        const std::uint32_t word = n->value.remote_word();
        // Without share_test, bit 0x200 on the deciding ancestor turns the answer to false. With
        // bits 0x500, a word of 0x100 gives true and 0x300 gives false, while 0x200 alone does not
        // match and the walk goes on.
        if (word & bits)
            return share_test ? true : (word & 0x200) == 0;
    }
    return false;
}

bool task_engine::ancestor_status_test(const util::path& p) {
    return walk_remote_word(p, 0x100 | 0x400, false);
}

bool task_engine::ancestor_has_share_flags(const util::path& p) {
    return walk_remote_word(p, share_bits, true);
}

bool task_engine::subtree_has_share_flags(const util::path& p) {
    trinity::node* n = find_item(trinity_, p);
    if (!n)
        return false;
    bool found = false;
    auto f = [&](trinity::node* x, bool&) {
        // Each visit overwrites the result, which is sound only because the walk stops at the
        // first hit. The node of p itself is tested too.
        found = (x->value.remote_word() & share_bits) != 0;
        return !found;
    };
    walk(n, f);
    return found;
}

bool task_engine::subtree_has_remote_item(const util::path& p) {
    trinity::node* n = find_item(trinity_, p);
    if (!n)
        return false;
    bool found = false;
    auto f = [&](trinity::node* x, bool&) {
        found = x->value.remote.record() != nullptr;
        return !found;
    };
    walk(n, f);
    return found;
}

// Returns whether the subtree has a local item that is neither redundant nor equal to the stable
// side. Only then is out written: 1 if the items met were empty, 0 as soon as one is not. On false
// the caller's value stays untouched.
bool task_engine::subtree_local_items_empty(const util::path& p, int& out) {
    trinity::node* n = find_item(trinity_, p);
    if (!n)
        return false;
    bool met = false;
    auto f = [&](trinity::node* x, bool& descend) {
        const auto& item = x->value;
        if (!item.local.present()) {
            // Nothing below an item without a local side is looked at, but its siblings are.
            descend = false;
            return true;
        }
        if (item.local.redundant() || holds_the_synced_content(item))
            return true;
        if (!met) {
            met = true;
            out = 1;
        }
        if (!item.local.record()->status.is_empty()) {
            out = 0;
            return false;
        }
        // An empty item settles its whole subtree, so its children are not visited.
        descend = false;
        return true;
    };
    walk(n, f);
    return met;
}

bool task_engine::local_file_unchanged(const util::path& p) {
    trinity::node* n = find_item(trinity_, p);
    if (!n || !(n->value.flags & 0x10))
        return false;
    const auto& item = n->value;
    // A redundant local side is compared through the stable record when there is one; otherwise
    // the local record serves. With neither, the file cannot be called unchanged.
    const trinity_local_status* recorded = nullptr;
    if (item.local.redundant() && item.stable.record())
        recorded = &item.stable.record()->status;
    else if (item.local.record())
        recorded = &item.local.record()->status;
    if (!recorded)
        return false;
    util::file_status now;
    util::get_file_status_nothrow(now, local_path(p), true);
    // All four values must agree. A file replaced by another of the same size and time still
    // differs by its id.
    return now.kind.kind() == recorded->kind_value() && now.id == recorded->fid() &&
           now.mtime == recorded->mtime && now.size == recorded->size;
}

std::string task_engine::queue_noop_propfind(const util::path& p) {
    boost::weak_ptr<task_engine> weak = self_as<task_engine>();
    return queue_propfind(p, [weak, p] {});
}

// The key depends on the path alone. A second call while the first task is registered returns that
// task's key, and the flags given the first time stay in force.
std::string task_engine::queue_local_delete_task(const util::path& p, std::uint32_t flags) {
    const std::string key = make_task_key(tag_of(task_type::local_delete_task), p.native());
    boost::weak_ptr<task_engine> weak = self_as<task_engine>();
    return queue_task(std::make_shared<local_delete_task>(
        [weak, p](const std::string& k) {
            if (auto self = weak.lock())
                self->local_delete_start(p, k);
        },
        key, p, flags));
}

void task_engine::clear_item_state_flags(const util::path& p, std::uint32_t flags) {
    trinity_.clear_state_flags(p, flags);
}

} // namespace velbox::core::detail
