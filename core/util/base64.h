// Standard Base64 (RFC 4648 section 4) with "=" padding and no line breaks.
#pragma once

#include <string>

namespace velbox::util {

std::string base64_encode(const std::string& bytes);

} // namespace velbox::util
