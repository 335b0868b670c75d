#include "core/core/base/core_base.h"

namespace velbox::core::detail {

int core_base::current_status() {
    static const int table[5] = {1, 2, 3, 0, 4};
    return status_ >= 1 && status_ <= 5 ? table[status_ - 1] : 0;
}

bool core_base::can_work() {
    return !root_.empty() && status_ != 0 && (!token_.empty() || !login_.empty());
}

} // namespace velbox::core::detail
