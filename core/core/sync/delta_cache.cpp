// The delta cache: entries added by the combined digest-and-delta build and
// pruned once the index refers to neither of their contents.
#include "core/core/sync/delta_cache.h"
#include "core/core/sync/sync_side.h"

namespace velbox::core::detail {

util::sha256 delta_key(const util::sha256& from, const util::sha256& to) {
    util::sha256_hasher h;
    h.reset();
    h.update(from.data(), sizeof from);
    h.update(to.data(), sizeof to);
    return h.finish();
}

namespace {
std::string short_hex(const util::sha256& s) {
    return s.empty() ? std::string("0") : s.to_hex().substr(0, 8);
}
} // namespace

void sync_side::add_delta(const std::shared_ptr<digest_diff>& diff, const util::sha256& from,
                          const util::sha256& to) {
    delta_cache_.insert(delta_pair{diff, delta_key(from, to), from, to});
}

std::shared_ptr<digest_diff> sync_side::find_delta(const util::sha256& key) const {
    const auto& by_key = delta_cache_.get<delta_index::by_key>();
    auto it = by_key.find(key);
    return it == by_key.end() ? nullptr : it->diff;
}

void sync_side::prune_delta_cache() {
    auto& entries = delta_cache_.get<delta_index::by_key>();
    for (auto it = entries.begin(); it != entries.end();) {
        if (trinity_.known_sha256_set_contains(it->from) ||
            trinity_.known_sha256_in_index(it->to)) {
            ++it;
            continue;
        }
        log_ << "DIGEST delta from " << short_hex(it->from) << " to " << short_hex(it->to)
             << " removed" << std::endl;
        it = entries.erase(it);
    }
}

} // namespace velbox::core::detail
