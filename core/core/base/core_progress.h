// Transfer progress and speed measurement.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace velbox::core::detail {

struct speed_window {
    std::int64_t sample_us = 500000;
    std::int64_t window_us = 3500000;
    std::int64_t span_us = 3000000;
    boost::posix_time::ptime start;
    std::list<std::uint64_t> samples;
    void clear() { *this = speed_window(); }
};

struct progress_entry {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

struct progress_table {
    std::map<std::string, progress_entry> entries;
    void clear() { entries.clear(); }
};

} // namespace velbox::core::detail
