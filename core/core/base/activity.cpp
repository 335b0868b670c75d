#include "core/core/base/core_base.h"

namespace velbox::core::detail {

void core_base::arm_tree_hash_writer(bool) {}

void core_base::update_activity_tree_hash(bool) {}

void core_base::report_activity_settings() {}

} // namespace velbox::core::detail
