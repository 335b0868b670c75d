// The escape of the core's form bodies and form paths.
#pragma once

#include <string>

namespace velbox::core::detail {

// Bytes below 0x20, from 0x80 up and the 21 delimiters (blank, '"' and
// "#%&'*+,:;<>?[]^`{|}") become "%XX" with upper-case digits; "/", "=" and
// every other byte stay.
std::string form_escape(const std::string& text);

} // namespace velbox::core::detail
