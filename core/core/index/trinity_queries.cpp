// Queries of the index that the core's action handlers and status report
// ask: whether an item is settled, which item's status to show, and the
// remote folders below a node.
#include "core/core/index/trinity.h"

namespace velbox::core {

bool trinity::is_settled(const node* n) const {
    const trinity_item& it = n->value;
    const bool no_aliases = !it.has_aliases();
    if (it.local.redundant() && it.remote.redundant())
        return true;
    if (it.local.null() && it.remote.null())
        return no_aliases;
    if (it.local.null() || it.remote.null())
        return false;
    const local_item* l = it.local_view();
    if (!l)
        return false;
    const std::uint32_t lk = l->status.kind_value();
    if (lk == 2 && it.remote_kind() == 2)
        return no_aliases;
    if (lk != 1 || !l->hashes)
        return false;
    const content_hashes* r = it.remote_hashes();
    return r && r->sha256_ == l->hashes->sha256_ && no_aliases;
}

bool trinity::is_settled_at(const util::path& p) {
    node* n = find(p);
    return n != end() && is_settled(n);
}

trinity::node* trinity::top_status_item() {
    // Ancestor chains compared top-down, each level by its name; an ancestor
    // comes before its descendants.
    auto chain = [](node* x) {
        std::vector<node*> c;
        for (; x && x->parent; x = x->parent)
            c.push_back(x);
        return std::vector<node*>(c.rbegin(), c.rend());
    };
    auto before = [&](node* a, node* b) {
        const auto ca = chain(a), cb = chain(b);
        for (std::size_t i = 0; i < ca.size() && i < cb.size(); ++i) {
            if (ca[i] == cb[i])
                continue;
            return util::path_less()(ca[i]->key, cb[i]->key);
        }
        return ca.size() < cb.size();
    };
    node* best = nullptr;
    std::uint32_t best_rank = 0;
    // Codes of rank 0 come before every ranked code; code 0 never reports.
    auto order = [](std::uint32_t code) { return status_rank(code) == 0 ? 0u : status_rank(code); };
    for (node* x = begin(); x != end(); x = x->next) {
        const std::uint32_t code = x->value.status_code();
        if (code == 0)
            continue;
        const std::uint32_t r = order(code);
        if (!best || r < best_rank || (r == best_rank && before(x, best))) {
            best = x;
            best_rank = r;
        }
    }
    return best ? best : end();
}

std::set<std::string> trinity::subdirectories_of(node* n) {
    std::set<std::string> out;
    node* stop = trinity_tree::subtree_end(n);
    for (node* c = n->next; c != stop; c = c->next) {
        if (!c->value.has_remote() || c->value.remote_kind() != 2)
            continue;
        out.insert(item_url(c));
        c->value.flags &= ~excluded_bit;
    }
    return out;
}

} // namespace velbox::core
