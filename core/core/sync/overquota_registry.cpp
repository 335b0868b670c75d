/*
 * Keeps three views of one set of entries in step: a multimap ordered by size that owns them, a
 * path map of iterators into it, and a reverse map keyed by each entry's address. Multimap nodes
 * stay where they are, so iterators and addresses hold until their entry is erased.
 */
#include "core/core/sync/overquota_registry.h"

#include "core/core/sync/sync_side.h"

namespace velbox::core::detail {

overquota_registry::entries::iterator overquota_registry::add(const util::path& p,
                                                              std::uint64_t size) {
    remove(p);
    // A new entry goes after those of the same size.
    auto e = entries_.emplace(size, overquota_item{});
    paths_.emplace(p, e);
    back_.emplace(&e->second, p);
    return e;
}

bool overquota_registry::remove(const util::path& p) {
    auto it = paths_.find(p);
    if (it == paths_.end())
        return false;
    // Goes first, because its key is the address of the entry that the next line destroys.
    back_.erase(&it->second->second);
    entries_.erase(it->second);
    paths_.erase(it);
    return true;
}

std::optional<std::uint64_t> overquota_registry::size_of(const util::path& p) const {
    auto it = paths_.find(p);
    if (it == paths_.end())
        return std::nullopt;
    return it->second->first;
}

const util::path& overquota_registry::path_of(entries::const_iterator e) const {
    return back_.at(&e->second);
}

void overquota_registry::clear() {
    back_.clear();
    paths_.clear();
    entries_.clear();
}

std::optional<bool> sync_side::update_overquota_size(const util::path& p, std::uint64_t size,
                                                     bool owner) {
    overquota_registry& r = owner ? overquota_owner_ : overquota_own_;
    if (r.empty())
        return std::nullopt;
    const auto known = r.size_of(p);
    if (!known)
        return std::nullopt;
    if (*known == size)
        return false;
    add_overquota_item(r, p, size);
    // True means the file shrank: 10 recorded and 7 now gives true, 12 gives false.
    return size < *known;
}

} // namespace velbox::core::detail
