#include "core/core/share/share_side.h"

namespace velbox::core::detail {

share_side::share_side() = default;
share_side::~share_side() = default;

} // namespace velbox::core::detail
