// The client's rendering of the daemon's status object, as the status
// command prints it.
#pragma once

#include <json/value.h>

#include <string>

namespace velbox {

// False (and `out` untouched) for a JSON null value.
bool format_status(const Json::Value& status, std::string& out);

} // namespace velbox
