#include "core/core/base/core_base.h"

namespace velbox::core::detail {

void core_base::complete_all_jobs() {
    jobs_.jobs.clear();
}

void core_base::resume_cancelled_jobs() {}

void core_base::release_job_waits(const std::string&) {}

} // namespace velbox::core::detail
