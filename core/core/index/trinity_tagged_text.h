// A sequence of tagged text fields in a state image.
#pragma once

#include <string>

#include "core/util/bytes.h"

namespace velbox::core {

// Reads a sequence of tagged fields (varint tag, capped string) up to its tag
// 0. Tag 1 replaces `text` when given; other tags are read and dropped. A
// field over the cap is passed over whole, so the next tag always follows
// it. True on a short read, which leaves `text` with the last field taken.
bool read_tagged_text(util::byte_input& in, std::string* text);

} // namespace velbox::core
