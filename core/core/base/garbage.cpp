#include "core/core/base/core_base.h"

namespace velbox::core::detail {

void core_base::collect_garbage() {}

} // namespace velbox::core::detail
