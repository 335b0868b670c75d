// The two texts that describe this machine to the service: a device
// identifier derived from the processor description and the operating
// system's name, release, machine and version.
#pragma once

#include <string>

namespace velbox {

// Sets `device_id` to the MD5 (32 lower-case hex digits) of what one read of
// /proc/cpuinfo returns, at most 16384 bytes; leaves it as passed when
// nothing can be read. `os_text` becomes "lin <sysname> <release> <machine>
// <version>". Never fails.
void install_device_info(std::string& device_id, std::string& os_text);

} // namespace velbox
