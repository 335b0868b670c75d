// Read-only views of the index: recent items, items by status and the dump.
#include "core/core/index/trinity.h"
#include "core/core/index/trinity_text.h"

#include <algorithm>
#include <unistd.h>

namespace velbox::core {

using util::md5;

namespace {

using trinity_text::q;
using node = trinity::node;

// The remote and the stable side read alike: the stable side's kind is the
// remote kind it took over.
std::string side_text(const content_hashes* hashes, std::uint32_t kind, const remote_identity* id) {
    // Kinds 2 and 3 are decided before the hashes are looked at, so hashes on a collection or link
    // are not shown. For other kinds the hashes decide: kind 1 with hashes reads as a file, kind 1
    // without them as "invalid", and kind 0 without them as "unknown / link".
    std::string s;
    if (id && !id->name.empty())
        s += q(id->name) + " / ";
    if (kind == 2)
        return s + "collection / " + (id ? id->id.to_hex() : md5().to_hex());
    if (kind == 3)
        return s + "link";
    if (hashes)
        return s + "file / " + (id ? id->id.to_hex() : md5().to_hex()) + " / " +
               hashes->sha256_.to_hex();
    if (kind != 0)
        return s + "invalid";
    return s + "unknown / link";
}

void dump_aliases(std::ostream& out, const trinity_item& it) {
    // The left side is the child's stored name as it is now, not the map key, so a stale mapping
    // shows up in the dump as a mismatch.
    if (!it.alias_map)
        return;
    for (const auto& [name, child] : it.alias_map->by_name)
        out << "DUMP    " << q(child->value.stored_remote_name()) << " -> "
            << q(child->key.native()) << "\n";
}

} // namespace

// Takes up to maximum items in by_sync_time order that still exist under folder. The caller's list
// is replaced as a whole at the end, and its former content is dropped.
void trinity::collect_recent_items(recent_item_list& list, std::size_t maximum,
                                   const std::string& folder) {
    recent_item_list result;
    const auto idx = item_index_.get<by_sync_time>();
    // Three times mark items without a usable sync time. Unset and positive infinity are skipped
    // one by one, while negative infinity ends the walk, which relies on the index placing nothing
    // of interest behind it.
    const std::int64_t unset = sync_time_key(boost::posix_time::ptime());
    const std::int64_t plus = sync_time_key(boost::posix_time::ptime(boost::posix_time::pos_infin));
    const std::int64_t minus =
        sync_time_key(boost::posix_time::ptime(boost::posix_time::neg_infin));
    for (auto it = idx.begin(); it != idx.end() && result.size() < maximum; ++it) {
        if (it->sync_time == unset || it->sync_time == plus)
            continue;
        if (it->sync_time == minus)
            break;
        node* n = it->node;
        const std::string rel = full_path(n);
        std::string full = folder;
        // Both "/data" and "/data/" with "a/b" give "/data/a/b". An empty folder leaves the path
        // relative to the working directory.
        if (!full.empty() && full.back() != '/')
            full += '/';
        full += rel;
        // Skipped items don't count towards maximum, so older ones fill their places.
        if (::access(full.c_str(), F_OK) != 0)
            continue;
        if (is_excluded(n))
            continue;
        const trinity_item& item = n->value;
        bool is_dir = item.has_local() && item.local_status_view().kind_value() == 2;
        const content_hashes* h = item.has_local() ? item.local_hashes() : nullptr;
        result.emplace_back(util::path(rel), util::path(full), is_dir, item.sync_time,
                            h ? h->sha256_.to_hex() : std::string());
    }
    list.swap(result);
}

std::vector<trinity::node*> trinity::nodes_with_status(std::uint32_t code) {
    std::vector<node*> out;
    // The lookup goes by rank rather than by code, so codes that share a rank would be returned
    // together.
    auto range = item_index_.get<by_status_rank>().equal_range(status_rank(code));
    for (auto it = range.first; it != range.second; ++it)
        out.push_back(it->node);
    // The full paths are rebuilt for each comparison, which makes a long result costly to sort.
    std::sort(out.begin(), out.end(),
              [](const node* a, const node* b) { return full_path(a) < full_path(b); });
    return out;
}

// Root's aliases come first, on their own, and each node then prints its own after its sides.
void trinity::dump(std::ostream& out) {
    dump_aliases(out, root()->value);
    for (node* n = begin(); n != end(); n = n->next) {
        const trinity_item& it = n->value;
        out << "DUMP " << quoted_path(n) << "\n";
        if (it.has_local()) {
            out << "DUMP    local: ";
            // A redundant side is tested first because it has no record of its own. Past this
            // test, has_local() means that record() can be dereferenced.
            if (it.local.redundant()) {
                out << "redundant";
            } else {
                const local_item* l = it.local.record();
                std::uint32_t k = l->status.kind_value();
                if (k == 2)
                    out << "directory";
                else if (k == 3)
                    out << "link";
                else if (l->hashes)
                    out << "file / " << l->hashes->sha256_.to_hex();
                else
                    out << "not indexed";
            }
            out << "\n";
        }
        if (it.has_remote()) {
            out << "DUMP    remote: ";
            if (it.remote.redundant()) {
                out << "redundant";
            } else {
                const remote_item* r = it.remote.record();
                out << side_text(r->hashes.get(), r->kind(), &r->identity);
            }
            out << "\n";
        }
        if (const stable_item* s = it.stable.record()) {
            out << "DUMP    stable: "
                << side_text(s->hashes.get(), s->status.kind_value(), &s->identity) << "\n";
        }
        dump_aliases(out, it);
        // Flags, incompleted and failed counts; an item without a record prints 0 for both counts.
        out << "DUMP    " << it.flags << " / " << (it.record ? it.record->incompleted : 0) << " / "
            << (it.record ? it.record->failed : 0) << "\n";
    }
    out.flush();
}

} // namespace velbox::core
