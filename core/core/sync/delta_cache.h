// Deltas prepared by digest tasks for the uploads: each diff rebuilds a new
// content from the server's version, found by the pair of their sha256.
#pragma once

#include "core/linux/delta_plan.h"
#include "core/util/hashes.h"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index_container.hpp>

#include <memory>

namespace velbox::core::detail {

struct delta_pair {
    std::shared_ptr<digest_diff> diff;
    util::sha256 key;  // sha256 of `from` followed by `to`
    util::sha256 from; // the server's version
    util::sha256 to;   // the local file
};

// The key an upload computes from its base content and its new content.
util::sha256 delta_key(const util::sha256& from, const util::sha256& to);

namespace delta_index {
struct by_key {};
struct by_from {};
struct by_to {};
namespace mi = boost::multi_index;
template <class Tag, util::sha256 delta_pair::*Field>
using sha_index = mi::hashed_non_unique<mi::tag<Tag>, mi::member<delta_pair, util::sha256, Field>,
                                        util::sha256::hash>;
} // namespace delta_index

using delta_cache = boost::multi_index::multi_index_container<
    delta_pair,
    boost::multi_index::indexed_by<delta_index::sha_index<delta_index::by_key, &delta_pair::key>,
                                   delta_index::sha_index<delta_index::by_from, &delta_pair::from>,
                                   delta_index::sha_index<delta_index::by_to, &delta_pair::to>>>;

} // namespace velbox::core::detail
