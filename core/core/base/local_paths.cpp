#include "core/core/base/core_base.h"

#include <sys/stat.h>

namespace velbox::core::detail {

bool core_base::is_sync_meta_path(const util::path& p) {
    const util::path meta = root_ / ".sync";
    return p == meta || p.is_inside(meta);
}

util::path core_base::local_path(const util::path& p) {
    return p.empty() ? root_ : root_ / p;
}

bool core_base::is_directory(const util::path& p) {
    struct stat st;
    return ::stat(local_path(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace velbox::core::detail
