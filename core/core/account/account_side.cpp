#include "core/core/account/account_side.h"

namespace velbox::core::detail {

account_side::account_side() = default;
account_side::~account_side() = default;

} // namespace velbox::core::detail
