#include "core/core/base/core_base.h"

namespace velbox::core::detail {

void core_base::flush_install_events() {}

} // namespace velbox::core::detail
