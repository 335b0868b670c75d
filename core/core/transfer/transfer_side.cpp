#include "core/core/transfer/transfer_side.h"

namespace velbox::core::detail {

transfer_side::transfer_side() = default;
transfer_side::~transfer_side() = default;

} // namespace velbox::core::detail
