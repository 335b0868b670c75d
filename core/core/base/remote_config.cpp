#include "core/core/base/core_base.h"

namespace velbox::core::detail {} // namespace velbox::core::detail
