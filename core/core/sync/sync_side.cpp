/*
 * Defines the sync layer's constructor and destructor, both defaulted, out of line.
 */
#include "core/core/sync/sync_side.h"

namespace velbox::core::detail {

sync_side::sync_side() = default;
sync_side::~sync_side() = default;

} // namespace velbox::core::detail
