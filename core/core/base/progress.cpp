#include "core/core/base/core_base.h"

namespace velbox::core::detail {

void core_base::clear_progress() {
    download_speed_.clear();
    upload_speed_.clear();
    queue_progress_.clear();
    upload_progress_.clear();
    download_progress_.clear();
}

} // namespace velbox::core::detail
