#include "core/core/base/core_base.h"

namespace velbox::core::detail {

bool core_base::is_sync_meta_path(const util::path& p) {
    const util::path meta = root_ / ".sync";
    return p == meta || p.is_inside(meta);
}

} // namespace velbox::core::detail
