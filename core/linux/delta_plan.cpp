/*
 * Tells from a plan's shape whether it is a real delta or needs a request.
 */
#include "core/linux/delta_plan.h"

namespace velbox::core {

bool digest_diff::is_delta(const digest_diff& diff, std::uint64_t new_size) {
    if (diff.ranges.empty())
        return false;
    // With new_size 100, a lone range copying 100 bytes is no delta.
    if (diff.ranges.size() == 1)
        return !(diff.ranges[0].is_literal() || diff.ranges[0].length == new_size);
    return true;
}

bool digest_patch::needs_request(const digest_patch& patch, std::uint64_t target_size) {
    return !(patch.parts.size() == 1 && !patch.parts[0].remote &&
             patch.parts[0].length == target_size);
}

} // namespace velbox::core
