// The core's log texts: quoting of paths, durations and photostream results.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <string>

namespace velbox::core::detail {

// The text between two double quotes. Bytes below 0x20 are written as "\x"
// and two hex digits, so that a name cannot forge a log line.
std::string quote_text(const std::string& text);
// quote_text(a), then " (" quote_text(b) ")" when b is not empty.
std::string quote_path_pair(const std::string& a, const std::string& b);
// The duration in one unit: ms, seconds, minutes or hours.
std::string duration_text(const boost::posix_time::time_duration& d);
// Text of a photostream job result.
std::string item_result_text(int result);

} // namespace velbox::core::detail
