// The snapshot of the core's transfer work that the daemon shows: totals,
// speed, task count and per-file progress of uploads, downloads and digest
// builds, and the recently synchronised items.
#pragma once

#include "core/core/index/index_services.h"
#include "core/util/path.h"

#include <cstdint>
#include <list>
#include <map>

namespace velbox::core::detail {

struct core_queue_details {
    struct item {
        std::uint64_t done = 0;
        std::uint64_t remaining = 0;
        // Milliseconds since the transfer started, as of its last report.
        std::uint64_t elapsed_ms = 0;
    };
    struct section {
        std::uint64_t done = 0;
        std::uint64_t remaining = 0;
        std::uint64_t speed = 0; // bytes per second
        std::uint64_t count = 0; // entries of the progress table, named or not
        std::map<util::path, item, util::path_less> items;
    };

    section uploads;
    section downloads;
    section digests;
    recent_item_list recent_items;
};

} // namespace velbox::core::detail
