// Long jobs of the core on which tasks wait, and their registry.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

namespace velbox::core::detail {

class core_job {
public:
    virtual ~core_job() = default;
};

struct job_registry {
    std::list<std::shared_ptr<core_job>> jobs;
    std::uint64_t count = 0;
};

struct job_wait_table {
    std::list<std::shared_ptr<core_job>> waits;
};

} // namespace velbox::core::detail
