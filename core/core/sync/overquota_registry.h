// Uploads the server refused for lack of space, by path and by size: a file
// listed again with another size updates its entry, and once space frees up
// the uploads that now fit can be retried, largest first.
#pragma once

#include "core/util/path.h"

#include <cstdint>
#include <map>
#include <optional>

namespace velbox::core::detail {

// The size key alone carries what an entry says.
struct overquota_item {};

class overquota_registry {
public:
    // Entries of equal size keep the order they came in.
    using entries = std::multimap<std::uint64_t, overquota_item>;

    // Registers the path with its size; an entry the path had is dropped first.
    entries::iterator add(const util::path& p, std::uint64_t size);
    // False when the path had no entry.
    bool remove(const util::path& p);
    std::optional<std::uint64_t> size_of(const util::path& p) const;
    // The path of an entry chosen by size.
    const util::path& path_of(entries::const_iterator e) const;
    const entries& by_size() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    void clear();

private:
    entries entries_;
    std::map<util::path, entries::iterator, util::path_less> paths_;
    std::map<const overquota_item*, util::path> back_;
};

} // namespace velbox::core::detail
