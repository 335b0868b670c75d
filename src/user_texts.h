// The words for the core's numbers: core status, core error, the results
// of publish and unpublish requests, each translated in its own message
// context in the global locale at the time of the call (an id without a
// translation is its own text); and byte counts in readable form.
#pragma once

#include <cstdint>
#include <string>

namespace velbox {

// --- state words ---
std::string core_status_name(std::int32_t status);       // context "core status"
std::string core_error_text(std::int32_t error);         // context "core error"
std::string publish_error_text(std::int32_t result);     // context "publish error"
std::string unpublish_error_text(std::int32_t result);   // context "unpublish error"
// --- end of state words ---

// "0 B", "1024 B", "1.50 KB", "2 KB", ... up to "EB"; the unit changes only
// above 1024 of the smaller one.
std::string human_readable_size(std::uint64_t bytes);

} // namespace velbox
